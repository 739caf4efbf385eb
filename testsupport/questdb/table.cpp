/*
 * Turns line-protocol text into typed cells, and offers small lookups and text forms for the
 * resulting rows and columns. ParseLine walks one position through the buffer, from table name to
 * tags, fields and optional timestamp, leaving names to ReadName, quoted text to ReadQuoted and
 * bare values to TypedValue. These helpers report through Tok or a bool, which ParseLine turns
 * into a ParseStatus. No progress is kept between calls, so after kNeedMore the caller must
 * present the same line again from its first byte, with more data behind it.
 */
#include "testsupport/questdb/table.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace questdbtest {

const char* ColTypeName(ColType t) {
  switch (t) {
    case ColType::kString:
      return "STRING";
    case ColType::kSymbol:
      return "SYMBOL";
    case ColType::kDouble:
      return "DOUBLE";
    case ColType::kLong:
      return "LONG";
    case ColType::kBoolean:
      return "BOOLEAN";
    case ColType::kTimestamp:
      return "TIMESTAMP";
  }
  // Reached only for a value outside the enumerators.
  return "STRING";
}

std::string Row::Str(const std::string& name) const {
  auto it = cells.find(name);
  return it == cells.end() || it->second.null ? std::string() : it->second.s;
}

double Row::Num(const std::string& name) const {
  auto it = cells.find(name);
  if (it == cells.end() || it->second.null) return 0;
  const Cell& c = it->second;
  return c.type == ColType::kDouble ? c.d : static_cast<double>(c.i);
}

// Linear scan with an exact, case-sensitive match; the first of equal names wins.
int Table::Find(std::string_view name) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

namespace {

// kNeedMore means the buffer ended inside a token, which is no fault: the rest may still arrive.
enum class Tok { kOk, kNeedMore, kError };

// Reads an escaped name up to (not including) one of the stop bytes; LF
// before a stop is a fault. `pos` ends on the stop byte.
Tok ReadName(std::string_view buf, size_t& pos, std::string_view stops, std::string& out,
             std::string& fault) {
  out.clear();
  while (pos < buf.size()) {
    char c = buf[pos];
    if (c == '\\') {
      if (pos + 1 >= buf.size()) return Tok::kNeedMore;
      out += buf[pos + 1];
      pos += 2;
      continue;
    }
    if (stops.find(c) != std::string_view::npos) return Tok::kOk;
    if (c == '\n') {
      fault = "incomplete line";
      return Tok::kError;
    }
    out += c;
    ++pos;
  }
  return Tok::kNeedMore;
}

// A quoted string value; `pos` is on the opening quote and ends past the
// closing one.
Tok ReadQuoted(std::string_view buf, size_t& pos, std::string& out, std::string& fault) {
  out.clear();
  ++pos;
  while (pos < buf.size()) {
    char c = buf[pos];
    if (c == '\\') {
      if (pos + 1 >= buf.size()) return Tok::kNeedMore;
      out += buf[pos + 1];
      pos += 2;
      continue;
    }
    if (c == '"') {
      ++pos;
      return Tok::kOk;
    }
    if (c == '\n') {
      fault = "unterminated string";
      return Tok::kError;
    }
    out += c;
    ++pos;
  }
  return Tok::kNeedMore;
}

// Accepts only a token that is a number to its last byte; v is untouched on failure.
bool ParseInt(std::string_view s, int64_t& v) {
  if (s.empty()) return false;
  std::string t(s);
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an older error would
  // otherwise look like a bad number.
  errno = 0;
  long long r = std::strtoll(t.c_str(), &end, 10);
  if (errno != 0 || end != t.c_str() + t.size()) return false;
  v = r;
  return true;
}

bool TypedValue(std::string_view tok, Cell& cell) {
  cell.null = false;
  // "12i" gives the long 12. A lone "i" fails the size test, falls through to strtod and is
  // refused there.
  if (tok.size() > 1 && tok.back() == 'i') {
    cell.type = ColType::kLong;
    return ParseInt(tok.substr(0, tok.size() - 1), cell.i);
  }
  if (tok == "t" || tok == "T" || tok == "true" || tok == "True" || tok == "TRUE") {
    cell.type = ColType::kBoolean;
    cell.b = true;
    return true;
  }
  if (tok == "f" || tok == "F" || tok == "false" || tok == "False" || tok == "FALSE") {
    cell.type = ColType::kBoolean;
    cell.b = false;
    return true;
  }
  // Without this check an empty token would pass as 0, because strtod consumes nothing and end
  // would equal the end of the string.
  if (tok.empty()) return false;
  std::string t(tok);
  char* end = nullptr;
  cell.type = ColType::kDouble;
  cell.d = std::strtod(t.c_str(), &end);
  return end == t.c_str() + t.size();
}

}  // namespace

