/*
 * Finds an object's pairs by key with a hash table that uses linear probing. Slots hold no key
 * text, so a hash match is confirmed against the caller's pair list, which must be the same one in
 * each call. FindOrAdd first takes in pairs appended meanwhile and makes room, then searches.
 */
#include "zubsvalue/key_index.h"

#include <algorithm>
#include <functional>

namespace zubsvalue::internal {
namespace {

uint32_t KeyHash(std::string_view key) {
  return static_cast<uint32_t>(std::hash<std::string_view>{}(key));
}

}  // namespace

int64_t KeyIndex::Find(const std::vector<strkv>& pairs, std::string_view key) const {
  if (slots_.empty()) return -1;
  const uint32_t h = KeyHash(key);
  const size_t mask = slots_.size() - 1;
  // A free slot ends the search; as at least half the slots are free, an absent key cannot make it
  // loop forever.
  for (size_t i = h & mask; slots_[i].pos1 != 0; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.hash == h && pairs[s.pos1 - 1].K == key) return s.pos1 - 1;
  }
  return -1;
}

int64_t KeyIndex::FindOrAdd(const std::vector<strkv>& pairs, std::string_view key) {
  if (covered_ < pairs.size()) Extend(pairs);
  // Counts the pair about to be added: with 8 pairs in 16 slots, 2 * 9 exceeds 16 and the table
  // grows to 32.
  if (2 * (pairs.size() + 1) > slots_.size()) Room(pairs.size() + 1);
  const uint32_t h = KeyHash(key);
  const size_t mask = slots_.size() - 1;
  size_t i = h & mask;
  for (; slots_[i].pos1 != 0; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.hash == h && pairs[s.pos1 - 1].K == key) return s.pos1 - 1;
  }
  slots_[i] = {static_cast<uint32_t>(pairs.size() + 1), h};
  // Runs one ahead of the list until the caller appends the pair; before that, a lookup reaching
  // the new slot would read past the end.
  covered_ = pairs.size() + 1;
  return -1;
}

void KeyIndex::Room(size_t n) {
  if (2 * n <= slots_.size()) return;
  size_t size = std::max<size_t>(slots_.size(), 16);
  while (2 * n > size) size *= 2;
  // The keys held are all different: each goes to the first free slot from
  // its stored hash, without reading the pairs again.
  std::vector<Slot> old(size);
  old.swap(slots_);
  const size_t mask = size - 1;
  for (const Slot& s : old) {
    if (s.pos1 == 0) continue;
    size_t i = s.hash & mask;
    while (slots_[i].pos1 != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void KeyIndex::Extend(const std::vector<strkv>& pairs) {
  const size_t n = pairs.size();
  if (covered_ >= n) return;
  Room(n);
  const size_t mask = slots_.size() - 1;
  for (; covered_ < n; ++covered_) {
    const std::string_view key = pairs[covered_].K;
    const uint32_t h = KeyHash(key);
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.pos1 == 0) {
        s = {static_cast<uint32_t>(covered_ + 1), h};
        break;
      }
      // A repeated key: the earlier pair stays the one found.
      if (s.hash == h && pairs[s.pos1 - 1].K == key) break;
    }
  }
}

}  // namespace zubsvalue::internal
