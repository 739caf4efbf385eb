// Text: an immutable byte string shared by reference count, the storage of
// text and byte payloads of value-tree nodes.
//
// A Text either owns a copy of its bytes (one allocation) or borrows the
// caller's buffer; slices share the storage of the text they come from, so a
// reader can cut every string of a document out of one buffer without
// copying:
//
//   zubsvalue::Text t = zubsvalue::Text::Copy("hello world");
//   zubsvalue::Text w = t.Slice(6, 5);      // "world", same storage
//
// Thread safety: immutable; copies may be used and dropped on any thread
// (the count is atomic). A borrowed buffer must stay alive and unchanged as
// long as any Text refers to it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace zubsvalue {
namespace internal {
class JsonReader;
}

class Text {
 public:
  Text() noexcept = default;
  // A text owning a copy of the bytes; the empty text allocates nothing.
  static Text Copy(std::string_view bytes);
  // A text referring to the caller's bytes without copying them.
  static Text Borrow(std::string_view bytes);
  // A text owning `n` new bytes for the caller to fill through *data (set
  // to null for n == 0, which gives the empty text). The caller writes a
  // range of bytes before any slice of that range is read or handed on, and
  // never rewrites bytes a slice covers; readers use this to copy many short
  // strings into one block.
  static Text Allocate(size_t n, char** data);

  Text(const Text& o) noexcept : rep_(o.rep_), data_(o.data_), size_(o.size_) { Retain(); }
  Text(Text&& o) noexcept
      : rep_(std::exchange(o.rep_, nullptr)),
        data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)) {}
  Text& operator=(Text o) noexcept {
    swap(o);
    return *this;
  }
  ~Text() {
    if (rep_ != nullptr) Drop();
  }

  void swap(Text& o) noexcept {
    std::swap(rep_, o.rep_);
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
  }

  std::string_view view() const { return {data_, size_}; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The bytes [pos, pos+n) sharing this text's storage.
  // REQUIRES: pos + n <= size() (a fault otherwise).
  Text Slice(size_t pos, size_t n) const;

  // True when both refer to the same storage (neither empty).
  bool SharesStorageWith(const Text& o) const { return rep_ != nullptr && rep_ == o.rep_; }

 private:
  // The reader cuts thousands of strings out of one block: it reserves
  // references in batches (one atomic add) and hands them to its slices.
  friend class internal::JsonReader;
  // REQUIRES: a non-empty text.
  void RetainMany(uint32_t k) const { rep_->refs.fetch_add(k, std::memory_order_relaxed); }
  // Gives back reserved references. REQUIRES: the caller still holds this
  // text, so the count cannot reach zero here.
  void ReleaseMany(uint32_t k) const { rep_->refs.fetch_sub(k, std::memory_order_release); }
  // Slice taking over one reserved reference instead of adding one.
  Text SliceReserved(size_t pos, size_t n) const {
    Text t;
    t.rep_ = rep_;
    t.data_ = data_ + pos;
    t.size_ = n;
    return t;
  }

  struct Rep {
    std::atomic<uint32_t> refs{1};
  };

  void Retain() const {
    if (rep_) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void Drop() noexcept;

  Rep* rep_ = nullptr;
  const char* data_ = nullptr;
  size_t size_ = 0;

 public:
  // Empties texts one after another and gives their references back with
  // one atomic operation per run of texts sharing a storage (the strings a
  // reader cut from one block), instead of one per text. What is still
  // pending goes back when the batch is destroyed.
  class DropBatch {
   public:
    DropBatch() = default;
    DropBatch(const DropBatch&) = delete;
    DropBatch& operator=(const DropBatch&) = delete;
    ~DropBatch() { Flush(); }

    // Empties `t`, its reference now pending in the batch.
    void Add(Text& t) noexcept {
      if (t.rep_ == nullptr) return;
      if (t.rep_ != rep_) {
        Flush();
        rep_ = t.rep_;
      }
      ++pending_;
      t.rep_ = nullptr;
      t.data_ = nullptr;
      t.size_ = 0;
    }
    // Gives the pending references back now.
    void Flush() noexcept;

   private:
    Rep* rep_ = nullptr;
    uint32_t pending_ = 0;
  };
};

}  // namespace zubsvalue
