/*
 * Drives real pools and reads their counters, their status text and the effects of posted
 * closures. Workers run on other threads, so the tests poll with WaitUntil for a count to be
 * reached before asserting on state that depends on it. Where a worker has to stay busy, its item
 * blocks on a gate that the test opens later. Posted closures capture locals by reference, so the
 * pool is closed before those locals go away.
 */
#include "dedure/gotask/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dedure/gotask/test_util.h"
#include "rt/fault.h"
#include "rt/sync.h"

namespace gotask {
namespace {

using testutil::WaitUntil;
using namespace std::chrono_literals;

TaskPoolOptions FastOptions() {
  TaskPoolOptions o;
  o.check_tick = 5ms;
  o.post_timeout = 20ms;
  return o;
}

TEST(TaskPoolTest, NewPoolSizesItsQueueFromMaxCache) {
  struct Case {
    int64_t max_cache;
    // Four slots per unit of max_cache, so 3 gives 12; zero and negative values both give 4096.
    size_t capacity;
  } cases[] = {{0, 4096}, {-5, 4096}, {3, 12}};
  for (const auto& c : cases) {
    auto pool = NewTaskPool(c.max_cache);
    EXPECT_EQ(pool->QueueCapacity(), c.capacity) << c.max_cache;
    EXPECT_EQ(pool->WorkNum(), 0);
    pool->Close();
  }
  auto pool = NewTaskPool(-5);
  // Read in the order of the labels: 0 busy, 0 workers, a floor of 8, a ceiling of 1024, and 0 of
  // 4096 queue slots used.
  EXPECT_EQ(pool->Status(), "busy/n/min/max:0/0/8/1024, chan:0/4096, terminated:0");
  pool->Close();
}

TEST(TaskPoolTest, RunMinWorkersKeepsTheFixedFloor) {
  auto pool = NewTaskPool(4, FastOptions());
  pool->WorkMin = 2;
  pool->RunMinWorkers();
  ASSERT_TRUE(WaitUntil([&] { return pool->WorkNum() == 2; }));
  // Idle fixed workers take the posts: no elastic worker is added.
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool->PostTask(
        [&](TaskWorker& w, const rt::Args& args) {
          EXPECT_EQ(w.Fixed, 1);
          EXPECT_NE(w.GoID.load(), 0u);
          EXPECT_EQ(args, (rt::Args{"x", 1}));
          ran.fetch_add(1);
        },
        {"x", 1}));
    // Waiting for each item before posting the next keeps one item outstanding at a time, so two
    // workers suffice and the count must stay at 2.
    ASSERT_TRUE(WaitUntil([&] { return ran.load() == i + 1; }));
  }
  EXPECT_EQ(pool->WorkNum(), 2);
  pool->Close();
  EXPECT_EQ(pool->WorkNum(), 0);
}

// Grows one elastic worker per post that finds every worker busy, up to
// WorkMax; then queues, refuses a post to a full queue, and once the load is
// gone releases idle workers down to WorkMin, one per tick.
TEST(TaskPoolTest, ElasticWorkersFollowTheLoad) {
  auto pool = NewTaskPool(1, FastOptions());  // queue of 4
  pool->WorkMin = 10;                         // no release while growing
  pool->WorkMax = 3;
  rt::Signal gate;
  std::atomic<int> ran{0};
  auto blocker = [&](TaskWorker& w, const rt::Args&) {
    EXPECT_EQ(w.Fixed, 0);
    gate.Wait();
    ran.fetch_add(1);
  };
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(pool->PostTask(blocker));
    // The next post must find every worker busy, so wait until the new worker has taken its item.
    // Otherwise it could still be free to serve that post.
    ASSERT_TRUE(WaitUntil([&] { return pool->BusyCnt.load() == i; }));
    EXPECT_EQ(pool->WorkNum(), i);
  }
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool->PostTask(blocker));
  EXPECT_EQ(pool->WorkNum(), 3);
  EXPECT_FALSE(pool->PostTask(blocker));  // queue stayed full
  EXPECT_EQ(pool->Status(), "busy/n/min/max:3/3/10/3, chan:4/4, terminated:0");

  gate.Notify();
  // One Notify releases the blocked workers and the items that reach the gate later: 3 held plus 4
  // queued makes 7 runs.
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == 7; }));
  pool->WorkMin = 1;
  ASSERT_TRUE(WaitUntil([&] { return pool->WorkNum() == 1; }));
  std::this_thread::sleep_for(50ms);  // ten more ticks release nothing
  EXPECT_EQ(pool->WorkNum(), 1);
  EXPECT_TRUE(WaitUntil([&] { return pool->TaskPush.load() == pool->TaskPop.load(); }));
  pool->Close();
}

