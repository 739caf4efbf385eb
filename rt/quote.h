// Quoting of texts and runes with backslash escapes, as the formatter's %q
// verb and the number parsers' error messages write them.
//
// Printable runes (rt::IsPrint) are kept as they are; the quote character, the
// backslash and everything else are escaped: \a \b \f \n \r \t \v, other
// control characters and invalid UTF-8 bytes as \xNN, other runes as \uNNNN or
// \UNNNNNNNN. Main functions: Quote, QuoteRune, CanBackquote.
//
//   rt::Quote("a\x01\xff中");   // "\"a\\x01\\xff中\""
//   rt::QuoteRune(U'\'');       // "'\\''"
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace rt {

// `s` in double quotes. A double quote and a backslash get a backslash, every
// non-printable rune an escape (\n, \t, \x01, \u00a0, \U000e0001) and every
// byte that is not part of valid UTF-8 \xNN, so the result is printable ASCII
// plus the printable runes of `s`. With `ascii_only` every non-ASCII rune is
// escaped too (\u4e2d), leaving only printable ASCII.
std::string Quote(std::string_view s, bool ascii_only = false);

// The rune in single quotes, escaped as by Quote except that a single quote
// gets a backslash and a double quote does not. A surrogate or a value above
// U+10FFFF is quoted as U+FFFD.
std::string QuoteRune(char32_t r, bool ascii_only = false);

// True when `s` can be written between back quotes unchanged: valid UTF-8,
// no control characters other than tab, no DEL, no back quote and no byte
// order mark (U+FEFF).
bool CanBackquote(std::string_view s);

}  // namespace rt
