/*
 * Tests the time wheel mostly without waiting for real time: ManualWheel supplies a fake clock,
 * moves it together with the wheel tick by tick, and records the tick on which a handle is handed
 * over. Tests add tasks, advance, then compare those tick numbers and the count of tasks left.
 * Commands and ticks are carried out on the wheel's own thread, so the tests use TaskCountForTest
 * as a barrier before they read results or move the clock. The real-time tests poll for an outcome
 * instead, and the last ones check slot arithmetic and timed waiting directly.
 */
#include "goutils/utils/time_wheel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "goutils/utils/executor_test_util.h"
#include "rt/fault.h"

namespace utils {
namespace {

using std::chrono::milliseconds;
// The refusal tests expect this value spelled out as "100ms" in the messages, so changing it means
// changing those strings and the tick numbers in the case tables.
constexpr rt::Duration kTick = 100 * rt::kMillisecond;

// A 100 ms × 1024 wheel driven by hand: a fake wall clock that moves one
// tick per TickForTest, and a run function that records on which tick each
// task was handed over. The handed-over tasks run after the tick's walk, on
// the test's thread, as a run on another thread would.
class ManualWheel {
 public:
  explicit ManualWheel(rt::Time start = rt::Time::Unix(1700000000, 500000000)) : now_(start) {
    TimeWheelOptions opts;
    // The wheel reads this clock from its own thread while the test moves it, hence the lock. The
    // callback must be in the options before NewTWEx, while the run function is configured before
    // StartThread so that no task goes to the default one.
    opts.clock = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      return now_;
    };
    opts.align_start = false;
    opts.manual_ticks = true;
    wheel = NewTWEx(kTick, 1024, opts);
    // Called during the walk, so it just stores the task. Running it here would let its answer
    // reach the wheel within the same walk, and the repeat tests count on it coming later.
    wheel->ConfigExecTaskFunc([this](const TWTaskRecPtr& task) {
      std::lock_guard<std::mutex> lock(mu_);
      handovers_.push_back({ticks_, task->handle});
      handed_.push_back(task);
    });
    wheel->StartThread();
  }
  ~ManualWheel() { wheel->Stop(); }

  // Advances the clock and the wheel by n ticks; returns once they are walked.
  void Tick(int n = 1) {
    // An add returns once its command is taken; wait until it is carried out
    // before the clock moves on.
    wheel->TaskCountForTest();
    // With n = 0 the loop is skipped and the call is just the barrier above, which the placement
    // test uses when a task is due on tick 1.
    for (int i = 0; i < n; ++i) {
      {
        // The counter and the clock move together before the wheel does, so the walk sees the new
        // time and a handover is recorded under the new tick number. Ticks therefore count from 1.
        std::lock_guard<std::mutex> lock(mu_);
        ++ticks_;
        now_ = now_.Add(kTick);
      }
      wheel->TickForTest();
      wheel->TaskCountForTest();  // taken only after the tick's walk
      std::vector<TWTaskRecPtr> run;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Swapping empties the list under the lock and leaves the tasks to run outside it. A task
        // may call Now(), which takes the same non-recursive mutex and would deadlock if it were
        // still held.
        run.swap(handed_);
      }
      for (const auto& task : run) task->DoTask();
    }
  }
  rt::Time Now() {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  // The ticks on which the handle was handed over.
  std::vector<int> HandedOver(uint32_t handle) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<int> out;
    for (const auto& h : handovers_) {
      if (h.handle == handle) out.push_back(h.tick);
    }
    return out;
  }

  std::shared_ptr<TimeWheel> wheel;

 private:
  // Kept after the task has run, unlike handed_, so a test can ask at its end for the whole
  // history of a handle.
  struct Handover {
    int tick;
    uint32_t handle;
  };
  std::mutex mu_;
  rt::Time now_;                      // guarded by mu_
  int ticks_ = 0;                     // guarded by mu_
  std::vector<Handover> handovers_;   // guarded by mu_
  std::vector<TWTaskRecPtr> handed_;  // guarded by mu_
};

