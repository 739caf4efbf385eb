// SQL literals: one dynamic value written as the text of a literal for a
// statement built as plain SQL text, with texts escaped for the dialect of
// the datasource the statement is meant for.
//
//   dbutils::ToSQLVal(rt::Any("it's"));              // 'it''s'
//   dbutils::ToSQLValEx(rt::Any("a\\b"), "mssql");   // 'a\b'
//   dbutils::ToSQLVal(rt::Any::I32(7));              // '7'
//
// Literals by kind: none NULL; bool 1 or 0; int8, int64 and the plain int in
// decimal, unquoted; int16 and int32 in decimal between apostrophes; floats
// "%f" (six decimals; NaN, +Inf, -Inf by name), unquoted; texts escaped and
// quoted; times as their own clock reading "2006-01-02 15:04:05" (no zone
// conversion, no fraction), quoted; bytes "0x" and two upper-case hexadecimal
// digits a byte; anything else (unsigned integers included) its "%v" text,
// escaped and quoted. Callers add no quotes of their own.
//
// A dbtype of exactly "mssql" selects the SQL Server escaping; every other
// text (the empty one, "MSSQL", "mysql") the MySQL escaping.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "rt/any.h"

namespace dbutils {

// The inside of a quoted MySQL literal: each "'" and each "\" doubled. The
// text is read as UTF-8: a byte that does not begin a valid sequence becomes
// U+FFFD; everything else (line breaks, NUL bytes) is copied.
std::string EscapeMySQLStr(std::string_view s);

// The inside of a quoted SQL Server literal: each "'" doubled; backslashes
// are copied. Invalid UTF-8 bytes become U+FFFD as above.
std::string EscapeMSSQLStr(std::string_view s);

// EscapeMSSQLStr for the dbtype "mssql", else EscapeMySQLStr.
std::string EscapeSQLStr(std::string_view s, std::string_view dbtype);

// The literal of a value, texts escaped by the MySQL rule.
std::string ToSQLVal(const rt::Any& v);

// The literal of a value, texts escaped for the dbtype.
std::string ToSQLValEx(const rt::Any& v, std::string_view dbtype);

}  // namespace dbutils
