// Small concurrency pieces the executors are built from.
//
// BoundedQueue<T>  a closable FIFO of fixed capacity with blocking, timed and
//                  non-blocking push and pop.
// Signal           a one-shot event: once notified it stays set.
// WaitGroup        waits for a counted set of jobs to finish.
// Once             runs a creation once; callers arriving meanwhile wait for it.
// ScopeGuard       runs a callable when the scope ends, unless dismissed.
//
//   rt::BoundedQueue<int> q(16);
//   std::thread t([&] { while (auto v = q.Pop()) Use(*v); });  q.Push(1); q.Close();
//
// Timed waits use std::chrono::steady_clock; timeouts are durations
// (std::chrono::milliseconds(20), rt::kSecond, ...).
//
// Thread safety: BoundedQueue, Signal, WaitGroup and Once may be used from any
// number of threads at once. A ScopeGuard belongs to the scope that made it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace rt {

namespace sync_internal {
// Raises the fault for a queue made with capacity 0.
[[noreturn]] void PanicZeroCapacity();

// Threads waiting on one condition of a queue, each on a condition variable
// of its own: a wake-up reaches exactly one of them (the latest to wait, so
// the fewest threads stay busy), without the bookkeeping a condition
// variable shared by many timed waiters costs the C library on every signal.
// Wait, Take, TakeIfNoneWaking and WakeAll are called with the queue's mutex
// held; a waiter taken is notified after the mutex is released, so that it
// does not wake only to wait for the mutex.
class WaitList {
 public:
  struct Waiter;
  // A waiter taken from the list, to be notified once the mutex is released.
  class Wakeup {
   public:
    Wakeup() = default;
    explicit Wakeup(std::shared_ptr<Waiter> w) : w_(std::move(w)) {}
    explicit operator bool() const { return w_ != nullptr; }
    void Notify();

   private:
    std::shared_ptr<Waiter> w_;
  };

  // Waits until taken, or until `deadline` when given. Answers false when
  // the time ran out first. The waiter is the calling thread's own.
  bool Wait(std::unique_lock<std::mutex>& lock,
            std::optional<std::chrono::steady_clock::time_point> deadline);
  // Takes the latest waiter off the list (none: an empty wake-up).
  Wakeup Take();
  // As Take, but none while a waiter taken earlier has not yet returned from
  // its Wait: that one is on its way and passes the work on.
  Wakeup TakeIfNoneWaking() { return waking_ == 0 ? Take() : Wakeup(); }
  // Takes every waiter and notifies them (under the mutex).
  void WakeAll();

 private:
  void Unlink(Waiter* w);
  Waiter* head_ = nullptr;  // the latest waiter first
  int waking_ = 0;          // waiters taken that have not returned from Wait
};
}  // namespace sync_internal

