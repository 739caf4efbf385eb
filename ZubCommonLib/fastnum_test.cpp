/*
 * Checks the decimal parsers against fixed tables of texts and against std::from_chars. Every
 * integer text goes through both ParseInt64 and TryParseInt64, which must accept and refuse the
 * same ones. Refused texts are matched by their whole message, so a change of wording in the
 * parsers fails here too. Where rounding or the sign of zero matters, doubles are compared by
 * their bits, not by value. The tests share no state and can run in any order.
 */
#include "ZubCommonLib/fastnum.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

namespace zubcommonlib {
namespace {

// The texts lie on both sides of the point where ParseInt64 hands over, after 18 characters with
// the minus counted, and reach both ends of int64_t. There TryParseInt64 relies on a limit that is
// one larger for negative numbers: 2^63 against 2^63-1.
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
    // Starts at a value no case expects, so a call that answers true without storing a result is
    // noticed, even for "0".
    int64_t fast = -1;
    EXPECT_TRUE(TryParseInt64(c.text, &fast)) << c.text;
    EXPECT_EQ(fast, c.want) << c.text;
  }
}

// The message shows which path refused the text: "12a" stops in the digit loop and reports its
// tail, while "1234567890123456789x" is handed over at its 19th digit, before the "x" is seen, and
// gets the standard conversion's syntax error.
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
    // For "9223372036854775808" the last digit is refused before it is added: 922337203685477580
    // is above (2^63-1 - 8) / 10 = 922337203685477579, so the accumulator never wraps.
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
    // Comparing by value is enough for infinities and ordinary numbers, but a NaN equals nothing
    // and -0 equals 0, so those two are checked separately below.
    EXPECT_EQ(v, c.want) << c.text;
  }
  // The minus is dropped for a NaN: all four spellings must give the same bits.
  for (const char* text : {"nan", "NaN", "-nan", "+NAN"}) {
    auto [v, err] = ParseFloat(text);
    EXPECT_FALSE(err) << text;
    EXPECT_EQ(std::bit_cast<uint64_t>(v), 0x7FF8000000000001ULL) << text;
  }
  EXPECT_TRUE(std::signbit(ParseFloat("-0").value));
}

// The nearest double, as the correctly rounding std::from_chars gives it.
uint64_t NearestBits(std::string_view text) {
  double v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // EXPECT, since the ASSERT macros return without a value and cannot be used in a function that
  // returns one.
  EXPECT_EQ(ec, std::errc()) << text;
  // std::from_chars also succeeds on a mere prefix, so the end pointer has to show that the whole
  // text was read.
  EXPECT_EQ(ptr, text.data() + text.size()) << text;
  return std::bit_cast<uint64_t>(v);
}

// The cases cover each route to a result. "922365358975E-5" is one division by 10^5; "3e23" has a
// power above 22 and goes to std::from_chars; "8.98846567431158e307" passes 300 in its exponent
// and goes to the standard conversion. "-0.0e5" must keep its minus, which only the bits show.
TEST(ParseFloatTest, AnswersTheNearestDouble) {
  const char* cases[] = {
      "922365358975E-5",         // 12 digits over 10^5: once off by a step
      "-922365358975E-5",        //
      "123456789012345678e-20",  // 18 digits, beyond 2^53
      "12345678.9012345678",     // the same as a plain decimal
      "9007199254740993.0",      // 2^53 + 1: halfway, to even below
      "9007199254740995.0",      // halfway, to even above
      "9007199254740993e0",      //
      "0.30000000000000004",     // 17 digits
      "3e23",                    // a power of ten that is not exact
      "1.2345678901234567e-200",
      "9.999999999999999e22",
      "8.98846567431158e307",
      "1.7976931348623157e308",  // the largest double
      "2.2250738585072011e-308",
      "2.2250738585072012e-308",  // the smallest normal
      "4.9406564584124654e-324",  // the smallest subnormal
      "2.4703282292062328e-324",  // just above half of it
      "1.00000000000000011102230246251565404236316680908203125",  // halfway above 1
      "1.e-5",
      "0.000001e300",
      "-0.0e5",
  };
  for (const char* text : cases) {
    auto [v, err] = ParseFloat(text);
    EXPECT_FALSE(err) << text << ": " << err.Message();
    EXPECT_EQ(std::bit_cast<uint64_t>(v), NearestBits(text)) << text;
  }
}

// Texts of every accepted shape: digits before and after the point, short
// and long, with and without an exponent.
TEST(ParseFloatTest, AgreesWithTheCorrectlyRoundingConversion) {
  // A fixed seed gives the same 20000 texts on every run, so a failure can be repeated.
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&state](uint64_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a generator repeat quickly, the lowest one simply alternating, so the
    // draw uses the upper 31 bits.
    return (state >> 33) % n;
  };
  int checked = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string t;
    if (next(2) == 0) t += '-';
    // Up to 20 digits on either side of the point, so the total falls both below and above the 18
    // that the accumulator takes.
    const uint64_t int_digits = 1 + next(20);
    for (uint64_t d = 0; d < int_digits; ++d) t += static_cast<char>('0' + next(10));
    if (next(3) != 0) {
      t += '.';
      const uint64_t frac_digits = 1 + next(20);
      for (uint64_t d = 0; d < frac_digits; ++d) t += static_cast<char>('0' + next(10));
    }
    if (next(2) == 0) {
      t += next(2) == 0 ? 'e' : 'E';
      // 0 to 329 crosses both the switch at 300 and the ends of the double range.
      const uint64_t e = next(330);
      t += (next(2) == 0 ? "-" : next(2) == 0 ? "+" : "") + std::to_string(e);
    }
    double want = 0;
    const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), want);
    if (ec != std::errc()) continue;  // beyond the range: covered above
    ++checked;
    auto [v, err] = ParseFloat(t);
    ASSERT_FALSE(err) << t << ": " << err.Message();
    ASSERT_EQ(std::bit_cast<uint64_t>(v), std::bit_cast<uint64_t>(want)) << t;
  }
  // Guards the skip above: without a minimum, the test would pass even if nearly every text were
  // left out.
  EXPECT_GT(checked, 15000);
}

// Some messages depend on the order of the checks. "+1.5" loses its plus before the tail is
// reported, and "1e400x" has the rest of its exponent scanned for non-digits before the standard
// conversion is tried.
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
  // Overflow is no failure: the caller gets the infinity, not the default.
  EXPECT_EQ(StrToFloatDef("1e400", 7), std::numeric_limits<double>::infinity());
}

// 309 and -324 are the first powers outside the table range on each side, where the answer becomes
// a constant.
TEST(ParseFloatTest, Pow10MatchesTheStandardTable) {
  EXPECT_EQ(Pow10(0), 1);
  EXPECT_EQ(Pow10(22), 1e22);
  EXPECT_EQ(Pow10(-5), 1e-5);
  EXPECT_EQ(Pow10(309), std::numeric_limits<double>::infinity());
  EXPECT_EQ(Pow10(-324), 0);
}

}  // namespace
}  // namespace zubcommonlib
