// DLinklist: a doubly linked list of dynamic values between two fixed
// sentinel nodes, with a cursor for step-wise walks.
//
// Main types: DLinkNode (one element; `Value` is the item), DLinklist (the
// list), DLinkNodePtr (nodes are shared: a removed node is handed back to the
// caller and stays valid while anyone holds it), NodePool (a pool of spare
// nodes; DefaultNodePool() is the process-wide one behind SyncQueue, and other
// packages may keep pools of their own).
//
//   dedure::DLinklist l;                       // what NewDlinklist() makes
//   l.AppendValue(1); for (auto n = l.SeekFirst(); n; n = l.FetchNext()) use(n->Value);
//
// Thread safety: none for lists and nodes: a list and its nodes are used by
// one thread at a time, or under the lock of whatever owns the list (SyncQueue
// does so). The pools, the pool functions and release2Pool may be called from
// any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "rt/any.h"

namespace dedure {

class DLinklist;
class SyncQueue;
class DLinkNode;
class NodePool;
using DLinkNodePtr = std::shared_ptr<DLinkNode>;

// One element of a list. A node belongs to at most one list at a time;
// inserting a node that is still linked elsewhere corrupts both lists, and
// nothing checks it.
class DLinkNode : public std::enable_shared_from_this<DLinkNode> {
 public:
  // Sentinel tags; every other node has tag 0.
  static constexpr uint8_t kHeadTag = 255;
  static constexpr uint8_t kTailTag = 254;
  // poolflag values.
  static constexpr int32_t kDirect = 0;  // made directly, never pooled
  static constexpr int32_t kInUse = 1;   // taken from the pool
  static constexpr int32_t kInPool = 2;  // resting in the pool

  DLinkNode() = default;
  explicit DLinkNode(rt::Any value) : Value(std::move(value)) {}
  DLinkNode(const DLinkNode&) = delete;
  DLinkNode& operator=(const DLinkNode&) = delete;

  // The following node: the tail sentinel after the last node, null while
  // the node is not linked.
  const DLinkNodePtr& Next() const { return next_; }
  // The previous node (the head sentinel before the first), null when unlinked.
  const DLinkNodePtr& Pre() const { return pre_; }
  // The list the node was last linked into (kept after removal); null for
  // sentinels and for nodes never linked. Only compared, never followed.
  const DLinklist* owner() const { return owner_; }
  uint8_t tag() const { return tag_; }
  int32_t poolflag() const { return poolflag_.load(std::memory_order_acquire); }
  bool linked() const { return next_ != nullptr && pre_ != nullptr; }

  // Gives a pooled node in use back to the pool it was taken from: when the
  // poolflag is 1 it is swapped atomically to 2, the value is cleared and the
  // node joins the pool. A node with any other flag (made directly, or
  // already returned) is left untouched, value included, so no node enters the
  // pool twice. A node that is still linked is left untouched as well.
  // Must be called through a DLinkNodePtr (the pool keeps a reference).
  void release2Pool();

  // The item.
  rt::Any Value;

 private:
  friend class DLinklist;
  friend class SyncQueue;
  friend class NodePool;

  uint8_t tag_ = 0;
  // The pool the node was made by; null for directly made nodes. Set once,
  // before the node is handed out.
  NodePool* pool_ = nullptr;
  const DLinklist* owner_ = nullptr;
  DLinkNodePtr pre_;
  DLinkNodePtr next_;
  std::atomic<int32_t> poolflag_{kDirect};
  // Which queue entry the node carries: a process-unique number set by
  // SyncQueue under its lock on each push, cleared to 0 under the same lock
  // when the entry leaves the queue. Atomic because a walk of one queue may
  // look at a node that meanwhile moved on to another queue.
  std::atomic<uint64_t> stamp_{0};
};

// The list. Its sentinels are made with it and never change; it is neither
// copied nor moved, because its nodes name it as their owner.
class DLinklist {
 public:
  // NewDlinklist: empty, cursor on the head sentinel.
  DLinklist();
  // Unlinks every node (nodes held elsewhere stay valid, unlinked).
  ~DLinklist();
  DLinklist(const DLinklist&) = delete;
  DLinklist& operator=(const DLinklist&) = delete;

  // Links the node right after the head sentinel; cursor unchanged.
  // A null node or one that is still linked raises a fault.
  void InsertToFirst(const DLinkNodePtr& node);
  // Links the node right before the tail sentinel; cursor unchanged.
  // A null node or one that is still linked raises a fault.
  void Append(const DLinkNodePtr& node);
  // Appends a new directly made node (poolflag 0) holding the value.
  void AppendValue(rt::Any value);