template <class T>
class BoundedQueue {
 public:
  // REQUIRES: capacity >= 1 (a zero capacity raises a fault; there is no
  // hand-off mode).
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {
    if (capacity == 0) sync_internal::PanicZeroCapacity();
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Each push appends the item and returns true, or returns false when the
  // queue is closed (before or while waiting) or, for TryPush and PushFor,
  // still full. An item that was not queued is left untouched, even when
  // passed as an rvalue.
  // Push waits for room as long as it takes.
  bool Push(const T& item) { return PushImpl(item, std::nullopt); }
  bool Push(T&& item) { return PushImpl(std::move(item), std::nullopt); }
  bool TryPush(const T& item) { return PushImpl(item, std::chrono::nanoseconds::zero()); }
  bool TryPush(T&& item) { return PushImpl(std::move(item), std::chrono::nanoseconds::zero()); }
  bool PushFor(const T& item, std::chrono::nanoseconds timeout) { return PushImpl(item, timeout); }
  bool PushFor(T&& item, std::chrono::nanoseconds timeout) {
    return PushImpl(std::move(item), timeout);
  }

  // Appends the items in their order, as Push each would, taking the lock
  // once while there is room (and again after each wait for room) and waking
  // at most one popper each time. Answers how many were queued: fewer only
  // once the queue is closed. Queued items are moved from.
  size_t PushAll(std::vector<T>& items) {
    size_t done = 0;
    std::unique_lock<std::mutex> lock(mu_);
    while (done < items.size()) {
      if (!WaitUntilReady(lock, pushers_, std::nullopt,
                          [&] { return closed_ || items_.size() < capacity_; }) ||
          closed_) {
        break;
      }
      while (done < items.size() && items_.size() < capacity_) {
        items_.push_back(std::move(items[done++]));
      }
      sync_internal::WaitList::Wakeup popper = poppers_.TakeIfNoneWaking();
      if (popper) {
        lock.unlock();
        popper.Notify();
        lock.lock();
      }
    }
    return done;
  }

  // Takes the oldest item. Waits while the queue is empty and open; nullopt
  // once the queue is closed and drained. Items pushed before Close are all
  // still delivered.
  std::optional<T> Pop() { return PopImpl(std::nullopt); }
  // As Pop, waiting at most `timeout`; nullopt also when the time runs out.
  std::optional<T> PopFor(std::chrono::nanoseconds timeout) { return PopImpl(timeout); }
  // As Pop without waiting.
  std::optional<T> TryPop() { return PopImpl(std::chrono::nanoseconds::zero()); }
  // Takes up to `max` of the oldest items at once, appending them to `out`
  // in their order, waiting at most `timeout` while the queue is empty and
  // open. Answers how many were taken: 0 when the time ran out, or once the
  // queue is closed and drained.
  size_t PopSomeFor(std::vector<T>& out, size_t max, std::chrono::nanoseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    if (max == 0 ||
        !WaitUntilReady(lock, poppers_, timeout, [&] { return closed_ || !items_.empty(); })) {
      return 0;
    }
    size_t n = std::min(max, items_.size());
    for (size_t i = 0; i < n; ++i) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    // Room for n more: as many waiting pushers may go on.
    std::vector<sync_internal::WaitList::Wakeup> pushers;
    for (size_t i = 0; i < n; ++i) {
      sync_internal::WaitList::Wakeup w = pushers_.Take();
      if (!w) break;
      pushers.push_back(std::move(w));
    }
    sync_internal::WaitList::Wakeup popper;
    if (!items_.empty()) popper = poppers_.TakeIfNoneWaking();
    lock.unlock();
    for (auto& w : pushers) w.Notify();
    popper.Notify();
    return n;
  }

  // Refuses further pushes and wakes every waiting pusher and popper.
  // Idempotent.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    poppers_.WakeAll();
    pushers_.WakeAll();
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }
  bool Closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Waits until `ready` holds, for at most `timeout` (forever when none), as
  // one of `waiters`. Returns whether `ready` holds.
  template <class Pred>
  bool WaitUntilReady(std::unique_lock<std::mutex>& lock, sync_internal::WaitList& waiters,
                      std::optional<std::chrono::nanoseconds> timeout, Pred ready) {
    if (ready()) return true;
    if (timeout && *timeout <= std::chrono::nanoseconds::zero()) return false;
    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = Clock::now() + *timeout;
    do {
      if (!waiters.Wait(lock, deadline)) return ready();
    } while (!ready());
    return true;
  }

  template <class U>
  bool PushImpl(U&& item, std::optional<std::chrono::nanoseconds> timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!WaitUntilReady(lock, pushers_, timeout,
                        [&] { return closed_ || items_.size() < capacity_; })) {
      return false;
    }
    if (closed_) return false;
    items_.push_back(std::forward<U>(item));
    // A popper woken earlier and not yet back takes this item or wakes the
    // next popper for it: one wake-up at a time, however fast items come.
    sync_internal::WaitList::Wakeup popper = poppers_.TakeIfNoneWaking();
    lock.unlock();
    popper.Notify();
    return true;
  }

  std::optional<T> PopImpl(std::optional<std::chrono::nanoseconds> timeout) {
    std::optional<T> out;
    std::unique_lock<std::mutex> lock(mu_);
    if (!WaitUntilReady(lock, poppers_, timeout, [&] { return closed_ || !items_.empty(); })) {
      return std::nullopt;
    }
    if (items_.empty()) return std::nullopt;  // closed and drained
    out.emplace(std::move(items_.front()));
    items_.pop_front();
    sync_internal::WaitList::Wakeup pusher = pushers_.Take();
    // Items left behind: pass the wake-up on to the next popper.
    sync_internal::WaitList::Wakeup popper;
    if (!items_.empty()) popper = poppers_.TakeIfNoneWaking();
    lock.unlock();
    pusher.Notify();
    popper.Notify();
    return out;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  sync_internal::WaitList poppers_;  // guarded by mu_: threads waiting for an item
  sync_internal::WaitList pushers_;  // guarded by mu_: threads waiting for room
  std::deque<T> items_;              // guarded by mu_
  bool closed_ = false;              // guarded by mu_
};

