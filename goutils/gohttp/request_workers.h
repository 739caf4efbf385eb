// RequestPool: the worker threads on which HTTP request handlers and the
// network library's hooks run.
//
// A handler may block for minutes (SQL, outside HTTP), so the pool grows on
// demand up to a high cap. By default one more worker starts whenever a task
// is queued and more tasks wait than workers are idle. With
// runnable_workers, workers start that way only up to that many; beyond it
// a watchdog adds workers only for workers it finds held up (blocked on I/O,
// a lock or a sleep rather than running), so CPU-bound load keeps the
// threads to about the cores while every task still gets a thread soon when
// others block. With grow_after, a watchdog adds one worker at a time, only
// while every worker is held up, and a large pool only after a long stall
// (below). Beyond the cap tasks wait in a bounded queue, and a task that
// finds the queue full is refused (the server answers 503). A worker idle
// for a while leaves again, down to the floor. Every task runs under the
// utilities' fault catcher.
//
// Wake-ups are few: a worker that finishes a task takes the next queued one
// and, when there is none, looks for one for a few microseconds before it
// sleeps (a few workers at a time), so that under load tasks pass between
// threads without waking sleepers. Idle workers sleep each on its own
// condition, the last to sleep woken first; a post wakes one only when no
// worker is looking for a task and no wake-up is on its way, and a woken
// worker that leaves tasks queued wakes the next one. PostBatch queues
// several tasks with one lock and at most one wake-up.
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

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "rt/time.h"

namespace gohttp {

namespace detail {

// A mutex that spins a little before it sleeps (glibc's adaptive mutex):
// the pool's lock is held only to queue and take tasks, so a poster or a
// worker that finds it taken mostly gets it within the spin, without the
// two system calls of a sleep and a wake-up.
class AdaptiveMutex {
 public:
  AdaptiveMutex() noexcept;
  ~AdaptiveMutex();
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
  void lock() noexcept { ::pthread_mutex_lock(&mu_); }
  bool try_lock() noexcept { return ::pthread_mutex_trylock(&mu_) == 0; }
  void unlock() noexcept { ::pthread_mutex_unlock(&mu_); }

 private:
  pthread_mutex_t mu_;
};

}  // namespace detail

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
    // With grow_after 0 and this above 0: workers are added at once only up
    // to this many. Beyond it, while tasks wait and no worker is idle, a
    // watchdog looks every held_up_period at the busy workers and allows one
    // more worker for each that, on one task for a whole period, ran on a
    // CPU less than half of it and is neither on one nor waiting for one
    // (it is held up: blocked on I/O, a lock, a sleep). Tasks that keep the
    // CPUs busy thus add no thread past this count, while tasks behind
    // blocked workers get threads within about three periods.
    int32_t runnable_workers = 0;
    rt::Duration held_up_period = 1 * rt::kMillisecond;
    // The time the growth rule of grow_after reads; the steady clock when
    // empty.
    std::function<Clock::time_point()> clock{};
    // Starts one worker thread running `body`; std::thread when empty. May
    // throw (std::system_error): the worker is then not added.
    std::function<std::thread(std::function<void()> body)> start_thread{};
    // Tests: no watchdog thread; growth (grow_after or runnable_workers) is
    // checked only by CheckGrowthForTest.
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
  // Queues the tasks in their order, as Post each would, under one lock and
  // with at most one wake-up. Answers how many were queued: a prefix of
  // `tasks` (moved from); the rest, refused because the pool is closed or
  // the queue is full, are left as they were.
  size_t PostBatch(std::span<std::function<void()>> tasks);
  // Refuses further tasks, drops the queued ones unrun, waits for workers
  // being started and joins every worker (waiting for running tasks).
  // Idempotent.
  void Close() noexcept;

  int32_t Workers() const;
  int32_t Busy() const;
  size_t Queued() const;
  // "busy/workers/min/max:%d/%d/%d/%d, queued:%d/%d"
  std::string Status() const;

  // One look of the watchdog: answers the workers it started. REQUIRES:
  // grow_after > 0 or runnable_workers > 0.
  int32_t CheckGrowthForTest() { return timed_ ? CheckGrowth() : CheckHeldUp(); }
  // The looks the runnable_workers watchdog has taken at busy workers.
  int64_t HeldUpLooksForTest() const { return heldUpLooks_.load(); }

