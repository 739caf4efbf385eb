/*
 * Checks the record formatter, the signature shortener and the message rule against literal texts.
 * The fixture sets the time zone and fills one record before each of its tests, which then change
 * single fields to reach the edge cases. The table-driven tests print the failing input beside the
 * mismatch.
 */
#include "goutils/utils/log_record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "goutils/utils/ilogger.h"

namespace utils {
namespace {

class FormatLogRecordTest : public testing::Test {
 protected:
  void SetUp() override {
    // In POSIX TZ form "CST-8" is a zone named CST, eight hours ahead of UTC. It is set before
    // Date takes the local zone, or the %T texts would depend on the machine.
    setenv("TZ", "CST-8", 1);
    tzset();
    rec_.Level = kLevelInfo;
    rec_.Created = rt::Time::Date(2024, 5, 6, 9, 3, 7, 0, rt::Zone::Local());
    rec_.Source = "a/b/pkg.Run:12";
    rec_.Typestr = "STATE";
    rec_.Msg = "hello";
  }
  // A test may alter it freely: gtest builds a new fixture object for each test.
  LogRecord rec_;
};

TEST_F(FormatLogRecordTest, ConsoleLine) {
  EXPECT_EQ(FormatLogRecord("[%D %T] [%L] %M (%s)\r\n", &rec_),
            "[2024-05-06 09:03:07 CST] [INFO] hello (pkg.Run:12)\r\n");
}

TEST_F(FormatLogRecordTest, Verbs) {
  struct Case {
    const char* format;
    const char* want;
  };
  const Case cases[] = {
      {"%D", "2024-05-06"},
      {"%E", "20240506"},
      {"%d", "24-05-06"},
      {"%e", "20240506"},
      {"%T", "09:03:07 CST"},
      {"%t", "09:03"},
      {"%L", "INFO"},
      {"%M", "hello"},
      {"%P", "STATE"},
      {"%S", "a/b/pkg.Run:12"},
      {"%s", "pkg.Run:12"},
      {"log-%P-%E.txt", "log-STATE-20240506.txt"},
      {"no verbs", "no verbs"},
      {"%xyz", "yz"},    // not a verb: the letter goes
      {"%%P", "STATE"},  // the empty piece writes nothing
      {"a%", "a"},       // a final % writes nothing
      {"100%%", "100"},
      {"%", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatLogRecord(c.format, &rec_), c.want) << c.format;
}

TEST_F(FormatLogRecordTest, SourceWithoutSlashAndEmptySource) {
  rec_.Source = "pkg::Run:12";
  EXPECT_EQ(FormatLogRecord("(%s)", &rec_), "(pkg::Run:12)");
  rec_.Source.clear();
  EXPECT_EQ(FormatLogRecord("(%s)(%S)", &rec_), "()()");
}

TEST_F(FormatLogRecordTest, NullRecordOrEmptyFormatGiveNothing) {
  // The null check has to come before the record's Msg size is read for the reserve.
  EXPECT_EQ(FormatLogRecord("%M", static_cast<const LogRecord*>(nullptr)), "");
  EXPECT_EQ(FormatLogRecord("", &rec_), "");
}

TEST_F(FormatLogRecordTest, LevelNamesAndDateFieldsOfOtherZones) {
  const char* names[] = {"LV0", "LV1", "DEBG", "TRAC", "INFO", "WARN", "EROR", "LogLV7"};
  for (LogLevel l = 0; l <= 7; ++l) {
    rec_.Level = l;
    EXPECT_EQ(FormatLogRecord("%L", &rec_), names[l]);
  }
  rec_.Level = 9;
  EXPECT_EQ(FormatLogRecord("%L", &rec_), "LV9");

  // Dates and times are those of the record's own zone.
  rec_.Created = rec_.Created.UTC();
  // 09:03:07 less the eight hours of CST is 01:03:07, still on the same day.
  EXPECT_EQ(FormatLogRecord("%D %T", &rec_), "2024-05-06 01:03:07 UTC");
  rec_.Created = rt::Time::Date(905, 1, 2, 3, 4, 5, 0, rt::Zone::UTC());
  // Year 905 is padded to 0905 by %D and %E, while %d takes 905 % 100 = 5 and prints 05.
  EXPECT_EQ(FormatLogRecord("%D|%E|%d|%e", &rec_), "0905-01-02|09050102|05-01-02|9050102");
}

TEST(ShortFunctionNameTest, KeepsTheQualifiedName) {
  struct Case {
    const char* sig;
    const char* want;
  };
  // In the operator() case the final ")" pairs with the "(" of "(int)", so the name's own pair
  // stays; the lambda text does not end in ")" and comes back whole.
  const Case cases[] = {
      {"void pkg::S::Run(int) const", "pkg::S::Run"},
      {"void pkg::Run()", "pkg::Run"},
      {"int main()", "main"},
      {"static std::map<int, T> pkg::S::Tp(T) [with T = std::__cxx11::basic_string<char>]",
       "pkg::S::Tp"},
      {"bool pkg::S::operator()(int)", "pkg::S::operator()"},
      {"pkg::S::~S()", "pkg::S::~S"},
      {"pkg::Lam()::<lambda(int)>", "pkg::Lam()::<lambda(int)>"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ShortFunctionName(c.sig), c.want) << c.sig;
}

TEST(LogMessageTest, MessageRule) {
  struct Case {
    const char* format;
    rt::Args args;
    const char* want;
  };
  // {"a", 1, 2} gives "a1 2": "a" is a text, so only 1 and 2 get a blank between them.
  const std::vector<Case> cases = {
      {"a%d", {5}, "a5"},  {"100%", {}, "100%"},      {"", {"a", 1}, "a1"},
      {"", {1, 2}, "1 2"}, {"", {"a", 1, 2}, "a1 2"}, {"", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LogMessage(c.format, c.args), c.want) << c.format;
}

}  // namespace
}  // namespace utils
