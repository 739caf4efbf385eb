#include "goutils/utils/cipher.h"

#include <gtest/gtest.h>

#include <set>

namespace utils {
namespace {

std::string AllBytesBut0And255() {
  std::string s;
  for (int b = 1; b < 255; ++b) s.push_back(static_cast<char>(b));
  return s;
}

TEST(Cipher, RoundTripsTextsWithoutBytes0And255) {
  const std::string texts[] = {"", "a", "app-uuid-1234", "中文标识", AllBytesBut0And255()};
  const std::string keys[] = {"k", "a much longer key than the text", std::string("\x00\xff", 2)};
  for (const auto& key : keys) {
    for (const auto& text : texts) {
      const std::string hex = Encrypt(text, key);
      EXPECT_EQ(hex.size(), 2 * text.size() + 2);
      EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << hex;
      EXPECT_EQ(Decrypt(hex, key), text) << key;
    }
  }
}

TEST(Cipher, FirstByteIsRandomBelow255) {
  std::set<std::string> seen;
  for (int i = 0; i < 300; ++i) {
    const std::string hex = Encrypt("", "key");
    ASSERT_EQ(hex.size(), 2u);
    EXPECT_NE(hex, "FF");
    seen.insert(hex);
  }
  EXPECT_GT(seen.size(), 100u);
  // The same text scrambles differently and still comes back.
  const std::string a = Encrypt("same", "key");
  std::string b = Encrypt("same", "key");
  for (int i = 0; i < 10 && b == a; ++i) b = Encrypt("same", "key");
  EXPECT_NE(a, b);
  EXPECT_EQ(Decrypt(a, "key"), "same");
  EXPECT_EQ(Decrypt(b, "key"), "same");
}

TEST(Cipher, ChainFormula) {
  // r = 0x10, key "k" (0x6B), plain "A" (0x41): ((0x10 + 0x41) mod 255) ^ 0x6B = 0x3A.
  EXPECT_EQ(DecryptBuf("\x10\x3A", "k"), "A");
  // The key cycles: the second plain byte uses key byte 1.
  const std::string enc = EncryptBuf("AB", "kz");
  const auto r = static_cast<uint8_t>(enc[0]);
  const auto c1 = static_cast<uint8_t>(enc[1]);
  EXPECT_EQ(c1, ((r + 0x41) % 255) ^ 0x6B);
  EXPECT_EQ(static_cast<uint8_t>(enc[2]), ((c1 + 0x42) % 255) ^ 'z');
}

TEST(Cipher, Bytes0And255Collide) {
  // Both scramble alike; they come back as 255, or as 0 after a scrambled 255.
  EXPECT_EQ(DecryptBuf(std::string("\x10\x10", 2), std::string(1, '\0')), "\xFF");
  EXPECT_EQ(DecryptBuf(std::string("\xFF\x00", 2), std::string(1, '\0')), std::string(1, '\0'));
  const std::string plain(
      "a\x00"
      "b\xFF",
      4);
  const std::string enc = EncryptBuf(plain, "key");
  const std::string back = DecryptBuf(enc, "key");
  ASSERT_EQ(back.size(), 4u);
  EXPECT_EQ(back[0], 'a');
  EXPECT_EQ(back[2], 'b');
  for (size_t i : {size_t{1}, size_t{3}}) {
    const bool after_255 = static_cast<uint8_t>(enc[i]) == 255;
    EXPECT_EQ(static_cast<uint8_t>(back[i]), after_255 ? 0 : 255) << i;
  }
}

TEST(Cipher, DecryptReadsHexTolerantly) {
  const std::string hex = Encrypt("hello", "k");
  std::string spaced;
  for (size_t i = 0; i < hex.size(); i += 2) spaced += hex.substr(i, 2) + (i % 4 ? "\r\n" : " \t");
  EXPECT_EQ(Decrypt(spaced, "k"), "hello");
  EXPECT_EQ(Decrypt(hex + "7", "k"), "hello");       // a last single digit is ignored
  EXPECT_EQ(Decrypt(hex + "ZZ0102", "k"), "hello");  // reading stops at a bad pair
  EXPECT_EQ(Decrypt(hex.substr(0, 2), "k"), "");     // one byte: the empty text
  EXPECT_EQ(DecryptBuf("", "k"), "");
}

TEST(Cipher, EmptyKeyActsAsKeyZero) {
  const std::string hex = Encrypt("abc", "");
  EXPECT_EQ(hex.size(), 8u);
  EXPECT_EQ(Decrypt(hex, ""), "abc");
  EXPECT_EQ(Decrypt(hex, std::string(1, '\0')), "abc");
}

}  // namespace
}  // namespace utils
