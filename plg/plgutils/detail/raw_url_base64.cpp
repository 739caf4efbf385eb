/*
 * Shifts six bits per character into an accumulator and emits three bytes whenever four characters
 * have gathered; the rest gives one or two bytes or an error. An error returns no bytes, not even
 * those already decoded.
 */
#include "plg/plgutils/detail/raw_url_base64.h"

#include <cstdint>

#include "rt/fmt.h"

namespace plgutils::internal {

namespace {

int Sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

rt::Error Illegal(size_t pos) {
  return rt::Error::New(rt::Sprintf("illegal base64 data at input byte %d", static_cast<int64_t>(pos)));
}

}  // namespace

DecodeResult DecodeRawURLBase64(std::string_view text) {
  DecodeResult out;
  uint32_t acc = 0;
  int n = 0;
  size_t last = 0;  // position of the last character taken
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    const int v = Sextet(c);
    if (v < 0) return {{}, Illegal(i)};
    acc = (acc << 6) | static_cast<uint32_t>(v);
    last = i;
    if (++n == 4) {
      out.bytes.push_back(static_cast<char>((acc >> 16) & 0xFF));
      out.bytes.push_back(static_cast<char>((acc >> 8) & 0xFF));
      out.bytes.push_back(static_cast<char>(acc & 0xFF));
      acc = 0;
      n = 0;
    }
  }
  // One leftover character holds six bits, too few for a byte: "aGVsb" fails at position 4.
  if (n == 1) return {{}, Illegal(last)};
  if (n == 2) {
    out.bytes.push_back(static_cast<char>((acc >> 4) & 0xFF));
  } else if (n == 3) {
    // Of eighteen bits the low two are dropped: "-_8" is 62, 63, 60 and gives 0xFB, 0xFF.
    out.bytes.push_back(static_cast<char>((acc >> 10) & 0xFF));
    out.bytes.push_back(static_cast<char>((acc >> 2) & 0xFF));
  }
  return out;
}

}  // namespace plgutils::internal
