#include "goutils/utils/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "goutils/utils/executor_test_util.h"
#include "rt/fmt.h"

namespace utils {
namespace {

using namespace std::chrono_literals;
using testutil::WaitUntil;

constexpr rt::Duration kInterval = 150 * rt::kMillisecond;  // above the default wheel's tick

// The plain-interval round trip: run, stop, run again. A run that had passed
// its generation check when the stop came may still finish once.
TEST(TimerTest, StopsAndRunsAgainAfterARestart) {
  auto count = std::make_shared<std::atomic<int>>(0);
  Timer t;
  t.SetTag("tag-1");
  std::atomic<bool> tag_ok{true};
  t.SetOnTimer([count, &tag_ok](const rt::Any& tag) {
    if (!(tag == rt::Any("tag-1"))) tag_ok.store(false);
    ++*count;
  });
  EXPECT_TRUE(t.LastExecT().IsZero());
  EXPECT_TRUE(t.ConfigInterval(kInterval, Timer::kPlainInterval));
  EXPECT_FALSE(t.ConfigInterval(kInterval, Timer::kPlainInterval));  // unchanged
  ASSERT_TRUE(WaitUntil([&] { return count->load() >= 2; }));
  EXPECT_TRUE(tag_ok.load());
  EXPECT_TRUE(WaitUntil([&] { return !t.LastExecT().IsZero(); }));
  EXPECT_EQ(t.TrigID(), rt::Any(rt::Sprintf("timer_%d", t.ObjectDNA())));
  EXPECT_TRUE(t.TaskStatusInfo().starts_with(rt::Sprintf("id: timer_%d\n", t.ObjectDNA())))
      << t.TaskStatusInfo();

  EXPECT_TRUE(t.ConfigInterval(rt::Duration::zero(), Timer::kPlainInterval));
  EXPECT_FALSE(t.IsRunning());
  int stopped_at = count->load();
  std::this_thread::sleep_for(3 * kInterval);
  EXPECT_LE(count->load(), stopped_at + 1);

  int restarted_at = count->load();
  EXPECT_TRUE(t.ConfigInterval(kInterval, Timer::kPlainInterval));  // same interval, but stopped
  EXPECT_TRUE(WaitUntil([&] { return count->load() >= restarted_at + 2; }));
}

TEST(TimerTest, ChangesRestartAndOwnTriggerIdIsUsed) {
  Timer t;
  Timer other;
  EXPECT_NE(t.ObjectDNA(), other.ObjectDNA());
  EXPECT_EQ(t.SkipFirstTime(), 1);
  t.SetTrigID("my-timer");
  std::atomic<int> runs{0};
  t.SetOnTimer([&](const rt::Any&) { ++runs; });
  EXPECT_TRUE(t.ConfigInterval(kInterval, Timer::kPlainInterval));
  int32_t dna = t.IntervalDNA();
  EXPECT_TRUE(t.ConfigInterval(2 * kInterval, Timer::kPlainInterval));  // new interval
  EXPECT_EQ(t.IntervalDNA(), dna + 1);
  EXPECT_EQ(t.GetInterval(), 2 * kInterval);
  ASSERT_TRUE(WaitUntil([&] { return runs.load() >= 1; }));
  EXPECT_TRUE(t.TaskStatusInfo().starts_with("id: my-timer\n")) << t.TaskStatusInfo();
  EXPECT_TRUE(t.ConfigInterval(rt::kSecond, Timer::kAlignedInterval));  // new kind
  EXPECT_EQ(t.IntervalType(), Timer::kAlignedInterval);
  t.Close();
  EXPECT_FALSE(t.IsRunning());
  EXPECT_EQ(t.IntervalDNA(), dna + 3);
}

// A destroyed timer's pending run ends without calling the callback.
TEST(TimerTest, DestructionStopsTheRuns) {
  auto count = std::make_shared<std::atomic<int>>(0);
  {
    Timer t;
    t.SetOnTimer([count](const rt::Any&) { ++*count; });
    t.ConfigInterval(kInterval, Timer::kPlainInterval);
    ASSERT_TRUE(WaitUntil([&] { return count->load() >= 1; }));
  }
  int at_end = count->load();
  std::this_thread::sleep_for(3 * kInterval);
  EXPECT_LE(count->load(), at_end + 1);
}

// A timer that goes takes its run off the wheel at once, and with it what
// its callback holds, instead of at the run's next turn.
TEST(TimerTest, AStoppedTimerLeavesTheWheelAtOnce) {
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> ref = held;
  {
    Timer t;
    t.SetOnTimer([held](const rt::Any&) {});
    ASSERT_TRUE(t.ConfigInterval(rt::kHour, Timer::kPlainInterval));
    ASSERT_TRUE(t.ConfigInterval(2 * rt::kHour, Timer::kPlainInterval));  // a restart
  }
  held.reset();
  EXPECT_TRUE(WaitUntil([&] { return ref.expired(); }));
}

}  // namespace
}  // namespace utils
