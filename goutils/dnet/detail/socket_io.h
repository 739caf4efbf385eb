// SocketIo: one connected TCP socket placed on an I/O loop (private to dnet).
//
// Reads are asynchronous on the loop's thread, their completions too. Writes
// run on the writer's own thread and never need the loop: a writer sends
// what the socket takes and waits for room on the descriptor itself, so a
// writer never waits for a loop (which may be busy handing events to the
// very threads that write). Writers take turns, so the bytes of two writes
// never interleave. Shutdown may be called from any thread and makes a
// pending read and any waiting write end; Close releases the descriptor on
// the loop once the owner's read chain has ended.
//
// Thread safety: AsyncRead from the owner's read chain (one read at a time);
// Write, Shutdown, Close and the getters from any thread; Write not on a
// loop thread.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "goutils/dnet/sockets.h"
#include "rt/error.h"
#include "rt/time.h"

namespace dnet::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using dnet::EndpointText;
using dnet::SocketErrorText;

// A time stored atomically: Unix nanoseconds, 0 for the zero time.
class AtomicTime {
 public:
  void Store(const rt::Time& t) {
    ns_.store(t.IsZero() ? 0 : t.UnixNano(), std::memory_order_relaxed);
  }
  rt::Time Load() const {
    int64_t ns = ns_.load(std::memory_order_relaxed);
    return ns == 0 ? rt::Time() : rt::Time::Unix(0, ns);
  }

 private:
  std::atomic<int64_t> ns_{0};
};

class SocketIo : public std::enable_shared_from_this<SocketIo> {
 public:
  using ReadCallback = std::function<void(const boost::system::error_code& ec, std::string bytes)>;

  // Takes over the connected descriptor `fd` (closed on failure) and places
  // it on `ioc`; answers null and the error when it cannot.
  struct AdoptResult {
    std::shared_ptr<SocketIo> io;
    rt::Error err;
  };
  static AdoptResult Adopt(asio::io_context& ioc, int fd);

  SocketIo(asio::io_context& ioc, tcp::socket sock);
  SocketIo(const SocketIo&) = delete;
  SocketIo& operator=(const SocketIo&) = delete;

  // Reads once into a fresh buffer of `size` bytes; `cb` gets the bytes read
  // (trimmed) or the error, on the loop's thread.
  void AsyncRead(size_t size, ReadCallback cb);
  // Writes all bytes on the caller's thread, waiting for room as long as
  // the peer does not read, and answers the write error; after Shutdown or
  // Close it fails at once. On a loop thread it answers an error at once
  // instead of blocking the loop.
  rt::Error Write(std::string_view bytes);
  // Shuts both directions down: a pending read ends, writes fail.
  void Shutdown();
  // Shuts the socket down and closes the descriptor on the loop. REQUIRES:
  // the read chain has ended.
  void Close();

  const std::string& RemoteAddr() const { return remote_; }
  const std::string& LocalAddr() const { return local_; }
  asio::io_context& Ioc() { return ioc_; }

 private:
  boost::system::error_code WriteAll(std::string_view bytes);

  asio::io_context& ioc_;
  tcp::socket sock_;  // the loop's thread only
  const int fd_;      // sock_'s descriptor, open while closed_ is false
  std::string remote_;
  std::string local_;
  // Guards the descriptor's life against Shutdown: closed_ is set under it
  // before the descriptor is closed.
  std::mutex fdMu_;
  std::atomic<bool> closed_{false};
  // One writer at a time, held across its waits; the loop takes it before
  // closing the descriptor, once closed_ and the shutdown let writers go.
  std::mutex writeMu_;
};

}  // namespace dnet::detail
