/*
 * Checks the text helpers against literal expected results, by topic: escaping, hex and digests,
 * splitting and cutting, padding, comparison without case, filtering, number parsing, replacement
 * and random strings. Table-driven tests keep an input and its result in one row and stream the
 * input into the failure message, so a failing row can be told from its neighbours. The
 * random-string test instead looks at which characters turn up in long samples. The tests share no
 * state and may run in any order.
 */
#include "goutils/utils/text.h"

#include <gtest/gtest.h>

#include <set>

namespace utils {
namespace {

TEST(TextEscapes, EscapeSQLStrDoublesQuotesAndBackslashesOnly) {
  // The C++ literal holds a single backslash, so the input O'Neil\x comes back with its quote and
  // its backslash each written twice.
  EXPECT_EQ(EscapeSQLStr("O'Neil\\x"), "O''Neil\\\\x");
  // Line breaks, NUL and double quotes pass; an invalid byte becomes U+FFFD.
  EXPECT_EQ(EscapeSQLStr(std::string("a\n\"\0b", 5)), std::string("a\n\"\0b", 5));
  EXPECT_EQ(EscapeSQLStr("中'\xff"), "中''\xEF\xBF\xBD");
}

TEST(TextEscapes, UnEscapeStr4Line) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"a\\tb\\", "a\tb"},  // a final backslash is dropped
      {"\\\"\\'\\/\\\\", "\"'/\\"}, {"\\a\\b\\f\\n\\r\\v", "\x07\x08\x0C\x0A\x0D\x0B"},
      {"\\u4e2d\\x", "u4e2dx"},  // unknown escapes give the byte itself
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnEscapeStr4Line(c.in), c.want) << c.in;
}

TEST(TextHex, HexStrToBufSkipsSpaceAndStopsAtBadPair) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"0A 1b\r\nFF", "\x0A\x1B\xFF"},
      {"0A1", "\x0A"},     // a last single digit is ignored
      {"0AZZ10", "\x0A"},  // reading stops at the first bad pair
      {"0\tA", "\x0A"},    // tabs are removed too
      {"", ""},
  };
  // The rows mix the ways reading ends: "0A1" leaves a lone digit and "0AZZ10" meets a bad pair,
  // yet both keep the byte 0A read before that point instead of failing.
  for (const auto& c : cases) EXPECT_EQ(HexStrToBuf(c.in), c.want) << c.in;
}

TEST(TextHex, RangeByteFromHexStrStopsAtTabAndCountsRefusedByte) {
  std::string got;
  // Blank, CR and LF are passed over here, but the tab ends the reading, so 2C is not reached and
  // the count is 2. HexStrToBuf differs: it removes tabs as well.
  EXPECT_EQ(RangeByteFromHexStr("0A \r\n1B\t2C",
                                [&](uint8_t b) {
                                  got.push_back(static_cast<char>(b));
                                  return true;
                                }),
            2);
  EXPECT_EQ(got, "\x0A\x1B");

  int calls = 0;
  // The callback answers true for 01 and false for 02. The refused byte still counts, giving 2,
  // and 03 is not offered.
  EXPECT_EQ(RangeByteFromHexStr("010203", [&](uint8_t) { return ++calls < 2; }), 2);
  EXPECT_EQ(calls, 2);
}

