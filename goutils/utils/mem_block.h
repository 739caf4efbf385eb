// Pooled memory blocks: byte data waiting to be sent, kept in fixed-size
// blocks that are taken from a pool and given back to it.
//
// Main types: MemBlock (one block: its storage and the count of bytes
// written), MemBlockPool (hands out blocks of one size and takes them back),
// MemBlockSyncList (a locked byte queue made of such blocks, with a ceiling on
// the bytes it may hold; the TCP server's per-connection send queue).
//
//   auto pool = utils::NewMemBlockPool(1024);
//   utils::MemBlockSyncList q(pool);  q.ConfigMaxSize(102400);
//   auto [n, err] = q.Write(bytes);   // whole or refused whole
//   while (auto b = q.PopMemBlock()) { Send(b->GetBytes()); b->Release2Pool(); }
//
// Thread safety: a pool may be used from any thread; every list operation
// takes the list's own lock (writes, pops and resets exclusively, the
// readers shared). A block belongs to one holder at a time (a list, a pool or
// whoever took it) and must not be given back twice.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/utils/dlinklist.h"
#include "rt/any.h"
#include "rt/error.h"
#include "rt/object.h"

namespace utils {

class MemBlockPool;

// One block. Blocks are shared objects so they can travel inside rt::Any
// (the list keeps them in a DLinklist).
class MemBlock : public rt::Object, public std::enable_shared_from_this<MemBlock> {
 public:
  // A detached block of `size` bytes; `alive` (may be null) is the counter of
  // the pool it belongs to, lowered when the block is destroyed.
  MemBlock(size_t size, std::shared_ptr<std::atomic<int32_t>> alive);
  ~MemBlock() override;
  MemBlock(const MemBlock&) = delete;
  MemBlock& operator=(const MemBlock&) = delete;

  uint16_t write_idx = 0;  // bytes written; the content is data[0, write_idx)
  uint16_t read_idx = 0;   // reset with write_idx; not otherwise used
  std::string data;        // the storage, block_size bytes when from a pool
  rt::Any tag;             // free for the user; cleared on hand-out and give-back

  // The written part, without copying; valid while the block is held and
  // not written to.
  std::string_view GetBytes() const { return std::string_view(data).substr(0, write_idx); }
  // Copies as many bytes as fit after write_idx; answers how many were taken.
  int64_t Write(std::string_view bytes);
  // Gives the block back to its pool: without an owner nothing happens;
  // otherwise tag is cleared and the block goes back into the pool's store
  // when its storage has the pool's block size, else it is detached (owner
  // and storage dropped).
  void Release2Pool();
  // As Release2Pool, but tag is cleared also for a block without an owner.
  void ReleaseAuto();

  // The pool the block belongs to; null once detached (or when the pool is
  // gone).
  std::shared_ptr<MemBlockPool> OwnerPool() const { return ownerPool_.lock(); }

  std::string TypeName() const override { return "*utils.MemBlock"; }

 private:
  friend class MemBlockPool;
  std::weak_ptr<MemBlockPool> ownerPool_;
  const std::shared_ptr<std::atomic<int32_t>> alive_;
};

using MemBlockPtr = std::shared_ptr<MemBlock>;

// Hands out blocks of one size; an empty store makes a new block.
class MemBlockPool : public std::enable_shared_from_this<MemBlockPool> {
 public:
  // Spare blocks kept at most; beyond that, blocks given back are let go.
  static constexpr size_t kMaxSpare = 4096;

  // Use NewMemBlockPool. REQUIRES: block_size >= 1.
  explicit MemBlockPool(uint16_t block_size);
  MemBlockPool(const MemBlockPool&) = delete;
  MemBlockPool& operator=(const MemBlockPool&) = delete;

