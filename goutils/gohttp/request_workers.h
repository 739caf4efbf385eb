// RequestPool: the worker threads on which HTTP request handlers and the
// network library's hooks run.
//
// A handler may block for minutes (SQL, outside HTTP), so the pool grows on
// demand up to a high cap: by default one more worker starts whenever a task
// is queued and more tasks wait than workers are idle; with grow_after, a
// watchdog adds one worker at a time, only while every worker is held up,
// and a large pool only after a long stall (below). Beyond the cap tasks
// wait in a bounded queue, and a task that finds the queue full is refused
// (the server answers 503). A worker idle for a while leaves again, down to
// the floor. A worker that has just finished looks for the next task for a
// few microseconds before it sleeps, so that under load tasks pass between
// threads without waking sleepers. Every task runs under the utilities'
// fault catcher.
//
// Threads are started and joined outside the pool's lock (by the poster or
// the watchdog that adds a worker, after letting go of it), so posters and
// workers never wait on the lock while a thread is made: it is held only to
// queue and take tasks.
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
  using Clock = std::chrono::steady_clock;

  struct Options {
    int32_t min_workers = 8;                    // kept even when idle
    int32_t max_workers = 4096;                 // never more at once
    size_t queue_limit = 16384;                 // tasks waiting for a worker
    rt::Duration idle_time = 30 * rt::kSecond;  // a surplus worker idle this long leaves
    // 0: a worker is added as soon as more tasks wait than workers are idle.
    // Otherwise a watchdog looks twice per period and adds one worker when
    // no worker was idle or looking for a task and, for this period times
    // the workers per min_workers (a pool twice its floor waits twice as
    // long), the oldest task has waited and no task finished (every worker
    // is held up). Bursts of short tasks then add no thread, tasks queued for
    // one lock stop adding threads once the stall needed is longer than a
    // task's turn at the lock, and workers held up by something outside get
    // threads, fewer a second the more there are.
    rt::Duration grow_after{0};
    // The time the growth rule reads; the steady clock when empty.
    std::function<Clock::time_point()> clock{};
    // Starts one worker thread running `body`; std::thread when empty. May
    // throw (std::system_error): the worker is then not added.
    std::function<std::thread(std::function<void()> body)> start_thread{};
    // Tests: no watchdog thread; growth is checked only by
    // CheckGrowthForTest.
    bool manual_growth_check_for_test = false;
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
  // Refuses further tasks, drops the queued ones unrun, waits for workers
  // being started and joins every worker (waiting for running tasks).
  // Idempotent.
  void Close() noexcept;

  int32_t Workers() const;
  int32_t Busy() const;
  size_t Queued() const;
  // "busy/workers/min/max:%d/%d/%d/%d, queued:%d/%d"
  std::string Status() const;

  // One look of the grow_after watchdog: answers 1 when it started a worker,
  // else 0. REQUIRES: grow_after > 0.
  int32_t CheckGrowthForTest() { return CheckGrowth(); }

 private:
  struct Thread {
    std::thread thread;  // guarded by mu_; empty while being started
    bool done = false;   // guarded by mu_
  };
  // Counts a worker and its record while mu_ is held; StartReserved then
  // makes its thread without the lock.
  Thread* ReserveWorkerLocked();
  void StartReserved(Thread* rec);
  void StartReserved(const std::vector<Thread*>& recs);
  Clock::time_point Now() const;
  // Waits briefly for a task to be queued; true when one was seen.
  bool SpinForTask();
  void WorkerLoop(Thread* self);
  void ReapLocked(std::vector<std::thread>& out);
  int32_t CheckGrowth();
  // How long every worker must have been held up before one is added.
  rt::Duration StallToGrowLocked() const;
  void WatchLoop();

  struct QueuedTask {
    std::function<void()> fn;
    Clock::time_point at;  // when it was queued (with grow_after only)
  };

  const Options options_;
  const bool timed_;  // grow_after > 0: tasks and finishes are timed
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<QueuedTask> queue_;                  // guarded by mu_
  std::atomic<size_t> queuedHint_{0};             // queue_.size() for lock-free peeks
  std::atomic<int32_t> spinning_{0};              // workers looking for a task before sleeping
  std::atomic<int64_t> lastDone_{0};              // Now() ticks when a task last finished (timed_)
  std::vector<std::unique_ptr<Thread>> threads_;  // guarded by mu_
  int32_t workers_ = 0;   // guarded by mu_; counted worker loops, those being started too
  int32_t idle_ = 0;      // guarded by mu_; workers waiting for a task
  int32_t starting_ = 0;  // guarded by mu_; workers whose thread is being made
  int32_t unready_ = 0;   // guarded by mu_; workers added whose loop has not begun
  int32_t ended_ = 0;     // guarded by mu_; workers that left, their threads not yet joined
  bool closed_ = false;   // guarded by mu_
  std::condition_variable startedCv_;  // starting_ fell to 0 (with closed_)
  std::condition_variable watchCv_;
  std::thread watch_;  // the grow_after watchdog; guarded by mu_
};

// The process-wide pool (8 to 4096 workers, 16384 queued tasks); made on
// first use, never destroyed.
std::shared_ptr<RequestPool> DefaultRequestWorkers();

}  // namespace gohttp
