/*
 * Compares the float text of AppendFloat with that of std::to_chars in fixed form, first on chosen
 * edge values and then on 100000 generated ones. The generated values rotate through four groups,
 * so that both the quick path and the fallback to the general conversion are reached.
 */
#include "zubsvalue/scalar_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace zubsvalue::internal {
namespace {

// The general conversion the float text is defined by.
std::string Reference(double v) {
  // Named first because std::to_chars spells these values differently, as "nan" and "inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[kFloatTextMax];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, end);
}

std::string Text(double v) {
  std::string s;
  AppendFloat(s, v);
  return s;
}

// The quick path for values with few decimals must give exactly the text of
// the general conversion, also at its limits.
TEST(ScalarTextTest, FloatTextMatchesTheGeneralConversion) {
  // The values around 1125899906842624 (2^50) straddle the quick path's limit, and
  // 0.30000000000000004 needs more than its 12 decimals.
  const double fixed[] = {0.0,
                          -0.0,
                          1.0,
                          -1.5,
                          0.1,
                          0.5,
                          100,
                          1e21,
                          1e-7,
                          0.000123,
                          31.23456789,
                          121.456789123,
                          0.30000000000000004,
                          1125899906842623.0,
                          1125899906842624.0,
                          112589990684262.38,
                          9007199254740993.0,
                          5e-324,
                          std::numeric_limits<double>::max(),
                          std::numeric_limits<double>::min(),
                          std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
  // The bit pattern identifies the failing value exactly, even for NaN or negative zero.
  for (double v : fixed) EXPECT_EQ(Text(v), Reference(v)) << std::bit_cast<uint64_t>(v);

  uint64_t state = 99;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Drops the low bits, the least random ones of such a generator, and leaves 53.
    return state >> 11;
  };
  char buf[64];
  for (int i = 0; i < 100000; ++i) {
    double v;
    switch (i % 4) {
      case 0: {  // a decimal text with 0 to 14 decimals, read back
        // 13 and 14 decimals go beyond what the quick path tries.
        const int decimals = static_cast<int>(next() % 15);
        const double mag = std::pow(10.0, static_cast<double>(next() % 12)) * (next() % 100000);
        std::snprintf(buf, sizeof buf, "%.*f", decimals,
                      (next() % 2 ? -1 : 1) * mag / std::pow(10.0, decimals));
        v = std::strtod(buf, nullptr);
        break;
      }
      case 1:  // any bit pattern
        // A draw has only 53 bits, so a second one fills the lower 11.
        v = std::bit_cast<double>(next() << 11 | next() % 2048);
        break;
      case 2:  // near the 2^50 limit
        // One step below or above 2^50 / 10^k, for k from 0 to 12.
        v = std::nextafter(1125899906842624.0 / std::pow(10.0, static_cast<double>(next() % 13)),
                           next() % 2 ? 0.0 : 1e300);
        break;
      default:  // a 32-bit float widened
        // Widening exposes long tails: 0.1f becomes 0.10000000149011612.
        v = static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(next())));
        break;
    }
    // Stops at the first mismatch instead of reporting thousands.
    ASSERT_EQ(Text(v), Reference(v)) << std::bit_cast<uint64_t>(v);
  }
}

}  // namespace
}  // namespace zubsvalue::internal
