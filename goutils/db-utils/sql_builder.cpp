/*
 * Assembles SQL by appending pieces to one string, with each method returning the builder so that
 * calls chain. Comparison values pass through ToSQLVal and LIKE texts through EscapeMySQLStr,
 * while names, operators and condition texts go in exactly as given. Where and Reset set
 * Whereflag, which CheckWhere and CheckWhereAnd read to decide what comes next. The blanks around
 * keywords belong to the pieces themselves, so the order of calls alone determines the final text.
 */
#include "goutils/db-utils/sql_builder.h"

#include "goutils/db-utils/sql_literal.h"
#include "rt/fault.h"
#include "rt/fmt.h"
#include "rt/utf8.h"

namespace dbutils {

namespace {

constexpr std::string_view kBlanks = " \r\n\t";

// The result is a view into `s` and lives only as long as that text. A text of nothing but blanks
// gives an empty view.
std::string_view TrimBlanks(std::string_view s) {
  const size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  // Cannot miss, because position b already holds a character that is no blank.
  const size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

// The text cut at every `sep`; an empty separator cuts after each UTF-8
// character. The empty text is one empty piece.
std::vector<std::string_view> Cut(std::string_view s, std::string_view sep) {
  // The pieces are views into `s`, so the caller has to keep that text alive while using them.
  std::vector<std::string_view> out;
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      const int w = rt::DecodeRune(s, i).width;
      out.push_back(s.substr(i, w));
      i += w;
    }
    // The loop yields nothing for an empty text; this adds the one empty piece that the separator
    // path below gives as well.
    if (out.empty()) out.emplace_back();
    return out;
  }
  size_t start = 0;
  for (;;) {
    const size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, end - start));
    // After a trailing separator start equals s.size(), so the next round adds an empty last
    // piece: "x|%NULL%|" cut at "|" gives "x", "%NULL%" and "".
    start = end + sep.size();
  }
}

// Callers run this before they append, so a fault leaves the builder's text as it was.
void CheckPairs(size_t n) {
  if (n % 2 != 0) rt::Panic("kv Pairs 长度必须是双数");
}

// A plain substring search without regard to word limits, so "fwhereabouts" counts too.
bool ContainsWhere(std::string_view s) {
  constexpr std::string_view kWhere = "where";
  if (s.size() < kWhere.size()) return false;
  for (size_t i = 0; i + kWhere.size() <= s.size(); ++i) {
    size_t j = 0;
    while (j < kWhere.size()) {
      char c = s[i + j];
      // Folds only ASCII capitals, independent of the locale; the bytes of multi-byte characters
      // pass unchanged.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kWhere[j]) break;
      ++j;
    }
    if (j == kWhere.size()) return true;
  }
  return false;
}

}  // namespace

SQLBuilder NewSQLBuilder() { return SQLBuilder(); }

// ---- Statement heads and lists ----

SQLBuilder& SQLBuilder::Select() {
  sb_.append("SELECT ");
  return *this;
}

SQLBuilder& SQLBuilder::SelectFields(const std::vector<std::string>& fields) {
  sb_.append("SELECT ");
  return Fields(fields);
}

SQLBuilder& SQLBuilder::SelectDistinctFields(const std::vector<std::string>& fields) {
  sb_.append("SELECT DISTINCT ");
  return Fields(fields);
}

SQLBuilder& SQLBuilder::SelecFieldsPrefix(std::string_view prefix,
                                          const std::vector<std::string>& lists) {
  sb_.append("SELECT ");
  return FieldsPrefix(prefix, lists);
}

SQLBuilder& SQLBuilder::Fields(const std::vector<std::string>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) sb_.push_back(',');
    sb_.append(fields[i]);
  }
  return *this;
}

SQLBuilder& SQLBuilder::FieldsPrefix(std::string_view prefix,
                                     const std::vector<std::string>& lists) {
  // One flag spans all lists, so the separator also falls between lists and a skipped empty piece
  // leaves no stray comma. With prefix "t.", " a, b ,,c\t" followed by "d" gives "t.a, t.b, t.c,
  // t.d".
  bool first = true;
  for (const std::string& list : lists) {
    // The cut ignores brackets: an expression such as f(x,y) is split into two pieces, each with
    // its own prefix.
    for (std::string_view piece : Cut(TrimBlanks(list), ",")) {
      piece = TrimBlanks(piece);
      if (piece.empty()) continue;
      if (!first) sb_.append(", ");
      first = false;
      sb_.append(prefix).append(piece);
    }
  }
  return *this;
}

SQLBuilder& SQLBuilder::Comma() {
  sb_.append(", ");
  return *this;
}

SQLBuilder& SQLBuilder::From(std::string_view table) {
  sb_.append(" FROM ").append(table);
  return *this;
}

SQLBuilder& SQLBuilder::LeftJoin(std::string_view text) {
  sb_.append(" LEFT JOIN ").append(text);
  return *this;
}

SQLBuilder& SQLBuilder::Update(std::string_view table) {
  // The trailing blank meets the leading one of " SET ", giving "UPDATE t  SET "; the tests expect
  // both blanks.
  sb_.append("UPDATE ").append(table).append(" ");
  return *this;
}