  // Unlinks the node. False, changing nothing, when the list is empty, the
  // node is null or not linked, or it is not a node of this list (sentinels
  // included). A node under the cursor moves the cursor to its successor.
  bool Remove(const DLinkNodePtr& node);
  // Removes and returns the first / last node (with its value); null when empty.
  DLinkNodePtr RemoveFirst();
  DLinkNodePtr RemoveLast();

  // The first node, null when empty; the cursor does not move.
  DLinkNodePtr First() const;
  int32_t Count() const { return cnt_; }

  // Cursor walk. SeekFirst/SeekLast put the cursor on the first/last node
  // (on the head/tail sentinel when empty, answering null). FetchNext moves it
  // to its successor and answers it, or answers null and rests on the tail
  // sentinel at the end; FetchPre is the mirror towards the head.
  DLinkNodePtr SeekFirst();
  DLinkNodePtr SeekLast();
  DLinkNodePtr FetchNext();
  DLinkNodePtr FetchPre();

  // The values / nodes from first to last (empty when the list is).
  rt::List List() const;
  std::vector<DLinkNodePtr> Nodes() const;

  // Calls fn with every value from first to last; a false answer does not stop
  // the walk. Answers how many calls answered true. fn must not unlink the
  // node it is given.
  int32_t Range(const std::function<bool(const rt::Any& value)>& fn);

  // Walk with removal: fn(index, value, remove) is called from the first node
  // on; setting `remove` unlinks that node (and then calls on_remove with it,
  // when given) even when the same call answers false; a false answer stops.
  // Answers the index reached: the number of true answers before the stop, or
  // the node count when the walk ran to the end. fn must not unlink nodes
  // itself.
  int32_t RangeEx(const std::function<bool(int32_t index, const rt::Any& value, bool& remove)>& fn,
                  const std::function<void(const DLinkNodePtr& node)>& on_remove = nullptr);

  // The sentinels and the cursor, for inspection.
  const DLinkNodePtr& Head() const { return head_; }
  const DLinkNodePtr& Tail() const { return tail_; }
  const DLinkNodePtr& Cursor() const { return cursor_; }

 private:
  // pre and next are copies: callers pass members that the linking rewrites.
  void LinkBetween(const DLinkNodePtr& node, DLinkNodePtr pre, DLinkNodePtr next);
  void Unlink(const DLinkNodePtr& node);

  // head_/tail_ are also the list's fixedHead/fixedTail: they never change.
  const DLinkNodePtr head_;
  const DLinkNodePtr tail_;
  DLinkNodePtr cursor_;
  int32_t cnt_ = 0;
};

// A pool of spare nodes. Pools are never destroyed while nodes they made may
// still come back (the process-wide ones live for the whole process). Nodes
// always go back to the pool that made them, so pools never share nodes.
class NodePool {
 public:
  // Spare nodes kept at most by default; beyond that, returned nodes are let go.
  static constexpr size_t kDefaultMaxSpare = 8192;

  explicit NodePool(size_t max_spare = kDefaultMaxSpare) : maxSpare_(max_spare) {}
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;

  // A node from the pool (a new one, with no value, when the pool is empty),
  // marked in use (poolflag 1) and holding `value`.
  DLinkNodePtr Take(rt::Any value);
  // How many spare nodes the pool holds now.
  size_t SpareCount() const;

 private:
  friend class DLinkNode;
  friend bool RecyclePooledNode(const DLinkNodePtr& node);

  // Swaps the node's poolflag from 1 to 2, clears its value and keeps it as a
  // spare of the pool that made it (a full pool lets it go instead); false when
  // the swap fails.
  static bool PutBack(const DLinkNodePtr& node);

  const size_t maxSpare_;
  mutable std::mutex mu_;
  std::vector<DLinkNodePtr> spare_;  // guarded by mu_; each with poolflag 2
};

// The process-wide node pool of the base runtime, behind SyncQueue.
NodePool& DefaultNodePool();

// pool.Take(value); dedure's process-wide pool by default.
DLinkNodePtr TakePooledNode(rt::Any value, NodePool& pool = DefaultNodePool());
// Clears the node's value and, when it is a pooled node in use, swaps its
// poolflag from 1 to 2 and puts it back into the pool that made it (a full
// pool lets it go instead). Directly made nodes and nodes already returned are
// never pooled, so no node enters the pool twice. Answers whether the swap
// succeeded. REQUIRES: the node is not linked.
bool RecyclePooledNode(const DLinkNodePtr& node);

namespace internal {
// How many spare nodes dedure's process-wide pool holds now.
size_t PooledNodeCountForTest();
}  // namespace internal

}  // namespace dedure
