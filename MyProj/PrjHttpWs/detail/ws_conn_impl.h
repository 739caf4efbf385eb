// WsConnImpl: WsConn over a Beast websocket stream, plain or TLS (private
// to PrjHttpWs). All stream work runs on the connection's loop; the members
// marked "loop" are used there only.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "MyProj/PrjHttpWs/ws_conn.h"
#include "goutils/dnet/io_loops.h"
#include "goutils/dnet/sockets.h"
#include "goutils/gohttp/request.h"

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
// The limits of a connection made now (SetWriteLimitsForTest).
WriteLimits CurrentWriteLimits();

template <class Ws>
class WsConnImpl final : public WsConn, public std::enable_shared_from_this<WsConnImpl<Ws>> {
 public:
  template <class... A>
  explicit WsConnImpl(asio::io_context& ioc, A&&... args)
      : ioc_(ioc), ws_(std::forward<A>(args)...), limits_(CurrentWriteLimits()), writeTimer_(ioc) {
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

  void AsyncWriteFrame(int type, FrameBytes bytes, WriteCallback done) override {
    if (rt::Error e = CheckType(type, bytes)) {
      if (done) done(e);
      return;
    }
    auto self = this->shared_from_this();
    asio::post(ioc_, [self, type, bytes = std::move(bytes), done = std::move(done)]() mutable {
      self->Push(type, std::move(bytes), std::move(done));
    });
  }

  size_t QueuedBytes() const override { return queuedBytesShown_.load(std::memory_order_relaxed); }
  size_t PeakQueuedBytes() const override {
    return peakQueuedBytes_.load(std::memory_order_relaxed);
  }

  void AsyncRead(ReadCallback cb) override {
    auto self = this->shared_from_this();
    asio::post(ioc_, [self, cb = std::move(cb)]() mutable {
      if (self->closed_) {
        cb(WsMessage{0, {}, self->ReadEndError(asio::error::operation_aborted)});
        return;
      }
      self->ws_.async_read(self->rbuf_,
                           [self, cb = std::move(cb)](const boost::system::error_code& ec, size_t) {
                             WsMessage m;
                             if (ec) {
                               m.err = self->ReadEndError(ec);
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

  // Loop only. Queued frames fail with "use of closed network connection".
  void CloseNow() { CloseFor(rt::Error::New(WsErrorText(asio::error::operation_aborted))); }

  void SetOnControl(std::function<void()> fn) override {
    std::lock_guard lock(controlMu_);
    onControl_ = std::move(fn);
  }

  std::string RemoteAddr() const override { return remote_; }

 private:
  struct Pending {
    int type = 0;
    FrameBytes data;
    WriteCallback done;
  };
  using Clock = std::chrono::steady_clock;

  static rt::Error CheckType(int type, const FrameBytes& bytes) {
    if (!bytes) return rt::Error::New("websocket: no frame bytes");
    if (type == kTextMessage || type == kBinaryMessage || type == kPingMessage) return {};
    return rt::Error::New("websocket: unsupported frame type " + std::to_string(type));
  }

  // Loop only: the error a read ends with; on a connection closed by its
  // send limits, their error (the reason the connection went).
  rt::Error ReadEndError(const boost::system::error_code& ec) const {
    if (closed_ && IsSlowPeerError(closeErr_)) return closeErr_;
    return rt::Error::New(WsErrorText(ec));
  }

  static void Done(const WriteCallback& done, const rt::Error& err) {
    if (done) done(err);
  }

  void SetQueuedBytes(size_t n) {
    queuedBytes_ = n;
    queuedBytesShown_.store(n, std::memory_order_relaxed);
    if (n > peakQueuedBytes_.load(std::memory_order_relaxed)) {
      peakQueuedBytes_.store(n, std::memory_order_relaxed);  // written on the loop only
    }
  }

  // Loop only: queues a frame, or fails it (and closes) when it would pass
  // the limits. Callbacks run in the order the frames were queued.
  void Push(int type, FrameBytes data, WriteCallback done) {
    const size_t size = data->size();
    if (!closed_ && (queue_.size() >= limits_.max_frames || size > limits_.max_bytes ||
                     queuedBytes_ > limits_.max_bytes - size)) {
      CloseFor(ErrSendQueueFull());
    }
    if (closed_) {
      // Behind a write still ending, the frame fails after the queued ones.
      if (writing_) {
        queue_.push_back(Pending{type, std::move(data), std::move(done)});
      } else {
        Done(done, closeErr_);
      }
      return;
    }
    SetQueuedBytes(queuedBytes_ + size);
    queue_.push_back(Pending{type, std::move(data), std::move(done)});
    if (!writing_) StartWrite();
  }

  // Loop only: writes the queue's front, then the next.
  void StartWrite() {
    if (queue_.empty() || closed_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    writeStart_ = Clock::now();
    if (!timerArmed_) ArmTimer(writeStart_ + limits_.timeout);
    const Pending& p = queue_.front();
    auto self = this->shared_from_this();
    auto after = [self](const boost::system::error_code& ec) { self->AfterWrite(ec); };
    if (p.type == kPingMessage) {
      websocket::ping_data payload(p.data->substr(0, websocket::ping_data::static_capacity));
      ws_.async_ping(payload, after);
      return;
    }
    ws_.text(p.type == kTextMessage);
    ws_.async_write(asio::buffer(*p.data),
                    [after](const boost::system::error_code& ec, size_t) { after(ec); });
  }

  void AfterWrite(const boost::system::error_code& ec) {
    Pending p = std::move(queue_.front());
    queue_.pop_front();
    writing_ = false;
    SetQueuedBytes(queuedBytes_ - p.data->size());
    if (!ec && !closed_) {
      Done(p.done, {});
      StartWrite();
      return;
    }
    // A frame cut off in the middle leaves the stream unusable: the
    // connection goes, with the reason it was closed for when there is one.
    if (!closed_) Shut(rt::Error::New(WsErrorText(ec)));
    Done(p.done, ec ? closeErr_ : rt::Error());
    FailQueued();
  }

  // The deadline of the frame being written. One timer per connection,
  // armed while frames are written and moved on as writes finish; it holds
  // the connection weakly, so it keeps nothing alive.
  void ArmTimer(Clock::time_point at) {
    timerArmed_ = true;
    writeTimer_.expires_at(at);
    std::weak_ptr<WsConnImpl> weak = this->shared_from_this();
    writeTimer_.async_wait([weak](const boost::system::error_code& ec) {
      if (ec == asio::error::operation_aborted) return;
      if (auto self = weak.lock()) self->OnTimer();
    });
  }

  void OnTimer() {
    timerArmed_ = false;
    if (closed_ || !writing_) return;
    Clock::time_point deadline = writeStart_ + limits_.timeout;
    if (Clock::now() >= deadline) {
      CloseFor(ErrSendTimeout());
      return;
    }
    ArmTimer(deadline);
  }

  // Loop only: closes the socket; the frame being written fails when its
  // write ends (cut off by the close) and the queued ones after it, or at
  // once when none is being written, all with `reason`.
  void CloseFor(const rt::Error& reason) {
    if (closed_) return;
    Shut(reason);
    if (!writing_) FailQueued();
  }

  void Shut(const rt::Error& reason) {
    closed_ = true;
    closeErr_ = reason;
    writeTimer_.cancel();
    timerArmed_ = false;
    boost::system::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  // Frames queued after the close are not counted in queuedBytes_.
  void FailQueued() {
    std::deque<Pending> waiting;
    waiting.swap(queue_);
    SetQueuedBytes(0);
    for (auto& p : waiting) Done(p.done, closeErr_);
  }

  asio::io_context& ioc_;
  Ws ws_;  // loop
  const WriteLimits limits_;
  beast::flat_buffer rbuf_;    // loop
  std::deque<Pending> queue_;  // loop; the front is being written while writing_
  size_t queuedBytes_ = 0;     // loop
  std::atomic<size_t> queuedBytesShown_{0};
  std::atomic<size_t> peakQueuedBytes_{0};
  bool writing_ = false;           // loop
  bool closed_ = false;            // loop
  rt::Error closeErr_;             // loop; why the connection was closed
  asio::steady_timer writeTimer_;  // loop
  bool timerArmed_ = false;        // loop
  Clock::time_point writeStart_;   // loop
  std::string remote_;             // set before the connection is shared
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
