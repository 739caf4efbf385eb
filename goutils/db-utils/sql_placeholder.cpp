/*
 * Fills a SQL template in one pass with a small state machine, then runs the same machine over the
 * result to check its gated comments. Read classifies the unit at a position without changing the
 * reader, so ReadsPlain can look ahead with it, while Next applies what it returns. The fill loop
 * asks for the current place at each "$" and passes it with the value to the writer, which picks
 * the escaping from it.
 */
#include "goutils/db-utils/sql_placeholder.h"

#include "goutils/db-utils/sql_literal.h"
#include "rt/utf8.h"

namespace dbutils {

namespace {

// What follows "--" for it to open a comment: a blank or a control
// character (the end of the text reads as one).
bool OpensDashComment(std::string_view sql, size_t at) {
  if (at >= sql.size()) return true;
  const auto c = static_cast<unsigned char>(sql[at]);
  return c <= ' ' || c == 0x7F;
}

// Appends the text with each `quote` doubled (and each backslash, with
// `backslash`), bytes outside valid UTF-8 as U+FFFD.
void AppendDoubled(std::string& out, std::string_view text, char quote, bool backslash) {
  for (size_t i = 0; i < text.size();) {
    const auto [r, w] = rt::DecodeRune(text, i);
    if (r == static_cast<char32_t>(quote) || (backslash && r == U'\\')) {
      out.push_back(static_cast<char>(r));
      out.push_back(static_cast<char>(r));
    } else if (r == rt::kRuneError && w == 1) {
      rt::EncodeRune(out, rt::kRuneError);
    } else {
      out.append(text.substr(i, static_cast<size_t>(w)));
    }
    i += static_cast<size_t>(w);
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

SqlTextReader::Unit SqlTextReader::Read(size_t pos, SqlPlace place, bool line_comment,
                                        bool gated) const {
  const char c = sql_[pos];
  const char n = pos + 1 < sql_.size() ? sql_[pos + 1] : '\0';
  // At the end of the text n is NUL, just as for a real NUL byte, so the backslash case needs this
  // flag to choose between one and two characters.
  const bool has_next = pos + 1 < sql_.size();
  auto to = [](size_t len, SqlPlace next, bool line = false) {
    return Unit{len, next, false, line, 0};
  };
  // A gated comment is no place of its own: its body stays kCode and only the gate flag changes.
  auto gate = [](size_t len, int step) { return Unit{len, SqlPlace::kCode, false, false, step}; };
  switch (place) {
    case SqlPlace::kCode:
      switch (c) {
        case '\'':
          return to(1, SqlPlace::kSingleQuoted);
        case '"':
          return to(1, SqlPlace::kDoubleQuoted);
        case '`':
          return to(1, SqlPlace::kBackquoted);
        case '#':
          return to(1, SqlPlace::kComment, true);
        case '-':
          if (n == '-' && OpensDashComment(sql_, pos + 2)) return to(2, SqlPlace::kComment, true);
          break;
        case '/':
          if (n != '*') break;
          if (pos + 2 < sql_.size() && sql_[pos + 2] == '!') return gate(3, 1);
          if (sql_.substr(pos + 2, 2) == "M!") return gate(4, 1);
          return to(2, SqlPlace::kComment);
        case '*':
          if (gated && n == '/') return gate(2, -1);
          break;
        default:
          break;
      }
      return Unit{1, place, true, false, 0};
    case SqlPlace::kSingleQuoted:
    case SqlPlace::kDoubleQuoted: {
      const char quote = place == SqlPlace::kSingleQuoted ? '\'' : '"';
      if (c == '\\') return to(has_next ? 2 : 1, place);
      // The doubled quote is tested before the single one; otherwise the first quote of '' in
      // 'a''b' would end the text.
      if (c == quote && n == quote) return to(2, place);
      if (c == quote) return to(1, SqlPlace::kCode);
      return Unit{1, place, true, false, 0};
    }
    case SqlPlace::kBackquoted:
      // A backslash escapes nothing in a backquoted name, so it counts as a plain character here.
      if (c == '`' && n == '`') return to(2, place);
      if (c == '`') return to(1, SqlPlace::kCode);
      return Unit{1, place, true, false, 0};
    case SqlPlace::kComment:
      if (line_comment && c == '\n') return to(1, SqlPlace::kCode);
      if (!line_comment && c == '*' && n == '/') return to(2, SqlPlace::kCode);
      return Unit{1, place, true, line_comment, 0};
  }
  return Unit{1, place, true, false, 0};
}

void SqlTextReader::Next() {
  if (AtEnd()) return;
  const Unit u = Read(pos_, place_, lineComment_, gated_);
  pos_ += u.len;
  // The comment style is set on entering a comment and reset on leaving it; units that stay in the
  // same place keep it.
  if (u.next != place_) lineComment_ = u.line_comment;
  place_ = u.next;
  if (u.gate != 0) gated_ = u.gate > 0;
}

bool SqlTextReader::ReadsPlain(size_t end) const {
  if (end > sql_.size()) return false;
  for (size_t p = pos_; p < end; ++p) {
    // Plain units are one character long and leave the state alone, so the current place and flags
    // hold for each position tested.
    if (!Read(p, place_, lineComment_, gated_).plain) return false;
  }
  return true;
}

// Place and flags stay as they are, which is right only because plain units change neither.
void SqlTextReader::SkipPlain(size_t end) { pos_ = end; }

rt::Error ErrGatedComment() {
  // The object is never deleted, so the returned reference stays valid even during static
  // destruction.
  static const rt::Error* err = new rt::Error(rt::Error::New(
      "SQL模板的版本注释(/*! 或 /*M!)在不同版本的服务器上结束位置不同, 不能在其中或其后填入值"));
  return *err;
}

bool GatedCommentsAgree(std::string_view sql) {
  if (sql.find("/*") == std::string_view::npos) return true;
  // Skipped, a gated comment opens a nested comment at each "/*" of its
  // body, inside quotes or not, and then ends at a later "*/" than it does
  // when run: such a body never agrees. The body reaches to the "*" of its
  // closer, which a "/" before it would turn into an opener too.
  auto opens_nested = [&](size_t from, size_t to) {
    const size_t at = sql.find("/*", from);
    return at != std::string_view::npos && at < to;
  };
  SqlTextReader r(sql);
  size_t open_at = 0;  // where the current gated comment's body starts
  while (!r.AtEnd()) {
    const bool was = r.InGatedComment();
    r.Next();
    if (!was && r.InGatedComment()) {
      open_at = r.Pos();
    } else if (was && !r.InGatedComment()) {
      const size_t close = r.Pos() - 2;
      if (sql.find("*/", open_at) != close || opens_nested(open_at, close)) return false;
    }
  }
  return !r.InGatedComment() ||
         (sql.find("*/", open_at) == std::string_view::npos && !opens_nested(open_at, sql.size()));
}

SqlFill FillSqlPlaceholders(std::string_view sql, const SqlPlaceholderLookup& lookup,
                            const SqlPlaceholderWriter& write) {
  SqlFill fill;
  std::string& out = fill.sql;
  out.reserve(sql.size() + sql.size() / 4);
  SqlTextReader r(sql);
  while (!r.AtEnd()) {
    const size_t at = r.Pos();
    if (sql[at] == '$') {
      // A failed candidate copies just one unit, so its closing "$" can still start another. In
      // "$unknown$ $v$" the second "$" first pairs with the third, giving the name " ", before
      // "$v$" is tried.
      const size_t close = sql.find('$', at + 1);
      if (close != std::string_view::npos && r.ReadsPlain(close + 1)) {
        if (std::optional<std::string> v = lookup(sql.substr(at + 1, close - at - 1))) {
          write(out, r.Place(), *v);
          // This is set even when the writer appends nothing, as for a value in a comment, so the
          // gated check still runs.
          fill.values = true;
          // The reader moves over the template, not the output, so the written value cannot alter
          // its state.
          r.SkipPlain(close + 1);
          continue;
        }
      }
    }
    r.Next();
    out.append(sql.substr(at, r.Pos() - at));
  }
  if (fill.values && !GatedCommentsAgree(out)) {
    fill.err = ErrGatedComment();
    // out refers to fill.sql, so this empties the statement being returned.
    out.clear();
  }
  return fill;
}

void WriteSqlPlaceholderValue(std::string& out, SqlPlace place, std::string_view value) {
  switch (place) {
    case SqlPlace::kSingleQuoted:
      out.append(EscapeMySQLStr(value));
      return;
    case SqlPlace::kDoubleQuoted:
      AppendDoubled(out, value, '"', true);
      return;
    case SqlPlace::kBackquoted:
      AppendDoubled(out, value, '`', false);
      return;
    case SqlPlace::kComment:
      return;
    case SqlPlace::kCode:
      if (IsDecimalNumber(value)) {
        out.append(value);
      } else {
        out.append(ToSQLVal(rt::Any(std::string(value))));
      }
      return;
  }
}

bool IsDecimalNumber(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  const size_t int_start = i;
  while (i < text.size() && IsDigit(text[i])) ++i;
  // At least one digit must come before any point, which rejects "", "-" and ".5".
  if (i == int_start) return false;
  if (i == text.size()) return true;
  if (text[i] != '.') return false;
  const size_t frac_start = ++i;
  while (i < text.size() && IsDigit(text[i])) ++i;
  // For "12.5" frac_start is 3 and i ends at 4, the size. "1." fails the first test and "1.5x" the
  // second.
  return i > frac_start && i == text.size();
}

}  // namespace dbutils