TEST(TaskPoolTest, CloseDropsQueuedItemsAndRefusesPosts) {
  auto pool = NewTaskPool(2, FastOptions());
  pool->WorkMin = 0;
  pool->WorkMax = 1;
  rt::Signal gate;
  std::atomic<int> ran{0}, dropped{0};
  ASSERT_TRUE(pool->PostTask([&](TaskWorker&, const rt::Args&) { gate.Wait(); }));
  ASSERT_TRUE(WaitUntil([&] { return pool->BusyCnt.load() == 1; }));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool->PostTaskEx([&](TaskWorker&, const rt::Args&) { ran.fetch_add(1); }, {},
                                 [&] { dropped.fetch_add(1); }));
  }
  // Close runs on its own thread so that this one can check the terminated state and open the gate
  // while an item is still running.
  std::thread closer([&] { pool->Close(); });
  ASSERT_TRUE(WaitUntil([&] { return pool->IsTerminated(); }));
  EXPECT_FALSE(pool->PostTask([&](TaskWorker&, const rt::Args&) { ran.fetch_add(1); }));
  gate.Notify();
  closer.join();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(dropped.load(), 3);
  EXPECT_EQ(pool->WorkNum(), 0);
  EXPECT_EQ(pool->Status().substr(pool->Status().size() - 12), "terminated:1");
  pool->RunMinWorkers();  // a closed pool starts nothing
  pool->Close();          // and closing again is harmless
  EXPECT_EQ(pool->WorkNum(), 0);
}

TEST(TaskPoolTest, FaultingProcedureEndsOnlyItsWorker) {
  // Made before the pool, so the record handler is in place before the fault and the directory
  // outlives the pool.
  testutil::FaultRecords records;
  auto pool = NewTaskPool(4, FastOptions());
  pool->WorkMin = 0;
  ASSERT_TRUE(pool->PostTask([](TaskWorker&, const rt::Args&) { rt::Panic("pool boom"); }));
  ASSERT_TRUE(WaitUntil([&] { return records.Has("]:pool boom"); }));
  ASSERT_TRUE(WaitUntil([&] { return pool->WorkNum() == 0 && pool->BusyCnt.load() == 0; }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool->PostTask([&](TaskWorker&, const rt::Args&) { ran = true; }));
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
  pool->Close();
}

TEST(TaskPoolTest, ManyPostersEveryItemRunsOnce) {
  auto pool = NewTaskPool(16, FastOptions());
  pool->WorkMin = 2;
  pool->WorkMax = 6;
  pool->RunMinWorkers();
  std::atomic<int> ran{0}, refused{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (!pool->PostTask([&](TaskWorker&, const rt::Args&) { ran.fetch_add(1); })) {
          refused.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : posters) t.join();
  // Joining the posters settles refused, but accepted items may still be queued, hence the
  // polling. 4 threads of 500 posts make 2000, and each post adds to one of the two counters.
  EXPECT_TRUE(WaitUntil([&] { return ran.load() + refused.load() == 2000; }));
  EXPECT_LE(pool->WorkNum(), 6);
  pool->Close();
  EXPECT_EQ(pool->WorkNum(), 0);
}

}  // namespace
}  // namespace gotask
