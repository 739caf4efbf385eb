// Timer: a restartable periodic timer on the default time wheel. Its owner
// sets a callback and an interval, and may change the interval, stop the
// timer and start it again at any time. Every restart or stop advances the
// timer's generation number (intervalDNA) and removes the older
// generation's task from the wheel (a run already handed over ends itself
// at its turn, seeing the generation moved on). Runs go through the
// default wheel to the default group task under the timer's trigger
// identifier (TrigID, "timer_<n>" unless set), so two runs of one timer
// never overlap.
//
//   utils::Timer t;  t.SetOnTimer([](const rt::Any& tag) { Reload(); });
//   t.ConfigInterval(10 * rt::kSecond, 0);  ...  t.ConfigInterval(rt::Duration::zero(), 0);  //
//   stop
//
// Thread safety: every method may be called from any thread; the callback
// runs on a thread of the default group task. The destructor stops the timer
// (a run already under way finishes on its own).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rt/any.h"
#include "rt/time.h"

namespace utils {

namespace internal {
struct TimerState;
}  // namespace internal

// The callback of a Timer: receives the timer's tag.
using TimerFunc = std::function<void(const rt::Any& tag)>;

class Timer {
 public:
  // Interval kinds.
  static constexpr int kPlainInterval = 0;    // every interval, counted from the start
  static constexpr int kAlignedInterval = 1;  // at whole multiples of the interval (>= 1 s)

  // A stopped timer with a process-unique object_dna and SkipFirstTime 1.
  Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  // interval <= 0: stops the timer and answers true. Otherwise, when the
  // interval or kind differs from the stored one or the timer is stopped:
  // stores them, starts a new generation on the default wheel and answers
  // true; else answers false and changes nothing. With the plain kind the
  // first run comes after one interval when SkipFirstTime is 1, else after
  // 1 s. (An interval the wheel refuses, below its 100 ms tick or for the
  // aligned kind below 1 s, is reported by the wheel on standard error; the
  // timer then does not run.)
  bool ConfigInterval(rt::Duration interval, int kind);
  // Stops the timer.
  void Close();

  rt::Duration GetInterval() const;
  int IntervalType() const;
  bool IsRunning() const;
  // The GroupStatus text of the default group task for TrigID ("NULL" when
  // no such group exists, for instance before the first run).
  std::string TaskStatusInfo() const;

  uint32_t ObjectDNA() const;
  int32_t IntervalDNA() const;
  // 1: the first plain run comes one interval after the start, else after 1 s.
  void SetSkipFirstTime(int8_t v);
  int8_t SkipFirstTime() const;
  void SetName(std::string name);
  std::string Name() const;
  void SetTag(rt::Any tag);
  void SetOnTimer(TimerFunc fn);
  // The wheel task identifier; set it before the first start. Unset (none)
  // becomes "timer_<object_dna>" at the first start.
  void SetTrigID(rt::Any id);
  rt::Any TrigID() const;
  // When the latest callback returned; the zero time before.
  rt::Time LastExecT() const;

 private:
  const std::shared_ptr<internal::TimerState> st_;  // shared with the scheduled runs
};

}  // namespace utils
