// Private helper of the formatter (rt/fmt.cpp): the conversion of
// floating-point numbers to text. Not for use outside rt/.
//
//   rt::internal::FormatFloat(1234567.0, 'g', -1, 64);  // "1.234567e+06"
//   rt::internal::FormatFloat(0.5, 'e', 2, 64);         // "5.00e-01"
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rt::internal {

// Text of `v` in format `fmt`: 'e' 'E' (d.ddde±dd), 'f' (ddd.ddd), 'g' 'G'
// (%e for large or small exponents, else %f), 'b' (mantissa "p" binary
// exponent) or 'x' 'X' (hexadecimal mantissa and binary exponent). `prec` is
// the digit count after the point for e, f and x, the significant digit count
// for g; -1 asks for the fewest digits that read back to the same value at
// `bits` (32 or 64) width. A negative sign is written, a positive one is not;
// infinities are "+Inf" and "-Inf", not-a-number "NaN".
std::string FormatFloat(double v, char fmt, int prec, int bits);

}  // namespace rt::internal