// One-shot event. Notify sets it for good and wakes all waiters.
class Signal {
 public:
  void Notify();
  // Returns once the signal is set (at once if it already is).
  void Wait();
  // True when the signal is set within `timeout`.
  bool WaitFor(std::chrono::nanoseconds timeout);
  bool IsSet() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;  // guarded by mu_
};

// Counts outstanding jobs: Add before starting them, Done as each finishes,
// Wait for the count to reach zero. Changes that do not reach zero take no
// lock.
class WaitGroup {
 public:
  // Adds `n` (which may be negative) to the counter, waking the waiters when
  // it reaches zero. A change that would take the counter below zero raises
  // the fault "sync: negative WaitGroup counter" and leaves it unchanged.
  void Add(int64_t n);
  void Done() { Add(-1); }
  // Returns once the counter is zero.
  void Wait();
  // True when the counter reaches zero within `timeout`.
  bool WaitFor(std::chrono::nanoseconds timeout);

 private:
  // The count after adding `n` to `cur`; a fault when out of range.
  static int64_t Next(int64_t cur, int64_t n);

  std::mutex mu_;
  std::condition_variable cv_;
  // Changed to zero only under mu_, so a waiter that saw zero (under mu_)
  // may destroy the group: the change and the wake-up are behind it.
  std::atomic<int64_t> count_{0};
};

// Runs a creation once for the life of the Once: the get-or-create gate of
// process-wide instances. The first caller of Do runs `make`; every caller
// arriving while it runs waits for its end, however long it takes. Do answers
// true once `make` has returned normally. When `make` raises, the exception
// leaves that first call and the creation has failed for good: every other
// call, waiting or later, answers false (it is never tried again). A call
// made from inside `make` on its own thread answers false rather than wait
// for itself.
//
//   static rt::Once* once = new rt::Once;  // never destroyed
//   if (!once->Do([] { Publish(Make()); })) rt::Panic("... 创建失败");
class Once {
 public:
  template <class F>
  bool Do(F&& make) {
    if (state_.load(std::memory_order_acquire) == kDone) return true;
    if (!Begin()) return Wait();
    try {
      std::forward<F>(make)();
    } catch (...) {
      End(kFailed);
      throw;
    }
    End(kDone);
    return true;
  }
  // Whether a creation has completed normally.
  bool Done() const { return state_.load(std::memory_order_acquire) == kDone; }

 private:
  enum State : int { kNew, kRunning, kDone, kFailed };
  // Takes the creation (true) or leaves it to the caller already on it.
  bool Begin();
  // Waits for the creation's end; whether it succeeded.
  bool Wait();
  void End(State state);

  std::atomic<int> state_{kNew};  // written under mu_, read without it
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread::id maker_;  // guarded by mu_
};

// Calls `f` when the guard goes out of scope, unless Dismiss() was called.
// The callable must not throw (the destructor is noexcept).
//
//   auto undo = rt::MakeScopeGuard([&] { Rollback(); });
//   Commit();
//   undo.Dismiss();
template <class F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (active_) f_();
  }
  void Dismiss() { active_ = false; }

 private:
  F f_;
  bool active_ = true;
};

template <class F>
ScopeGuard<std::decay_t<F>> MakeScopeGuard(F&& f) {
  return ScopeGuard<std::decay_t<F>>(std::forward<F>(f));
}

}  // namespace rt
