/*
 * Keeps texts in a fixed vector used as a ring, where writeidx_ marks both the next slot to write
 * and the oldest one. Moving or removing a text shifts only slots between it and the write index,
 * and the side it lies on decides the direction, so the others keep their order. The Locked
 * helpers expect the lock to be held, since a thread must not lock a std::shared_mutex it already
 * owns.
 */
#include "goutils/utils/ring_strlist.h"

#include <mutex>

#include "rt/fault.h"
#include "rt/fmt.h"

namespace utils {

namespace {

int CheckedSlotCount(int slot_n) {
  if (slot_n < 1) rt::Panic(rt::Sprintf("RingStrlist: slot count %d, at least 1 needed", slot_n));
  return slot_n;
}

}  // namespace

// slot_n_ is declared before lst_, so the check runs before the cast; a negative count would
// otherwise turn into a huge size.
RingStrlist::RingStrlist(int slot_n)
    : slot_n_(CheckedSlotCount(slot_n)), lst_(static_cast<size_t>(slot_n)) {}

void RingStrlist::Reset() {
  std::unique_lock lock(lk_);
  for (std::string& s : lst_) s.clear();
}

std::string RingStrlist::Join(std::string_view sep) const {
  std::shared_lock lock(lk_);
  std::string out;
  for (int k = 0; k < slot_n_; ++k) {
    if (k > 0) out += sep;
    // With 3 slots and write index 1, the slots are read as 1, 2, 0.
    out += lst_[static_cast<size_t>((writeidx_ + k) % slot_n_)];
  }
  return out;
}

int RingStrlist::GetLastWriteIdx() const {
  std::shared_lock lock(lk_);
  return LastLocked();
}

void RingStrlist::WriteLocked(std::string_view text) {
  lst_[static_cast<size_t>(writeidx_)] = std::string(text);
  writeidx_ = (writeidx_ + 1) % slot_n_;
}

void RingStrlist::WriteVal(std::string_view text) {
  std::unique_lock lock(lk_);
  WriteLocked(text);
}

void RingStrlist::CheckWrite(std::string_view text) {
  std::unique_lock lock(lk_);
  // Search and write share one hold of the lock, so two threads bringing the same new text cannot
  // both write it.
  if (!Move2LastLocked(text)) WriteLocked(text);
}

int RingStrlist::IndexLocked(std::string_view text) const {
  // Goes by slot index, not ring order, so a text held twice gives its lowest index.
  for (int i = 0; i < slot_n_; ++i) {
    if (lst_[static_cast<size_t>(i)] == text) return i;
  }
  return -1;
}

int RingStrlist::Index(std::string_view text) const {
  std::shared_lock lock(lk_);
  return IndexLocked(text);
}

int RingStrlist::IndexLastWrite(std::string_view text) const {
  std::shared_lock lock(lk_);
  int i = IndexLocked(text);
  if (i < 0) return -1;
  int last = LastLocked();
  // A slot above the newest one was written before the wrap: with 3 slots and last 0, slot 2 gives
  // 0 + 3 - 2 = 1.
  return i <= last ? last - i : last + slot_n_ - i;
}

void RingStrlist::MoveWriteIdx(int n) {
  if (n < 0) rt::Panic(rt::Sprintf("RingStrlist: negative write index %d", n));
  std::unique_lock lock(lk_);
  writeidx_ = n % slot_n_;
}

bool RingStrlist::Move2LastLocked(std::string_view text) {
  int i = IndexLocked(text);
  if (i < 0) return false;
  const int w = writeidx_;
  auto slot = [this](int k) -> std::string& { return lst_[static_cast<size_t>(k)]; };
  // Tested before the newest slot, because in a ring of one slot both are the same.
  if (i == w) {
    // The oldest slot becomes the newest by moving the write index past it.
    writeidx_ = (w + 1) % slot_n_;
  } else if (i == LastLocked()) {
    // Already the newest.
  } else if (i < w) {
    // The slots after i up to w - 1 hold newer texts; they move down one and the text takes w - 1,
    // so the write index stays.
    std::string moved = std::move(slot(i));
    for (int k = i + 1; k <= w - 1; ++k) slot(k - 1) = std::move(slot(k));
    slot(w - 1) = std::move(moved);
  } else {
    // The slots from w to i - 1 hold older texts and move up one. With 5 slots holding 0 to 4, w 2
    // and i 3, "2" goes to slot 3, "3" to slot 2, and the index becomes 3: order 2 4 0 1 3.
    std::string moved = std::move(slot(i));
    for (int k = i - 1; k >= w; --k) slot(k + 1) = std::move(slot(k));
    slot(w) = std::move(moved);
    writeidx_ = (w + 1) % slot_n_;
  }
  return true;
}

bool RingStrlist::Move2Last(std::string_view text) {
  std::unique_lock lock(lk_);
  return Move2LastLocked(text);
}

bool RingStrlist::Remove(std::string_view text) {
  std::unique_lock lock(lk_);
  int i = IndexLocked(text);
  if (i < 0) return false;
  const int w = writeidx_;
  auto slot = [this](int k) -> std::string& { return lst_[static_cast<size_t>(k)]; };
  if (i == w) {
    slot(i).clear();
  } else if (i == LastLocked()) {
    slot(i).clear();
    writeidx_ = i;
  } else if (i < w) {
    // The gap travels up to w - 1 and the index steps back onto it, so the next write fills it. As
    // i < w, w - 1 is never negative.
    for (int k = i + 1; k <= w - 1; ++k) slot(k - 1) = std::move(slot(k));
    writeidx_ = w - 1;
    slot(writeidx_).clear();
  } else {
    // The older texts move up one, highest first so that none is overwritten, and the gap lands on
    // the write index.
    for (int k = i - 1; k >= w; --k) slot(k + 1) = std::move(slot(k));
    slot(w).clear();
  }
  return true;
}

std::vector<std::string> RingStrlist::Slots() const {
  std::shared_lock lock(lk_);
  return lst_;
}

int RingStrlist::WriteIdx() const {
  std::shared_lock lock(lk_);
  return writeidx_;
}

}  // namespace utils
