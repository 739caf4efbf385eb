/*
 * Holds body bytes read ahead under a budget and serves them to the handler before those the
 * connection still delivers. A move zeroes the source's capacity, so a charge is given back once,
 * by the Reset of the buffer that ends up holding it.
 */
#include "goutils/gohttp/detail/request_body.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "goutils/gohttp/detail/conn.h"

namespace gohttp::detail {

AheadBuffer::AheadBuffer(AheadBuffer&& o) noexcept
    : budget_(std::move(o.budget_)),
      data_(std::move(o.data_)),
      len_(std::exchange(o.len_, 0)),
      cap_(std::exchange(o.cap_, 0)) {}

AheadBuffer& AheadBuffer::operator=(AheadBuffer&& o) noexcept {
  if (this != &o) {
    Reset();
    budget_ = std::move(o.budget_);
    data_ = std::move(o.data_);
    len_ = std::exchange(o.len_, 0);
    cap_ = std::exchange(o.cap_, 0);
  }
  return *this;
}

bool AheadBuffer::Grow(size_t need, size_t want) {
  if (need <= cap_) return true;
  size_t cap = want;
  if (!budget_->Take(static_cast<int64_t>(cap - cap_))) {
    // The generous size did not fit, so the bare need is tried: at capacity 4096 with need 5000
    // and want 8192, the first request is for 4096 more, the second for 904.
    cap = need;
    if (!budget_->Take(static_cast<int64_t>(cap - cap_))) return false;
  }
  auto grown = std::make_unique_for_overwrite<char[]>(cap);
  if (len_ > 0) std::memcpy(grown.get(), data_.get(), len_);
  data_ = std::move(grown);
  cap_ = cap;
  return true;
}

void AheadBuffer::Reset() {
  // A default-made buffer has no budget; its zero capacity keeps this from using the null pointer.
  if (cap_ > 0) budget_->Give(static_cast<int64_t>(cap_));
  data_.reset();
  len_ = cap_ = 0;
}

ReadResult ConnBody::Read(char* p, size_t len) { return conn_->ReadBody(p, len); }

ReadResult AheadBody::Read(char* p, size_t len) {
  if (len == 0) return {0, {}};
  if (pos_ < bytes_.size()) {
    size_t n = std::min(len, bytes_.size() - pos_);
    std::memcpy(p, bytes_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  if (rest_ == nullptr) return {0, ErrEOF()};
  return rest_->ReadBody(p, len);
}

}  // namespace gohttp::detail
