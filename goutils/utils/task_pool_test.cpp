#include "goutils/utils/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "goutils/utils/executor_test_util.h"
#include "rt/fault.h"
#include "rt/sync.h"

namespace utils {
namespace {

using testutil::WaitUntil;
using namespace std::chrono_literals;

TaskPoolOptions FastOptions() { return TaskPoolOptions{.check_tick = 5ms}; }

TEST(UtilsTaskPoolTest, NewPoolSizesItsQueueAndStatus) {
  struct Case {
    int64_t max_cache;
    size_t capacity;
  } cases[] = {{0, 4096}, {-5, 4096}, {3, 12}};
  for (const auto& c : cases) {
    auto pool = NewTaskPool(c.max_cache);
    EXPECT_EQ(pool->QueueCapacity(), c.capacity) << c.max_cache;
    pool->Close();
  }
  auto pool = NewTaskPool(-5);
  EXPECT_EQ(pool->Status(), "busy/n/min/max:0/0/8/1024, chan:0/4096, terminated:0");
  pool->Close();
  EXPECT_EQ(pool->Status(), "busy/n/min/max:0/0/8/1024, chan:0/4096, terminated:1");
}

// The difference from the base runtime's pool: a post to a full queue waits
// for room as long as it takes (beyond the other pool's 1 s), then succeeds.
TEST(UtilsTaskPoolTest, PostToAFullQueueWaitsForRoom) {
  auto pool = NewTaskPool(1, FastOptions());  // queue of 4
  pool->WorkMin = 0;
  pool->WorkMax = 1;
  rt::Signal gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool->PostTask([&](TaskWorker&, const rt::Args&) { gate.Wait(); }));
  ASSERT_TRUE(WaitUntil([&] { return pool->BusyCnt.load() == 1; }));
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool->PostTask([&](TaskWorker&, const rt::Args&) { ran.fetch_add(1); }));
  }
  std::atomic<int> answer{-1};
  std::thread poster([&] {
    answer = pool->PostTask([&](TaskWorker&, const rt::Args&) { ran.fetch_add(1); }) ? 1 : 0;
  });
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(answer.load(), -1) << "the post gave up on a full queue";
  gate.Notify();
  poster.join();
  EXPECT_EQ(answer.load(), 1);
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == 5; }));
  pool->Close();
}

// Close drops what is still queued (drop callbacks run), refuses later posts
// and wakes a post that was waiting for room with false.
TEST(UtilsTaskPoolTest, CloseDropsQueuedItemsAndRefusesPosts) {
  auto pool = NewTaskPool(1, FastOptions());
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
  std::thread closer([&] { pool->Close(); });
  ASSERT_TRUE(WaitUntil([&] { return pool->IsTerminated(); }));
  gate.Notify();
  closer.join();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(dropped.load(), 3);
  EXPECT_EQ(pool->WorkNum(), 0);
  EXPECT_FALSE(pool->PostTask([&](TaskWorker&, const rt::Args&) { ran.fetch_add(1); }));
}

// A procedure that faults is dumped by the utilities' fault catcher and ends
// its worker; the pool goes on with the next post.
TEST(UtilsTaskPoolTest, FaultingProcedureIsDumpedAndPoolGoesOn) {
  testutil::TempCwd cwd;
  auto pool = NewTaskPool(4, FastOptions());
  pool->WorkMin = 1;
  pool->RunMinWorkers();
  ASSERT_TRUE(WaitUntil([&] { return pool->WorkNum() == 1; }));
  ASSERT_TRUE(pool->PostTask([](TaskWorker&, const rt::Args&) { rt::Panic("pool boom"); }));
  ASSERT_TRUE(WaitUntil([&] { return cwd.DumpCount() == 1; }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool->PostTask(
      [&](TaskWorker& w, const rt::Args& args) {
        EXPECT_NE(w.GoID.load(), 0u);
        EXPECT_EQ(args, (rt::Args{"a", 2}));
        ran = true;
      },
      {"a", 2}));
  ASSERT_TRUE(WaitUntil([&] { return ran.load(); }));
  pool->Close();
}

}  // namespace
}  // namespace utils
