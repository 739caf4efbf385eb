/*
 * Checks the conversions, the URL escaping, the UTF-8 cut and the value list against inputs with
 * known results. A table is run by one loop with EXPECT rather than ASSERT, so a bad row does not
 * hide the rows after it, and its name or input is streamed into the message to tell which one
 * failed. The tests share no state, so they can run in any order.
 */
#include "goutils/utils/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "dedure/strmap.h"
#include "rt/fault.h"

namespace utils {
namespace {

TEST(Values, GetBoolValueByKind) {
  // The default is the opposite of the wanted answer except in the two empty rows, where it must
  // come back itself. The text "0" is false, but the single byte '0' is true, since its value is
  // 48 and only the byte 0 counts as false.
  const struct {
    const char* name;
    rt::Any v;
    bool def, want;
  } cases[] = {
      {"是", rt::Any("是"), false, true},
      {"yes", rt::Any("yes"), false, true},
      {"TRUE", rt::Any("TRUE"), false, true},
      {"True", rt::Any("True"), true, false},
      {"0 text", rt::Any("0"), true, false},
      {"empty text", rt::Any(""), true, true},
      {"one byte '0'", rt::Any::FromBytes("0"), false, true},
      {"one byte 0", rt::Any::FromBytes(std::string(1, '\0')), true, false},
      {"bytes no", rt::Any::FromBytes("no"), true, false},
      {"bytes yes", rt::Any::FromBytes("yes"), false, true},
      {"empty bytes", rt::Any::FromBytes(""), true, true},
      {"none", rt::Any(), true, false},
      {"int 1", rt::Any(1), false, true},
      {"int 2", rt::Any(2), true, false},
      {"float 1.2", rt::Any(1.2), false, true},
      {"bool", rt::Any(true), false, true},
  };
  for (const auto& c : cases) EXPECT_EQ(GetBoolValue(c.v, c.def), c.want) << c.name;
  EXPECT_TRUE(TryStrToBool("1", false));
  EXPECT_FALSE(TryStrToBool("no", true));
}

TEST(Values, GetInt64ValueByKind) {
  const rt::Time t = rt::Time::Unix(1700000000, 123);
  // The loop passes 77 as the default, and only "abc" may give it back. NaN, none, the duration
  // and the list must give 0, which shows that those paths do not fall back to the default.
  const struct {
    const char* name;
    rt::Any v;
    int64_t want;
  } cases[] = {
      {"2.5", rt::Any("2.5"), 3},
      {"-2.5", rt::Any("-2.5"), -3},
      {"abc", rt::Any("abc"), 77},
      {"2^53+1 loses precision", rt::Any("9007199254740993"), 9007199254740992},
      {"float -0.5", rt::Any(-0.5), -1},
      {"float32 1.5", rt::Any(1.5f), 2},
      {"huge float", rt::Any(1e30), INT64_MAX},
      {"-huge text", rt::Any("-1e30"), INT64_MIN},
      {"NaN", rt::Any(std::nan("")), 0},
      {"uint64 max wraps", rt::Any::U64(UINT64_MAX), -1},
      {"uint32 max", rt::Any::U32(UINT32_MAX), 4294967295},
      {"int8", rt::Any::I8(-5), -5},
      {"bool", rt::Any(true), 1},
      {"time", rt::Any(t), 1700000000000000123},
      {"none", rt::Any(), 0},
      {"duration", rt::Any(rt::kSecond), 0},
      {"list", rt::Any(rt::List{1}), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(GetInt64Value(c.v, 77), c.want) << c.name;
  // The 32-bit conversion shared with the base runtime.
  EXPECT_EQ(GetInt32Value(rt::Any::U32(UINT32_MAX), 5), -1);
  EXPECT_EQ(GetInt32Value(rt::Any(), 5), 0);
}

TEST(Values, GetFloat64ValueByKind) {
  // The default is -1, so that value marks a fallback: the unsigned 5 must give -1 and not 5.
  const struct {
    const char* name;
    rt::Any v;
    double want;
  } cases[] = {
      {"text", rt::Any("1.25"), 1.25},
      {"bad text", rt::Any("x"), -1},
      {"int16", rt::Any::I16(-3), -3},
      {"int", rt::Any(7), 7},
      {"float32", rt::Any(0.5f), 0.5},
      {"uint8", rt::Any::U8(5), -1},
      {"uint", rt::Any(5u), -1},
      {"bool", rt::Any(true), -1},
      {"time", rt::Any(rt::Time::Unix(5)), -1},
      {"none", rt::Any(), -1},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(GetFloat64Value(c.v, -1), c.want) << c.name;
}

TEST(Values, GetIdxIntValFromVars) {
  // Index 1 reaches the text "2.5", which is rounded as in GetInt64Value and gives 3.
  const rt::Any lst(rt::List{1, "2.5"});
  EXPECT_EQ(GetIdxIntValFromVars(lst, 1, -1), 3);
  EXPECT_EQ(GetIdxIntValFromVars(lst, 2, -1), -1);
  EXPECT_EQ(GetIdxIntValFromVars(lst, -1, -1), -1);
  // The text alone would convert to 1, but it is not a list, so the default comes back.
  EXPECT_EQ(GetIdxIntValFromVars(rt::Any("1"), 0, -1), -1);
}

TEST(Values, EscapeExUrlByMode) {
  const std::string reserved = "$&+,/:;=?@";
  const struct {
    int mode;
    std::string in, want;
  } cases[] = {
      {3, "a b/c?d", "a+b%2Fc%3Fd"},
      {1, "a b/c?d", "a%20b/c%3Fd"},
      {1, reserved, "$&+,/:;=%3F@"},
      {2, reserved, "$&+,%2F%3A;=?%40"},
      {3, reserved, "%24%26%2B%2C%2F%3A%3B%3D%3F%40"},
      {4, reserved + " ", reserved + "%20"},
      {0, reserved + " ", "%24%26%2B%2C%2F%3A%3B%3D%3F%40%20"},
      {4, "Az09-._~é!", "Az09-._~%C3%A9%21"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeExUrl(c.in, c.mode), c.want) << c.mode << " " << c.in;
  // Mode 3 is query-component escaping.
  for (std::string s : {"a b+c/é", "k=v&x=1", "~!*'()"}) {
    EXPECT_EQ(EscapeExUrl(s, 3), dedure::QueryEscape(s)) << s;
  }
}

TEST(Values, TrimUtf8BufKeepsWholeValidCharacters) {
  // Some literals are split in two because a hexadecimal escape takes every hex digit that
  // follows: "\x80A" would be one escape, not a byte and a letter. In the "中文" row each character
  // takes three bytes, so the second would end at 6, past the limit of 5, and is left out whole.
  const struct {
    std::string in;
    int limit;
    std::string want;
  } cases[] = {
      {"aé", 2, "a"},
      {"aé", 3, "aé"},
      {"\x80"
       "A",
       5, "A"},         // a stray continuation byte is skipped
      {"\xC3", 5, ""},  // "é" without its last byte
      {"\xE4\xB8"
       "a",
       5, "a"},  // a cut-short sequence is skipped byte by byte
      {"\xED\xA0\x80"
       "b",
       5, "b"},             // an encoded surrogate is invalid
      {"\xC0\xAF", 5, ""},  // an overlong form is invalid
      {"中文", 5, "中"},
      {"a\xEF\xBF\xBD", 4, "a\xEF\xBF\xBD"},  // a real U+FFFD is valid
      {"abc", 0, ""},
      {"abc", -1, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TrimUtf8Buf(c.in, c.limit), c.want) << c.in << " " << c.limit;
}

TEST(Values, VarListFillsAndCycles) {
  VarList lst = NewVarList();
  EXPECT_TRUE(lst.GetValueCycle(3).IsNone());  // empty: no value, no division by zero
  VarList& same = lst.RandVars(3, [](int i) { return rt::Any(i * 10); });
  EXPECT_EQ(&same, &lst);
  EXPECT_EQ(lst.lst, (rt::List{0, 10, 20}));
  // 4 modulo 3 is 1, so the second value comes back.
  EXPECT_EQ(lst.GetValueCycle(4), rt::Any(10));
  EXPECT_EQ(lst.GetValueCycle(2), rt::Any(20));
  EXPECT_THROW(lst.GetValueCycle(-1), rt::Fault);
  // Filling again replaces the three values; appending would leave four.
  lst.RandVars(1, [](int) { return rt::Any("x"); });
  EXPECT_EQ(lst.lst.size(), 1u);
}

}  // namespace
}  // namespace utils
