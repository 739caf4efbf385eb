#include "goutils/gohttp/request_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "testsupport/wait.h"

namespace gohttp {
namespace {

using testsupport::WaitUntil;

// A gate tasks wait at until the test opens it (up to a number of passes).
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return passed_ < open_; });
    ++passed_;
  }
  // Lets `n` more tasks through.
  void Open(int64_t n = int64_t{1} << 40) {
    std::lock_guard lock(mu_);
    open_ += n;
    cv_.notify_all();
  }
  int Arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  int64_t passed_ = 0;
  int64_t open_ = 0;
};

// A clock the test moves by hand.
struct ManualClock {
  std::atomic<int64_t> ns{1'000'000'000};
  void Advance(rt::Duration d) { ns.fetch_add(d.count()); }
  std::function<RequestPool::Clock::time_point()> Fn() {
    return [this] { return RequestPool::Clock::time_point(std::chrono::nanoseconds(ns.load())); };
  }
};

RequestPool::Options Checked(ManualClock& clock, int32_t max_workers) {
  RequestPool::Options o;
  o.min_workers = 1;
  o.max_workers = max_workers;
  o.queue_limit = 1024;
  o.grow_after = 10 * rt::kMillisecond;
  o.clock = clock.Fn();
  o.manual_growth_check_for_test = true;
  return o;
}

TEST(RequestPool, TasksThatWaitForEachOtherAllGetAWorker) {
  // Six tasks that can finish only when all six run at once, posted one by
  // one or as one batch: idle workers are woken one after another, and the
  // pools that grow add threads for tasks held up by blocked workers.
  struct Case {
    const char* name;
    RequestPool::Options options;
    bool batch;
  } cases[] = {
      {"six idle workers", {.min_workers = 6, .max_workers = 6, .queue_limit = 64}, false},
      {"six idle workers, a batch", {.min_workers = 6, .max_workers = 6, .queue_limit = 64}, true},
      {"grown at once", {.min_workers = 1, .max_workers = 16, .queue_limit = 64}, false},
      {"grown at once, a batch", {.min_workers = 1, .max_workers = 16, .queue_limit = 64}, true},
      {"grow_after",
       {.min_workers = 1,
        .max_workers = 16,
        .queue_limit = 64,
        .grow_after = 20 * rt::kMillisecond},
       false},
      {"two runnable workers",
       {.min_workers = 1, .max_workers = 16, .queue_limit = 64, .runnable_workers = 2},
       false},
      {"two runnable workers, a batch",
       {.min_workers = 1, .max_workers = 16, .queue_limit = 64, .runnable_workers = 2},
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = RequestPool::New(c.options);
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    std::atomic<int> done{0};
    std::vector<std::function<void()>> tasks;
    for (int i = 0; i < 6; ++i) {
      tasks.push_back([&] {
        std::unique_lock lock(mu);
        ++running;
        cv.notify_all();
        cv.wait(lock, [&] { return running == 6; });
        done.fetch_add(1);
      });
    }
    if (c.batch) {
      ASSERT_EQ(pool->PostBatch(tasks), 6u);
    } else {
      for (auto& t : tasks) ASSERT_TRUE(pool->Post(std::move(t)));
    }
    std::unique_lock lock(mu);
    bool all = cv.wait_for(lock, std::chrono::seconds(30), [&] { return running == 6; });
    EXPECT_TRUE(all) << pool->Status();
    if (!all) {
      // Let the tasks that run go; Close drops the others.
      running = 6;
      cv.notify_all();
      lock.unlock();
      pool->Close();
      continue;
    }
    lock.unlock();
    while (done.load() < 6) std::this_thread::yield();
    EXPECT_GE(pool->Workers(), 6);
    pool->Close();
  }
}

TEST(RequestPool, TasksThatKeepTheirWorkersOnACpuAddNoThreadPastTheRunnableWorkers) {
  auto pool = RequestPool::New(
      {.min_workers = 1, .max_workers = 16, .queue_limit = 64, .runnable_workers = 2});
  std::atomic<bool> stop{false};
  std::atomic<int> spinning{0}, ran{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool->Post([&] {
      spinning.fetch_add(1);
      while (!stop.load()) {
      }
    }));
  }
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool->Post([&] { ran.fetch_add(1); }));
  ASSERT_TRUE(WaitUntil([&] { return spinning.load() == 2; }));
  // The watchdog looks every millisecond while the four tasks wait; the two
  // busy workers are never held up.
  const int64_t looks = pool->HeldUpLooksForTest();
  ASSERT_TRUE(WaitUntil([&] { return pool->HeldUpLooksForTest() >= looks + 20; }))
      << pool->Status() << " looks " << pool->HeldUpLooksForTest();
  EXPECT_EQ(pool->Workers(), 2);
  EXPECT_EQ(pool->Queued(), 4u);
  stop.store(true);
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == 4; }));
  EXPECT_EQ(pool->Workers(), 2);
  pool->Close();
}

