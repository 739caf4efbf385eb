/*
 * The tests pin the key layout at each length boundary, the checks on new fillers and the general
 * left padding. Those that touch the fillers share a fixture, because the fillers are process-wide
 * state that would otherwise leak from one test into the next. An rt::Error converts to true when
 * it holds an error, so EXPECT_FALSE on a set call means success.
 */
#include "goutils/cryptoutils/aes_key.h"

#include <gtest/gtest.h>

#include <string>

namespace cryptoutils {
namespace {

// Restores the built-in fillers after each test.
class AESKeyTest : public ::testing::Test {
 protected:
  void TearDown() override { ASSERT_FALSE(SetAESKeyFillers(DefaultAESKeyFillers())); }
};

TEST_F(AESKeyTest, DefaultFillersHaveTheirLengthsAndArePrintable) {
  const AESKeyFillers f = DefaultAESKeyFillers();
  EXPECT_EQ(f.fill16.size(), 18u);
  EXPECT_EQ(f.fill24.size(), 24u);
  EXPECT_EQ(f.fill32.size(), 37u);
  EXPECT_FALSE(SetAESKeyFillers(f));  // they pass their own check
  // Keys of neighbouring sizes do not share their padding.
  EXPECT_NE(f.fill24.substr(0, 8), f.fill32.substr(0, 8));
}

TEST_F(AESKeyTest, PadsOrCutsByLength) {
  const AESKeyFillers f = GetAESKeyFillers();
  struct Case {
    size_t n;
    size_t key_len;
    const std::string* filler;
  };
  // The lengths sit on both sides of the limits 16, 24 and 32. A null filler marks texts that are
  // cut instead of padded; the other pointers refer to the local copy f.
  const Case cases[] = {
      {0, 16, &f.fill16},  {10, 16, &f.fill16}, {15, 16, &f.fill16}, {16, 24, &f.fill24},
      {17, 24, &f.fill24}, {23, 24, &f.fill24}, {24, 32, &f.fill32}, {31, 32, &f.fill32},
      {32, 32, nullptr},   {33, 32, nullptr},   {40, 32, nullptr},
  };
  for (const auto& c : cases) {
    std::string text;
    // Neighbouring characters differ, so a text that is shifted or cut at the wrong place shows up
    // in the comparison.
    for (size_t i = 0; i < c.n; ++i) text.push_back(static_cast<char>('a' + i % 26));
    const std::string key = MakeAESCBCKey(text);
    ASSERT_EQ(key.size(), c.key_len) << c.n;
    if (c.filler) {
      EXPECT_EQ(key, c.filler->substr(0, c.key_len - c.n) + text) << c.n;
    } else {
      EXPECT_EQ(key, text.substr(0, 32)) << c.n;
    }
  }
}

TEST_F(AESKeyTest, LongKeyIsCutInsideAMultiByteCharacter) {
  // Each of the two characters takes three bytes in UTF-8, so byte 32 is 0xe4, the first byte of
  // the first one.
  const std::string text = std::string(31, 'k') + "中文";  // 37 bytes
  const std::string key = MakeAESCBCKey(text);
  EXPECT_EQ(key, std::string(31, 'k') + "\xe4");
}

TEST_F(AESKeyTest, DeploymentFillersAreUsed) {
  const AESKeyFillers mine{"ABCDEFGHIJKLMNOPQR", "abcdefghijklmnopqrstuvwx",
                           "0123456789012345678901234567890123456"};
  ASSERT_FALSE(SetAESKeyFillers(mine));
  // An empty text takes the full 16 characters of fill16 and leaves its last two unused; the
  // ten-character text below takes 6.
  EXPECT_EQ(MakeAESCBCKey(""), "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(MakeAESCBCKey("0123456789"), "ABCDEF0123456789");
  EXPECT_EQ(MakeAESCBCKey(std::string(16, 'z')), "abcdefgh" + std::string(16, 'z'));
  EXPECT_EQ(MakeAESCBCKey(std::string(24, 'z')), "01234567" + std::string(24, 'z'));
}

TEST_F(AESKeyTest, RejectsFillersTooShortOrNotPrintable) {
  const AESKeyFillers good = DefaultAESKeyFillers();
  // Each bad set differs from the good one in a single filler: 15 characters where 16 are needed,
  // 7 where 8 are needed, a newline below 0x20, and a byte outside ASCII.
  AESKeyFillers short16 = good;
  short16.fill16 = std::string(15, 'x');
  AESKeyFillers short32 = good;
  short32.fill32 = "1234567";
  AESKeyFillers control = good;
  control.fill24[3] = '\n';
  AESKeyFillers high = good;
  high.fill16[0] = '\xc3';
  for (const auto& bad : {short16, short32, control, high}) {
    EXPECT_TRUE(SetAESKeyFillers(bad));
    // The defaults must still be in use after each refusal, which shows that a failed set stores
    // nothing, not even the fillers that were fine.
    const AESKeyFillers now = GetAESKeyFillers();
    EXPECT_EQ(now.fill16, good.fill16);
    EXPECT_EQ(now.fill24, good.fill24);
    EXPECT_EQ(now.fill32, good.fill32);
  }
  // The exact used lengths are enough.
  AESKeyFillers minimal{std::string(16, 'a'), std::string(8, 'b'), std::string(8, 'c')};
  EXPECT_FALSE(SetAESKeyFillers(minimal));
}

// This needs no fixture, since the filler is passed in and the shared store is not touched.
TEST(AddPrefixForWidth, FillerRules) {
  struct Case {
    std::string text;
    int width;
    std::string filler;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 3, "x", "abc"},      {"abcd", 3, "x", "abcd"}, {"abc", 0, "x", "abc"},
      {"abc", -5, "x", "abc"},     {"7", 3, "0", "007"},     {"ab", 5, "", "   ab"},
      {"ab", 7, "xyz", "xyzxyab"}, {"ab", 4, "xyz", "xyab"}, {"", 6, "xyz", "xyzxyz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddPrefixForWidth(c.text, c.width, c.filler), c.want)
        << c.text << "/" << c.width << "/" << c.filler;
  }
}

}  // namespace
}  // namespace cryptoutils
