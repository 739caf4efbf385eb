// Node blocks: where a tree read without a slab keeps its nodes.
//
// A reader given no slab still makes many nodes at once. Taking each from
// the general heap costs an allocation and a free per node and per list,
// and when a large tree is dropped the heap hands the freed pages back to
// the system, only to fault them in again for the next tree: reading a
// large document that way was an order of magnitude slower than through a
// slab. NodeBlocks hands node records out of blocks instead, one after the
// other; a block is freed, or kept in a bounded pool of idle blocks for the
// next reader, when the last of its records dies.
//
// To everything else such a node is a lone node: it records no slab
// (ValueCache() is null), it lives exactly as long as something refers to
// it, and what it holds is released when it dies. Only the memory of the
// record itself is shared with its neighbours, so a node kept after its
// tree is dropped keeps its block (at most kMaxBlockRecords records)
// allocated.
//
//   zubsvalue::internal::NodeBlocks blocks;
//   zubsvalue::ValueRef obj = blocks.New(zubsvalue::KindObject);
//
// Thread safety: a NodeBlocks is used by one thread (the reader's); the
// records it made may be released on any thread, and the idle pool may be
// used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zubsvalue/node.h"

namespace zubsvalue::internal {

class NodeBlock;

class NodeBlocks {
 public:
  // Records per block: the first block is small, so that a short message
  // takes little; later blocks double up to the most a record can index.
  static constexpr uint32_t kFirstBlockRecords = 16;
  static constexpr uint32_t kMaxBlockRecords = 256;
  // Idle blocks are kept for the next reader up to this many records in
  // all (some 25 MB, the nodes of a 3 MB document of small rows); further
  // ones go back to the heap. Idle records hold nothing else.
  static constexpr size_t kMaxIdleRecords = size_t{1} << 18;

  NodeBlocks() = default;
  NodeBlocks(const NodeBlocks&) = delete;
  NodeBlocks& operator=(const NodeBlocks&) = delete;
  // Gives up the records of the current block that were not handed out.
  ~NodeBlocks();

  // A new node of the kind with empty lists, as GetValueFrom(nullptr, kind)
  // makes it (an ordinary node for kinds 10 to 14 too).
  ValueRef New(ValueType kind);

  // Releases a record whose count reached zero: releases what it holds
  // (records that only it holds in the same pass) and gives its block back
  // with the last live record.
  static void ReleaseRecord(ZubValue* rec) noexcept;

  // Records in idle blocks of the pool, for tests.
  static size_t IdleRecordsForTest();

 private:
  class Releaser;

  void NextBlock();

  NodeBlock* block_ = nullptr;
  uint32_t next_ = 0;      // the next record of block_ to hand out
  uint32_t capacity_ = 0;  // records of block_
};

}  // namespace zubsvalue::internal
