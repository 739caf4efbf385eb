/*
 * Checks the time and duration library by comparing its results with literal strings, with the C
 * library and with its own slower or inverse paths. Most cases sit in tables whose loop builds or
 * parses a value and compares the text, so a new case is usually one more row. The zone tests
 * share one piece of process-wide state, the TZ environment variable: the fixture resets it before
 * each of its tests, while the TimeLocalTest cases set it themselves. Parse tests check the error
 * first and the value after it, and on failure they also expect a zero value back.
 */
#include "rt/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "rt/sync.h"

namespace rt {
namespace {

// Every test runs with the local zone pinned to CST, eight hours east of UTC.
class TimeTest : public ::testing::Test {
 protected:
  // The C library reads TZ in POSIX form, where the sign is the amount added to local time to
  // reach UTC, so "CST-8" lies east. Running before each TEST_F also undoes whatever zone an
  // earlier test in the same process left behind.
  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  // Called with 2006-01-02 15:04:05 this gives the instant that the layout strings themselves
  // spell out, so a formatted element can be compared with its own layout text.
  static Time Mst(int y, int mo, int d, int h, int mi, int s, int64_t ns) {
    return Time::Date(y, mo, d, h, mi, s, ns, Zone::Fixed("MST", -7 * 3600));
  }
};

TEST_F(TimeTest, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.String(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(zero.UnixSec(), Time::kZeroUnixSec);
  // The true count is -62135596800 * 10^9, far below the int64_t range; the expected value is that
  // product plus 3 * 2^64, as two's complement wrapping leaves it.
  EXPECT_EQ(zero.UnixNano(), -6795364578871345152LL);  // wraps
  EXPECT_FALSE(zero.Equal(Time::Unix(0)));
  EXPECT_FALSE(Time::Unix(0).IsZero());
  EXPECT_EQ(zero.GetWeekday(), Weekday::kMonday);
  EXPECT_EQ(zero.YearDay(), 1);

  Time utc_zero = Time::Date(1, 1, 1, 0, 0, 0, 0, Zone::UTC());
  EXPECT_TRUE(utc_zero.IsZero());
  EXPECT_TRUE(utc_zero.Equal(zero));
  // Equal compares instants only, while == also compares the zone, so a default-constructed Time
  // and one built in UTC differ under == though both are zero.
  EXPECT_FALSE(utc_zero == zero);  // the unset zone stays distinguishable
  EXPECT_EQ(zero.Local().String(), "0001-01-01 08:00:00 +0800 CST");
}

TEST_F(TimeTest, UnixAndLocalZone) {
  EXPECT_EQ(Time::Unix(0).String(), "1970-01-01 08:00:00 +0800 CST");
  // String drops trailing zeros of the fraction: 500 ns is .000000500 and prints as .0000005.
  EXPECT_EQ(Time::Unix(1, 500).String(), "1970-01-01 08:00:01.0000005 +0800 CST");
  // A negative nanosecond count borrows from the seconds: 0 s and -1 ns becomes second -1 with
  // 999999999 ns.
  EXPECT_EQ(Time::Unix(0, -1).UTC().String(), "1969-12-31 23:59:59.999999999 +0000 UTC");
  EXPECT_EQ(Time::UnixMilli(-1).UnixMilli(), -1);
  EXPECT_EQ(Time::UnixMilli(1700000000123).UnixNano(), 1700000000123000000);
  // Nanosecond counts at the ends of the range are split without overflow.
  for (int64_t ns : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
    // The minimum is the hard end. Floored, it splits into second -9223372037 plus 145224192 ns,
    // and those seconds times 10^9 already lie below the int64_t range until the nanoseconds are
    // added back.
    EXPECT_EQ(Time::Unix(0, ns).UnixNano(), ns);
  }

  Time t = Time::Date(2024, 1, 1, 0, 0, 0, 0, Zone::Local());
  // 1704067200 is midnight UTC on 2024-01-01. Local midnight comes eight hours sooner, which is
  // why the UTC view below reads 16:00 on the 31st.
  EXPECT_EQ(t.UnixSec(), 1704067200 - 8 * 3600);
  EXPECT_EQ(t.Offset(), 8 * 3600);
  EXPECT_EQ(t.ZoneName(), "CST");
  EXPECT_TRUE(t.UTC().Equal(t));
  EXPECT_EQ(t.UTC().Hour(), 16);
  EXPECT_EQ(t.UTC().Day(), 31);
}

// Fault dumps of several executor threads format local times at once; the
// first lookup of a zone makes the C library allocate its name while other
// threads copy it (run under ThreadSanitizer too).
TEST(TimeLocalTest, LocalTimesFormatFromManyThreadsAtOnce) {
  // A zone nobody has looked up yet when the test runs in a process of its
  // own (as CTest runs it); the C library reads TZ on its first lookup.
  setenv("TZ", "ZQT-5", 1);
  constexpr int kThreads = 16;
  // Holds the threads back until all of them have been started, so that their first zone lookups
  // fall as close together as possible.
  Signal go;
  // Sized before any thread starts, so the vector never reallocates and each thread writes only to
  // its own element.
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing i while the threads run;
    // the rest is shared by reference and outlives them through the joins below.
    threads.emplace_back([&, i] {
      go.Wait();
      for (int n = 0; n < 200; ++n) {
        got[i] = Time::Unix(1700000000 + n).Format("2006-01-02 15:04:05 MST -0700");
      }
    });
  }
  go.Notify();
  for (auto& t : threads) t.join();
  // Each thread overwrites its slot 200 times, so what remains is the result for n = 199, that is
  // 1700000199. It is computed only after the joins, so this call cannot warm up the zone lookup
  // for the threads.
  const std::string want = Time::Unix(1700000199).Format("2006-01-02 15:04:05 MST -0700");
  for (const std::string& s : got) EXPECT_EQ(s, want);
}

// Local offsets and names come from a per-thread cache of the zone's
// periods: they must match the C library to the second around every change,
// whichever order instants are asked in, and follow a new TZ at once.
TEST(TimeLocalTest, CachedZonePeriodsMatchTheLibraryAcrossChanges) {
  // Reference answer as "offset name", taken straight from localtime_r. Comparing both parts in
  // one string means a change of name alone counts as a change of period. The name is copied into
  // the string at once, as tm_zone points to storage of the C library.
  auto library = [](int64_t unix) {
    time_t t = static_cast<time_t>(unix);
    tm out{};
    localtime_r(&t, &out);
    return std::to_string(out.tm_gmtoff) + " " + out.tm_zone;
  };
  auto ours = [](int64_t unix) {
    Time t = Time::Unix(unix);
    return std::to_string(t.Offset()) + " " + t.ZoneName();
  };
  // A rule zone, zones with half-hour and negative daylight saving, and one
  // whose history has changes of name and offset.
  for (const char* tz : {"EST5EDT,M3.2.0,M11.1.0", "Australia/Lord_Howe", "Europe/Dublin",
                         "Asia/Shanghai", "America/Sao_Paulo"}) {
    SCOPED_TRACE(tz);
    setenv("TZ", tz, 1);
    // localtime_r is not required to reread TZ by itself, so without this call the reference could
    // still answer for the previous zone.
    tzset();
    std::vector<int64_t> changes;
    constexpr int64_t kStep = 3 * 3600;
    // Coarse scan from 1970 to early 2027 in three-hour steps. A step whose two ends differ
    // contains a change, which the bisection then narrows down to one second.
    for (int64_t t = 0; t < 1800000000; t += kStep) {
      if (library(t) != library(t + kStep)) {
        int64_t lo = t, hi = t + kStep;  // the first second of the new period
        // Throughout, lo still reads like t and hi does not, so when they are one second apart hi
        // is the first second after the change. Halving 10800 seconds takes about 14 rounds.
        while (hi - lo > 1) {
          const int64_t mid = lo + (hi - lo) / 2;
          (library(mid) == library(t) ? lo : hi) = mid;
        }
        changes.push_back(hi);
      }
    }
    // Forward, then backward, through each change.
    for (int64_t c : changes) {
      // Five seconds around the change, from c - 2 to c + 2, so a period boundary that is off by
      // one shows up. The reverse pass enters the older period while the newer one was the last
      // used.
      for (int64_t d = -2; d <= 2; ++d) ASSERT_EQ(ours(c + d), library(c + d)) << c + d;
      for (int64_t d = 2; d >= -2; --d) ASSERT_EQ(ours(c + d), library(c + d)) << c + d;
    }
    // Instants far apart, in an order that defeats any one period.
    uint64_t x = 88172645463325252ULL;
    for (int i = 0; i < 2000; ++i) {
      // A xorshift generator with a fixed seed: the sequence looks random but is the same on each
      // run, so a failure can be reproduced. The type is unsigned so that bits shifted out are
      // simply dropped.
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      // Maps x to -3000000000 up to 4999999999, roughly the years 1874 to 2128, which reaches well
      // outside the range scanned for changes on both sides.
      const int64_t t = static_cast<int64_t>(x % 8000000000ULL) - 3000000000;
      ASSERT_EQ(ours(t), library(t)) << t;
    }
  }
  // A new TZ is seen by the next lookup, also inside the period cached last.
  setenv("TZ", "CST-8", 1);
  tzset();
  EXPECT_EQ(ours(1700000000), "28800 CST");
  setenv("TZ", "ZQT-5", 1);
  tzset();
  // Same instant as two checks above, so an answer kept from the old zone would still read "28800
  // CST" instead of 5 * 3600 and the new name.
  EXPECT_EQ(ours(1700000000), "18000 ZQT");
  unsetenv("TZ");
  tzset();
  // With TZ unset the zone depends on the machine, so only agreement with the C library can be
  // checked, not a literal.
  EXPECT_EQ(ours(1700000000), library(1700000000));
}

TEST_F(TimeTest, CalendarFieldsAndNormalisation) {
  // Fields outside their range carry into the next larger one. Month 0 of 2024 is December 2023,
  // and minute -1 of its first day gives 2023-11-30 23:59. Day 0 of March is the last of February,
  // and hour 24 on it moves on to 1 March. The AddDate row adds 146097 days, the length of a full
  // 400-year Gregorian cycle.
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {Time::Date(2023, 13, 1, 0, 0, 0, 0, Zone::UTC()), "2024-01-01 00:00:00"},
      {Time::Date(2024, 3, 0, 0, 0, 0, 0, Zone::UTC()), "2024-02-29 00:00:00"},
      {Time::Date(2023, 3, 0, 24, 0, 0, 0, Zone::UTC()), "2023-03-01 00:00:00"},
      {Time::Date(2024, 1, 1, 0, 0, 0, -1, Zone::UTC()), "2023-12-31 23:59:59.999999999"},
      {Time::Date(2024, 0, 1, 0, -1, 0, 0, Zone::UTC()), "2023-11-30 23:59:00"},
      {Time::Date(2000, 1, 1, 0, 0, 0, 0, Zone::UTC()).AddDate(0, 0, 365 * 400 + 97),
       "2400-01-01 00:00:00"},
      {Time::Date(123456, 7, 8, 9, 10, 11, 0, Zone::UTC()), "123456-07-08 09:10:11"},
      {Time::Date(-1, 12, 31, 0, 0, 0, 0, Zone::UTC()), "-0001-12-31 00:00:00"},
      {Time::Date(0, 2, 29, 0, 0, 0, 0, Zone::UTC()), "0000-02-29 00:00:00"},  // year 0 is leap
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.Format("2006-01-02 15:04:05.999999999"), c.want);
  }

