// ValueCache: a slab of node records handed out in order, and the pool of
// released slabs.
//
// A tree built through a slab takes its nodes from the slab's record store
// instead of allocating each one; the first node handed out is the root and
// records the slab. FreeValue on the root empties it and returns the slab to
// the pool, where its records and their list storage wait for the next tree.
// A record is handed out again only when nothing else holds it, so a node
// still referenced from another tree (or a handle) is never recycled; record
// addresses stay fixed while the slab grows.
//
//   zubsvalue::ValueRef root = zubsvalue::NewCacheValue(zubsvalue::KindObject);
//   root->SetKeyInt("a", 1);            // the child comes from root's slab
//   zubsvalue::FreeValue(root.get());   // slab back to the pool
//
// A slab root whose last outside reference goes away without FreeValue
// returns its slab to the pool by itself.
//
// Thread safety: getCache and FreeValue may run on many threads at once; a
// taken slab is used by the one thread that uses its tree.
#pragma once

#include <cstddef>
#include <vector>

#include "zubsvalue/node.h"

namespace zubsvalue {

class ValueCache {
 public:
  ValueCache(const ValueCache&) = delete;
  ValueCache& operator=(const ValueCache&) = delete;

  // The next free record, reset to the kind (an ordinary node even for
  // kinds 10 to 14); the first one after the slab was taken becomes the root
  // and records this slab. Grows the store when it is full.
  ValueRef getValue(ValueType kind);
  // Cuts the slab back: with `all` to no nodes, else to the root alone.
  // Nodes handed out before must not be used afterwards.
  void Reset(bool all);

  // Records in the store (handed out or not).
  size_t Capacity() const { return capacity_; }

 private:
  friend ValueCache* getCache();
  friend class ZubValue;

  ValueCache();
  ~ValueCache();

  // The record at a store index, remembering the chunk last looked up:
  // records are handed out in order, so nearly every lookup hits it.
  ZubValue* Record(size_t index) {
    if (index - near_first_ < near_count_) return near_base_ + (index - near_first_);
    return RecordFar(index);
  }
  ZubValue* RecordFar(size_t index);
  // Moves the cursor back to `index` and empties the records after it that
  // nobody else holds.
  void CutBack(size_t index);
  // Frees trailing chunks of a very large store whose records are all free.
  void Trim();
  void AddChunk();
  // Cuts back to no nodes, trims and puts the slab into the pool.
  void ReturnToPool();

  bool fisroot_ = false;  // the next record handed out becomes the root
  size_t next_ = 0;       // store index of the next record to try
  size_t high_ = 0;       // highest cursor reached since the last cut-back
  size_t root_ = 0;       // store index of the root
  size_t capacity_ = 0;
  std::vector<ZubValue*> chunks_;  // chunk k holds 8 << k records
  // The chunk Record found last: its first store index, size and records.
  size_t near_first_ = 0;
  size_t near_count_ = 0;
  ZubValue* near_base_ = nullptr;
};

// A slab from the pool, or a new one with room for 8 nodes; its next record
// becomes a root.
ValueCache* getCache();

// getValue of the slab, or, without a slab, a new lone node of the kind
// with empty lists (an ordinary node for kinds 10 to 14 too).
ValueRef GetValueFrom(ValueCache* slab, ValueType kind);

// Releases a tree: clears the node and, when it is a slab root, cuts the
// slab back to no nodes and returns it to the pool. A node that is not a
// root is only cleared; null does nothing.
void FreeValue(ZubValue* node);
inline void FreeValue(const ValueRef& node) { FreeValue(node.get()); }

}  // namespace zubsvalue
