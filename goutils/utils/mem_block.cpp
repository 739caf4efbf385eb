/*
 * Queues bytes in fixed-size blocks that circulate between a pool and a list. A list write fills
 * its tail block, then draws more from the pool; a pop hands a block to the caller, whose release
 * sends it back to the pool's store. Blocks point to their pool weakly, so pool and stored blocks
 * form no ownership cycle. A list write takes the pool's lock while holding the list's, and pool
 * code never touches a list, so the locks have one order.
 */
#include "goutils/utils/mem_block.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "rt/fault.h"
#include "rt/fmt.h"

namespace utils {

// ---- MemBlock ----------------------------------------------------------------

MemBlock::MemBlock(size_t size, std::shared_ptr<std::atomic<int32_t>> alive)
    : data(size, '\0'), alive_(std::move(alive)) {
  // The counter is shared, so a block that outlives its pool can still lower it.
  if (alive_) alive_->fetch_add(1);
}

MemBlock::~MemBlock() {
  if (alive_) alive_->fetch_sub(1);
}

int64_t MemBlock::Write(std::string_view bytes) {
  size_t room = data.size() > write_idx ? data.size() - write_idx : 0;
  size_t n = std::min(room, bytes.size());
  if (n > 0) {
    std::memcpy(data.data() + write_idx, bytes.data(), n);
    // The narrowing loses nothing for pool blocks: their size is itself a uint16_t, so the sum
    // stays within 65535.
    write_idx = static_cast<uint16_t>(write_idx + n);
  }
  return static_cast<int64_t>(n);
}

void MemBlock::Release2Pool() {
  auto pool = ownerPool_.lock();
  if (!pool) return;
  tag = rt::Any();
  pool->PutBack(shared_from_this());
}

void MemBlock::ReleaseAuto() {
  // Needed here because Release2Pool returns before its own clearing when there is no owner.
  tag = rt::Any();
  Release2Pool();
}

// ---- MemBlockPool ------------------------------------------------------------

MemBlockPool::MemBlockPool(uint16_t block_size)
    : block_cnt_(std::make_shared<std::atomic<int32_t>>(0)), block_size_(block_size) {
  if (block_size == 0) rt::Panic("MemBlockPool: block size must be at least 1");
}

MemBlockPoolPtr NewMemBlockPool(uint16_t block_size) {
  return std::make_shared<MemBlockPool>(block_size);
}

MemBlockPtr MemBlockPool::NewFunc() {
  auto b = std::make_shared<MemBlock>(BlockSize(), block_cnt_);
  b->ownerPool_ = weak_from_this();
  return b;
}

MemBlockPtr MemBlockPool::GetBlock() {
  MemBlockPtr b;
  {
    std::lock_guard lock(mu_);
    if (!store_.empty()) {
      b = std::move(store_.back());
      store_.pop_back();
    }
  }
  if (!b) b = NewFunc();
  // PutBack leaves tag alone, so a block given back by calling it directly may still carry one.
  b->tag = rt::Any();
  b->write_idx = 0;
  b->read_idx = 0;
  return b;
}

void MemBlockPool::PutBack(const MemBlockPtr& block) {
  if (!block) return;
  if (block->data.size() != BlockSize()) {
    block->ownerPool_.reset();
    // Swapping with a temporary frees the storage at once, even while the caller still holds the
    // block; clear() could keep the capacity.
    std::string().swap(block->data);
    block->write_idx = 0;
    block->read_idx = 0;
    return;
  }
  block->write_idx = 0;
  block->read_idx = 0;
  std::lock_guard lock(mu_);
  if (store_.size() < kMaxSpare) store_.push_back(block);
  // Otherwise the caller's reference is the last and the block goes.
}

void MemBlockPool::ConfigMemBlockSize(uint16_t size) {
  if (size == 0) rt::Panic("MemBlockPool: block size must be at least 1");
  std::vector<MemBlockPtr> dropped;
  {
    std::lock_guard lock(mu_);
    block_size_.store(size, std::memory_order_relaxed);
    dropped.swap(store_);
  }
  for (auto& b : dropped) b->ownerPool_.reset();
  // `dropped` lets the spare blocks go outside the lock.
}

size_t MemBlockPool::SpareCount() const {
  std::lock_guard lock(mu_);
  return store_.size();
}

// ---- MemBlockSyncList ----------------------------------------------------------

std::string MemBlockOverflowText(int64_t max_size) {
  return rt::Sprintf("超过最大允许写入大小[%d], 写入失败!", max_size);
}

// Out-of-range values fall back to 10240 and are not clamped: 20000000 gives 10240, not 10485760.
int64_t MemBlockListLimit(int64_t n) { return (n >= 1025 && n <= 10485760) ? n : 10240; }

namespace {

MemBlockPtr BlockOf(const DLinkNodePtr& node) { return node ? node->Value.As<MemBlock>() : nullptr; }

}  // namespace

MemBlockSyncList::MemBlockSyncList(MemBlockPoolPtr pool) : memlst_(std::move(pool)) {}

MemBlockSyncList::~MemBlockSyncList() { Reset(); }

MemBlockSyncList::WriteResult MemBlockSyncList::Write(std::string_view bytes) {
  std::unique_lock lock(mu_);
  // Checked before a byte is copied, so a refusal leaves the list untouched. With a ceiling of
  // 2000 and 1500 held, 500 more pass and 501 are refused.
  if (max_size_ > 0 && size_ + static_cast<int64_t>(bytes.size()) > max_size_) {
    return {0, rt::Error::New(MemBlockOverflowText(max_size_))};
  }
  if (!memlst_) return {0, rt::Error::New("缓存已关闭")};
  std::string_view rest = bytes;
  if (dlist_.Count() > 0) {
    MemBlockPtr last = BlockOf(dlist_.SeekLast());
    // A full tail takes 0 bytes and leaves rest as it was.
    if (last) rest.remove_prefix(static_cast<size_t>(last->Write(rest)));
  }
  while (!rest.empty()) {
    MemBlockPtr b = memlst_->GetBlock();
    int64_t n = b->Write(rest);
    // Without progress the loop would never end.
    if (n <= 0) rt::Panic("MemBlockSyncList: a block of the pool holds no byte");
    rest.remove_prefix(static_cast<size_t>(n));
    dlist_.Append(TakePooledNode(rt::Any(b)));
  }
  size_ += static_cast<int64_t>(bytes.size());
  return {static_cast<int64_t>(bytes.size()), {}};
}

MemBlockPtr MemBlockSyncList::PopMemBlock() {
  DLinkNodePtr node;
  MemBlockPtr b;
  {
    std::unique_lock lock(mu_);
    node = dlist_.RemoveFirst();
    if (!node) return nullptr;
    b = BlockOf(node);
    // Must be read under the lock, before the caller gets the block and can change write_idx.
    if (b) size_ -= b->write_idx;
  }
  RecyclePooledNode(node);
  return b;
}

std::string MemBlockSyncList::PopCopyBuf() {
  MemBlockPtr b = PopMemBlock();
  if (!b) return {};
  // The copy comes before the release, since the pool may hand the block to another holder who
  // overwrites it.
  std::string out(b->GetBytes());
  b->Release2Pool();
  return out;
}

std::string MemBlockSyncList::GetBytes() const {
  std::shared_lock lock(mu_);
  std::string out;
  out.reserve(static_cast<size_t>(size_));
  for (const DLinkNodePtr& n : dlist_.Nodes()) {
    if (MemBlockPtr b = BlockOf(n)) out.append(b->GetBytes());
  }
  return out;
}

void MemBlockSyncList::Reset() {
  // Nodes are collected first so that clearing tags and taking the pool's lock happen with the
  // list unlocked.
  std::vector<DLinkNodePtr> nodes;
  {
    std::unique_lock lock(mu_);
    while (DLinkNodePtr n = dlist_.RemoveFirst()) nodes.push_back(std::move(n));
    size_ = 0;
  }
  for (auto& n : nodes) {
    if (MemBlockPtr b = BlockOf(n)) b->Release2Pool();
    RecyclePooledNode(n);
  }
}

int64_t MemBlockSyncList::Count() const {
  std::shared_lock lock(mu_);
  return dlist_.Count();
}

int64_t MemBlockSyncList::Size() const {
  std::shared_lock lock(mu_);
  return size_;
}

std::string MemBlockSyncList::CacheInfo() const {
  std::shared_lock lock(mu_);
  return rt::Sprintf("%d, %d(B)", dlist_.Count(), size_);
}

void MemBlockSyncList::ConfigMaxSize(int64_t n) { SetMaxSizeRaw(MemBlockListLimit(n)); }

void MemBlockSyncList::SetMaxSizeRaw(int64_t n) {
  std::unique_lock lock(mu_);
  max_size_ = n;
}

int64_t MemBlockSyncList::MaxSize() const {
  std::shared_lock lock(mu_);
  return max_size_;
}

void MemBlockSyncList::Close() {
  MemBlockPoolPtr pool;
  {
    std::unique_lock lock(mu_);
    // The reference moves to a local that dies after the lock is released. Blocks still queued can
    // be popped, and find the pool through their own weak pointer while it lives.
    pool.swap(memlst_);
  }
}

}  // namespace utils
