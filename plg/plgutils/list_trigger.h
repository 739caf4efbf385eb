// ListTrigger: what starts the passes of a list loader or list extractor.
// A timer (60 s at creation, first tick skipped: it comes one interval after
// the interval is set), the "/plug/reload" notice of SysNotifyHub, a one-shot
// first pass on the default time wheel after a source change, and direct
// calls. Every trigger ends in the owner's pass, which asks Begin whether to
// run: not when the previous pass ended less than the timer's interval ago
// (steady clock), nor while another pass runs (atomic work flag); End closes
// the pass.
//
//   trigger_.Bind([weak] { if (auto s = weak.lock()) s->PostPass(); });
//   if (!trigger_.Begin()) return;  auto done = rt::MakeScopeGuard([&] { trigger_.End(); });
//
// The tick and notice callbacks are the bound function, which holds the
// owner weakly, so they stop once it is gone; a pending one-shot pass holds
// what its function holds (the owner strongly) until it runs or Stop.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "goutils/utils/timer.h"
#include "rt/any.h"
#include "rt/time.h"

namespace plgutils {

inline constexpr rt::Duration kListTimerInterval = 60 * rt::kSecond;

class ListTrigger {
 public:
  ListTrigger();
  ListTrigger(const ListTrigger&) = delete;
  ListTrigger& operator=(const ListTrigger&) = delete;
  ~ListTrigger();

  // Binds the function that posts a pass (holding the owner weakly) and, on
  // the first call, starts the timer at 60 s. Later calls replace nothing.
  void Bind(std::function<void()> post_pass);
  // A new timer interval (0 or below stops the timer).
  void ConfigInterval(rt::Duration interval);
  rt::Duration Interval() const;
  bool TimerRunning() const;
  // Subscribes the bound function to "/plug/reload" under `owner` (replaces
  // an earlier subscription of the same owner).
  void AddReloadNotify(const rt::Any& owner);
  // Runs `fn` once after `delay` on the default time wheel, under `task_id`.
  void ScheduleOnce(const std::string& task_id, rt::Duration delay, std::function<void()> fn);
  // Stops the timer, removes the "/plug/reload" subscription of `owner` and
  // the one-shot pass scheduled last, unless it has run.
  void Stop(const rt::Any& owner);

  // True when a pass may run now: the previous one ended at least one timer
  // interval ago (or none ended yet) and the work flag was free (it is taken).
  bool Begin();
  // Ends the pass: frees the work flag and records the end.
  void End();
  // Whether a pass is running.
  bool Working() const { return workflag_.load() != 0; }
  // End of the last pass as a wall time (zero before the first).
  rt::Time LastReloadTime() const;

 private:
  std::atomic<int32_t> workflag_{0};  // 0 idle, 1 while a pass runs
  utils::Timer timer_;
  mutable std::mutex mu_;  // guards the fields below
  bool bound_ = false;
  std::function<void()> post_pass_;
  std::optional<std::chrono::steady_clock::time_point> last_end_;
  rt::Time last_end_wall_;
  uint32_t once_ = 0;  // the wheel handle of the latest one-shot pass
};

}  // namespace plgutils
