#include "rt/sync.h"

#include <cstdint>

#include "rt/fault.h"

namespace rt {

namespace sync_internal {
void PanicZeroCapacity() { Panic("sync: BoundedQueue capacity must be at least 1"); }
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

void WaitGroup::Add(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  // count_ stays within [0, INT64_MAX], so count_ + n cannot overflow for
  // n < 0 and the second check keeps it in range for n > 0.
  if (n < 0 && count_ + n < 0) Panic("sync: negative WaitGroup counter");
  if (n > 0 && count_ > INT64_MAX - n) Panic("sync: WaitGroup counter overflow");
  count_ += n;
  // Notified under the lock, so a waiter may destroy the group once it wakes.
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, std::chrono::steady_clock::now() + timeout,
                        [this] { return count_ == 0; });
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
  if (state_.load(std::memory_order_relaxed) == kRunning &&
      maker_ == std::this_thread::get_id()) {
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
