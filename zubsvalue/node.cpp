// The node record: shared nodes, reference counts, Reset and Clear, and the
// pair list.
#include "zubsvalue/node.h"

#include "zubsvalue/key_index.h"
#include "zubsvalue/node_block.h"
#include "zubsvalue/slab.h"

namespace zubsvalue {
namespace {

constexpr size_t kInitialRoom = 8;

// Frees a list's storage (the call is kept out of the common path, where
// the list has none).
template <class V>
[[gnu::noinline]] void FreeStorage(V& v) {
  V().swap(v);
}
template <class V>
inline void DropStorage(V& v) {
  if (v.capacity() != 0) [[unlikely]] FreeStorage(v);
}

}  // namespace

ZubValue* SharedValue(ValueType kind) {
  // Made once, never destroyed: every tree on every thread refers to them.
  static ZubValue* const* nodes = [] {
    static ZubValue* table[5];
    for (int i = 0; i < 5; ++i) {
      table[i] = new ZubValue(static_cast<ValueType>(KindNull + i), ZubValue::kShared);
    }
    return table;
  }();
  if (!IsSharedKind(kind)) return nullptr;
  return nodes[kind - KindNull];
}

ValueRef NewValue(ValueType kind) {
  if (IsSharedKind(kind)) return SharedValue(kind);
  ValueRef v(new ZubValue(kind, 0));
  v->Reset(kind);
  return v;
}

ValueRef NewCacheValue(ValueType kind) {
  if (IsSharedKind(kind)) return SharedValue(kind);
  return getCache()->getValue(kind);
}

ValueRef NewObject(bool use_slab) {
  if (use_slab) return NewCacheValue(KindObject);
  return NewValue(KindObject);
}

void ZubValue::LastRelease(uint32_t old) const {
  if (old == 1) {
    // A lone node or block record (slab records keep the slab's own reference).
    if (flags_ & kBlockRecord) {
      internal::NodeBlocks::ReleaseRecord(const_cast<ZubValue*>(this));
    } else {
      delete this;
    }
    return;
  }
  // Only the slab still holds its root: the tree was dropped without
  // FreeValue, so release it now.
  const_cast<ZubValue*>(this)->Clear();
  const_cast<ZubValue*>(this)->ReleaseOwnSlab();
}

void ZubValue::set_ext_type(uint8_t t) {
  if (!ReadOnly()) ext_type_ = t;
}

void ZubValue::set_payload(Text t) {
  if (!ReadOnly()) payload_ = std::move(t);
}

void ZubValue::Reset(ValueType kind) {
  if (ReadOnly()) return;
  fobject_.DropIndex();
  type_ = kind;
  ext_type_ = 0;
  scalar_ = 0;
  if (kind == KindObject) {
    fobject_.strkvs.clear();
    if (fobject_.strkvs.capacity() == 0) fobject_.strkvs.reserve(kInitialRoom);
    DropStorage(farr_);
  } else if (kind == KindArray) {
    DropStorage(fobject_.strkvs);
    farr_.clear();
    if (farr_.capacity() == 0) farr_.reserve(kInitialRoom);
  } else {
    DropStorage(fobject_.strkvs);
    DropStorage(farr_);
  }
  if (!payload_.empty()) payload_ = Text();
}

void ZubValue::Clear() {
  if (ReadOnly()) return;
  fobject_.DropIndex();
  if (type_ == KindObject) {
    fobject_.strkvs.clear();
    DropStorage(farr_);
  } else if (type_ == KindArray) {
    DropStorage(fobject_.strkvs);
    farr_.clear();
  } else {
    DropStorage(fobject_.strkvs);
    DropStorage(farr_);
  }
  payload_ = Text();
  if (zubsvalue::ValueCache* slab = ValueCache()) slab->Reset(false);
}

void ZubValue::DropContent() {
  fobject_.DropIndex();
  fobject_.strkvs.clear();
  farr_.clear();
  if (!payload_.empty()) payload_ = Text();
}

void ZubValue::ReleaseOwnSlab() {
  if (ReadOnly()) return;
  if (zubsvalue::ValueCache* slab = ownercache_.exchange(nullptr, std::memory_order_relaxed)) {
    slab->ReturnToPool();
  }
}

void ZubValue::AppendPair(std::string key, ValueRef v) {
  if (ReadOnly()) return;
  if (type_ != KindObject) Reset(KindObject);
  if (!v) v = NullValue();
  fobject_.strkvs.push_back({std::move(key), std::move(v)});
}

void ZubValue::AppendElement(ValueRef v) {
  if (ReadOnly()) return;
  if (type_ != KindArray) Reset(KindArray);
  if (!v) v = NullValue();
  farr_.push_back(std::move(v));
}

void FreeValue(ZubValue* node) {
  if (node == nullptr) return;
  node->Clear();
  node->ReleaseOwnSlab();
}

// ---- VObject ----

namespace internal {
void DeleteKeyIndex(KeyIndex* index) noexcept { delete index; }
}  // namespace internal

int64_t VObject::indexByName(std::string_view name) const {
  size_t from = 0;
  // Pairs appended after the index was last brought up to date are looked
  // at in order.
  if (index_ != nullptr && index_->Covered() <= strkvs.size()) {
    const int64_t at = index_->Find(strkvs, name);
    if (at >= 0) return at;
    from = index_->Covered();
  }
  for (size_t i = from; i < strkvs.size(); ++i) {
    if (strkvs[i].K == name) return static_cast<int64_t>(i);
  }
  return -1;
}

int64_t VObject::FindToSet(std::string_view name) {
  const size_t n = strkvs.size();
  if (n < kIndexedPairs || n + 1 >= internal::KeyIndex::kMaxPairs) return indexByName(name);
  // Pairs taken away without DropIndex (a reader dropping a pair it was
  // filling, a pair counted that was not appended) leave the index longer
  // than the list: make it again.
  if (index_ != nullptr && index_->Covered() > n) DropIndex();
  if (index_ == nullptr) index_ = new internal::KeyIndex;
  return index_->FindOrAdd(strkvs, name);
}

ZubValue* VObject::ValueByName(std::string_view name) const {
  int64_t i = indexByName(name);
  return i < 0 ? nullptr : strkvs[static_cast<size_t>(i)].V.get();
}

void VObject::Remove(std::string_view name) { ExtractValue(name); }

ValueRef VObject::ExtractValue(std::string_view name) {
  int64_t i = indexByName(name);
  if (i < 0) return nullptr;
  ValueRef v = std::move(strkvs[static_cast<size_t>(i)].V);
  DropIndex();
  strkvs.erase(strkvs.begin() + i);
  return v;
}

}  // namespace zubsvalue
