/*
 * Hands out cached values by key and makes callers for one key take turns computing a missing or
 * stale one. A lookup finds or creates the entry, locks it, and either copies the value out and
 * unlocks, or passes the still-locked entry on inside a CacheFill. Storing through that fill, or
 * destroying it, stamps the time and unlocks.
 */
#include "apps/pkg/algs/cache_data.h"

#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace algs {

namespace internal {

struct CacheEntry {
  std::mutex lk;  // held by a CacheFill from lookup to store; guards t0 and data
  std::chrono::steady_clock::time_point t0{};
  rt::Any data;
};

}  // namespace internal

namespace {

struct CacheTable {
  std::shared_mutex mu;  // guards entries
  std::map<int64_t, std::shared_ptr<internal::CacheEntry>> entries;
};

CacheTable& Table() {
  static CacheTable* t = new CacheTable();
  return *t;
}

std::shared_ptr<internal::CacheEntry> Entry(int64_t key) {
  CacheTable& t = Table();
  {
    std::shared_lock lock(t.mu);
    auto it = t.entries.find(key);
    if (it != t.entries.end()) return it->second;
  }
  // Another thread may have added the key between the two locks, so the slot is looked up again
  // and filled only when null; both callers then lock the same entry.
  std::unique_lock lock(t.mu);
  auto& slot = t.entries[key];
  if (!slot) slot = std::make_shared<internal::CacheEntry>();
  return slot;
}

}  // namespace

struct CacheAccess {
  static CacheFill Make(std::shared_ptr<internal::CacheEntry> e) { return CacheFill(std::move(e)); }
};

CacheFill::CacheFill(std::shared_ptr<internal::CacheEntry> entry) : entry_(std::move(entry)) {}

CacheFill::CacheFill(CacheFill&& other) noexcept : entry_(std::move(other.entry_)) {}

CacheFill::~CacheFill() { UpdateCacheAndUnlock(rt::Any()); }

void CacheFill::UpdateCacheAndUnlock(rt::Any value) {
  if (!entry_) return;
  entry_->data = std::move(value);
  entry_->t0 = std::chrono::steady_clock::now();
  entry_->lk.unlock();
  entry_.reset();
}

CacheLookup CheckGetCacheDataOrLock(int64_t key, rt::Duration max_age) {
  std::shared_ptr<internal::CacheEntry> e = Entry(key);
  e->lk.lock();
  CacheLookup out;
  // A negative age never matches, so it forces a new computation even right after a store.
  if (!e->data.IsNone() && std::chrono::steady_clock::now() - e->t0 <= max_age) {
    out.value = e->data;
    e->lk.unlock();
    return out;
  }
  out.fill.emplace(CacheAccess::Make(std::move(e)));
  return out;
}

}  // namespace algs
