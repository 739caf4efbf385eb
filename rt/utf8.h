// UTF-8: decoding and encoding of runes (Unicode code points) in byte texts
// that may hold invalid sequences, plus the rune classes the formatters need.
//
// Decoding never fails: a byte that does not begin a valid sequence (a stray
// continuation byte, an invalid lead byte, a sequence cut short, an overlong
// form or an encoded surrogate) reads as kRuneError with width 1, so a loop
// always advances:
//
//   for (size_t i = 0; i < s.size();) { auto [r, w] = rt::DecodeRune(s, i); i += w; }
//   rt::EncodeRune(out, U'中');   // appends E4 B8 AD
//
// IsPrint and the case mappings use the C library's wide-character tables of
// the "C.UTF-8" locale (loaded once), corrected where they differ from the
// Unicode categories (see IsPrint).
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rt {

// The replacement character, read in place of invalid input.
constexpr char32_t kRuneError = 0xFFFD;
// Largest valid code point.
constexpr char32_t kMaxRune = 0x10FFFF;
// Bytes below this are single-byte runes (ASCII).
constexpr unsigned char kRuneSelf = 0x80;
// Most bytes one rune takes.
constexpr int kUtfMax = 4;

struct DecodedRune {
  char32_t rune;
  int width;  // bytes consumed: 0 only at the end of the text
};

// Decodes the rune starting at byte `pos`. At or past the end of the text:
// {kRuneError, 0}. Invalid, truncated, overlong or surrogate sequences:
// {kRuneError, 1}.
DecodedRune DecodeRune(std::string_view s, size_t pos = 0);

// Decodes the last rune of the text, by the same rules (width 0 when empty;
// an invalid ending reads as {kRuneError, 1}).
DecodedRune DecodeLastRune(std::string_view s);

// True for a byte that may begin an encoding (any byte but 10xxxxxx).
constexpr bool RuneStart(unsigned char b) { return (b & 0xC0) != 0x80; }

// True for a code point that may be encoded: not a surrogate, at most kMaxRune.
constexpr bool ValidRune(char32_t r) { return r <= kMaxRune && (r < 0xD800 || r > 0xDFFF); }

// Appends the encoding of the rune; an invalid rune is written as U+FFFD.
// Returns the number of bytes written (1 to 4).
int EncodeRune(std::string& out, char32_t r);

// Bytes needed to encode the rune; -1 when it is not a valid rune.
int RuneLen(char32_t r);

// Runes in the text, each invalid byte counting as one.
size_t RuneCount(std::string_view s);

// True when the whole text is valid UTF-8.
bool ValidString(std::string_view s);

// Printable as Unicode defines it: letters, marks, numbers, punctuation,
// symbols and the ASCII space (U+0020). Other spaces (U+00A0 included),
// controls, format characters, private-use and unassigned code points, and
// invalid runes are not. Built on the C library's iswprint for "C.UTF-8",
// with the other spaces, the format characters and the private-use planes
// removed; which code points count as assigned follows the C library's
// Unicode version. Without that locale only printable ASCII counts.
bool IsPrint(char32_t r);

// Unicode simple case mapping (one rune to one rune), by the C library's
// tables for "C.UTF-8"; runes without a mapping are returned unchanged.
// Without that locale only ASCII letters are mapped.
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);

// True when the texts are equal with letter case ignored rune by rune, by
// the simple case mappings above (an invalid byte reads as U+FFFD).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace rt
