// Placeholders of SQL templates: "$name$" filled with values from requests,
// each value escaped for the place where its placeholder stands, as MySQL
// (and MariaDB) read the template: in code, inside '…' or "…" texts, inside
// `…` names, or inside a comment.
//
//   dbutils::SqlFill f = dbutils::FillSqlPlaceholders(
//       "select * from t where id=$id$ and name like '%$name$%'",
//       [&](std::string_view n) { return args.Find(n); },   // std::optional<std::string>
//       dbutils::WriteSqlPlaceholderValue);
//   // id 7 and name "o'k": f.sql is ... where id=7 and name like '%o''k%'
//
// SqlTextReader reads a template once, unit by unit, knowing at each place
// what MySQL would see there in its default mode (backslash escapes on,
// "…" a text): '…' and "…" texts with doubled quotes and backslash escapes,
// `…` names with doubled backquotes, comments "-- " (a blank or control
// character after the dashes), "#" and "/* */"; "/*!" and "/*M!" comments
// hold code and are read as code up to the "*/" that closes them.
//
// Those version-gated comments are read two ways: a server at or above the
// comment's version (or MySQL for "/*!" without one) runs the code, quotes
// and all; an older one (or MySQL for "/*M!") skips to the first "*/",
// quotes or not, and MariaDB, skipping, opens a nested comment at each "/*"
// on the way. Where the two readings end such a comment at different
// places (a value bringing a "*/" of its own, or a quoted "/*" in the
// comment, say), the rest reads differently too, so a statement that takes
// request values is refused (ErrGatedComment) unless its gated comments end
// at the same place both ways (GatedCommentsAgree, checked on the filled
// text). Texts built from several filled pieces are checked again as a
// whole.
//
// A placeholder is "$", a name, "$" lying wholly in one place: every
// character of it reads as a plain character of that place (no quote,
// escape, comment opener or closer among them), so a name can never carry a
// quote or comment mark out of its place. Names holding "$" never match.
// Values are written once and never read again, so a value that looks like
// a placeholder stays as it is.
//
// Thread safety: pure functions; a reader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "rt/error.h"

namespace dbutils {

enum class SqlPlace : uint8_t {
  kCode,          // outside texts, names and comments
  kSingleQuoted,  // inside '…'
  kDoubleQuoted,  // inside "…"
  kBackquoted,    // inside `…`
  kComment,       // inside -- …, # … or /* … */
};

class SqlTextReader {
 public:
  explicit SqlTextReader(std::string_view sql) : sql_(sql) {}

  bool AtEnd() const { return pos_ >= sql_.size(); }
  size_t Pos() const { return pos_; }
  // The place of the unit at Pos().
  SqlPlace Place() const { return place_; }
  // Whether Pos() lies inside a "/*!" or "/*M!" comment (in any place).
  bool InGatedComment() const { return gated_; }
  // Reads the unit at Pos(): one character, or what MySQL reads as one (an
  // escape pair or a doubled quote inside a text, a comment opener or
  // closer), moving into or out of a text, name or comment.
  void Next();
  // Whether every unit from Pos() up to `end` (exclusive) is one plain
  // character of the current place.
  bool ReadsPlain(size_t end) const;
  // Moves to `end`. REQUIRES: ReadsPlain(end).
  void SkipPlain(size_t end);

 private:
  // A unit read from `pos` in `place`: its length, the place after it and
  // whether it is one character that changes nothing.
  struct Unit {
    size_t len = 1;
    SqlPlace next = SqlPlace::kCode;
    bool plain = true;
    bool line_comment = false;  // the comment it opens ends at a line end
    int gate = 0;               // 1: opens a gated comment, -1: closes it
  };
  Unit Read(size_t pos, SqlPlace place, bool line_comment, bool gated) const;

  std::string_view sql_;
  size_t pos_ = 0;
  SqlPlace place_ = SqlPlace::kCode;
  bool lineComment_ = false;  // the current comment ends at a line end
  bool gated_ = false;        // inside a "/*!" or "/*M!" comment
};

// The refusal of a fill that would write a request value into a statement
// whose version-gated comments end at different places in the two
// readings.
rt::Error ErrGatedComment();

// Whether every "/*!" and "/*M!" comment of the statement ends at the same
// "*/" whether the server runs it or skips it (one left open holds no
// "*/"): a comment holding "/*", quoted or not, never does, since skipped
// it nests. Statements without such comments agree.
bool GatedCommentsAgree(std::string_view sql);

// The value of a placeholder name; none when the name has no value (the
// placeholder then stays in the text).
using SqlPlaceholderLookup = std::function<std::optional<std::string>(std::string_view name)>;
// Appends the text that stands for the value in the place.
using SqlPlaceholderWriter =
    std::function<void(std::string& out, SqlPlace place, std::string_view value)>;

// A filled statement, or the refusal to fill it (then `sql` is empty).
struct SqlFill {
  std::string sql;
  rt::Error err;
  bool values = false;  // a request value was written into it
};

// The template with every placeholder that has a value replaced by what
// `write` makes of it, in one pass; ErrGatedComment() as said above.
SqlFill FillSqlPlaceholders(std::string_view sql, const SqlPlaceholderLookup& lookup,
                            const SqlPlaceholderWriter& write);

// The database resources' rule: inside '…' the value with its single quotes
// and backslashes doubled; inside "…" its double quotes and backslashes
// doubled; inside `…` its backquotes doubled (no quotes added in these);
// in a comment nothing; elsewhere a decimal number as it is and any other
// value as a quoted literal (ToSQLVal). Bytes outside valid UTF-8 become
// U+FFFD in every quoted form.
void WriteSqlPlaceholderValue(std::string& out, SqlPlace place, std::string_view value);

// An optional "-", digits, and optionally "." and digits ("-12.5", "7").
bool IsDecimalNumber(std::string_view text);

}  // namespace dbutils
