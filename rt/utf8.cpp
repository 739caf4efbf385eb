/*
 * Converts between UTF-8 bytes and code points with its own bit arithmetic, and asks the C library
 * only for character classes and case mapping above ASCII. DecodeRune does the reading for the
 * other functions: RuneCount, ValidString and EqualFold move forward by the width it returns,
 * which is at least 1 before the end of the text, so their loops finish. DecodeLastRune finds a
 * likely start byte and lets DecodeRune judge it. The only shared state is the locale handle,
 * created on first use.
 */
#include "rt/utf8.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <iterator>

namespace rt {

namespace {

// Width 1 skips just the bad byte, so the next one gets a fresh try: C3 28 reads as U+FFFD and
// then '('.
constexpr DecodedRune kInvalid{kRuneError, 1};

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The "C.UTF-8" locale for the wide-character tables, or null when the system
// does not have it. Made once and kept for the life of the process.
locale_t Utf8Locale() {
  // Initialization of a local static runs once even when threads race here. A null result is kept
  // too, so a failed load is not tried again.
  static const locale_t loc = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

struct RuneRange {
  char32_t lo, hi;
};

// Code points the C library counts as printable that Unicode does not: spaces
// other than U+0020 (Zs), format characters (Cf) and private use (Co).
// Sorted, not overlapping.
constexpr RuneRange kNotPrint[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},    {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},    {0x3000, 0x3000},   {0xE000, 0xF8FF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

// The search finds the first range starting after r, so only the range before it can hold r. For
// 0x2010 that is 0x2000 to 0x200F, whose end is too low, so the result is false. This depends on
// the table staying sorted.
bool InNotPrint(char32_t r) {
  auto it = std::upper_bound(std::begin(kNotPrint), std::end(kNotPrint), r,
                             [](char32_t v, const RuneRange& range) { return v < range.lo; });
  // Below 0x00A0 there is no earlier range, and stepping back from the first element would be
  // undefined.
  if (it == std::begin(kNotPrint)) return false;
  --it;
  return r <= it->hi;
}

}  // namespace

DecodedRune DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const size_t avail = s.size() - pos;
  const unsigned char b0 = p[0];
  if (b0 < kRuneSelf) return {b0, 1};

  // Lead byte: sequence length, first-byte payload and the allowed range of
  // the second byte (narrowed to exclude overlong forms, surrogates and code
  // points past U+10FFFF).
  int need;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    // E0 A0 80 is 0x800, the first code point that needs three bytes.
    if (b0 == 0xE0) lo = 0xA0;
    // ED 9F BF is 0xD7FF, the last code point before the surrogates.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  // This must come before p[1] and the later bytes are read, or a sequence cut short would be read
  // past the end of the text.
  if (avail < static_cast<size_t>(need)) return kInvalid;
  if (p[1] < lo || p[1] > hi) return kInvalid;
  // Each continuation byte adds six low bits: E4 B8 AD goes from 0x4 to 0x138 to 0x4E2D.
  r = (r << 6) | (p[1] & 0x3F);
  for (int i = 2; i < need; ++i) {
    if (!IsContinuation(p[i])) return kInvalid;
    r = (r << 6) | (p[i] & 0x3F);
  }
  return {r, need};
}

DecodedRune DecodeLastRune(std::string_view s) {
  const size_t end = s.size();
  if (end == 0) return {kRuneError, 0};
  const auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < kRuneSelf) return {last, 1};
  // Back up to the start byte of the last rune, at most kUtfMax bytes.
  const size_t lim = end >= kUtfMax ? end - kUtfMax : 0;
  size_t start = end - 1;
  while (start > lim && !RuneStart(static_cast<unsigned char>(s[start]))) --start;
  DecodedRune d = DecodeRune(s, start);
  // The decoded rune must end exactly at the end of the text. In E4 B8 AD AD the search backs up
  // to E4, but width 3 leaves the last AD over, so that byte alone is invalid.
  if (start + static_cast<size_t>(d.width) != end) return kInvalid;
  return d;
}

int RuneLen(char32_t r) {
  if (!ValidRune(r)) return -1;
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  if (r < 0x10000) return 3;
  return 4;
}

int EncodeRune(std::string& out, char32_t r) {
  // Replaced before the length is chosen, so an invalid rune takes the three-byte branch and
  // returns 3.
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
    return 1;
  }
  if (r < 0x800) {
    // For 0xE9 the high bits give C3 and the low six give A9.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    return 2;
  }
  if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    return 3;
  }
  out.push_back(static_cast<char>(0xF0 | (r >> 18)));
  out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  return 4;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += static_cast<size_t>(DecodeRune(s, i).width);
  return n;
}

bool ValidString(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    // The width tells bad input from a real U+FFFD, which decodes with width 3.
    if (d.rune == kRuneError && d.width == 1) return false;
    i += static_cast<size_t>(d.width);
  }
  return true;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (!ValidRune(r) || InNotPrint(r)) return false;
  locale_t loc = Utf8Locale();
  if (loc == static_cast<locale_t>(nullptr)) return false;
  return iswprint_l(static_cast<wint_t>(r), loc) != 0;
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  locale_t loc = Utf8Locale();
  if (!ValidRune(r) || loc == static_cast<locale_t>(nullptr)) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  locale_t loc = Utf8Locale();
  if (!ValidRune(r) || loc == static_cast<locale_t>(nullptr)) return r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc));
}

// Keeps a separate index for each text because matching runes may differ in length: 'K' takes one
// byte and the Kelvin sign U+212A three.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const DecodedRune ra = DecodeRune(a, i);
    const DecodedRune rb = DecodeRune(b, j);
    i += static_cast<size_t>(ra.width);
    j += static_cast<size_t>(rb.width);
    if (ra.rune == rb.rune) continue;
    if (ToLowerRune(ra.rune) == ToLowerRune(rb.rune)) continue;
    // Some letters meet only in upper case: U+03C2 and U+03C3 are both lower case, yet both map to
    // U+03A3.
    if (ToUpperRune(ra.rune) == ToUpperRune(rb.rune)) continue;
    return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace rt
