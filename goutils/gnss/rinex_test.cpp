/*
 * Table-driven checks of the number field and the lock-time indicator, centred on the values where
 * the result changes.
 */
#include "goutils/gnss/rinex.h"

#include <gtest/gtest.h>

#include <string>

namespace gnss {
namespace {

TEST(RinexFormatFloat, FieldWidths) {
  struct Case {
    double v;
    std::string want;
  };
  // Negative zero compares equal to 0 and so gives blanks. 1234567890.5 formats to 14 characters,
  // so it gets no padding in front and the field grows to 15.
  const Case cases[] = {
      {0, std::string(14, ' ')},       {-0.0, std::string(14, ' ')},
      {-1.25, "       -1.250 "},       {20000021.4608, " 20000021.461 "},
      {0.0004, "        0.000 "},  // not 0, so written even though it shows as 0
      {123456789.5, "123456789.500 "}, {1234567890.5, "1234567890.500 "},
  };
  for (const auto& c : cases) EXPECT_EQ(RinexFormatFloat(c.v), c.want) << c.v;
}

TEST(LockTime2Indicator, PowerOfTwoSteps) {
  struct Case {
    int64_t ms;
    int want;
  };
  // Pairs such as 63 and 64 sit on both sides of a step: the top bit of 64 is bit 6, and 6 - 4 =
  // 2.
  const Case cases[] = {
      {-5, 0},      {0, 0},        {31, 0},         {32, 1},        {63, 1},      {64, 2},
      {127, 2},     {128, 3},      {1000, 5},       {262143, 13},   {262144, 14}, {524287, 14},
      {524288, 15}, {1000000, 15}, {INT64_MAX, 15}, {INT64_MIN, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(LockTime2Indicator(c.ms), c.want) << c.ms;
}

}  // namespace
}  // namespace gnss
