/*
 * Checks the UTF-8 functions against fixed byte sequences and against each other. Tables pin down
 * exact runes and widths for valid and broken input, while two wider tests compare backward with
 * forward decoding and send each code point through EncodeRune and back through DecodeRune. The
 * expectations for classes and case mapping above ASCII need the "C.UTF-8" locale on the machine
 * that runs them.
 */
#include "rt/utf8.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace rt {
namespace {

// Row type for both decoding tables. A literal converted to std::string stops at its first NUL, so
// a row with an embedded zero byte would need an explicit length.
struct DecodeCase {
  std::string bytes;
  size_t pos;
  char32_t rune;
  int width;
};

TEST(Utf8Test, DecodeRuneTable) {
  const DecodeCase cases[] = {
      {"", 0, kRuneError, 0},
      {"a", 5, kRuneError, 0},  // past the end
      {"a", 0, 'a', 1},
      {"\xC3\xA9", 0, 0xE9, 2},
      {"a\xC3\xA9", 1, 0xE9, 2},
      {"\xE4\xB8\xAD", 0, 0x4E2D, 3},
      {"\xF0\x9F\x98\x80", 0, 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4},
      {"\xEF\xBF\xBD", 0, kRuneError, 3},      // a real U+FFFD
      {"\x80", 0, kRuneError, 1},              // stray continuation byte
      {"\xFF", 0, kRuneError, 1},              // never a lead byte
      {"\xC3", 0, kRuneError, 1},              // truncated
      {"\xE4\xB8", 0, kRuneError, 1},          // truncated
      {"\xF0\x9F\x98", 0, kRuneError, 1},      // truncated
      {"\xC3\x28", 0, kRuneError, 1},          // bad continuation
      {"\xE4\xB8\x28", 0, kRuneError, 1},      // bad continuation
      {"\xED\xA0\x80", 0, kRuneError, 1},      // surrogate U+D800
      {"\xC0\x80", 0, kRuneError, 1},          // overlong NUL
      {"\xE0\x80\x80", 0, kRuneError, 1},      // overlong
      {"\xF0\x80\x80\x80", 0, kRuneError, 1},  // overlong
      {"\xF4\x90\x80\x80", 0, kRuneError, 1},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    // Adds the row's bytes to a failure message, since the expectations below are shared by the
    // whole table.
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    DecodedRune d = DecodeRune(c.bytes, c.pos);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.width, c.width);
  }
}

// The pos column is not used here, because decoding starts from the end of the bytes.
TEST(Utf8Test, DecodeLastRuneTable) {
  const DecodeCase cases[] = {
      {"", 0, kRuneError, 0},
      {"ab", 0, 'b', 1},
      {"a\xC3\xA9", 0, 0xE9, 2},
      {"\xF0\x9F\x98\x80", 0, 0x1F600, 4},
      {"a\xC3", 0, kRuneError, 1},
      {"\xA9", 0, kRuneError, 1},
      {"\xE4\xB8\xAD\xAD", 0, kRuneError, 1},
      {"\xED\xA0\x80", 0, kRuneError, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    DecodedRune d = DecodeLastRune(c.bytes);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.width, c.width);
  }
}

// Reading backwards gives the same runes as reading forwards, valid or not.
TEST(Utf8Test, BackwardDecodingMatchesForward) {
  // Mixes valid runes of one to four bytes with stray, truncated, surrogate and overlong
  // sequences, and ends in a truncated one. It reads as 18 runes, since each byte of a broken
  // sequence counts by itself.
  const std::string s =
      "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\x80\xFF\xC3\xE4\xB8\xED\xA0\x80\xC0\x80z"
      "\xF0\x9F\x98";
  std::vector<std::pair<char32_t, int>> fwd, bwd;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    fwd.emplace_back(d.rune, d.width);
    i += static_cast<size_t>(d.width);
  }
  for (size_t end = s.size(); end > 0;) {
    DecodedRune d = DecodeLastRune(std::string_view(s).substr(0, end));
    // Inserted at the front, so the runes found last to first end up in forward order for the
    // comparison.
    bwd.emplace(bwd.begin(), d.rune, d.width);
    end -= static_cast<size_t>(d.width);
  }
  EXPECT_EQ(fwd, bwd);
  EXPECT_EQ(RuneCount(s), fwd.size());
}