TEST(TextHex, HexWritersAndDigest) {
  // The explicit length makes the string exactly two bytes; the zero byte in the Binary2Hex input
  // further down needs it too, since a plain C string would end there.
  const std::string bytes("\x01\xFF", 2);
  // A length of 0 means the whole buffer, and the separator follows the last byte as well. A
  // length beyond the buffer (5 for two bytes) is cut to what is there.
  EXPECT_EQ(BufToHexStr(bytes, 0, " "), "01 FF ");
  EXPECT_EQ(BufToHexStr(bytes, 1, " "), "01 ");
  EXPECT_EQ(BufToHexStr(bytes, 5, ""), "01FF");
  EXPECT_EQ(Binary2Hex(std::string("\x00\xab\x5C", 3)), "00AB5C");
  EXPECT_EQ(MD5Buf(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(MD5Buf("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_TRUE(IsHexChar('f') && IsHexChar('F') && IsHexChar('0'));
  EXPECT_FALSE(IsHexChar('g') || IsHexChar(' '));
  EXPECT_EQ(HexValue('b'), 11);
  EXPECT_EQ(HexValue('C'), 12);
  // A character that is no hex digit gives 0, the same as '0', so a caller has to ask IsHexChar
  // first to tell them apart.
  EXPECT_EQ(HexValue('z'), 0);
}

// Collects the pieces as owned strings and checks on the way that the indexes run 0, 1, 2 without
// a gap, empty pieces included.
std::vector<std::string> Pieces(std::string_view s, char32_t sep) {
  std::vector<std::string> out;
  RangeStringSep(s, sep, [&](int index, std::string_view piece) {
    EXPECT_EQ(index, static_cast<int>(out.size()));
    out.emplace_back(piece);
    return true;
  });
  return out;
}

TEST(TextSplit, RangeStringSepPieces) {
  using V = std::vector<std::string>;
  // An empty piece between two separators is kept, but a separator at the very end opens no
  // further piece: "a,,b," gives three pieces, not four.
  EXPECT_EQ(Pieces("a,,b,", ','), (V{"a", "", "b"}));
  EXPECT_EQ(Pieces(",a", ','), (V{"", "a"}));
  EXPECT_EQ(Pieces("abc", ','), (V{"abc"}));
  EXPECT_EQ(Pieces("", ','), V{});
  EXPECT_EQ(Pieces("甲，乙，", U'，'), (V{"甲", "乙"}));  // a full-width separator
  EXPECT_EQ(RangeStringSep("a,,b,", ',', [](int, std::string_view) { return true; }), 3);
  // Stops at the first false answer.
  EXPECT_EQ(RangeStringSep("a,b,c", ',', [](int i, std::string_view) { return i < 1; }), 2);
}

TEST(TextSplit, RangeStringSep2EitherSeparator) {
  std::vector<std::string> got;
  auto collect = [&](int, std::string_view piece) {
    got.emplace_back(piece);
    return true;
  };
  EXPECT_EQ(RangeStringSep2("fid", collect, ',', ';'), 1);
  EXPECT_EQ(got, std::vector<std::string>{"fid"});
  // The collector appends to the captured vector, so the pieces of the first call must go before
  // the second result is compared.
  got.clear();
  EXPECT_EQ(RangeStringSep2("a;b,c", collect, ',', ';'), 3);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(TextSplit, CutPrefixByRune) {
  const struct {
    std::string in;
    int n;
    bool include;
    std::string prefix, rest;
  } cases[] = {
      {"abc/def/x", 0, false, "abc", "/def/x"},
      {"abc/def/x", 1, false, "abc/def", "/x"},
      {"abc/def/x", 0, true, "abc/", "def/x"},
      {"abc/def/x", 2, false, "", "abc/def/x"},  // too few separators
      {"abc", 0, false, "", "abc"},
      {"/abc", 0, false, "", "/abc"},  // an empty prefix is no cut
      {"/abc", 0, true, "/", "abc"},
      {"a/b", -1, false, "", "a/b"},
  };
  for (const auto& c : cases) {
    // n is the zero-based index of the separator to cut at: n = 1 in "abc/def/x" cuts at the
    // second slash. The separator starts the rest, or ends the prefix when include is set. Without
    // a cut the prefix is empty and the rest is the whole input.
    auto [prefix, rest] = CutPrefixByRune(c.in, c.n, c.include, U'/');
    EXPECT_EQ(prefix, c.prefix) << c.in << " n=" << c.n;
    EXPECT_EQ(rest, c.rest) << c.in << " n=" << c.n;
  }
}

TEST(TextSplit, CutFuncsReadRunes) {
  // The full-width colon takes three bytes in UTF-8; the predicate gets it as one code point, and
  // the cut falls on its first byte.
  auto [p1, r1] = CutPrefixFunc("中文：x", false, [](char32_t r) { return r == U'：'; });
  EXPECT_EQ(p1, "中文");
  EXPECT_EQ(r1, "：x");
  auto is_digit = [](char32_t r) { return r >= '0' && r <= '9'; };
  // Index 1 means the second rune that matches, here '2'; include keeps it in the prefix.
  auto [p2, r2] = CutNPrefixFunc("a1b2c3", 1, true, is_digit);
  EXPECT_EQ(p2, "a1b2");
  EXPECT_EQ(r2, "c3");
}

TEST(TextSplit, GetBetweenExTellsEmptyFromMissing) {
  // Delimiters are used up in pairs. If the closing $$ of "a" could also open the next match,
  // index 1 would give "-" instead of "b".
  EXPECT_EQ(GetBetween("$$a$$-$$b$$", "$$", "$$", 1), "b");
  const struct {
    std::string s;
    int n;
    bool found;
    std::string text;
  } cases[] = {
      {"$$a$$-$$b$$", 0, true, "a"}, {"$$a$$-$$b$$", 1, true, "b"}, {"$$a$$-$$b$$", 2, false, ""},
      {"x$$$$y", 0, true, ""},       {"$$open", 0, false, ""},      {"$$a$$", -1, false, ""},
  };
  for (const auto& c : cases) {
    // The flag is what separates "x$$$$y", a match with empty text, from "$$open", which has no
    // closing delimiter; the text is empty for both.
    auto [found, text] = GetBetweenEx(c.s, "$$", "$$", c.n);
    EXPECT_EQ(found, c.found) << c.s << " n=" << c.n;
    EXPECT_EQ(text, c.text) << c.s << " n=" << c.n;
  }
}

TEST(TextWidth, AddPrefixAndSuffix) {
  // The width is that of the whole result: "7" at width 3 gets two filler bytes, and a text
  // already longer than the width comes back uncut.
  EXPECT_EQ(AddPrefixForWidth("7", 3, "0"), "007");
  EXPECT_EQ(AddPrefixForWidth("xy", 6, "ab"), "ababxy");
  EXPECT_EQ(AddPrefixForWidth("xy", 5, "ab"), "abaxy");  // the fill is cut to length
  EXPECT_EQ(AddPrefixForWidth("12345", 3, "0"), "12345");
  EXPECT_EQ(AddPrefixForWidth("x", 3, ""), "  x");  // an empty filler is a blank
  EXPECT_EQ(AddSuffixForWidth("xy", 5, "ab"), "xyaba");
  EXPECT_EQ(AddSuffixForWidth("中", 5, "-"), "中--");  // width counts bytes
  // The é takes bytes 2 and 3, so a limit of 2 would split it; the whole character is left out
  // instead.
  EXPECT_EQ(TrimUtf8Str("aé", 2), "a");
}

TEST(TextCase, CompareAndIndexIgnoreCase) {
  EXPECT_EQ(CompareIgnoreCase("ABC", "abc"), 0);
  // Case is ignored beyond ASCII too, for accented Latin here and Greek below.
  EXPECT_EQ(CompareIgnoreCase("ÄÖÜ", "äöü"), 0);
  EXPECT_EQ(CompareIgnoreCase("a", "B"), -1);
  EXPECT_EQ(CompareIgnoreCase("b", "A"), 1);
  const std::vector<std::string> lst{"x", "Hello", "ΣΑΣ"};
  EXPECT_EQ(StrIndexIgnoreCase("HELLO", lst), 1);
  EXPECT_EQ(StrIndexIgnoreCase("σασ", lst), 2);
  EXPECT_EQ(StrIndexIgnoreCase("none", lst), -1);
  EXPECT_EQ(StrIndex("hello", lst), -1);
  EXPECT_EQ(StrIndex("Hello", lst), 1);
}

TEST(TextLists, DeleteStrlstEleTestsFromLastAndKeepsOrder) {
  std::vector<std::string> seen;
  // A true answer deletes the element. The predicate has side effects here so that the order of
  // the calls, last to first, can be checked apart from the order of the result.
  auto out = DeleteStrlstEle({"a", "bb", "c", "dd"}, [&](const std::string& s) {
    seen.push_back(s);
    return s.size() == 2;
  });
  EXPECT_EQ(out, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"dd", "c", "bb", "a"}));
}

TEST(TextLists, FindNonElement) {
  // Gives the elements of the second list that the first lacks, joined by the separator; an empty
  // first list therefore excludes nothing.
  EXPECT_EQ(FindNonElement("a,b", "b,c,d", ','), "c,d");
  EXPECT_EQ(FindNonElement("a,b", "b,a", ','), "");
  EXPECT_EQ(FindNonElement("", "x;y", ';'), "x;y");
}

TEST(TextFilter, DelNonChineseCharEx) {
  // Some literals are split after \x01 because a hex escape takes every hex digit that follows, so
  // "\x01abc" would be read as one number.
  const struct {
    std::string in, want;
  } cases[] = {
      {"中文\x01\x02"
       "abc",
       "中文 abc"},
      {"\x01"
       "abc",
       "abc"},            // a run at the start leaves nothing
      {"ab\x01", "ab "},  // a trailing run still gives a separator
      {"a\x01\x02\x03"
       "b\x04",
       "a b "},
      {"Ł\tx", "Ł\tx"},  // U+0141 keeps like "A" (low byte 0x41)
      {"é\xff", ""},     // U+00E9 and an invalid byte are dropped
      {"一龥", "一龥"},
  };
  for (const auto& c : cases) EXPECT_EQ(DelNonChineseCharEx(c.in, ' '), c.want) << c.in;
  EXPECT_TRUE(IsChineseChar(U'中'));
  EXPECT_FALSE(IsChineseChar(U'，'));
}

TEST(TextNumbers, ParsersWithDefaults) {
  EXPECT_EQ(StrToInt64Def("0x1F", -1), 31);
  // Only the lower-case 0x prefix is read as hex; 0X falls back to the default, as does a 0x
  // prefix given to StrToIntDef.
  EXPECT_EQ(StrToInt64Def("0X1F", -1), -1);
  EXPECT_EQ(StrToInt64Def("-42", 0), -42);
  EXPECT_EQ(StrToIntDef("0x1F", -1), -1);
  EXPECT_DOUBLE_EQ(StrToFloat64Def("1e3", 0), 1000);
  EXPECT_FLOAT_EQ(StrToFloat32Def("1.5", 0), 1.5f);
  // 1e40 is above the largest float, about 3.4e38, and gives the default rather than infinity.
  EXPECT_FLOAT_EQ(StrToFloat32Def("1e40", 7), 7);  // beyond float32
  EXPECT_FLOAT_EQ(StrToFloat32Def("x", 7), 7);
}

TEST(TextReplace, ReplaceAllIgnoresCaseAndExpandsTemplates) {
  const struct {
    std::string s, old_text, new_text, want;
  } cases[] = {
      {"Hello HELLO", "hello", "$x", " "},
      {"Hello HELLO", "hello", "$$", "$ $"},
      {"Hello HELLO", "hello", "[$0]", "[Hello] [HELLO]"},
      {"a.b", ".", "-", "a-b"},  // metacharacters are literal
      {"ab", "", "-", "-a-b-"},
  };
  // In the replacement, $0 stands for the matched text in its own case, $$ for one dollar sign,
  // and $x for a group that does not exist and so expands to nothing. An empty search text matches
  // before, between and after the characters.
  for (const auto& c : cases) EXPECT_EQ(ReplaceAll(c.s, c.old_text, c.new_text), c.want) << c.s;
}

TEST(TextRandom, AlphabetsAreCoveredAndRespected) {
  // With even, independent draws, a given digit is absent from 2000 of them with a chance of
  // 0.9^2000, below 1e-91, so a missing digit points to the alphabet and not to bad luck.
  const std::string nums = RandNumString(2000);
  EXPECT_EQ(std::set<char>(nums.begin(), nums.end()),
            (std::set<char>{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
  const std::string no4 = RandNumStringWithout4(2000);
  EXPECT_EQ(std::set<char>(no4.begin(), no4.end()),
            (std::set<char>{'0', '1', '2', '3', '5', '6', '7', '8', '9'}));
  const std::string hex = RandHexString(4000);
  // Sixteen distinct characters, with none outside the listed sixteen, prove that the set is
  // exactly the upper-case hex digits.
  EXPECT_EQ(std::set<char>(hex.begin(), hex.end()).size(), 16u);
  EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(RandHexString(12).size(), 12u);
  EXPECT_EQ(RandHexString(0), "");
}

}  // namespace
}  // namespace utils
