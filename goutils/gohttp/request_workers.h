// RequestPool: the worker threads on which HTTP request handlers run.
//
// A handler may block for minutes (SQL, outside HTTP), so the pool grows on
// demand: whenever a task is queued and more tasks wait than workers are
// idle, one more worker starts (or, with grow_after, once tasks have waited
// that long), up to a high cap; beyond the cap tasks wait
// in a bounded queue, and a task that finds the queue full is refused (the
// server answers 503). A worker idle for a while leaves again, down to the
// floor. A worker that has just finished looks for the next task for a few
// microseconds before it sleeps, so that under load tasks pass between
// threads without waking sleepers. Every task runs under the utilities'
// fault catcher.
//
//   auto pool = gohttp::DefaultRequestWorkers();   // made on first use
//   pool->Post([] { Serve(); });
//
// Life: the workers hold the pool; a pool ends with Close, which joins them.
//
// Thread safety: every method may be called from any thread; Close not from
// one of the pool's workers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rt/time.h"

namespace gohttp {

class RequestPool : public std::enable_shared_from_this<RequestPool> {
 public:
  struct Options {
    int32_t min_workers = 8;        // kept even when idle
    int32_t max_workers = 4096;     // never more at once
    size_t queue_limit = 16384;     // tasks waiting for a worker
    rt::Duration idle_time = 30 * rt::kSecond;  // a surplus worker idle this long leaves
    // 0: a worker is added as soon as more tasks wait than workers are idle.
    // Otherwise workers are added only when tasks have waited this long
    // while no worker was idle and none finished a task (they are blocked),
    // or the oldest task has waited ten times this long; a watchdog thread
    // looks twice per period and doubles the workers (at most one per
    // waiting task). Bursts of short tasks then add no thread, while tasks
    // held up by blocked workers still get threads.
    rt::Duration grow_after{0};
  };

  static std::shared_ptr<RequestPool> New(Options options);
  // Use New, which also starts the floor of workers.
  explicit RequestPool(Options options);
  ~RequestPool();
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  // Queues the task; false (task dropped) when the pool is closed or the
  // queue is full.
  bool Post(std::function<void()> task);
  // Refuses further tasks, drops the queued ones unrun and joins every
  // worker (waiting for running tasks). Idempotent.
  void Close() noexcept;

  int32_t Workers() const;
  int32_t Busy() const;
  size_t Queued() const;
  // "busy/workers/min/max:%d/%d/%d/%d, queued:%d/%d"
  std::string Status() const;

 private:
  struct Thread {
    std::thread thread;
    bool done = false;  // guarded by mu_
  };
  void StartWorkerLocked();
  // Waits briefly for a task to be queued; true when one was seen.
  bool SpinForTask();
  void WorkerLoop(Thread* self);
  void ReapLocked(std::vector<std::thread>& out);
  // With grow_after: adds workers for tasks that waited too long.
  void WatchLoop();

  struct QueuedTask {
    std::function<void()> fn;
    std::chrono::steady_clock::time_point at;  // when it was queued
  };

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<QueuedTask> queue_;  // guarded by mu_
  std::atomic<size_t> queuedHint_{0};  // queue_.size() for lock-free peeks
  std::atomic<int32_t> spinning_{0};   // workers looking for a task before sleeping
  std::atomic<int64_t> lastDone_{0};   // steady-clock ticks when a task last finished
  std::vector<std::unique_ptr<Thread>> threads_;  // guarded by mu_
  int32_t workers_ = 0;  // guarded by mu_; running worker loops
  int32_t idle_ = 0;     // guarded by mu_; workers waiting for a task
  bool closed_ = false;  // guarded by mu_
  std::condition_variable watchCv_;
  std::thread watch_;  // the grow_after watchdog; guarded by mu_
};

// The process-wide pool (8 to 4096 workers, 16384 queued tasks); made on
// first use, never destroyed.
std::shared_ptr<RequestPool> DefaultRequestWorkers();

}  // namespace gohttp
