#include "ZubCommonLib/fastnum.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace zubcommonlib {
namespace {

TEST(ParseInt64Test, AcceptedTexts) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"12", 12},
      {"-7", -7},
      {"007", 7},
      {"-0", 0},
      {"123456789012345678", 123456789012345678},    // 18 digits: fast path
      {"-12345678901234567", -12345678901234567},    // 18 characters with the minus
      {"1234567890123456789", 1234567890123456789},  // 19 characters: standard conversion
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    auto [v, err] = ParseInt64(c.text);
    EXPECT_FALSE(err) << c.text << ": " << err.Message();
    EXPECT_EQ(v, c.want) << c.text;
    int64_t fast = -1;
    EXPECT_TRUE(TryParseInt64(c.text, &fast)) << c.text;
    EXPECT_EQ(fast, c.want) << c.text;
  }
}

TEST(ParseInt64Test, RejectedTextsAndTheirMessages) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "cannot parse int64 from empty string"},
      {"-", "cannot parse int64 from \"-\""},
      {"+5", "cannot parse int64 from \"+5\""},
      {" 5", "cannot parse int64 from \" 5\""},
      {"-x", "cannot parse int64 from \"-x\""},
      {"12a", "unparsed tail left after parsing int64 form \"12a\": \"a\""},
      {"1_000", "unparsed tail left after parsing int64 form \"1_000\": \"_000\""},
      {"12.5", "unparsed tail left after parsing int64 form \"12.5\": \".5\""},
      {"9223372036854775808",
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809",
       "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
      {"1234567890123456789x",
       "strconv.ParseInt: parsing \"1234567890123456789x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto [v, err] = ParseInt64(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(v, 0) << c.text;
    int64_t fast = 0;
    EXPECT_FALSE(TryParseInt64(c.text, &fast)) << c.text;
  }
}

TEST(ParseFloatTest, AcceptedTexts) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"1.5", 1.5},
      {"-0.25e2", -25},
      {"1.e3", 1000},
      {"1e5", 1e5},
      {"2E-3", 2e-3},
      {"42", 42},
      {"1e300", 1e300},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"-1e400", -std::numeric_limits<double>::infinity()},
      {"1e-400", 0},
      {"Inf", std::numeric_limits<double>::infinity()},
      {"+inf", std::numeric_limits<double>::infinity()},
      {"-INF", -std::numeric_limits<double>::infinity()},
      // Long mantissas go to the correctly rounding conversion.
      {"0.1234567890123456789012", 0.1234567890123456789012},
      {"12345678901234567890", 12345678901234567890.0},
      {"99999999999999999999e400", std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    auto [v, err] = ParseFloat(c.text);
    EXPECT_FALSE(err) << c.text << ": " << err.Message();
    EXPECT_EQ(v, c.want) << c.text;
  }
  for (const char* text : {"nan", "NaN", "-nan", "+NAN"}) {
    auto [v, err] = ParseFloat(text);
    EXPECT_FALSE(err) << text;
    EXPECT_EQ(std::bit_cast<uint64_t>(v), 0x7FF8000000000001ULL) << text;
  }
  EXPECT_TRUE(std::signbit(ParseFloat("-0").value));
}

TEST(ParseFloatTest, RejectedTextsAndTheirMessages) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "cannot parse float64 from empty string"},
      {"-", "cannot parse float64 from \"-\""},
      {"1.", "cannot parse fractional part in \"1.\""},
      {".5", "unparsed tail left after parsing float64 from \".5\": \".5\""},
      {"+1.5", "unparsed tail left after parsing float64 from \"+1.5\": \"1.5\""},
      {"infinity", "unparsed tail left after parsing float64 from \"infinity\": \"infinity\""},
      {"abc", "unparsed tail left after parsing float64 from \"abc\": \"abc\""},
      {"1e5x", "cannot parse float64 from \"1e5x\""},
      {"1x", "cannot parse float64 from \"1x\""},
      {"1.5.2", "cannot parse float64 from \"1.5.2\""},
      {"1e", "cannot parse exponent in \"1e\""},
      {"1e+", "cannot parse exponent in \"1e+\""},
      {"1ex", "cannot parse exponent in \"1ex\""},
      {"1e400x", "cannot parse float64 from \"1e400x\""},
      {"0.1234567890123456789x",
       "cannot parse mantissa in \"0.1234567890123456789x\": strconv.ParseFloat: parsing "
       "\"0.1234567890123456789x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto [v, err] = ParseFloat(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(v, 0) << c.text;
  }
}

TEST(ParseFloatTest, StrToFloatDefFallsBackOnlyOnFailure) {
  EXPECT_EQ(StrToFloatDef("abc", 7), 7);
  EXPECT_EQ(StrToFloatDef("", 7), 7);
  EXPECT_EQ(StrToFloatDef("2.5", 7), 2.5);
  EXPECT_EQ(StrToFloatDef("1e400", 7), std::numeric_limits<double>::infinity());
}

TEST(ParseFloatTest, Pow10MatchesTheStandardTable) {
  EXPECT_EQ(Pow10(0), 1);
  EXPECT_EQ(Pow10(22), 1e22);
  EXPECT_EQ(Pow10(-5), 1e-5);
  EXPECT_EQ(Pow10(309), std::numeric_limits<double>::infinity());
  EXPECT_EQ(Pow10(-324), 0);
}

}  // namespace
}  // namespace zubcommonlib
