// Placeholders of SQL templates: "$name$" filled with values from requests,
// each value escaped for the place where its placeholder stands, as MySQL
// (and MariaDB) read the template: in code, inside '…' or "…" texts, inside
// `…` names, or inside a comment.
//
//   std::string sql = dbutils::FillSqlPlaceholders(
//       "select * from t where id=$id$ and name like '%$name$%'",
//       [&](std::string_view n) { return args.Find(n); },   // std::optional<std::string>
//       dbutils::WriteSqlPlaceholderValue);
//   // id 7 and name "o'k": ... where id=7 and name like '%o''k%'
//
// SqlTextReader reads a template once, unit by unit, knowing at each place
// what MySQL would see there in its default mode (backslash escapes on,
// "…" a text): '…' and "…" texts with doubled quotes and backslash escapes,
// `…` names with doubled backquotes, comments "-- " (a blank or control
// character after the dashes), "#" and "/* */"; "/*!" and "/*M!" comments
// hold code and are read as code.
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
  };
  Unit Read(size_t pos, SqlPlace place, bool line_comment) const;

  std::string_view sql_;
  size_t pos_ = 0;
  SqlPlace place_ = SqlPlace::kCode;
  bool lineComment_ = false;  // the current comment ends at a line end
};

// The value of a placeholder name; none when the name has no value (the
// placeholder then stays in the text).
using SqlPlaceholderLookup = std::function<std::optional<std::string>(std::string_view name)>;
// Appends the text that stands for the value in the place.
using SqlPlaceholderWriter =
    std::function<void(std::string& out, SqlPlace place, std::string_view value)>;

// The template with every placeholder that has a value replaced by what
// `write` makes of it, in one pass.
std::string FillSqlPlaceholders(std::string_view sql, const SqlPlaceholderLookup& lookup,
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
