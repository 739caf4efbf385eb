/*
 * Checks how nodes are read as day counts, time values and durations, and how the time setters
 * store them. The fixture pins the local zone eight hours east of UTC, so a text read as local
 * time gives another instant than the same text read as UTC, and the expected offsets hold on any
 * machine. The tables pass a default that none of the readable cases yields, so a fallback cannot
 * pass for a successful reading.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "zubsvalue/node.h"
#include "zubsvalue/test_trees.h"

namespace zubsvalue {
namespace {

using namespace zubsvalue::testing;
using zubcommonlib::TDateTime;

class NodeTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sign in TZ runs opposite to the usual notation: CST-8 is a zone called CST that is 8
    // hours ahead of UTC. The call to tzset() makes the C library take up the new value.
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  static rt::Time Local(int y, int mo, int d, int h, int mi, int s, int64_t ns = 0) {
    return rt::Time::Date(y, mo, d, h, mi, s, ns, rt::Zone::Local());
  }
  static rt::Time Utc(int y, int mo, int d, int h, int mi, int s, int64_t ns = 0) {
    return rt::Time::Date(y, mo, d, h, mi, s, ns, rt::Zone::UTC());
  }
};

TEST_F(NodeTimeTest, DateTimeDefReadsLocalWallTimes) {
  const double may1 = zubcommonlib::Time2DelphiTime(Local(2024, 5, 1, 10, 0, 0));
  struct Case {
    const char* what;
    ValueRef node;
    double want;
  } cases[] = {
      {"T…Z is a plain letter", Str("2024-05-01T10:00:00Z"), may1},
      {"blank", Str("2024-05-01 10:00:00"), may1},
      {"slashes", Escaped("2024/05/01 10:00:00"), may1},
      {"offset", Str("2024-05-01T10:00:00+08:00"), -7},
      {"date only", Str("2024-05-01"), -7},
      {"int day count", Int(45000), 45000},
      {"double day count", Dbl(45000.25), 45000.25},
      {"date-time", DateTimeNanos(Local(2023, 3, 15, 6, 0, 0).UnixNano()), 45000.25},
      {"null", NewValue(KindNull), -7},
  };
  // The default -7 is expected where no layout fits: a text with +08:00, a date without a time,
  // and null. The date-time row shows the fraction at work, with 06:00 being a quarter of a day.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(c.node->DateTimeDef(-7), c.want) << c.what;
  // Without an argument the fallback is -1, and a true node holds no time.
  EXPECT_EQ(NewValue(KindTrue)->DateTime(), -1.0);
  ValueRef obj = NewObject(false);
  obj->SetKeyString("d", "2024-05-01 10:00:00");
  EXPECT_DOUBLE_EQ(obj->AsDateTime("d", 0), may1);
  EXPECT_DOUBLE_EQ(obj->DateTimeByPath(3, {"x"}), 3);
}

TEST_F(NodeTimeTest, GoTimeDefTriesTheTextFormsInOrder) {
  const rt::Time def = Utc(2000, 1, 1, 0, 0, 0);
  // The offset is kept apart from the instant because Equal looks at the instant alone. For
  // example, 10:00 at +08:00 is 02:00 UTC, and 10:00:00.25 at -01:00 is 11:00:00.25 UTC. The
  // abbreviation CST is known from the local zone and gets its 8 hours, while the unknown XYZ gets
  // offset 0.
  struct Case {
    const char* text;
    rt::Time want;
    int offset;
  } cases[] = {
      {"2024-05-01T10:00:00Z", Utc(2024, 5, 1, 10, 0, 0), 0},
      {"2024-05-01T10:00:00+08:00", Utc(2024, 5, 1, 2, 0, 0), 8 * 3600},
      {"2024-05-01T10:00:00.25-01:00", Utc(2024, 5, 1, 11, 0, 0, 250000000), -3600},
      {"2024-05-01 10:00:00", Local(2024, 5, 1, 10, 0, 0), 8 * 3600},
      {"2024/05/01 9:00:00", Local(2024, 5, 1, 9, 0, 0), 8 * 3600},
      {"\"2024-05-01T10:00:00.123456789Z\"", Utc(2024, 5, 1, 10, 0, 0, 123456789), 0},
      {"\"Wednesday, 01-May-24 10:00:00 CST\"", Local(2024, 5, 1, 10, 0, 0), 8 * 3600},
      {"\"Wed, 01 May 2024 10:00:00 GMT\"", Utc(2024, 5, 1, 10, 0, 0), 0},
      {"\"Wed, 01 May 2024 10:00:00 XYZ\"", Utc(2024, 5, 1, 10, 0, 0), 0},
      {"\"Wed, 01 May 2024 10:00:00 +0800\"", Utc(2024, 5, 1, 2, 0, 0), 8 * 3600},
      {"Wed, 01 May 2024 10:00:00 GMT", def, 0},  // forms 5 to 8 need the quotes
      {"yesterday", def, 0},
  };
  for (const auto& c : cases) {
    rt::Time t = Str(c.text)->GoTimeDef(def);
    EXPECT_TRUE(t.Equal(c.want)) << c.text << " gave " << t.String();
    EXPECT_EQ(t.Offset(), c.offset) << c.text;
  }
}

TEST_F(NodeTimeTest, GoTimeDefOfNumbers) {
  // Read as nanoseconds since 1970, and the result is expressed in the local zone.
  rt::Time t = Int(1500)->GoTime();
  EXPECT_EQ(t.UnixNano(), 1500);
  EXPECT_EQ(t.zone().kind, rt::ZoneKind::kLocal);
  EXPECT_TRUE(DateTimeNanos(-5)->GoTime().Equal(rt::Time::Unix(0, -5)));
  EXPECT_TRUE(Dbl(45000.25)->GoTime().Equal(Local(2023, 3, 15, 6, 0, 0)));
  // Day 0 is 1899-12-30, so 1.5 is noon on the following day.
  EXPECT_TRUE(Flt(1.5f)->GoTime().Equal(Local(1899, 12, 31, 12, 0, 0)));
  // With no argument the fallback is the zero time.
  EXPECT_TRUE(NewValue(KindNull)->GoTime().IsZero());

  ValueRef obj = NewObject(false);
  obj->SetKeyInt("t", 1500);
  EXPECT_EQ(obj->TimeByName("t", rt::Time()).UnixNano(), 1500);
  EXPECT_TRUE(obj->GoTimeByPath(rt::Time(), {"x"}).IsZero());
}

TEST_F(NodeTimeTest, TimeSettersStoreNanosecondsSince1970) {
  // Starts as a string so that SetTime has to change the kind as well as the value.
  ValueRef v = NewValue(KindString);
  const rt::Time t = Local(2024, 5, 1, 10, 0, 0, 123);
  v->SetTime(t);
  EXPECT_EQ(v->Type(), KindDateTime);
  EXPECT_EQ(v->Int(), t.UnixNano());
  EXPECT_TRUE(v->GoTime().Equal(t));

  // A day count goes in, nanoseconds are stored, and reading back gives the same day count.
  v->SetDelphiTime(45000.25);
  EXPECT_TRUE(v->GoTime().Equal(Local(2023, 3, 15, 6, 0, 0)));
  EXPECT_DOUBLE_EQ(v->DateTime(), 45000.25);

  // A date-time node given a double keeps its kind and takes nanoseconds.
  v->SetDouble(2.9e9);
  EXPECT_EQ(v->Type(), KindDateTime);
  EXPECT_EQ(v->Int(), 2900000000);
  // A double far beyond the range of int64_t is held at the maximum.
  v->SetDouble(1e300);
  EXPECT_EQ(v->Int(), std::numeric_limits<int64_t>::max());
}

TEST_F(NodeTimeTest, Duration) {
  const rt::Duration def = rt::kSecond * 7;
  struct Case {
    const char* what;
    ValueRef node;
    rt::Duration want;
  } cases[] = {
      {"text 1h30m", Str("1h30m"), rt::kSecond * 5400},
      {"text -2.5s", Str("-2.5s"), -rt::kMillisecond * 2500},
      {"text 0", Str("0"), rt::Duration(0)},
      {"text 5", Str("5"), def},
      {"escaped", Escaped("1\\u0073"), rt::kSecond},  // read through StringDef
      {"int", Int(1000), rt::Duration(1000)},
      {"double", Dbl(1.5), def},
      {"date-time", DateTimeNanos(9), def},
      {"null", NewValue(KindNull), def},
  };
  // 1h30m is 5400 seconds and the integer 1000 is 1000 ns; "5" has no unit and a double is not a
  // duration, so both give the default of 7 seconds.
  for (const auto& c : cases) EXPECT_EQ(c.node->Duration(def), c.want) << c.what;
  ValueRef obj = NewObject(false);
  obj->SetKeyString("d", "2m");
  EXPECT_EQ(obj->DurationByName(def, "d"), rt::kMinute * 2);
  // A missing name gives the default, just as an unreadable value does.
  EXPECT_EQ(obj->AsDuration(def, "x"), def);
  EXPECT_EQ(obj->DurationByPath(def, {"d"}), rt::kMinute * 2);
}

}  // namespace
}  // namespace zubsvalue
