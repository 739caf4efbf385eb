/*
 * Counts held bytes against a shared limit and keeps a reply as a deque of blocks. Appending
 * charges the budget first and copies afterwards, so a refusal changes nothing; prepending puts
 * the header in front; gathering exposes the unsent bytes to a vectored write, and consuming frees
 * the blocks it passes. With a budget set, the capacities of the held blocks add up to what was
 * charged, and a change to any path that adds, grows or frees a block must keep that sum.
 */
#include "goutils/gohttp/detail/out_bytes.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "rt/proc.h"

namespace gohttp::detail {

namespace {

constexpr size_t kBlock = rt::kLargeBlockBytes;
// The smallest block made: a short reply takes one small allocation.
constexpr size_t kMinBlock = 512;

}  // namespace

bool ByteBudget::Take(int64_t n) {
  int64_t used = used_.load();
  do {
    // A failed exchange reloads `used`, so the limit is tested again on the fresh count and two
    // threads cannot both take the last bytes. With a limit of 100 and 90 used, 10 more fit and 11
    // do not.
    if (used + n > limit_) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

OutBytes::OutBytes(OutBytes&& o) noexcept
    : budget_(std::move(o.budget_)),
      blocks_(std::move(o.blocks_)),
      sent_(std::exchange(o.sent_, 0)),
      size_(std::exchange(o.size_, 0)) {
  // The standard lets a moved-from deque still hold elements; clearing it keeps the source in step
  // with its zeroed counts.
  o.blocks_.clear();
}

OutBytes& OutBytes::operator=(OutBytes&& o) noexcept {
  if (this != &o) {
    // Must come before budget_ is replaced, so that the old blocks are given back to the budget
    // that was charged for them.
    Clear();
    budget_ = std::move(o.budget_);
    blocks_ = std::move(o.blocks_);
    o.blocks_.clear();
    sent_ = std::exchange(o.sent_, 0);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

void OutBytes::Charge(size_t n, bool force, bool* ok) {
  if (budget_ == nullptr || n == 0) return;
  if (force) {
    budget_->Force(static_cast<int64_t>(n));
  } else if (!budget_->Take(static_cast<int64_t>(n))) {
    *ok = false;
  }
}

bool OutBytes::Append(std::string_view data, bool force) {
  if (data.empty()) return true;
  // The room the bytes need, charged at once: the last block's free room
  // (a reply's first block growing geometrically while the reply is small),
  // then new blocks. Once a reply reaches a large block its blocks are all
  // large ones, which the heap maps apart and gives back when freed.
  const bool large = size_ + data.size() >= kBlock;
  Block* last = blocks_.empty() ? nullptr : &blocks_.back();
  size_t fill = 0, grow_to = 0;
  if (last != nullptr && last->len < kBlock) {
    fill = std::min(data.size(), kBlock - last->len);
    if (last->len + fill > last->cap) {
      grow_to = large ? kBlock : std::min(kBlock, std::max(2 * last->cap, last->len + fill));
    }
  }
  const size_t rest = data.size() - fill;
  const size_t tail = rest % kBlock;
  const size_t tail_cap = tail == 0 ? 0 : (large ? kBlock : std::max(tail, kMinBlock));
  // Growth costs only the difference, the tail its whole capacity. A first 100 bytes charge 512;
  // 500 more need 600, so the block doubles to 1024 and another 512 is charged (as long as kBlock
  // is larger than that).
  const size_t charge = (grow_to > 0 ? grow_to - last->cap : 0) + (rest - tail) + tail_cap;
  bool ok = true;
  Charge(charge, force, &ok);
  if (!ok) return false;

  if (grow_to > 0) {
    auto grown = std::make_unique_for_overwrite<char[]>(grow_to);
    std::memcpy(grown.get(), last->data.get(), last->len);
    last->data = std::move(grown);
    last->cap = grow_to;
  }
  if (fill > 0) {
    std::memcpy(last->data.get() + last->len, data.data(), fill);
    last->len += fill;
  }
  size_t pos = fill;
  while (pos < data.size()) {
    size_t n = std::min(kBlock, data.size() - pos);
    size_t cap = n == kBlock ? kBlock : tail_cap;
    blocks_.push_back({std::make_unique_for_overwrite<char[]>(cap), n, cap});
    std::memcpy(blocks_.back().data.get(), data.data() + pos, n);
    pos += n;
  }
  size_ += data.size();
  return true;
}

void OutBytes::Prepend(std::string_view data) {
  if (data.empty()) return;
  bool ok = true;
  Charge(data.size(), true, &ok);
  Block b{std::make_unique_for_overwrite<char[]>(data.size()), data.size(), data.size()};
  std::memcpy(b.data.get(), data.data(), data.size());
  blocks_.push_front(std::move(b));
  size_ += data.size();
}

std::string OutBytes::Prefix(size_t n) const {
  std::string out;
  size_t skip = sent_;
  for (const Block& b : blocks_) {
    if (out.size() >= n) break;
    size_t take = std::min(b.len - skip, n - out.size());
    out.append(b.data.get() + skip, take);
    skip = 0;
  }
  return out;
}

int OutBytes::Gather(iovec* iov, int max) const {
  int k = 0;
  size_t skip = sent_;
  for (const Block& b : blocks_) {
    if (k == max) break;
    if (b.len > skip) {
      iov[k].iov_base = b.data.get() + skip;
      iov[k].iov_len = b.len - skip;
      ++k;
    }
    skip = 0;
  }
  return k;
}

void OutBytes::Consume(size_t n) {
  // The clamp keeps front() from being called on an empty deque. With unsent blocks of 100 and 50
  // bytes, consuming 120 frees the first and leaves sent_ at 20 and size_ at 30.
  n = std::min(n, size_);
  size_ -= n;
  while (n > 0) {
    Block& front = blocks_.front();
    size_t left = front.len - sent_;
    if (n < left) {
      sent_ += n;
      return;
    }
    n -= left;
    if (budget_ != nullptr) budget_->Give(static_cast<int64_t>(front.cap));
    blocks_.pop_front();
    sent_ = 0;
  }
}

void OutBytes::Clear() {
  if (budget_ != nullptr) {
    size_t charged = 0;
    for (const Block& b : blocks_) charged += b.cap;
    if (charged > 0) budget_->Give(static_cast<int64_t>(charged));
  }
  blocks_.clear();
  sent_ = 0;
  size_ = 0;
}

}  // namespace gohttp::detail
