// Work types of the group-keyed scheduler: how workers find and run groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "goutils/utils/executor_test_util.h"
#include "goutils/utils/multi_group_task.h"
#include "rt/fmt.h"
#include "rt/sync.h"

namespace utils {
namespace {

using testutil::WaitUntil;
using namespace std::chrono_literals;

MultiGroupTaskOptions FastOptions() {
  MultiGroupTaskOptions o;
  o.idle_sleep = 10ms;
  o.dispatcher_tick = 5ms;
  o.pool.check_tick = 20ms;
  return o;
}

// Counts tasks inside at once and the most seen.
struct Concurrency {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  void Enter() {
    int n = inside.fetch_add(1) + 1;
    int m = most.load();
    while (n > m && !most.compare_exchange_weak(m, n)) {
    }
  }
  void Leave() { inside.fetch_sub(1); }
};

// Work type 2 under load: several posters on shared keys; each poster's tasks
// of a key run in its post order, one at a time per key, none lost.
TEST(MultiGroupTaskWorkTest, Type2KeepsPerKeyOrderUnderConcurrentPosters) {
  auto s = NewMultiGroupTask(FastOptions());
  s->ConfigMinWork(4).ConfigMaxWork(16).ConfigWorkType(2).Start();
  constexpr int kPosters = 8, kKeys = 16, kPerPoster = 1500;
  struct Key {
    std::vector<int> last_seq = std::vector<int>(kPosters, -1);
    std::atomic<int> inside{0};
    std::atomic<int> errors{0};
  };
  std::vector<Key> keys(kKeys);
  std::atomic<int> ran{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kPerPoster; ++i) {
        int k = (i * 7 + p) % kKeys;
        rt::Error err = s->PostTaskFunc(rt::Sprintf("key-%d", k), [&, p, i, k] {
          Key& key = keys[k];
          if (key.inside.fetch_add(1) != 0) key.errors.fetch_add(1);  // overlap
          if (key.last_seq[p] >= i) key.errors.fetch_add(1);          // out of order
          key.last_seq[p] = i;
          key.inside.fetch_sub(1);
          ran.fetch_add(1);
        });
        ASSERT_FALSE(err) << err.Message();
      }
    });
  }
  for (auto& t : posters) t.join();
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == kPosters * kPerPoster; }))
      << "ran " << ran.load();
  for (const Key& key : keys) EXPECT_EQ(key.errors.load(), 0);
  s->Stop();
}

// Work type 2: a task pushed while the group's run takes its last task runs
// without a further post (no wake-up is lost).
TEST(MultiGroupTaskWorkTest, Type2NoLostWakeUpAfterTheLastTake) {
  auto s = NewMultiGroupTask(FastOptions());
  s->ConfigMinWork(2).ConfigMaxWork(4).ConfigWorkType(2).Start();
  constexpr int kRounds = 3000;
  for (int round = 0; round < kRounds; ++round) {
    auto done = std::make_shared<rt::Signal>();
    int spin = round % 7;
    ASSERT_FALSE(s->PostTaskFunc("tail", [spin] {
      for (int i = 0; i < spin * 50; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
    }));
    if (round % 3 == 0) std::this_thread::yield();
    ASSERT_FALSE(s->PostTaskFunc("tail", [done] { done->Notify(); }));
    ASSERT_TRUE(done->WaitFor(10s)) << "round " << round << " never ran";
  }
  s->Stop();
}

// Work type 2: groups are taken by at most one pool run per core while they
// keep being taken; groups whose tasks all wait for each other (held up
// longer than a core's worth of runs can cover) still all run at once, up to
// the maximum, and every task runs once.
TEST(MultiGroupTaskWorkTest, Type2GroupsHeldUpTogetherStillAllRunAtOnce) {
  const int groups = static_cast<int>(std::max(1U, std::thread::hardware_concurrency())) + 4;
  auto s = NewMultiGroupTask(FastOptions());
  s->ConfigMinWork(2).ConfigMaxWork(groups + 2).ConfigWorkType(2).Start();
  std::atomic<int> entered{0}, ran{0};
  rt::Signal all;
  for (int g = 0; g < groups; ++g) {
    ASSERT_FALSE(s->PostTaskFunc(rt::Sprintf("held-%d", g), [&, groups] {
      if (entered.fetch_add(1) + 1 == groups) all.Notify();
      all.WaitFor(30s);
      ran.fetch_add(1);
    }));
  }
  EXPECT_TRUE(all.WaitFor(30s)) << entered.load() << " of " << groups << " running at once; "
                                << s->StatusSimpleString();
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == groups; }));
  s->Stop();
  EXPECT_EQ(ran.load(), groups);
}

