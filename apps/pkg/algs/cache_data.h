// CacheData: the process-wide cache of computed values of the algorithm
// stations, by 64-bit key, each entry with the time of its last store and a
// lock that makes its computation exclusive: while one caller computes a
// value the others wait, then receive the fresh value.
//
//   algs::CacheLookup look = algs::CheckGetCacheDataOrLock(0, 10 * rt::kSecond);
//   if (!look.fill) return look.value;          // fresh enough
//   rt::Any v = Compute();                      // the entry stays locked
//   look.fill->UpdateCacheAndUnlock(v);         // store none to compute again next time
//
// Entries are made on first use and never removed. A CacheFill that goes
// away without storing (a fault, an early return) stores none and unlocks,
// so no way out leaves the entry locked.
//
// Thread safety: every function may be called from any thread. The key map
// is guarded by a reader/writer lock; each entry's value and time by the
// entry's own lock, which a CacheFill holds until it stores.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "rt/any.h"
#include "rt/time.h"

namespace algs {

namespace internal {
struct CacheEntry;
}  // namespace internal

// The right, and the duty, to store an entry's value: holds the entry's lock.
class CacheFill {
 public:
  CacheFill(CacheFill&& other) noexcept;
  CacheFill& operator=(CacheFill&&) = delete;
  CacheFill(const CacheFill&) = delete;
  CacheFill& operator=(const CacheFill&) = delete;
  // Stores none and unlocks when UpdateCacheAndUnlock was not called.
  ~CacheFill();

  // Stores the value (none: the next lookup computes again, whatever its
  // age) with the current time and releases the entry. Later calls do
  // nothing. REQUIRES: called on the thread that got this fill.
  void UpdateCacheAndUnlock(rt::Any value);

 private:
  friend struct CacheAccess;
  explicit CacheFill(std::shared_ptr<internal::CacheEntry> entry);
  std::shared_ptr<internal::CacheEntry> entry_;  // null once stored
};

struct CacheLookup {
  rt::Any value;                  // the stored value when it is fresh enough
  std::optional<CacheFill> fill;  // set when the caller must compute
};

// Looks up the entry of the key (making it when missing) and takes its lock,
// waiting while another caller computes. A value stored no longer than
// `max_age` ago is answered and the lock released; otherwise `fill` is set
// and holds the lock until it stores.
CacheLookup CheckGetCacheDataOrLock(int64_t key, rt::Duration max_age);

}  // namespace algs
