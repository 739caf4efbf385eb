/*
 * Turns a dynamic value into SQL literal text in a single switch on its kind. Both public entry
 * points run that switch and differ just in the escape function they pass to it, so the dialect
 * affects texts and values printed as text, not numbers, times or bytes. Escaping yields the
 * inside of a literal; the quotes are added afterwards.
 */
#include "goutils/db-utils/sql_literal.h"

#include "goutils/utils/text.h"
#include "rt/fmt.h"
#include "rt/num.h"
#include "rt/utf8.h"

namespace dbutils {

namespace {

constexpr std::string_view kMSSQL = "mssql";

using EscapeFn = std::string (*)(std::string_view);

std::string Quoted(const std::string& inside) {
  std::string out;
  out.reserve(inside.size() + 2);
  out.push_back('\'');
  out.append(inside);
  out.push_back('\'');
  return out;
}

std::string Literal(const rt::Any& v, EscapeFn escape) {
  switch (v.kind()) {
    case rt::Kind::kNone:
      return "NULL";
    case rt::Kind::kBool:
      return v.AsBool() ? "1" : "0";
    case rt::Kind::kInt:
    case rt::Kind::kInt8:
    case rt::Kind::kInt64:
      return rt::Itoa(v.AsInt());
    case rt::Kind::kInt16:
    case rt::Kind::kInt32:
      return Quoted(rt::Itoa(v.AsInt()));
    case rt::Kind::kFloat32:
    case rt::Kind::kFloat64:
      return rt::Sprintf("%f", v);
    case rt::Kind::kText:
      // Escaping has to come before quoting, or the delimiting apostrophes would be doubled as
      // well.
      return Quoted(escape(v.AsText()));
    case rt::Kind::kTime:
      return Quoted(v.AsTime().Format("2006-01-02 15:04:05"));
    case rt::Kind::kBytes:
      return "0x" + utils::Binary2Hex(v.AsBytes());
    default:
      return Quoted(escape(rt::ToString(v)));
  }
}

}  // namespace

std::string EscapeMySQLStr(std::string_view s) { return utils::EscapeSQLStr(s); }

std::string EscapeMSSQLStr(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes of a multi-byte UTF-8 sequence all lie at 0x80 or above, so an apostrophe found here
    // is a whole character.
    if (c < rt::kRuneSelf) {
      if (c == '\'') out.push_back('\'');
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    auto [r, w] = rt::DecodeRune(s, i);
    // The width tells a bad byte from a U+FFFD already in the text, which is three bytes wide and
    // is copied below.
    if (r == rt::kRuneError && w == 1) {
      rt::EncodeRune(out, rt::kRuneError);
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

std::string EscapeSQLStr(std::string_view s, std::string_view dbtype) {
  return dbtype == kMSSQL ? EscapeMSSQLStr(s) : EscapeMySQLStr(s);
}

std::string ToSQLVal(const rt::Any& v) { return Literal(v, &EscapeMySQLStr); }

std::string ToSQLValEx(const rt::Any& v, std::string_view dbtype) {
  return Literal(v, dbtype == kMSSQL ? &EscapeMSSQLStr : &EscapeMySQLStr);
}

}  // namespace dbutils