SQLBuilder& SQLBuilder::Delete(std::string_view table) {
  sb_.append("DELETE FROM ").append(table).append(" ");
  return *this;
}

SQLBuilder& SQLBuilder::SetArgs(const rt::Args& kvs) {
  // ValuesArgs checks again, but by then " SET " would already be in the text.
  CheckPairs(kvs.size());
  sb_.append(" SET ");
  return ValuesArgs(",", "=", kvs);
}

SQLBuilder& SQLBuilder::OrderBy() {
  sb_.append(" ORDER BY ");
  return *this;
}

// Writes no keyword, since ascending is SQL's default order.
SQLBuilder& SQLBuilder::Ascend(std::string_view field) {
  sb_.append(" ").append(field).append(" ");
  return *this;
}

SQLBuilder& SQLBuilder::Desc(std::string_view field) {
  sb_.append(field).append(" DESC");
  return *this;
}

// For pages counted from 0, the offset is page times size: page 2 of 20 rows is Limit(40, 20).
SQLBuilder& SQLBuilder::Limit(int64_t offset, int64_t count) {
  sb_.append(rt::Sprintf(" LIMIT %d, %d ", offset, count));
  return *this;
}

// ---- Conditions and connectives ----

SQLBuilder& SQLBuilder::Where() {
  sb_.append(" WHERE ");
  Whereflag = 1;
  return *this;
}

SQLBuilder& SQLBuilder::CheckWhere(const std::function<void()>& action) {
  // When the WHERE is written here the action is skipped, not deferred: it runs only if an earlier
  // condition may need a connective.
  if (Whereflag != 1) return Where();
  if (action) action();
  return *this;
}

// Lets optional conditions be added one by one: the first gets WHERE and the later ones AND,
// whichever of them is present.
SQLBuilder& SQLBuilder::CheckWhereAnd() {
  if (Whereflag == 1) return And();
  return Where();
}

SQLBuilder& SQLBuilder::CheckAnd() {
  // Looks at the text and not at Whereflag, which suits condition fragments built without a WHERE.
  if (!sb_.empty()) sb_.append(" AND ");
  return *this;
}

SQLBuilder& SQLBuilder::And() {
  sb_.append(" AND ");
  return *this;
}

SQLBuilder& SQLBuilder::Or() {
  sb_.append(" OR ");
  return *this;
}

SQLBuilder& SQLBuilder::Not() {
  sb_.append(" NOT ");
  return *this;
}

SQLBuilder& SQLBuilder::EqualAny() {
  sb_.append(" 1=1 ");
  return *this;
}

SQLBuilder& SQLBuilder::GBegin() {
  sb_.push_back('(');
  // Only a count for the owner to read; no method here closes open groups, and a GEnd without a
  // GBegin takes it below zero.
  ++groupLevel_;
  return *this;
}

SQLBuilder& SQLBuilder::GEnd() {
  sb_.push_back(')');
  --groupLevel_;
  return *this;
}

// None becomes the literal NULL, and an SQL comparison with NULL is never true. Equal and NotEqual
// therefore branch off before they get here.
SQLBuilder& SQLBuilder::Compare(std::string_view field, std::string_view op, const rt::Any& value) {
  sb_.append(field).append(op).append(ToSQLVal(value));
  return *this;
}

SQLBuilder& SQLBuilder::Equal(std::string_view field, const rt::Any& value) {
  if (value.IsNone()) return IsNull(field);
  return Compare(field, "=", value);
}

SQLBuilder& SQLBuilder::AndEqual(std::string_view field, const rt::Any& value) {
  sb_.append(" AND ");
  return Equal(field, value);
}

SQLBuilder& SQLBuilder::NotEqual(std::string_view field, const rt::Any& value) {
  if (value.IsNone()) {
    sb_.append(field).append(" IS NOT NULL");
    return *this;
  }
  return Compare(field, "<>", value);
}

SQLBuilder& SQLBuilder::IsNull(std::string_view field) {
  sb_.append(field).append(" IS NULL");
  return *this;
}

SQLBuilder& SQLBuilder::EqualNull(std::string_view field) {
  sb_.append(field).append(" is null");
  return *this;
}

SQLBuilder& SQLBuilder::IsNullOrEmpty(std::string_view field) {
  // AND binds tighter than OR, so the brackets keep both tests together when other conditions
  // stand beside them.
  sb_.append("(").append(field).append(" IS NULL OR ").append(field).append("='')");
  return *this;
}

SQLBuilder& SQLBuilder::Gt(std::string_view field, const rt::Any& value) {
  return Compare(field, ">", value);
}

SQLBuilder& SQLBuilder::GtEq(std::string_view field, const rt::Any& value) {
  return Compare(field, ">=", value);
}

SQLBuilder& SQLBuilder::Lt(std::string_view field, const rt::Any& value) {
  return Compare(field, "<", value);
}

SQLBuilder& SQLBuilder::LtEq(std::string_view field, const rt::Any& value) {
  return Compare(field, "<=", value);
}

