// Loose conversions of a dynamic value of any kind to a 32-bit integer and to
// a text, with defaults, for values that arrive through argument lists,
// process variables and decoded records.
//
//   int32_t n = dedure::GetInt32Value(rt::Any("2.5"), 0);      // 3
//   std::string s = dedure::GetStrValue(rt::Any(1.5), "");     // "1.500000"
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rt/any.h"

namespace dedure {

// By the kind of the value:
// - bool: 1 or 0;
// - signed and unsigned integers of 8, 16 and 64 bits and the plain int and
//   uint: the low 32 bits; int32: itself;
// - float32 and float64: rounded to the nearest integer, halves away from
//   zero (2.5 gives 3, -2.5 gives -3);
// - text: parsed as a 64-bit float and rounded the same way (so precision
//   beyond 2^53 is lost); `def` when it does not parse;
// - time: its whole seconds since the Unix epoch, cut to 32 bits;
// - anything else (none and uint32 included): the value's "%v" text
//   ("<nil>" for none) parsed as a signed decimal integer and cut to 32
//   bits; 0, not `def`, when that fails.
// Rounded floats are first clamped to the int64 range (NaN gives 0), then
// cut to 32 bits like the integers.
int32_t GetInt32Value(const rt::Any& v, int32_t def);

// By the kind of the value:
// - none: `def`;
// - text: itself; bytes: their bytes as text;
// - signed integers of every width: decimal;
// - float32 and float64: fixed notation with six decimals ("1.500000",
//   "-0.000010"; "NaN", "+Inf", "-Inf");
// - time: as DateTimeString2 (the empty text for the zero time);
// - anything else, booleans and unsigned integers included: `def`.
std::string GetStrValue(const rt::Any& v, std::string_view def);

}  // namespace dedure