TEST(RequestPool, ABatchRunsInItsOrderAndAFullQueueTakesAPrefix) {
  auto pool = RequestPool::New({.min_workers = 1, .max_workers = 1, .queue_limit = 3});
  Gate gate;
  ASSERT_TRUE(pool->Post([&] { gate.Pass(); }));
  ASSERT_TRUE(WaitUntil([&] { return gate.Arrived() == 1; }));
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::function<void()>> tasks;
  for (int i = 0; i < 5; ++i) {
    tasks.push_back([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    });
  }
  EXPECT_EQ(pool->PostBatch(tasks), 3u);
  EXPECT_EQ(pool->Queued(), 3u);
  // The refused tasks are left to the caller as they were.
  EXPECT_FALSE(tasks[2]);
  ASSERT_TRUE(tasks[3] && tasks[4]);
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return pool->Queued() == 0 && pool->Busy() == 0; }));
  EXPECT_EQ(pool->PostBatch(std::span(tasks).subspan(3)), 2u);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return order.size() == 5;
  }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  pool->Close();
  EXPECT_EQ(pool->PostBatch(tasks), 0u);
}

TEST(RequestPool, AStalledPoolAddsOneWorkerPerLookAndALargerPoolWaitsLonger) {
  ManualClock clock;
  auto o = Checked(clock, 4);
  o.min_workers = 2;
  auto pool = RequestPool::New(o);
  Gate gate;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool->Post([&] { gate.Pass(); }));
  ASSERT_TRUE(WaitUntil([&] { return gate.Arrived() == 2; }));
  EXPECT_EQ(pool->CheckGrowthForTest(), 0) << "no task has waited yet";
  clock.Advance(9 * rt::kMillisecond);
  EXPECT_EQ(pool->CheckGrowthForTest(), 0) << "held up for less than a period";
  clock.Advance(1 * rt::kMillisecond);
  EXPECT_EQ(pool->CheckGrowthForTest(), 1);
  EXPECT_EQ(pool->CheckGrowthForTest(), 0) << "one worker per look";
  ASSERT_TRUE(WaitUntil([&] { return gate.Arrived() == 3; }));
  // Three workers on a floor of two: held up for 15 ms before the next.
  clock.Advance(4 * rt::kMillisecond);
  EXPECT_EQ(pool->CheckGrowthForTest(), 0);
  clock.Advance(1 * rt::kMillisecond);
  EXPECT_EQ(pool->CheckGrowthForTest(), 1);
  ASSERT_TRUE(WaitUntil([&] { return gate.Arrived() == 4; }));
  clock.Advance(100 * rt::kMillisecond);
  EXPECT_EQ(pool->CheckGrowthForTest(), 0) << "at the cap";
  EXPECT_EQ(pool->Workers(), 4);
  EXPECT_EQ(pool->Queued(), 1u);
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return pool->Queued() == 0 && pool->Busy() == 0; }));
  clock.Advance(100 * rt::kMillisecond);
  EXPECT_EQ(pool->CheckGrowthForTest(), 0) << "nothing waits";
  pool->Close();
}

TEST(RequestPool, APoolWhoseTasksKeepFinishingNeverGrowsHoweverLongTheQueueWaits) {
  // Tasks queued behind one lock: each finishes in just under a period,
  // while the last of them waits fifty periods.
  ManualClock clock;
  auto pool = RequestPool::New(Checked(clock, 8));
  Gate gate;
  for (int i = 0; i < 52; ++i) ASSERT_TRUE(pool->Post([&] { gate.Pass(); }));
  ASSERT_TRUE(WaitUntil([&] { return gate.Arrived() == 1; }));
  for (int k = 1; k <= 50; ++k) {
    gate.Open(1);
    // The next task is taken after the finish is noted.
    ASSERT_TRUE(WaitUntil([&] { return gate.Arrived() == k + 1; }));
    clock.Advance(9 * rt::kMillisecond);
    ASSERT_EQ(pool->CheckGrowthForTest(), 0) << "round " << k;
  }
  EXPECT_EQ(pool->Workers(), 1);
  // Held up for a whole period: now one worker is added.
  clock.Advance(1 * rt::kMillisecond);
  EXPECT_EQ(pool->CheckGrowthForTest(), 1);
  gate.Open();
  pool->Close();
}

