#include "ZubCommonLib/json_escape.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "rt/utf8.h"

namespace zubcommonlib {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsHexChar(unsigned v) { return HexValue(static_cast<char>(v)) >= 0; }

// The short escape of an ASCII byte, or 0 when it has none.
char ShortEscape(unsigned char c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case 0x08:
      return 'b';
    case 0x09:
      return 't';
    case 0x0A:
      return 'n';
    case 0x0C:
      return 'f';
    case 0x0D:
      return 'r';
    default:
      return 0;
  }
}


// Width of the valid UTF-8 sequence starting with the byte at s (0x80 or
// above), or 0 when it does not begin one: a stray continuation byte, an
// invalid lead byte, a sequence cut short, an overlong form, a surrogate or a
// code point above U+10FFFF (the rules of rt::DecodeRune).
int ValidUtf8Width(const unsigned char* s, size_t left) {
  const unsigned c = s[0];
  auto cont = [](unsigned b) { return (b & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return left >= 2 && cont(s[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (left < 3 || !cont(s[1]) || !cont(s[2])) return 0;
    if (c == 0xE0 && s[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && s[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c < 0xF5) {
    if (left < 4 || !cont(s[1]) || !cont(s[2]) || !cont(s[3])) return 0;
    if (c == 0xF0 && s[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && s[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

char32_t DecodeValid(const unsigned char* s, int width) {
  switch (width) {
    case 2:
      return ((s[0] & 0x1Fu) << 6) | (s[1] & 0x3Fu);
    case 3:
      return ((s[0] & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
    default:
      return ((s[0] & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) |
             (s[3] & 0x3Fu);
  }
}

char* PutU4(char* out, uint32_t code) {
  out[0] = '\\';
  out[1] = 'u';
  out[2] = kHex[(code >> 12) & 0xF];
  out[3] = kHex[(code >> 8) & 0xF];
  out[4] = kHex[(code >> 4) & 0xF];
  out[5] = kHex[code & 0xF];
  return out + 6;
}

// Bytes from p on that are copied as they are: printable ASCII other than
// the quotation mark and the backslash.
size_t PlainRun(const unsigned char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed compare: bytes from 0x80 on are negative, so below 0x20 too.
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
        _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < n; ++i) {
    const unsigned c = p[i];
    if (c < 0x20 || c >= rt::kRuneSelf || c == '"' || c == '\\') return i;
  }
  return n;
}

}  // namespace

size_t EscapeJsonSome(std::string_view text, size_t from, size_t budget, bool escape_non_ascii,
                      char* out, char** out_end) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const size_t stop = budget < n - from ? from + budget : n;
  size_t i = from;
  while (i < stop) {
    const size_t run = PlainRun(s + i, stop - i);
    std::memcpy(out, s + i, run);
    out += run;
    i += run;
    if (i >= stop) break;
    const unsigned c = s[i];
    if (c < rt::kRuneSelf) {
      if (const char e = ShortEscape(static_cast<unsigned char>(c))) {
        out[0] = '\\';
        out[1] = e;
        out += 2;
      } else {
        out = PutU4(out, c);
      }
      ++i;
      continue;
    }
    const int width = ValidUtf8Width(s + i, n - i);
    if (width == 0) {
      // An invalid byte reads as U+FFFD.
      if (escape_non_ascii) {
        out = PutU4(out, rt::kRuneError);
      } else {
        std::memcpy(out, "\xEF\xBF\xBD", 3);
        out += 3;
      }
      ++i;
      continue;
    }
    if (!escape_non_ascii) {
      std::memcpy(out, s + i, static_cast<size_t>(width));
      out += width;
    } else {
      const char32_t r = DecodeValid(s + i, width);
      if (r >= 0x10000) {
        const uint32_t v = r - 0x10000;
        out = PutU4(out, 0xD800 + (v >> 10));
        out = PutU4(out, 0xDC00 + (v & 0x3FF));
      } else {
        out = PutU4(out, r);
      }
    }
    i += static_cast<size_t>(width);
  }
  *out_end = out;
  return i;
}

std::string& EscapeJsonbyte(std::string_view text, bool escape_non_ascii, std::string& dst) {
  if (dst.empty()) dst.reserve(text.size() * 2);
  // Pieces of input, each escaped into room made for its worst case.
  constexpr size_t kPiece = 4096;
  size_t from = 0;
  while (from < text.size()) {
    const size_t budget = std::min(kPiece, text.size() - from);
    const size_t used = dst.size();
    dst.resize(used + kEscapeRoomPerByte * (budget + 3));
    char* end = nullptr;
    from = EscapeJsonSome(text, from, budget, escape_non_ascii, dst.data() + used, &end);
    dst.resize(static_cast<size_t>(end - dst.data()));
  }
  return dst;
}

std::string& UnEscapeStr(std::string_view src, bool percent, std::string& dst) {
  const size_t n = src.size();
  size_t i = 0;
  while (i < n) {
    const char c = src[i];
    if (c == '%' && percent) {
      const int h1 = i + 1 < n ? HexValue(src[i + 1]) : -1;
      const int h2 = i + 2 < n ? HexValue(src[i + 2]) : -1;
      if (h1 >= 0 && h2 >= 0) {
        const unsigned v = static_cast<unsigned>(h1 * 16 + h2);
        if (v < 0x20 || IsHexChar(v)) {
          dst.append(src.data() + i, 3);
        } else {
          dst.push_back(static_cast<char>(v));
        }
        i += 3;
      } else if (h1 >= 0) {
        dst.append(src.data() + i, 2);
        i += 2;
      } else {
        dst.push_back('%');
        ++i;
      }
      continue;
    }
    if (c != '\\') {
      // Copy the plain run up to the next byte that needs attention.
      size_t j = i + 1;
      while (j < n && src[j] != '\\' && !(percent && src[j] == '%')) ++j;
      dst.append(src.data() + i, j - i);
      i = j;
      continue;
    }
    if (i + 1 == n) {  // a trailing backslash is kept
      dst.push_back('\\');
      break;
    }
    const char e = src[i + 1];
    i += 2;
    switch (e) {
      case '"':
      case '\'':
      case '/':
      case '\\':
        dst.push_back(e);
        break;
      case 'a':
        dst.push_back('\a');
        break;
      case 'b':
        dst.push_back('\b');
        break;
      case 'f':
        dst.push_back('\f');
        break;
      case 'n':
        dst.push_back('\n');
        break;
      case 'r':
        dst.push_back('\r');
        break;
      case 't':
        dst.push_back('\t');
        break;
      case 'v':
        dst.push_back('\v');
        break;
      case 'u': {
        uint32_t code = 0;
        int digits = 0;
        while (digits < 4 && i < n) {
          const int h = HexValue(src[i]);
          if (h < 0) break;
          code = code * 16 + static_cast<uint32_t>(h);
          ++digits;
          ++i;
        }
        if (digits == 0) {
          dst.push_back('u');
        } else {
          rt::EncodeRune(dst, code);  // a surrogate is written as U+FFFD
        }
        break;
      }
      default:
        dst.push_back('\\');
        dst.push_back(e);
        break;
    }
  }
  return dst;
}

}  // namespace zubcommonlib