// The delay is cut down to whole ticks, with at least one: 50 ms gives tick 1, 250 ms gives tick
// 2, and 2048 ticks plus 50 ms gives 2048. The cases around 1024 check delays just under, equal to
// and just over one full turn.
TEST(TimeWheelPlacement, TaskRunsOnTheTickItsDelayCountsTo) {
  struct Case {
    rt::Duration delay;  // zero: a zero time (next slot)
    int tick;
  };
  const Case cases[] = {
      {rt::Duration::zero(), 1},
      {50 * rt::kMillisecond, 1},
      {kTick, 1},
      {250 * rt::kMillisecond, 2},
      {1023 * kTick, 1023},
      {1024 * kTick, 1024},
      {1025 * kTick, 1025},
      {2048 * kTick + 50 * rt::kMillisecond, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(rt::DurationString(c.delay));
    ManualWheel mw;
    mw.Tick(3);  // the current slot is not slot 0
    const rt::Time due = c.delay == rt::Duration::zero() ? rt::Time() : mw.Now().Add(c.delay);
    const uint32_t h = mw.wheel->AddTaskNextTime(
        "once", [] {}, due);
    // A handle of 0 means the add was refused.
    ASSERT_NE(h, 0u);
    mw.Tick(c.tick - 1);
    EXPECT_TRUE(mw.HandedOver(h).empty());
    mw.Tick(1);
    // The recorded number includes the three warm-up ticks: a 250 ms delay is handed over on tick
    // 3 + 2 = 5. A one-time task must then be gone from the wheel, which the count checks.
    EXPECT_EQ(mw.HandedOver(h), std::vector<int>{3 + c.tick});
    EXPECT_EQ(mw.wheel->TaskCountForTest(), 0);
  }
}

TEST(TimeWheelPlacement, PastDueTimeIsReportedAndRunsOnTheNextTick) {
  // POSIX TZ offsets count westward, so CST-8 is eight hours ahead of UTC. The expected message
  // holds local times, so the zone is fixed before anything is formatted.
  setenv("TZ", "CST-8", 1);
  tzset();
  ManualWheel mw(rt::Time::Unix(1700000000, 0));  // 2023-11-15 06:13:20 CST
  testing::internal::CaptureStderr();
  const uint32_t h = mw.wheel->AddTaskNextTime(
      "late", [] {}, mw.Now().Add(-rt::kSecond));
  // The message is written when the wheel's thread handles the command, so the capture may end
  // only after this barrier.
  mw.wheel->TaskCountForTest();  // the command has been carried out
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[时间轮]插入任务时间(2023-11-15 06:13:19)比当前时(2023-11-15 06:13:20)间更早, "
            "自动往后到下一个时间点触发(2023-11-15 06:13:20.1)\r\n");
  mw.Tick(1);
  EXPECT_EQ(mw.HandedOver(h), std::vector<int>{1});
}

