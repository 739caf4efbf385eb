// SqlValue: one cell of a result row as the driver produced it (none for SQL
// NULL), with conversions to texts, numbers, times and flags. Every
// conversion takes a default, answered when the cell is NULL or cannot be
// converted; the value itself is never changed.
//
//   dbutils::SqlValue v{rt::Any::FromBytes("42")};
//   v.AsInt64(0);          // 42
//   v.AsString("");        // "42"
//
// A byte string of exactly one byte 0 or 1 is how a BIT(1) column arrives:
// AsVar, AsString and AsBool read it as a flag.
//
// Conversions that meet a kind they have no rule for write "UNKONW:<type>"
// (no line end) on standard error and answer the default; a text that does
// not parse as a number is logged at error level by the process logger.
//
// Thread safety: a value type; conversions share only the logger and stderr.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rt/any.h"

namespace dbutils {

struct SqlValue {
  rt::Any Value;  // none for SQL NULL

  // Bytes of one byte 0 or 1 as false or true, other bytes as a text; any
  // other value unchanged.
  rt::Any AsVar(const rt::Any& def) const;
  // Bytes of one byte 0 or 1 as "false" or "true", other bytes as their
  // text; a text unchanged; any other value its "%v" form.
  std::string AsString(std::string_view def) const;
  // A time unchanged; a text read by utils::TryStrToTime in local time; any
  // other value (bytes included) the default.
  rt::Time AsDateTime(const rt::Time& def) const;
  // Bytes unchanged, a text's bytes, else utils::GetStrValue's text (none
  // gives no bytes). There is no default.
  rt::Bytes AsBytes() const;
  // Bytes of one byte 0 or 1 as false or true, other bytes and texts by the
  // flag texts ("true", "TRUE", "1", "YES", "yes", "是"; "" the default);
  // signed integers false for 0 and -1, else true; unsigned integers false
  // for 0; a time true only for the zero time; others "UNKONW".
  bool AsBool(bool def) const;
  // Bytes and texts parsed as decimal; signed integers themselves; a time
  // its nanoseconds since the Unix epoch; others (unsigned integers and
  // floats included) "UNKONW".
  int64_t AsInt64(int64_t def) const;
  // AsInt64 narrowed: the native integer (64-bit), the low 32 bits, the low
  // 8 bits.
  int64_t AsInt(int64_t def) const;
  int32_t AsInt32(int32_t def) const;
  uint8_t AsByte(uint8_t def) const;
  // Bytes and texts parsed as a decimal number (only a text's failure is
  // logged); signed integers and floats their value; others "UNKONW".
  double AsFloat64(double def) const;
  // AsFloat64 narrowed to 32 bits.
  float AsFloat32(float def) const;
};

}  // namespace dbutils
