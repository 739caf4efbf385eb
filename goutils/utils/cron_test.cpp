/*
 * Tests how cron expressions are parsed, how their next time is found and how schedules run from a
 * timing wheel. The expression tests pass fixed local times in, so their results do not depend on
 * the day they run. The schedule tests replace the clock and tick the wheel by hand, always moving
 * the clock first so that a task due on that tick sees the new time. ManualCron runs handed-over
 * tasks on the test's own thread, while the last test leaves the executor unset and has to wait
 * for another thread.
 */
#include "goutils/utils/cron.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "goutils/utils/executor_test_util.h"

namespace utils {
namespace {

// The fake clocks move by this step for each wheel tick, so it has to equal the wheel's own tick
// length; four steps make one second.
constexpr rt::Duration kCronTick = 250 * rt::kMillisecond;

class CronTest : public testing::Test {
 protected:
  void SetUp() override {
    // POSIX reverses the sign: CST-8 is a zone named CST, eight hours ahead of UTC, with no
    // daylight saving. tzset makes the C library take up the new value before a test computes
    // local times.
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  static rt::Time Local(int y, int mo, int d, int h, int mi, int s, int64_t ns = 0) {
    return rt::Time::Date(y, mo, d, h, mi, s, ns, rt::Zone::Local());
  }
  // The .999 part prints at most milliseconds and drops trailing zeros, so a whole second shows no
  // fraction: 10:00:05, not 10:00:05.000.
  static std::string Text(const rt::Time& t) { return t.Format("2006-01-02 15:04:05.999 MST"); }
};

TEST_F(CronTest, NextTimes) {
  const rt::Time parsed_at = Local(2024, 3, 5, 10, 0, 42, 300000000);  // "*" = 42 s
  struct Case {
    const char* exp;
    rt::Time from;
    rt::Time want;
  };
  const Case cases[] = {
      {"30 5", Local(2024, 3, 5, 10, 7, 0), Local(2024, 3, 5, 11, 5, 30)},
      {"30 5", Local(2024, 3, 5, 10, 4, 0), Local(2024, 3, 5, 10, 5, 30)},
      {"30 5", Local(2024, 3, 5, 10, 5, 30), Local(2024, 3, 5, 10, 5, 30)},
      {"30 5", Local(2024, 3, 5, 10, 5, 29, 500000000), Local(2024, 3, 5, 10, 5, 30)},
      {"30  5", Local(2024, 3, 5, 10, 4, 0), Local(2024, 3, 5, 10, 5, 30)},  // runs of spaces
      {"0 0 12", Local(2024, 3, 5, 13, 0, 0), Local(2024, 3, 6, 12, 0, 0)},
      {"0 0 12", Local(2024, 3, 5, 11, 0, 0), Local(2024, 3, 5, 12, 0, 0)},
      {"0 0 12 15", Local(2024, 3, 5, 10, 0, 0), Local(2024, 3, 15, 12, 0, 0)},
      {"0 0 12 15", Local(2024, 3, 16, 10, 0, 0), Local(2024, 4, 15, 12, 0, 0)},
      {"0 0 12 15", Local(2024, 12, 16, 10, 0, 0), Local(2025, 1, 15, 12, 0, 0)},
      {"0 0 0 31", Local(2024, 4, 10, 10, 0, 0), Local(2024, 5, 31, 0, 0, 0)},  // April: 30 days
      {"0 0 0 31", Local(2024, 2, 10, 10, 0, 0), Local(2024, 3, 31, 0, 0, 0)},
      {"0 0 0 29", Local(2023, 1, 30, 10, 0, 0), Local(2023, 3, 29, 0, 0, 0)},  // no Feb 29
      {"0 0 0 29", Local(2024, 1, 30, 10, 0, 0), Local(2024, 2, 29, 0, 0, 0)},  // leap year
      {"0 0 0 1,15", Local(2024, 3, 20, 10, 0, 0), Local(2024, 4, 1, 0, 0, 0)},
      {"0 0 0 1,15", Local(2024, 3, 10, 10, 0, 0), Local(2024, 3, 15, 0, 0, 0)},
      {"0 0 0 ? 5", Local(2024, 3, 5, 10, 0, 0), Local(2024, 4, 1, 0, 0, 0)},  // "?" is day 1
      {"0 0 12 6 3 1", Local(2024, 3, 5, 13, 0, 0),
       Local(2024, 3, 6, 12, 0, 0)},  // weekday ignored
      {"0-10", Local(2024, 3, 5, 10, 0, 5), Local(2024, 3, 5, 10, 0, 5)},
      {"0-10", Local(2024, 3, 5, 10, 0, 11), Local(2024, 3, 5, 10, 1, 0)},
      {"10,20", Local(2024, 3, 5, 10, 0, 15), Local(2024, 3, 5, 10, 0, 20)},
      {"10,20", Local(2024, 3, 5, 10, 0, 21), Local(2024, 3, 5, 10, 1, 10)},
      {"5/15", Local(2024, 3, 5, 10, 0, 7), Local(2024, 3, 5, 10, 0, 20)},
      {"5/15", Local(2024, 3, 5, 10, 0, 50), Local(2024, 3, 5, 10, 0, 50)},
      {"5/15", Local(2024, 3, 5, 10, 0, 51), Local(2024, 3, 5, 10, 1, 5)},
      {"5/0", Local(2024, 3, 5, 10, 0, 3), Local(2024, 3, 5, 10, 0, 5)},  // interval 0: start only
      {"5/0", Local(2024, 3, 5, 10, 0, 7), Local(2024, 3, 5, 10, 1, 5)},
      {"*", Local(2024, 3, 5, 10, 0, 50), Local(2024, 3, 5, 10, 1, 42)},
      {"* * * * * *", Local(2024, 3, 5, 10, 0, 50), Local(2024, 3, 5, 10, 1, 42)},
      {"*/5", Local(2024, 3, 5, 10, 0, 44), Local(2024, 3, 5, 10, 0, 47)},
  };
  for (const Case& c : cases) {
    CronExp exp;
    ASSERT_FALSE(exp.ParseTextEx(c.exp, parsed_at)) << c.exp;
    // Comparing texts makes a failure readable, at the price of ignoring differences below a
    // millisecond.
    EXPECT_EQ(Text(exp.GetNextTime(c.from)), Text(c.want)) << c.exp << " from " << Text(c.from);
  }
}

TEST_F(CronTest, ParseKeepsTextsAndReportsFieldErrors) {
  const rt::Time parsed_at = Local(2024, 3, 5, 10, 0, 42);  // a Tuesday
  CronExp exp;
  ASSERT_FALSE(exp.ParseTextEx("0 0 12 * * * *", parsed_at));
  EXPECT_EQ(exp.dayofmonth, "");  // trailing asterisks are dropped
  // Only the last asterisk is trailing here. Those before the given weekday are replaced by the
  // parse date, day 5 and month 3, while text keeps the expression as it was written.
  ASSERT_FALSE(exp.ParseTextEx("0 0 12 * * 2 *", parsed_at));
  EXPECT_EQ(exp.dayofmonth, "5");
  EXPECT_EQ(exp.month, "3");
  EXPECT_EQ(exp.dayofweek, "2");
  EXPECT_EQ(exp.year, "");
  EXPECT_EQ(exp.text, "0 0 12 * * 2 *");
  ASSERT_FALSE(exp.ParseTextEx("*/5", parsed_at));
  EXPECT_EQ(exp.seconds.Start, 42);
  EXPECT_EQ(exp.seconds.Interval, 5);

  struct Bad {
    const char* exp;
    const char* err;
  };
  // The messages show the order of the checks. A dash is looked for before a slash or a comma, so
  // "1-5/2" and "1,5-7" fail as ranges. An asterisk is replaced first, which is why "*x" is
  // reported as 42x.
  const Bad bad[] = {
      {"a", "exp parse val err[a]"},
      {"? 5", "exp parse val err[?]"},
      {"1-5/2", "exp parse boundary err[1-5/2]"},
      {"1,5-7", "exp parse boundary err[1,5-7]"},
      {"0-60", "exp parse boundary(0..59) err[0-60]"},
      {"0 0 3-24", "exp parse boundary(0..23) err[3-24]"},
      {"5/70", "exp parse boundary(0..59) err[5/70]"},
      {"x/5", "exp parse start/interval err[x/5]"},
      {"1,,2", "exp parse elem err[1,,2]"},
      {"*x", "exp parse val err[42x]"},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(exp.ParseTextEx(b.exp, parsed_at).Message(), b.err) << b.exp;
  }
  // These are accepted: a lone value or an interval start is not held to 0..59, although an
  // interval of 70 is refused above.
  for (const char* ok : {"5/0", "70/5", "99", "1,\t2", "0 0 0 x"}) {
    EXPECT_FALSE(exp.ParseTextEx(ok, parsed_at)) << ok;
  }

  struct Int {
    const char* text;
    bool ok;
    int64_t value;
  };
  // Only plain digits count, so a sign or a trailing letter fails, as does a number too large for
  // int64_t. The value is compared only when ok is expected.
  const Int ints[] = {{"5", true, 5},   {"05", true, 5},  {"", false, 0},
                      {"+5", false, 0}, {"5a", false, 0}, {"99999999999999999999", false, 0}};
  for (const Int& i : ints) {
    CronIntResult r = CronExpGetIntVal(i.text);
    EXPECT_EQ(r.ok, i.ok) << i.text;
    if (i.ok) {
      EXPECT_EQ(r.value, i.value);
    }
  }
}

// A Cron driven by hand: a fake local clock moving one tick per step, and the
// handed-over tasks run on the test's thread after each tick's walk.
class ManualCron {
 public:
  // The clock and the executor both reach this object's members through the captured pointer and
  // take mu_ themselves, so cron must not be called with mu_ held.
  explicit ManualCron(rt::Time start) : now_(start) {
    CronOptions opts;
    opts.clock = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      return now_;
    };
    opts.align_start = false;
    opts.manual_ticks = true;
    opts.exec = [this](const TWTaskRecPtr& task) {
      std::lock_guard<std::mutex> lock(mu_);
      handed_.push_back(task);
    };
    cron = NewCron(opts);
  }
  // mu_, now_ and handed_ are declared after cron and so are destroyed before it; stopping here
  // comes ahead of both.
  ~ManualCron() { cron->Stop(); }

