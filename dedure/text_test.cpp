/*
 * Pins down the results of the text functions, mostly through tables of inputs and expected
 * outputs that one loop runs through. The inputs concentrate on the edges: empty texts and
 * separators, invalid UTF-8, numbers out of range, and counts of zero or below. The loops stream
 * the input, or its length, into the failure message so that the failing row can be found. The
 * tests share no state and can run in any order.
 */
#include "dedure/text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

namespace dedure {
namespace {

TEST(TextTest, Split2Str) {
  struct Case {
    std::string text, sep, before, after;
  };
  // The last row has an empty separator, which is found at the very start and so puts everything
  // in the second part.
  const Case cases[] = {
      {"", "=", "", ""},    {"k=v=w", "=", "k", "v=w"}, {"kv", "=", "kv", ""},
      {"=v", "=", "", "v"}, {"a::b", "::", "a", "b"},   {"abc", "", "", "abc"},
  };
  for (const auto& c : cases) {
    auto [before, after] = Split2Str(c.text, c.sep);
    EXPECT_EQ(before, c.before) << c.text;
    EXPECT_EQ(after, c.after) << c.text;
  }
}

TEST(TextTest, NumbersWithDefaults) {
  // The unparsable "x" gives 0 without disturbing its neighbours, and the fourth piece must not
  // leak into the third.
  EXPECT_EQ(StrTo3Float64(" 1.5 ;x;3;4", ";"), (std::array<double, 3>{1.5, 0, 3}));
  EXPECT_EQ(StrTo3Float64("\t-2\r\n,7", ","), (std::array<double, 3>{-2, 7, 0}));
  EXPECT_EQ(StrTo3Float64("", ","), (std::array<double, 3>{0, 0, 0}));

  struct IntCase {
    std::string text;
    int64_t want;
  };
  // The default is -1, which no row expects as a parsed value, so -1 here means rejected. The last
  // number is one above the largest signed 64-bit integer.
  const IntCase int64_cases[] = {
      {"0x1F", 31}, {"0X1F", -1},  {"-12", -12},
      {"+7", 7},    {"12abc", -1}, {"0x", -1},
      {"", -1},     {"0xZ", -1},   {"9223372036854775808", -1},
  };
  for (const auto& c : int64_cases) EXPECT_EQ(StrToInt64Def(c.text, -1), c.want) << c.text;

  EXPECT_EQ(StrToIntDef("42", 0), 42);
  EXPECT_EQ(StrToIntDef("0x1F", 9), 9);
  // Unlike StrTo3Float64, this function does not trim, so a leading blank makes the text
  // unparsable.
  EXPECT_EQ(StrToIntDef(" 1", 9), 9);
  EXPECT_EQ(StrToFloat64Def("2.5e-1", 0), 0.25);
  EXPECT_EQ(StrToFloat64Def("1e999", 3), 3);
  EXPECT_EQ(StrToFloat64Def("abc", 3), 3);
}

TEST(TextTest, GetBetween) {
  struct Case {
    std::string text, start, end;
    int n;
    std::string want;
  };
  // The third row asks for an occurrence past the last one. In the final row the empty start
  // marker matches at once, so each occurrence simply runs up to the next "]".
  const Case cases[] = {
      {"$$a$$-$$b$$", "$$", "$$", 0, "a"}, {"$$a$$-$$b$$", "$$", "$$", 1, "b"},
      {"$$a$$-$$b$$", "$$", "$$", 2, ""},  {"<x>1</x><x>2</x>", "<x>", "</x>", 1, "2"},
      {"<x>1", "<x>", "</x>", 0, ""},      {"abc", "", "", 0, ""},
      {"[a][b]", "", "]", 1, "[b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetBetween(c.text, c.start, c.end, c.n), c.want) << c.text << " n=" << c.n;
  }
}

TEST(TextTest, SmallTextFunctions) {
  EXPECT_EQ(Trim(" \t\r\na b\n "), "a b");
  EXPECT_EQ(Trim(" \t "), "");

  EXPECT_EQ(LeftStr("中文ab", 3), "中文a");
  EXPECT_EQ(LeftStr("ab", 5), "ab");
  // The literal is split because a hex escape takes every hex digit that follows it: written in
  // one piece, "a" and "b" would become part of the escape.
  EXPECT_EQ(LeftStr("\xff"
                    "ab",
                    2),
            "\xff"
            "a");
  EXPECT_EQ(LeftStr("ab", 0), "");
  EXPECT_EQ(LeftStr("ab", -1), "");

  EXPECT_EQ(CheckTrimSuffix("a.txt.txt", ".txt"), "a.txt");
  EXPECT_EQ(CheckTrimSuffix("a.txt", ".log"), "a.txt");

  EXPECT_EQ(CheckTrimQuoteChr("\"a\"", '"'), "a");
  EXPECT_EQ(CheckTrimQuoteChr("\"\"", '"'), "\"\"");
  EXPECT_EQ(CheckTrimQuoteChr("'a'", '"'), "'a'");
  EXPECT_EQ(CheckTrimQuoteChr("'a\"", '\''), "'a\"");

  EXPECT_EQ(ReplaceMultiSpace2One("  a   b\t\t c "), " a b\t\t c ");

  EXPECT_EQ(ObjectHexAddr(nullptr), "0x0");
  int x = 0;
  char want[32];
  // This comparison relies on the C library printing pointers as "0x" and lower-case digits. Null
  // is checked against a literal above, since its "%p" form differs between libraries.
  std::snprintf(want, sizeof want, "%p", static_cast<void*>(&x));
  EXPECT_EQ(ObjectHexAddr(&x), want);
}

TEST(TextTest, MD5) {
  struct Case {
    std::string text, hex;
  };
  // The lengths sit around the 64-byte MD5 block. Padding adds one byte and an eight-byte length,
  // so 55 bytes just fill a block (55 + 1 + 8 = 64), while 56 need a second one. The last row
  // shows that bytes are hashed as they are, valid UTF-8 or not.
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
      {"\xe4\xb8\xad\xff", "16af12191ee23b65a93d7ac80f330116"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MD5(c.text), c.hex) << c.text.size();
  }
  // Eight rounds of ten digits make 80 bytes, so the input itself spans two blocks.
  std::string digits;
  for (int i = 0; i < 8; ++i) digits += "1234567890";
  EXPECT_EQ(MD5(digits), "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(TextTest, EscapeJsonStrSimple) {
  struct Case {
    std::string text, want;
  };
  // The first row holds both a backslash followed by the letter t and a real tab, which must come
  // out differently. The NUL row passes its length explicitly, because a plain literal would end
  // at the NUL and give an empty string.
  const Case cases[] = {
      {"q\"b\\t\t\x01", "q\\\"b\\\\t\\t\x01"},
      {"\b\f\n\r", "\\b\\f\\n\\r"},
      {"é中😀", "é中😀"},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xe4\xb8", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // a cut sequence: one per byte
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {std::string("\x00", 1), std::string("\x00", 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeJsonStrSimple(c.text), c.want) << c.text;
}

TEST(TextTest, RandKeyString) {
  EXPECT_EQ(RandKeyString(0), "");
  EXPECT_EQ(RandKeyString(-3), "");
  const std::string a = RandKeyString(64);
  ASSERT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
  std::set<char> distinct(a.begin(), a.end());
  // A loose bound: 64 uniform draws from 36 characters practically always give more than ten
  // different ones, so this catches a stuck generator without failing by chance.
  EXPECT_GT(distinct.size(), 10u);
  EXPECT_NE(RandKeyString(32), RandKeyString(32));
}

TEST(TextTest, ReplaceAllIgnoresCaseAndExpandsTemplates) {
  struct Case {
    std::string text, old_text, new_text, want;
  };
  // In the "$x" and "$1" rows the pattern has no such group, so both words vanish and only the
  // blank between them is left. The "a.b" and "$5" rows check that old_text is taken literally.
  const Case cases[] = {
      {"Hello HELLO", "hello", "$x", " "},
      {"Hello HELLO", "hello", "$$", "$ $"},
      {"Hello HELLO", "hello", "<$0>", "<Hello> <HELLO>"},
      {"Hello HELLO", "hello", "$1", " "},
      {"ab", "", "-", "-a-b-"},
      {"中", "", "-", "-中-"},
      {"a.b axb", "a.b", "X", "X axb"},
      {"(1+1)*[2]", "(1+1)*[2]", "x", "x"},
      {"Été ÉTÉ", "été", "e", "e e"},
      {"cost $5", "$5", "five", "cost five"},
      {"a\xff"
       "b",
       "\xff", "X",
       "a\xff"
       "b"},  // no pattern from invalid UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceAll(c.text, c.old_text, c.new_text), c.want) << c.text << " / " << c.old_text;
  }
}

TEST(TextTest, ReplaceReg) {
  // The named group is also number 2, so the template swaps key and value. The ";" lies outside
  // both matches and is copied unchanged.
  auto [out, err] = ReplaceReg("k1=v1;k2=v2", "(\\w+)=(?P<val>\\w+)", "${val}:$1");
  EXPECT_FALSE(err);
  EXPECT_EQ(out, "v1:k1;v2:k2");

  auto [bad, bad_err] = ReplaceReg("x", "(a", "y");
  EXPECT_EQ(bad, "");
  // Asserted rather than expected, since the message is read from the error next.
  ASSERT_TRUE(bad_err);
  EXPECT_EQ(bad_err.Message(), "error parsing regexp: missing closing ): `(a`");

  auto [rep, rep_err] = ReplaceReg("x", "a**", "y");
  ASSERT_TRUE(rep_err);
  EXPECT_EQ(rep_err.Message(), "error parsing regexp: invalid nested repetition operator: `**`");
}

TEST(TextTest, SplitN) {
  using V = std::vector<std::string_view>;
  // Adjacent separators enclose an empty piece, which is kept.
  EXPECT_EQ(SplitN("a&&b", "&", -1), (V{"a", "", "b"}));
  EXPECT_EQ(SplitN("", "&", -1), (V{""}));
  EXPECT_EQ(SplitN("a;b;c;d;e", ";", 4), (V{"a", "b", "c", "d;e"}));
  EXPECT_EQ(SplitN("a中\xff", "", -1), (V{"a", "中", "\xff"}));
  EXPECT_EQ(SplitN("abc", "", 2), (V{"a", "bc"}));
  EXPECT_EQ(SplitN("abc", ";", 0), V{});
}

}  // namespace
}  // namespace dedure
