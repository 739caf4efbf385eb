// SyncQueue of the utilities: a first-in first-out queue of dynamic values
// guarded by a reader/writer lock, whose nodes are recycled through the node
// pool of the utilities (goutils/utils/dlinklist.h). It is dedure::SyncQueue
// bound to that pool; the logger, the queue task and the group-keyed
// scheduler keep their queues in it.
//
//   utils::SyncQueue q;                  // a new lock and a new empty list
//   q.Push(1); auto [ok, item] = q.Pop(); // (true, 1); (false, none) when empty
//
// Thread safety: every method may be called from any thread. Push, Pop, Reset
// and the removals of Range take the write lock; Peek, Count and the snapshot
// of Range the read lock. No callback is called while the lock is held, so
// callbacks may use the queue.
#pragma once

#include "dedure/syncqueue.h"
#include "goutils/utils/dlinklist.h"

namespace utils {

// An item taken from a queue: ok is false (and item none) when it was empty.
using QueueItem = dedure::QueueItem;

// The queue (see dedure::SyncQueue for its methods), with its nodes from the
// pool of the utilities.
class SyncQueue : public dedure::SyncQueue {
 public:
  SyncQueue() : dedure::SyncQueue(DefaultNodePool()) {}
};

}  // namespace utils
