#include "ZubCommonLib/json_escape.h"

#include <cstdint>

#include "rt/utf8.h"

namespace zubcommonlib {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void AppendU4(std::string& dst, uint32_t code) {
  char buf[6] = {'\\',
                 'u',
                 kHex[(code >> 12) & 0xF],
                 kHex[(code >> 8) & 0xF],
                 kHex[(code >> 4) & 0xF],
                 kHex[code & 0xF]};
  dst.append(buf, sizeof buf);
}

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

}  // namespace

std::string& EscapeJsonbyte(std::string_view text, bool escape_non_ascii, std::string& dst) {
  if (dst.empty()) dst.reserve(text.size() * 2);
  const size_t n = text.size();
  size_t run = 0;  // start of the bytes that are copied unchanged
  size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < rt::kRuneSelf) {
      if (c >= 0x20 && c != '"' && c != '\\') {
        ++i;
        continue;
      }
      dst.append(text.data() + run, i - run);
      if (char e = ShortEscape(c)) {
        dst.push_back('\\');
        dst.push_back(e);
      } else {
        AppendU4(dst, c);
      }
      run = ++i;
      continue;
    }
    rt::DecodedRune r = rt::DecodeRune(text, i);
    const bool invalid = r.rune == rt::kRuneError && r.width == 1;
    if (!escape_non_ascii && !invalid) {
      i += static_cast<size_t>(r.width);  // valid UTF-8 is copied as it is
      continue;
    }
    dst.append(text.data() + run, i - run);
    if (!escape_non_ascii) {
      rt::EncodeRune(dst, rt::kRuneError);
    } else if (r.rune >= 0x10000) {
      const uint32_t v = r.rune - 0x10000;
      AppendU4(dst, 0xD800 + (v >> 10));
      AppendU4(dst, 0xDC00 + (v & 0x3FF));
    } else {
      AppendU4(dst, r.rune);
    }
    i += static_cast<size_t>(r.width);
    run = i;
  }
  dst.append(text.data() + run, n - run);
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
