/*
 * Compares the quoting functions with tables of inputs and exact expected texts. Each Quote input
 * runs twice, with and without ASCII-only output, and the two expected columns differ just where a
 * printable non-ASCII rune is kept in one and escaped in the other.
 */
#include "rt/quote.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace rt {
namespace {

TEST(QuoteTest, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string in;
    std::string want;        // Quote(in)
    std::string want_ascii;  // Quote(in, true)
  };
  // In the expected columns "\\x01" is the four characters of an escape, while "\x01" in an input
  // is a single byte.
  const Case cases[] = {
      {"", "\"\"", "\"\""},
      {"a'\"\\", "\"a'\\\"\\\\\"", "\"a'\\\"\\\\\""},
      {"\a\b\f\n\r\t\v\x01\x7f", "\"\\a\\b\\f\\n\\r\\t\\v\\x01\\x7f\"",
       "\"\\a\\b\\f\\n\\r\\t\\v\\x01\\x7f\""},
      {"\u0085\u00a0\u200b\uFEFF", "\"\\u0085\\u00a0\\u200b\\ufeff\"",
       "\"\\u0085\\u00a0\\u200b\\ufeff\""},  // C1 control, other spaces, format characters
      {"中\U0001F600", "\"中\U0001F600\"", "\"\\u4e2d\\U0001f600\""},
      {"\U000E0001\U000F0000", "\"\\U000e0001\\U000f0000\"", "\"\\U000e0001\\U000f0000\""},
      // Invalid bytes one by one: stray continuation, surrogate, cut rune, 0xFF.
      {"\x80\xed\xa0\x80\xe4\xb8\xff", "\"\\x80\\xed\\xa0\\x80\\xe4\\xb8\\xff\"",
       "\"\\x80\\xed\\xa0\\x80\\xe4\\xb8\\xff\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", "\"\\ufffd\""},  // a real U+FFFD is printable
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
    EXPECT_EQ(Quote(c.in, true), c.want_ascii) << c.in;
  }
}

TEST(QuoteTest, QuoteRuneEscapesTheSingleQuoteAndReplacesInvalidRunes) {
  struct Case {
    char32_t r;
    bool ascii_only;
    std::string want;
  };
  const Case cases[] = {
      {U'\'', false, "'\\''"},
      {U'"', false, "'\"'"},
      {U'\\', false, "'\\\\'"},
      {0, false, "'\\x00'"},
      {U'中', false, "'中'"},
      {U'中', true, "'\\u4e2d'"},
      {0xD800, false, "'\xef\xbf\xbd'"},  // surrogate
      {0x110000, true, "'\\ufffd'"},      // past the last code point
  };
  for (const Case& c : cases) {
    // Shown as a number on failure, since a surrogate or 0x110000 has no valid text form.
    EXPECT_EQ(QuoteRune(c.r, c.ascii_only), c.want) << static_cast<uint32_t>(c.r);
  }
}

TEST(QuoteTest, CanBackquote) {
  // The last entry is U+FFFD properly encoded. It passes while the lone 0xFF below fails, because
  // the check goes by decoded width as well as by rune.
  for (const char* s : {"", "abc", "a\tb", "中 \"'\\", "\xef\xbf\xbd"}) {
    EXPECT_TRUE(CanBackquote(s)) << s;
  }
  // The bytes ef bb bf are U+FEFF, valid UTF-8 yet refused; e4 b8 are the first two of the three
  // bytes of 中.
  for (const char* s : {"a`b", "a\nb", "\x01", "\x7f", "\xef\xbb\xbf!", "\xff", "\xe4\xb8"}) {
    EXPECT_FALSE(CanBackquote(s)) << s;
  }
}

}  // namespace
}  // namespace rt
