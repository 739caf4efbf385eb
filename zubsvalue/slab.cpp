#include "zubsvalue/slab.h"

#include <sys/mman.h>

#include <mutex>
#include <new>
#include <utility>

namespace zubsvalue {

void PutIntoPool(ValueCache* slab);

namespace {

// Records of the first chunk; chunk k holds kFirstChunk << k records, so
// chunk k starts at store index kFirstChunk * (2^k - 1).
constexpr size_t kFirstChunk = 8;
// A store larger than this is trimmed when its slab is released. A 1 MB
// document of small records takes some 90000 nodes: slabs of that size stay
// whole, so a server that parses such bodies again and again reuses them;
// only rarer, bigger ones give the excess back.
constexpr size_t kTrimAbove = size_t{1} << 17;
// One larger slab, up to this many records (some 50 MB: the tree of a
// 3 MB document of small records takes a fifth of it), may wait in the pool
// whole, so that a server reading such documents over and over does not
// allocate and initialise their records each time.
constexpr size_t kKeepOneUpTo = size_t{1} << 19;

// A chunk of at least this many bytes is placed on whole 2 MiB pages,
// aligned to them and marked for transparent huge pages. A large tree is
// read and cut back record by record over megabytes: on small pages every
// pass walks through thousands of page translations, more than the
// processor's translation cache holds (under virtualisation each miss walks
// two sets of page tables), and the cost then depends on where the process's
// pages happen to lie. A few huge pages cover the same records.
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kHugeChunkAbove = size_t{1} << 20;

size_t ChunkBytes(size_t k, bool* huge) {
  const size_t bytes = (kFirstChunk << k) * sizeof(ZubValue);
  *huge = bytes >= kHugeChunkAbove;
  return *huge ? (bytes + kHugePage - 1) / kHugePage * kHugePage : bytes;
}

struct Pool {
  std::mutex mu;
  std::vector<ValueCache*> idle;  // guarded by mu
  size_t big_idle = 0;            // guarded by mu; idle slabs above kTrimAbove
};

Pool& ThePool() {
  static Pool* pool = new Pool;  // never destroyed: slabs outlive static teardown
  return *pool;
}

// A small slab (a message's tree) that a thread released waits for that
// thread's next take in a slot of its own, so that reading small documents
// one after another takes no lock; larger slabs and a slab released while
// the slot is taken go to the pool.
constexpr size_t kLocalUpTo = 1016;  // the first seven chunks, some 100 KB

// Trivially destructible, so it can be read at any point of thread exit.
struct LocalSlot {
  ValueCache* slab = nullptr;
  bool closed = false;  // the thread is ending: slabs go to the pool
};
thread_local LocalSlot t_slot;

// Hands the slot's slab to the pool when its thread ends.
struct LocalSlotCloser {
  ~LocalSlotCloser() {
    t_slot.closed = true;
    if (ValueCache* slab = std::exchange(t_slot.slab, nullptr)) PutIntoPool(slab);
  }
};
thread_local LocalSlotCloser t_slot_closer;

}  // namespace

ValueCache::ValueCache() { AddChunk(); }

ValueCache::~ValueCache() {
  for (size_t k = 0; k < chunks_.size(); ++k) DeleteChunk(chunks_[k], k);
}

ZubValue* ValueCache::NewChunk(size_t k) {
  bool huge = false;
  const size_t bytes = ChunkBytes(k, &huge);
  void* mem = huge ? ::operator new (bytes, std::align_val_t{kHugePage}) : ::operator new(bytes);
  // Advice only: without transparent huge pages the chunk stays on small ones.
  if (huge) madvise(mem, bytes, MADV_HUGEPAGE);
  auto* chunk = static_cast<ZubValue*>(mem);
  const size_t n = kFirstChunk << k;
  for (size_t i = 0; i < n; ++i) {
    ZubValue* rec = new (chunk + i) ZubValue(KindNull, ZubValue::kSlabRecord);
    rec->refs_.store(1, std::memory_order_relaxed);  // the slab's own reference
  }
  return chunk;
}

void ValueCache::DeleteChunk(ZubValue* chunk, size_t k) {
  const size_t n = kFirstChunk << k;
  for (size_t i = 0; i < n; ++i) chunk[i].~ZubValue();
  bool huge = false;
  const size_t bytes = ChunkBytes(k, &huge);
  if (huge) {
    ::operator delete (chunk, bytes, std::align_val_t{kHugePage});
  } else {
    ::operator delete(chunk, bytes);
  }
}

void ValueCache::AddChunk() {
  chunks_.push_back(NewChunk(chunks_.size()));
  capacity_ += kFirstChunk << (chunks_.size() - 1);
}

ZubValue* ValueCache::RecordFar(size_t index) {
  const size_t k = 63 - static_cast<size_t>(__builtin_clzll(index / kFirstChunk + 1));
  near_first_ = kFirstChunk * ((size_t{1} << k) - 1);
  near_count_ = kFirstChunk << k;
  near_base_ = chunks_[k];
  return near_base_ + (index - near_first_);
}

ValueRef ValueCache::GetValueSlow(ValueType kind) {
  ZubValue* rec;
  for (;;) {
    if (next_ == capacity_) AddChunk();
    rec = Record(next_++);
    if (rec->RefCount() == 1) break;  // only the slab holds it: free
  }
  if (next_ > high_) high_ = next_;
  if (kind <= KindArray || rec->fobject_.strkvs.capacity() != 0 || rec->farr_.capacity() != 0 ||
      !rec->payload_.empty()) {
    rec->Reset(kind);
  } else {
    // A scalar in a record without lists or text (as most are): Reset's
    // stores alone, without the call.
    rec->type_ = kind;
    rec->ext_type_ = 0;
    rec->scalar_ = 0;
  }
  rec->ownercache_.store(nullptr, std::memory_order_relaxed);
  // Only the slab holds the record (seen above with acquire), so nobody else
  // can touch its count: set it instead of a locked increment.
  rec->refs_.store(2, std::memory_order_relaxed);
  ValueRef v(rec, ValueRef::Adopt{});
  if (fisroot_) {
    fisroot_ = false;
    root_ = next_ - 1;
    rec->ownercache_.store(this, std::memory_order_relaxed);
  }
  return v;
}

void ValueCache::Reset(bool all) { CutBack(all || fisroot_ ? 0 : root_ + 1); }

void ValueCache::CutBack(size_t index) {
  // The texts of neighbouring records mostly share a reader's block.
  Text::DropBatch texts;
  for (size_t i = index; i < high_; ++i) {
    ZubValue* rec = Record(i);
    if (rec->RefCount() == 1) {
      texts.Add(rec->payload_);
      // Most records are scalars with nothing left to drop.
      if (!rec->fobject_.strkvs.empty() || !rec->farr_.empty() || !rec->payload_.empty()) {
        rec->DropContent();
      }
    }
  }
  next_ = index;
  high_ = index;
}

void ValueCache::Trim() {
  while (capacity_ > kTrimAbove && chunks_.size() > 1) {
    ZubValue* chunk = chunks_.back();
    const size_t n = kFirstChunk << (chunks_.size() - 1);
    for (size_t i = 0; i < n; ++i) {
      if (chunk[i].RefCount() != 1) return;  // still referenced from another tree
    }
    DeleteChunk(chunk, chunks_.size() - 1);
    chunks_.pop_back();
    capacity_ -= n;
    near_count_ = 0;  // the remembered chunk may be gone
  }
}

void ValueCache::ReturnToPool() {
  CutBack(0);
  fisroot_ = false;
  if (capacity_ <= kLocalUpTo && t_slot.slab == nullptr && !t_slot.closed) {
    (void)&t_slot_closer;  // constructs this thread's closer with the first slab
    t_slot.slab = this;
    return;
  }
  PutIntoPool();
}

void PutIntoPool(ValueCache* slab) { slab->PutIntoPool(); }

void ValueCache::PutIntoPool() {
  Pool& pool = ThePool();
  if (capacity_ > kTrimAbove) {
    {
      std::lock_guard<std::mutex> lock(pool.mu);
      if (capacity_ <= kKeepOneUpTo && pool.big_idle == 0) {
        ++pool.big_idle;
        pool.idle.push_back(this);
        return;
      }
    }
    Trim();  // outside the lock: it frees chunks
  }
  std::lock_guard<std::mutex> lock(pool.mu);
  if (capacity_ > kTrimAbove) ++pool.big_idle;  // records still held kept it large
  pool.idle.push_back(this);
}

ValueCache* getCache() {
  ValueCache* slab = std::exchange(t_slot.slab, nullptr);
  if (slab == nullptr) {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mu);
    if (!pool.idle.empty()) {
      slab = pool.idle.back();
      pool.idle.pop_back();
      if (slab->capacity_ > kTrimAbove) --pool.big_idle;
    }
  }
  if (slab == nullptr) slab = new ValueCache();
  slab->fisroot_ = true;
  return slab;
}

ValueRef GetValueFrom(ValueCache* slab, ValueType kind) {
  if (slab != nullptr) return slab->getValue(kind);
  ZubValue* node = new ZubValue(kind, 0);
  node->refs_.store(1, std::memory_order_relaxed);
  return ValueRef(node, ValueRef::Adopt{});
}

}  // namespace zubsvalue