  Time t = Time::Date(2024, 12, 31, 23, 59, 58, 7, Zone::Local());
  EXPECT_EQ(t.Year(), 2024);
  EXPECT_EQ(t.Month(), 12);
  EXPECT_EQ(t.Day(), 31);
  EXPECT_EQ(t.Hour(), 23);
  EXPECT_EQ(t.Minute(), 59);
  EXPECT_EQ(t.Second(), 58);
  EXPECT_EQ(t.Nanosecond(), 7);
  EXPECT_EQ(t.YearDay(), 366);
  EXPECT_EQ(t.GetWeekday(), Weekday::kTuesday);
  // The day before the epoch has day number -1, so the weekday needs a remainder that is not
  // negative; 1970-01-01 was a Thursday.
  EXPECT_EQ(Time::Date(1969, 12, 31, 0, 0, 0, 0, Zone::UTC()).GetWeekday(), Weekday::kWednesday);
}

TEST_F(TimeTest, AddDateNormalises) {
  // The month is added first and an overlong day then spills over: 31 January plus one month is 31
  // February, which is 3 March in 2023 but 2 March in leap year 2024. Going back 13 months from
  // January 2024 crosses two year ends and lands in December 2022.
  struct Case {
    int y, m, d;
    int add_y, add_m, add_d;
    const char* want;
  } cases[] = {
      {2023, 1, 31, 0, 1, 0, "2023-03-03"},   {2024, 1, 31, 0, 1, 0, "2024-03-02"},
      {2024, 2, 29, 1, 0, 0, "2025-03-01"},   {2024, 3, 1, 0, 0, -1, "2024-02-29"},
      {2024, 1, 15, 0, -13, 0, "2022-12-15"}, {2024, 12, 31, 0, 0, 1, "2025-01-01"},
  };
  for (const auto& c : cases) {
    Time t = Time::Date(c.y, c.m, c.d, 10, 20, 30, 5, Zone::Local());
    Time got = t.AddDate(c.add_y, c.add_m, c.add_d);
    EXPECT_EQ(got.Format("2006-01-02"), c.want) << t.String();
    // Only the date may move; the time of day, the nanoseconds and the zone come through
    // unchanged.
    EXPECT_EQ(got.Format("15:04:05.999999999 MST"), "10:20:30.000000005 CST");
  }
}

