#include "goutils/gohttp/request_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace gohttp {
namespace {

TEST(RequestPool, WithGrowAfterTasksHeldUpByBlockedWorkersStillGetThreads) {
  auto pool = RequestPool::New(
      {.min_workers = 1, .max_workers = 16, .queue_limit = 64, .grow_after = 20 * rt::kMillisecond});
  EXPECT_EQ(pool->Workers(), 1);
  // Six tasks that can finish only when all six run at once.
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pool->Post([&] {
      std::unique_lock lock(mu);
      ++running;
      cv.notify_all();
      cv.wait(lock, [&] { return running == 6; });
      done.fetch_add(1);
    }));
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return running == 6; }));
  lock.unlock();
  while (done.load() < 6) std::this_thread::yield();
  EXPECT_GE(pool->Workers(), 6);
  pool->Close();
}

}  // namespace
}  // namespace gohttp
