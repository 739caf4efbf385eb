// Ticker: a periodic deadline on the steady clock for executor loops that wait
// for "a tick or an item, whichever comes first".
//
// Ticks fall due at start + k * period. A loop that is busy while several of
// them fall due sees only one of them (at most one tick is pending); the tick
// after that is the next point of the grid, so a slow loop never runs a burst
// of catch-up ticks.
//
//   gotask::Ticker tick(100 * rt::kMillisecond);
//   auto item = queue.PopFor(tick.WaitTime());  if (tick.TakeDue()) Pass();
//
// Thread safety: a Ticker belongs to one thread, or is guarded by its owner's
// lock when shared.
#pragma once

#include <chrono>

#include "rt/fault.h"
#include "rt/time.h"

namespace gotask {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  // REQUIRES: period > 0 (raises a fault otherwise).
  explicit Ticker(rt::Duration period, Clock::time_point start = Clock::now())
      : period_(period), next_(start + period) {
    if (period <= rt::Duration::zero()) rt::Panic("non-positive interval for Ticker");
  }

  rt::Duration period() const { return period_; }

  // When the pending or next tick falls due.
  Clock::time_point Next() const { return next_; }

  // How long to wait from `now` for the next tick; zero when one is pending.
  rt::Duration WaitTime(Clock::time_point now = Clock::now()) const {
    return now >= next_ ? rt::Duration::zero()
                        : std::chrono::duration_cast<rt::Duration>(next_ - now);
  }

  // True when a tick has fallen due by `now`, consuming it; ticks missed
  // meanwhile are dropped and the next one is the first grid point after now.
  bool TakeDue(Clock::time_point now = Clock::now()) {
    if (now < next_) return false;
    auto missed = (now - next_) / period_;  // whole periods beyond the due tick
    next_ += period_ * (missed + 1);
    return true;
  }

 private:
  rt::Duration period_;
  Clock::time_point next_;
};

}  // namespace gotask