TEST(Utf8Test, EncodeEveryCodePointRoundTrips) {
  std::string out;
  // Runs one past kMaxRune, so 0x110000 covers the too-large case.
  for (char32_t r = 0; r <= kMaxRune + 1; ++r) {
    // The leading byte shows that EncodeRune appends instead of overwriting, and makes DecodeRune
    // start at a position other than 0.
    out = "x";
    const int n = EncodeRune(out, r);
    const DecodedRune d = DecodeRune(out, 1);
    const bool ok = ValidRune(r) ? n == RuneLen(r) && d.rune == r && d.width == n
                                 : out == "x\xEF\xBF\xBD" && RuneLen(r) == -1;
    // Surrogates and too-large runes are written as U+FFFD.
    if (!ok || static_cast<size_t>(n) + 1 != out.size()) {
      // FAIL leaves the test at once, so only the first bad rune is reported, not up to a million
      // of them.
      FAIL() << "rune " << static_cast<uint32_t>(r) << " gave " << testing::PrintToString(out);
    }
  }
}

TEST(Utf8Test, CountAndValidate) {
  EXPECT_EQ(RuneCount(""), 0u);
  // The four are 'a', U+00E9, the invalid FF and U+4E2D.
  EXPECT_EQ(RuneCount("a\xC3\xA9\xFF\xE4\xB8\xAD"), 4u);
  // The text ends in a properly encoded U+FFFD, which must not be taken for a decoding error.
  EXPECT_TRUE(ValidString("a\xC3\xA9\xE4\xB8\xAD\xEF\xBF\xBD"));
  EXPECT_FALSE(ValidString("a\xFF"));
  EXPECT_FALSE(ValidString("\xED\xA0\x80"));
  EXPECT_FALSE(ValidString("\xE4\xB8"));
}

TEST(Utf8Test, IsPrintFollowsUnicodeCategories) {
  // U+0300 is a combining mark and counts as printable. U+0378 is unassigned, and U+10FFFD is a
  // valid code point but private use.
  const std::pair<char32_t, bool> cases[] = {
      {'a', true},       {' ', true},     {'~', true},       {'\t', false},   {0x7F, false},
      {0xE9, true},      {0x4E2D, true},  {0x1F600, true},   {0x300, true},   {0xFFFD, true},
      {0xA0, false},     {0x3000, false}, {0xAD, false},     {0x200B, false}, {0xFEFF, false},
      {0x2028, false},   {0xE000, false}, {0x10FFFD, false}, {0x378, false},  {0xD800, false},
      {0x110000, false},
  };
  for (auto [r, want] : cases) EXPECT_EQ(IsPrint(r), want) << std::hex << static_cast<uint32_t>(r);
}

TEST(Utf8Test, SimpleCaseMapping) {
  EXPECT_EQ(ToLowerRune('A'), U'a');
  EXPECT_EQ(ToLowerRune('1'), U'1');
  EXPECT_EQ(ToLowerRune(0xC9), 0xE9u);    // É
  EXPECT_EQ(ToLowerRune(0x3A3), 0x3C3u);  // Σ
  // The result lies far from the input, so a fixed offset between cases, as ASCII has, would not
  // do.
  EXPECT_EQ(ToUpperRune(0xFF), 0x178u);   // ÿ
  EXPECT_EQ(ToUpperRune(0x4E2D), 0x4E2Du);
  EXPECT_EQ(ToUpperRune(0xDF), 0xDFu);  // ß has no single-rune upper case
  EXPECT_EQ(ToUpperRune(0x110000), 0x110000u);
}

TEST(Utf8Test, EqualFold) {
  EXPECT_TRUE(EqualFold("Name", "nAME"));
  // Both accented letters take two bytes in either case, so this checks the mapping beyond ASCII
  // with equal widths.
  EXPECT_TRUE(EqualFold("\u00C9t\u00E9", "\u00E9T\u00C9"));  // Été, éTÉ
  EXPECT_TRUE(EqualFold("", ""));
  // The common part matches, and the byte left over in the second text makes them differ.
  EXPECT_FALSE(EqualFold("ab", "abc"));
  EXPECT_FALSE(EqualFold("Id", "I"));
}

}  // namespace
}  // namespace rt