// The function answers true on calls 1 and 2 and false on call 3. That answer comes after the walk
// of tick 3, when the next run is already placed, so tick 4 still hands the task over, but DoTask
// no longer calls the function: four handovers, three calls.
TEST(TimeWheelRepeat, FalseAnswerStopsAfterOneMoreEmptyHandover) {
  ManualWheel mw;
  auto calls = std::make_shared<std::atomic<int>>(0);
  const uint32_t h = mw.wheel->AddTaskInterval(
      "rep", [calls] { return calls->fetch_add(1) + 1 < 3; }, kTick, rt::Duration::zero());
  mw.Tick(10);
  EXPECT_EQ(calls->load(), 3);
  EXPECT_EQ(mw.HandedOver(h), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(mw.wheel->TaskCountForTest(), 0);
}

// In the past case the start lies 2 ticks back and the interval is 5, so the first run falls on -2
// + 5 = 3. Advancing to first_tick + 5 takes in exactly two runs, which checks the spacing as well
// as the start.
TEST(TimeWheelRepeat, IntervalFirstRunFromStartTime) {
  const rt::Time now = rt::Time::Unix(1700000000, 500000000);
  struct Case {
    TWStart start;
    int first_tick;
  };
  const Case cases[] = {
      {rt::Time(), 5},           // zero: one interval from now
      {now.Add(3 * kTick), 3},   // a future start
      {now.Add(-2 * kTick), 3},  // past: the next start + k·interval (k = 1)
      {2 * kTick, 3},            // a duration: one tick plus it
  };
  for (const Case& c : cases) {
    ManualWheel m(now);
    const uint32_t h = m.wheel->AddTaskInterval(
        "iv", [] { return true; }, 5 * kTick, c.start);
    m.Tick(c.first_tick + 5);
    EXPECT_EQ(m.HandedOver(h), (std::vector<int>{c.first_tick, c.first_tick + 5}));
  }
}

TEST(TimeWheelRepeat, FixedIntervalRunsOnWholeMultiples) {
  // 12:00:00.5 UTC: the first multiple of 60 s after now + tick is 12:01:00.
  ManualWheel mw(rt::Time::Unix(1700049600, 500000000));
  auto seen = std::make_shared<std::vector<int64_t>>();
  auto mu = std::make_shared<std::mutex>();
  ManualWheel* m = &mw;
  const uint32_t h = mw.wheel->AddTaskFixedInterval("fix", 60 * rt::kSecond, [seen, mu, m] {
    std::lock_guard<std::mutex> lock(*mu);
    // Tick runs the task after moving the clock, so Now() gives the time of the handover tick. The
    // recorded value is in milliseconds, so a run off the whole minute by even one tick would
    // show.
    seen->push_back(m->Now().UnixSec() * 1000 + m->Now().Nanosecond() / 1000000);
    return true;
  });
  ASSERT_NE(h, 0u);
  // From 12:00:00.5, 595 ticks of 100 ms reach 12:01:00 and another 600 reach 12:02:00, so exactly
  // two runs are expected.
  mw.Tick(595 + 600);
  std::lock_guard<std::mutex> lock(*mu);
  ASSERT_EQ(seen->size(), 2u);
  EXPECT_EQ((*seen)[0], 1700049660000);
  EXPECT_EQ((*seen)[1], 1700049720000);
}

// The fixed interval has a second lower bound: 500 ms is longer than the tick but is refused for
// being under a second. An interval equal to the tick is accepted, as the repeat test with kTick
// shows.
TEST(TimeWheelRefusal, IntervalsShorterThanTheTickAreRefused) {
  ManualWheel mw;
  testing::internal::CaptureStderr();
  EXPECT_EQ(mw.wheel->AddTaskInterval(
                "a", [] { return true; }, 50 * rt::kMillisecond, rt::Duration::zero()),
            0u);
  EXPECT_EQ(mw.wheel->AddTaskAfterInterval("a", rt::Duration::zero(), 99 * rt::kMillisecond,
                                           [] { return true; }),
            0u);
  EXPECT_EQ(mw.wheel->AddTaskFixedInterval("a", 500 * rt::kMillisecond, [] { return true; }), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "interval must be > roll time[100ms]\n"
            "interval must be > roll time[100ms]\n"
            "interval must be > roll time[100ms] and a second\n");
  EXPECT_EQ(mw.wheel->TaskCountForTest(), 0);
}

// These functions answer with a bool instead of a handle. The messages are searched for rather
// than compared whole, so other output on stderr does not matter.
TEST(TimeWheelRefusal, PackageFunctionsAnswerFalseOnRefusal) {
  testing::internal::CaptureStderr();
  EXPECT_FALSE(AddTaskInterval(
      "pkg", [] { return true; }, 50 * rt::kMillisecond, rt::Duration::zero()));
  EXPECT_FALSE(
      AddTaskAfterInterval("pkg", rt::kSecond, 50 * rt::kMillisecond, [] { return true; }));
  EXPECT_FALSE(AddTaskFxiedInterval("pkg", 500 * rt::kMillisecond, [] { return true; }));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("interval must be > roll time[100ms]\n"), std::string::npos);
  EXPECT_NE(err.find("interval must be > roll time[100ms] and a second\n"), std::string::npos);
}

