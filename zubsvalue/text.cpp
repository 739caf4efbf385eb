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

Text Text::Borrow(std::string_view bytes) {
  Text t;
  if (bytes.empty()) return t;
  t.rep_ = new (::operator new(sizeof(Rep))) Rep();
  t.data_ = bytes.data();
  t.size_ = bytes.size();
  return t;
}

Text Text::Slice(size_t pos, size_t n) const {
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
  if (rep_ && rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    rep_->~Rep();
    ::operator delete(static_cast<void*>(rep_));
  }
  rep_ = nullptr;
}

}  // namespace zubsvalue
