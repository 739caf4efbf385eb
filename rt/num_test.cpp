/*
 * Pins the values, message texts and tags of the number parsers, and the output of the formatters
 * and conversions. The larger tests walk a table of inputs with expected results, and the parser
 * tables compare both value and message, so the value returned beside an error is fixed too. A
 * round-trip test joins FormatFloat and ParseFloat over generated values. The remaining tests
 * check limits, rounding ties, untouched outputs and wrap-around at the edges of the types.
 */
#include "rt/num.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "rt/fault.h"

namespace rt {
namespace {

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

// One call of ParseInt with its expected result. On failure value is still compared: 0, or the
// limit of the bit size for a range error.
struct IntCase {
  std::string text;
  int base;
  int bits;
  int64_t value;
  std::string err;  // exact message; empty for success
};

// Messages are compared in full because callers may show them. The rows also fix which fault is
// reported when a text has two, such as an overflow followed by a bad character.
TEST(ParseIntTest, AcceptsAndRejectsWithExactTexts) {
  const IntCase cases[] = {
      {"0", 10, 64, 0, ""},
      {"+1", 10, 64, 1, ""},
      {"-17", 10, 64, -17, ""},
      {"zz", 36, 64, 1295, ""},
      {"1F", 16, 64, 31, ""},
      {" 1", 10, 64, 0, R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"1 ", 10, 64, 0, R"(strconv.ParseInt: parsing "1 ": invalid syntax)"},
      {"", 10, 64, 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"-", 10, 64, 0, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"+-1", 10, 64, 0, R"(strconv.ParseInt: parsing "+-1": invalid syntax)"},
      {"12a", 10, 64, 0, R"(strconv.ParseInt: parsing "12a": invalid syntax)"},
      // Base prefixes with base 0 only.
      {"0x1F", 0, 64, 31, ""},
      {"0X1f", 0, 64, 31, ""},
      {"-0x10", 0, 64, -16, ""},
      {"0x1F", 16, 64, 0, R"(strconv.ParseInt: parsing "0x1F": invalid syntax)"},
      {"0o17", 0, 64, 15, ""},
      {"017", 0, 64, 15, ""},
      {"0b101", 0, 64, 5, ""},
      {"0", 0, 64, 0, ""},
      {"08", 0, 64, 0, R"(strconv.ParseInt: parsing "08": invalid syntax)"},
      {"0x", 0, 64, 0, R"(strconv.ParseInt: parsing "0x": invalid syntax)"},
      // Underscores: between digits or after a prefix, base 0 only.
      {"1_000", 0, 64, 1000, ""},
      {"-1_0", 0, 64, -10, ""},
      {"0x_1F", 0, 64, 31, ""},
      {"1_000", 10, 64, 0, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"_1", 0, 64, 0, R"(strconv.ParseInt: parsing "_1": invalid syntax)"},
      {"1__0", 0, 64, 0, R"(strconv.ParseInt: parsing "1__0": invalid syntax)"},
      {"1_", 0, 64, 0, R"(strconv.ParseInt: parsing "1_": invalid syntax)"},
      // Ranges clamp to the limit of the bit size.
      {"127", 10, 8, 127, ""},
      {"-128", 10, 8, -128, ""},
      {"128", 10, 8, 127, R"(strconv.ParseInt: parsing "128": value out of range)"},
      {"-129", 10, 8, -128, R"(strconv.ParseInt: parsing "-129": value out of range)"},
      {"9223372036854775807", 10, 0, kI64Max, ""},
      {"-9223372036854775808", 10, 64, kI64Min, ""},
      {"9223372036854775808", 10, 64, kI64Max,
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 10, 64, kI64Min,
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      // Digits are read left to right: the overflow is found before the 'x'.
      {"99999999999999999999x", 10, 64, kI64Max,
       R"(strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
      // Bad arguments.
      {"1", 1, 64, 0, R"(strconv.ParseInt: parsing "1": invalid base 1)"},
      {"-1", 37, 64, 0, R"(strconv.ParseInt: parsing "-1": invalid base 37)"},
      {"1", 10, 65, 0, R"(strconv.ParseInt: parsing "1": invalid bit size 65)"},
      // Go-style quoting of the text in the message.
      {"a\"\\\x01\xff\n\t中\u00a0", 10, 64, 0,
       R"(strconv.ParseInt: parsing "a\"\\\x01\xff\n\t中\u00a0": invalid syntax)"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure report, since the assertions inside the loop share the same
    // source lines.
    SCOPED_TRACE(c.text + " base " + std::to_string(c.base) + " bits " + std::to_string(c.bits));
    IntResult r = ParseInt(c.text, c.base, c.bits);
    EXPECT_EQ(r.value, c.value);
    // A successful parse must have an empty message, so this also catches an unexpected error.
    EXPECT_EQ(r.err.Message(), c.err);
  }
}

TEST(ParseIntTest, ErrorTagsTellSyntaxFromRange) {
  EXPECT_EQ(ParseInt("x", 10, 64).err.Tag(), kNumSyntaxTag);
  // 300 exceeds even the unsigned 8-bit limit, so the error starts in the unsigned parser and its
  // tag must survive the signed one.
  EXPECT_EQ(ParseInt("300", 10, 8).err.Tag(), kNumRangeTag);
  EXPECT_EQ(ParseUint("300", 10, 8).err.Tag(), kNumRangeTag);
  // The base is refused before the digits are read, so a valid digit does not help.
  EXPECT_EQ(ParseInt("1", 99, 8).err.Tag(), kNumArgumentTag);
}

// Covers what differs from ParseInt: the full unsigned range, and a sign being a syntax error even
// when it is "+".
TEST(ParseUintTest, AcceptsAndRejectsWithExactTexts) {
  const struct {
    std::string text;
    int base, bits;
    uint64_t value;
    std::string err;
  } cases[] = {
      {"18446744073709551615", 10, 64, UINT64_MAX, ""},
      {"0xFF", 0, 8, 255, ""},
      {"18446744073709551616", 10, 64, UINT64_MAX,
       R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
      {"256", 10, 8, 255, R"(strconv.ParseUint: parsing "256": value out of range)"},
      {"+1", 10, 64, 0, R"(strconv.ParseUint: parsing "+1": invalid syntax)"},
      {"-1", 10, 64, 0, R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    UintResult r = ParseUint(c.text, c.base, c.bits);
    // For range errors this is the largest value of the bit size, such as 255 for 8 bits.
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.err.Message(), c.err);
  }
}

// Atoi shares its parser with ParseInt, so the tests concentrate on the fixed base and on the name
// in the messages.
TEST(AtoiTest, DecimalOnlyWithItsOwnName) {
  EXPECT_EQ(Atoi("-42").value, -42);
  EXPECT_TRUE(Atoi("+42").err.ok());
  // Base 10 is fixed rather than detected, so a prefix is refused at the x, and an underscore in
  // the same way.
  EXPECT_EQ(Atoi("0x10").err.Message(), R"(strconv.Atoi: parsing "0x10": invalid syntax)");
  EXPECT_EQ(Atoi("1_0").err.Message(), R"(strconv.Atoi: parsing "1_0": invalid syntax)");
  // One above the largest int64, so the value is clamped while the error still carries the name
  // Atoi.
  IntResult big = Atoi("9223372036854775808");
  EXPECT_EQ(big.value, kI64Max);
  EXPECT_EQ(big.err.Message(),
            R"(strconv.Atoi: parsing "9223372036854775808": value out of range)");
}

// One call of ParseFloat. The expected value is a double even for 32-bit rows, because the parser
// returns the float widened.
struct FloatCase {
  std::string text;
  int bits;
  double value;
  std::string err;  // exact message; empty for success
};

// Several rows sit on rounding ties. 16777217 is 2^24 + 1, halfway between two floats, and goes to
// the even 2^24. The hex row ending in 18 is one and a half steps of 2^-52 above 1 and goes up to
// two steps, 1 + 2^-51.
TEST(ParseFloatTest, AcceptsAndRejectsWithExactTexts) {
  const double inf = std::numeric_limits<double>::infinity();
  const FloatCase cases[] = {
      {"1.5", 64, 1.5, ""},
      {"-0.25e2", 64, -25, ""},
      {"+1.5", 64, 1.5, ""},
      {"1.", 64, 1, ""},
      {".5", 64, 0.5, ""},
      {"1E-3", 64, 0.001, ""},
      {"1e+3", 64, 1000, ""},
      {"007", 64, 7, ""},
      {"0.1234567890123456789012", 64, 0.1234567890123456789012, ""},
      // Hex mantissas need a binary exponent.
      {"0x1p-2", 64, 0.25, ""},
      {"0X1.8P1", 64, 3, ""},
      {"-0x.8p1", 64, -1, ""},
      {"0x1", 64, 0, R"(strconv.ParseFloat: parsing "0x1": invalid syntax)"},
      {"0x", 64, 0, R"(strconv.ParseFloat: parsing "0x": invalid syntax)"},
      // Hex rounding is to nearest, ties to even.
      {"0x1.00000000000008p0", 64, 1, ""},
      {"0x1.00000000000018p0", 64, 1 + 0x1p-51, ""},
      // Underscores between digits and after a prefix.
      {"1_000.5", 64, 1000.5, ""},
      {"1_23.50_0_0e+1_2", 64, 1.235e14, ""},
      {"0x_1p0", 64, 1, ""},
      {"_1", 64, 0, R"(strconv.ParseFloat: parsing "_1": invalid syntax)"},
      {"1__0", 64, 0, R"(strconv.ParseFloat: parsing "1__0": invalid syntax)"},
      {"1_.5", 64, 0, R"(strconv.ParseFloat: parsing "1_.5": invalid syntax)"},
      {"1e_5", 64, 0, R"(strconv.ParseFloat: parsing "1e_5": invalid syntax)"},
      // Names, any case; only the infinities take a sign.
      {"inf", 64, inf, ""},
      {"+INF", 64, inf, ""},
      {"-Infinity", 64, -inf, ""},
      {"infin", 64, 0, R"(strconv.ParseFloat: parsing "infin": invalid syntax)"},
      {"-nan", 64, 0, R"(strconv.ParseFloat: parsing "-nan": invalid syntax)"},
      // Malformed texts.
      {"", 64, 0, R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {" 1", 64, 0, R"(strconv.ParseFloat: parsing " 1": invalid syntax)"},
      {"1e", 64, 0, R"(strconv.ParseFloat: parsing "1e": invalid syntax)"},
      {"1e5x", 64, 0, R"(strconv.ParseFloat: parsing "1e5x": invalid syntax)"},
      {".", 64, 0, R"(strconv.ParseFloat: parsing ".": invalid syntax)"},
      {"-", 64, 0, R"(strconv.ParseFloat: parsing "-": invalid syntax)"},
      {"e5", 64, 0, R"(strconv.ParseFloat: parsing "e5": invalid syntax)"},
      {"1.2.3", 64, 0, R"(strconv.ParseFloat: parsing "1.2.3": invalid syntax)"},
      // Overflow is an error with an infinity; underflow rounds to zero.
      {"1e400", 64, inf, R"(strconv.ParseFloat: parsing "1e400": value out of range)"},
      {"-1e400", 64, -inf, R"(strconv.ParseFloat: parsing "-1e400": value out of range)"},
      {"0x1p1024", 64, inf, R"(strconv.ParseFloat: parsing "0x1p1024": value out of range)"},
      {"1e400x", 64, 0, R"(strconv.ParseFloat: parsing "1e400x": invalid syntax)"},
      {"1e-400", 64, 0, ""},
      {"0x1p-1080", 64, 0, ""},
      {"0e99999", 64, 0, ""},
      // 32 bits: rounded once, straight to float.
      {"0.1", 32, static_cast<double>(0.1f), ""},
      {"16777217", 32, 16777216, ""},
      {"3.4028235e38", 32, static_cast<double>(std::numeric_limits<float>::max()), ""},
      {"1e39", 32, inf, R"(strconv.ParseFloat: parsing "1e39": value out of range)"},
      {"1e-50", 32, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " bits " + std::to_string(c.bits));
    FloatResult r = ParseFloat(c.text, c.bits);
    // Exact comparison is intended, as parsing is correctly rounded. It treats -0.0 and 0.0 as
    // equal and never matches NaN, so those cases are checked after the loop.
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.err.Message(), c.err);
  }
  EXPECT_TRUE(std::isnan(ParseFloat("NaN").value));
  EXPECT_TRUE(std::isnan(ParseFloat("nan").value));
  // An underflowing negative number must keep its sign, which the table could not show.
  EXPECT_TRUE(std::signbit(ParseFloat("-1e-400").value));
  // Overflow must carry the range tag, as it does for integers.
  EXPECT_EQ(ParseFloat("1e400").err.Tag(), kNumRangeTag);
}

// The spellings form a fixed list and not a case-insensitive match.
TEST(ParseBoolTest, AcceptsTheTwelveSpellingsOnly) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    BoolResult r = ParseBool(t);
    EXPECT_TRUE(r.value && r.err.ok()) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    BoolResult r = ParseBool(f);
    EXPECT_TRUE(!r.value && r.err.ok()) << f;
  }
  // Near misses: mixed case outside the list, and blanks before or after a valid word.
  for (const char* bad : {"", "yes", "TRUe", " 1", "true "}) {
    BoolResult r = ParseBool(bad);
    // The value on failure equals a parsed false, so only the error tells the two apart.
    EXPECT_FALSE(r.value);
    // None of these inputs needs escaping, so plain quotes around the text match what the parser
    // writes.
    EXPECT_EQ(r.err.Message(),
              std::string("strconv.ParseBool: parsing \"") + bad + "\": invalid syntax");
  }
}

// Covers zero, digits above 9, and the extreme values whose magnitude or length is hardest to get
// right.
TEST(FormatIntTest, BasesAndLimits) {
  EXPECT_EQ(FormatInt(0, 10), "0");
  EXPECT_EQ(FormatInt(-255, 16), "-ff");
  EXPECT_EQ(FormatInt(35, 36), "z");
  EXPECT_EQ(FormatInt(5, 2), "101");
  // The magnitude 2^63 does not fit in int64_t, so a plain negation would overflow.
  EXPECT_EQ(FormatInt(kI64Min, 10), "-9223372036854775808");
  // A one and 63 zeros fill the 64-character digit buffer completely; the sign is added outside
  // it.
  EXPECT_EQ(FormatInt(kI64Min, 2), "-1" + std::string(63, '0'));
  EXPECT_EQ(FormatUint(UINT64_MAX, 16), "ffffffffffffffff");
  EXPECT_EQ(Itoa(-7), "-7");
  // One below and one above the allowed bases, through each of the two functions.
  EXPECT_THROW(FormatInt(1, 1), Fault);
  EXPECT_THROW(FormatUint(1, 37), Fault);
}

// Rows pair the shortest form with explicit precision. The double nearest 1e23 prints as 1e+23
// when shortest, but its exact value shows as 99999999999999991611392 with 'f' and precision 0.
TEST(FormatFloatTest, Layouts) {
  const double inf = std::numeric_limits<double>::infinity();
  // bits decides which type the shortest digits must identify: 0.1 in 32 bits prints as 0.1, while
  // the same float taken as a double needs 0.10000000149011612.
  const struct {
    double f;
    char fmt;
    int prec, bits;
    std::string want;
  } cases[] = {
      // Shortest 'g' switches to exponent form from 1e+06 on and below 1e-4.
      {1e6, 'g', -1, 64, "1e+06"},
      {100000, 'g', -1, 64, "100000"},
      {1234567, 'g', -1, 64, "1.234567e+06"},
      {0.1, 'g', -1, 64, "0.1"},
      {0.0001, 'g', -1, 64, "0.0001"},
      {0.00001, 'g', -1, 64, "1e-05"},
      {1e23, 'g', -1, 64, "1e+23"},
      {1e300, 'e', -1, 64, "1e+300"},
      {0, 'g', -1, 64, "0"},
      {-0.0, 'g', -1, 64, "-0"},
      {0, 'e', -1, 64, "0e+00"},
      {1.5, 'e', -1, 64, "1.5e+00"},
      {1.5, 'E', -1, 64, "1.5E+00"},
      {1e6, 'G', -1, 64, "1E+06"},
      {1e21, 'f', -1, 64, "1000000000000000000000"},
      {-0.000123, 'f', -1, 64, "-0.000123"},
      // Explicit precision: exact decimal value, ties to even.
      {123.456, 'f', 2, 64, "123.46"},
      {2.5, 'f', 0, 64, "2"},
      {1e23, 'f', 0, 64, "99999999999999991611392"},
      {1, 'e', 3, 64, "1.000e+00"},
      {1234567, 'g', 3, 64, "1.23e+06"},
      {1e6, 'g', 3, 64, "1e+06"},
      {100, 'g', 3, 64, "100"},
      {1.5, 'g', 10, 64, "1.5"},
      {0.000123, 'g', 2, 64, "0.00012"},
      {0.5, 'g', 0, 64, "0.5"},
      // 32 bits: shortest digits of the float.
      {0.1, 'g', -1, 32, "0.1"},
      {static_cast<double>(0.1f), 'g', -1, 64, "0.10000000149011612"},
      {1e300, 'g', -1, 32, "+Inf"},
      // Specials and unknown formats.
      {std::nan(""), 'g', -1, 64, "NaN"},
      {inf, 'f', 2, 64, "+Inf"},
      {-inf, 'e', -1, 64, "-Inf"},
      {1.5, 'x', -1, 64, "%x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.f, c.fmt, c.prec, c.bits), c.want);
  }
  // Only 32 and 64 are accepted; another size is a fault and not an error result.
  EXPECT_THROW(FormatFloat(1, 'g', -1, 16), Fault);
}

// Shortest output in every layout reads back to the same value.
TEST(FormatFloatTest, ShortestRoundTrips) {
  // A fixed start makes each run test the same values, so a failure can be reproduced.
  uint64_t x = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 4000; ++i) {
    // Unsigned arithmetic wraps modulo 2^64, so this step is well defined.
    x = x * 6364136223846793005u + 1442695040888963407u;
    double f;
    // Uses the 64 bits directly as a double, which spreads the values over very different
    // magnitudes and both signs. Copying bytes avoids an invalid pointer cast.
    std::memcpy(&f, &x, sizeof f);
    // Infinities and NaN are written as names, and NaN would never compare equal.
    if (!std::isfinite(f)) continue;
    for (char fmt : {'g', 'e', 'f'}) {
      const std::string s = FormatFloat(f, fmt, -1, 64);
      FloatResult r = ParseFloat(s);
      // ASSERT stops at the first failure instead of repeating it for thousands of values; the
      // text is printed to show which one failed.
      ASSERT_TRUE(r.err.ok()) << s;
      ASSERT_EQ(r.value, f) << s;
    }
    // The shifted part is below 2^24 and so exact as a float; the small term adds a fraction where
    // the precision allows one.
    const float g = static_cast<float>(i) * 1.37e-3f + static_cast<float>(x >> 40);
    // The text has to be read back with 32 bits too. Its digits identify a float only, and read as
    // a double they may give a different value.
    FloatResult r = ParseFloat(FormatFloat(g, 'g', -1, 32), 32);
    ASSERT_EQ(r.value, static_cast<double>(g));
  }
}

TEST(FloatConversionTest, ChecksRangeAndRounds) {
  // 42 is a marker no conversion here produces, so an unwanted write to the output would show.
  int64_t v = 42;
  EXPECT_TRUE(FloatToInt64(1.9, &v));
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(FloatToInt64(-1.9, &v));
  EXPECT_EQ(v, -1);
  // -2^63 is exactly the smallest int64 and must pass, while +2^63 below is one past the largest
  // and must not.
  EXPECT_TRUE(FloatToInt64(-0x1p63, &v));
  EXPECT_EQ(v, kI64Min);
  v = 42;
  EXPECT_FALSE(FloatToInt64(0x1p63, &v));
  EXPECT_FALSE(FloatToInt64(std::nan(""), &v));
  EXPECT_FALSE(FloatToInt64(-std::numeric_limits<double>::infinity(), &v));
  // Still the marker after three refused conversions, which proves that failure leaves the output
  // untouched.
  EXPECT_EQ(v, 42);

  // NaN has no nearest limit, so it gives 0 rather than either end.
  EXPECT_EQ(FloatToInt64Saturating(std::nan("")), 0);
  EXPECT_EQ(FloatToInt64Saturating(1e300), kI64Max);
  EXPECT_EQ(FloatToInt64Saturating(-1e300), kI64Min);
  EXPECT_EQ(FloatToInt64Saturating(-7.9), -7);

  EXPECT_EQ(RoundHalfAwayFromZero(2.5), 3);
  EXPECT_EQ(RoundHalfAwayFromZero(-2.5), -3);
  // The largest double below 0.5. Adding 0.5 and rounding down would give 1, because that sum
  // rounds up to 1.0.
  EXPECT_EQ(RoundHalfAwayFromZero(0.49999999999999994), 0);
  EXPECT_EQ(RoundHalfAwayFromZero(-1.4), -1);

  EXPECT_EQ(NarrowToFloat(1e300), std::numeric_limits<float>::infinity());
  EXPECT_EQ(NarrowToFloat(-1e300), -std::numeric_limits<float>::infinity());
  // 2^128 - 2^104 is the largest finite float. The next line is the halfway point above it, where
  // rounding to even goes to infinity.
  EXPECT_EQ(NarrowToFloat(0x1p128 - 0x1p104), std::numeric_limits<float>::max());
  EXPECT_EQ(NarrowToFloat(0x1p128 - 0x1p103), std::numeric_limits<float>::infinity());
}

TEST(WrapArithmeticTest, WrapsModuloTheWidth) {
  // Evaluated at compile time, where signed overflow would be an error, so this also proves that
  // the addition itself does not overflow.
  static_assert(WrapAdd<int32_t>(INT32_MAX, 1) == INT32_MIN);
  EXPECT_EQ(WrapAdd<int64_t>(kI64Max, 1), kI64Min);
  EXPECT_EQ(WrapSub<int64_t>(kI64Min, 1), kI64Max);
  EXPECT_EQ(WrapSub<int32_t>(INT32_MIN, 1), INT32_MAX);
  // The exact product is 2^32, which is 0 modulo 2^32.
  EXPECT_EQ(WrapMul<int32_t>(0x10000, 0x10000), 0);
  EXPECT_EQ(WrapMul<int32_t>(-3, 7), -21);
  // Negating the smallest value gives 2^63, which wraps back to the smallest value.
  EXPECT_EQ(WrapMul<int64_t>(kI64Min, -1), kI64Min);
  // For 16 bits the unsigned factors are 32768 and 65535. Their product 0x7FFF8000 keeps the low
  // half 0x8000, which is -32768.
  EXPECT_EQ(WrapMul<int16_t>(-32768, -1), -32768);
  // (2^32 + 1)^2 is 2^64 + 2^33 + 1; dropping 2^64 leaves 0x200000001.
  EXPECT_EQ(WrapMul<int64_t>(0x100000001, 0x100000001), 0x200000001);
}

}  // namespace
}  // namespace rt