  void Tick(int n) {
    for (int i = 0; i < n; ++i) {
      cron->Wheel().TaskCountForTest();
      {
        std::lock_guard<std::mutex> lock(mu_);
        // The clock moves before the wheel does. In the other order a due task would compare its
        // time with a clock one tick behind.
        now_ = now_.Add(kCronTick);
      }
      cron->Wheel().TickForTest();
      cron->Wheel().TaskCountForTest();
      std::vector<TWTaskRecPtr> run;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // The list is taken out under the lock and run without it, because a task that reads the
        // clock or is handed over again locks mu_, which is not recursive.
        run.swap(handed_);
      }
      for (const auto& t : run) t->DoTask();
    }
  }
  int64_t Tasks() { return cron->Wheel().TaskCountForTest(); }

  std::shared_ptr<Cron> cron;

 private:
  std::mutex mu_;
  rt::Time now_;                      // guarded by mu_
  std::vector<TWTaskRecPtr> handed_;  // guarded by mu_
};

TEST_F(CronTest, ScheduleRunsNoEarlierThanItsTimeAndStops) {
  // Starting at 10:00:00.3 puts the target 4.7 s away, which is 18.8 ticks. Tick 18 is therefore
  // too early and tick 19 is the first one past 10:00:05.
  ManualCron mc(Local(2024, 3, 5, 10, 0, 0, 300000000));
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto [sched, err] = mc.cron->AddSchedule("5", [runs] { runs->fetch_add(1); });
  ASSERT_FALSE(err);
  EXPECT_EQ(Text(sched->GetNextTime()), "2024-03-05 10:00:05 CST");
  EXPECT_EQ(sched->GetExp(), "5");

  mc.Tick(18);  // handed over at 10:00:04.8, a tick early: looked at again
  EXPECT_EQ(runs->load(), 0);
  // The early look must not lose the schedule: it is back in the wheel, still waiting for the same
  // time.
  EXPECT_EQ(mc.Tasks(), 1);
  mc.Tick(1);  // 10:00:05.05
  EXPECT_EQ(runs->load(), 1);
  EXPECT_EQ(Text(sched->GetNextTime()), "2024-03-05 10:01:05 CST");
  // 240 ticks are 60 s, which brings the clock to 10:01:05.05, just past the second run.
  mc.Tick(240);
  EXPECT_EQ(runs->load(), 2);

  sched->Stop();
  EXPECT_EQ(mc.Tasks(), 0);
  // These 65 s pass 10:02:05, so a schedule that was still alive would run a third time.
  mc.Tick(260);
  EXPECT_EQ(runs->load(), 2);
  EXPECT_TRUE(sched->Terminated());

  auto [bad, bad_err] = mc.cron->AddSchedule("x", [runs] { runs->fetch_add(1); });
  EXPECT_EQ(bad_err.Message(), "exp parse val err[x]");
  EXPECT_EQ(mc.Tasks(), 0);
}

TEST_F(CronTest, UtcScheduleAndFaultingJob) {
  // Declared before mc, so it is destroyed only after the cron has been stopped.
  utils::testutil::TempCwd cwd;                           // dumps of the faulting job go here
  ManualCron mc(Local(2024, 3, 5, 10, 0, 0, 300000000));  // 02:00:00.3 UTC
  auto [utc, err] = mc.cron->AddScheduleUtc("0 0 2", [] {});
  ASSERT_FALSE(err);
  // The clock stands 0.3 s past today's 02:00 UTC, so the next match is tomorrow's.
  EXPECT_TRUE(utc->GetNextTime().Equal(rt::Time::Date(2024, 3, 6, 2, 0, 0, 0, rt::Zone::UTC())));

  auto calls = std::make_shared<std::atomic<int>>(0);
  auto [every, err2] = mc.cron->AddSchedule("0-59", [calls] {
    calls->fetch_add(1);
    throw std::runtime_error("job failed");
  });
  ASSERT_FALSE(err2);
  mc.Tick(20);  // 5 s: a run about every 2 s (next time >= 1.25 s after a run)
  EXPECT_GE(calls->load(), 2);
  EXPECT_LE(calls->load(), 3);
  EXPECT_EQ(mc.Tasks(), 2);  // both schedules still wait in the wheel
  EXPECT_GE(cwd.DumpCount(), 2);
  utc->Stop();
  every->Stop();
}

TEST_F(CronTest, JobsRunOnTheDefaultGroupTask) {
  auto clock_mu = std::make_shared<std::mutex>();
  auto now = std::make_shared<rt::Time>(Local(2024, 3, 5, 10, 0, 1, 0));
  CronOptions opts;
  // The clock and its lock are shared by value, so they stay alive for as long as the cron holds
  // this function, whatever thread calls it.
  opts.clock = [clock_mu, now] {
    std::lock_guard<std::mutex> lock(*clock_mu);
    return *now;
  };
  opts.align_start = false;
  opts.manual_ticks = true;
  auto cron = NewCron(opts);
  auto ran_on = std::make_shared<std::atomic<bool>>(false);
  const auto test_thread = std::this_thread::get_id();
  auto [sched, err] = cron->AddSchedule(
      "4", [ran_on, test_thread] { ran_on->store(std::this_thread::get_id() != test_thread); });
  ASSERT_FALSE(err);
  // Next time 10:00:04, 3 s = 12 ticks ahead; after each tick the run (if
  // any) has put the schedule back into the wheel.
  for (int i = 0; i < 16; ++i) {
    {
      std::lock_guard<std::mutex> lock(*clock_mu);
      *now = now->Add(kCronTick);
    }
    cron->Wheel().TickForTest();
    // The run happens on another thread, so the clock may move on only once the schedule is
    // counted in the wheel again; otherwise ticks could pass while it is out.
    ASSERT_TRUE(utils::testutil::WaitUntil([&] { return cron->Wheel().TaskCountForTest() == 1; }));
  }
  EXPECT_TRUE(utils::testutil::WaitUntil([&] { return ran_on->load(); }));
  sched->Stop();
  cron->Stop();

  ASSERT_TRUE(CheckDefaultCron());
  EXPECT_NE(DefaultCron(), nullptr);
  EXPECT_EQ(DefaultCron(), DefaultCron());
}

}  // namespace
}  // namespace utils
