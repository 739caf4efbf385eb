// DLinklist of the utilities: a doubly linked list of dynamic values between
// two fixed sentinel nodes, with a cursor for step-wise walks, and the node
// pool of the utilities behind SyncQueue, QueueMax, SyncCycleList and the time
// wheel. The list and its nodes are those of dedure (dedure/dlinklist.h); the
// utilities keep a node pool of their own, so the pooled nodes of the two
// packages never mix. A node can give itself back to the pool it came from
// (release2Pool).
//
// Main types: DLinkNode (one element; `Value` is the item), DLinklist (the
// list), DLinkNodePtr (nodes are shared: a removed node is handed back to the
// caller and stays valid while anyone holds it).
//
//   utils::DLinklist l;                       // what NewDlinklist() makes
//   l.AppendValue(1); for (auto n = l.SeekFirst(); n; n = l.FetchNext()) use(n->Value);
//
// Thread safety: none for lists and nodes: a list and its nodes are used by
// one thread at a time, or under the lock of whatever owns the list (SyncQueue
// does so). The pool functions and release2Pool may be called from any thread.
#pragma once

#include <cstddef>

#include "dedure/dlinklist.h"
#include "rt/any.h"

namespace utils {

using DLinkNode = dedure::DLinkNode;
using DLinkNodePtr = dedure::DLinkNodePtr;
using DLinklist = dedure::DLinklist;

// The process-wide node pool of the utilities (never shared with the pool of
// dedure). May be used from any thread.
dedure::NodePool& DefaultNodePool();

// A node from the pool of the utilities (a new one, with no value, when the
// pool is empty), marked in use (poolflag 1) and holding `value`.
DLinkNodePtr TakePooledNode(rt::Any value);
// Clears the node's value and, when it is a pooled node in use, swaps its
// poolflag from 1 to 2 and puts it back into the pool it came from (a full
// pool lets it go instead). Directly made nodes and nodes already returned
// are never pooled, so no node enters the pool twice. Answers whether the
// swap succeeded. REQUIRES: the node is not linked.
using dedure::RecyclePooledNode;

namespace internal {
// How many spare nodes the pool of the utilities holds now.
size_t PooledNodeCountForTest();
}  // namespace internal

}  // namespace utils
