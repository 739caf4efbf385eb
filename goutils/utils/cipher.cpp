/*
 * Encodes and decodes bytes as a chain in which each output byte depends on the one before it.
 * Encrypt and Decrypt only add the hexadecimal form around EncryptBuf and DecryptBuf, which must
 * walk the key in step. Both replace an empty key first, as the key index is taken modulo its
 * size.
 */
#include "goutils/utils/cipher.h"

#include <cstdint>

#include "goutils/utils/text.h"
#include "rt/proc.h"

namespace utils {

namespace {

// The key in use: an empty key acts as the one-byte key 0.
std::string_view EffectiveKey(std::string_view key) {
  static constexpr char kZero[1] = {0};
  return key.empty() ? std::string_view(kZero, 1) : key;
}

}  // namespace

std::string EncryptBuf(std::string_view plain, std::string_view key) {
  key = EffectiveKey(key);
  std::string out;
  out.reserve(plain.size() + 1);
  auto prev = static_cast<unsigned>(rt::RandomInt(255));  // 0..254
  out.push_back(static_cast<char>(prev));
  for (size_t i = 0; i < plain.size(); ++i) {
    const auto p = static_cast<uint8_t>(plain[i]);
    const auto k = static_cast<uint8_t>(key[i % key.size()]);
    const unsigned c = ((prev + p) % 255) ^ k;
    out.push_back(static_cast<char>(c));
    prev = c;
  }
  return out;
}

std::string DecryptBuf(std::string_view scrambled, std::string_view key) {
  if (scrambled.empty()) return {};
  key = EffectiveKey(key);
  std::string out;
  out.reserve(scrambled.size() - 1);
  unsigned prev = static_cast<uint8_t>(scrambled[0]);
  for (size_t i = 1; i < scrambled.size(); ++i) {
    const unsigned c = static_cast<uint8_t>(scrambled[i]);
    // Byte 0 carries no text, so the key index runs one behind i.
    const unsigned x = c ^ static_cast<uint8_t>(key[(i - 1) % key.size()]);
    // Undoes the wrap of the modulo: with prev 250 and plain 8 the sum 258 became 3, and 3 + 255 -
    // 250 gives 8 again.
    const unsigned p = x > prev ? x - prev : x + 255 - prev;  // both in 0..255
    out.push_back(static_cast<char>(p & 0xFF));
    prev = c;
  }
  return out;
}

std::string Encrypt(std::string_view text, std::string_view key) {
  return BufToHexStr(EncryptBuf(text, key), 0, "");
}

std::string Decrypt(std::string_view hex, std::string_view key) {
  return DecryptBuf(HexStrToBuf(hex), key);
}

}  // namespace utils
