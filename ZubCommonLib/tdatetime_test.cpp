#include "ZubCommonLib/tdatetime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace zubcommonlib {
namespace {

class TDateTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  static rt::Time Local(int y, int mo, int d, int h, int mi, int s, int64_t ns = 0) {
    return rt::Time::Date(y, mo, d, h, mi, s, ns, rt::Zone::Local());
  }
};

TEST_F(TDateTimeTest, ToTimeCountsDaysFromTheLocalOrigin) {
  struct Case {
    double days;
    rt::Time want;
  } cases[] = {
      {0, Local(1899, 12, 30, 0, 0, 0)},
      {1.5, Local(1899, 12, 31, 12, 0, 0)},
      {45000.25, Local(2023, 3, 15, 6, 0, 0)},
      {-1.25, Local(1899, 12, 28, 18, 0, 0)},
      // 0.33333333333212067 of a day is 28799999.9999 ms: toward zero.
      {25569 + 1.0 / 3, Local(1970, 1, 1, 7, 59, 59, 999000000)},
  };
  for (const auto& c : cases) {
    rt::Time t = TDateTime(c.days).ToTime();
    EXPECT_EQ(t.Format("2006-01-02 15:04:05.000"), c.want.Format("2006-01-02 15:04:05.000"))
        << c.days;
    EXPECT_EQ(t.zone().kind, rt::ZoneKind::kLocal);
  }
}

TEST_F(TDateTimeTest, ToTimeOfNaNAndHugeCountsIsDefined) {
  EXPECT_TRUE(TDateTime(std::nan("")).ToTime().Equal(DelphiOrigin()));
  const double inf = std::numeric_limits<double>::infinity();
  // Day counts beyond the range saturate instead of wrapping.
  EXPECT_GT(TDateTime(inf).ToTime().UnixSec(), int64_t{9} << 60);
  EXPECT_LT(TDateTime(-1e300).ToTime().UnixSec(), -(int64_t{9} << 60));
}

TEST_F(TDateTimeTest, Time2DelphiTime) {
  EXPECT_EQ(Time2DelphiTime(rt::Time()), 0.0);
  EXPECT_EQ(Time2DelphiTime(rt::Time().UTC()), 0.0);
  EXPECT_EQ(Time2DelphiTime(Local(1899, 12, 31, 12, 0, 0)), 1.5);
  EXPECT_EQ(Time2DelphiTime(Local(2023, 3, 15, 6, 0, 0)), 45000.25);
  // The fraction is taken in the instant's own zone: 2023-03-14 22:00 UTC is
  // 45000 whole days from the local origin and 22 hours into its UTC day.
  EXPECT_DOUBLE_EQ(Time2DelphiTime(Local(2023, 3, 15, 6, 0, 0).UTC()), 45000 + 22.0 / 24);
  // Whole days go toward zero before the origin.
  EXPECT_DOUBLE_EQ(Time2DelphiTime(Local(1899, 12, 28, 18, 0, 0)), -1 + 0.75);
}

TEST_F(TDateTimeTest, RoundTripAndWrapTime2Self) {
  for (double d : {0.5, 1.5, 36526.75, 45000.25}) {
    EXPECT_DOUBLE_EQ(Time2DelphiTime(TDateTime(d).ToTime()), d);
  }
  TDateTime v;
  v.WrapTime2Self(Local(2023, 3, 15, 6, 0, 0));
  EXPECT_EQ(v, 45000.25);
  v.WrapTime2Self(rt::Time().UTC());  // the zero instant is converted too
  EXPECT_LT(v, -693000);
}

}  // namespace
}  // namespace zubcommonlib
