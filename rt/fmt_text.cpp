// UTF-8 runes and escaped quoting for the formatter.
#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <utility>

#include "rt/fmt_internal.h"

namespace rt::internal {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// The default bounds accept an ordinary continuation byte. DecodeUtf8Rune passes tighter ones for
// the byte after E0, ED, F0 and F4.
bool IsContinuation(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
  return b >= lo && b <= hi;
}

// Code points that are assigned but are neither letters, marks, numbers,
// punctuation nor symbols: spaces other than U+0020, line and paragraph
// separators, format characters and private use. The C library counts them
// as printable; quoting escapes them.
constexpr std::pair<char32_t, char32_t> kNotPrint[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},    {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},    {0x3000, 0x3000},   {0xE000, 0xF8FF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

// The UTF-8 locale of the C library, for telling assigned code points from
// unassigned ones; null when the library has none.
locale_t Utf8Locale() {
  // Created on the first call and kept for the life of the process. A null result is kept too, so
  // a failed lookup is not retried.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// Writes exactly `digits` digits, high nibble first, and drops bits above them: 0x1F with 4 digits
// uses shifts 12, 8, 4 and 0 and gives 001f.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

// The quote and backslash are tested first because both are printable and would otherwise be
// copied bare. The other kind of quote is left alone: ' stays plain inside "...".
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrintRune(r)) {
      out += static_cast<char>(r);
      return;
    }
  } else if (IsPrintRune(r)) {
    AppendUtf8Rune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  // Control characters with a letter escape have returned by now; the rest, such as 0x1B, take two
  // hex digits: \x1b.
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
    return;
  }
  if (!IsValidRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

}  // namespace

// Width is 0 only for empty input. Malformed input always consumes one byte, so loops that add the
// width keep advancing. A genuine U+FFFD has width 3, which is how callers tell it from a bad
// byte.
DecodedRune DecodeUtf8Rune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  const DecodedRune bad{kRuneError, 1};
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // C0 and C1 could only start overlong forms of ASCII, so they end as bad, like a stray
  // continuation byte. C3 A9 gives 3 << 6 | 0x29 = U+00E9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (s.size() < 2 || !IsContinuation(at(1))) return bad;
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (at(1) & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // The second byte's range rules out overlong forms (E0) and surrogates (ED).
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (s.size() < 3 || !IsContinuation(at(1), lo, hi) || !IsContinuation(at(2))) return bad;
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // Overlong forms (F0) and values above U+10FFFF (F4) are ruled out here.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (s.size() < 4 || !IsContinuation(at(1), lo, hi) || !IsContinuation(at(2)) ||
        !IsContinuation(at(3))) {
      return bad;
    }
    return {static_cast<char32_t>((b0 & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 |
                                  (at(3) & 0x3F)),
            4};
  }
  return bad;
}

// Each trailing byte carries six bits and the lead byte the rest: U+20AC becomes E2 82 AC.
// Surrogates and values above kMaxRune are written as kRuneError.
void AppendUtf8Rune(std::string& out, char32_t r) {
  if (!IsValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Each malformed byte counts as one rune, as DecodeUtf8Rune steps over it: "a", FF, C3 A9 count as
// 3.
size_t Utf8RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
    } else {
      i += DecodeUtf8Rune(s.substr(i)).width;
    }
  }
  return n;
}

bool IsValidRune(char32_t r) { return r < 0xD800 || (r > 0xDFFF && r <= kMaxRune); }

bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0 || !IsValidRune(r)) return false;
  // The early break relies on kNotPrint being sorted by code point, with no overlaps; a range
  // added out of order could be missed.
  for (const auto& [lo, hi] : kNotPrint) {
    if (r < lo) break;
    if (r <= hi) return false;
  }
  const locale_t loc = Utf8Locale();
  // Without the locale, runes that got past the table count as printable, even unassigned ones.
  if (loc == static_cast<locale_t>(0)) return true;
  return iswprint_l(static_cast<wint_t>(r), loc) != 0;
}

// Text between backquotes has no escapes, so whatever would need one refuses the whole text. A tab
// is allowed, a newline is not, and empty text passes.
bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeUtf8Rune(s.substr(i));
    i += d.width;
    if (d.width > 1) {
      if (d.rune == 0xFEFF) return false;  // invisible, so never left bare
      continue;
    }
    // Only a malformed byte gets here with kRuneError, since a genuine U+FFFD is three bytes wide
    // and was accepted above.
    if (d.rune == kRuneError) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

std::string QuoteText(std::string_view s, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeUtf8Rune(s.substr(i));
    // A malformed byte is shown by its own value, such as \xff, so it stays distinct from a U+FFFD
    // that was really in the text.
    if (d.width == 1 && d.rune == kRuneError) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      AppendEscapedRune(out, d.rune, '"', ascii_only);
    }
    i += d.width;
  }
  out += '"';
  return out;
}

// A lone rune has no source bytes to show, so an invalid one is replaced by kRuneError rather than
// written as \x.
std::string QuoteRune(char32_t r, bool ascii_only) {
  if (!IsValidRune(r)) r = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', ascii_only);
  out += '\'';
  return out;
}

}  // namespace rt::internal
