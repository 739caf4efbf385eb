#include "zubsvalue/tree_builder.h"

#include <algorithm>
#include <cstring>
#include <functional>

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

namespace {

size_t KeyHash(std::string_view key) { return std::hash<std::string_view>{}(key); }

// One of 128 filter bits, from the key's length and outer bytes.
unsigned FilterBit(std::string_view key) {
  uint64_t h = key.size();
  if (!key.empty()) {
    h = h * 31 + static_cast<unsigned char>(key.front());
    h = h * 31 + static_cast<unsigned char>(key.back());
    if (key.size() > 2) h = h * 31 + static_cast<unsigned char>(key[key.size() / 2]);
  }
  return static_cast<unsigned>((h * 0x9E3779B97F4A7C15ULL) >> 57);
}

}  // namespace

void ObjectFill::Insert(size_t pos) {
  const size_t mask = table_.size() - 1;
  for (size_t i = KeyHash(pairs_[pos].K) & mask;; i = (i + 1) & mask) {
    if (table_[i] == 0) {
      table_[i] = static_cast<uint32_t>(pos + 1);
      return;
    }
  }
}

void ObjectFill::Rehash(size_t size) {
  table_.assign(size, 0);
  for (size_t pos = 0; pos < pairs_.size(); ++pos) Insert(pos);
}

void ObjectFill::Set(std::string_view key, ValueRef v) {
  if (!v) v = NullValue();
  const size_t n = pairs_.size();
  if (n < kLinear) {
    const unsigned bit = FilterBit(key);
    uint64_t& word = filter_[bit >> 6];
    const uint64_t flag = uint64_t{1} << (bit & 63);
    if (word & flag) {
      for (strkv& kv : pairs_) {
        if (kv.K == key) {
          kv.V = std::move(v);
          return;
        }
      }
    }
    word |= flag;
    pairs_.emplace_back(key, std::move(v));
    if (n + 1 == kLinear) Rehash(4 * kLinear);
    return;
  }
  const size_t mask = table_.size() - 1;
  for (size_t i = KeyHash(key) & mask; table_[i] != 0; i = (i + 1) & mask) {
    strkv& kv = pairs_[table_[i] - 1];
    if (kv.K == key) {
      kv.V = std::move(v);
      return;
    }
  }
  pairs_.emplace_back(key, std::move(v));
  if (2 * pairs_.size() > table_.size()) {
    Rehash(2 * table_.size());
  } else {
    Insert(pairs_.size() - 1);
  }
}

}  // namespace zubsvalue::internal