// SQL's BETWEEN includes both bounds.
SQLBuilder& SQLBuilder::Between(std::string_view field, const rt::Any& low, const rt::Any& high) {
  sb_.append(field).append(" BETWEEN ").append(ToSQLVal(low));
  sb_.append(" AND ").append(ToSQLVal(high));
  return *this;
}

void SQLBuilder::Like(std::string_view field, std::string_view before, std::string_view text) {
  // Only the text is escaped; `before` and the closing "%" stay outside so that they act as
  // wildcards. BeginWith("name", "o'k%") gives name LIKE 'o''k%%'.
  sb_.append(field).append(" LIKE '").append(before).append(EscapeMySQLStr(text)).append("%'");
}

SQLBuilder& SQLBuilder::BeginWith(std::string_view field, std::string_view text) {
  Like(field, "", text);
  return *this;
}

SQLBuilder& SQLBuilder::Contain(std::string_view field, std::string_view text) {
  Like(field, "%", text);
  return *this;
}

// Adds no brackets, so next to an AND the caller wraps the list in GBegin and GEnd. An empty list
// appends nothing, and a none among the values becomes IS NULL through Equal.
SQLBuilder& SQLBuilder::EqualFieldMultiOr(std::string_view field, const rt::Args& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) Or();
    Equal(field, values[i]);
  }
  return *this;
}

SQLBuilder& SQLBuilder::EqualFieldMultiOr_Strlist(std::string_view field,
                                                  const std::vector<std::string>& texts) {
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) Or();
    // The value is a text, so "1" is written as '1', whereas the number 1 in EqualFieldMultiOr
    // stays unquoted.
    Equal(field, texts[i]);
  }
  return *this;
}

SQLBuilder& SQLBuilder::EqualFieldMultiOrStr(std::string_view field, std::string_view list,
                                             std::string_view sep) {
  bool first = true;
  for (std::string_view piece : Cut(list, sep)) {
    if (!first) Or();
    first = false;
    // The piece must match whole and in this letter case; pieces are not trimmed, so one with a
    // blank beside the marker is compared as ordinary text.
    if (piece == "%NULL%") {
      EqualNull(field);
    } else {
      Equal(field, piece);
    }
  }
  return *this;
}

SQLBuilder& SQLBuilder::EqualMultiOr(const rt::Any& value, const std::vector<std::string>& fields) {
  // Converted once and reused for each field. This bypasses Equal, so none is written as "=NULL"
  // and not as IS NULL.
  const std::string lit = ToSQLVal(value);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) Or();
    sb_.append(fields[i]).append("=").append(lit);
  }
  return *this;
}

SQLBuilder& SQLBuilder::LikeOr(const rt::Any& value, const std::vector<std::string>& fields) {
  // The value is the complete pattern: unlike BeginWith and Contain, nothing adds a "%" here.
  const std::string lit = ToSQLVal(value);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) Or();
    sb_.append(fields[i]).append(" like ").append(lit);
  }
  return *this;
}

SQLBuilder& SQLBuilder::Condi(std::string_view text) {
  sb_.append(text);
  return *this;
}

SQLBuilder& SQLBuilder::AddAny(std::string_view text) {
  sb_.append(text);
  return *this;
}

SQLBuilder& SQLBuilder::AddFmtArgs(std::string_view format, const rt::Args& args) {
  // The arguments are formatted and not passed through ToSQLVal, so any quoting is up to the
  // format and its caller.
  sb_.append(rt::Format(format, args));
  return *this;
}

SQLBuilder& SQLBuilder::Add(const SQLBuilder& other) {
  // Takes over the text alone; Whereflag and the group level remain this builder's own.
  sb_.append(other.sb_);
  return *this;
}

// ---- Value lists ----

SQLBuilder& SQLBuilder::ValuesArgs(std::string_view sep, std::string_view op, const rt::Args& kvs) {
  CheckPairs(kvs.size());
  // The index cannot tell whether a separator is due, because pairs without a text field are
  // skipped: if the first pair were skipped, i > 0 would put a separator in front. ("a", 1, "b",
  // none, 7, "x") with "," and "=" gives "a=1,b=NULL".
  bool first = true;
  for (size_t i = 0; i < kvs.size(); i += 2) {
    if (!kvs[i].IsText()) continue;
    if (!first) sb_.append(sep);
    first = false;
    sb_.append(kvs[i].AsText()).append(op).append(ToSQLVal(kvs[i + 1]));
  }
  return *this;
}

SQLBuilder& SQLBuilder::WriteSqlValues(std::string_view sep, std::string_view op,
                                       const std::vector<std::string>& texts) {
  CheckPairs(texts.size());
  for (size_t i = 0; i < texts.size(); i += 2) {
    // No pair is skipped here, so the index is enough to place the separators.
    if (i > 0) sb_.append(sep);
    sb_.append(texts[i]).append(op).append(texts[i + 1]);
  }
  return *this;
}

// ---- Whole text ----

SQLBuilder& SQLBuilder::Reset(std::string_view text) {
  sb_.assign(text);
  // Searches the text just assigned, so the assignment has to come first.
  Whereflag = ContainsWhere(sb_) ? 1 : 0;
  return *this;
}

}  // namespace dbutils
