// SyncMap: a map from dynamic keys to dynamic values that any thread may read
// and change at any time, with counting, filtered and sorted listings, sorted
// walks over a snapshot, load-or-store with a constructor and typed reads.
//
// Main types: ConcurrentMap (the bare concurrent map: load, store,
// load-or-store, load-and-delete, walk), SyncMap (the map with its helpers),
// MapValue (a value with a flag). Keys follow the key rule of rt::Any: the same
// kind and equal (objects by identity); bytes, lists and maps cannot be keys
// (hashing them raises a fault).
//
//   dedure::SyncMap m;
//   auto [item, loaded] = m.LoadOrStoreFunc2("id", [] { return rt::Any(MakeItem()); });
//
// Thread safety: every method may be called from any thread at any time. No
// callback (constructor, discard, filter, less, walk) is called while a lock
// of the map is held, so callbacks may use the same map. Counts and listings
// reflect the map at some moment during the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rt/any.h"

namespace dedure {

// A value with a flag: for loads whether the key was present, for
// load-or-store whether the value was already there (loaded).
struct MapValue {
  rt::Any value;
  bool ok = false;
};

// Walk callback and filter: (key, value) → go on / passes.
using MapRangeFunc = std::function<bool(const rt::Any& key, const rt::Any& value)>;
// Strict comes-before test on two values.
using ValueLessFunc = std::function<bool(const rt::Any& a, const rt::Any& b)>;
// Strict comes-before test on two entries.
using EntryLessFunc = std::function<bool(const rt::Any& key_a, const rt::Any& value_a,
                                         const rt::Any& key_b, const rt::Any& value_b)>;

// A hash map under one reader/writer lock. Loads and the copy a walk makes
// share the read lock; keys are hashed before the lock is taken, and replaced
// or deleted values are let go after it is released.
class ConcurrentMap {
 public:
  ConcurrentMap() = default;
  ConcurrentMap(const ConcurrentMap&) = delete;
  ConcurrentMap& operator=(const ConcurrentMap&) = delete;

  MapValue Load(const rt::Any& key) const;
  // Stores the value under the key, replacing any earlier one.
  void Store(const rt::Any& key, rt::Any value);
  // The present value and true, or stores `value` and answers it with false;
  // one atomic step: of several threads racing on one absent key exactly one
  // stores.
  MapValue LoadOrStore(const rt::Any& key, rt::Any value);
  // Removes the key; its former value and whether it was present.
  MapValue LoadAndDelete(const rt::Any& key);
  // Calls fn for the entries (in no fixed order) until it answers false. The
  // walk runs over a copy taken under the read lock, so it visits no key twice
  // and fn may read and change the map.
  void Range(const MapRangeFunc& fn) const;
  // The entries at one moment, in no fixed order.
  std::vector<std::pair<rt::Any, rt::Any>> Snapshot() const;
  // The number of entries at one moment.
  size_t Size() const;
  // Removes every entry.
  void Clear();

 private:
  // A key with its hash, computed before the lock is taken (a key that cannot
  // be hashed raises its fault there).
  struct HashedKey {
    explicit HashedKey(const rt::Any& k) : key(k), hash(k.Hash()) {}
    rt::Any key;
    size_t hash;
    friend bool operator==(const HashedKey& a, const HashedKey& b) { return a.key == b.key; }
  };
  struct KeyHash {
    size_t operator()(const HashedKey& k) const { return k.hash; }
  };

  mutable std::shared_mutex mu_;
  std::unordered_map<HashedKey, rt::Any, KeyHash> entries_;  // guarded by mu_
};

// The number of entries of a concurrent map.
int64_t SyncMapLength(const ConcurrentMap& m);

class SyncMap {
 public:
  SyncMap() = default;
  SyncMap(const SyncMap&) = delete;
  SyncMap& operator=(const SyncMap&) = delete;

  // Stores the value under the key (Set and Store are the same operation).
  void Set(const rt::Any& key, rt::Any value) { storeMap.Store(key, std::move(value)); }
  void Store(const rt::Any& key, rt::Any value) { storeMap.Store(key, std::move(value)); }
  bool Contain(const rt::Any& key) const { return storeMap.Load(key).ok; }
  // The stored value (also when it is none), else `def`.
  rt::Any Get(const rt::Any& key, const rt::Any& def) const;
  // Absent: `def`; present: the stored value converted as GetInt32Value /
  // GetStrValue convert it, with `def` as their default.
  int32_t AsInt32(const rt::Any& key, int32_t def) const;
  std::string AsString(const rt::Any& key, const std::string& def) const;

