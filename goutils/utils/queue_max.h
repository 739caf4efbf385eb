// QueueMax: a bounded first-in first-out queue of dynamic values that drops
// its oldest item when a push finds it full, with a cursor for walking back
// from the newest item and a pairwise check of the newest items.
//
//   utils::QueueMax q(5);                      // at most 5 items; below 0: no bound
//   q.Push(batch); if (auto [ok, b] = q.Peek(); ok && Post(b)) q.Pop();
//
// Thread safety: none for changes: one thread at a time pushes, pops, walks
// and reconfigures (the queue has no lock). Count and GetMaxQueueSize may be
// read from any thread meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "goutils/utils/dlinklist.h"
#include "goutils/utils/syncqueue.h"
#include "rt/any.h"

namespace utils {

class QueueMax {
 public:
  // Told of every item that leaves the queue: dropped by Push, taken by Pop or
  // removed by Range. Called on the thread that made the change.
  using RemoveFunc = std::function<void(QueueMax& queue, const rt::Any& item)>;

  // An empty queue holding at most `max_queue_size` items (below 0: no bound).
  explicit QueueMax(int64_t max_queue_size) : max_queue_size_(max_queue_size) {}
  QueueMax(const QueueMax&) = delete;
  QueueMax& operator=(const QueueMax&) = delete;
  // Gives the nodes still queued back to the pool (OnRemoveFunc is not told).
  ~QueueMax();

  int32_t Count() const { return cnt_.load(std::memory_order_acquire); }
  int64_t GetMaxQueueSize() const { return max_queue_size_.load(std::memory_order_acquire); }
  // Sets the bound; nothing is dropped at once (each later push drops at most
  // one item, so only Pop and Range shrink a queue above its bound).
  QueueMax& ConfigMaxQueueSize(int64_t max_queue_size);

  // Appends the item; when the bound is 0 or more and the queue holds that
  // many items or more, the oldest item is dropped first (one at most).
  void Push(rt::Any item);
  // Removes the oldest item and answers (true, item); (false, none) when empty.
  QueueItem Pop();
  // The oldest item, left in place, with the cursor moved to it; (false,
  // none) with the cursor on the head sentinel when empty.
  QueueItem Peek();
  // Moves the cursor to the newest item and answers it; none (cursor on the
  // tail sentinel) when empty.
  rt::Any FetchLast();
  // Moves the cursor one item towards the oldest and answers that item; none
  // (cursor on the head sentinel) when the cursor was on the oldest item or on
  // the head sentinel.
  rt::Any FetchPre();
  // Every item from oldest to newest, none removed. PeekLast is the same.
  rt::List PeekAll();
  rt::List PeekLast() { return PeekAll(); }

  // Walks the items from the oldest: fn(index, item, remove); setting
  // `remove` takes the item out (OnRemoveFunc is told, the node goes back to
  // the pool); a false answer stops the walk. fn must not change the queue.
  void Range(const std::function<bool(int32_t index, const rt::Any& item, bool& remove)>& fn);

  // Whether the newest n items match pairwise: match(older, newer) is called
  // for each neighbouring pair from the newest backwards and the first false
  // answer stops. False without a call when n is 1 or less or above the count.
  // The cursor is left on the oldest item compared.
  bool CheckMatchN(int32_t n,
                   const std::function<bool(const rt::Any& older, const rt::Any& newer)>& match);

  // The list itself (cursor included), for inspection.
  const DLinklist& dlist() const { return dlist_; }

  // Optional; no user of the system sets it.
  RemoveFunc OnRemoveFunc;

 private:
  // Tells OnRemoveFunc of the node's item and gives the node back to the pool.
  // REQUIRES: the node is unlinked.
  void Drop(const DLinkNodePtr& node);
  void SyncCount() { cnt_.store(dlist_.Count(), std::memory_order_release); }

  DLinklist dlist_;
  std::atomic<int64_t> max_queue_size_;
  // Mirror of dlist_.Count(), readable from other threads.
  std::atomic<int32_t> cnt_{0};
};

}  // namespace utils
