// GatedSocket: the next layer of a server connection's Beast stream
// (private to PrjHttpWs). Reads go straight to the TCP socket; what the
// stream writes by itself (the handshake's answer, pongs, close frames) is
// handed to the connection's write queue, which also writes the data frames,
// some of them from the sender's own thread, so that no two writes ever
// interleave on the wire. Once the stream's close frame is queued, or the
// stream is about to close the socket itself (teardown), the queue writes
// no more data frames.
//
// Thread safety: as the stream's next layer, on the connection's loop only.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace prjhttpws::detail {

// Where a GatedSocket hands the stream's own writes.
class StreamWriteSink {
 public:
  using RawDone = std::function<void(const boost::system::error_code& ec, size_t n)>;
  // Loop only: writes `bytes` whole behind what is queued; `done` runs once,
  // with all bytes or an error.
  virtual void QueueStreamWrite(std::string bytes, RawDone done) = 0;
  // Loop only: the stream is about to close the socket itself.
  virtual void StreamTearsDown() = 0;

 protected:
  ~StreamWriteSink() = default;
};

class GatedSocket {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using next_layer_type = socket_type;

  explicit GatedSocket(socket_type sock) : sock_(std::move(sock)) {}

  // Set once, before the stream is used.
  void SetSink(StreamWriteSink* sink) { sink_ = sink; }
  StreamWriteSink* Sink() const { return sink_; }

  executor_type get_executor() { return sock_.get_executor(); }
  socket_type& next_layer() { return sock_; }
  const socket_type& next_layer() const { return sock_; }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return sock_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  // The bytes are copied into the queue and reported written in full once
  // they are (the handler runs through the socket's executor, never
  // inline).
  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    auto ex = sock_.get_executor();
    sink_->QueueStreamWrite(boost::beast::buffers_to_string(buffers),
                            [h, ex](const boost::system::error_code& ec, size_t n) {
                              boost::asio::post(
                                  ex, boost::beast::bind_front_handler(std::move(*h), ec, n));
                            });
  }

 private:
  socket_type sock_;
  StreamWriteSink* sink_ = nullptr;
};

// Found by the stream through argument-dependent lookup.
inline void teardown(boost::beast::role_type role, GatedSocket& s, boost::system::error_code& ec) {
  if (s.Sink()) s.Sink()->StreamTearsDown();
  boost::beast::websocket::teardown(role, s.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, GatedSocket& s, TeardownHandler&& handler) {
  if (s.Sink()) s.Sink()->StreamTearsDown();
  boost::beast::websocket::async_teardown(role, s.next_layer(),
                                          std::forward<TeardownHandler>(handler));
}

}  // namespace prjhttpws::detail
