#include "zubsvalue/node_block.h"

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

namespace zubsvalue::internal {
namespace {

// Block sizes: kFirstBlockRecords << k records for k below kSizeClasses.
constexpr int kSizeClasses = 5;
static_assert((NodeBlocks::kFirstBlockRecords << (kSizeClasses - 1)) ==
              NodeBlocks::kMaxBlockRecords);
static_assert(NodeBlocks::kMaxBlockRecords - 1 <= UINT8_MAX, "a record's index is one byte");

int SizeClass(uint32_t capacity) {
  return __builtin_ctz(capacity) - __builtin_ctz(NodeBlocks::kFirstBlockRecords);
}

}  // namespace

// A block: this header, then `capacity` constructed node records. `live`
// counts the records not yet released, every record not handed out
// included, plus one while a NodeBlocks hands records out of the block;
// the block goes back (to the pool or the heap) when it reaches zero.
class NodeBlock {
 public:
  static constexpr size_t kHeader =
      (sizeof(std::atomic<uint32_t>) + sizeof(uint32_t) + alignof(ZubValue) - 1) &
      ~(alignof(ZubValue) - 1);

  // A block from the pool, or a new one.
  static NodeBlock* Take(uint32_t capacity);

  // The block a record lives in.
  static NodeBlock* Of(ZubValue* rec) {
    return reinterpret_cast<NodeBlock*>(reinterpret_cast<char*>(rec) -
                                        size_t{rec->block_index_} * sizeof(ZubValue) - kHeader);
  }

  ZubValue* Record(uint32_t index) {
    return std::launder(reinterpret_cast<ZubValue*>(reinterpret_cast<char*>(this) + kHeader +
                                                    size_t{index} * sizeof(ZubValue)));
  }

  // Drops n of the counted records; gives the block back with the last.
  void Drop(uint32_t n) noexcept {
    // Holding all that is left, nobody else can change the count.
    if (live_.load(std::memory_order_acquire) == n ||
        live_.fetch_sub(n, std::memory_order_acq_rel) == n) {
      GiveBack();
    }
  }

 private:
  explicit NodeBlock(uint32_t capacity) : live_(capacity + 1), capacity_(capacity) {}
  ~NodeBlock() = default;

  // Into the pool, or freed when the pool is full.
  void GiveBack() noexcept;
  void Destroy() noexcept;

  std::atomic<uint32_t> live_;
  uint32_t capacity_;
};

static_assert(sizeof(NodeBlock) <= NodeBlock::kHeader);

namespace {

struct IdlePool {
  std::mutex mu;
  std::vector<NodeBlock*> idle[kSizeClasses];  // guarded by mu
  size_t records = 0;                          // guarded by mu
};

IdlePool& ThePool() {
  static IdlePool* pool = new IdlePool;  // never destroyed: blocks die during exit too
  return *pool;
}

}  // namespace

NodeBlock* NodeBlock::Take(uint32_t capacity) {
  {
    IdlePool& pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mu);
    std::vector<NodeBlock*>& idle = pool.idle[SizeClass(capacity)];
    if (!idle.empty()) {
      NodeBlock* block = idle.back();
      idle.pop_back();
      pool.records -= capacity;
      block->live_.store(capacity + 1, std::memory_order_relaxed);
      return block;
    }
  }
  void* mem = ::operator new(kHeader + size_t{capacity} * sizeof(ZubValue));
  auto* block = new (mem) NodeBlock(capacity);
  for (uint32_t i = 0; i < capacity; ++i) {
    void* slot = reinterpret_cast<char*>(mem) + kHeader + size_t{i} * sizeof(ZubValue);
    auto* rec = new (slot) ZubValue(KindNull, ZubValue::kBlockRecord);
    rec->block_index_ = static_cast<uint8_t>(i);
  }
  return block;
}

void NodeBlock::GiveBack() noexcept {
  {
    IdlePool& pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mu);
    if (pool.records + capacity_ <= NodeBlocks::kMaxIdleRecords) {
      pool.idle[SizeClass(capacity_)].push_back(this);
      pool.records += capacity_;
      return;
    }
  }
  Destroy();
}

void NodeBlock::Destroy() noexcept {
  for (uint32_t i = 0; i < capacity_; ++i) Record(i)->~ZubValue();
  this->~NodeBlock();
  ::operator delete(static_cast<void*>(this));
}

// Releases dead records, counting the records of one block together so
// that a tree dropped as a whole costs one count update per block run.
class NodeBlocks::Releaser {
 public:
  Releaser() = default;
  Releaser(const Releaser&) = delete;
  Releaser& operator=(const Releaser&) = delete;
  ~Releaser() { Flush(); }

  // `rec` is dead (count zero): release what it holds and count it.
  void Vacate(ZubValue* rec) noexcept {
    for (strkv& kv : rec->fobject_.strkvs) TakeChild(kv.V);
    for (ValueRef& v : rec->farr_) TakeChild(v);
    // What is left (nodes held elsewhere too, lone nodes) is released the
    // usual way, with the lists' storage.
    rec->Reset(KindNull);
    Count(NodeBlock::Of(rec));
  }

 private:
  // A child record that only this reference holds dies here.
  void TakeChild(ValueRef& ref) noexcept {
    ZubValue* child = ref.p_;
    if (child == nullptr || !(child->flags_ & ZubValue::kBlockRecord)) return;
    // As in ZubValue::Release: the sole holder may store in place of the
    // atomic decrement.
    if (child->refs_.load(std::memory_order_acquire) != 1) return;
    child->refs_.store(0, std::memory_order_release);
    ref.p_ = nullptr;
    Vacate(child);
  }

  void Count(NodeBlock* block) noexcept {
    if (block != block_) {
      Flush();
      block_ = block;
    }
    ++n_;
  }

  void Flush() noexcept {
    if (block_ != nullptr) block_->Drop(n_);
    block_ = nullptr;
    n_ = 0;
  }

  NodeBlock* block_ = nullptr;
  uint32_t n_ = 0;
};

NodeBlocks::~NodeBlocks() {
  if (block_ != nullptr) block_->Drop(capacity_ - next_ + 1);
}

void NodeBlocks::NextBlock() {
  uint32_t capacity = kFirstBlockRecords;
  if (block_ != nullptr) {
    block_->Drop(capacity_ - next_ + 1);
    capacity = capacity_ < kMaxBlockRecords ? capacity_ * 2 : kMaxBlockRecords;
  }
  block_ = NodeBlock::Take(capacity);
  capacity_ = capacity;
  next_ = 0;
}

ValueRef NodeBlocks::New(ValueType kind) {
  if (next_ == capacity_) NextBlock();
  ZubValue* rec = block_->Record(next_++);
  // A record not handed out yet, or vacated, holds nothing: only the kind
  // is set, as for a new lone node.
  rec->type_ = kind;
  rec->refs_.store(1, std::memory_order_relaxed);
  return ValueRef(rec, ValueRef::Adopt{});
}

void NodeBlocks::ReleaseRecord(ZubValue* rec) noexcept {
  Releaser releaser;
  releaser.Vacate(rec);
}

size_t NodeBlocks::IdleRecordsForTest() {
  IdlePool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mu);
  return pool.records;
}

}  // namespace zubsvalue::internal
