#include "goutils/dnet/detail/socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <utility>

#include "goutils/dnet/io_loops.h"
#include "rt/fmt.h"

namespace dnet::detail {

namespace {

// How long a writer waits for room before it looks at the close flag again
// (a shutdown wakes it at once; this only bounds a missed wake-up).
constexpr int kWriteWaitMs = 200;

}  // namespace

SocketIo::AdoptResult SocketIo::Adopt(asio::io_context& ioc, int fd) {
  dnet::AdoptResult a = AdoptTcpSocket(ioc, fd);
  if (a.err) return {nullptr, a.err};
  return {std::make_shared<SocketIo>(ioc, std::move(a.sock)), {}};
}

SocketIo::SocketIo(asio::io_context& ioc, tcp::socket sock)
    : ioc_(ioc), sock_(std::move(sock)), fd_(sock_.native_handle()) {
  boost::system::error_code ec;
  auto r = sock_.remote_endpoint(ec);
  if (!ec) remote_ = EndpointText(r);
  auto l = sock_.local_endpoint(ec);
  if (!ec) local_ = EndpointText(l);
}

void SocketIo::AsyncRead(size_t size, ReadCallback cb) {
  auto self = shared_from_this();
  asio::post(ioc_, [self, size, cb = std::move(cb)]() mutable {
    if (self->closed_.load()) {
      cb(asio::error::bad_descriptor, {});
      return;
    }
    auto buf = std::make_shared<std::string>(size, '\0');
    self->sock_.async_read_some(
        asio::buffer(buf->data(), buf->size()),
        [self, buf, cb = std::move(cb)](const boost::system::error_code& ec, size_t n) {
          if (ec) {
            cb(ec, {});
            return;
          }
          buf->resize(n);
          cb(ec, std::move(*buf));
        });
  });
}

rt::Error SocketIo::Write(std::string_view bytes) {
  // A write may wait for the peer: waiting on a loop would hold up its
  // other sockets.
  if (OnIoLoopThread()) return rt::Error::New("write: called on an I/O loop thread");
  boost::system::error_code ec;
  {
    std::lock_guard lock(writeMu_);
    ec = WriteAll(bytes);
  }
  if (!ec) return {};
  return rt::Error::New(SocketErrorText(ec));
}

boost::system::error_code SocketIo::WriteAll(std::string_view bytes) {
  size_t off = 0;
  for (;;) {
    // Once closed_ is set the descriptor may be closed as soon as this
    // writer lets go of writeMu_; until then it stays open.
    if (closed_.load()) return asio::error::bad_descriptor;
    if (off == bytes.size()) return {};
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) return {e, boost::system::system_category()};
    // The peer is not reading: wait for room (or a shutdown, or an error,
    // which the next send reports).
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, kWriteWaitMs);
  }
}

void SocketIo::Shutdown() {
  std::lock_guard lock(fdMu_);
  if (closed_.load()) return;
  ::shutdown(fd_, SHUT_RDWR);
}

void SocketIo::Close() {
  {
    std::lock_guard lock(fdMu_);
    if (closed_.load()) return;
    closed_.store(true);
    // A writer waiting for room wakes and fails.
    ::shutdown(fd_, SHUT_RDWR);
  }
  auto self = shared_from_this();
  asio::post(ioc_, [self] {
    // A writer still in a send leaves at once (closed_, the shutdown).
    std::lock_guard lock(self->writeMu_);
    boost::system::error_code ec;
    self->sock_.close(ec);
  });
}

}  // namespace dnet::detail