TEST_F(TimeTest, FormatElements) {
  Time t = Mst(2006, 1, 2, 15, 4, 5, 123456789);
  // Zeros in a fraction give a fixed width and nines drop trailing zeros; extra digits are cut,
  // not rounded, and ten zeros still give nine digits. The Z forms print the offset here because
  // it is not zero. In "_2006" the underscore is literal and the year follows, rather than "_2"
  // being a padded day.
  struct Case {
    const char* layout;
    const char* want;
  } cases[] = {
      {"2006-01-02 15:04:05.000", "2006-01-02 15:04:05.123"},
      {"20060102", "20060102"},
      {"Jan _2 15:04:05", "Jan  2 15:04:05"},
      {"Mon Jan 2 3:4:5 PM MST 06", "Mon Jan 2 3:4:5 PM MST 06"},
      {"Monday January 02 03 pm", "Monday January 02 03 pm"},
      {"-0700 -07:00 -07 -070000 -07:00:00", "-0700 -07:00 -07 -070000 -07:00:00"},
      {"Z0700 Z07:00 Z07", "-0700 -07:00 -07"},
      {".999999999|,000000|.9|.0000000000", ".123456789|,123456|.1|.123456789"},
      {"002 __2 _2006", "002   2 _2006"},
      {"Janet Mona 15:04:05.0001", "Janet Mona 15:04:05.0001"},  // not elements
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(t.Format(c.layout), c.want) << c.layout;

  Time utc = Time::Date(2024, 3, 5, 19, 8, 9, 0, Zone::UTC());
  EXPECT_EQ(utc.Format("2006-01-02T15:04:05.999Z07:00"), "2024-03-05T19:08:09Z");
  // With no fraction, .000 still prints its zeros while .999 vanishes together with its point,
  // leaving the trailing blank in the expected text.
  EXPECT_EQ(utc.Format("3PM 03pm .000 .999"), "7PM 07pm .000 ");
  EXPECT_EQ(Time::Date(2024, 3, 5, 0, 30, 0, 0, Zone::UTC()).Format("3:04 PM"), "12:30 AM");
  // A fixed zone with an empty name is shown by its offset, so String prints the offset twice.
  EXPECT_EQ(Time::Date(2024, 3, 5, 0, 0, 0, 0, Zone::Fixed("", 5 * 3600 + 1800)).String(),
            "2024-03-05 00:00:00 +0530 +0530");
  EXPECT_EQ(Time::Date(2024, 3, 5, 0, 0, 0, 0, Zone::Fixed("", -3 * 3600)).Format("MST Z07"),
            "-0300 -03");
}

// The two common layouts are written without cutting the layout; they must
// read as the general path writes them (the same layout with one more
// literal byte goes the general way), at the ends of the four-digit years too.
TEST_F(TimeTest, CommonLayoutsMatchTheGeneralPath) {
  // The years -1 and 10000 do not fit in four plain digits, while 0, 1 and 9999 lie just inside.
  // The default-constructed Time adds the case of an unset zone.
  const Time times[] = {
      Mst(2006, 1, 2, 15, 4, 5, 123456789),
      Time::Date(2024, 12, 31, 23, 59, 59, 999999999, Zone::Local()),
      Time::Date(1, 1, 1, 0, 0, 0, 0, Zone::UTC()),
      Time::Date(0, 3, 1, 1, 2, 3, 0, Zone::UTC()),
      Time::Date(-1, 6, 7, 8, 9, 10, 0, Zone::UTC()),
      Time::Date(9999, 12, 31, 23, 59, 59, 0, Zone::Fixed("", 14 * 3600)),
      Time::Date(10000, 1, 1, 0, 0, 0, 0, Zone::UTC()),
      Time::Date(1900, 2, 28, 12, 0, 0, 0, Zone::Local()),
      Time(),
  };
  for (const Time& t : times) {
    for (std::string layout : {"2006-01-02 15:04:05", "2006-01-02"}) {
      std::string general = t.Format(layout + "|");
      general.pop_back();
      EXPECT_EQ(t.Format(layout), general) << t.String();
    }
  }
}

TEST_F(TimeTest, ParseRoundTrips) {
  // A text can only come back unchanged if it is written exactly as its layout would print it,
  // including padding and the right weekday: 2024-03-05 is a Tuesday. Fields absent from the
  // layout do not matter, since they are not printed either.
  struct Case {
    const char* layout;
    const char* text;
  } cases[] = {
      {"2006-01-02 15:04:05.000", "2024-03-05 07:08:09.123"},
      {"2006-01-02 15:04:05.999999999", "2024-03-05 07:08:09.000000001"},
      {"20060102", "20240305"},
      {"Jan _2 15:04:05", "Mar  5 07:08:09"},
      {"Jan _2 15:04:05", "Mar 15 07:08:09"},
      {"Monday, 02-Jan-06 03:04:05 PM", "Tuesday, 05-Mar-24 11:08:09 PM"},
      {"2006-01-02T15:04:05Z07:00", "2024-03-05T07:08:09Z"},
      {"2006-01-02T15:04:05Z07:00", "2024-03-05T07:08:09-05:00"},
      {"2006-01-02 15:04:05 -0700 MST", "2024-03-05 07:08:09 +0800 CST"},
      {"2006 002", "2024 060"},
  };
  for (const auto& c : cases) {
    auto [t, err] = Parse(c.layout, c.text);
    // ASSERT ends the test at the first text that fails to parse, as the value would then be
    // meaningless; a mere mismatch below lets the remaining rows run.
    ASSERT_FALSE(err) << c.text << ": " << err.Message();
    EXPECT_EQ(t.Format(c.layout), c.text) << c.layout;
  }
}

TEST_F(TimeTest, ParseFieldsAndZones) {
  // Missing date fields default to 1 January of year 0. Two-digit years turn at 69: 69 is 1969 and
  // 68 is 2068. In the twelve-hour clock 12 AM is hour 0 and 12 PM stays 12. Day 60 of 2023 is 1
  // March, since January and February hold 59 days.
  struct Case {
    const char* layout;
    const char* text;
    const char* want;  // String() of the result
  } cases[] = {
      // No zone in the text: UTC.
      {"2006-01-02 15:04", "2024-03-05 07:08", "2024-03-05 07:08:00 +0000 UTC"},
      // A fraction after the seconds is read though the layout has none.
      {"2006-01-02 15:04:05", "2024-03-05 07:08:09.123456", "2024-03-05 07:08:09.123456 +0000 UTC"},
      {"15:04:05", "07:08:09,5", "0000-01-01 07:08:09.5 +0000 UTC"},
      // The local offset gives the local zone; another offset a nameless fixed zone.
      {"2006-01-02T15:04:05.999Z07:00", "2024-03-05T07:08:09.5+08:00",
       "2024-03-05 07:08:09.5 +0800 CST"},
      {"2006-01-02T15:04:05Z07:00", "2024-03-05T07:08:09-05:00", "2024-03-05 07:08:09 -0500 -0500"},
      // Abbreviations: the local one, UTC, and unknown ones at offset 0.
      {"2006-01-02 15:04 MST", "2024-03-05 07:08 CST", "2024-03-05 07:08:00 +0800 CST"},
      {"2006-01-02 15:04 MST", "2024-03-05 07:08 UTC", "2024-03-05 07:08:00 +0000 UTC"},
      {"2006-01-02 15:04 MST", "2024-03-05 07:08 PST", "2024-03-05 07:08:00 +0000 PST"},
      // Twelve-hour clock.
      {"3:04PM", "12:30AM", "0000-01-01 00:30:00 +0000 UTC"},
      {"3:04pm", "12:30pm", "0000-01-01 12:30:00 +0000 UTC"},
      {"03:04 PM", "01:02 PM", "0000-01-01 13:02:00 +0000 UTC"},
      // Day of year, names in any case, blanks matching runs of blanks.
      {"2006 002", "2023 060", "2023-03-01 00:00:00 +0000 UTC"},
      {"Jan 2 2006", "mar   5 2024", "2024-03-05 00:00:00 +0000 UTC"},
      {"06-1-2", "69-1-2", "1969-01-02 00:00:00 +0000 UTC"},
      {"06-1-2", "68-1-2", "2068-01-02 00:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) {
    auto [t, err] = Parse(c.layout, c.text);
    ASSERT_FALSE(err) << c.text << ": " << err.Message();
    EXPECT_EQ(t.String(), c.want) << c.layout << " / " << c.text;
  }

  auto [utc, e1] = Parse("2006-01-02 15:04", "2024-03-05 07:08");
  EXPECT_EQ(utc.zone(), Zone::UTC());
  auto [local, e2] = ParseInLocation("2006-01-02 15:04", "2024-03-05 07:08", Zone::Local());
  ASSERT_FALSE(e2);
  EXPECT_EQ(local.zone(), Zone::Local());
  // The same wall clock read eight hours east of UTC is an instant eight hours earlier.
  EXPECT_EQ(local.UnixSec(), utc.UnixSec() - 8 * 3600);
  Zone nine = Zone::Fixed("JST", 9 * 3600);
  // The abbreviation is looked up in the zone passed in, so JST gets its nine hours here, unlike
  // the unknown PST above, which is kept as a name at offset 0.
  auto [fixed, e3] = ParseInLocation("2006-01-02 15:04 MST", "2024-03-05 07:08 JST", nine);
  ASSERT_FALSE(e3);
  EXPECT_EQ(fixed, Time::Date(2024, 3, 5, 7, 8, 0, 0, nine));
}

TEST_F(TimeTest, ParseErrors) {
  struct Case {
    const char* layout;
    const char* text;
    // Two forms of message: a value that was read but is out of range names the field, while text
    // that does not fit quotes the unread rest and the layout element expected there. Day 60 of
    // 2024 is 29 February, hence the clash with 2 March. These are raw literals, so a backslash in
    // them is a real character: quotes and non-ASCII bytes must appear escaped in the message.
    const char* want;
  } cases[] = {
      {"2006-01-02", "2024-13-01", R"(parsing time "2024-13-01": month out of range)"},
      {"2006-01-02", "2024-02-30", R"(parsing time "2024-02-30": day out of range)"},
      {"2006-01-02", "2023-00-10", R"(parsing time "2023-00-10": month out of range)"},
      {"15:04:05", "25:00:00", R"(parsing time "25:00:00": hour out of range)"},
      {"15:04:05", "10:60:00", R"(parsing time "10:60:00": minute out of range)"},
      {"15:04:05", "10:00:61", R"(parsing time "10:00:61": second out of range)"},
      {"2006 002", "2023 366", R"(parsing time "2023 366": day-of-year out of range)"},
      {"2006-01-02 002", "2024-03-02 060",
       R"(parsing time "2024-03-02 060": day-of-year does not match month)"},
      {"2006-01-02", "2024-01-02x", R"(parsing time "2024-01-02x": extra text: "x")"},
      {"2006-01-02", "2024/01/02",
       R"(parsing time "2024/01/02" as "2006-01-02": cannot parse "/01/02" as "-")"},
      {"2006-01-02", "24-01-02",
       R"(parsing time "24-01-02" as "2006-01-02": cannot parse "24-01-02" as "2006")"},
      {"Jan 2", "Foo 2", R"(parsing time "Foo 2" as "Jan 2": cannot parse "Foo 2" as "Jan")"},
      {"01/02", "1/02", R"(parsing time "1/02" as "01/02": cannot parse "1/02" as "01")"},
      {"15:04:05.000", "10:00:00.12",
       R"(parsing time "10:00:00.12" as "15:04:05.000": cannot parse ".12" as ".000")"},
      {"15:04Z07:00", "10:00+0800",
       R"(parsing time "10:00+0800" as "15:04Z07:00": cannot parse "+0800" as "Z07:00")"},
      {"15:04 MST", "10:00 ab",
       R"(parsing time "10:00 ab" as "15:04 MST": cannot parse "ab" as "MST")"},
      {"3PM", "3XM", R"(parsing time "3XM" as "3PM": cannot parse "XM" as "PM")"},
      {"2006", "\xe5\xb9\xb4\"",
       R"(parsing time "\xe5\xb9\xb4\"" as "2006": cannot parse "\xe5\xb9\xb4\"" as "2006")"},
      {"2006-01-02", "", R"(parsing time "" as "2006-01-02": cannot parse "" as "2006")"},
  };
  for (const auto& c : cases) {
    auto [t, err] = Parse(c.layout, c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(t.IsZero());
  }
}

TEST_F(TimeTest, ArithmeticAndComparison) {
  Time a = Time::Unix(10, 5), b = Time::Unix(8, 10);
  // The nanosecond parts run the other way from the seconds, 5 against 10, so the difference is 2
  // s less 5 ns and needs a borrow.
  EXPECT_EQ(a.Sub(b), 2 * kSecond - 5 * kNanosecond);
  EXPECT_EQ(b.Sub(a), -(2 * kSecond - 5 * kNanosecond));
  EXPECT_TRUE(b.Before(a));
  EXPECT_TRUE(a.After(b));
  EXPECT_TRUE(a.UTC().Equal(a));
  EXPECT_FALSE(a.UTC() == a);
  EXPECT_TRUE(b.Add(a.Sub(b)) == a);
  // 10.000000005 s less 1.999999999 s is 8.000000006 s, again with a borrow from the seconds.
  EXPECT_EQ(a.Add(-1999999999 * kNanosecond).String(), "1970-01-01 08:00:08.000000006 +0800 CST");

  // Sub saturates instead of overflowing.
  Time far = Time::Date(3000, 1, 1, 0, 0, 0, 0, Zone::UTC());
  // A Duration of int64_t nanoseconds spans about 292 years either way, and these instants are
  // almost 3000 years apart.
  EXPECT_EQ(Time{}.Sub(far), Duration::min());
  EXPECT_EQ(far.Sub(Time{}), Duration::max());

  // Extreme instants neither overflow nor crash.
  Time end = Time::Unix(std::numeric_limits<int64_t>::max(), 0);
  // Add stops at the last representable second instead of wrapping round to the distant past.
  EXPECT_TRUE(end.Add(kHour).Equal(end));
  EXPECT_FALSE(end.String().empty());
  EXPECT_FALSE(Time::Unix(std::numeric_limits<int64_t>::min(), 0).Format("2006 MST").empty());
  // Carrying month 99 adds eight years to a year already at the int maximum, so the sum no longer
  // fits in an int. The check only asks that the call returns something other than the zero time.
  EXPECT_FALSE(
      Time::Date(std::numeric_limits<int>::max(), 99, 99, 99, 99, 99, -1, Zone::Local()).IsZero());
}

TEST_F(TimeTest, TruncateCountsFromZeroTime) {
  Time t = Time::Date(2024, 3, 5, 7, 8, 9, 500, Zone::Local());
  EXPECT_EQ(t.Truncate(kHour).Format("2006-01-02 15:04:05.999999999"), "2024-03-05 07:00:00");
  // Days are counted in UTC: local midnight is not a multiple of 24h here.
  EXPECT_EQ(t.Truncate(24 * kHour).Format("2006-01-02 15:04:05"), "2024-03-04 08:00:00");
  EXPECT_EQ(t.Truncate(kMillisecond).Nanosecond(), 0);
  // A zero or negative unit leaves the time as it is, zone included, since == compares that too.
  EXPECT_TRUE(t.Truncate(Duration::zero()) == t);
  EXPECT_TRUE(t.Truncate(-kSecond) == t);
  EXPECT_EQ(t.Truncate(kHour).zone(), Zone::Local());
  // Before the zero time it still rounds down, not toward zero.
  Time early = Time::Date(0, 12, 31, 23, 59, 59, 500000000, Zone::UTC());
  // The instant is half a second before the zero time. Rounding toward zero would give 0001-01-01
  // 00:00:00 instead of the second before it.
  EXPECT_EQ(early.Truncate(kSecond).Format("2006-01-02 15:04:05.999"), "0000-12-31 23:59:59");
}

TEST(DurationTest, String) {
  // Below one second a single unit with a fraction is used; from one second on, hours, minutes and
  // seconds, where smaller units stay even when zero, as in "1h0m0s". The minimum is special
  // because its magnitude, ending in 808, does not fit in a positive int64_t and so cannot simply
  // be negated.
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration::zero(), "0s"},
      {kNanosecond, "1ns"},
      {1500 * kNanosecond, "1.5\u00b5s"},
      {999999 * kNanosecond, "999.999\u00b5s"},
      {100 * kMillisecond, "100ms"},
      {1500 * kMillisecond, "1.5s"},
      {2 * kMinute, "2m0s"},
      {kHour, "1h0m0s"},
      {-90 * kSecond, "-1m30s"},
      {kHour + 2 * kMinute + 3004 * kMillisecond, "1h2m3.004s"},
      {-kNanosecond, "-1ns"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationString(c.d), c.want) << c.d.count();
}

TEST(DurationTest, Parse) {
  // Both the micro sign and the Greek letter mu are accepted besides "us". A bare "0" needs no
  // unit, signed or not. The long fraction of an hour falls a tiny part of a nanosecond short of
  // 20 minutes, yet the full 20 minutes are expected. The sign matters for the range:
  // 9223372036854775808 ns is valid only when negative.
  struct Ok {
    const char* text;
    Duration want;
  } oks[] = {
      {"1h30m", 90 * kMinute},
      {"2.5s", 2500 * kMillisecond},
      {"300ms", 300 * kMillisecond},
      {"-1.5h", -90 * kMinute},
      {"+5s", 5 * kSecond},
      {"1\u00b5s", kMicrosecond},
      {"1\u03bcs", kMicrosecond},
      {"1us", kMicrosecond},
      {"0", Duration::zero()},
      {"-0", Duration::zero()},
      {".5s", 500 * kMillisecond},
      {"1.s", kSecond},
      {"0s", Duration::zero()},
      {"1h1m1s1ms1us1ns", kHour + kMinute + kSecond + kMillisecond + kMicrosecond + kNanosecond},
      {"0.3333333333333333333h", 20 * kMinute},
      {"9223372036854775807ns", Duration::max()},
      {"-9223372036854775808ns", Duration::min()},
      {"2562047h47m16.854775807s", Duration::max()},
  };
  for (const auto& c : oks) {
    auto [d, err] = ParseDuration(c.text);
    ASSERT_FALSE(err) << c.text << ": " << err.Message();
    EXPECT_EQ(d, c.want) << c.text;
  }

  // A unit runs up to the next digit or point, so "1 h" has the unit " h" and "1e3s" the unit "e",
  // while "1.5.5s" has none after 1.5. "00" is not the special bare "0" and so lacks a unit. The
  // range is checked on the total too: 2562047h47m16.854775808s is one nanosecond too long.
  struct Bad {
    const char* text;
    const char* want;
  } bads[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {"s", R"(time: invalid duration "s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1.5.5s", R"(time: missing unit in duration "1.5.5s")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1 h", R"(time: unknown unit " h" in duration "1 h")"},
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      {"1\xe7\xa7\x92", R"(time: unknown unit "\xe7\xa7\x92" in duration "1\xe7\xa7\x92")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
  };
  for (const auto& c : bads) {
    auto [d, err] = ParseDuration(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(d, Duration::zero());
  }
}

TEST(DurationTest, StringParsesBack) {
  // Covers a fraction in milliseconds (1.234567ms), a negative value in several units (-1h1m0s)
  // and both ends of the range, where the text must keep all nine decimals to come back exactly.
  for (Duration d :
       {kNanosecond, 1234567 * kNanosecond, -61 * kMinute, Duration::max(), Duration::min()}) {
    auto [back, err] = ParseDuration(DurationString(d));
    ASSERT_FALSE(err) << DurationString(d);
    EXPECT_EQ(back, d);
  }
}

}  // namespace
}  // namespace rt
