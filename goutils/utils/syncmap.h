// SyncMap: a read-mostly concurrent map from dynamic keys to dynamic values.
//
// Readers look keys up in a published read-only map without taking any lock;
// new keys go to a locked dirty map, which is promoted to be the read-only map
// once lookups have missed the read-only map as many times as the dirty map
// has keys. Replaced read-only maps and deleted values are freed once no
// operation is running. Built for tables that are read on every request and changed
// rarely (the HTTP route table). Keys follow the key rule of rt::Any; bytes,
// lists and maps cannot be keys (hashing them raises a fault).
//
//   utils::SyncMap routes;
//   auto [h, loaded] = routes.LoadOrStore("/echo", handler);   // loaded: was there
//
// Thread safety: Load, LoadOrStore and LoadAndDelete may be called from any
// thread at any time. A published read-only map is never changed, so readers
// holding an older one keep using it safely.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "rt/any.h"

namespace utils {

class SyncMap {
 public:
  // The answer of the three operations: a value and its flag (present for
  // Load and LoadAndDelete, loaded for LoadOrStore).
  struct Result {
    rt::Any value;
    bool ok = false;
  };

  SyncMap() = default;
  SyncMap(const SyncMap&) = delete;
  SyncMap& operator=(const SyncMap&) = delete;
  // REQUIRES: no operation is running.
  ~SyncMap();

  // (the value, true) when the key holds a live value, else (none, false).
  Result Load(const rt::Any& key) const;
  // (the live value, true) when the key has one; otherwise stores `value`
  // and answers (value, false). Of several threads racing on one absent key
  // exactly one stores.
  Result LoadOrStore(const rt::Any& key, const rt::Any& value);
  // Deletes the key: (its former value, true), or (none, false) when it held
  // no live value.
  Result LoadAndDelete(const rt::Any& key);

  // The inner state, for tests of the promotion rules.
  struct StateForTest {
    size_t read_keys = 0;  // keys of the read-only map (deleted ones included)
    bool amended = false;  // the dirty map holds keys the read-only map lacks
    bool has_dirty = false;
    size_t dirty_keys = 0;
    int misses = 0;
  };
  StateForTest GetStateForTest() const;

 private:
  // One key's slot. `p` points to the live value (owned by the entry), is
  // null for a deleted entry, or is the expunged marker (deleted and left out
  // of the dirty map). Values are immutable once stored; a value taken out by
  // a delete is retired, not freed, since readers may still be reading it.
  struct Entry {
    explicit Entry(const rt::Any* v) : p(v) {}
    ~Entry();
    std::atomic<const rt::Any*> p;
  };
  using EntryRef = std::shared_ptr<Entry>;
  using EntryMap = std::unordered_map<rt::Any, EntryRef>;

  struct ReadOnly {
    EntryMap m;  // never changed once published
    bool amended = false;
  };

  // Counts a running operation in readers_. Retired maps and values are
  // freed only when no operation is running, so an operation may use what it
  // found without holding a lock.
  class OpGuard {
   public:
    explicit OpGuard(const SyncMap& m);
    ~OpGuard();
    OpGuard(const OpGuard&) = delete;
    OpGuard& operator=(const OpGuard&) = delete;

   private:
    const SyncMap& m_;
  };

  static const rt::Any* Expunged();
  static bool IsLive(const rt::Any* v) { return v != nullptr && v != Expunged(); }

  // The current read-only map (an empty one before the first publication).
  // REQUIRES: inside an OpGuard.
  const ReadOnly& LoadReadOnly() const;
  static Entry* Find(const ReadOnly& r, const rt::Any& key);

  // Lock-free load-or-store on one entry, answered in `out`; false when the
  // entry is expunged and the caller must go through the lock.
  static bool TryLoadOrStore(Entry& e, const rt::Any& value, Result& out);
  // Takes the live value out of the entry (retiring it) and answers it.
  Result DeleteEntry(Entry& e) const;
  static bool TryExpungeLocked(Entry& e);
  // REQUIRES: mu_ held.
  EntryRef FindDirtyLocked(const rt::Any& key) const;
  void MissLocked() const;
  void DirtyLocked() const;
  void PublishLocked(std::unique_ptr<ReadOnly> next) const;

  void Retire(std::unique_ptr<const ReadOnly> map) const;
  void Retire(std::unique_ptr<const rt::Any> value) const;
  // Frees the retired maps and values when no operation is running; called
  // after an operation has left its OpGuard. Never waits for retire_mu_.
  void TryReclaim() const;

  mutable std::mutex mu_;  // guards dirty_, misses_ and every replacement of read_
  mutable std::atomic<const ReadOnly*> read_{nullptr};  // owned; replaced under mu_
  mutable std::unique_ptr<EntryMap> dirty_;             // guarded by mu_; null when none
  mutable int misses_ = 0;                              // guarded by mu_

  mutable std::atomic<int64_t> ops_{0};  // operations inside an OpGuard
  mutable std::mutex retire_mu_;         // guards the two retired lists
  mutable std::vector<std::unique_ptr<const ReadOnly>> retired_maps_;
  mutable std::vector<std::unique_ptr<const rt::Any>> retired_values_;
  mutable std::atomic<bool> has_retired_{false};
};

}  // namespace utils