  MapValue LoadOrStore(const rt::Any& key, rt::Any value) {
    return storeMap.LoadOrStore(key, std::move(value));
  }
  // Answers (the present value, true) without calling `make`; else calls
  // `make` and load-or-stores its value: (the new value, false) when it was
  // stored, or, when another thread stored first, (that thread's value, true)
  // after handing the unstored new value to `discard` (when given). `make` may
  // run on several threads at once for one key; exactly one value is stored.
  MapValue LoadOrStoreFunc2(const rt::Any& key, const std::function<rt::Any()>& make,
                            const std::function<void(const rt::Any&)>& discard = nullptr);
  // The value answered by LoadOrStoreFunc2.
  rt::Any LoadOrStoreFunc(const rt::Any& key, const std::function<rt::Any()>& make,
                          const std::function<void(const rt::Any&)>& discard = nullptr) {
    return LoadOrStoreFunc2(key, make, discard).value;
  }

  void Remove(const rt::Any& key) { storeMap.LoadAndDelete(key); }
  // Whether the key was present.
  bool RemoveEx(const rt::Any& key) { return storeMap.LoadAndDelete(key).ok; }
  // The former value and whether the key was present ((none, false) if absent).
  MapValue RemoveAndGet(const rt::Any& key) { return storeMap.LoadAndDelete(key); }
  void Clear() { storeMap.Clear(); }

  int64_t Count() const { return SyncMapLength(storeMap); }
  // How many entries pass the filter; every entry is visited.
  int64_t CountFunc(const MapRangeFunc& filter) const;
  // The map's walk: fn(key, value) until it answers false.
  void Range(const MapRangeFunc& fn) const { storeMap.Range(fn); }

  // Every value, in walk order.
  rt::List List() const { return ListEx(nullptr, nullptr); }
  // Every value, sorted by `less`.
  rt::List ListSorted(const ValueLessFunc& less) const { return ListEx(nullptr, less); }
  // The values of the entries that pass `filter` (all without one), sorted
  // by `less` when given, else in walk order. Equal values keep no fixed order.
  rt::List ListEx(const MapRangeFunc& filter, const ValueLessFunc& less) const;
  // The first value of ListEx; none when that list is empty.
  rt::Any PickFirst(const MapRangeFunc& filter, const ValueLessFunc& less) const;

  // Collects the entries that pass `filter` (all without one), sorts them by
  // `less` when given and calls fn with each until it answers false. fn runs
  // on the snapshot: it may store and delete entries of this map, and an entry
  // deleted meanwhile is still passed to it.
  void ListRangeV2(const MapRangeFunc& filter, const EntryLessFunc& less,
                   const MapRangeFunc& fn) const;
  // Modes (0, 0): the map's walk with fn (no filter, no sorting); (1, 0): the
  // walk calling fn for the entries that pass `filter`, ending at fn's first
  // false answer; any other modes: ListRangeV2.
  void ListRangeV3(int mode_a, int mode_b, const MapRangeFunc& filter, const EntryLessFunc& less,
                   const MapRangeFunc& fn) const;

  // The text values of ListEx(filter, less) joined by `sep`; other values are
  // skipped without a separator. The empty text for an empty list.
  std::string ValAsString(std::string_view sep, const MapRangeFunc& filter,
                          const ValueLessFunc& less) const;
  // ValAsString ordered by text bytes: ascending when `descending` is 0,
  // descending otherwise.
  std::string ValAsString2(std::string_view sep, const MapRangeFunc& filter, int descending) const;

  // Cuts the text at every ";" (empty pieces included), splits each piece at
  // its first "=" into key and value texts and stores them; a piece without
  // "=" stores its text with the empty value.
  void BatchSetFromStr(std::string_view text);

  // The concurrent map itself (for SyncMapLength and the like).
  ConcurrentMap storeMap;
};

}  // namespace dedure
