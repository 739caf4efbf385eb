/*
 * Answers a small SELECT over in-memory tables and builds the JSON reply as text. A query passes
 * through Tokenize, then Parser, which fills a Select; RunQuery resolves its names against the
 * table, filters the rows with Matches and writes them with PutCell. Each stage up to name
 * resolution can stop with a Refusal, an error text and a byte offset, which Refuse turns into a
 * 400 reply. ToTimestamp serves both the parser, for to_timestamp literals, and the evaluation,
 * for plain texts compared with a timestamp column. No state outlives a call.
 */
#include "testsupport/questdb/query.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace questdbtest {

namespace {

// ---- Time texts --------------------------------------------------------------

int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Counts the year from March, so that a leap day is the last day of its year. For 2024-05-01:
  // era 5, yoe 24, doy 61, doe 8827, and 5 * 146097 + 8827 - 719468 = 19844 days since 1970-01-01.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted by 399 to round down. January of
  // year 0 becomes year -1 here, which gives era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Days before the month, with March as month 0: April gives 155 / 5 = 31, May gives 308 / 5 =
  // 61.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The month must already be within 1 to 12, as it indexes the table without a check.
int DaysInMonth(int64_t y, int64_t m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Reads exactly n digits at text[pos].
bool Digits(std::string_view text, size_t& pos, size_t n, int64_t& v) {
  // pos moves on only when all n digits were read, but v may hold a partial number after a
  // failure.
  if (pos + n > text.size()) return false;
  v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return true;
}

// ---- Tokens ------------------------------------------------------------------

struct Token {
  // kEnd is the default, so a Token left untouched serves as the end marker.
  enum Kind { kIdent, kString, kNumber, kSym, kEnd } kind = kEnd;
  std::string text;
  // Byte offset in the query; refusals report it as "position".
  size_t pos = 0;
};

// ASCII letters match in either case. The casts matter because tolower is undefined for negative
// char values.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

struct Refusal {
  std::string error;
  size_t position = 0;
};

// Splits the query into tokens and closes the list with a kEnd token. Returns a refusal only for
// an unclosed string; an odd character becomes a one-character symbol and is left for the parser
// to reject.
std::optional<Refusal> Tokenize(std::string_view q, std::vector<Token>& out) {
  size_t i = 0;
  while (i < q.size()) {
    unsigned char c = static_cast<unsigned char>(q[i]);
    if (std::isspace(c)) {
      ++i;
      continue;
    }
    Token t;
    t.pos = i;
    if (std::isalpha(c) || c == '_') {
      size_t j = i;
      while (j < q.size() && (std::isalnum(static_cast<unsigned char>(q[j])) || q[j] == '_')) ++j;
      t.kind = Token::kIdent;
      t.text = std::string(q.substr(i, j - i));
      i = j;
    } else if (c == '\'') {
      std::string s;
      size_t j = i + 1;
      bool closed = false;
      while (j < q.size()) {
        if (q[j] == '\'') {
          // A doubled quote is one quote inside the text, so 'it''s' yields it's; a single quote
          // ends the string.
          if (j + 1 < q.size() && q[j + 1] == '\'') {
            s += '\'';
            j += 2;
            continue;
          }
          closed = true;
          ++j;
          break;
        }
        s += q[j++];
      }
      // The position is that of the opening quote, not of the end of the query.
      if (!closed) return Refusal{"unclosed quoted string", i};
      t.kind = Token::kString;
      t.text = std::move(s);
      i = j;
    } else if (std::isdigit(c) || ((c == '-' || c == '.') && i + 1 < q.size() &&
                                   std::isdigit(static_cast<unsigned char>(q[i + 1])))) {
      // Letters are taken along with the digits, so "12abc" stays one token and ParseValue refuses
      // it as an invalid number instead of reading 12 followed by a name.
      size_t j = i + 1;
      while (j < q.size() && (std::isalnum(static_cast<unsigned char>(q[j])) || q[j] == '.')) ++j;
      t.kind = Token::kNumber;
      t.text = std::string(q.substr(i, j - i));
      i = j;
    } else {
      static const char* const kTwo[] = {"!=", "<>", "<=", ">="};
      t.kind = Token::kSym;
      t.text = std::string(1, static_cast<char>(c));
      // Prefers the two-character operator, so "<=" does not become "<" and "=". The advance below
      // follows the length of the chosen text.
      for (const char* two : kTwo) {
        if (q.substr(i, 2) == two) t.text = two;
      }
      i += t.text.size();
    }
    out.push_back(std::move(t));
  }
  // The parser looks at the current token without a bounds check. It never steps over this one,
  // which keeps its index in range.
  Token end;
  end.pos = q.size();
  out.push_back(end);
  return std::nullopt;
}

// ---- Statement ---------------------------------------------------------------

struct Value {
  // Selects which of s, d and ts is meaningful. kNull comes from a to_timestamp whose text does
  // not fit its pattern.
  enum Kind { kNull, kStr, kNum, kTs } kind = kNull;
  std::string s;
  double d = 0;
  int64_t ts = 0;
};

struct Cond {
  std::string column;
  size_t column_pos = 0;
  std::string op;
  Value value;
};

struct SelectItem {
  std::string column;
  std::string alias;
  size_t pos = 0;
};

struct Select {
  // When set, items stays empty and RunQuery takes all columns in table order.
  bool star = false;
  std::vector<SelectItem> items;
  std::string table;
  size_t table_pos = 0;
  std::vector<Cond> where;
};

// Recursive descent over the token list, one token at a time. It keeps a reference, so the tokens
// must outlive it, and its index is not reset, so one parser reads one statement.
class Parser {
 public:
  explicit Parser(const std::vector<Token>& toks) : t_(toks) {}

  // Returns nothing on success and otherwise the first refusal; s may then be partly filled.
  std::optional<Refusal> Parse(Select& s) {
    if (!Keyword("select")) return Expected("SELECT");
    if (Sym("*")) {
      s.star = true;
    } else {
      do {
        // Keywords are not reserved. In "select from enu" the word "from" is read as a column, and
        // the refusal is "FROM expected" at offset 12, where "enu" starts.
        if (Cur().kind != Token::kIdent) return Expected("column name");
        // The alias starts as the column's own name, so the result has a name without AS.
        SelectItem item{Cur().text, Cur().text, Cur().pos};
        ++i_;
        if (Keyword("as")) {
          if (Cur().kind != Token::kIdent) return Expected("alias");
          item.alias = Cur().text;
          ++i_;
        }
        s.items.push_back(std::move(item));
      } while (Sym(","));
    }
    if (!Keyword("from")) return Expected("FROM");
    if (Cur().kind != Token::kIdent) return Expected("table name");
    s.table = Cur().text;
    s.table_pos = Cur().pos;
    ++i_;
    if (Keyword("where")) {
      do {
        Cond c;
        if (Cur().kind != Token::kIdent) return Expected("column name");
        c.column = Cur().text;
        c.column_pos = Cur().pos;
        ++i_;
        static const char* const kOps[] = {"=", "!=", "<>", "<", ">", "<=", ">="};
        for (const char* op : kOps) {
          // Whole token texts are compared and the index does not move within the loop, so at most
          // one operator matches.
          if (Cur().kind == Token::kSym && Cur().text == op) c.op = op;
        }
        if (c.op.empty()) return Expected("comparison");
        ++i_;
        if (auto r = ParseValue(c.value)) return r;
        s.where.push_back(std::move(c));
      } while (Keyword("and"));
    }
    // The semicolon is optional, so the result is ignored; whatever follows it must be the end
    // token.
    Sym(";");
    if (Cur().kind != Token::kEnd) return Refusal{"unexpected token: " + Cur().text, Cur().pos};
    return std::nullopt;
  }

 private:
  const Token& Cur() const { return t_[i_]; }
  bool Keyword(const char* k) {
    if (Cur().kind == Token::kIdent && IEquals(Cur().text, k)) {
      ++i_;
      return true;
    }
    return false;
  }
  bool Sym(const char* s) {
    if (Cur().kind == Token::kSym && Cur().text == s) {
      ++i_;
      return true;
    }
    return false;
  }
  Refusal Expected(const std::string& what) const { return Refusal{what + " expected", Cur().pos}; }

  std::optional<Refusal> ParseValue(Value& v) {
    const Token& tok = Cur();
    if (tok.kind == Token::kString) {
      v.kind = Value::kStr;
      v.s = tok.text;
      ++i_;
      return std::nullopt;
    }
    if (tok.kind == Token::kNumber) {
      char* end = nullptr;
      v.kind = Value::kNum;
      v.d = std::strtod(tok.text.c_str(), &end);
      // strtod stops at the first character it cannot use, so the number is valid only if it
      // reached the end of the token: "1.2.3" is refused.
      if (end != tok.text.c_str() + tok.text.size()) return Refusal{"invalid number", tok.pos};
      ++i_;
      return std::nullopt;
    }
    if (tok.kind == Token::kIdent && IEquals(tok.text, "to_timestamp")) {
      ++i_;
      if (!Sym("(")) return Expected("(");
      if (Cur().kind != Token::kString) return Expected("timestamp text");
      std::string text = Cur().text;
      ++i_;
      if (!Sym(",")) return Expected(",");
      if (Cur().kind != Token::kString) return Expected("pattern");
      std::string pattern = Cur().text;
      ++i_;
      if (!Sym(")")) return Expected(")");
      // A text that does not fit is no syntax error: the query still gets status 200, but this
      // condition rejects all rows.
      if (ToTimestamp(text, pattern, v.ts)) {
        v.kind = Value::kTs;
      } else {
        v.kind = Value::kNull;
      }
      return std::nullopt;
    }
    return Expected("value");
  }

  const std::vector<Token>& t_;
  size_t i_ = 0;
};

// ---- Evaluation --------------------------------------------------------------

template <class T>
bool Compare(const T& a, const std::string& op, const T& b) {
  if (op == "=") return a == b;
  if (op == "!=" || op == "<>") return !(a == b);
  if (op == "<") return a < b;
  if (op == ">") return b < a;
  if (op == "<=") return !(b < a);
  return !(a < b);  // >=
}

// Tries the forms in turn. Each must consume the whole text, so a short form cannot accept the
// front of a longer text. The T and Z are literal characters to ToTimestamp.
std::optional<int64_t> TimestampOfText(const std::string& s) {
  static const char* const kForms[] = {"yyyy-MM-ddTHH:mm:ss.SSSUUUZ", "yyyy-MM-ddTHH:mm:ss.SSSZ",
                                       "yyyy-MM-ddTHH:mm:ssZ",        "yyyy-MM-ddTHH:mm:ss",
                                       "yyyy-MM-dd HH:mm:ss",         "yyyy-MM-dd"};
  int64_t v = 0;
  for (const char* f : kForms) {
    if (ToTimestamp(s, f, v)) return v;
  }
  return std::nullopt;
}

bool Matches(const Cell& cell, const Cond& c) {
  // A null on either side fails the condition for all operators, so != does not select null cells
  // either.
  if (cell.null || c.value.kind == Value::kNull) return false;
  switch (cell.type) {
    case ColType::kString:
    case ColType::kSymbol:
      return c.value.kind == Value::kStr && Compare(cell.s, c.op, c.value.s);
    case ColType::kDouble:
    case ColType::kLong: {
      // Longs and doubles share one comparison, made in double.
      double a = cell.type == ColType::kDouble ? cell.d : static_cast<double>(cell.i);
      double b = c.value.d;
      if (c.value.kind == Value::kStr) {
        char* end = nullptr;
        b = std::strtod(c.value.s.c_str(), &end);
        // A quoted number counts if all of it parses: '12' compares as 12, while '12x' matches
        // nothing.
        if (end != c.value.s.c_str() + c.value.s.size()) return false;
      } else if (c.value.kind == Value::kTs) {
        b = static_cast<double>(c.value.ts);
      }
      return Compare(a, c.op, b);
    }
    case ColType::kTimestamp: {
      int64_t b = c.value.ts;
      // A bare number is taken as microseconds, and its fraction is dropped.
      if (c.value.kind == Value::kNum) b = static_cast<int64_t>(c.value.d);
      if (c.value.kind == Value::kStr) {
        auto t = TimestampOfText(c.value.s);
        if (!t) return false;
        b = *t;
      }
      return Compare(cell.i, c.op, b);
    }
    case ColType::kBoolean:
      // Booleans compare with the quoted, lower-case texts 'true' and 'false'. An unquoted true is
      // an identifier, which the parser refuses with "value expected".
      return c.value.kind == Value::kStr && (c.value.s == "true" || c.value.s == "false") &&
             Compare(cell.b, c.op, c.value.s == "true");
  }
  return false;
}

void PutCell(std::string& out, const Cell& cell) {
  if (cell.null) {
    out += "null";
    return;
  }
  switch (cell.type) {
    case ColType::kString:
    case ColType::kSymbol:
      out += JsonQuote(cell.s);
      return;
    case ColType::kDouble: {
      // JSON has no form for NaN or infinity, so they are written as null.
      if (!std::isfinite(cell.d)) {
        out += "null";
        return;
      }
      char tmp[64];
      // to_chars gives the shortest text that reads back as the same double, whatever the locale,
      // and 64 bytes are ample for it.
      auto r = std::to_chars(tmp, tmp + sizeof(tmp), cell.d);
      out.append(tmp, r.ptr);
      return;
    }
    case ColType::kLong:
      out += std::to_string(cell.i);
      return;
    case ColType::kBoolean:
      out += cell.b ? "true" : "false";
      return;
    case ColType::kTimestamp:
      out += JsonQuote(TimestampText(cell.i));
      return;
  }
}

QueryReply Refuse(std::string_view query, const Refusal& r) {
  return {400, "{\"query\":" + JsonQuote(query) + ",\"error\":" + JsonQuote(r.error) +
                   ",\"position\":" + std::to_string(r.position) + "}"};
}

}  // namespace

// Walks pattern and text side by side with the cursors pp and tp. micros is written only on
// success, so a caller's earlier value survives a failed attempt.
bool ToTimestamp(std::string_view text, std::string_view pattern, int64_t& micros) {
  // Fields the pattern does not name keep these defaults: "01:30" read with "HH:mm" is 1970-01-01
  // 01:30, or 5400000000 microseconds.
  int64_t y = 1970, mo = 1, d = 1, h = 0, mi = 0, s = 0, ms = 0, us = 0;
  size_t tp = 0;
  size_t pp = 0;
  auto starts = [&](std::string_view tok) { return pattern.substr(pp, tok.size()) == tok; };
  while (pp < pattern.size()) {
    bool ok = true;
    if (starts("yyyy")) {
      ok = Digits(text, tp, 4, y);
      pp += 4;
    } else if (starts("MM")) {
      ok = Digits(text, tp, 2, mo) && mo >= 1 && mo <= 12;
      pp += 2;
    } else if (starts("dd")) {
      // The day's range depends on year and month, which may come later in the pattern, so it is
      // checked after the loop.
      ok = Digits(text, tp, 2, d);
      pp += 2;
    } else if (starts("HH")) {
      ok = Digits(text, tp, 2, h) && h <= 23;
      pp += 2;
    } else if (starts("mm")) {
      ok = Digits(text, tp, 2, mi) && mi <= 59;
      pp += 2;
    } else if (starts("ss")) {
      ok = Digits(text, tp, 2, s) && s <= 59;
      pp += 2;
    } else if (starts("SSS")) {
      ok = Digits(text, tp, 3, ms);
      pp += 3;
    } else if (starts("UUU")) {
      ok = Digits(text, tp, 3, us);
      pp += 3;
    } else {
      ok = tp < text.size() && text[tp] == pattern[pp];
      ++tp;
      ++pp;
    }
    if (!ok) return false;
  }
  // Leftover text is a mismatch. The month is within 1 to 12 by now, as DaysInMonth requires;
  // 2024-02-30 fails here because that month has 29 days.
  if (tp != text.size() || d < 1 || d > DaysInMonth(y, mo)) return false;
  int64_t secs = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  micros = secs * 1000000 + ms * 1000 + us;
  return true;
}

std::string JsonQuote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Unsigned, so that bytes from 0x80 up, such as those of UTF-8 text, are not taken for control
    // characters and pass through unchanged.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char tmp[8];
          std::snprintf(tmp, sizeof(tmp), "\\u%04x", c);
          out += tmp;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Resolves the table and all names before any row is read, so a refusal never follows a half-built
// body. Table names are looked up with exact case.
QueryReply RunQuery(const std::map<std::string, Table>& tables, std::string_view query) {
  std::vector<Token> toks;
  if (auto r = Tokenize(query, toks)) return Refuse(query, *r);
  // A lone token is the end marker, so the query was empty or blank.
  if (toks.size() == 1) return Refuse(query, {"empty query", 0});
  Select sel;
  if (auto r = Parser(toks).Parse(sel)) return Refuse(query, *r);
  auto it = tables.find(sel.table);
  if (it == tables.end()) {
    return Refuse(query, {"table does not exist [table=" + sel.table + "]", sel.table_pos});
  }
  const Table& table = it->second;
  // Result columns.
  std::vector<int> cols;
  std::vector<std::string> names;
  if (sel.star) {
    for (size_t i = 0; i < table.columns.size(); ++i) {
      cols.push_back(static_cast<int>(i));
      names.push_back(table.columns[i].name);
    }
  } else {
    for (const SelectItem& item : sel.items) {
      int c = table.Find(item.column);
      if (c < 0) return Refuse(query, {"Invalid column: " + item.column, item.pos});
      cols.push_back(c);
      names.push_back(item.alias);
    }
  }
  // Runs parallel to sel.where: cond_cols[k] is the table column of condition k.
  std::vector<int> cond_cols;
  for (const Cond& c : sel.where) {
    int col = table.Find(c.column);
    if (col < 0) return Refuse(query, {"Invalid column: " + c.column, c.column_pos});
    cond_cols.push_back(col);
  }
  std::string body = "{\"query\":" + JsonQuote(query) + ",\"columns\":[";
  int ts_index = -1;
  for (size_t i = 0; i < cols.size(); ++i) {
    const Column& col = table.columns[static_cast<size_t>(cols[i])];
    if (i > 0) body += ',';
    body +=
        "{\"name\":" + JsonQuote(names[i]) + ",\"type\":" + JsonQuote(ColTypeName(col.type)) + "}";
    // The index counts result columns, not table columns, and goes by the stored name, so an alias
    // does not hide the column. It stays -1 if "timestamp" is not selected.
    if (ts_index < 0 && col.type == ColType::kTimestamp && col.name == "timestamp") {
      ts_index = static_cast<int>(i);
    }
  }
  body += "],\"timestamp\":" + std::to_string(ts_index) + ",\"dataset\":[";
  int64_t count = 0;
  // Stands in for cells a row lacks: rows are not widened when a later line adds a column to their
  // table.
  static const Cell kNull;
  for (const auto& row : table.rows) {
    bool ok = true;
    for (size_t k = 0; k < sel.where.size() && ok; ++k) {
      size_t c = static_cast<size_t>(cond_cols[k]);
      ok = Matches(c < row.size() ? row[c] : kNull, sel.where[k]);
    }
    if (!ok) continue;
    if (count++ > 0) body += ',';
    body += '[';
    for (size_t i = 0; i < cols.size(); ++i) {
      if (i > 0) body += ',';
      size_t c = static_cast<size_t>(cols[i]);
      PutCell(body, c < row.size() ? row[c] : kNull);
    }
    body += ']';
  }
  body += "],\"count\":" + std::to_string(count) + "}";
  return {200, std::move(body)};
}

}  // namespace questdbtest
