// WsConnImpl: WsConn over a Beast websocket stream, plain or TLS (private
// to PrjHttpWs). All stream work runs on the connection's loop; the members
// marked "loop" are used there only.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "MyProj/PrjHttpWs/ws_conn.h"
#include "goutils/gohttp/request.h"
#include "goutils/dnet/io_loops.h"
#include "goutils/dnet/sockets.h"

namespace prjhttpws::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<asio::ssl::stream<tcp::socket>>;

// The error texts of a broken connection: "EOF" for a close frame or the
// peer's end of stream.
std::string WsErrorText(const boost::system::error_code& ec);
// "websocket: frame written on an I/O loop thread" and the like.
rt::Error LoopThreadError(const char* what);
// "发送队列已满": an asynchronous write refused by a full queue.
rt::Error QueueFullError();

template <class Ws>
class WsConnImpl final : public WsConn, public std::enable_shared_from_this<WsConnImpl<Ws>> {
 public:
  template <class... A>
  explicit WsConnImpl(asio::io_context& ioc, A&&... args) : ioc_(ioc), ws_(std::forward<A>(args)...) {
    ws_.auto_fragment(false);
    ws_.read_message_max(kReadMessageMax);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    // The callback lives in ws_, a member: it cannot outlive this.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) {
      std::function<void()> fn;
      {
        std::lock_guard lock(controlMu_);
        fn = onControl_;
      }
      if (fn) fn();
    });
  }

  // Loop only.
  Ws& ws() { return ws_; }
  asio::io_context& ioc() { return ioc_; }
  void SetRemote(std::string r) { remote_ = std::move(r); }

  rt::Error WriteFrame(int type, std::string bytes) override {
    if (rt::Error e = CheckType(type)) return e;
    if (dnet::OnIoLoopThread()) return LoopThreadError("frame written");
    auto done = std::make_shared<std::promise<boost::system::error_code>>();
    auto f = done->get_future();
    Enqueue(type, std::move(bytes), false, [done](const boost::system::error_code& ec) { done->set_value(ec); });
    boost::system::error_code ec = f.get();
    if (!ec) return {};
    return rt::Error::New(WsErrorText(ec));
  }

  void AsyncWriteFrame(int type, std::string bytes, WriteCallback done) override {
    if (rt::Error e = CheckType(type)) {
      if (done) done(e);
      return;
    }
    Enqueue(type, std::move(bytes), true, [done = std::move(done)](const boost::system::error_code& ec) {
      if (!done) return;
      if (ec == kQueueFull) {
        done(QueueFullError());
      } else {
        done(ec ? rt::Error::New(WsErrorText(ec)) : rt::Error());
      }
    });
  }

  void AsyncRead(ReadCallback cb) override {
    auto self = this->shared_from_this();
    asio::post(ioc_, [self, cb = std::move(cb)]() mutable {
      if (self->closed_) {
        cb(WsMessage{0, {}, rt::Error::New(WsErrorText(asio::error::operation_aborted))});
        return;
      }
      self->ws_.async_read(self->rbuf_, [self, cb = std::move(cb)](const boost::system::error_code& ec,
                                                                    size_t) {
        WsMessage m;
        if (ec) {
          m.err = rt::Error::New(WsErrorText(ec));
        } else {
          m.type = self->ws_.got_text() ? kTextMessage : kBinaryMessage;
          m.data = beast::buffers_to_string(self->rbuf_.data());
        }
        self->rbuf_.consume(self->rbuf_.size());
        cb(std::move(m));
      });
    });
  }

  void Close() override {
    auto self = this->shared_from_this();
    asio::post(ioc_, [self] { self->CloseNow(); });
  }

  // Loop only.
  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    // A write in flight fails with operation_aborted and fails the rest.
    if (!writing_) FailQueued(asio::error::operation_aborted);
  }

  void SetOnControl(std::function<void()> fn) override {
    std::lock_guard lock(controlMu_);
    onControl_ = std::move(fn);
  }

  std::string RemoteAddr() const override { return remote_; }

 private:
  struct Pending {
    int type = 0;
    std::string data;
    std::function<void(const boost::system::error_code&)> done;
  };

  // The error code a full queue answers with (mapped to QueueFullError).
  static constexpr auto kQueueFull = boost::system::errc::no_buffer_space;

  static rt::Error CheckType(int type) {
    if (type == kTextMessage || type == kBinaryMessage || type == kPingMessage) return {};
    return rt::Error::New("websocket: unsupported frame type " + std::to_string(type));
  }

  // Queues a frame on the loop; `bounded` frames are refused while
  // kMaxQueuedFrames wait already.
  void Enqueue(int type, std::string data, bool bounded,
               std::function<void(const boost::system::error_code&)> done) {
    auto p = std::make_shared<Pending>();
    p->type = type;
    p->data = std::move(data);
    p->done = std::move(done);
    auto self = this->shared_from_this();
    asio::post(ioc_, [self, p, bounded] {
      if (self->closed_) {
        p->done(asio::error::operation_aborted);
        return;
      }
      if (bounded && self->queue_.size() >= kMaxQueuedFrames) {
        p->done(boost::system::errc::make_error_code(kQueueFull));
        return;
      }
      self->queue_.push_back(p);
      if (!self->writing_) self->StartWrite();
    });
  }

  // Loop only: writes the queue's front, then the next.
  void StartWrite() {
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    auto p = queue_.front();
    auto self = this->shared_from_this();
    auto after = [self, p](const boost::system::error_code& ec) {
      self->queue_.pop_front();
      p->done(ec);
      if (ec) {
        self->FailQueued(ec);
        self->writing_ = false;
        return;
      }
      self->StartWrite();
    };
    if (p->type == kPingMessage) {
      websocket::ping_data payload(p->data.substr(0, websocket::ping_data::static_capacity));
      ws_.async_ping(payload, after);
      return;
    }
    ws_.text(p->type == kTextMessage);
    ws_.async_write(asio::buffer(p->data),
                    [after](const boost::system::error_code& ec, size_t) { after(ec); });
  }

  void FailQueued(const boost::system::error_code& ec) {
    while (!queue_.empty()) {
      auto p = std::move(queue_.front());
      queue_.pop_front();
      p->done(ec);
    }
  }

  asio::io_context& ioc_;
  Ws ws_;                                       // loop
  beast::flat_buffer rbuf_;                     // loop
  std::deque<std::shared_ptr<Pending>> queue_;  // loop
  bool writing_ = false;                        // loop
  bool closed_ = false;                         // loop
  std::string remote_;                          // set before the connection is shared
  std::mutex controlMu_;
  std::function<void()> onControl_;  // guarded by controlMu_
};

// Completes the server side of the opening handshake on a taken-over
// connection. `buffered` are bytes the HTTP server had read past the
// request's header. `done` runs on the connection's loop with the
// connection, or with the error (the socket then closed).
using AcceptDone = std::function<void(WsConnPtr conn, rt::Error err)>;
void AcceptUpgrade(int fd, std::string buffered, const gohttp::Request& r, AcceptDone done);

}  // namespace prjhttpws::detail
