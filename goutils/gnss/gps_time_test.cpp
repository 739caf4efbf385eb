/*
 * Checks the shifted clock, the age computed from it and the fixed origins against the real system
 * clock. As time passes between two clock reads, the expectations are bounds rather than exact
 * values. The fixture pins the time zone before each test and restores the offset after it.
 */
#include "goutils/gnss/gps_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace gnss {
namespace {

class GpsTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // POSIX TZ signs run west of UTC, so CST-8 is eight hours ahead of it; the 08:00:00 in Origins
    // relies on this.
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  // The offset outlives a test, so one that changes it would otherwise shift the results of those
  // that follow.
  void TearDown() override { SetGpsUtcOffsetSecs(kDefaultGpsUtcOffsetSecs); }
};

TEST_F(GpsTimeTest, ZeroTimeIsUnset) {
  EXPECT_EQ(RTKGPSDelaySecs(rt::Time()), 9999);
  EXPECT_EQ(RTKGPSDelaySecs(rt::Time().UTC()), 9999);
  EXPECT_EQ(RTKGPSDelaySecs(rt::Time().Local()), 9999);
}

TEST_F(GpsTimeTest, DelayCountsTheOffset) {
  const rt::Time ten_ago = rt::Time::Now().Add(-10 * rt::kSecond);
  const double d = RTKGPSDelaySecs(ten_ago);
  // 10 s of age plus the default offset of 18 s.
  EXPECT_GE(d, 28.0);
  EXPECT_LT(d, 38.0);  // generous: only a slow machine could be later

  // A time ahead of GPS time gives a negative age with its fraction.
  const double ahead =
      RTKGPSDelaySecs(rt::Time::Now().Add(60 * rt::kSecond + rt::kMillisecond * 500));
  // The exact value is 18 - 60.5 = -42.5, and the delay between the two clock reads moves it up
  // toward 0.
  EXPECT_LT(ahead, -41.0);
  EXPECT_GT(ahead, -42.5);

  SetGpsUtcOffsetSecs(0);
  const double plain = RTKGPSDelaySecs(rt::Time::Now().Add(-10 * rt::kSecond));
  EXPECT_GE(plain, 10.0);
  EXPECT_LT(plain, 20.0);
}

TEST_F(GpsTimeTest, NowIsTheLocalClockPlusTheOffset) {
  const rt::Time before = rt::Time::Now();
  const rt::Time gpst = GetNowGPST();
  const rt::Time after = rt::Time::Now();
  EXPECT_EQ(gpst.zone(), rt::Zone::Local());
  EXPECT_FALSE(gpst.Before(before.Add(18 * rt::kSecond)));
  EXPECT_FALSE(gpst.After(after.Add(18 * rt::kSecond)));

  SetGpsUtcOffsetSecs(17.25);
  const rt::Time shifted = GetNowGPST();
  // The quarter second shows that the offset is not cut to whole seconds.
  EXPECT_FALSE(shifted.Before(after.Add(17 * rt::kSecond + 250 * rt::kMillisecond)));
}

TEST_F(GpsTimeTest, Origins) {
  EXPECT_EQ(GpsTimeOrigin().Format("2006-01-02 15:04:05 MST"), "1980-01-06 00:00:00 UTC");
  EXPECT_EQ(BdsTimeOrigin().Format("2006-01-02 15:04:05 MST"), "2006-01-01 00:00:00 UTC");
  EXPECT_EQ(GalTimeOrigin().Format("2006-01-02 15:04:05 MST"), "1999-08-22 00:00:00 UTC");
  EXPECT_EQ(GpsTimeOrigin().UnixSec(), 315964800);
  EXPECT_EQ(BdsTimeOrigin().UnixSec(), 1136073600);
  EXPECT_EQ(GalTimeOrigin().UnixSec(), 935280000);
  EXPECT_EQ(GpsTimeOrigin().Local().Format("2006-01-02 15:04:05"), "1980-01-06 08:00:00");
}

}  // namespace
}  // namespace gnss
