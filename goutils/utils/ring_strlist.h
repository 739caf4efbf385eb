// RingStrlist: a fixed ring of text slots with a write index. Each write
// fills the next slot, wrapping from the last slot to the first and so
// overwriting the oldest text; CheckWrite moves a text already in the ring to
// the newest place instead of writing it twice. The empty text stands for a
// slot that holds nothing.
//
// Ring order: the slots read from the write index on (the oldest), wrapping
// past the last slot, up to the slot before the write index (the newest).
//
//   utils::RingStrlist users(20);
//   users.CheckWrite("alice"); int age = users.IndexLastWrite("alice");  // 0: newest
//
// Thread safety: every method may be called from any thread (one
// reader/writer lock per ring; SlotN needs none).
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace utils {

class RingStrlist {
 public:
  // A ring of slot_n empty slots with the write index on slot 0.
  // REQUIRES: slot_n >= 1 (a ring without slots raises a fault).
  explicit RingStrlist(int slot_n);

  int SlotN() const { return slot_n_; }
  // Every slot becomes the empty text; the write index stays.
  void Reset();
  // All slots in ring order joined by the separator (empty slots give empty
  // fields).
  std::string Join(std::string_view sep) const;
  // The index of the newest slot (the one before the write index).
  int GetLastWriteIdx() const;
  // Puts the text into the slot at the write index and advances the index.
  void WriteVal(std::string_view text);
  // Moves the text to the newest place when a slot holds it (Move2Last),
  // otherwise writes it (WriteVal).
  void CheckWrite(std::string_view text);
  // The index of the first slot holding the text; -1 when none does.
  int Index(std::string_view text) const;
  // How many writes ago the text was written: 0 for the newest slot, 1 for
  // the one before it...; -1 when no slot holds it.
  int IndexLastWrite(std::string_view text) const;
  // The write index becomes n modulo the slot count.
  // REQUIRES: n >= 0 (a negative n raises a fault).
  void MoveWriteIdx(int n);
  // Makes the text the newest, the other texts keeping their ring order;
  // false when no slot holds it.
  bool Move2Last(std::string_view text);
  // Takes the text out, the other texts keeping their ring order; the slot at
  // the write index is then empty. False when no slot holds it.
  bool Remove(std::string_view text);

  // The slots by index and the write index, for inspection.
  std::vector<std::string> Slots() const;
  int WriteIdx() const;

 private:
  // REQUIRES: lk_ held (any mode).
  int IndexLocked(std::string_view text) const;
  int LastLocked() const { return writeidx_ == 0 ? slot_n_ - 1 : writeidx_ - 1; }
  // REQUIRES: lk_ held for writing.
  bool Move2LastLocked(std::string_view text);
  void WriteLocked(std::string_view text);

  mutable std::shared_mutex lk_;
  int writeidx_ = 0;              // guarded by lk_; also the oldest slot
  const int slot_n_;              // never changes
  std::vector<std::string> lst_;  // guarded by lk_; slot_n_ entries
};

}  // namespace utils
