#include "zubsvalue/tree_builder.h"

#include <algorithm>
#include <cstring>

namespace zubsvalue::internal {
namespace {

// Texts up to a quarter of this size are packed into blocks of this size;
// longer ones get a text of their own.
constexpr size_t kBlockBytes = 4096;
constexpr size_t kOwnTextAbove = kBlockBytes / 4;

}  // namespace

Text TextSource::Take(std::string_view bytes) {
  if (bytes.empty()) return Text();
  if (!share_) return Copy(bytes);
  if (borrowed_.empty()) borrowed_ = Text::Borrow(input_);
  return borrowed_.Slice(static_cast<size_t>(bytes.data() - input_.data()), bytes.size());
}

Text TextSource::Copy(std::string_view bytes) {
  const size_t n = bytes.size();
  if (n > kOwnTextAbove) return Text::Copy(bytes);
  if (n > block_.size() - block_used_) {
    // Texts still to come lie in what is left of the input, so a short
    // input does not take a whole block.
    const size_t left = input_.size() - static_cast<size_t>(bytes.data() - input_.data());
    block_ = Text::Allocate(std::max(n, std::min(kBlockBytes, left)), &block_data_);
    block_used_ = 0;
  }
  std::memcpy(block_data_ + block_used_, bytes.data(), n);
  Text t = block_.Slice(block_used_, n);
  block_used_ += n;
  return t;
}

int64_t ObjectFill::Find(std::string_view key) {
  if (count_ <= kLinear) {
    for (size_t i = 0; i < count_; ++i) {
      if (first_[i] == key) return static_cast<int64_t>(i);
    }
    return -1;
  }
  const auto it = index_.find(key);
  return it == index_.end() ? -1 : static_cast<int64_t>(it->second);
}

void ObjectFill::Set(std::string_view key, ValueRef v) {
  if (!v) v = NullValue();
  const int64_t at = Find(key);
  if (at >= 0) {
    pairs_[static_cast<size_t>(at)].V = std::move(v);
    return;
  }
  if (count_ < kLinear) {
    first_[count_] = key;
  } else {
    if (count_ == kLinear) {
      index_.reserve(2 * kLinear);
      for (size_t i = 0; i < kLinear; ++i) index_.emplace(first_[i], i);
    }
    index_.emplace(key, count_);
  }
  ++count_;
  pairs_.emplace_back(key, std::move(v));
}

}  // namespace zubsvalue::internal