  // A new block of block_size bytes, write_idx 0, this pool as owner; one
  // more in GetBlockAliveNum until it is destroyed.
  MemBlockPtr NewFunc();
  // A block from the store, or a new one, with tag cleared and both indexes 0.
  MemBlockPtr GetBlock();
  // Keeps the block for a later GetBlock when its storage has block_size
  // bytes; otherwise detaches it. A null block is ignored.
  void PutBack(const MemBlockPtr& block);
  // Sets the block size; blocks of the old size are detached when given
  // back, and spare ones of the old size are let go now. REQUIRES: size >= 1.
  void ConfigMemBlockSize(uint16_t size);
  uint16_t BlockSize() const { return block_size_.load(std::memory_order_relaxed); }
  // Blocks of this pool in existence (made and not yet destroyed).
  int32_t GetBlockAliveNum() const { return block_cnt_->load(); }
  // Spare blocks in the store.
  size_t SpareCount() const;

 private:
  const std::shared_ptr<std::atomic<int32_t>> block_cnt_;
  std::atomic<uint16_t> block_size_;
  mutable std::mutex mu_;
  std::vector<MemBlockPtr> store_;  // guarded by mu_
};

using MemBlockPoolPtr = std::shared_ptr<MemBlockPool>;

// A pool handing out blocks of `block_size` bytes (at least 1).
MemBlockPoolPtr NewMemBlockPool(uint16_t block_size);

// The error text of a refused write: "超过最大允许写入大小[%d], 写入失败!".
std::string MemBlockOverflowText(int64_t max_size);

// A byte queue in blocks, oldest first.
class MemBlockSyncList {
 public:
  struct WriteResult {
    int64_t n = 0;
    rt::Error err;
  };

  // An empty list drawing its blocks from `pool`, with no ceiling.
  explicit MemBlockSyncList(MemBlockPoolPtr pool);
  // Gives every block back to the pool.
  ~MemBlockSyncList();
  MemBlockSyncList(const MemBlockSyncList&) = delete;
  MemBlockSyncList& operator=(const MemBlockSyncList&) = delete;

  // Appends all the bytes or none: when a ceiling is set and the bytes held
  // plus these would exceed it, answers 0 and "超过最大允许写入大小[%d], 写入失败!"
  // with the ceiling. Otherwise fills the last block's free room first, then
  // new blocks from the pool, and answers the byte count. After Close the
  // write is refused with "缓存已关闭".
  WriteResult Write(std::string_view bytes);
  // Removes and answers the oldest block (null when empty); the caller owns
  // it and gives it back with Release2Pool.
  MemBlockPtr PopMemBlock();
  // Removes the oldest block and answers a copy of its bytes, giving the
  // block back; empty when the list is.
  std::string PopCopyBuf();
  // All bytes held, in order; the list is unchanged.
  std::string GetBytes() const;
  // Removes every block, giving each back, and sets the size to 0.
  void Reset();
  int64_t Count() const;
  int64_t Size() const;
  // "%d, %d(B)" with the block count and the bytes held.
  std::string CacheInfo() const;
  // The ceiling becomes n when 1025 <= n <= 10485760, else 10240.
  void ConfigMaxSize(int64_t n);
  // Sets the ceiling as given (0 or less: none).
  void SetMaxSizeRaw(int64_t n);
  int64_t MaxSize() const;
  // Drops the pool reference; later writes are refused.
  void Close();

 private:
  mutable std::shared_mutex mu_;
  int64_t size_ = 0;       // guarded by mu_; sum of write_idx over the blocks
  int64_t max_size_ = 0;   // guarded by mu_; 0 or less: no ceiling
  MemBlockPoolPtr memlst_;  // guarded by mu_; null after Close
  DLinklist dlist_;        // guarded by mu_; blocks in write order
};

// The ceiling ConfigMaxSize sets for n: n when 1025 <= n <= 10485760, else
// 10240. The TCP server applies it to its maximum sending size.
int64_t MemBlockListLimit(int64_t n);

}  // namespace utils
