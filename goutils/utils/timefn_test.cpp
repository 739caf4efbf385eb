/*
 * These tests pin down the time helpers under a local zone fixed at eight hours east of UTC, so
 * the expected values do not depend on the machine. Most expected times are built by the fixture's
 * Local helper, and the larger groups run as tables whose failures print the input or case name.
 * Equal compares instants only, which is why zones are checked by separate expectations where they
 * matter.
 */
#include "goutils/utils/timefn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace utils {
namespace {

class TimeFnTest : public ::testing::Test {
 protected:
  // POSIX TZ strings count hours west of Greenwich, so "CST-8" means UTC+8. tzset must follow
  // setenv for the C library to take up the new value. This runs before each test, and the setting
  // stays in the process afterwards.
  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  // Builds a wall-clock time in the fixture's zone; Local(2024, 3, 5, 7, 8, 9) is 23:08:09 UTC on
  // 4 March.
  static rt::Time Local(int y, int mo, int d, int h, int mi, int s, int64_t ns = 0) {
    return rt::Time::Date(y, mo, d, h, mi, s, ns, rt::Zone::Local());
  }
};

// The default, 9 September 1999, is a time that no accepted text here denotes, so a fallback
// cannot be mistaken for a successful parse. The rejected rows cover single-digit months,
// impossible dates, hour 24, a two-digit year and trailing characters.
TEST_F(TimeFnTest, TryStrToTimeReadsTwelveForms) {
  const rt::Time def = Local(1999, 9, 9, 9, 9, 9);
  const struct {
    std::string text;
    rt::Time want;
  } cases[] = {
      {"2024-03-05 07:08:09", Local(2024, 3, 5, 7, 8, 9)},
      {"2024/03/05 07:08:09", Local(2024, 3, 5, 7, 8, 9)},
      {"2024-03-05/07:08:09", Local(2024, 3, 5, 7, 8, 9)},
      {"2024 03 05 07 08 09", Local(2024, 3, 5, 7, 8, 9)},
      {"2024-03-05 07:08:09.125", Local(2024, 3, 5, 7, 8, 9, 125000000)},
      {"2024-03-05 7:08:09", Local(2024, 3, 5, 7, 8, 9)},    // 18 bytes: form 5
      {"2024-03-05T07:08:09Z", Local(2024, 3, 5, 7, 8, 9)},  // the Z is a plain letter
      {"2024-03-05T07:08:09.5Z", Local(2024, 3, 5, 7, 8, 9, 500000000)},
      {"20240305070809", Local(2024, 3, 5, 7, 8, 9)},
      {"20240305070809,25", Local(2024, 3, 5, 7, 8, 9, 250000000)},
      {"2024/03/05", Local(2024, 3, 5, 0, 0, 0)},
      {"2024-03-05", Local(2024, 3, 5, 0, 0, 0)},
      {"20240305", Local(2024, 3, 5, 0, 0, 0)},
      {"07:08:09", Local(0, 1, 1, 7, 8, 9)},
      {"7:08:09.5", Local(0, 1, 1, 7, 8, 9, 500000000)},
      {"07:08", Local(0, 1, 1, 7, 8, 0)},
      {"2024-02-29", Local(2024, 2, 29, 0, 0, 0)},
      // Rejected by every form: the default.
      {"", def},
      {"2024-3-5", def},
      {"2023-02-29", def},
      {"2024-13-01", def},
      {"2024-03-05 24:00:00", def},
      {"2024-03-05 07:60:00", def},
      {"2024/03/05 7:08:09", def},
      {"2024-03-05T07:08:09", def},
      {"24-03-05", def},
      {"2024-03-05 07:08:09x", def},
      {"hello", def},
  };
  for (const auto& c : cases) {
    const rt::Time got = TryStrToTime(c.text, rt::Zone::Local(), def);
    // The text is streamed because the loop runs many rows through one expectation, and the line
    // number alone would not tell which failed.
    EXPECT_TRUE(got.Equal(c.want)) << c.text << " -> " << got.String();
  }
}

// The trailing Z does not select UTC: the same text gives 07:08:09 in whichever zone is passed.
// Read at UTC+8 that is 23:08:09 UTC the day before, so the UTC reading lies exactly 8 hours
// later.
TEST_F(TimeFnTest, TryStrToTimeTakesTheGivenZone) {
  const rt::Zone utc = rt::Zone::UTC();
  const rt::Time got = TryStrToTime("2024-03-05T07:08:09Z", rt::Zone::Local(), rt::Time());
  EXPECT_EQ(got.Hour(), 7);
  EXPECT_EQ(got.Offset(), 8 * 3600);
  const rt::Time in_utc = TryStrToTime("2024-03-05T07:08:09Z", utc, rt::Time());
  EXPECT_EQ(in_utc.Sub(got), 8 * rt::kHour);
  EXPECT_EQ(in_utc.zone(), utc);
  // A text with only a clock time lands on 1 January of year 0, not on today and not on the zero
  // time, which is in year 1.
  const rt::Time clock = TryStrToTime("07:08", utc, rt::Time());
  EXPECT_EQ(clock.Year(), 0);
  EXPECT_EQ(clock.Month(), 1);
  EXPECT_EQ(clock.Day(), 1);
}

TEST_F(TimeFnTest, DateTimeTexts) {
  // 120999999 ns is cut to 120 ms, and dropping the trailing zero leaves ".12". Below, 999999 ns
  // is less than one millisecond and yields no fraction, while 7 ms keeps its leading zeros as
  // ".007".
  const rt::Time t = Local(2024, 3, 5, 7, 8, 9, 120999999);
  EXPECT_EQ(DateTimeString3(t), "2024-03-05 07:08:09.12");  // cut, not rounded
  EXPECT_EQ(DateTimeString3(Local(2024, 3, 5, 7, 8, 9, 999999)), "2024-03-05 07:08:09");
  EXPECT_EQ(DateTimeString3(Local(2024, 3, 5, 7, 8, 9, 7000000)), "2024-03-05 07:08:09.007");
  EXPECT_EQ(DateTimeIDString(t), "240305070809");
  EXPECT_EQ(DateTimeStringForShortShow(t), "0305 07:08:09");

  const rt::Time zero;
  // One nanosecond past the zero time prints the same seconds but is no longer zero, so
  // DateTimeString2 must return the full text for it. This shows that the empty result depends on
  // the instant, not on its printed form.
  const rt::Time after_zero = zero.Add(rt::kNanosecond);
  EXPECT_EQ(DateTimeString(zero), "0001-01-01 00:00:00");
  // Both spellings of zero are tried, with no zone attached and in UTC, since an empty text is
  // expected for either.
  for (const rt::Time& z : {zero, zero.UTC()}) {
    EXPECT_EQ(DateTimeString2(z), "");
    EXPECT_EQ(DateTimeString3(z), "");
    EXPECT_EQ(DateTimeStringForShortShow(z), "");
  }
  EXPECT_EQ(DateTimeString2(after_zero), "0001-01-01 00:00:00");
  EXPECT_EQ(NowString().size(), 19u);
  EXPECT_EQ(NowIDString().size(), 12u);
}

// The chosen time gives every field a checkable value: 5 March is day 31 + 29 + 5 = 65 of a leap
// year, and hour 13 is the letter "n", counting "a" as 0. Writing both the "$" and "#" spellings
// side by side makes each value appear twice.
TEST_F(TimeFnTest, ParseTimeFmtFillsFields) {
  const rt::Time t = Local(2024, 3, 5, 13, 20, 7);
  EXPECT_EQ(ParseTimeFmt("log-$yyyy$$mm$$dd$-$hc$.txt", t), "log-20240305-n.txt");
  EXPECT_EQ(ParseTimeFmt("#yyyy#|$yy$#yy#|#mm#|#dd#|$hh$#hh#|$mi$#mi#|$ss$#ss#", t),
            "2024|2424|03|05|1313|2020|0707");
  EXPECT_EQ(ParseTimeFmt("$doy$#doy#|$HC$#HC#|#hc#|$timeid$#timeid#", t),
            "065065|NN|n|132007132007");
  // Minute 44 falls in the quarter starting at 30, printed once for each spelling; minute 14 falls
  // in the one starting at 0.
  EXPECT_EQ(ParseTimeFmt("$qu$#qu#", Local(2024, 3, 5, 13, 44, 0)), "3030");
  EXPECT_EQ(ParseTimeFmt("$qu$", Local(2024, 3, 5, 13, 14, 59)), "00");
  EXPECT_EQ(ParseTimeFmt("$yyyy$", t.UTC()), "2024");  // the time's own zone
  // 13:20 at UTC+8 is 05:20 in UTC, so the hour proves that the fields follow the time's own zone.
  EXPECT_EQ(ParseTimeFmt("$hh$", t.UTC()), "05");
}

TEST_F(TimeFnTest, DayAndHourLetters) {
  EXPECT_EQ(DayOfYear(Local(2024, 1, 5, 0, 0, 0)), "005");
  EXPECT_EQ(DayOfYear(Local(2024, 12, 31, 0, 0, 0)), "366");
  EXPECT_EQ(ToHourChr(Local(2024, 1, 5, 0, 0, 0)), "a");
  EXPECT_EQ(ToHourChrUpcase(Local(2024, 1, 5, 23, 0, 0)), "X");
}

// 90061 is 86400 + 3600 + 60 + 1, one of each unit. 3605 has no whole minutes, so that part is
// left out between hours and seconds.
TEST_F(TimeFnTest, HumanTimeTexts) {
  const struct {
    int64_t secs;
    std::string want;
  } cases[] = {
      {0, "0秒"},    {59, "59秒"},      {86400, "1天"}, {90061, "1天 1时 1分 1秒"},
      {3600, "1时"}, {3605, "1时 5秒"}, {-5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanTimeStr(c.secs), c.want) << c.secs;
  EXPECT_EQ(HumanDuration(90 * rt::kSecond + 900 * rt::kMillisecond), "1分 30秒");
  EXPECT_EQ(HumanDuration(-rt::kSecond), "");
}

// The negative rows tell cutting toward zero from rounding down: -1500 ms gives "-1s", not "-2s".
// Spans under one second keep their fraction, as 1500 ns does with "1.5µs".
TEST_F(TimeFnTest, DurationStrCutsToWholeSeconds) {
  const struct {
    rt::Duration d;
    std::string want;
  } cases[] = {
      {1900 * rt::kMillisecond, "1s"},
      {3600 * rt::kSecond, "1h0m0s"},
      {-90 * rt::kSecond, "-1m30s"},
      {-1500 * rt::kMillisecond, "-1s"},
      {3605 * rt::kSecond + 10 * rt::kMillisecond, "1h0m5s"},
      {1500 * rt::kNanosecond, "1.5µs"},
      {250 * rt::kMillisecond, "250ms"},
      {999 * rt::kNanosecond, "999ns"},
      {rt::Duration{}, "0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationStr(c.d), c.want) << c.d.count();
}

TEST_F(TimeFnTest, FixintervalOffsetTimeAlignsInUtc) {
  // At 10:07:30.4 the five-minute slot starts at 10:05, so offsets 1, 0 and -2 give 10:10, 10:05
  // and 09:55.
  const rt::Time t = Local(2024, 3, 5, 10, 7, 30, 400000000);
  EXPECT_TRUE(FixintervalOffsetTime(t, rt::kSecond, 1).Equal(Local(2024, 3, 5, 10, 7, 31)));
  EXPECT_TRUE(FixintervalOffsetTime(t, 5 * rt::kMinute, 1).Equal(Local(2024, 3, 5, 10, 10, 0)));
  EXPECT_TRUE(FixintervalOffsetTime(t, 5 * rt::kMinute, 0).Equal(Local(2024, 3, 5, 10, 5, 0)));
  EXPECT_TRUE(FixintervalOffsetTime(t, 5 * rt::kMinute, -2).Equal(Local(2024, 3, 5, 9, 55, 0)));
  // One day starts at midnight UTC, 08:00 in CST-8.
  const rt::Time day = FixintervalOffsetTime(t, 24 * rt::kHour, 0);
  EXPECT_TRUE(day.Equal(Local(2024, 3, 5, 8, 0, 0)));
  // The result keeps the zone of the input time, here local and in the next check UTC, although
  // the slots themselves are counted in UTC.
  EXPECT_EQ(day.zone(), rt::Zone::Local());
  EXPECT_EQ(FixintervalOffsetTime(t.UTC(), rt::kMinute, 0).zone(), rt::Zone::UTC());
  // Shorter intervals count as one second.
  EXPECT_TRUE(FixintervalOffsetTime(t, rt::kMillisecond, 0).Equal(Local(2024, 3, 5, 10, 7, 30)));
}

// The limit is one full second after the epoch: 0.5 s still counts as zero, 1 s does not.
TEST_F(TimeFnTest, TimeIsUnixZero) {
  EXPECT_TRUE(TimeIsUnixZero(rt::Time()));
  EXPECT_TRUE(TimeIsUnixZero(rt::Time::Unix(0, 500000000).UTC()));
  EXPECT_TRUE(TimeIsUnixZero(rt::Time::Unix(-100)));
  EXPECT_FALSE(TimeIsUnixZero(rt::Time::Unix(1).UTC()));
}

// The instant must stay the same in every row; only the reference decides the zone. UnixZeroTime()
// and the epoch in UTC are the same instant, yet they select different zones.
TEST_F(TimeFnTest, LocationCopyChoosesZoneByReference) {
  const rt::Time t = rt::Time::Unix(1700000000).UTC();
  // One hour west differs from both UTC and the local zone, so the row using it passes only if the
  // reference's own zone is taken.
  const rt::Zone fixed = rt::Zone::Fixed("X", -3600);
  const struct {
    const char* name;
    rt::Time ref;
    rt::Zone want;
  } cases[] = {
      {"default zero", rt::Time(), rt::Zone::Local()},
      {"zero in UTC", rt::Time().UTC(), rt::Zone::UTC()},
      {"after the epoch", rt::Time::Unix(5).In(fixed), fixed},
      {"the package epoch", UnixZeroTime(), rt::Zone::Local()},
      {"epoch in UTC", rt::Time::Unix(0).UTC(), rt::Zone::UTC()},
      {"before the epoch", rt::Time::Unix(-5), rt::Zone::UTC()},
  };
  for (const auto& c : cases) {
    const rt::Time got = LocationCopy(t, c.ref);
    EXPECT_TRUE(got.Equal(t)) << c.name;
    EXPECT_EQ(got.zone(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace utils