// Ids match by type as well as value, so removing the plain int 1 takes b and c but leaves d.
// Tasks b and c lie 5 and 2000 ticks ahead, which shows that removal by id reaches beyond a single
// slot and turn.
TEST(TimeWheelRemove, ByHandleAndByIdTakeTasksOutOfTheirSlots) {
  ManualWheel mw;
  const uint32_t a = mw.wheel->AddTaskNextTime(
      "x", [] {}, mw.Now().Add(5 * kTick));
  const uint32_t b = mw.wheel->AddTaskNextTime(
      1, [] {}, mw.Now().Add(5 * kTick));
  const uint32_t c = mw.wheel->AddTaskNextTime(
      1, [] {}, mw.Now().Add(2000 * kTick));
  const uint32_t d = mw.wheel->AddTaskNextTime(
      rt::Any::I32(1), [] {}, mw.Now().Add(5 * kTick));
  EXPECT_EQ(mw.wheel->TaskCountForTest(), 4);
  mw.wheel->RemoveByHandleAndWait(a);
  auto done = std::make_shared<rt::WaitGroup>();
  done->Add(1);
  mw.wheel->RemoveByID(1, done);  // the plain int 1, not the int32 1
  ASSERT_TRUE(done->WaitFor(std::chrono::seconds(10)));
  // This count is the proof that c is gone: the six ticks below end long before its due tick 2000,
  // so its empty handover list alone would say little.
  EXPECT_EQ(mw.wheel->TaskCountForTest(), 1);
  mw.Tick(6);
  EXPECT_TRUE(mw.HandedOver(a).empty());
  EXPECT_TRUE(mw.HandedOver(b).empty());
  EXPECT_TRUE(mw.HandedOver(c).empty());
  EXPECT_EQ(mw.HandedOver(d), std::vector<int>{5});
}

// Stop is called repeatedly here, the last time by the fixture's destructor, so it must tolerate a
// wheel that has already ended. Start after Stop must not revive the wheel, whether or not it ever
// ran.
TEST(TimeWheelLifecycle, StoppedWheelRefusesCommandsWithoutBlocking) {
  ManualWheel mw;
  mw.wheel->AddTaskNextTime(
      "x", [] {}, mw.Now().Add(5 * kTick));
  mw.wheel->Stop();
  mw.wheel->WaitFor();
  EXPECT_FALSE(mw.wheel->Active());
  EXPECT_EQ(mw.wheel->AddTaskNextSlot("y", [] {}), 0u);
  mw.wheel->RemoveByHandleAndWait(1);  // returns: the counter is released
  mw.wheel->Start();                   // a wheel runs once
  mw.wheel->Stop();

  auto never = NewTWEx(kTick, 8);  // stopped before it ever started
  never->Stop();
  never->WaitFor();
  never->Start();
  EXPECT_FALSE(never->Active());
}

// The aligned start takes commands at once and carries them out when it
// ends; a stop ends it.
TEST(TimeWheelLifecycle, CommandsDuringTheAlignedStartDoNotWaitForIt) {
  TimeWheelOptions opts;
  opts.manual_ticks = true;
  // An hour's wait would hang the test if the add, the removal or the stop had to sit it out.
  opts.align_wait = [] { return 3600 * rt::kSecond; };
  auto wheel = NewTWEx(kTick, 8, opts);
  wheel->StartThread();
  EXPECT_NE(wheel->AddTaskNextSlot("a", [] {}), 0u);
  wheel->RemoveByID("a", nullptr);
  wheel->Stop();
  wheel->WaitFor();
  EXPECT_FALSE(wheel->Active());

  opts.align_wait = [] { return 20 * rt::kMillisecond; };
  auto brief = NewTWEx(kTick, 8, opts);
  brief->StartThread();
  const uint32_t b = brief->AddTaskNextSlot("b", [] {});
  brief->AddTaskNextSlot("c", [] {});
  brief->RemoveByHandle(b, nullptr);
  // The count is itself a command, answered after the three before it. Had the removal been
  // handled ahead of the adds, it would have found nothing and two tasks would remain.
  EXPECT_EQ(brief->TaskCountForTest(), 1);  // carried out in the order sent
  brief->Stop();
}

