// Private helpers of the formatter (rt/fmt.cpp): UTF-8 runes, escaped quoting
// and the conversion of floating-point numbers to text. Not for use outside rt/.
//
//   rt::internal::QuoteText("a\x01");              // "\"a\\x01\""
//   rt::internal::FormatFloat(1234567.0, 'g', -1, 64);  // "1.234567e+06"
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rt::internal {

constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  size_t width;  // bytes consumed; 0 only for empty input
};

// First rune of `s`. An invalid or incomplete sequence (overlong forms,
// surrogates, values above U+10FFFF included) gives {kRuneError, 1}.
DecodedRune DecodeUtf8Rune(std::string_view s);

// Appends the UTF-8 form of `r`; surrogates and values above U+10FFFF are
// written as U+FFFD.
void AppendUtf8Rune(std::string& out, char32_t r);

// Runes in `s`, each invalid byte counting as one.
size_t Utf8RuneCount(std::string_view s);

// True for valid code points outside the surrogates.
bool IsValidRune(char32_t r);

// Letters, marks, numbers, punctuation, symbols and the ASCII space: the
// characters quoting leaves as they are.
bool IsPrintRune(char32_t r);

// True when `s` can be written between back quotes unchanged: valid UTF-8,
// no control characters other than tab, no back quote, no byte order mark.
bool CanBackquote(std::string_view s);

// `s` in double quotes with backslash escapes for the quote, the backslash and
// every non-printable rune (\n, \t, \x01, \u00a0, \U0001f600); invalid bytes as
// \xff. With `ascii_only` every non-ASCII rune is escaped too.
std::string QuoteText(std::string_view s, bool ascii_only = false);

// The rune in single quotes, escaped as by QuoteText (a single quote gets a
// backslash, a double quote does not). Invalid code points become U+FFFD.
std::string QuoteRune(char32_t r, bool ascii_only = false);

// Text of `v` in format `fmt`: 'e' 'E' (d.ddde±dd), 'f' (ddd.ddd), 'g' 'G'
// (%e for large or small exponents, else %f), 'b' (mantissa "p" binary
// exponent) or 'x' 'X' (hexadecimal mantissa and binary exponent). `prec` is
// the digit count after the point for e, f and x, the significant digit count
// for g; -1 asks for the fewest digits that read back to the same value at
// `bits` (32 or 64) width. A negative sign is written, a positive one is not;
// infinities are "+Inf" and "-Inf", not-a-number "NaN".
std::string FormatFloat(double v, char fmt, int prec, int bits);

}  // namespace rt::internal
