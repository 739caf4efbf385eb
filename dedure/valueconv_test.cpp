/*
 * Two table-driven tests push one value per row through each conversion and print the row's name
 * on a mismatch. Each passes a default that is easy to tell from a converted value, so the tables
 * also show which inputs fall back to it.
 */
#include "dedure/valueconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "rt/error.h"

namespace dedure {
namespace {

TEST(ValueConvTest, GetInt32Value) {
  struct Case {
    const char* name;
    rt::Any value;
    int32_t want;
  };
  // A wanted 99 is the default coming back, which happens just for the two texts that do not parse
  // as a float. None, the duration and the list also fail to parse, but on the path that answers
  // 0. In the precision row 2^53 + 1 is rounded to 2^53 as a double, whose low 32 bits are 0; an
  // exact integer parse would give 1.
  const Case cases[] = {
      {"true", true, 1},
      {"false", false, 0},
      {"int", 5, 5},
      {"int64 cut to low bits", rt::Any::I64(0x100000005LL), 5},
      {"int wraps", 0x80000000LL, std::numeric_limits<int32_t>::min()},
      {"int8", rt::Any::I8(-3), -3},
      {"int32", rt::Any::I32(-7), -7},
      {"uint8 non-negative", rt::Any::U8(255), 255},
      {"uint16 non-negative", rt::Any::U16(65535), 65535},
      {"uint64 low bits", rt::Any::U64(0xFFFFFFFFULL), -1},
      {"uint32 through its text", rt::Any::U32(4294967295U), -1},
      {"uint32 small", rt::Any::U32(7), 7},
      {"float half up", 2.5, 3},
      {"float half down", -2.5, -3},
      {"float below half", 2.4999, 2},
      {"float32", 1.5f, 2},
      {"float beyond int64 clamps", 1e30, -1},
      {"NaN", std::nan(""), 0},
      {"text half", "2.5", 3},
      {"text negative half", "-2.5", -3},
      {"text exponent", "1e3", 1000},
      {"text precision", "9007199254740993", 0},  // 2^53 after float parsing
      {"text not a number", "12abc", 99},
      {"empty text", "", 99},
      {"none", nullptr, 0},
      {"time", rt::Time::Unix(1700000000), 1700000000},
      {"duration text", rt::Duration(std::chrono::seconds(1)), 0},
      {"error text", rt::Error::New("12"), 12},
      {"list text", rt::Any(rt::List{1}), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(GetInt32Value(c.value, 99), c.want) << c.name;
}

TEST(ValueConvTest, GetStrValue) {
  // POSIX writes the offset with the sign reversed, so CST-8 is eight hours ahead of UTC and Unix
  // time 0 prints as 08:00:00. The setting stays in force for the rest of the process.
  setenv("TZ", "CST-8", 1);
  tzset();
  struct Case {
    const char* name;
    rt::Any value;
    std::string want;
  };
  // The empty text must come back empty, not as the default, because only the kind decides. The
  // bytes row gives its length explicitly and holds 0xff, so it shows that bytes pass through
  // without any UTF-8 repair.
  const Case cases[] = {
      {"none", nullptr, "def"},
      {"text", "abc", "abc"},
      {"empty text", "", ""},
      {"bytes", rt::Any::FromBytes(std::string("\x01\xff", 2)), std::string("\x01\xff", 2)},
      {"int", -5, "-5"},
      {"int8", rt::Any::I8(-128), "-128"},
      {"int64", rt::Any::I64(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"uint", 5u, "def"},
      {"uint32", rt::Any::U32(5), "def"},
      {"bool", true, "def"},
      {"float", 1.5, "1.500000"},
      {"small negative float", -0.00001, "-0.000010"},
      {"large float", 1e21, "1000000000000000000000.000000"},
      {"float32", 0.1f, "0.100000"},
      {"NaN", std::nan(""), "NaN"},
      {"inf", -std::numeric_limits<double>::infinity(), "-Inf"},
      {"zero time", rt::Time(), ""},
      {"time", rt::Time::Unix(0), "1970-01-01 08:00:00"},
      {"duration", rt::Duration(1), "def"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetStrValue(c.value, "def"), c.want) << c.name;
}

}  // namespace
}  // namespace dedure
