/*
 * Signs a record into a self-contained text and later checks that text with the key alone.
 * MakeToken joins the fields with commas, appends their Mac and encodes the whole; ExtractToken
 * decodes, splits, recomputes the Mac and compares it before filling the record. Both depend on
 * the same separator, field order and digit case, so a change to one needs the matching change in
 * the other.
 */
#include "apps/pkg/webs/webtoken.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <vector>

#include "dedure/text.h"
#include "rt/fmt.h"

namespace webs {

namespace {

// A character's position is its 6-bit value, so the ranges in DecodeChar must follow this order.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Hexadecimal digits of the MAC, and the MAC with its leading ",".
constexpr size_t kMacDigits = 64;
constexpr size_t kMacField = kMacDigits + 1;

constexpr char kDecodeFailed[] = "非法的TOKEN, 解密失败[%s]";
constexpr char kInvalid[] = "非法的TOKEN[%s]";

int DecodeChar(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// HMAC-SHA-256 of the text keyed with `key`, as upper-case hexadecimal.
std::string Mac(std::string_view text, std::string_view key) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), md.data(), &len);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

bool SameText(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads both texts to the end, so its timing does not show where they differ; it
  // needs equal lengths, hence the size test first.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string TokenPojo::String() const {
  return rt::Sprintf("{Id:%s Pass:%s Start:%d}", Id, Pass, Start.IsZero() ? 0 : Start.UnixSec());
}

std::string Base64URLEncode(std::string_view bytes) {
  std::string out;
  // Exact unpadded length: 1, 2 or 3 bytes give 2, 3 or 4 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) |
                 (static_cast<uint8_t>(bytes[i + 1]) << 8) | static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

bool Base64URLDecode(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() % 4 == 1) return false;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    int v = DecodeChar(c);
    if (v < 0) {
      out.clear();
      return false;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
      // Keeps only the bits not yet written, so the final test sees just the leftovers: "Zh" is 25
      // and 33, which gives the byte 0x66 and a leftover 1, and is refused.
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) {  // unused low bits must be zero: one text per byte string
    out.clear();
    return false;
  }
  return true;
}

std::string MakeToken(TokenPojo& pojo, std::string_view key) {
  if (key.empty()) return {};
  // Cut to whole seconds because the token carries no fraction; the caller's record then equals
  // what ExtractToken gives back.
  if (pojo.Start.IsZero()) pojo.Start = rt::Time::Unix(rt::Time::Now().UnixSec());
  std::string plain = rt::Sprintf("%s,%s,%d", pojo.Id, pojo.Pass, pojo.Start.UnixSec());
  std::string mac = Mac(plain, key);
  plain += ',';
  plain += mac;
  return Base64URLEncode(plain);
}

rt::Error ExtractToken(std::string_view token, std::string_view key, TokenPojo& pojo) {
  if (key.empty()) return rt::Errorf(kDecodeFailed, pojo.String());
  std::string plain;
  if (!Base64URLDecode(token, plain) || plain.empty()) {
    return rt::Errorf(kDecodeFailed, pojo.String());
  }
  std::vector<std::string_view> fields = dedure::SplitN(plain, ",", 4);
  if (fields.size() < 4 || plain.size() < kMacField) return rt::Errorf(kInvalid, pojo.String());
  // Cuts the MAC and its comma from the end: 84 characters leave 19 signed ones. The views point
  // into plain, which must stay unchanged while they are used.
  std::string_view signed_part = std::string_view(plain).substr(0, plain.size() - kMacField);
  if (!SameText(fields[3], Mac(signed_part, key))) return rt::Errorf(kInvalid, pojo.String());
  // Reached only after the MAC matched, so a refused token leaves the caller's record as it was.
  pojo.Id = std::string(fields[0]);
  pojo.Pass = std::string(fields[1]);
  pojo.Start = rt::Time::Unix(dedure::StrToInt64Def(fields[2], 0));
  return {};
}

}  // namespace webs