// Work type 0: the backlog grows workers through the patrol task up to the
// maximum; idle surplus workers retire back to the minimum.
TEST(MultiGroupTaskWorkTest, Type0GrowsWithTheBacklogAndShrinksWhenIdle) {
  auto s = NewMultiGroupTask(FastOptions());
  s->ConfigMinWork(2).ConfigMaxWork(4).ConfigGrowIfTaskPiled(5).Start();
  ASSERT_TRUE(WaitUntil([&] { return s->WorkerNum() == 2; }));
  rt::Signal gate;
  Concurrency c;
  auto blocker = [&] {
    c.Enter();
    gate.Wait();
    c.Leave();
  };
  ASSERT_FALSE(s->PostTaskFunc("K1", blocker));
  ASSERT_FALSE(s->PostTaskFunc("K2", blocker));
  ASSERT_TRUE(WaitUntil([&] { return c.inside.load() == 2; }));
  for (int i = 0; i < 6; ++i) ASSERT_FALSE(s->PostTaskFunc("K1", [] {}));
  EXPECT_EQ(s->WorkerNum(), 2);  // K1 runs already: no growth for it
  for (const char* key : {"K3", "K4", "K5", "K6"}) ASSERT_FALSE(s->PostTaskFunc(key, blocker));
  ASSERT_TRUE(WaitUntil([&] { return c.inside.load() == 4; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s->WorkerNum(), 4);
  EXPECT_EQ(c.most.load(), 4);
  // Idle turns start only after the gate opens: ten of 10 ms each, then the
  // surplus leaves.
  auto idle_from = std::chrono::steady_clock::now();
  gate.Notify();
  ASSERT_TRUE(WaitUntil([&] { return s->TaskCnt() == 0 && c.inside.load() == 0; }));
  ASSERT_TRUE(WaitUntil([&] { return s->WorkerNum() == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - idle_from, 50ms);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(s->WorkerNum(), 2);
  s->Stop();
  EXPECT_EQ(s->WorkerNum(), 0);
}

TEST(MultiGroupTaskWorkTest, Type0FixedWorkersNeitherGrowNorShrink) {
  auto s = NewMultiGroupTask(FastOptions());
  s->FixedWorker = 1;
  s->ConfigMinWork(2).ConfigMaxWork(4).ConfigGrowIfTaskPiled(1).Start();
  ASSERT_TRUE(WaitUntil([&] { return s->WorkerNum() == 2; }));
  std::atomic<int> ran{0};
  for (int g = 0; g < 6; ++g) {
    for (int i = 0; i < 3; ++i) {
      ASSERT_FALSE(s->PostTaskFunc(rt::Any(g), [&] {
        std::this_thread::sleep_for(5ms);
        ran.fetch_add(1);
      }));
    }
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s->WorkerNum(), 2);
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == 18; }));
  std::this_thread::sleep_for(200ms);  // many idle turns
  EXPECT_EQ(s->WorkerNum(), 2);
  s->Stop();
}

// Work type 1: with maximum 3 at most 2 group threads run at once.
TEST(MultiGroupTaskWorkTest, Type1RunsAtMostMaximumMinusOneGroups) {
  auto s = NewMultiGroupTask(FastOptions());
  s->ConfigMaxWork(3).ConfigWorkType(1).Start();
  rt::Signal gate;
  Concurrency c;
  std::atomic<int> done{0};
  for (int g = 0; g < 5; ++g) {
    ASSERT_FALSE(s->PostTaskFunc(rt::Any(g), [&] {
      c.Enter();
      gate.Wait();
      c.Leave();
      done.fetch_add(1);
    }));
  }
  ASSERT_TRUE(WaitUntil([&] { return c.inside.load() == 2; }));
  std::this_thread::sleep_for(60ms);  // several scanner visits
  EXPECT_EQ(c.inside.load(), 2);
  EXPECT_EQ(s->WorkerNum(), 2);
  gate.Notify();
  ASSERT_TRUE(WaitUntil([&] { return done.load() == 5; }));
  EXPECT_EQ(c.most.load(), 2);
  s->Stop();
}

// Tasks left queued by a Stop run after a Start in another work type.
TEST(MultiGroupTaskWorkTest, RestartInAnotherWorkTypePicksQueuedTasksUp) {
  auto s = NewMultiGroupTask(FastOptions());
  std::atomic<int> b_ran{0};
  // An accepted task may still run while Stop is under way, so A is let go
  // only once the stopping run can no longer start B: its pool has closed
  // (work type 2) or its scanner has left (work type 1).
  auto no_more_runs = [&](uint8_t type) {
    if (type == 2) return s->taskPool() != nullptr && s->taskPool()->IsTerminated();
    return !s->IsStarted();
  };
  auto leave_b_queued = [&](uint8_t type, int32_t max) {
    s->ConfigMinWork(1).ConfigMaxWork(max).ConfigWorkType(type).Start();
    rt::Signal gate;
    std::atomic<bool> in_a{false};
    ASSERT_FALSE(s->PostTaskFunc("A", [&] {
      in_a = true;
      gate.Wait();
    }));
    ASSERT_TRUE(WaitUntil([&] { return in_a.load(); }));
    int before = b_ran.load();
    ASSERT_FALSE(s->PostTaskFunc("B", [&] { b_ran.fetch_add(1); }));
    std::this_thread::sleep_for(30ms);
    ASSERT_EQ(b_ran.load(), before) << s->StatusString();  // no worker free for B
    std::thread stopper([&] { s->Stop(); });
    bool stopped = WaitUntil([&] { return no_more_runs(type); });
    gate.Notify();
    stopper.join();
    ASSERT_TRUE(stopped);
  };
  // Type 2 with one pool worker: B's run is dropped at the stop.
  leave_b_queued(2, 1);
  EXPECT_EQ(b_ran.load(), 0);
  EXPECT_EQ(s->TaskCnt(), 1);
  s->ConfigMaxWork(4).ConfigWorkType(1).Start();
  ASSERT_TRUE(WaitUntil([&] { return b_ran.load() == 1; }));
  s->Stop();
  // Type 1 with maximum 2 (one group thread): B waits for the scanner.
  leave_b_queued(1, 2);
  EXPECT_EQ(b_ran.load(), 1);
  s->ConfigMaxWork(4).ConfigWorkType(2).Start();
  ASSERT_TRUE(WaitUntil([&] { return b_ran.load() == 2; }));
  s->Stop();
  EXPECT_EQ(s->TaskCnt(), 0);
}

}  // namespace
}  // namespace utils
