/*
 * Exercises query escaping, the StrMap codecs and the typed getters through their results. Many
 * cases compare whole maps, which catches stray pairs as well as missing ones, or exact text,
 * which fixes key order and separators. One test sets the process time zone, since it checks a
 * printed local time.
 */
#include "dedure/strmap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "dedure/timeconv.h"
#include "rt/any.h"

namespace dedure {
namespace {

TEST(QueryEscapeTest, EscapesAndReadsBack) {
  struct Case {
    std::string plain;
    std::string escaped;
  };
  // The accented letter is escaped as its two UTF-8 bytes, C3 and A9. The row with a zero byte
  // gives its length explicitly, because the string would otherwise end at that byte.
  const Case cases[] = {
      {"a b+c/é", "a+b%2Bc%2F%C3%A9"},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"&=?@$,;:", "%26%3D%3F%40%24%2C%3B%3A"},
      {std::string("\x00\xff", 2), "%00%FF"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.plain), c.escaped) << c.plain;
    auto [back, err] = QueryUnescape(c.escaped);
    EXPECT_FALSE(err) << c.escaped;
    EXPECT_EQ(back, c.plain) << c.escaped;
  }
  // Lower-case hexadecimal digits are read too, and other bytes pass through.
  EXPECT_EQ(QueryUnescape("%c3%a9+x\xff").value, "é x\xff");
}

TEST(QueryEscapeTest, BadEscapeGivesEscapeError) {
  struct Case {
    std::string text;
    std::string escape;
    std::string message;
  };
  // In the fourth row the valid "%41" is discarded too, since one bad escape empties the whole
  // result. In the last row the message prints the bad byte as \xff while escape() returns it raw.
  const Case cases[] = {
      {"a%2", "%2", "invalid URL escape \"%2\""},
      {"100%", "%", "invalid URL escape \"%\""},
      {"%zz1", "%zz", "invalid URL escape \"%zz\""},
      {"ok%41%g0", "%g0", "invalid URL escape \"%g0\""},
      {"%\xff", "%\xff", "invalid URL escape \"%\\xff\""},
  };
  for (const auto& c : cases) {
    auto [value, err] = QueryUnescape(c.text);
    EXPECT_EQ(value, "") << c.text;
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(err.Tag(), kEscapeErrorTag);
    auto rep = std::dynamic_pointer_cast<const EscapeError>(err.rep());
    ASSERT_NE(rep, nullptr);
    EXPECT_EQ(rep->escape(), c.escape);
  }
  EXPECT_EQ(InvalidHostError::Make("a b").Message(), "invalid character \"a b\" in host name");
}

TEST(StrMapTest, FormEncoding) {
  StrMap m{{"b", "x y"}, {"a", "1&2"}};
  EXPECT_EQ(m.URLFormEncode(), "a=1%262&b=x+y");
  EXPECT_EQ(StrMap().URLFormEncode(), "");
  // Listed keys only, in list order, absent ones skipped, repeats repeated.
  EXPECT_EQ(m.URLFormEncodeKeylst({"b", "zz", "a", "b"}), "b=x+y&a=1%262&b=x+y");
  EXPECT_EQ(m.URLFormEncodeKeylst({"zz"}), "");

  StrMap back;
  back.URLFormDecode(m.URLFormEncode());
  EXPECT_EQ(back, m);
}

TEST(StrMapTest, FormDecodeSkipsEmptyAndBadKeys) {
  StrMap m;
  // The second "a" wins, "b" has no "=" and gets an empty value, "c" keeps its key but loses the
  // bad value, and the pieces without a usable key vanish.
  m.URLFormDecode("a=1&&=x&b&c=%zz&a=2&%zz=3&k%3D=v%26");
  EXPECT_EQ(m, (StrMap{{"a", "2"}, {"b", ""}, {"c", ""}, {"k=", "v&"}}));
  EXPECT_FALSE(m.Has(""));
}

TEST(StrMapTest, EncodeAndSortRange) {
  StrMap m{{"y", "2"}, {"x", "1"}, {"z", "a&b"}};
  EXPECT_EQ(m.Encode("=", ";"), "x=1;y=2;z=a&b");
  EXPECT_EQ(m.SortRangeEncode(":", ",",
                              [](const std::string& k, const std::string&) { return k != "y"; }),
            "x:1,z:a&b");
  // The pair separator only follows text already written.
  StrMap e{{"", ""}, {"a", "1"}, {"b", "2"}};
  EXPECT_EQ(e.Encode("", ";"), "a1;b2");

  std::vector<std::string> seen;
  // The pair that stops the walk has already been seen, so "y" is in the list and "z" is not.
  m.SortRange([&](const std::string& k, const std::string&) {
    seen.push_back(k);
    return k != "y";
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "y"}));
}

