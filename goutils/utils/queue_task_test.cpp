/*
 * Runs QueueTask without workers, where pushes, pops and status texts give exact results, and with
 * real threads, where WaitUntil polls for what the callbacks have recorded. State shared with
 * callbacks sits in a shared_ptr captured by value, so it lives as long as the queue task that
 * stores them. The threaded tests wait for their items before calling Stop, because a stopping
 * worker leaves at its next turn and whatever is still queued stays there.
 */
#include "goutils/utils/queue_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "goutils/utils/executor_test_util.h"

namespace utils {
namespace {

using std::chrono::milliseconds;
using utils::testutil::WaitUntil;

TEST(QueueTaskTest, CapacityRefusalAndStatusTexts) {
  auto q = NewQueueTaskFunc();
  // An rt::Error that tests false means success, so these 1024 pushes are accepted; the next one
  // finds the count at the capacity and is refused.
  for (int i = 0; i < 1024; ++i) ASSERT_FALSE(q->Push(i));
  EXPECT_EQ(q->Push(1024).Message(), "队列超过堆积数量[1024]！");
  EXPECT_EQ(q->PushFailCount(), 1);
  EXPECT_EQ(q->WorkerNum(), 0);  // growth stays within the maximum (0 before Start)
  EXPECT_EQ(q->StatusString(), "max_size:1024,remain:1024,worknum:0/0,push_fail:1");

  auto pop = std::make_shared<MonitorSpeedNTimeRec>();
  auto push = std::make_shared<MonitorSpeedNTimeRec>();
  auto small = NewQueueTaskFunc()->ConfigMaxQueueSize(2);
  small->ConfigMonitor(pop, push);
  EXPECT_EQ(small->String(),
            R"({"max_size":2,"remain":0,"worknum":0,"pop":"0(s) 0","push":"0(s) 0"})");
  ASSERT_FALSE(small->Push("a", 1));
  ASSERT_FALSE(small->Push("b", 2));
  EXPECT_TRUE(small->Push("c", 3));
  auto first = small->PopTaskArg();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (rt::Args{"a", 1}));
  // Three pushes, one refused, then one pop: the refusal counts in push_fail but not in the push
  // monitor, and 2 - 1 = 1 remains.
  EXPECT_EQ(small->StatusString(),
            "max_size:2,remain:1,worknum:0/0,push_fail:1pop:0(s) 1push:0(s) 2");
  EXPECT_EQ(
      small->String(),
      R"({"max_size":2,"remain":1,"worknum":0,"push_fail_cnt":1,"pop":"0(s) 1","push":"0(s) 2"})");
}

TEST(QueueTaskTest, ConfigurationValues) {
  auto q = NewQueueTaskFunc();
  EXPECT_EQ(q->IdleSleep(), 100 * rt::kMillisecond);
  EXPECT_EQ(q->MaxQueueSize(), 1024);
  q->ConfigIdleSleepTime(rt::Duration::zero());
  EXPECT_EQ(q->IdleSleep(), 100 * rt::kMillisecond);
  q->ConfigIdleSleepTime(2 * rt::kSecond)->ConfigIdleSleepTime(2 * rt::kSecond);
  EXPECT_EQ(q->IdleSleep(), 2 * rt::kSecond);
  // Also rewrites the idle sleep: the 2 s set above gives way to the default of 100 ms.
  q->ConfigIntervalCallBack(rt::Duration::zero(), [] {});
  EXPECT_EQ(q->IdleSleep(), 100 * rt::kMillisecond);
  q->ConfigWorkNum(0, -3)->ConfigMaxNum(0);
  testing::internal::CaptureStderr();
  // Both limits are still 0 here, and Start raises each to 1.
  auto bare = NewQueueTaskFunc()->ConfigIdleSleepTime(rt::kMillisecond)->Start();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[QueueTask.Start()]回调事件没有赋值！\n");
  EXPECT_EQ(bare->MinWorkCount(), 1);
  EXPECT_EQ(bare->MaxWorkCount(), 1);
  EXPECT_EQ(bare->WorkerNum(), 1);  // started anyway; it only idles
  bare->Stop();
  EXPECT_EQ(bare->WorkerNum(), 0);
}

TEST(QueueTaskTest, PopTaskArgMaxFuncTakesUpToNAndStopsOnFalse) {
  auto q = NewQueueTaskFunc();
  auto pop = std::make_shared<MonitorSpeedNTimeRec>();
  q->ConfigMonitor(pop, nullptr);
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(q->Push(i));
  std::vector<int64_t> seen;
  EXPECT_EQ(q->PopTaskArgMaxFunc(3,
                                 [&](const rt::Args& v) {
                                   seen.push_back(v.at(0).AsInt());
                                   return true;
                                 }),
            3);
  EXPECT_EQ(seen, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(q->Count(), 2);
  EXPECT_EQ(pop->CurrN.load(), 3);

  auto r = NewQueueTaskFunc();
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(r->Push(i));
  EXPECT_EQ(r->PopTaskArgMaxFunc(3, [](const rt::Args&) { return false; }), 1);
  EXPECT_EQ(r->Count(), 4);
  EXPECT_EQ(r->PopTaskArgMaxFunc(10, [](const rt::Args&) { return true; }), 4);
  EXPECT_FALSE(r->PopTaskArg().has_value());
}

TEST(QueueTaskTest, WorkCallbackWinsAndStopEndsWorkers) {
  struct Seen {
    std::mutex mu;
    std::vector<std::string> calls;
    std::atomic<int> last_state{-1};
  };
  auto seen = std::make_shared<Seen>();
  // Both consuming callbacks are set, but a worker picks the work callback, so "task x" must not
  // appear among the calls.
  auto q =
      NewQueueTaskFunc()
          ->ConfigTaskCallBackFunc([seen](const rt::Args& v) {
            std::lock_guard<std::mutex> lock(seen->mu);
            seen->calls.push_back("task " + v.at(0).AsText());
          })
          ->ConfigWorkCallBackCallBackFunc([seen](WorkerRec& w, const rt::Args& v) {
            std::lock_guard<std::mutex> lock(seen->mu);
            seen->calls.push_back("work " + v.at(0).AsText() + (w.Owner() ? " owned" : " orphan"));
          })
          ->ConfigIdleCallBackFunc([seen](WorkerRec& w) { seen->last_state.store(w.State()); })
          ->ConfigIdleSleepTime(5 * rt::kMillisecond)
          ->Start();
  ASSERT_FALSE(q->Push("x"));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(seen->mu);
    return !seen->calls.empty();
  }));
  q->Stop();
  EXPECT_EQ(q->WorkerNum(), 0);
  EXPECT_EQ(seen->last_state.load(), 0);  // the idle callback once more on leaving
  {
    std::lock_guard<std::mutex> lock(seen->mu);
    EXPECT_EQ(seen->calls, std::vector<std::string>{"work x owned"});
  }
  EXPECT_EQ(q->Push("y").Message(), "任务已经请求停止！");

  q->Start();  // runs again after a stop
  ASSERT_FALSE(q->Push("z"));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(seen->mu);
    return seen->calls.size() == 2;
  }));
  q->Stop();
}

