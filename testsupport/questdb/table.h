// The stand-in's tables and its line-protocol reader.
//
//   questdbtest::ParsedLine line;  std::string fault;  size_t used = 0;
//   if (questdbtest::ParseLine(buf, used, line, fault) == questdbtest::ParseStatus::kOk) ...
//
// Thread safety: plain values and pure functions; the stand-in locks its
// tables.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace questdbtest {

enum class ColType { kString, kSymbol, kDouble, kLong, kBoolean, kTimestamp };

// The type name QuestDB shows in "columns".
const char* ColTypeName(ColType t);

// One value; `null` for a column the row did not give.
struct Cell {
  ColType type = ColType::kString;
  bool null = true;
  std::string s;   // string, symbol
  double d = 0;    // double
  int64_t i = 0;   // long, timestamp (microseconds since the epoch, UTC)
  bool b = false;  // boolean
};

// A row by column name; the designated timestamp is "timestamp".
struct Row {
  std::map<std::string, Cell> cells;
  // The text of a string or symbol cell ("" when absent or null).
  std::string Str(const std::string& name) const;
  // The number of a double or long cell (0 when absent or null).
  double Num(const std::string& name) const;
  bool Has(const std::string& name) const { return cells.count(name) > 0; }
};

struct Column {
  std::string name;
  ColType type;
};

// Columns in the order they were made; each row holds one cell per column
// (columns added later are null in earlier rows).
struct Table {
  std::vector<Column> columns;
  std::vector<std::vector<Cell>> rows;
  // The column's position, or -1.
  int Find(std::string_view name) const;
};

// One line read: names and values unescaped, values typed.
struct ParsedLine {
  std::string table;
  std::vector<std::pair<std::string, Cell>> values;  // tags first, then fields
  bool has_timestamp = false;
  int64_t timestamp_ns = 0;
  std::string raw;  // the line as received, without its LF
};

enum class ParseStatus { kOk, kNeedMore, kEmpty, kError };

// Reads the line at the start of `buf`. kOk: `line` filled and `used` the
// bytes of the line and its LF; kEmpty: a lone LF (`used` 1); kNeedMore:
// no whole line yet; kError: `fault` says why (the caller drops the
// connection).
ParseStatus ParseLine(std::string_view buf, size_t& used, ParsedLine& line, std::string& fault);

// Microseconds since the epoch as QuestDB writes them in JSON:
// "2024-05-01T08:30:00.123456Z".
std::string TimestampText(int64_t micros);

}  // namespace questdbtest
