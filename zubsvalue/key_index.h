// KeyIndex: the positions of an object's pairs by key, which a large object
// keeps so that adding or replacing pairs one key at a time (SetKeyCached,
// SetKeyValue) does not look through every earlier pair. Private to this
// package: a VObject owns one once it holds VObject::kIndexedPairs pairs.
//
// The index covers the pairs [0, Covered()) and refers to them by position
// only, so it stays valid while pairs are appended (Extend takes them in)
// and values replaced; removing, reordering or clearing pairs must drop it.
// For a key held by several pairs it keeps the first, as a search in order
// would find.
//
// Thread safety: none of its own; it belongs to its object, which one thread
// uses at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "zubsvalue/node.h"

namespace zubsvalue::internal {

class KeyIndex {
 public:
  // Most pairs an index takes in.
  static constexpr size_t kMaxPairs = (size_t{1} << 32) - 1;

  // Position of the first pair of pairs[0, Covered()) with the key, or -1.
  // REQUIRES: Covered() <= pairs.size(), and those pairs unchanged since
  // they were taken in (values aside).
  int64_t Find(const std::vector<strkv>& pairs, std::string_view key) const;
  // Takes in the pairs [Covered(), pairs.size()).
  // REQUIRES: as for Find; pairs.size() < kMaxPairs.
  void Extend(const std::vector<strkv>& pairs);
  // Extend, then Find over all the pairs; when no pair has the key, -1,
  // and the index already counts a pair with the key at pairs.size(),
  // which the caller appends next.
  // REQUIRES: as for Extend, and pairs.size() + 1 < kMaxPairs.
  int64_t FindOrAdd(const std::vector<strkv>& pairs, std::string_view key);
  size_t Covered() const { return covered_; }

 private:
  struct Slot {
    uint32_t pos1 = 0;  // pair position + 1; 0 for a free slot
    uint32_t hash = 0;  // the key's hash, which also picks its first slot
  };
  // Grows the table (keeping what it holds) to hold n pairs.
  void Room(size_t n);

  std::vector<Slot> slots_;  // a power of two, at most half used
  size_t covered_ = 0;
};

}  // namespace zubsvalue::internal
