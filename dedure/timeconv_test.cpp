/*
 * Checks time formatting and parsing under a fixed local time zone. The fixture sets that zone
 * before each test, so expected local texts do not depend on the machine. Tests of the current
 * time compare with a clock reading taken just before, within a tolerance, while the others use
 * fixed instants.
 */
#include "dedure/timeconv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace dedure {
namespace {

class TimeConvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In a POSIX TZ value the sign is reversed: "CST-8" lies eight hours ahead of UTC, which is
    // why the epoch prints as 08:00:00 below. The tzset call makes the C library take up the new
    // value.
    setenv("TZ", "CST-8", 1);
    tzset();
  }
};

TEST_F(TimeConvTest, DateTimeTexts) {
  const rt::Time zero;
  EXPECT_EQ(DateTimeString(zero), "0001-01-01 00:00:00");
  EXPECT_EQ(DateTimeString2(zero), "");
  EXPECT_EQ(DateTimeString2(zero.UTC()), "");
  EXPECT_EQ(DateTimeString2(zero.Local()), "");  // the zero instant in any zone
  // One nanosecond later the text would show the same second, but the time is no longer zero and
  // must be printed.
  EXPECT_NE(DateTimeString2(zero.Add(rt::kNanosecond)), "");

  const rt::Time epoch = rt::Time::Unix(0);
  EXPECT_EQ(DateTimeString(epoch), "1970-01-01 08:00:00");
  EXPECT_EQ(DateTimeString2(epoch), "1970-01-01 08:00:00");
  EXPECT_EQ(DateTimeString(epoch.UTC()), "1970-01-01 00:00:00");
  // The half second is dropped from the text, and the offset of minus one hour does not shift the
  // printed fields.
  const rt::Time t = rt::Time::Date(2024, 3, 5, 7, 8, 9, 500000000, rt::Zone::Fixed("X", -3600));
  EXPECT_EQ(DateTimeString2(t), "2024-03-05 07:08:09");  // in the time's own zone
}

TEST_F(TimeConvTest, NowTexts) {
  const rt::Time before = rt::Time::Now();
  const std::string now = NowString();
  const std::string id = NowIDString();
  // The length is asserted because the substr calls below depend on it.
  ASSERT_EQ(now.size(), 19u);
  auto [parsed, err] = rt::ParseInLocation("2006-01-02 15:04:05", now, rt::Zone::Local());
  ASSERT_FALSE(err) << err.Message();
  // The slack of two seconds allows for the clock moving on between the two readings.
  EXPECT_LE(std::abs(parsed.UnixSec() - before.UnixSec()), 2);
  ASSERT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
  // Only the date digits are compared, since the second may change between the two calls:
  // "2024-03-05" gives "240305".
  EXPECT_EQ(id.substr(0, 6), now.substr(2, 2) + now.substr(5, 2) + now.substr(8, 2));
}

TEST_F(TimeConvTest, StrToTimeDef) {
  // An instant that none of the parsed texts denote, so getting it back proves the default was
  // used.
  const rt::Time def = rt::Time::Unix(42);
  const rt::Time got =
      StrToTimeDef("2024-03-05 07:08:09", "2006-01-02 15:04:05", rt::Zone::Local(), def);
  EXPECT_TRUE(got.Equal(rt::Time::Date(2024, 3, 5, 7, 8, 9, 0, rt::Zone::Local())));
  EXPECT_EQ(DateTimeString(got), "2024-03-05 07:08:09");
  // Midnight UTC of that day. Read in the local zone, the same text would give a value 28800
  // seconds smaller.
  EXPECT_EQ(StrToTimeDef("20240305", "20060102", rt::Zone::UTC(), def).UnixSec(), 1709596800);
  EXPECT_EQ(StrToTimeDef("", "2006-01-02", rt::Zone::Local(), def), def);
  EXPECT_EQ(StrToTimeDef("2024-13-05", "2006-01-02", rt::Zone::Local(), def), def);
  EXPECT_EQ(StrToTimeDef("2024-03-05x", "2006-01-02", rt::Zone::Local(), def), def);
}

TEST_F(TimeConvTest, ParseDuration) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Case {
    std::string text;
    rt::Duration want;
  };
  // Several rejected rows have an accepted length and fail on content: "24" exceeds the hour
  // range, "07:60" the minute range, and "+7:30" starts with a sign. "7:3" and "9:30:00" fail on
  // length alone, with 3 and 7 bytes.
  const Case cases[] = {
      // Duration texts first, whatever their length.
      {"1h", hours(1)},
      {"300ms", std::chrono::milliseconds(300)},
      {"-1.5h", -minutes(90)},
      {"2h45m", hours(2) + minutes(45)},
      {"0", rt::Duration{0}},
      // Times of day by length.
      {"12", hours(12)},
      {"07", hours(7)},
      {"00", rt::Duration{0}},
      {"0730", hours(7) + minutes(30)},
      {"7:30", hours(7) + minutes(30)},
      {"07:30", hours(7) + minutes(30)},
      {"7:300", rt::Duration{0}},
      {"09:30:00", hours(9) + minutes(30)},
      {"23:59:59", hours(23) + minutes(59) + seconds(59)},
      // Everything else is 0.
      {"24", rt::Duration{0}},
      {"7", rt::Duration{0}},
      {"7:3", rt::Duration{0}},
      {"9:30:00", rt::Duration{0}},
      {"7301", rt::Duration{0}},
      {"07:60", rt::Duration{0}},
      {"1h30", rt::Duration{0}},
      {"+7:30", rt::Duration{0}},
      {"", rt::Duration{0}},
  };
  // The quotes keep the empty text visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace
}  // namespace dedure
