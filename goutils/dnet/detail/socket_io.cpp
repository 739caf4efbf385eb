#include "goutils/dnet/detail/socket_io.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <utility>

#include "goutils/dnet/io_loops.h"
#include "rt/fmt.h"

namespace dnet::detail {

SocketIo::AdoptResult SocketIo::Adopt(asio::io_context& ioc, int fd) {
  dnet::AdoptResult a = AdoptTcpSocket(ioc, fd);
  if (a.err) return {nullptr, a.err};
  return {std::make_shared<SocketIo>(ioc, std::move(a.sock)), {}};
}

SocketIo::SocketIo(asio::io_context& ioc, tcp::socket sock) : ioc_(ioc), sock_(std::move(sock)) {
  boost::system::error_code ec;
  auto r = sock_.remote_endpoint(ec);
  if (!ec) remote_ = EndpointText(r);
  auto l = sock_.local_endpoint(ec);
  if (!ec) local_ = EndpointText(l);
}

void SocketIo::AsyncRead(size_t size, ReadCallback cb) {
  auto self = shared_from_this();
  asio::post(ioc_, [self, size, cb = std::move(cb)]() mutable {
    if (self->closed_) {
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

rt::Error SocketIo::Write(std::string bytes) {
  // The write completes on a loop: waiting for it there would hang the loop.
  if (OnIoLoopThread()) return rt::Error::New("write: called on an I/O loop thread");
  auto p = std::make_shared<Pending>();
  p->data = std::move(bytes);
  auto done = p->done.get_future();
  auto self = shared_from_this();
  asio::post(ioc_, [self, p] {
    if (self->closed_) {
      p->done.set_value(asio::error::bad_descriptor);
      return;
    }
    self->queue_.push_back(p);
    if (!self->writing_) self->StartWrite();
  });
  boost::system::error_code ec = done.get();
  if (!ec) return {};
  return rt::Error::New(SocketErrorText(ec));
}

void SocketIo::StartWrite() {
  if (queue_.empty()) {
    writing_ = false;
    return;
  }
  writing_ = true;
  auto p = queue_.front();
  auto self = shared_from_this();
  asio::async_write(sock_, asio::buffer(p->data), [self, p](const boost::system::error_code& ec, size_t) {
    self->queue_.pop_front();
    p->done.set_value(ec);
    if (ec) {
      // The socket is broken: what waits behind fails the same way.
      self->FailQueued(ec);
      self->writing_ = false;
      return;
    }
    self->StartWrite();
  });
}

void SocketIo::FailQueued(const boost::system::error_code& ec) {
  while (!queue_.empty()) {
    queue_.front()->done.set_value(ec);
    queue_.pop_front();
  }
}

void SocketIo::Shutdown() {
  auto self = shared_from_this();
  asio::post(ioc_, [self] {
    if (self->closed_) return;
    boost::system::error_code ec;
    self->sock_.shutdown(tcp::socket::shutdown_both, ec);
  });
}

void SocketIo::Close() {
  auto self = shared_from_this();
  asio::post(ioc_, [self] {
    if (self->closed_) return;
    self->closed_ = true;
    boost::system::error_code ec;
    self->sock_.shutdown(tcp::socket::shutdown_both, ec);
    self->sock_.close(ec);
    // A write in flight completes with operation_aborted and fails the rest;
    // with none in flight the queue is empty already.
    if (!self->writing_) self->FailQueued(asio::error::bad_descriptor);
  });
}

}  // namespace dnet::detail