TEST(TimeWheelLifecycle, CommandFromTheWheelThreadFaultsInsteadOfHanging) {
  TimeWheelOptions opts;
  opts.align_start = false;
  opts.manual_ticks = true;
  auto wheel = NewTWEx(kTick, 8, opts);
  auto result = std::make_shared<std::atomic<int>>(0);
  // The wheel holds the run function, so capturing a shared_ptr here would form a cycle and keep
  // the wheel alive forever.
  std::weak_ptr<TimeWheel> weak = wheel;
  // This runs on the wheel's thread, the same one that would have to take the inner add, so
  // waiting for it could never end. The result stays 0 if the function never ran, becomes 1 if the
  // add returned and 2 if it faulted.
  wheel->ConfigExecTaskFunc([weak, result](const TWTaskRecPtr&) {
    auto self = weak.lock();
    if (!self) return;
    try {
      self->AddTaskNextSlot("inner", [] {});
      result->store(1);
    } catch (const rt::Fault&) {
      result->store(2);
    }
  });
  wheel->StartThread();
  wheel->AddTaskNextSlot("outer", [] {});
  wheel->TickForTest();
  EXPECT_EQ(wheel->TaskCountForTest(), 0);
  EXPECT_EQ(result->load(), 2);
  wheel->Stop();
}

TEST(TimeWheelRealTime, RunsOfOneIdNeverOverlapOnTheGroupTask) {
  auto wheel = NewTWEx(10 * rt::kMillisecond, 64, TimeWheelOptions{nullptr, false, false, nullptr});
  wheel->ConfigExecTaskFunc(Func_ExecTask_GroupSync);
  wheel->StartThread();
  // Held by shared_ptr because runs happen on other threads and may still use it while the test is
  // finishing.
  struct State {
    std::atomic<int> running{0};
    std::atomic<int> max_running{0};
    std::atomic<int> runs{0};
    std::atomic<bool> stop{false};
  };
  auto st = std::make_shared<State>();
  const uint32_t h = wheel->AddTaskInterval(
      "tw-overlap",
      [st] {
        const int now = st->running.fetch_add(1) + 1;
        int seen = st->max_running.load();
        // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends
        // once the stored maximum is at least now.
        while (now > seen && !st->max_running.compare_exchange_weak(seen, now)) {
        }
        // At the nominal 10 ms interval a 25 ms body is still running when the next runs come due,
        // which gives them the chance to overlap.
        std::this_thread::sleep_for(milliseconds(25));
        st->running.fetch_sub(1);
        st->runs.fetch_add(1);
        return !st->stop.load();
      },
      // The wheel's tick is at least the measured timer resolution, which a
      // busy machine makes coarser; no interval may be shorter.
      std::max(10 * rt::kMillisecond, wheel->RollTime()), rt::Duration::zero());
  ASSERT_NE(h, 0u);
  ASSERT_TRUE(utils::testutil::WaitUntil([&] { return st->runs.load() >= 4; }));
  st->stop.store(true);
  wheel->RemoveByHandleAndWait(h);
  wheel->Stop();
  EXPECT_EQ(st->max_running.load(), 1);
}

TEST(TimeWheelRealTime, DefaultRunFunctionUsesItsOwnThreadAndAfterExecuteRuns) {
  auto wheel = NewTWEx(10 * rt::kMillisecond, 16, TimeWheelOptions{nullptr, false, false, nullptr});
  wheel->StartThread();
  auto ran = std::make_shared<std::atomic<int>>(0);
  // Taken before the due time is computed, so the measured span can only be longer than the real
  // delay and the lower bound below holds.
  const auto start = std::chrono::steady_clock::now();
  wheel->AddTaskNextTime(
      "async", [ran] { ran->fetch_add(1); }, rt::Time::Now().Add(30 * rt::kMillisecond));
  ASSERT_TRUE(utils::testutil::WaitUntil([&] { return ran->load() == 1; }));
  // At most two ticks early: the slot is the delay in whole ticks, and the
  // first of them may come at once (the tick is coarser on a busy machine).
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            30 * rt::kMillisecond - 2 * wheel->RollTime());
  wheel->Stop();

  DefaultTimeWheel().RemoveByHandleAndWait(0);  // the default wheel has started

  ASSERT_NE(AfterExecute("tw-after", 10 * rt::kMillisecond, [ran] { ran->fetch_add(1); }), 0u);
  ASSERT_TRUE(utils::testutil::WaitUntil([&] { return ran->load() == 2; }));
}

