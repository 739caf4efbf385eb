/*
 * Checks the exact text DefaultLogger writes, how the logger slots are replaced, and a few
 * start-up constants and timings. Output is captured from standard error, Body strips the varying
 * date and time, and the rest is compared with the wanted line. The slots belong to the whole
 * process, so the test that changes them puts the first logger back at the end.
 */
#include "goutils/utils/default_logger.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "goutils/utils/safe_logger.h"
#include "goutils/utils/startup.h"
#include "rt/fmt.h"

namespace utils {
namespace {

// Runs fn and answers what it wrote on standard error.
template <class F>
std::string Stderr(F&& fn) {
  // The capture covers the whole process and cannot be nested, so fn must not call Stderr itself
  // and has to join the threads it starts before it returns.
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

// The line without its date-time prefix, or a marker when the prefix is wrong.
std::string Body(const std::string& line) {
  // The text part admits no newline, so a record split over two lines or lacking its final newline
  // gives the marker and fails the comparison.
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^\n]*)\n$)");
  std::smatch m;
  if (!std::regex_match(line, m, prefix)) return "<bad line: " + line + ">";
  return m[1].str();
}

std::string Pos(int line) { return rt::Sprintf("default_logger_test.cpp:%.4d", line); }

TEST(DefaultLoggerTest, LinesByOperation) {
  DefaultLogger log;
  // Each call notes its own line; "@" in the wanted text is its position.
  struct Case {
    // The call and the __LINE__ that notes it must share one source line, because the logger
    // reports where the call stands; this is why formatting is switched off around the table.
    std::function<void(int& line)> call;
    std::string want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {[&](int& at) { at = __LINE__; log.Debug("a", 1, 2); }, "[debug]a1 2 (@)"},
      {[&](int& at) { at = __LINE__; log.Infof("loaded %d", 3); }, "[info]loaded 3 (@)"},
      {[&](int& at) { at = __LINE__; log.InfoTypef("T", "x%s", "y"); }, "[info]xy (@)"},
      {[&](int& at) { at = __LINE__; log.Err(1, 2); }, "[err]1 2 (@)"},
      {[&](int& at) { at = __LINE__; log.ErrTypef("T", "e"); }, "[err]e (@)"},
      {[&](int& at) { at = __LINE__; log.Debugf("d"); }, "[debug]d (@)"},
      {[&](int& at) { at = __LINE__; log.Warn("w"); }, "[Warn]w (@)"},
      {[&](int& at) { at = __LINE__; log.Warnf("w%d", 1); }, "[warn]w1 (@)"},
      {[&](int& at) { at = __LINE__; log.WarnTypef("T", "t"); }, " (@)[warn]t"},
      {[&](int& at) { at = __LINE__; log.Msgf("T", 4, 0, "m%d", 1); }, "[@]INFOm1"},
  };
  // clang-format on
  for (const Case& c : cases) {
    int line = 0;
    std::string got = Body(Stderr([&] { c.call(line); }));
    std::string want = c.want;
    // The position is known only after the call has run, so it is filled in here. Every wanted
    // text needs an "@", or replace would throw.
    want.replace(want.find('@'), 1, Pos(line));
    EXPECT_EQ(got, want);
  }

  EXPECT_EQ(Stderr([&] { log.Close(); }), "") << "Close writes nothing";
  EXPECT_NE(Stderr([&] { log.Info("still usable"); }), "");
}

TEST(DefaultLoggerTest, PositionsHaveAtLeastFourDigits) {
  EXPECT_EQ(FormatCallerInfo("/src/loader.cpp", 7), "[loader.cpp:0007]");
  EXPECT_EQ(FormatCallerInfo("loader.cpp", 12345), "[loader.cpp:12345]");
  EXPECT_EQ(FormatCallerSuffix("/src/loader.cpp", 42), " (loader.cpp:0042)");
  EXPECT_EQ(FormatCallerInfo("", 7), "");
  EXPECT_EQ(FormatCallerSuffix("x.cpp", 0), "");
  // The default argument is evaluated where the call is written, so it names this file and this
  // line.
  EXPECT_EQ(GetCallerInfo(), "[" + Pos(__LINE__) + "]");
}

TEST(DefaultLoggerTest, LinesFromManyThreadsStayWhole) {
  DefaultLogger log;
  std::string err = Stderr([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&log, t] {
        // Four threads with 200 lines each make the 800 counted below. The long run of x gives
        // pieces of a line room to mix if it were not written as a whole.
        for (int i = 0; i < 200; ++i)
          log.Infof("thread %d line %d %s", t, i, std::string(200, 'x'));
      });
    }
    // Joining inside the captured function ensures that the last lines are written before the
    // capture ends.
    for (auto& th : threads) th.join();
  });
  std::regex line(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[info\]thread \d line \d+ x{200} \(default_logger_test\.cpp:\d{4}\))");
  size_t count = 0, start = 0;
  for (size_t nl = err.find('\n'); nl != std::string::npos; nl = err.find('\n', start)) {
    std::string one = err.substr(start, nl - start);
    ASSERT_TRUE(std::regex_match(one, line)) << one;
    ++count;
    start = nl + 1;
  }
  EXPECT_EQ(count, 800u);
}

TEST(LoggerSlotsTest, HoldADefaultLoggerUntilReplaced) {
  std::shared_ptr<ILogger> def = DefaultILogger();
  // This holds only while nothing earlier in the process has replaced the slots.
  ASSERT_NE(dynamic_cast<DefaultLogger*>(def.get()), nullptr);
  EXPECT_EQ(CurrILogger(), def) << "CurrILogger starts as DefaultILogger";

  auto app = NewSafeLogger(16);
  SetCurrILogger(app);
  SetDefaultILogger(app);
  EXPECT_EQ(CurrILogger(), app);
  EXPECT_EQ(DefaultILogger(), app);

  SetCurrILogger(nullptr);
  SetDefaultILogger(def);
  EXPECT_NE(dynamic_cast<DefaultLogger*>(CurrILogger().get()), nullptr)
      << "null restores an adapter";
  EXPECT_EQ(DefaultILogger(), def);
  // The null above left a new DefaultLogger in this slot, so both slots are made to share the
  // first one again, as they did at the start.
  SetCurrILogger(def);
}

TEST(StartupTest, SizeUnitsAndTickResolution) {
  EXPECT_EQ(KB, 1024);
  // The LL suffix makes the product 64 bits wide; 1024 to the fourth power does not fit in a
  // 32-bit int.
  EXPECT_EQ(TB, 1024LL * 1024 * 1024 * 1024);
  EXPECT_STREQ(kPathSeparator, "/");
  // A timer never fires early, so ten ticks take at least ten periods.
  EXPECT_GE(MeasureTickResolution(rt::kMillisecond), rt::kMillisecond);
  EXPECT_GE(TickResolution(), 2 * rt::kMillisecond);
  // Two separate measurements would hardly agree exactly, so equal answers point to a stored
  // result.
  EXPECT_EQ(TickResolution(), TickResolution()) << "measured once";
}

}  // namespace
}  // namespace utils
