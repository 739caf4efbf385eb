/*
 * Tests the escaper and the unescaper with tables of inputs and exact outputs. The escaper is also
 * run on generated texts and compared with ReferenceEscape, a simpler version built on the rt rune
 * functions, so an error in the block copy or the UTF-8 checks shows up as a difference.
 * Destinations that already hold text confirm that both functions append instead of overwriting.
 */
#include "ZubCommonLib/json_escape.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "rt/utf8.h"

namespace zubcommonlib {
namespace {

TEST(EscapeJsonbyteTest, EscapesByCharacterAndFlag) {
  struct Case {
    std::string text;
    std::string ascii;  // non-ASCII written as \u escapes
    std::string utf8;   // non-ASCII kept as UTF-8
  } cases[] = {
      {"\"\\\t\x01", R"(\"\\\t\u0001)", R"(\"\\\t\u0001)"},
      {"\b\n\f\r", R"(\b\n\f\r)", R"(\b\n\f\r)"},
      {"\x07\x0B\x1F", R"(\u0007\u000B\u001F)", R"(\u0007\u000B\u001F)"},
      {"a/b\x7F", "a/b\x7F", "a/b\x7F"},
      {"é", R"(\u00E9)", "é"},
      {"中文", R"(\u4E2D\u6587)", "中文"},
      {"\xF0\x9F\x98\x80", R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
      {"a\xFFz", R"(a\uFFFDz)", "a\xEF\xBF\xBDz"},
      {"\xE4\xB8", R"(\uFFFD\uFFFD)", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut-short sequence
      {"", "", ""},
  };
  for (const auto& c : cases) {
    std::string a, u;
    EXPECT_EQ(EscapeJsonbyte(c.text, true, a), c.ascii) << c.text;
    EXPECT_EQ(EscapeJsonbyte(c.text, false, u), c.utf8) << c.text;
  }
}

// The escaper copies plain runs in blocks and checks UTF-8 itself; it must
// agree with a plain rune-by-rune escaper on any bytes, also across its
// 4096-byte pieces.
std::string ReferenceEscape(std::string_view text, bool ascii) {
  std::string out;
  char buf[16];
  for (size_t i = 0; i < text.size();) {
    rt::DecodedRune r = rt::DecodeRune(text, i);
    // An invalid byte has to come back as U+FFFD with width 1 to match the escaper, which steps
    // over one byte there.
    i += static_cast<size_t>(r.width);
    // Each continue moves the outer loop on to the next rune, skipping the general cases below.
    switch (r.rune) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (r.rune < 0x20 || (ascii && r.rune >= 0x80 && r.rune < 0x10000)) {
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(r.rune));
      out += buf;
    } else if (ascii && r.rune >= 0x10000) {
      // For U+1F600 v is 0xF600: the upper bits give 0xD800 + 0x3D = 0xD83D, the lower ten 0xDC00
      // + 0x200 = 0xDE00.
      const unsigned v = r.rune - 0x10000;
      std::snprintf(buf, sizeof buf, "\\u%04X\\u%04X", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
      out += buf;
    } else {
      rt::EncodeRune(out, r.rune);
    }
  }
  return out;
}

TEST(EscapeJsonbyteTest, AgreesWithARuneByRuneEscaper) {
  static const char* kPieces[] = {"a",  "xyz", "\"", "\\", "\x01", "\x7F", "é",  "中",
                                  "\xF0\x9F\x98\x80", "\xFF", "\xE4\xB8", "\xC0\x80",
                                  "\xED\xA0\x80", "\xF4\x90\x80\x80", "\n", "/"};
  // The fixed seed gives the same texts on every run, so a failing round can be repeated.
  uint64_t state = 7;
  for (int round = 0; round < 200; ++round) {
    std::string text;
    // The first 20 rounds cross the 4096-byte piece boundary at least twice; later ones, from 20
    // bytes up, vary the tail left after 16-byte blocks.
    const size_t target = round < 20 ? 9000 : static_cast<size_t>(round);
    while (text.size() < target) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      // The low bits of such a generator repeat after a few steps, so the index comes from higher
      // ones.
      text += kPieces[(state >> 33) % (sizeof kPieces / sizeof kPieces[0])];
    }
    for (bool ascii : {false, true}) {
      std::string got = "pre";
      EscapeJsonbyte(text, ascii, got);
      ASSERT_EQ(got, "pre" + ReferenceEscape(text, ascii)) << round;
    }
  }
}

TEST(EscapeJsonbyteTest, AppendsToANonEmptyDestination) {
  std::string dst = "x:";
  std::string& out = EscapeJsonbyte("\"", false, dst);
  EXPECT_EQ(&out, &dst);
  EXPECT_EQ(dst, "x:\\\"");
  std::string fresh;
  EscapeJsonbyte("abcd", false, fresh);
  EXPECT_GE(fresh.capacity(), 8u);
}

// Percent cases turn on the decoded value: %20 is a space and is decoded, while %41 is 'A', itself
// a hex digit, and is copied. In %%21 the first sign has no digit after it and stays alone,
// leaving %21 to become '!'.
TEST(UnEscapeStrTest, ResolvesEscapes) {
  struct Case {
    std::string src;
    bool percent;
    std::string want;
  } cases[] = {
      {R"(\a\v\'\/)", false, "\x07\x0B'/"},
      {R"(\"\\\b\f\n\r\t)", false, "\"\\\b\f\n\r\t"},
      {R"(\x)", false, R"(\x)"},
      {R"(\u0041B)", false, "AB"},
      {R"(\u41x)", false, "Ax"},
      {R"(\uZ)", false, "uZ"},
      {R"(\u)", false, "u"},
      {R"(\u4E2D)", false, "中"},
      {R"(\uD83D\uDE00)", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // lone surrogates
      {R"(\u41\n)", false, "A\n"},
      {"ab\\", false, "ab\\"},
      {"%20", false, "%20"},
      {"%20", true, " "},
      {"%41", true, "%41"},  // the code of a hex digit stays escaped
      {"%61%66", true, "%61%66"},
      {"%0A", true, "%0A"},  // control bytes stay escaped
      {"%4", true, "%4"},
      {"%4x", true, "%4x"},
      {"%", true, "%"},
      {"%%21", true, "%!"},
      {"%e4%b8%ad", true, "中"},
      {"中\\t", false, "中\t"},
  };
  for (const auto& c : cases) {
    std::string dst;
    EXPECT_EQ(UnEscapeStr(c.src, c.percent, dst), c.want) << c.src << " percent=" << c.percent;
  }
}

TEST(UnEscapeStrTest, AppendsToTheDestination) {
  std::string dst = ">";
  UnEscapeStr(R"(\n)", false, dst);
  EXPECT_EQ(dst, ">\n");
}

}  // namespace
}  // namespace zubcommonlib
