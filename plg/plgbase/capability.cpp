#include "plg/plgbase/capability.h"

#include <utility>

#include "dedure/syncmap.h"

namespace plgbase {

namespace {

// Constant-initialised, so numbers may be drawn during static construction.
constinit std::atomic<uint32_t> g_object_number{0};

// ISyncMap over a concurrent map of the base runtime; keeps the map's owner
// alive for as long as the adapter lives.
class SyncMapAdapter final : public ISyncMap {
 public:
  SyncMapAdapter(rt::ObjectPtr owner, dedure::SyncMap* map)
      : owner_(std::move(owner)), map_(map) {}

  ValueFlag LoadOrStore(const rt::Any& key, const rt::Any& value) override {
    dedure::MapValue got = map_->LoadOrStore(key, value);
    return {got.value, got.ok};
  }
  ValueFlag RemoveAndGet(const rt::Any& key) override {
    dedure::MapValue got = map_->RemoveAndGet(key);
    return {got.value, got.ok};
  }

 private:
  rt::ObjectPtr owner_;
  dedure::SyncMap* map_;  // owned by owner_
};

}  // namespace

uint32_t NewObjectNumber() {
  for (;;) {
    uint32_t n = g_object_number.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n != 0) return n;
  }
}

uint32_t CheckDNA(std::atomic<uint32_t>& dna) {
  uint32_t cur = dna.load(std::memory_order_acquire);
  if (cur != 0) return cur;
  uint32_t drawn = NewObjectNumber();
  if (dna.compare_exchange_strong(cur, drawn, std::memory_order_acq_rel)) return drawn;
  return cur;  // another thread drew first; its number stands
}

std::shared_ptr<ISyncMap> ProbeSyncMap(const rt::Any& obj) {
  if (!obj.IsObject() || !obj.AsObject()) return nullptr;
  if (auto own = obj.As<ISyncMap>()) return own;
  const rt::ObjectPtr& o = obj.AsObject();
  if (auto* map = dynamic_cast<dedure::SyncMap*>(o.get())) {
    return std::make_shared<SyncMapAdapter>(o, map);
  }
  return nullptr;
}

}  // namespace plgbase
