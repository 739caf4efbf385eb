// Workers: a set of polling worker threads that call one work function over
// and over, between a minimum and a maximum number of threads.
//
// Each worker calls OnWork; when it answers true (work was found) the worker
// calls it again at once, otherwise it sleeps 1 ms after each of its first ten
// empty turns and 100 ms after each later one. CheckStart starts workers up to
// the minimum, CheckGrow adds one when no worker has been idle for 5 s, and a
// worker above the minimum retires at its second empty turn. OnWork runs under
// the utilities' fault catcher (PanicHandler): a fault is dumped and counts as
// an empty turn, so a function that always faults is slowed by the same
// sleeps instead of spinning.
//
//   auto w = utils::NewWorkers();  w->ConfigMin(10); w->ConfigMax(500);
//   w->SetOnWork([conns] { return conns->SendOnePass(); });  w->CheckStart();
//
// Close asks the workers to end at their next turn and waits for nothing;
// Stop does the same and joins them. CheckStart after Close starts them again.
//
// Thread safety: every method may be called from any thread. Several workers
// call OnWork at the same time, so it must allow that.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "goutils/utils/detail/owned_threads.h"
#include "rt/time.h"

namespace utils {

// Timings of a Workers; the defaults are the production values.
struct WorkersOptions {
  rt::Duration short_idle_sleep = rt::kMillisecond;       // after an empty turn (first ten)
  rt::Duration long_idle_sleep = 100 * rt::kMillisecond;  // after later empty turns
  rt::Duration surplus_sleep = 100 * rt::kMillisecond;    // a surplus worker's extra sleep
  rt::Duration unset_sleep = 100 * rt::kMillisecond;      // while OnWork is not set
  rt::Duration start_spacing = rt::kMillisecond;          // between starts by CheckStart
  rt::Duration grow_idle = 5 * rt::kSecond;               // CheckGrow: no idle worker this long
};

class Workers : public std::enable_shared_from_this<Workers> {
 public:
  // Use NewWorkers.
  explicit Workers(WorkersOptions options);
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  // Asks the workers to end and joins them.
  ~Workers();

  // The minimum becomes n; a smaller maximum is raised to n.
  void ConfigMin(int64_t n);
  // The maximum becomes n; a larger minimum is lowered to n.
  void ConfigMax(int64_t n);
  int64_t WorkMin() const { return worker_min_.load(); }
  int64_t WorkMax() const { return worker_max_.load(); }
  // Worker threads running (a starting thread counts from its start).
  int32_t WorkNum() const { return worker_n_.load(); }

  // The work function: one pass of work, true when work was found. May be set
  // or replaced at any time; workers pick the new one up at their next turn.
  void SetOnWork(std::function<bool()> fn);

  // Clears the close flag and, on a thread of its own, starts workers until
  // the minimum runs. Skipped while another configuration function runs.
  void CheckStart();
  // Starts one more worker when fewer than the maximum run and no worker has
  // been idle within the last 5 s.
  void CheckGrow();
  // Workers end at their next turn; nothing waits for them.
  void Close();
  // Close, then join every thread of the set.
  // REQUIRES: not called from OnWork.
  void Stop() noexcept;
  bool IsClosed() const { return closeflag_.load() == 1; }

  // "worker:%d|%d|%d" with minimum, running workers and maximum.
  std::string StatusString() const;

 private:
  using Clock = std::chrono::steady_clock;

  // Runs `fn` on a new thread unless another configuration function runs.
  void innerConfig(std::function<void()> fn);
  // The start function: workers up to the minimum.
  void startToMin();
  // Starts one worker thread; the count is taken before it starts.
  void spawnWorker();
  void workerLoop();
  // Leaves the count unless that would go below the minimum.
  bool tryRetire();

  const WorkersOptions options_;
  std::atomic<int32_t> closeflag_{0};
  std::atomic<int32_t> configflag_{0};
  std::atomic<int32_t> worker_n_{0};
  std::atomic<int64_t> worker_max_{0};
  std::atomic<int64_t> worker_min_{0};
  // Steady-clock nanoseconds of the last empty turn; 0 before the first.
  std::atomic<int64_t> lastIdleT_{0};

  std::mutex workMu_;
  std::shared_ptr<const std::function<bool()>> onWork_;  // guarded by workMu_
  std::atomic<uint64_t> onWorkGen_{0};                   // bumped by SetOnWork

  detail::OwnedThreads threads_;
};

// An idle set: minimum and maximum 0, no work function, no thread.
std::shared_ptr<Workers> NewWorkers(WorkersOptions options = {});

}  // namespace utils
