/*
 * Parses small JSON texts and checks what the read side of SuperValue makes of them: lookups by
 * path, key and position, conversions to numbers, flags, texts, times and native values, and
 * callbacks run on a found value. Similar getters do not convert alike, so tables send one key
 * through several of them and expect a result per getter. The default passed in is often a value
 * the text could not give, such as -9, which shows that a getter gave up. The fixture sets the
 * process-wide time zone before each test, and the local time texts depend on it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "MyProj/wrapper/super_value.h"
#include "MyProj/wrapper/sv_convert.h"

namespace wrapper {
namespace {

class SVReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // POSIX counts zones westward, so "CST-8" is eight hours ahead of UTC; tzset makes the C
    // library take the new value over.
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  static SuperValue Tree(std::string_view json) { return NewSVObjectFromString(json); }
};

TEST_F(SVReadTest, PathsKeysAndPositions) {
  SuperValue sv = Tree(R"({"a":{"b":[10,20]},"x.y":1,"":{"":5},"m":{"":{"n":6}}})");
  // On an array a segment is a zero-based position, so "a.b.1" picks 20 out of [10,20] and "a.b.2"
  // is already past the end.
  EXPECT_EQ(sv.ValueByPath("a.b.1").Int(), 20);
  EXPECT_TRUE(sv.ValueByPath("a.b.2").IsNil());
  EXPECT_TRUE(sv.ValueByPath("a.c").IsNil());
  EXPECT_TRUE(sv.ValueByPath("a.b.1.z").IsNil());
  EXPECT_EQ(sv.ValueByPathEx({"a", "b", "0"}).Int(), 10);
  EXPECT_EQ(sv.ValueByPathEx({}).Val(), sv.Val());
  EXPECT_TRUE(sv.ValueByName("a.b").IsNil());
  // A key holding a dot: by key and by segments, never by a dotted path.
  EXPECT_EQ(sv.ValueByName("x.y").Int(), 1);
  EXPECT_EQ(sv.ValueByPathEx({"x.y"}).Int(), 1);
  EXPECT_TRUE(sv.ValueByPath("x.y").IsNil());
  EXPECT_FALSE(sv.ExistsByPath("x.y"));
  EXPECT_TRUE(sv.Exists("x.y"));
  // Empty segments are keys too: "" is one empty segment, "m..n" three.
  EXPECT_TRUE(sv.ValueByPath("").IsObject());
  // The dot splits into two empty segments: the root's "" leads to {"":5}, and "" in that leads to
  // 5.
  EXPECT_EQ(sv.ValueByPath(".").Int(), 5);
  EXPECT_EQ(sv.Int64ByPath("m..n", 0), 6);

  SuperValue list = sv.ValueByPath("a.b");
  SuperValue out = list.ValueByIndex(5);
  // A position out of range gives a handle without a node that still is not nil, unlike a missed
  // path; test Val() after ValueByIndex, not IsNil().
  EXPECT_FALSE(out.IsNil());
  EXPECT_EQ(out.Val(), nullptr);
  EXPECT_EQ(out.String(), "");
  EXPECT_EQ(list.ValueByIndex(-1).Val(), nullptr);
  EXPECT_EQ(sv.ValueByIndex(1).Int(), 1);  // the value of the second pair
  EXPECT_EQ(sv.KeyNameByIndex(1), "x.y");
  EXPECT_EQ(sv.KeyNameByIndex(9), "");
  EXPECT_EQ(list.KeyNameByIndex(0), "");
  EXPECT_EQ(sv.Length(), 4);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.ValueByIndex(0).Length(), 0);
  EXPECT_TRUE(sv.IsObject());
  EXPECT_TRUE(list.IsArray());
  EXPECT_FALSE(list.IsString());
  // A child handle is on the node itself.
  sv.Find("a").Val()->SetKeyInt("new", 3);
  EXPECT_EQ(sv.Int64ByPath("a.new", 0), 3);
}

TEST_F(SVReadTest, IntegerGetters) {
  // Text converts as a whole or not at all: "12abc" and " 12" give the default. The 64-bit getters
  // also read hex after a lower-case "0x", with the sign behind the prefix: "0x1A" is 16 + 10 = 26
  // and "0x-10" is -16, while "0X1A" gives the default.
  SuperValue sv = Tree(R"({"hex":"0x1A","HEX":"0X1A","bad":"12abc","neg":"0x-10","f":3.9,)"
                       R"("o":{"k":1},"big":300,"m1":-1,"sp":" 12","plus":"+7","t":true,)"
                       R"("n":null,"list":["0x1A","5",2.5]})");
  // IntByName shares the as_int64 column, not the one of AsInt. An object or null reads as 0 in
  // that column but gives the default in the other two, and "+7" is refused by IntByPath alone.
  struct Case {
    const char* key;
    int64_t as_int64, as_int, int_by_path;
  } cases[] = {
      {"hex", 26, -9, -9},      {"HEX", -9, -9, -9},   {"bad", -9, -9, -9},
      {"neg", -16, -9, -9},     {"f", 3, 3, 3},        {"o", 0, -9, -9},
      {"big", 300, 300, 300},   {"sp", -9, -9, -9},    {"plus", 7, 7, -9},
      {"t", 1, 1, 1},           {"n", 0, -9, -9},      {"missing", -9, -9, -9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(sv.AsInt64(c.key, -9), c.as_int64);
    EXPECT_EQ(sv.Int64ByName(c.key, -9), c.as_int64);
    EXPECT_EQ(sv.IntByName(c.key, -9), c.as_int64);
    EXPECT_EQ(sv.Int64ByPath(c.key, -9), c.as_int64);
    EXPECT_EQ(sv.AsInt(c.key, -9), c.as_int);
    EXPECT_EQ(sv.IntByPath(c.key, -9), c.int_by_path);
  }
  // Narrow getters keep the low bits and do not fall back on overflow: 300 - 256 = 44, and -1
  // becomes 255 without a sign.
  EXPECT_EQ(sv.Int8ByName("big", 0), 44);
  EXPECT_EQ(sv.Int8ByPath("big", 0), 44);
  EXPECT_EQ(sv.Uint8ByName("m1", 0), 255);
  EXPECT_EQ(sv.Int8ByName("missing", -3), -3);
  // The number is taken as a raw Duration count; the default's unit does not scale it to 300
  // seconds.
  EXPECT_EQ(sv.DurationByName("big", rt::kSecond), rt::Duration(300));
  EXPECT_EQ(sv.DurationByPath("missing", rt::kSecond), rt::kSecond);
  SuperValue list = sv.Find("list");
  EXPECT_EQ(list.AsInt64ByIndex(0, -9), 26);
  EXPECT_EQ(list.AsIntByIndex(0, -9), -9);
  EXPECT_EQ(list.AsIntByIndex(1, -9), 5);
  EXPECT_EQ(list.AsIntByIndex(2, -9), 2);
  EXPECT_EQ(list.AsIntByIndex(3, -9), -9);
  EXPECT_EQ(sv.Find("f").Int64(), 3);
}

TEST_F(SVReadTest, FloatAndFlagGetters) {
  SuperValue sv = Tree(R"({"abc":"abc","num":"2.5","hexf":"0x1p-2","inf":"Infinity","i":3,)"
                       R"("big":"1e300","o":{},"yes":"YES","zh":"是","one":"1","True":"True",)"
                       R"("two":"2","empty":"","i2":2,"i1":1,"f":false,"nan":nan})");
  EXPECT_EQ(sv.AsFloat64("abc", 7), 7);
  EXPECT_EQ(sv.AsFloat64("num", 7), 2.5);
  EXPECT_EQ(sv.AsDouble("hexf", 7), 0.25);
  EXPECT_EQ(sv.Float64ByName("inf", 7), std::numeric_limits<double>::infinity());
  EXPECT_EQ(sv.AsFloat64("i", 7), 3);
  EXPECT_EQ(sv.AsFloat64("o", 7), 0);  // not a string: DoubleDef(0)
  EXPECT_EQ(sv.Float64ByPath("num", 7), 2.5);
  // 1e300 fits a double but not a float, whose largest value is about 3.4e38, so the default comes
  // back and not infinity.
  EXPECT_EQ(sv.AsFloat32("big", 7), 7);  // beyond the 32-bit range
  EXPECT_EQ(sv.Float32ByName("num", 7), 2.5f);
  EXPECT_EQ(sv.Float32ByPath("abc", 7), 7);
  EXPECT_EQ(sv.AsFloatByPath("i", 7), 3);   // the node text "3"
  EXPECT_EQ(sv.AsFloatByPath("o", 7), 7);   // indented JSON does not parse
  SuperValue list = Tree(R"(["abc",1.5,true])");
  // By position an unreadable text gives 0; the default is kept for a position out of range.
  EXPECT_EQ(list.AsFloat64ByIndex(0, 7), 0);
  EXPECT_EQ(list.AsFloat32ByIndex(1, 7), 1.5f);
  EXPECT_EQ(list.AsFloat64ByIndex(9, 7), 7);
  EXPECT_EQ(list.ValueByIndex(2).Double(), 1);
  EXPECT_EQ(list.ValueByIndex(1).Float32(), 1.5f);

  // AsBool parts from the other two on numbers: it takes 2 as true and nan as false. The default
  // is true, so a false in the table is a real reading.
  struct Case {
    const char* key;
    bool as_bool, bool_by_name;
  } cases[] = {
      {"yes", true, true},   {"zh", true, true},      {"one", true, true},
      {"True", false, false}, {"two", false, false},  {"empty", true, true},  // default
      {"i2", true, false},   {"i1", true, true},      {"f", false, false},
      {"nan", false, true},  {"missing", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(sv.AsBool(c.key, true), c.as_bool);
    EXPECT_EQ(sv.BoolByName(c.key, true), c.bool_by_name);
    EXPECT_EQ(sv.BoolByPath(c.key, true), c.bool_by_name);
  }
  EXPECT_TRUE(Tree(R"(["YES"])").AsBoolByIndex(0, false));
  EXPECT_TRUE(sv.Find("i2").Bool());
}

TEST_F(SVReadTest, TextGetters) {
  SuperValue sv = Tree(R"({"s":"a\tb","o":{"k":"/Date(1000)/"},"nan":NaN,"i":-4,"e":"",)"
                       R"("list":["x","",3,null]})");
  EXPECT_EQ(sv.StringByName("s", "d"), "a\tb");
  // The date is read as 1000 seconds and written back in milliseconds, hence 1000000. By path it
  // becomes local text: 1000 s is 00:16:40 UTC, 08:16:40 here.
  EXPECT_EQ(sv.StringByName("o", "d"), "{\r\n  \"k\":\"/Date(1000000)/\"\r\n}");
  EXPECT_EQ(sv.StringByPath("o", "d"), "{\r\n  \"k\":\"1970-01-01 08:16:40\"\r\n}");
  // NaN gives the default by name, but an empty text by path.
  EXPECT_EQ(sv.StringByName("nan", "d"), "d");
  EXPECT_EQ(sv.StringByPath("nan", "d"), "");
  EXPECT_EQ(sv.AsString("i", "d"), "-4");
  EXPECT_EQ(sv.StringByNameEmpty("e", "d"), "d");
  EXPECT_EQ(sv.StringByName("e", "d"), "");
  EXPECT_EQ(sv.StringByPath("missing", "d"), "d");
  SuperValue list = sv.Find("list");
  EXPECT_EQ(list.AsStringByIndex(2, "d"), "3");
  EXPECT_EQ(list.AsStringByIndex(4, "d"), "d");
  // The flag drops empty texts; null turns into the text "null" and so stays in both lists.
  EXPECT_EQ(list.AsStringList(false), (std::vector<std::string>{"x", "", "3", "null"}));
  EXPECT_EQ(list.AsStringList(true), (std::vector<std::string>{"x", "3", "null"}));
  EXPECT_EQ(Tree(R"({"a":"1","b":2})").AsStringList(false), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(sv.Find("s").ToString(), "a\tb");
  EXPECT_EQ(sv.Find("nan").String(), "");
  EXPECT_EQ(Tree("[\"\\u00e9\"]").String(), "[\r\n  \"\xC3\xA9\"\r\n]");
}

TEST_F(SVReadTest, TimeReadings) {
  SuperValue sv = Tree(R"({"t":"2024-03-05 07:08:09","bad":"yesterday","zero":0,"o":{},)"
                       R"("d":"/Date(1234)/","f":1.5,"i":86400})");
  const rt::Time def = rt::Time::Date(2000, 1, 1, 0, 0, 0, 0, rt::Zone::Fixed("X", 8 * 3600));
  const rt::Time t = sv.AsDateTime("t", def);
  // The zone of the default is lent to a text that names none, hence +0800.
  EXPECT_EQ(t.Format("2006-01-02 15:04:05 -0700"), "2024-03-05 07:08:09 +0800");
  EXPECT_EQ(sv.DateTimeByName("bad", def), def);
  EXPECT_EQ(sv.AsDateTime("missing", def), def);
  // Without a zone in the default a text is read in UTC.
  EXPECT_EQ(sv.DateTimeByPath("t", rt::Time()).Format("15:04 MST"), "07:08 UTC");

  const rt::Time epoch = sv.Find("zero").DateTime();
  EXPECT_EQ(epoch.UnixSec(), 0);
  EXPECT_EQ(epoch.zone().kind, rt::ZoneKind::kLocal);
  EXPECT_EQ(sv.DateTimeByNameLocal("zero").zone().kind, rt::ZoneKind::kUTC);
  // An integer is Unix seconds; the default lends its zone and does not move the instant.
  EXPECT_EQ(sv.AsDateTime("i", def).zone(), def.zone());
  EXPECT_EQ(sv.AsDateTime("i", def).UnixSec(), 86400);
  // Day zero for fractional numbers is 1899-12-30, so 1.5 is noon on the 31st; an object reads as
  // one day before day zero.
  EXPECT_EQ(sv.Find("o").DateTime().Format("2006-01-02 15:04:05"), "1899-12-29 00:00:00");
  EXPECT_EQ(sv.AsDateTime("f", def).Format("2006-01-02 15:04:05"), "1899-12-31 12:00:00");
  EXPECT_EQ(Tree(R"([1,"2024-03-05"])").AsDateTimeByIndex(1, def).Format("2006-01-02"),
            "2024-03-05");
  // A date-time comes back as its own instant, in the local zone.
  EXPECT_EQ(sv.AsDateTime("d", def).UnixSec(), 1234);
}

TEST_F(SVReadTest, NativeValues) {
  SuperValue sv = Tree(R"({"o":{"a":"é","d":"/Date(1000)/"},"i":7,"f":2.5,"t":true,"n":null,)"
                       R"("s":"x","nan":nan,"l":[1]})");
  // An object comes out as compact JSON text with local dates, not as a map.
  EXPECT_EQ(sv.VarByName("o"), rt::Any("{\"a\":\"\xC3\xA9\",\"d\":\"1970-01-01 08:16:40\"}"));
  EXPECT_EQ(sv.VarByName("i"), rt::Any(7));
  EXPECT_EQ(sv.VarByName("f"), rt::Any(2.5));
  EXPECT_EQ(sv.VarByName("t"), rt::Any(true));
  EXPECT_TRUE(sv.VarByName("n").IsNone());
  EXPECT_TRUE(sv.VarByName("missing").IsNone());
  EXPECT_EQ(sv.VarByName("s"), rt::Any("x"));
  EXPECT_EQ(sv.VarByName("nan"), rt::Any(""));
  EXPECT_EQ(sv.VarByPath("l.0"), rt::Any(1));
  EXPECT_EQ(sv.Find("l").VarByIdx(0), rt::Any(1));
  EXPECT_EQ(sv.Find("i").AsVar(), rt::Any(7));
  EXPECT_EQ(sv.Find("i").Variant(), rt::Any(7));

  zubsvalue::ValueRef dt = zubsvalue::NewValue(zubsvalue::KindDateTime);
  // The conversion keeps whole milliseconds: of 234567800 ns it drops 567800.
  dt->SetTime(rt::Time::Unix(1, 234567800));
  const rt::Any v = zubvalueToVar(dt.get());
  ASSERT_EQ(v.kind(), rt::Kind::kTime);
  EXPECT_EQ(v.AsTime().UnixMilli(), 1234);
  EXPECT_EQ(v.AsTime().Nanosecond(), 234000000);
  EXPECT_EQ(v.AsTime().zone().kind, rt::ZoneKind::kLocal);

  zubsvalue::ValueRef bin = zubsvalue::NewValue(zubsvalue::KindBinary);
  bin->SetBinary("\x01\x02", true);
  EXPECT_EQ(zubvalueToVar(bin.get()), rt::Any::FromBytes("\x01\x02"));
}

TEST_F(SVReadTest, CheckAndCall) {
  SuperValue sv = Tree(R"({"e":"","s":"abc","n":{"i":5}})");
  std::vector<std::string> texts;
  auto collect = [&](const std::string& s) { texts.push_back(s); };
  // CheckExistsStrFunc also calls for a text that exists but is empty, CheckStrFunc does not, so
  // "e" is collected once.
  EXPECT_TRUE(sv.CheckExistsStrFunc("e", collect));
  EXPECT_FALSE(sv.CheckStrFunc("e", collect));
  EXPECT_TRUE(sv.CheckStrFunc("s", collect));
  EXPECT_FALSE(sv.CheckExistsStrFunc("missing", collect));
  EXPECT_EQ(texts, (std::vector<std::string>{"", "abc"}));

  std::vector<int64_t> ints;
  auto add = [&](int64_t v) { ints.push_back(v); };
  // "abc" exists but is no integer: the callback still runs and gets 0.
  EXPECT_TRUE(sv.CheckIntFunc("s", add));
  EXPECT_TRUE(sv.CheckExistsIntFunc("n.i", add));
  EXPECT_FALSE(sv.CheckIntFunc("n.j", add));
  EXPECT_EQ(ints, (std::vector<int64_t>{0, 5}));

  rt::Any got;
  EXPECT_TRUE(sv.CheckFunc("n.i", [&](const rt::Any& v) { got = v; }));
  EXPECT_EQ(got, rt::Any(5));
}

}  // namespace
}  // namespace wrapper
