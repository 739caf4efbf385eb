// Fast decimal parsers for the value tree and its codecs.
//
// ParseInt64 and ParseFloat read the common short forms in one pass with an
// integer accumulator and hand only long mantissas, very long integers and
// exponents above 300 to the standard conversion (rt::ParseInt /
// rt::ParseFloat). ParseFloat answers the nearest double to the text: a
// short form whose digits and power of ten are both exact takes one
// multiplication or division, any other the correctly rounding
// std::from_chars. Their acceptance rules and error texts are fixed:
//
//   auto [n, err] = zubcommonlib::ParseInt64("-42");      // -42
//   double d = zubcommonlib::StrToFloatDef("abc", 7);      // 7
//
// ParseInt64 takes an optional "-" and decimal digits only (no "+", blanks or
// underscores). ParseFloat takes an optional "-", digits, an optional point
// with digits and an optional exponent; "inf" and "nan" of any case (after an
// optional "+") give the special values; a text that starts with a point is
// refused.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "rt/num.h"

namespace zubcommonlib {

// Parses a whole text as a signed 64-bit decimal integer. Failures, with the
// value 0: "cannot parse int64 from empty string", "cannot parse int64 from
// %q" (no digits), "unparsed tail left after parsing int64 form %q: %q" (the
// text, then what follows the digits), or the standard conversion's error
// for texts of 19 characters or more (out of range, for instance).
rt::IntResult ParseInt64(std::string_view text);

// True, with *out set, exactly when ParseInt64 would succeed; builds no
// error text, for the lookups that only ask whether a name is a position.
bool TryParseInt64(std::string_view text, int64_t* out);

// Parses a whole text as a 64-bit float by the rules above. A value beyond
// the float range gives an infinity without an error. Failures, with the
// value 0: "cannot parse float64 from empty string", "cannot parse float64
// from %q", "unparsed tail left after parsing float64 from %q: %q", "cannot
// parse fractional part in %q", "cannot parse mantissa in %q: %s", "cannot
// parse exponent in %q" and "cannot parse exponent in %q: %s".
rt::FloatResult ParseFloat(std::string_view text);

// ParseFloat's value, or `def` wherever ParseFloat fails.
double StrToFloatDef(std::string_view text, double def);

// The two special values ParseFloat answers: positive infinity, and the quiet
// not-a-number with the bit pattern 0x7FF8000000000001.
double PositiveInf();
double ParsedNaN();

// Ten to the power n as the standard power-of-ten function gives it: exact
// table products for -323 <= n <= 308, +Inf above, 0 below.
double Pow10(int n);

}  // namespace zubcommonlib
