// SyncQueue: a first-in first-out queue of dynamic values guarded by a
// reader/writer lock, whose nodes are recycled through a node pool of
// DLinklist (dedure's process-wide pool unless another is given).
//
//   dedure::SyncQueue q;                  // a new lock and a new empty list
//   q.Push(1); auto [ok, item] = q.Pop(); // (true, 1); (false, none) when empty
//
// Thread safety: every method may be called from any thread. Push, Pop, Reset
// and the removals of Range take the write lock; Peek, Count and the snapshot
// of Range the read lock. No callback is called while the lock is held, so
// callbacks may use the queue.
#pragma once

#include <cstdint>
#include <functional>
#include <shared_mutex>

#include "dedure/dlinklist.h"
#include "rt/any.h"

namespace dedure {

// An item taken from a queue: ok is false (and item none) when it was empty.
struct QueueItem {
  bool ok = false;
  rt::Any item;
};

class SyncQueue {
 public:
  // Nodes come from dedure's process-wide pool.
  SyncQueue() : SyncQueue(DefaultNodePool()) {}
  // Nodes come from `pool`, which must outlive the queue's nodes.
  explicit SyncQueue(NodePool& pool) : pool_(pool) {}
  SyncQueue(const SyncQueue&) = delete;
  SyncQueue& operator=(const SyncQueue&) = delete;
  // Recycles the nodes still queued.
  ~SyncQueue();

  // Appends the item (the node comes from the pool before the lock is taken).
  void Push(rt::Any item);
  // Removes and answers the oldest item.
  QueueItem Pop();
  // The oldest item, left in place.
  QueueItem Peek() const;
  int32_t Count() const;
  // Removes every item, oldest first, recycling each node.
  void Reset();

  // Pops up to `max` items one by one (each pop locks on its own) and hands
  // each to fn; stops when the queue is empty or after fn answers false (that
  // item stays popped). Answers how many were popped; 0 for max <= 0.
  int32_t PopTaskArgMaxFunc(int32_t max, const std::function<bool(const rt::Any& item)>& fn);

  // Walks a snapshot of the queued items, oldest first: fn(index, item,
  // remove) runs outside the lock; setting `remove` removes that entry when it
  // is still queued (an entry popped meanwhile is not removed again, and an
  // entry queued after the snapshot is never touched). Stops after the first
  // false answer.
  void Range(const std::function<bool(int32_t index, const rt::Any& item, bool& remove)>& fn);

 private:
  // Unlinks the node and recycles it. REQUIRES: lock_ held for writing.
  rt::Any TakeOutLocked(const DLinkNodePtr& node);

  NodePool& pool_;
  mutable std::shared_mutex lock_;
  DLinklist dlist_;  // guarded by lock_
};

}  // namespace dedure
