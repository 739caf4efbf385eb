/*
 * Allocates, slices and releases the counted storage behind immutable byte strings. An owning text
 * keeps count and bytes in one block, so one delete frees both; a borrowing text allocates the
 * count alone. Slices add a reference to the same storage, and the last holder frees it.
 */
#include "zubsvalue/text.h"

#include <cstring>
#include <new>

#include "rt/fault.h"

namespace zubsvalue {

Text Text::Copy(std::string_view bytes) {
  Text t;
  if (bytes.empty()) return t;
  // One block: the count, then the bytes.
  void* block = ::operator new(sizeof(Rep) + bytes.size());
  t.rep_ = new (block) Rep();
  char* data = static_cast<char*>(block) + sizeof(Rep);
  std::memcpy(data, bytes.data(), bytes.size());
  t.data_ = data;
  t.size_ = bytes.size();
  return t;
}

Text Text::Allocate(size_t n, char** data) {
  Text t;
  *data = nullptr;
  if (n == 0) return t;
  void* block = ::operator new(sizeof(Rep) + n);
  t.rep_ = new (block) Rep();
  char* bytes = static_cast<char*>(block) + sizeof(Rep);
  t.data_ = bytes;
  t.size_ = n;
  *data = bytes;
  return t;
}

Text Text::Borrow(std::string_view bytes) {
  Text t;
  if (bytes.empty()) return t;
  t.rep_ = new (::operator new(sizeof(Rep))) Rep();
  t.data_ = bytes.data();
  t.size_ = bytes.size();
  return t;
}

Text Text::Slice(size_t pos, size_t n) const {
  // Subtracting after the first test cannot wrap, while `pos + n` could overflow. With 11 bytes,
  // pos 6 and n 5 pass; n 6 faults.
  if (pos > size_ || n > size_ - pos) rt::Panic("zubsvalue::Text::Slice out of range");
  Text t;
  if (n == 0) return t;
  t.rep_ = rep_;
  t.data_ = data_ + pos;
  t.size_ = n;
  t.Retain();
  return t;
}

void Text::Drop() noexcept {
  // The last holder sees a count of 1 and nobody can add to it: free
  // without a locked decrement.
  if (rep_ != nullptr && (rep_->refs.load(std::memory_order_acquire) == 1 ||
                          rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)) {
    rep_->~Rep();
    ::operator delete(static_cast<void*>(rep_));
  }
  rep_ = nullptr;
}

void Text::DropBatch::Flush() noexcept {
  if (pending_ == 0) return;
  // fetch_sub returns the count before the subtraction: 3 pending out of 3 frees the storage, 3
  // out of 5 leaves 2 holders.
  if (rep_->refs.fetch_sub(pending_, std::memory_order_acq_rel) == pending_) {
    rep_->~Rep();
    ::operator delete(static_cast<void*>(rep_));
  }
  rep_ = nullptr;
  pending_ = 0;
}

}  // namespace zubsvalue
