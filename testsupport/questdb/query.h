// The stand-in's query engine: the SELECT statements the server sends to
// QuestDB's "/exec", answered in QuestDB's JSON.
//
//   SELECT <col [AS alias], ... | *> FROM <table>
//     [WHERE <col> <op> <value> [AND ...]]
//
// op is =, !=, <>, <, >, <=, >=; a value is a string literal ('it''s'), a
// number, or to_timestamp('<text>', '<pattern>'). Patterns know yyyy, MM,
// dd, HH, mm, ss and SSS; other characters stand for themselves; the text is
// read as UTC (as QuestDB reads it) and a text that does not fit gives null,
// which no comparison matches. A timestamp column compares with timestamps,
// with numbers (microseconds) and with texts of the form
// "2024-05-01T08:30:00.000000Z". Keywords are case-insensitive; a final ";"
// is allowed.
//
// Thread safety: pure function of its arguments.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "testsupport/questdb/table.h"

namespace questdbtest {

struct QueryReply {
  int status = 200;  // 400 for a refused query
  std::string body;  // JSON
};

QueryReply RunQuery(const std::map<std::string, Table>& tables, std::string_view query);

// Microseconds since the epoch of a text read with the pattern in UTC;
// false when the text does not fit.
bool ToTimestamp(std::string_view text, std::string_view pattern, int64_t& micros);

// The text as a JSON string literal, quotes included.
std::string JsonQuote(std::string_view s);

}  // namespace questdbtest
