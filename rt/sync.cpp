#include "rt/sync.h"

#include <cstdint>
#include <memory>

#include "rt/fault.h"

namespace rt {

namespace sync_internal {
void PanicZeroCapacity() { Panic("sync: BoundedQueue capacity must be at least 1"); }

struct WaitList::Waiter : std::enable_shared_from_this<WaitList::Waiter> {
  std::condition_variable cv;
  bool woken = false;  // guarded by the mutex of the queue waited on
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
};

namespace {

// One waiter per thread (a thread waits on one condition at a time), shared
// so that a wake-up still being delivered keeps it alive after the thread.
WaitList::Waiter& ThisThreadWaiter() {
  thread_local std::shared_ptr<WaitList::Waiter> w = std::make_shared<WaitList::Waiter>();
  return *w;
}

}  // namespace

void WaitList::Wakeup::Notify() {
  if (w_) w_->cv.notify_one();
}

bool WaitList::Wait(std::unique_lock<std::mutex>& lock,
                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  Waiter& w = ThisThreadWaiter();
  w.woken = false;
  w.prev = nullptr;
  w.next = head_;
  if (head_ != nullptr) head_->prev = &w;
  head_ = &w;
  // A late notification of an earlier wake-up is told apart by `woken`.
  if (!deadline) {
    w.cv.wait(lock, [&w] { return w.woken; });
  } else if (!w.cv.wait_until(lock, *deadline, [&w] { return w.woken; })) {
    Unlink(&w);  // still listed: nobody took it
    return false;
  }
  --waking_;
  return true;
}

WaitList::Wakeup WaitList::Take() {
  Waiter* w = head_;
  if (w == nullptr) return {};
  Unlink(w);
  w->woken = true;
  ++waking_;
  return Wakeup(w->shared_from_this());
}

void WaitList::WakeAll() {
  while (head_ != nullptr) Take().Notify();
}

void WaitList::Unlink(Waiter* w) {
  if (w->prev != nullptr) {
    w->prev->next = w->next;
  } else {
    head_ = w->next;
  }
  if (w->next != nullptr) w->next->prev = w->prev;
  w->prev = w->next = nullptr;
}

}  // namespace sync_internal

void Signal::Notify() {
  // Notified under the lock: a waiter that owns the signal may destroy it as
  // soon as it wakes, which it cannot do before this unlock.
  std::lock_guard<std::mutex> lock(mu_);
  set_ = true;
  cv_.notify_all();
}

void Signal::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return set_; });
}

bool Signal::WaitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, std::chrono::steady_clock::now() + timeout, [this] { return set_; });
}

bool Signal::IsSet() const {
  std::lock_guard<std::mutex> lock(mu_);
  return set_;
}

int64_t WaitGroup::Next(int64_t cur, int64_t n) {
  // cur stays within [0, INT64_MAX], so cur + n cannot overflow for n < 0
  // and the second check keeps it in range for n > 0.
  if (n < 0 && cur + n < 0) Panic("sync: negative WaitGroup counter");
  if (n > 0 && cur > INT64_MAX - n) Panic("sync: WaitGroup counter overflow");
  return cur + n;
}

void WaitGroup::Add(int64_t n) {
  int64_t cur = count_.load(std::memory_order_acquire);
  for (;;) {
    int64_t next = Next(cur, n);
    if (next == 0) break;  // reaching zero wakes the waiters: under the lock
    if (count_.compare_exchange_weak(cur, next, std::memory_order_acq_rel)) return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  cur = count_.load(std::memory_order_acquire);
  int64_t next;
  do {
    next = Next(cur, n);
  } while (!count_.compare_exchange_weak(cur, next, std::memory_order_acq_rel));
  // Notified under the lock, so a waiter may destroy the group once it wakes.
  if (next == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return count_.load(std::memory_order_acquire) == 0; });
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, std::chrono::steady_clock::now() + timeout,
                        [this] { return count_.load(std::memory_order_acquire) == 0; });
}

bool Once::Begin() {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_.load(std::memory_order_relaxed) != kNew) return false;
  maker_ = std::this_thread::get_id();
  state_.store(kRunning, std::memory_order_relaxed);
  return true;
}

bool Once::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  if (state_.load(std::memory_order_relaxed) == kRunning && maker_ == std::this_thread::get_id()) {
    return false;  // called from inside the creation itself
  }
  cv_.wait(lock, [this] { return state_.load(std::memory_order_relaxed) != kRunning; });
  return state_.load(std::memory_order_relaxed) == kDone;
}

void Once::End(State state) {
  std::lock_guard<std::mutex> lock(mu_);
  state_.store(state, std::memory_order_release);
  cv_.notify_all();
}

}  // namespace rt
