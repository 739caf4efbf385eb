#include "goutils/utils/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "goutils/utils/executor_test_util.h"
#include "rt/fault.h"

namespace utils {
namespace {

using testutil::WaitUntil;
using namespace std::chrono_literals;

WorkersOptions FastOptions() {
  WorkersOptions o;
  o.long_idle_sleep = 5ms;
  o.surplus_sleep = 5ms;
  o.unset_sleep = 5ms;
  o.grow_idle = 1s;
  return o;
}

TEST(WorkersTest, LimitsFollowEachOtherAndShowInStatus) {
  auto w = NewWorkers();
  w->ConfigMax(5);
  w->ConfigMin(10);
  EXPECT_EQ(w->WorkMin(), 10);
  EXPECT_EQ(w->WorkMax(), 10);
  w->ConfigMax(3);
  EXPECT_EQ(w->WorkMin(), 3);
  EXPECT_EQ(w->WorkMax(), 3);
  w->ConfigMin(10);
  w->ConfigMax(500);
  EXPECT_EQ(w->StatusString(), "worker:10|0|500");
}

// CheckStart brings the set to its minimum and idle workers stay there; with
// work to do and no idle worker for a while, CheckGrow adds workers up to the
// maximum; once the work is gone the extras retire down to the minimum.
TEST(WorkersTest, StartGrowAndRetire) {
  auto w = NewWorkers(FastOptions());
  w->ConfigMin(3);
  w->ConfigMax(5);
  std::atomic<bool> busy{false};
  std::atomic<int64_t> calls{0};
  w->SetOnWork([&] {
    calls.fetch_add(1);
    if (busy.load()) std::this_thread::sleep_for(1ms);
    return busy.load();
  });
  w->CheckStart();
  ASSERT_TRUE(WaitUntil([&] { return w->WorkNum() == 3; }));
  // Idle: many empty turns later the count is still the minimum.
  int64_t seen = calls.load();
  ASSERT_TRUE(WaitUntil([&] { return calls.load() > seen + 60; }));
  EXPECT_EQ(w->WorkNum(), 3);

  // With work and no idle turn for longer than grow_idle, CheckGrow adds
  // workers up to the maximum and no further.
  busy = true;
  ASSERT_TRUE(WaitUntil([&] {
    w->CheckGrow();
    return w->WorkNum() == 5;
  }));
  for (int i = 0; i < 3; ++i) w->CheckGrow();
  EXPECT_EQ(w->WorkNum(), 5);
  EXPECT_EQ(w->StatusString(), "worker:3|5|5");

  // A worker that has just had an empty turn holds growth back.
  busy = false;
  ASSERT_TRUE(WaitUntil([&] { return w->WorkNum() == 3; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(w->WorkNum(), 3);
  int64_t turns = calls.load();
  ASSERT_TRUE(WaitUntil([&] { return calls.load() > turns; }));  // an empty turn just now
  w->CheckGrow();
  EXPECT_EQ(w->WorkNum(), 3);

  // Close ends them at their next turn; CheckStart brings them back.
  w->Close();
  ASSERT_TRUE(WaitUntil([&] { return w->WorkNum() == 0; }));
  w->CheckStart();
  ASSERT_TRUE(WaitUntil([&] { return w->WorkNum() == 3; }));
  w->Stop();
  EXPECT_EQ(w->WorkNum(), 0);
}

// A work function that always faults is dumped each time and counts as an
// empty turn: the idle sleeps apply instead of a spin writing dumps.
TEST(WorkersTest, FaultingWorkCountsAsAnEmptyTurn) {
  testutil::TempCwd cwd;
  WorkersOptions o;
  o.long_idle_sleep = 50ms;
  auto w = NewWorkers(o);
  w->ConfigMin(1);
  w->ConfigMax(1);
  std::atomic<int> calls{0};
  w->SetOnWork([&]() -> bool {
    calls.fetch_add(1);
    rt::Panic("work boom");
  });
  w->CheckStart();
  ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 12; }));
  std::this_thread::sleep_for(200ms);
  w->Stop();
  // Ten turns of 1 ms, then one per 50 ms: far from a spin.
  EXPECT_LT(calls.load(), 60);
  EXPECT_EQ(cwd.DumpCount(), calls.load());
}

// The work function may be set after the start; workers pick it up.
TEST(WorkersTest, WorkSetAfterStartIsPickedUp) {
  auto w = NewWorkers(FastOptions());
  w->ConfigMin(2);
  w->CheckStart();
  ASSERT_TRUE(WaitUntil([&] { return w->WorkNum() == 2; }));
  std::atomic<int> calls{0};
  w->SetOnWork([&] {
    calls.fetch_add(1);
    return false;
  });
  ASSERT_TRUE(WaitUntil([&] { return calls.load() > 10; }));
  w->Stop();
}

}  // namespace
}  // namespace utils
