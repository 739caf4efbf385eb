// Numbers and texts: parsers with exact acceptance rules, formatters, checked
// float-to-integer conversions and wrap-around integer arithmetic.
//
// The parsers read the whole text (no blanks, no trailing bytes) and report
// failures with the same texts everywhere in the system, for example
//   strconv.ParseInt: parsing "1x": invalid syntax
//   strconv.ParseInt: parsing "300": value out of range
// where the input is shown double-quoted with Go-style escapes.
//
//   auto [v, err] = rt::ParseInt("0x1F", 0, 64);   // 31
//   std::string s = rt::FormatFloat(0.1, 'g', -1, 64);  // "0.1"
//
// The errors are tagged (kNumSyntaxTag, kNumRangeTag) so callers can tell a
// malformed text from an out-of-range one without matching message texts.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "rt/error.h"

namespace rt {

// Tags of the parse errors (Error::Tag()).
inline constexpr std::string_view kNumSyntaxTag = "strconv.syntax";  // "invalid syntax"
inline constexpr std::string_view kNumRangeTag = "strconv.range";    // "value out of range"
// Invalid base or bit size arguments ("invalid base 1", "invalid bit size 65").
inline constexpr std::string_view kNumArgumentTag = "strconv.argument";

struct IntResult {
  int64_t value = 0;
  Error err;
};
struct UintResult {
  uint64_t value = 0;
  Error err;
};
struct FloatResult {
  double value = 0;
  Error err;
};
struct BoolResult {
  bool value = false;
  Error err;
};

// Parses a whole text as a signed integer that fits in `bits` bits (0 means
// 64; 1..64 allowed). An optional "+" or "-" sign comes first. `base` is
// 2..36 (digits 0-9 then letters of either case), or 0 to take the base from
// a prefix: "0x"/"0X" 16, "0o"/"0O" 8, "0b"/"0B" 2, another leading "0" 8,
// else 10. Only with base 0 may single underscores separate digits (and
// follow a prefix), as in "1_000" or "0x_1F".
// On failure the value is 0, except for an out-of-range number, which gives
// the nearest limit of the bit size with a "value out of range" error.
IntResult ParseInt(std::string_view text, int base, int bits);

// As ParseInt for unsigned integers; no sign is accepted. Errors read
// "strconv.ParseUint: ...".
UintResult ParseUint(std::string_view text, int base, int bits);

// ParseInt(text, 10, 64) with errors reading "strconv.Atoi: ...".
IntResult Atoi(std::string_view text);

// Parses a whole text as a float, correctly rounded to 64 bits, or to 32 bits
// when `bits` is 32 (any other value means 64). Accepted: an optional sign;
// decimal digits with an optional point and an optional exponent ("1.",
// ".5", "1e-3", "1E+3"); hexadecimal "0x" mantissas with a mandatory binary
// exponent ("0x1p-2", "0x1.8P3"); underscores between digits and after a
// base prefix ("1_000.5", "0x_1p0"); "inf" and "infinity" of any case with an
// optional sign, and "nan" of any case without one.
// A number too large for the size gives ±Inf with a "value out of range"
// error; one too small rounds to zero without an error. Any other failure
// gives 0 with "invalid syntax".
FloatResult ParseFloat(std::string_view text, int bits = 64);

// "1", "t", "T", "TRUE", "true", "True" are true; "0", "f", "F", "FALSE",
// "false", "False" false; anything else is an "invalid syntax" error.
BoolResult ParseBool(std::string_view text);

// The integer in base 2..36, lower-case letters for digits above 9, "-" for
// negative numbers. REQUIRES: 2 <= base <= 36 (else a fault).
std::string FormatInt(int64_t v, int base = 10);
std::string FormatUint(uint64_t v, int base = 10);
inline std::string Itoa(int64_t v) { return FormatInt(v, 10); }

// Formats a float: 'f' (-ddd.dddd), 'e' (-d.dddde±dd), 'E', 'g' ('e' for
// exponents below -4 or from the precision on, else 'f'; no trailing zeros)
// or 'G'. `prec` is the number of digits after the point for 'e' and 'f', of
// significant digits for 'g'; -1 gives the fewest digits that read back to
// the same value (for 'g' then 'e' is used from exponent 6 on: 100000,
// 1e+06). `bits` 32 formats the value as a float (rounded to it first).
// NaN, +Inf and -Inf are written "NaN", "+Inf", "-Inf"; an unknown format
// letter gives "%" followed by the letter.
// REQUIRES: bits is 32 or 64 (else a fault).
std::string FormatFloat(double f, char fmt, int prec, int bits = 64);

// The float rounded to a float32 as a conversion would, ±Inf when beyond
// its range (no undefined behaviour for large values).
float NarrowToFloat(double f);

// Converts to an integer, dropping the fraction (toward zero). False, and
// *out untouched, for NaN and values whose integer part is outside int64.
bool FloatToInt64(double f, int64_t* out);

// Total form of FloatToInt64: the fraction dropped, values beyond the range
// clamped to INT64_MIN / INT64_MAX, and NaN giving 0.
int64_t FloatToInt64Saturating(double f);

// Rounds to the nearest integer, halves away from zero (2.5 -> 3, -2.5 -> -3).
// NaN and infinities are returned unchanged.
double RoundHalfAwayFromZero(double f);

// Two's-complement wrap-around arithmetic on one integer type (int32_t,
// int64_t, and the other integer types): the result is the exact result
// reduced modulo 2^N, never undefined behaviour. The second argument takes
// the type of the first: rt::WrapAdd<int32_t>(a, b) or WrapAdd(a64, 1).
template <class T>
constexpr T WrapAdd(T a, std::type_identity_t<T> b) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(static_cast<uint64_t>(static_cast<U>(a)) +
                                       static_cast<uint64_t>(static_cast<U>(b))));
}
template <class T>
constexpr T WrapSub(T a, std::type_identity_t<T> b) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(static_cast<uint64_t>(static_cast<U>(a)) -
                                       static_cast<uint64_t>(static_cast<U>(b))));
}
template <class T>
constexpr T WrapMul(T a, std::type_identity_t<T> b) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(static_cast<uint64_t>(static_cast<U>(a)) *
                                       static_cast<uint64_t>(static_cast<U>(b))));
}

}  // namespace rt
