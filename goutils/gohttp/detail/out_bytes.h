// Byte budgets and the reply bytes a connection writes (private to the
// gohttp package).
//
// ByteBudget bounds the bytes of one kind that a server holds over all its
// connections at once: request bodies read ahead, and reply bytes not yet
// taken by their clients. OutBytes is a reply on its way out: blocks written
// in order, each charged to the reply budget while it is held and freed as
// soon as the socket has taken it whole. A small reply is one block that
// grows as it is written; once a reply reaches rt::kLargeBlockBytes all its
// blocks are of that size, which the heap maps apart, so the memory of a
// large reply goes back to the system as it is written.
//
//   OutBytes out(budget);
//   if (!out.Append(body)) ...      // the budget is spent: refuse the reply
//   out.Prepend(std::move(head));   // status line and header in front
//   iovec iov[16];  int n = out.Gather(iov, 16);  ...  out.Consume(sent);
//
// Thread safety: ByteBudget may be used from any thread; an OutBytes belongs
// to one thread at a time (the handler's, then the connection's loop).
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

namespace gohttp::detail {

class ByteBudget {
 public:
  explicit ByteBudget(int64_t limit) : limit_(limit) {}
  // Takes n bytes; false (nothing taken) when fewer are left.
  bool Take(int64_t n);
  // Takes n bytes whatever is left (a few bytes of framing).
  void Force(int64_t n) { used_.fetch_add(n); }
  void Give(int64_t n) { used_.fetch_sub(n); }
  int64_t InUse() const { return used_.load(); }
  int64_t Limit() const { return limit_; }

 private:
  const int64_t limit_;
  std::atomic<int64_t> used_{0};
};

class OutBytes {
 public:
  OutBytes() = default;
  // Charged to `budget`; none: nothing is charged.
  explicit OutBytes(std::shared_ptr<ByteBudget> budget) : budget_(std::move(budget)) {}
  ~OutBytes() { Clear(); }
  OutBytes(OutBytes&& o) noexcept;
  OutBytes& operator=(OutBytes&& o) noexcept;
  OutBytes(const OutBytes&) = delete;
  OutBytes& operator=(const OutBytes&) = delete;

  // Appends the bytes; false, with nothing appended, when the budget cannot
  // take the room they need (unless `force`, for framing and for bytes that
  // go out before the handler writes more).
  bool Append(std::string_view data, bool force = false);
  // Puts the bytes in front of the others, charged whatever is left.
  // REQUIRES: nothing was consumed yet.
  void Prepend(std::string_view data);

  // The unsent bytes.
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The first n unsent bytes (fewer when fewer are held).
  std::string Prefix(size_t n) const;
  // Fills up to `max` entries with the unsent bytes in order; the count.
  int Gather(iovec* iov, int max) const;
  // Drops the first n unsent bytes, freeing each block sent whole.
  void Consume(size_t n);
  // Frees every block and gives its bytes back to the budget.
  void Clear();

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    size_t len = 0;
    size_t cap = 0;
  };
  void Charge(size_t n, bool force, bool* ok);

  std::shared_ptr<ByteBudget> budget_;
  std::deque<Block> blocks_;
  size_t sent_ = 0;  // bytes of the first block already sent
  size_t size_ = 0;  // unsent bytes
};

}  // namespace gohttp::detail
