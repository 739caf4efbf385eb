/*
 * Checks ParserJsonTime against tables of accepted and rejected texts. The fixture pins the time
 * zone before each test, since the parsed instant is expected in local time. Accepted texts are
 * compared by Unix seconds, which do not depend on that zone, and rejected ones by error message.
 */
#include "ZubCommonLib/json_date.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zubcommonlib {
namespace {

class JsonDateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In POSIX notation CST-8 is eight hours ahead of UTC.
    setenv("TZ", "CST-8", 1);
    tzset();
  }
};

TEST_F(JsonDateTest, AcceptedFormsReadToTheWholeSecond) {
  struct Case {
    const char* text;
    int64_t unix;
  } cases[] = {
      {"/Date(1700000000123)/", 1700000000},
      {"Date(1700000000)", 1700000},  // 10 characters: milliseconds
      {"Date(170000000)", 170000000},
      {"/Date(1700000000999)/", 1700000000},
      {"Date(5)", 5},
      {"/Date(123456789)/", 123456789},  // 9 characters: seconds
      {"/Date(1234567890)/", 1234567},   // 10 characters: milliseconds
      {"/Date(1700000000123+0800)/", 1700000000},
      {"/Date(1700000000123+08xx)/", 1700000000},
      {"Date(1700000000-0500)", 1700000},
      {"Date(170000000-05)", 170000000},
  };
  for (const auto& c : cases) {
    auto [t, err] = ParserJsonTime(c.text);
    EXPECT_FALSE(err) << c.text << ": " << err.Message();
    EXPECT_EQ(t.UnixSec(), c.unix) << c.text;
    // Zero even for a count ending in 999, because the division drops the milliseconds.
    EXPECT_EQ(t.Nanosecond(), 0) << c.text;
    EXPECT_EQ(t.zone().kind, rt::ZoneKind::kLocal) << c.text;
  }
}

TEST_F(JsonDateTest, RejectedTexts) {
  for (const char* text :
       {"/Date()/", "Date()", "/Date(12x)/", "Date(5)/", "2023-01-01", "/Date(1700000000123+0)/",
        "/Date(1700000000123+x8)/", "Date(", "/Date(", ""}) {
    auto [t, err] = ParserJsonTime(text);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.Message(), "invalidate json dateTime format") << text;
  }
  // A sign in front leaves no number before it: the conversion's own error.
  auto [t, err] = ParserJsonTime("/Date(-1)/");
  // The sign is at position 0, so the conversion is given an empty string.
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message(), "invalidate json dateTime format");
}

}  // namespace
}  // namespace zubcommonlib