// The slot is (idx + whole ticks) % 1024 and revolutions is whole ticks / 1024, with at least one
// tick. From 5, 3000 ticks give slot 3005 % 1024 = 957 and 2 revolutions. From 1023, 2 ticks wrap
// to slot 1 yet count 0 revolutions, because the delay alone is divided.
TEST(TimeWheelFunctions, CalcuTWSlotAndNextTime) {
  const rt::Time now = rt::Time::Unix(1700000000, 0);
  struct Case {
    int64_t idx;
    rt::Duration ahead;
    int64_t slot;
    int64_t revolutions;
  };
  const Case cases[] = {
      {5, rt::Duration::zero(), 6, 0},   {5, 99 * rt::kMillisecond, 6, 0},
      {5, 250 * rt::kMillisecond, 7, 0}, {1023, 2 * kTick, 1, 0},
      {5, 1024 * kTick, 5, 1},           {5, 3000 * kTick, (5 + 3000) % 1024, 2},
  };
  for (const Case& c : cases) {
    TWSlot s = CalcuTWSlot(c.idx, 1024, now, now.Add(c.ahead), kTick);
    EXPECT_EQ(s.slot, c.slot) << rt::DurationString(c.ahead);
    EXPECT_EQ(s.revolutions, c.revolutions) << rt::DurationString(c.ahead);
  }
  try {
    CalcuTWSlot(0, 1024, now, now.Add(-rt::kSecond), kTick);
    ADD_FAILURE() << "no fault";
  } catch (const rt::Fault& f) {
    EXPECT_NE(std::string(f.what()).find("must after now time("), std::string::npos);
    // Searching backwards from position 0 can match just the beginning, so this checks the prefix.
    EXPECT_EQ(std::string(f.what()).rfind("next_t(", 0), 0u);
  }

  const rt::Time s = now;
  // With a 10 s interval, a current time equal to the start moves on to start + 10, but one on a
  // later multiple, such as start + 30, is returned unchanged. At 25 s the result rounds up to 30,
  // and before the start it is the start itself.
  EXPECT_TRUE(NextTime(s, s, 10 * rt::kSecond).Equal(s.Add(10 * rt::kSecond)));
  EXPECT_TRUE(
      NextTime(s, s.Add(25 * rt::kSecond), 10 * rt::kSecond).Equal(s.Add(30 * rt::kSecond)));
  EXPECT_TRUE(
      NextTime(s, s.Add(30 * rt::kSecond), 10 * rt::kSecond).Equal(s.Add(30 * rt::kSecond)));
  EXPECT_TRUE(NextTime(s, s.Add(-rt::kSecond), 10 * rt::kSecond).Equal(s));
  EXPECT_THROW(NextTime(s, s, rt::Duration::zero()), rt::Fault);
}

TEST(WaitWithTimeoutTest, TimesOutOrSeesTheCountReachZero) {
  WaitWithTimeout w(5 * rt::kMillisecond);
  w.Add(1);
  const auto start = std::chrono::steady_clock::now();
  // The count stays at 1 after a timeout, so the same object can be waited on again below.
  EXPECT_FALSE(w.WaitFor(30 * rt::kMillisecond));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(30));

  std::thread t([&] {
    std::this_thread::sleep_for(milliseconds(20));
    w.Done();
  });
  EXPECT_TRUE(w.WaitFor(10 * rt::kSecond));
  // The thread uses w by reference and must finish before w goes out of scope.
  t.join();
}

}  // namespace
}  // namespace utils