ParseStatus ParseLine(std::string_view buf, size_t& used, ParsedLine& line, std::string& fault) {
  if (buf.empty()) return ParseStatus::kNeedMore;
  if (buf[0] == '\n') {
    used = 1;
    return ParseStatus::kEmpty;
  }
  // Drops values left by an earlier, incomplete attempt, which would otherwise appear twice.
  line = ParsedLine{};
  size_t pos = 0;
  auto step = [&](Tok t) {
    if (t == Tok::kNeedMore) return ParseStatus::kNeedMore;
    return t == Tok::kError ? ParseStatus::kError : ParseStatus::kOk;
  };
  if (auto s = step(ReadName(buf, pos, " ,", line.table, fault)); s != ParseStatus::kOk) return s;
  if (line.table.empty()) {
    fault = "empty table name";
    return ParseStatus::kError;
  }
  // Tags.
  while (buf[pos] == ',') {
    ++pos;
    std::string key;
    Cell cell;
    if (auto s = step(ReadName(buf, pos, "= ,", key, fault)); s != ParseStatus::kOk) return s;
    if (buf[pos] != '=' || key.empty()) {
      fault = "invalid tag";
      return ParseStatus::kError;
    }
    ++pos;
    // "=" is no stop byte here, so a tag value may contain it; an empty value is kept as a
    // non-null symbol.
    if (auto s = step(ReadName(buf, pos, " ,", cell.s, fault)); s != ParseStatus::kOk) return s;
    cell.type = ColType::kSymbol;
    cell.null = false;
    line.values.emplace_back(std::move(key), std::move(cell));
  }
  ++pos;  // the blank before the fields
  // Fields.
  for (;;) {
    std::string key;
    if (auto s = step(ReadName(buf, pos, "= ,", key, fault)); s != ParseStatus::kOk) return s;
    if (buf[pos] != '=' || key.empty()) {
      fault = "missing field value";
      return ParseStatus::kError;
    }
    ++pos;
    if (pos >= buf.size()) return ParseStatus::kNeedMore;
    Cell cell;
    if (buf[pos] == '"') {
      if (auto s = step(ReadQuoted(buf, pos, cell.s, fault)); s != ParseStatus::kOk) return s;
      cell.type = ColType::kString;
      cell.null = false;
    } else {
      // The delimiter must be in the buffer before the value is typed, since "12" could be the
      // start of "123i".
      size_t end = buf.find_first_of(", \n", pos);
      if (end == std::string_view::npos) return ParseStatus::kNeedMore;
      if (!TypedValue(buf.substr(pos, end - pos), cell)) {
        fault = "invalid field value: " + std::string(buf.substr(pos, end - pos));
        return ParseStatus::kError;
      }
      pos = end;
    }
    line.values.emplace_back(std::move(key), std::move(cell));
    // A closing quote can be the last byte received, leaving pos at the buffer's end.
    if (pos >= buf.size()) return ParseStatus::kNeedMore;
    if (buf[pos] == ',') {
      ++pos;
      continue;
    }
    break;
  }
  if (buf[pos] == ' ') {
    size_t end = buf.find('\n', pos);
    if (end == std::string_view::npos) return ParseStatus::kNeedMore;
    if (!ParseInt(buf.substr(pos + 1, end - pos - 1), line.timestamp_ns)) {
      fault = "invalid timestamp";
      return ParseStatus::kError;
    }
    line.has_timestamp = true;
    pos = end;
  }
  // Catches bytes directly behind a closing quote, as in a="x"y; the other paths already stop on
  // the LF.
  if (buf[pos] != '\n') {
    fault = "invalid line end";
    return ParseStatus::kError;
  }
  line.raw = std::string(buf.substr(0, pos));
  // For "t a=1i 5" and its LF, pos is 8, so raw holds 8 bytes and used is 9.
  used = pos + 1;
  return ParseStatus::kOk;
}

std::string TimestampText(int64_t micros) {
  int64_t secs = micros / 1000000;
  int64_t frac = micros % 1000000;
  // Division truncates toward zero, so times before the epoch borrow a second: -1 gives secs -1
  // and frac 999999, written 1969-12-31T23:59:59.999999Z.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char out[64];
  std::snprintf(out, sizeof(out), "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(frac));
  return out;
}

}  // namespace questdbtest
