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
// returns its slab to the pool by itself. A small slab goes back first to a
// slot of the releasing thread, which that thread's next getCache takes
// without the pool's lock (the slot's slab joins the pool when the thread
// ends). Chunks of a megabyte or more lie on transparent huge pages where
// the system has them.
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
  ValueRef getValue(ValueType kind) {
    // Inline for the common case, a free record that takes a scalar and has
    // no lists or text to clear; everything else takes GetValueSlow.
    if (next_ != capacity_ && !fisroot_) [[likely]] {
      ZubValue* rec = Record(next_);
      if (kind > KindArray && rec->RefCount() == 1 && rec->fobject_.strkvs.capacity() == 0 &&
          rec->farr_.capacity() == 0 && rec->payload_.empty()) {
        if (++next_ > high_) high_ = next_;
        rec->type_ = kind;
        rec->ext_type_ = 0;
        rec->scalar_ = 0;
        rec->ownercache_.store(nullptr, std::memory_order_relaxed);
        // Only the slab holds the record (seen above with acquire), so
        // nobody else can touch its count: set it instead of a locked
        // increment.
        rec->refs_.store(2, std::memory_order_relaxed);
        return ValueRef(rec, ValueRef::Adopt{});
      }
    }
    return GetValueSlow(kind);
  }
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
  // getValue for the records the inline path does not take.
  ValueRef GetValueSlow(ValueType kind);
  // Moves the cursor back to `index` and empties the records after it that
  // nobody else holds.
  void CutBack(size_t index);
  // Frees trailing chunks of a very large store whose records are all free.
  void Trim();
  void AddChunk();
  // Storage of chunk k's records, constructed as free slab records; large
  // chunks lie on huge pages (see slab.cpp).
  static ZubValue* NewChunk(size_t k);
  static void DeleteChunk(ZubValue* chunk, size_t k);
  // Cuts back to no nodes and keeps the slab for this thread's next take
  // or puts it into the pool.
  void ReturnToPool();
  // Trims and puts the emptied slab into the pool.
  void PutIntoPool();
  friend void PutIntoPool(ValueCache* slab);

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
