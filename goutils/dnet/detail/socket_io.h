// SocketIo: one connected TCP socket placed on an I/O loop (private to dnet).
//
// Every operation on the socket runs on its loop's thread: reads are
// asynchronous with the completion on the loop; writes from any other thread
// are queued to the loop and written one at a time in queue order (so the
// bytes of two writes never interleave) while the writer waits for its own.
// Shutdown may be called from any thread and makes a pending read end;
// Close releases the descriptor on the loop once the owner's read chain has
// ended.
//
// Thread safety: AsyncRead from the owner's read chain (one read at a time);
// Write, Shutdown, Close and the getters from any thread; Write not on a
// loop thread.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <string>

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
  void Store(const rt::Time& t) { ns_.store(t.IsZero() ? 0 : t.UnixNano(), std::memory_order_relaxed); }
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
  // Writes all bytes and waits until they are written; answers the write
  // error; on a loop thread it answers an error at once instead of
  // blocking the loop.
  rt::Error Write(std::string bytes);
  // Shuts both directions down: a pending read ends, writes fail.
  void Shutdown();
  // Closes the descriptor (on the loop); queued writes fail.
  void Close();

  const std::string& RemoteAddr() const { return remote_; }
  const std::string& LocalAddr() const { return local_; }
  asio::io_context& Ioc() { return ioc_; }

 private:
  struct Pending {
    std::string data;
    std::promise<boost::system::error_code> done;
  };
  // Loop side.
  void StartWrite();
  void FailQueued(const boost::system::error_code& ec);

  asio::io_context& ioc_;
  tcp::socket sock_;  // the loop's thread only
  std::string remote_;
  std::string local_;
  std::deque<std::shared_ptr<Pending>> queue_;  // the loop's thread only
  bool writing_ = false;                        // the loop's thread only
  bool closed_ = false;                         // the loop's thread only
};

}  // namespace dnet::detail
