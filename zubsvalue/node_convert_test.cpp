/*
 * Pins down what each kind of node gives when read as an integer, floating-point number, flag or
 * text. The tables run one conversion over many nodes with a default that stands out, such as 7 or
 * "D", so a row expecting it usually means that the node did not convert. The last tests cover the
 * two sides of lookup: what reading escaped text does to the node, and which default a child gets
 * by position, name or path.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "zubsvalue/node.h"
#include "zubsvalue/test_trees.h"

namespace zubsvalue {
namespace {

using namespace zubsvalue::testing;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A container with one member, for rows where numbers and flags fall back to the default while
// text gives JSON.
ValueRef Obj() {
  ValueRef o = NewObject(false);
  o->SetKeyInt("a", 1);
  return o;
}

// The default is 7, which no row's input spells. The parser takes a minus sign but refuses a plus
// sign and a fraction, so "+3" and "12.5" both end at 7.
TEST(NodeConvertTest, IntDef) {
  struct Case {
    const char* what;
    ValueRef node;
    int64_t want;
  } cases[] = {
      {"text 12", Str("12"), 12},
      {"text 12.5", Str("12.5"), 7},
      {"text +3", Str("+3"), 7},
      {"escaped text", Escaped("-4"), -4},
      {"int", Int(-5), -5},
      {"float", Flt(2.9f), 2},
      {"double", Dbl(-2.9), -2},
      {"double NaN", Dbl(kNaN), 0},
      {"double 1e300", Dbl(1e300), std::numeric_limits<int64_t>::max()},
      {"double -inf", Dbl(-kInf), std::numeric_limits<int64_t>::min()},
      {"date-time", DateTimeNanos(1500), 1500},
      {"true", NewValue(KindTrue), 1},
      {"ordinary false", Ordinary(KindFalse), 0},
      {"null", NewValue(KindNull), 7},
      {"NaN node", NewValue(KindNaN), 7},
      {"object", Obj(), 7},
      {"array", Array({Int(1)}), 7},
      {"binary", Bytes(KindBinary, "1"), 7},
  };
  for (const auto& c : cases) EXPECT_EQ(c.node->IntDef(7), c.want) << c.what;
}

// Both widths are checked on the same nodes, which shows where they part: 1e300 fits a double but
// becomes infinity as a float. Text "abc" gives 0 while null gives the default 7.
TEST(NodeConvertTest, DoubleDefAndFloatDef) {
  struct Case {
    const char* what;
    ValueRef node;
    double want_double;
    float want_float;
  } cases[] = {
      {"text abc", Str("abc"), 0, 0},  // not the default
      {"text 2.5", Str("2.5"), 2.5, 2.5f},
      {"text 1e300", Str("1e300"), 1e300, std::numeric_limits<float>::infinity()},
      {"int", Int(3), 3, 3},
      {"float 0.1", Flt(0.1f), static_cast<double>(0.1f), 0.1f},
      {"double 1e300", Dbl(1e300), 1e300, std::numeric_limits<float>::infinity()},
      {"date-time", DateTimeNanos(1500), 1500, 1500},
      {"true", NewValue(KindTrue), 1, 1},
      {"false", NewValue(KindFalse), 0, 0},
      {"NaN node", NewValue(KindNaN), 7, 7},
      {"Inf node", NewValue(KindInf), 7, 7},
      {"null", NewValue(KindNull), 7, 7},
      {"object", Obj(), 7, 7},
  };
  for (const auto& c : cases) {
    // A float widens exactly, so 0.1f is compared with its own double value and not with the
    // double 0.1, which differs.
    EXPECT_EQ(c.node->DoubleDef(7), c.want_double) << c.what;
    EXPECT_EQ(c.node->FloatDef(7), c.want_float) << c.what;
  }
}

// The default is true, so each false row proves a real conversion. The true of null and of the
// object is the default itself.
TEST(NodeConvertTest, BoolDef) {
  struct Case {
    const char* what;
    ValueRef node;
    bool want;
  } cases[] = {
      {"false", NewValue(KindFalse), false},
      {"ordinary true", Ordinary(KindTrue), true},
      {"text TRUE", Str("TRUE"), true},
      {"text tRuE", Escaped("tRuE"), true},
      {"text yes", Str("yes"), false},
      {"text 1", Str("1"), false},
      {"int -1", Int(-1), false},
      {"int 0", Int(0), false},
      {"int 2", Int(2), true},
      {"float -0", Flt(-0.0f), true},  // the upper scalar bytes are zero
      {"float +0", Flt(0.0f), false},
      {"double -1", Dbl(-1), false},
      {"double 0.5", Dbl(0.5), true},
      {"date-time before 1970", DateTimeNanos(-1), false},
      {"date-time after 1970", DateTimeNanos(1), true},
      {"null", NewValue(KindNull), true},
      {"object", Obj(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.node->BoolDef(true), c.want) << c.what;
}

// Numbers are printed in full, without an exponent, whether large or small. A float is widened
// before printing, so 0.1f shows the digits of its nearest double.
TEST(NodeConvertTest, StringDef) {
  // In POSIX notation CST-8 lies eight hours ahead of UTC, so time 0 prints as 08:00:00. One
  // nanosecond earlier falls into the second before, 07:59:59, because the division rounds down
  // and not toward zero.
  setenv("TZ", "CST-8", 1);
  // The C library takes up the changed variable here. The zone stays set for the rest of the
  // process.
  tzset();
  struct Case {
    const char* what;
    ValueRef node;
    std::string want;
  } cases[] = {
      {"text", Str("abc"), "abc"},
      {"int", Int(-42), "-42"},
      {"double 100", Dbl(100), "100"},
      {"double 1e21", Dbl(1e21), "1000000000000000000000"},
      {"double 1e-7", Dbl(1e-7), "0.0000001"},
      {"double -0", Dbl(-0.0), "-0"},
      {"double 0.1", Dbl(0.1), "0.1"},
      {"float 0.1", Flt(0.1f), "0.10000000149011612"},
      {"double NaN", Dbl(kNaN), "NaN"},
      {"date-time 0", DateTimeNanos(0), "1970-01-01 08:00:00"},
      {"date-time -1ns", DateTimeNanos(-1), "1970-01-01 07:59:59"},
      {"null", NewValue(KindNull), "null"},
      {"true", NewValue(KindTrue), "true"},
      {"false", Ordinary(KindFalse), "false"},
      {"NaN node", NewValue(KindNaN), "D"},
      {"Inf node", NewValue(KindInf), "D"},
      {"ext", Bytes(KindExt, "\x05xy"), "D"},
      {"object", Obj(), "{\r\n  \"a\":1\r\n}"},
      {"ObjectId",
       Bytes(KindBinary, std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\xFF", 13),
             7),
       R"({"$oid":"000102030405060708090A0B"})"},
      {"Decimal128", Bytes(KindBinary, std::string(17, '\x11'), 19),
       R"({"Decimal128":"11111111111111111111111111111111"})"},
      {"short ObjectId", Bytes(KindBinary, "\x01\x02", 7), R"({"$oid":"0102"})"},
      {"binary", Bytes(KindBinary, "\x01\xAB\xFF"), "Bin(01ABFF)"},
      {"long binary", Bytes(KindBinary, std::string(20, '\x7F')), "Bin(7F7F7F7F7F7F7F7F7F7F7F7F)"},
  };
  // The binary rows also fix lengths: the ObjectId row stores 13 bytes and prints 12, a short one
  // prints what it has, and the long binary is cut without a mark.
  for (const auto& c : cases) EXPECT_EQ(c.node->StringDef("D"), c.want) << c.what;
}

TEST(NodeConvertTest, EscapedTextIsResolvedInPlaceOnFirstRead) {
  // The raw literal keeps the backslashes, so the node stores the escape sequences and not the
  // characters they stand for.
  ValueRef v = Escaped(R"(1\u0032\n%41)");
  // Numbers read the stored text, escapes not resolved.
  EXPECT_EQ(v->IntDef(7), 7);
  // The integer read comes before this line because String() replaces the stored text. The next
  // two checks look at the node itself to show that the change stays.
  EXPECT_EQ(v->String(), "12\n%41");  // percent escapes are kept
  EXPECT_EQ(v->Type(), KindString);
  EXPECT_EQ(v->payload().view(), "12\n%41");
  EXPECT_EQ(Escaped("\\n")->String(), "\n");
}

TEST(NodeConvertTest, ByIndexConvertsAnExistingChildWithTheZeroDefault) {
  ValueRef arr = Array({Str("x"), NewValue(KindNull), NewValue(KindNaN), Int(5)});
  // "x" is not an integer, so the element's own default 0 wins over the 7 passed in. Position 5
  // lies past the four elements and gives 7.
  EXPECT_EQ(arr->IntByIndex(0, 7), 0);
  EXPECT_EQ(arr->IntByIndex(3, 7), 5);
  EXPECT_EQ(arr->IntByIndex(5, 7), 7);
  EXPECT_EQ(arr->DoubleByIndex(1, 7), 0);
  EXPECT_EQ(arr->FloatByIndex(1, 7), 0);
  EXPECT_EQ(arr->BoolByIndex(1, true), false);
  EXPECT_EQ(arr->BoolByIndex(9, true), true);
  // Position 2 holds a NaN node, which has no text.
  EXPECT_EQ(arr->StringByIndex(2, "D"), "");
  EXPECT_EQ(arr->StringByIndex(9, "D"), "D");
  // By name and path answer the caller's default for a child that does not
  // convert, and for a missing one.
  ValueRef obj = NewObject(false);
  // The null child exists, so these lookups reach its conversion: as a number it falls back to 7,
  // but as text it is "null".
  obj->SetKeyValue("n", NullValue());
  EXPECT_EQ(obj->IntByName("n", 7), 7);
  EXPECT_EQ(obj->AsInt64("missing", 7), 7);
  EXPECT_EQ(obj->StringByName("n", "D"), "null");
  EXPECT_EQ(obj->AsString("missing", "D"), "D");
  EXPECT_EQ(obj->DoubleByPath(7, {"n"}), 7);
  EXPECT_EQ(obj->AsBool("missing", true), true);
  EXPECT_EQ(obj->FloatByPath(7, {"missing"}), 7);
  EXPECT_EQ(Int(3)->Int(), 3);
  EXPECT_EQ(NewValue(KindNull)->String(), "null");
  // A NaN-kind node carries no number, so the call without a default gives 0. This differs from a
  // double holding NaN.
  EXPECT_EQ(NewValue(KindNaN)->Double(), 0);
}

}  // namespace
}  // namespace zubsvalue