TEST(QueueTaskTest, WorkersGrowWithTheBacklogAndRetireWhenIdle) {
  struct Gate {
    std::atomic<bool> open{false};
    std::atomic<int> done{0};
  };
  auto gate = std::make_shared<Gate>();
  auto q = NewQueueTaskFunc()
               ->ConfigTaskCallBackFunc([gate](const rt::Args&) {
                 while (!gate->open.load()) std::this_thread::sleep_for(milliseconds(1));
                 gate->done.fetch_add(1);
               })
               ->ConfigWorkNum(1, 3)
               ->ConfigIdleSleepTime(5 * rt::kMillisecond)
               ->ConfigIdleRetireTime(30 * rt::kMillisecond)
               ->Start();
  EXPECT_EQ(q->WorkerNum(), 1);
  // The closed gate holds a worker on its first item. One worker holds at most one item, so the
  // third push at the latest leaves 2 waiting and adds a worker; with two workers the fourth push
  // does the same. After that the maximum of 3 refuses more.
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(q->Push(i));
  EXPECT_EQ(q->WorkerNum(), 3);  // never beyond the maximum
  EXPECT_EQ(q->StatusString().rfind("max_size:1024,remain:", 0), 0u);

  gate->open.store(true);
  ASSERT_TRUE(WaitUntil([&] { return gate->done.load() == 10; }));
  // Idle time grows by 5 ms a sleep and must exceed 30 ms, so a surplus worker may leave after
  // seven sleeps (35 ms).
  ASSERT_TRUE(WaitUntil([&] { return q->WorkerNum() == 1; }));
  std::this_thread::sleep_for(milliseconds(60));
  EXPECT_EQ(q->WorkerNum(), 1);  // never below the minimum
  q->Stop();
}

TEST(QueueTaskTest, FaultingCallbackKeepsItsWorkerAndSleepsBeforeTheNextTurn) {
  utils::testutil::TempCwd cwd;  // the dumps go here
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto q = NewQueueTaskFunc()
               ->ConfigTaskCallBackFunc([calls](const rt::Args&) {
                 calls->fetch_add(1);
                 throw std::runtime_error("bad item");
               })
               ->ConfigIdleSleepTime(20 * rt::kMillisecond)
               ->ConfigGrowWorkerIfTaskNum(0)
               ->Start();
  // Taken before the pushes, so no call can come earlier. A single worker makes all three calls
  // with two sleeps of 20 ms between them, which gives the lower bound of 40 ms.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(q->Push(i));
  ASSERT_TRUE(WaitUntil([&] { return calls->load() == 3; }));
  // Each fault is followed by an idle sleep before the next item.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(40));
  EXPECT_EQ(q->WorkerNum(), 1);
  // An item is popped before its callback runs, so one whose callback faults is not queued again.
  EXPECT_EQ(q->Count(), 0);
  q->Stop();
  // Counted after Stop: the callback raises calls before it throws, so the third dump may still be
  // unwritten when the wait above ends, and Stop waits for the worker to finish it.
  EXPECT_EQ(cwd.DumpCount(), 3);
}

TEST(QueueTaskTest, IntervalCallbackTakesBatches) {
  struct Batches {
    std::atomic<int> items{0};
    std::atomic<int> calls{0};
  };
  auto b = std::make_shared<Batches>();
  auto q = NewQueueTaskFunc()->ConfigGrowWorkerIfTaskNum(0);
  // The queue task stores the callback, so capturing a shared_ptr to it would form a cycle that
  // keeps it from being freed.
  std::weak_ptr<QueueTask> weak = q;
  q->ConfigIntervalCallBack(5 * rt::kMillisecond, [b, weak] {
    b->calls.fetch_add(1);
    if (auto self = weak.lock()) {
      b->items.fetch_add(self->PopTaskArgMaxFunc(4, [](const rt::Args&) { return true; }));
    }
  });
  // Queued before Start, so the batches are fixed at 4, 4 and 2. They follow one another without a
  // sleep, because items remain after the first two.
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(q->Push(i));
  q->Start();
  ASSERT_TRUE(WaitUntil([&] { return b->items.load() == 10; }));
  // A lower bound, since the callback goes on being called every 5 ms or so once the queue is
  // empty.
  EXPECT_GE(b->calls.load(), 3);
  q->Stop();
}

}  // namespace
}  // namespace utils
