/*
 * Pins down, byte for byte, what the two JSON writers produce for small trees. Nearly every table
 * case goes through the compact and the indented writer and is compared as a whole string, so a
 * changed line break, escape or digit shows up here. The fixture fixes the time zone first,
 * because dates written without the date flag are local text.
 */
#include "zubsvalue/json_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "zubsvalue/test_trees.h"

namespace zubsvalue {
namespace {

using namespace zubsvalue::testing;

class JsonWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // POSIX zone strings count the offset westward, so CST-8 lies eight hours ahead of UTC. tzset
    // makes the C library take up the new value.
    setenv("TZ", "CST-8", 1);
    tzset();
  }
};

TEST_F(JsonWriterTest, IndentedLayoutIsByteExact) {
  ValueRef obj = NewObject(false);
  obj->SetKeyInt("a", 1);
  obj->SetKey("b", KindArray)->SetIndexValue(0, TrueValue());
  EXPECT_EQ(formatValue(obj.get(), EscapeStyleUtf8, true),
            "{\r\n  \"a\":1,\r\n  \"b\":[\r\n    true\r\n  ]\r\n}");
  EXPECT_EQ(Value2Json(obj.get(), EscapeStyleUtf8, true), R"({"a":1,"b":[true]})");

  // An empty container still gets a line break after each bracket's side of the gap, which leaves
  // a blank line, and its closing bracket is indented to the container's own depth.
  ValueRef nested = NewObject(false);
  nested->SetKey("o", KindObject);
  nested->SetKey("e", KindArray);
  EXPECT_EQ(formatValue(nested.get(), EscapeStyleRaw, true),
            "{\r\n  \"o\":{\r\n\r\n  },\r\n  \"e\":[\r\n\r\n  ]\r\n}");
}

TEST_F(JsonWriterTest, EmptyContainers) {
  ValueRef obj = NewObject(false), arr = NewValue(KindArray);
  EXPECT_EQ(Value2Json(obj.get(), EscapeStyleUtf8, true), "{}");
  EXPECT_EQ(Value2Json(arr.get(), EscapeStyleUtf8, true), "[]");
  EXPECT_EQ(formatValue(obj.get(), EscapeStyleUtf8, true), "{\r\n\r\n}");
  EXPECT_EQ(formatValue(arr.get(), EscapeStyleUtf8, true), "[\r\n\r\n]");
  std::string out;
  // The depth does not indent the opening bracket, which is appended where the buffer ends; the
  // closing one gets two levels of two spaces.
  formatValue(arr.get(), EscapeStyleUtf8, true, out, 2);
  EXPECT_EQ(out, "[\r\n\r\n    ]");
  EXPECT_EQ(Value2Json(nullptr, EscapeStyleUtf8, true), "null");
}

TEST_F(JsonWriterTest, EscapeStylesApplyToKeysAndStrings) {
  const std::string text = "中\"\x01";
  ValueRef obj = NewObject(false);
  obj->SetKeyString(text, text);
  // Style 0 copies the bytes unchanged, even the quotation mark and the control byte. Style 1
  // escapes all three characters, with upper-case hex digits; style 2 leaves the non-ASCII one
  // alone, and 3 gives the same text as 2.
  struct Case {
    uint8_t style;
    std::string want;
  } cases[] = {
      {0, "{\"中\"\x01\":\"中\"\x01\"}"},
      {1, R"({"\u4E2D\"\u0001":"\u4E2D\"\u0001"})"},
      {2, R"({"中\"\u0001":"中\"\u0001"})"},
      {3, R"({"中\"\u0001":"中\"\u0001"})"},
  };
  for (const auto& c : cases) {
    // The cast makes a failure print the style as a number, since a uint8_t is streamed as a
    // character.
    EXPECT_EQ(Value2Json(obj.get(), JsonEscapeStyle(c.style), true), c.want) << int(c.style);
  }
  EXPECT_EQ(formatValue(obj.get(), EscapeStyleAscii, true),
            "{\r\n  \"\\u4E2D\\\"\\u0001\":\"\\u4E2D\\\"\\u0001\"\r\n}");
  EXPECT_EQ(Value2Json(Str("é\a").get(), EscapeStyleAscii, true), R"("\u00E9\u0007")");
  EXPECT_EQ(Value2Json(Str("é\a").get(), EscapeStyleUtf8, true), "\"é\\u0007\"");
}

// Empty texts hold no storage at all: every style and both writers must
// still write two quotation marks (and pass no null buffer on).
TEST_F(JsonWriterTest, EmptyTextsInEveryStyle) {
  ValueRef obj = NewObject(false);
  obj->SetKeyString("", "");
  obj->SetKeyValue("e", Escaped(""));
  for (uint8_t style : {0, 1, 2}) {
    SCOPED_TRACE(int(style));
    EXPECT_EQ(Value2Json(obj.get(), JsonEscapeStyle(style), true), R"({"":"","e":""})");
    EXPECT_EQ(formatValue(obj.get(), JsonEscapeStyle(style), false),
              "{\r\n  \"\":\"\",\r\n  \"e\":\"\"\r\n}");
  }
}