TEST(StrMapTest, ParseKVPairs) {
  // Cut at line ends this gives " a =1", an empty piece, "b=2=3", a lone tab and " c". Trimming
  // makes the tab an empty key, which is dropped; the Ex variant keeps it, and the blanks too.
  const std::string text = " a =1\n\nb=2=3\n\t\n c";
  StrMap m;
  m.ParseKVPairs(text, "=", "\n");
  EXPECT_EQ(m, (StrMap{{"a", "1"}, {"b", "2=3"}, {"c", ""}}));

  StrMap ex;
  ex.ParseKVPairsEx(text, "=", "\n", false);
  EXPECT_EQ(ex, (StrMap{{" a ", "1"}, {"b", "2=3"}, {"\t", ""}, {" c", ""}}));

  StrMap lower;
  lower.ParseKVPairsEx("Key=V1;ÉTÉ=V2", "=", ";", true);
  EXPECT_EQ(lower, (StrMap{{"key", "V1"}, {"été", "V2"}}));
}

TEST(StrMapTest, ParseCmdArgs) {
  StrMap m;
  // Position 0 has no value and goes under "0"; "=skipped" has no name and is dropped, and
  // "--long" keeps its second dash.
  m.ParseCmdArgs({"prog", "-debug=\"1\"", "-v", "x=\"\"", "--long=2", "=skipped", "plain"});
  EXPECT_EQ(m, (StrMap{{"0", "prog"},
                       {"debug", "1"},
                       {"v", "v"},
                       {"x", "\"\""},
                       {"-long", "2"},
                       {"plain", "plain"}}));
  StrMap first;
  first.ParseCmdArgs({"-k=v"});
  EXPECT_EQ(first, (StrMap{{"k", "v"}}));
}

TEST(StrMapTest, ExecReplaceCopyDelete) {
  StrMap vars{{"$name$", "Bob"}, {"[n]", "$1"}};
  // Keys match as literal text in either case. The stored "$1" acts as a group reference, and as
  // no such group exists it leaves nothing between the two blanks.
  EXPECT_EQ(vars.ExecReplace("hi $NAME$ [N] $name$"), "hi Bob  Bob");

  StrMap m{{"a", "1"}, {"b", "2"}};
  m.CopyFrom(StrMap{{"b", "3"}, {"c", "4"}});
  EXPECT_EQ(m, (StrMap{{"a", "1"}, {"b", "3"}, {"c", "4"}}));
  // The answer is the length of the list, though only two of its keys were present.
  EXPECT_EQ(m.DeleteByKeylst({"a", "zz", "c"}), 3);
  EXPECT_EQ(m, (StrMap{{"b", "3"}}));
  m.Reset();
  EXPECT_TRUE(m.Empty());
}

TEST(StrMapTest, TypedReads) {
  StrMap m{{"empty", ""}, {"n", "-5"},      {"bad", "12abc"}, {"big", "300"},
           {"i8", "200"}, {"i16", "70000"}, {"f", "1.5e3"},   {"hex", "0x10"}};
  EXPECT_EQ(m.StringByName("empty", "d"), "");
  EXPECT_EQ(m.StringByName("absent", "d"), "d");
  EXPECT_EQ(m.IntByName("n", 7), -5);
  EXPECT_EQ(m.IntByName("bad", 7), 7);
  EXPECT_EQ(m.IntByName("empty", 7), 7);
  EXPECT_EQ(m.IntByName("hex", 7), 7);
  EXPECT_EQ(m.IntByName("absent", 7), 7);
  EXPECT_EQ(m.U8ByName("big", 1), 44);
  EXPECT_EQ(m.U8ByName("absent", 250), 250);
  // 200 lies past 127 and wraps to 200 - 256 = -56; the 16-bit read below wraps to 70000 - 65536 =
  // 4464.
  EXPECT_EQ(m.Int8ByName("i8", 1), -56);
  EXPECT_EQ(m.Int8ByName("absent", -3), -3);
  EXPECT_EQ(m.Int16ByName("i16", 1), 4464);
  EXPECT_EQ(m.Float64ByName("f", 0), 1500.0);
  EXPECT_EQ(m.Float64ByName("bad", 2.5), 2.5);
}

TEST(StrMapTest, UnixTimeByName) {
  // POSIX writes offsets with the sign reversed, so "CST-8" is eight hours ahead of UTC and the
  // epoch prints as 08:00:00. tzset makes the C library take up the new value.
  setenv("TZ", "CST-8", 1);
  tzset();
  const rt::Time def = rt::Time::Unix(12345);
  StrMap m{{"absent-marker", "-99999"}, {"epoch", "0"}, {"t", "1700000000"}, {"bad", "x"}};
  EXPECT_EQ(m.UnixTimeByName("absent-marker", def), def);
  EXPECT_EQ(m.UnixTimeByName("bad", def), def);
  EXPECT_EQ(m.UnixTimeByName("absent", def), def);
  const rt::Time epoch = m.UnixTimeByName("epoch", def);
  EXPECT_EQ(epoch, rt::Time::Unix(0));
  EXPECT_EQ(DateTimeString(epoch), "1970-01-01 08:00:00");
  EXPECT_EQ(m.UnixTimeByName("t", def).UnixSec(), 1700000000);
}

TEST(StrMapTest, TravelsInAnyAndPrints) {
  auto m = std::make_shared<StrMap>(StrMap{{"b", "2"}, {"a", "1"}});
  rt::Any v(m);
  // Pointers are compared, so the Any must hand back the same map and not a copy.
  ASSERT_EQ(v.As<StrMap>(), m);
  EXPECT_EQ(v.As<StrMap>()->String(), "map[a:1 b:2]");
}

}  // namespace
}  // namespace dedure
