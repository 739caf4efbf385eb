// A member that counts its owner among the live records of one kind.
//
// Armed once, when the package's maker makes a record, it adds one to the
// kind's count, and takes it off again when the record is destroyed. Copies
// and assignments leave the arming of both sides as it was, so a copied or
// reassigned record is never counted twice nor dropped from the count.
//
// Thread safety: the counts are atomics; an owner belongs to one thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace gnss::detail {

class LiveCount {
 public:
  LiveCount() = default;
  LiveCount(const LiveCount&) noexcept {}
  LiveCount& operator=(const LiveCount&) noexcept { return *this; }
  ~LiveCount() {
    if (count_ != nullptr) count_->fetch_sub(1, std::memory_order_relaxed);
  }

  // Counts the owner in `count`; nothing when already armed.
  void Arm(std::atomic<int64_t>& count) noexcept {
    if (count_ != nullptr) return;
    count_ = &count;
    count.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<int64_t>* count_ = nullptr;
};

}  // namespace gnss::detail