TEST_F(JsonWriterTest, ScalarForms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The float case shows the value widened to double before its digits are chosen: 0.1f gives
  // 0.10000000149011612, not 0.1. Both dates lose their half millisecond toward zero, giving 1 and
  // -1.
  struct Case {
    const char* what;
    ValueRef node;
    const char* want;
  } cases[] = {
      {"int", Int(-42), "-42"},
      {"double 100", Dbl(100), "100"},
      {"double 1e21", Dbl(1e21), "1000000000000000000000"},
      {"double 1e-7", Dbl(1e-7), "0.0000001"},
      {"double -0", Dbl(-0.0), "-0"},
      {"double NaN", Dbl(nan), "NaN"},
      {"double +Inf", Dbl(inf), "+Inf"},
      {"double -Inf", Dbl(-inf), "-Inf"},
      {"float 0.1", Flt(0.1f), "0.10000000149011612"},
      {"NaN node", NewValue(KindNaN), "NaN"},
      {"Inf node", NewValue(KindInf), "+Inf"},
      {"null", NewValue(KindNull), "null"},
      {"ordinary false", Ordinary(KindFalse), "false"},
      {"escaped text", Escaped("a\\nb"), "\"a\\nb\""},
      {"date 1.5 ms", DateTimeNanos(1500000), "\"/Date(1)/\""},
      {"date -1.5 ms", DateTimeNanos(-1500000), "\"/Date(-1)/\""},
      {"ext", Bytes(KindExt, "\x05\xAB"), "\"05AB\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Value2Json(c.node.get(), EscapeStyleUtf8, true), c.want) << c.what;
    // A scalar at depth 0 has no line breaks or indentation, so one expected text serves both
    // writers.
    EXPECT_EQ(formatValue(c.node.get(), EscapeStyleUtf8, true), c.want) << c.what;
  }
  // The writers never resolve an escaped text.
  ValueRef e = Escaped("a\\nb");
  Value2Json(e.get(), EscapeStyleUtf8, true);
  // Resolving the escapes in place would turn the node into another kind, so the kind is checked
  // after a write.
  EXPECT_EQ(e->Type(), KindEscapedString);
}

TEST_F(JsonWriterTest, DateTimeWithoutTheFlagIsLocalText) {
  // 1.5 ms before 1970 falls in the second 23:59:59 UTC, which is 07:59:59 on January 1 in the
  // fixture's zone. The seconds thus round down, unlike the milliseconds of the flagged form.
  ValueRef d = DateTimeNanos(-1500000);
  EXPECT_EQ(Value2Json(d.get(), EscapeStyleUtf8, false), "\"1970-01-01 07:59:59\"");
  ValueRef t = NewValue(KindDateTime);
  t->SetTime(rt::Time::Date(2023, 3, 15, 6, 0, 0, 0, rt::Zone::Local()));
  EXPECT_EQ(formatValue(t.get(), EscapeStyleUtf8, false), "\"2023-03-15 06:00:00\"");
}

TEST_F(JsonWriterTest, BinaryForms) {
  // The explicit length is needed because the first byte is zero: taken as a C string, the literal
  // would be empty.
  const std::string twelve("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B", 12);
  // The 14-byte "long" case separates the writers: the bare Bin form stops after 12 bytes, while
  // the compact string carries all 14.
  struct Case {
    const char* what;
    ValueRef node;
    const char* indented;
    const char* compact;
  } cases[] = {
      {"ObjectId", Bytes(KindBinary, twelve, 7), R"({"$oid":"000102030405060708090A0B"})",
       R"("000102030405060708090A0B")"},
      {"Decimal128", Bytes(KindBinary, twelve + "\xF0\xF1\xF2\xF3", 19),
       R"({"Decimal128":"000102030405060708090A0BF0F1F2F3"})",
       R"("000102030405060708090A0BF0F1F2F3")"},
      {"plain", Bytes(KindBinary, "\x01\xAB\xFF"), "Bin(01ABFF)", R"("01ABFF")"},
      {"long", Bytes(KindBinary, twelve + "\xEE\xEE"), "Bin(000102030405060708090A0B)",
       R"("000102030405060708090A0BEEEE")"},
      {"empty", Bytes(KindBinary, ""), "Bin()", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatValue(c.node.get(), EscapeStyleUtf8, true), c.indented) << c.what;
    EXPECT_EQ(Value2Json(c.node.get(), EscapeStyleUtf8, true), c.compact) << c.what;
  }
  // Inside indented text the binary objects stay on one line.
  ValueRef arr = Array({Bytes(KindBinary, twelve, 7)});
  EXPECT_EQ(formatValue(arr.get(), EscapeStyleUtf8, true),
            "[\r\n  {\"$oid\":\"000102030405060708090A0B\"}\r\n]");
}

TEST_F(JsonWriterTest, AppendsToTheDestination) {
  std::string out = "x=";
  // The result must be the caller's own buffer, not a copy; the next write then lands right behind
  // the 1.
  std::string& r = Value2Json(Int(1).get(), EscapeStyleUtf8, true, out);
  EXPECT_EQ(&r, &out);
  formatValue(Int(2).get(), EscapeStyleUtf8, true, out, 0);
  EXPECT_EQ(out, "x=12");
  EXPECT_GE(Value2Json(Int(1).get(), EscapeStyleUtf8, true).capacity(), 256u);
}

}  // namespace
}  // namespace zubsvalue
