#include "dedure/syncqueue.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace dedure {

namespace {

// Entry numbers, unique across every queue of the process, so a node that
// left one queue and entered another never matches an old snapshot entry.
uint64_t NextStamp() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

SyncQueue::~SyncQueue() { Reset(); }

rt::Any SyncQueue::TakeOutLocked(const DLinkNodePtr& node) {
  dlist_.Remove(node);
  node->stamp_.store(0, std::memory_order_relaxed);
  rt::Any value = std::move(node->Value);
  RecyclePooledNode(node);
  return value;
}

void SyncQueue::Push(rt::Any item) {
  DLinkNodePtr node = pool_.Take(std::move(item));
  std::unique_lock lock(lock_);
  node->stamp_.store(NextStamp(), std::memory_order_relaxed);
  dlist_.Append(node);
}

QueueItem SyncQueue::Pop() {
  rt::Any value;
  {
    std::unique_lock lock(lock_);
    DLinkNodePtr node = dlist_.First();
    if (!node) return {};
    value = TakeOutLocked(node);
  }
  return {true, std::move(value)};
}

QueueItem SyncQueue::Peek() const {
  std::shared_lock lock(lock_);
  DLinkNodePtr node = dlist_.First();
  if (!node) return {};
  return {true, node->Value};
}

int32_t SyncQueue::Count() const {
  std::shared_lock lock(lock_);
  return dlist_.Count();
}

void SyncQueue::Reset() {
  // Values are released after the lock, in case one's destruction uses the queue.
  std::vector<rt::Any> dropped;
  std::unique_lock lock(lock_);
  dropped.reserve(static_cast<size_t>(dlist_.Count()));
  while (DLinkNodePtr node = dlist_.First()) dropped.push_back(TakeOutLocked(node));
  lock.unlock();
}

int32_t SyncQueue::PopTaskArgMaxFunc(int32_t max,
                                     const std::function<bool(const rt::Any& item)>& fn) {
  int32_t n = 0;
  while (n < max) {
    QueueItem it = Pop();
    if (!it.ok) break;
    ++n;
    if (!fn(it.item)) break;
  }
  return n;
}

void SyncQueue::Range(
    const std::function<bool(int32_t index, const rt::Any& item, bool& remove)>& fn) {
  struct Entry {
    DLinkNodePtr node;
    uint64_t stamp;
    rt::Any item;
  };
  std::vector<Entry> snap;
  {
    std::shared_lock lock(lock_);
    snap.reserve(static_cast<size_t>(dlist_.Count()));
    for (DLinkNodePtr n = dlist_.First(); n && n != dlist_.Tail(); n = n->Next()) {
      snap.push_back({n, n->stamp_.load(std::memory_order_relaxed), n->Value});
    }
  }
  for (size_t i = 0; i < snap.size(); ++i) {
    Entry& e = snap[i];
    bool remove = false;
    bool go_on = fn(static_cast<int32_t>(i), e.item, remove);
    if (remove) {
      rt::Any dropped;
      std::unique_lock lock(lock_);
      // The stamp is cleared when the entry leaves this queue (under this
      // lock), so a match means the entry is still queued here.
      if (e.node->stamp_.load(std::memory_order_relaxed) == e.stamp) {
        dropped = TakeOutLocked(e.node);
      }
    }
    if (!go_on) break;
  }
}

}  // namespace dedure