TEST(RequestPool, AWorkerThatBeganBeforeItsThreadWasStoredNoLongerCountsAsOnItsWay) {
  // The worker added for the second task takes it, and a third task is
  // posted, while its starter has not yet stored its thread: the third task
  // needs a worker of its own.
  Gate gate;
  std::shared_ptr<RequestPool> pool;
  std::atomic<int> starts{0};
  RequestPool::Options o{.min_workers = 1, .max_workers = 8, .queue_limit = 64};
  o.start_thread = [&](std::function<void()> body) {
    std::thread t(std::move(body));
    if (starts.fetch_add(1) + 1 == 2) {
      EXPECT_TRUE(WaitUntil([&] { return gate.Arrived() == 2; }));
      EXPECT_TRUE(pool->Post([&] { gate.Pass(); }));
    }
    return t;
  };
  pool = RequestPool::New(o);
  ASSERT_TRUE(WaitUntil([&] { return pool->Busy() == 0; }));
  ASSERT_TRUE(pool->Post([&] { gate.Pass(); }));
  ASSERT_TRUE(WaitUntil([&] { return gate.Arrived() == 1; }));
  ASSERT_TRUE(pool->Post([&] { gate.Pass(); }));
  EXPECT_TRUE(WaitUntil([&] { return gate.Arrived() == 3; }));
  EXPECT_EQ(pool->Workers(), 3);
  gate.Open();
  pool->Close();
}

TEST(RequestPool, ThreadsAreStartedOutsideTheLockAndCloseWaitsForThem) {
  // The second thread start is held until the test lets it go.
  std::mutex mu;
  std::condition_variable cv;
  int starts = 0;
  bool release = false;
  RequestPool::Options o{.min_workers = 1, .max_workers = 2, .queue_limit = 64};
  o.start_thread = [&](std::function<void()> body) {
    std::unique_lock lock(mu);
    if (++starts == 2) {
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    return std::thread(std::move(body));
  };
  auto pool = RequestPool::New(o);
  ASSERT_TRUE(WaitUntil([&] { return pool->Busy() == 0; }));
  Gate gate;
  ASSERT_TRUE(pool->Post([&] { gate.Pass(); }));
  ASSERT_TRUE(WaitUntil([&] { return gate.Arrived() == 1; }));
  std::atomic<int> ran{0};
  std::thread poster([&] { pool->Post([&] { ran.fetch_add(1); }); });  // starts a worker: held
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return starts == 2; });
  }
  // While a worker is being started, posting and reading the pool go on.
  EXPECT_TRUE(pool->Post([&] { ran.fetch_add(1); }));
  EXPECT_EQ(pool->Queued(), 2u);
  EXPECT_EQ(pool->Workers(), 2);
  // Close waits for the held start, then joins its thread with the others.
  gate.Open();
  std::thread closer([&] { pool->Close(); });
  ASSERT_TRUE(WaitUntil([&] { return !pool->Post([] {}); }));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  closer.join();
  poster.join();
  EXPECT_EQ(pool->Workers(), 0);
}

TEST(RequestPool, AThreadThatCannotBeStartedLeavesTheTaskToTheWorkersThereAre) {
  std::atomic<int> starts{0};
  RequestPool::Options o{.min_workers = 1, .max_workers = 4, .queue_limit = 64};
  o.start_thread = [&](std::function<void()> body) {
    if (starts.fetch_add(1) > 0)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  auto pool = RequestPool::New(o);
  ASSERT_TRUE(WaitUntil([&] { return pool->Busy() == 0; }));
  Gate gate;
  ASSERT_TRUE(pool->Post([&] { gate.Pass(); }));
  ASSERT_TRUE(WaitUntil([&] { return gate.Arrived() == 1; }));
  std::atomic<bool> ran{false};
  EXPECT_TRUE(pool->Post([&] { ran.store(true); }));
  EXPECT_EQ(pool->Workers(), 1);
  EXPECT_EQ(starts.load(), 2);
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return ran.load(); }));
  pool->Close();
}

}  // namespace
}  // namespace gohttp