 private:
  struct Worker {
    std::thread thread;              // guarded by mu_; empty while being started
    bool done = false;               // guarded by mu_
    bool woken = false;              // guarded by mu_; taken off the idle stack to run
    int tid = 0;                     // guarded by mu_; the thread's id once its loop began
    clockid_t clock{};               // guarded by mu_; its CPU clock (with tid)
    std::condition_variable_any cv;  // an idle worker sleeps on it (with mu_)
    // Odd while the worker runs a task; counts up at each start and end.
    std::atomic<uint64_t> task{0};
    // The runnable_workers watchdog's last look (its thread only): the task
    // it saw, and once that was seen twice, when and the thread's CPU time
    // then (-1: not yet).
    uint64_t seenTask = 0;
    int64_t seenAt = 0;
    int64_t seenCpu = -1;
    bool heldUp = false;  // the verdict of the last whole period judged
  };
  using WorkerPtr = std::shared_ptr<Worker>;

  // Counts a worker and its record while mu_ is held; StartReserved then
  // makes its thread without the lock.
  WorkerPtr ReserveWorkerLocked();
  void StartReserved(const WorkerPtr& rec);
  void StartReserved(const std::vector<WorkerPtr>& recs);
  Clock::time_point Now() const;
  // Queues one task (mu_ held): false when the queue is full or closed.
  bool PushLocked(std::function<void()>& task);
  // After `pushed` tasks were queued (mu_ held): the worker to wake, if any,
  // and the workers to add (reserved), if any; pokes the watchdog when it
  // should look.
  void AfterPushLocked(size_t pushed, WorkerPtr& wake, std::vector<WorkerPtr>& add,
                       std::vector<std::thread>& ended);
  // Takes the last idle worker off the stack to be woken (mu_ held).
  WorkerPtr TakeIdleLocked();
  // Waits briefly for a task to be queued; true when one was seen.
  bool SpinForTask();
  void WorkerLoop(const WorkerPtr& self);
  void ReapLocked(std::vector<std::thread>& out);
  int32_t CheckGrowth();
  int32_t CheckHeldUp();
  // How long every worker must have been held up before one is added.
  rt::Duration StallToGrowLocked() const;
  void WatchLoop();
  void HeldUpWatchLoop();
  // Tasks wait that no idle worker or worker on its way will take (mu_).
  bool TasksUnservedLocked() const;

  struct QueuedTask {
    std::function<void()> fn;
    Clock::time_point at;  // when it was queued (with grow_after only)
  };

  const Options options_;
  const bool timed_;   // grow_after > 0: tasks and finishes are timed
  const bool capped_;  // runnable_workers > 0 (and not timed_)
  mutable detail::AdaptiveMutex mu_;
  std::deque<QueuedTask> queue_;       // guarded by mu_
  std::atomic<size_t> queuedHint_{0};  // queue_.size() for lock-free peeks
  std::atomic<int32_t> spinning_{0};   // workers looking for a task before sleeping
  std::atomic<int64_t> lastDone_{0};   // Now() ticks when a task last finished (timed_)
  std::atomic<int64_t> heldUpLooks_{0};
  std::vector<WorkerPtr> threads_;  // guarded by mu_
  std::vector<WorkerPtr> idle_;     // guarded by mu_; sleeping workers, the last to sleep last
  bool waking_ = false;       // guarded by mu_; a woken worker has not yet looked at the queue
  int32_t workers_ = 0;       // guarded by mu_; counted worker loops, those being started too
  int32_t starting_ = 0;      // guarded by mu_; workers whose thread is being made
  int32_t unready_ = 0;       // guarded by mu_; workers added whose loop has not begun
  int32_t ended_ = 0;         // guarded by mu_; workers that left, their threads not yet joined
  bool closed_ = false;       // guarded by mu_
  bool watchAsleep_ = false;  // guarded by mu_; the held-up watchdog waits for a poke
  std::condition_variable_any startedCv_;  // starting_ fell to 0 (with closed_)
  std::condition_variable_any watchCv_;
  std::thread watch_;  // the watchdog; guarded by mu_
};

// The process-wide pool of request handlers (8 workers kept; added at once
// up to twice the cores, beyond that only for workers held up, up to 4096;
// 16384 queued tasks); made on first use, never destroyed.
std::shared_ptr<RequestPool> DefaultRequestWorkers();

}  // namespace gohttp
