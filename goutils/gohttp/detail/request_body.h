// Request bodies as handlers read them (private to the gohttp package).
//
// A body is either streamed from the connection as the handler reads
// (ConnBody) or was read ahead on the connection's I/O thread before the
// handler ran (AheadBody): whole when it fitted the read-ahead bound, else
// its first bytes followed by the rest from the connection. Bytes read ahead
// are charged to the server's read-ahead budget while they are held.
//
// Thread safety: a body belongs to its request's handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "goutils/gohttp/body.h"
#include "goutils/gohttp/detail/out_bytes.h"

namespace gohttp::detail {

class Conn;

// A buffer of body bytes read ahead, charged to a budget until it goes.
class AheadBuffer {
 public:
  AheadBuffer() = default;
  explicit AheadBuffer(std::shared_ptr<ByteBudget> budget) : budget_(std::move(budget)) {}
  ~AheadBuffer() { Reset(); }
  AheadBuffer(AheadBuffer&& o) noexcept;
  AheadBuffer& operator=(AheadBuffer&& o) noexcept;

  // Makes room for at least `need` bytes in all, growing to `want` bytes
  // (want >= need) when the budget allows; false when the budget has not
  // even `need - Capacity()` bytes left (the buffer is unchanged then).
  bool Grow(size_t need, size_t want);
  // The free room behind the bytes held; Commit(n) adds n bytes written there.
  char* Room() { return data_.get() + len_; }
  size_t RoomSize() const { return cap_ - len_; }
  void Commit(size_t n) { len_ += n; }

  const char* data() const { return data_.get(); }
  size_t size() const { return len_; }
  size_t Capacity() const { return cap_; }
  // Frees the bytes and gives them back to the budget.
  void Reset();

 private:
  std::shared_ptr<ByteBudget> budget_;
  std::unique_ptr<char[]> data_;
  size_t len_ = 0;
  size_t cap_ = 0;
};

// A body streamed from the connection.
class ConnBody : public Body {
 public:
  explicit ConnBody(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  ReadResult Read(char* p, size_t len) override;

 private:
  std::shared_ptr<Conn> conn_;
};

// A body read ahead: its bytes, then, when `rest` is set, what the
// connection still delivers.
class AheadBody : public Body {
 public:
  AheadBody(AheadBuffer bytes, std::shared_ptr<Conn> rest)
      : bytes_(std::move(bytes)), rest_(std::move(rest)) {}
  ReadResult Read(char* p, size_t len) override;

 private:
  AheadBuffer bytes_;
  size_t pos_ = 0;
  std::shared_ptr<Conn> rest_;  // null when the body was read whole
};

}  // namespace gohttp::detail
