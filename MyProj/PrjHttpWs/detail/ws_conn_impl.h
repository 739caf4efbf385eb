// WsConnImpl: WsConn over a Beast websocket stream, plain or TLS, or a
// server stream over a GatedSocket (private to PrjHttpWs). All stream work
// runs on the connection's loop, but for the frames a server connection
// writes on the sender's thread; the members marked "loop" are used there
// only, the write queue's under wmu_. Each connection is an account of the
// process's send budget (send_budget.h): a frame that waits is charged to it
// from the moment it is handed to the loop until it is written or fails.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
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
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "MyProj/PrjHttpWs/detail/gated_socket.h"
#include "MyProj/PrjHttpWs/detail/send_budget.h"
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
// Server connections (accepted upgrades).
using ServerWs = websocket::stream<GatedSocket>;

// The error texts of a broken connection: "EOF" for a close frame or the
// peer's end of stream.
std::string WsErrorText(const boost::system::error_code& ec);
// "websocket: frame written on an I/O loop thread" and the like.
rt::Error LoopThreadError(const char* what);
// The limits of a connection made now (SetWriteLimitsForTest).
WriteLimits CurrentWriteLimits();

template <class Ws>
class WsConnImpl final : public WsConn,
                         public StreamWriteSink,
                         public SendBudget::Account,
                         public std::enable_shared_from_this<WsConnImpl<Ws>> {
 public:
  // Server streams write their frames themselves, on the sender's thread
  // when they can (see AsyncWriteFrame).
  static constexpr bool kServer = std::is_same_v<Ws, ServerWs>;

  template <class... A>
  explicit WsConnImpl(asio::io_context& ioc, A&&... args)
      : ioc_(ioc),
        ws_(std::forward<A>(args)...),
        limits_(CurrentWriteLimits()),
        budget_(SendBudget::Process()),
        writeTimer_(ioc) {
    budget_.Register(this);
    if constexpr (kServer) {
      ws_.next_layer().SetSink(this);
      fd_ = beast::get_lowest_layer(ws_).native_handle();
    }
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

  ~WsConnImpl() override { budget_.Unregister(this); }

  // Loop only.
  Ws& ws() { return ws_; }
  asio::io_context& ioc() { return ioc_; }
  void SetRemote(std::string r) { remote_ = std::move(r); }

  // A server stream writes the frame at once on the caller's thread when
  // nothing is queued, being written or on its way to the loop and the
  // socket takes the whole frame; `done` then runs there. Otherwise the
  // frame goes to the loop's queue (a frame the socket took in part keeps
  // its place at the queue's front and the loop writes the rest), charged
  // to the send budget first: a frame that finds no room there, even once
  // the connections holding the most have been closed, fails on the loop
  // and closes this connection, as past its own bound.
  void AsyncWriteFrame(int type, FrameBytes bytes, WriteCallback done) override {
    if (rt::Error e = CheckType(type, bytes)) {
      if (done) done(e);
      return;
    }
    if constexpr (kServer) {
      if (TryWriteNow(type, bytes, done)) return;
    }
    std::optional<SendBudget::Charge> charge = budget_.Take(*this, bytes->size());
    {
      std::lock_guard lock(wmu_);
      ++posted_;
    }
    auto self = this->shared_from_this();
    asio::post(ioc_, [self, type, bytes = std::move(bytes), done = std::move(done),
                      charge = std::move(charge)]() mutable {
      self->Push(type, std::move(bytes), std::move(done), std::move(charge));
    });
  }

  // A text or binary frame written whole at once on a server stream takes
  // neither a reference to its bytes nor a callback; one the socket took in
  // part has the rest queued with the callback `later` makes.
  WriteNow TryWriteFrameNow(int type, const FrameBytes& bytes,
                            const std::function<WriteCallback()>& later) override {
    if constexpr (kServer) {
      if (!bytes || (type != kTextMessage && type != kBinaryMessage)) return WriteNow::kNotWritten;
      return WriteNowOrRest(type, bytes, later);
    } else {
      return WriteNow::kNotWritten;
    }
  }

  size_t QueuedBytes() const override { return queuedBytesShown_.load(std::memory_order_relaxed); }
  size_t PeakQueuedBytes() const override {
    return peakQueuedBytes_.load(std::memory_order_relaxed);
  }

  void AsyncRead(ReadCallback cb) override {
    auto self = this->shared_from_this();
    asio::post(ioc_, [self, cb = std::move(cb)]() mutable {
      if (self->Closed()) {
        cb(WsMessage{0, {}, self->ReadEndError(asio::error::operation_aborted)});
        return;
      }
      // The message is read into a text of its own, which the callback takes
      // over: a connection keeps no buffer of its largest message.
      self->rdata_.clear();
      self->rbuf_.emplace(self->rdata_);
      self->ws_.async_read(*self->rbuf_,
                           [self, cb = std::move(cb)](const boost::system::error_code& ec, size_t) {
                             WsMessage m;
                             if (ec) {
                               m.err = self->ReadEndError(ec);
                             } else {
                               m.type = self->ws_.got_text() ? kTextMessage : kBinaryMessage;
                               m.data = std::move(self->rdata_);
                             }
                             self->rbuf_.reset();
                             self->rdata_ = std::string();
                             cb(std::move(m));
                           });
    });
  }

  void Close() override {
    auto self = this->shared_from_this();
    asio::post(ioc_, [self] { self->CloseNow(); });
  }

  // Loop only. Queued frames fail with "use of closed network connection".
  void CloseNow() { CloseFor(ErrClosedConn()); }

  void SetOnControl(std::function<void()> fn) override {
    std::lock_guard lock(controlMu_);
    onControl_ = std::move(fn);
  }

  std::string RemoteAddr() const override { return remote_; }

  // ---- StreamWriteSink (server streams, loop only) ----
  void QueueStreamWrite(std::string bytes, RawDone done) override {
    std::unique_lock lock(wmu_);
    if (closed_) {
      lock.unlock();
      done(asio::error::operation_aborted, 0);
      return;
    }
    // The stream's close frame (FIN and opcode 8; its handshake answer
    // starts with "HTTP", its pongs with 0x8A): no data frame may follow it.
    if (!bytes.empty() && static_cast<unsigned char>(bytes[0]) == 0x88) closing_ = true;
    Pending p;
    p.data = std::make_shared<const std::string>(std::move(bytes));
    p.raw = std::move(done);
    queue_.push_back(std::move(p));
    if (!writing_) StartWriteLocked();
  }
  void StreamTearsDown() override {
    std::lock_guard lock(wmu_);
    closing_ = true;
  }

 private:
  struct Pending {
    int type = 0;
    FrameBytes data;
    WriteCallback done;
    // Server streams: the frame's header, and how many bytes of header and
    // payload are on the wire.
    std::array<unsigned char, 10> head{};
    size_t headLen = 0;
    size_t sent = 0;
    // A write of the stream's own (its bytes in data, not counted in the
    // limits).
    RawDone raw;
    // Queued behind the stream's close frame: fails when it comes to the
    // front.
    bool doomed = false;
    // The frame's bytes in the send budget while it waits.
    SendBudget::Charge charge;
    size_t Total() const { return headLen + data->size(); }
  };
  using Clock = std::chrono::steady_clock;
  using ReadBuf = asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>;

  static rt::Error CheckType(int type, const FrameBytes& bytes) {
    if (!bytes) return rt::Error::New("websocket: no frame bytes");
    if (type == kTextMessage || type == kBinaryMessage || type == kPingMessage) return {};
    return rt::Error::New("websocket: unsupported frame type " + std::to_string(type));
  }

  // The header of a final frame of the type with n payload bytes into
  // `head`; answers its length.
  static size_t FrameHead(int type, uint64_t n, std::array<unsigned char, 10>& head) {
    head[0] = static_cast<unsigned char>(0x80 | type);
    if (n < 126) {
      head[1] = static_cast<unsigned char>(n);
      return 2;
    }
    if (n < 65536) {
      head[1] = 126;
      head[2] = static_cast<unsigned char>(n >> 8);
      head[3] = static_cast<unsigned char>(n);
      return 4;
    }
    head[1] = 127;
    for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<unsigned char>(n >> (8 * (7 - i)));
    return 10;
  }

  // A final frame of the type; pings carry at most 125 bytes.
  static Pending MakeFrame(int type, FrameBytes data, WriteCallback done) {
    Pending p;
    p.type = type;
    p.done = std::move(done);
    if constexpr (kServer) {
      if (type == kPingMessage && data->size() > 125) {
        data = std::make_shared<const std::string>(data->substr(0, 125));
      }
      p.headLen = FrameHead(type, data->size(), p.head);
    }
    p.data = std::move(data);
    return p;
  }

  static rt::Error ErrClosedConn() {
    return rt::Error::New(WsErrorText(asio::error::operation_aborted));
  }

  bool Closed() {
    std::lock_guard lock(wmu_);
    return closed_;
  }

  // Loop only: the error a read ends with; on a connection closed by its
  // send limits, their error (the reason the connection went).
  rt::Error ReadEndError(const boost::system::error_code& ec) {
    {
      std::lock_guard lock(wmu_);
      if (closed_ && IsSlowPeerError(closeErr_)) return closeErr_;
    }
    return rt::Error::New(WsErrorText(ec));
  }

  static void Done(const WriteCallback& done, const rt::Error& err) {
    if (done) done(err);
  }

  // The outcome of a frame taken off the queue: `err` for frames, `ec` for
  // the stream's own writes.
  static void Complete(Pending& p, const rt::Error& err, const boost::system::error_code& ec) {
    if (p.raw) {
      if (ec || err) {
        p.raw(ec ? ec : asio::error::operation_aborted, 0);
      } else {
        p.raw(ec, p.data->size());
      }
      return;
    }
    Done(p.done, err);
  }

  static void FailAll(std::deque<Pending>& ps, const rt::Error& err) {
    for (auto& p : ps) Complete(p, err, asio::error::operation_aborted);
  }

  // REQUIRES: wmu_ held.
  void SetQueuedBytes(size_t n) {
    queuedBytes_ = n;
    queuedBytesShown_.store(n, std::memory_order_relaxed);
    NotePeak(n);
  }
  // REQUIRES: wmu_ held.
  void NotePeak(size_t n) {
    if (n > peakQueuedBytes_.load(std::memory_order_relaxed)) {
      peakQueuedBytes_.store(n, std::memory_order_relaxed);
    }
  }

  // Whether queueing `size` more bytes would go past the limits. REQUIRES:
  // wmu_ held.
  bool WouldPassLimits(size_t size) const {
    return queue_.size() >= limits_.max_frames || size > limits_.max_bytes ||
           queuedBytes_ > limits_.max_bytes - size;
  }

  // Server streams, any thread: the write of a frame on the caller's thread
  // (above). True when the frame was taken (written whole, or queued for the
  // loop to finish); false leaves `bytes` and `done` to the caller.
  bool TryWriteNow(int type, FrameBytes& bytes, WriteCallback& done) {
    if (type == kPingMessage && bytes->size() > 125) {
      bytes = std::make_shared<const std::string>(bytes->substr(0, 125));
    }
    switch (WriteNowOrRest(type, bytes, [&done] { return std::move(done); })) {
      case WriteNow::kWhole:
        Done(done, {});
        return true;
      case WriteNow::kRestQueued:
        return true;
      case WriteNow::kNotWritten:
        break;
    }
    return false;
  }

  // Server streams, any thread: one attempt to write the frame (a ping's
  // bytes already cut to 125) on the caller's thread (WsConn::WriteNow);
  // `later` is called only when the rest of the frame is queued.
  template <class Later>
  WriteNow WriteNowOrRest(int type, const FrameBytes& bytes, Later&& later) {
    std::unique_lock lock(wmu_);
    const size_t size = bytes->size();
    if (closed_ || closing_ || writing_ || posted_ != 0 || !queue_.empty() ||
        WouldPassLimits(size) || Evicted()) {
      return WriteNow::kNotWritten;
    }
    std::array<unsigned char, 10> head{};
    const size_t headLen = FrameHead(type, size, head);
    iovec iov[2] = {{head.data(), headLen}, {const_cast<char*>(bytes->data()), size}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = size == 0 ? 1 : 2;
    ssize_t n;
    do {
      n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n >= 0 && static_cast<size_t>(n) == headLen + size) {
      NotePeak(size);
      return WriteNow::kWhole;
    }
    // The rest waits for room on the loop; an error there closes the
    // connection the usual way. Part of it is on the wire: it is charged
    // whatever the budget holds (the next frame charged makes room).
    Pending p = MakeFrame(type, bytes, later());
    p.sent = n > 0 ? static_cast<size_t>(n) : 0;
    p.charge = budget_.Force(*this, size);
    queue_.push_back(std::move(p));
    SetQueuedBytes(queuedBytes_ + size);
    writing_ = true;
    writeStart_ = Clock::now();
    lock.unlock();
    auto self = this->shared_from_this();
    asio::post(ioc_, [self] { self->ResumeWrite(); });
    return WriteNow::kRestQueued;
  }

  // Loop only: takes over a frame a sender's thread could write only in
  // part (the loop owns the wire from then on).
  void ResumeWrite() {
    std::unique_lock lock(wmu_);
    if (!closed_) {
      ArmTimerLocked();
      WriteFrontLocked();
      return;
    }
    // Closed before the loop wrote any of it: the frame and those behind it
    // fail with the reason.
    writing_ = false;
    std::deque<Pending> failed;
    TakeQueuedLocked(failed);
    rt::Error err = closeErr_;
    lock.unlock();
    FailAll(failed, err);
  }

  // Loop only: queues a frame, or fails it (and closes) when it would pass
  // the limits or found no room in the send budget (no charge); one behind
  // the stream's close frame fails. Callbacks run in the order the frames
  // were queued.
  void Push(int type, FrameBytes data, WriteCallback done,
            std::optional<SendBudget::Charge> charge) {
    std::unique_lock lock(wmu_);
    --posted_;
    std::deque<Pending> failed;
    if (!closed_ && (!charge || Evicted() || WouldPassLimits(data->size()))) {
      CloseForLocked(ErrSendQueueFull(), failed);
    }
    if (!closed_ && closing_) {
      // Behind the stream's close frame: the connection is going. The frame
      // fails after those still queued ahead of it.
      if (writing_) {
        SetQueuedBytes(queuedBytes_ + data->size());
        queue_.push_back(MakeFrame(type, std::move(data), std::move(done)));
        queue_.back().doomed = true;
        queue_.back().charge = std::move(*charge);
        return;
      }
      lock.unlock();
      Done(done, ErrClosedConn());
      return;
    }
    if (closed_) {
      // Behind a write still ending, the frame fails after the queued ones.
      if (writing_) {
        queue_.push_back(MakeFrame(type, std::move(data), std::move(done)));
        return;
      }
      rt::Error err = closeErr_;
      lock.unlock();
      FailAll(failed, err);
      Done(done, err);
      return;
    }
    SetQueuedBytes(queuedBytes_ + data->size());
    queue_.push_back(MakeFrame(type, std::move(data), std::move(done)));
    queue_.back().charge = std::move(*charge);
    if (!writing_) StartWriteLocked();
  }

  // Loop only, wmu_ held: writes the queue's front, then the next.
  void StartWriteLocked() {
    if (queue_.empty() || closed_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    writeStart_ = Clock::now();
    ArmTimerLocked();
    WriteFrontLocked();
  }

  // Loop only, wmu_ held: one write of what is left of the queue's front.
  // The deque keeps its elements in place as others are added behind.
  void WriteFrontLocked() {
    const Pending& p = queue_.front();
    auto self = this->shared_from_this();
    if constexpr (kServer) {
      std::array<asio::const_buffer, 2> bufs;
      const size_t h = std::min(p.sent, p.headLen);
      bufs[0] = asio::buffer(p.head.data() + h, p.headLen - h);
      const size_t d = p.sent > p.headLen ? p.sent - p.headLen : 0;
      bufs[1] = asio::buffer(p.data->data() + d, p.data->size() - d);
      beast::get_lowest_layer(ws_).async_write_some(
          bufs, [self](const boost::system::error_code& ec, size_t n) { self->AfterWrite(ec, n); });
    } else {
      auto after = [self](const boost::system::error_code& ec) { self->AfterWrite(ec, 0); };
      if (p.type == kPingMessage) {
        websocket::ping_data payload(p.data->substr(0, websocket::ping_data::static_capacity));
        ws_.async_ping(payload, after);
        return;
      }
      ws_.text(p.type == kTextMessage);
      ws_.async_write(asio::buffer(*p.data),
                      [after](const boost::system::error_code& ec, size_t) { after(ec); });
    }
  }

  void AfterWrite(const boost::system::error_code& ec, size_t n) {
    std::unique_lock lock(wmu_);
    if constexpr (kServer) {
      if (!ec) {
        Pending& f = queue_.front();
        f.sent += n;
        if (!closed_ && f.sent < f.Total()) {
          WriteFrontLocked();
          return;
        }
      }
    }
    Pending p = std::move(queue_.front());
    queue_.pop_front();
    if (!p.raw) SetQueuedBytes(queuedBytes_ - p.data->size());
    // A server frame the close cut short failed, even when its last write
    // did not see the close.
    const bool whole = !kServer || p.sent >= p.Total();
    if (!ec && !closed_) {
      // writing_ stays set while the outcome runs, so that no frame queued
      // meanwhile is written (and answered) ahead of the queue.
      lock.unlock();
      Complete(p, {}, ec);
      lock.lock();
      if (!queue_.empty() && queue_.front().doomed) {
        // What is left came after the close frame.
        writing_ = false;
        std::deque<Pending> failed;
        TakeQueuedLocked(failed);
        lock.unlock();
        FailAll(failed, ErrClosedConn());
        return;
      }
      StartWriteLocked();
      return;
    }
    writing_ = false;
    // A frame cut off in the middle leaves the stream unusable: the
    // connection goes, with the reason it was closed for when there is one.
    if (!closed_) ShutLocked(rt::Error::New(WsErrorText(ec)));
    rt::Error err = (ec || !whole) ? closeErr_ : rt::Error();
    rt::Error closeErr = closeErr_;
    std::deque<Pending> failed;
    TakeQueuedLocked(failed);
    lock.unlock();
    Complete(p, err, ec);
    FailAll(failed, closeErr);
  }

  // The deadline of the frame being written. One timer per connection,
  // armed only while the loop writes and moved on as writes finish; it
  // holds the connection weakly, so it keeps nothing alive. Loop only,
  // wmu_ held.
  void ArmTimerLocked() {
    if (!timerArmed_) ArmTimerAt(writeStart_ + limits_.timeout);
  }
  void ArmTimerAt(Clock::time_point at) {
    timerArmed_ = true;
    writeTimer_.expires_at(at);
    std::weak_ptr<WsConnImpl> weak = this->shared_from_this();
    writeTimer_.async_wait([weak](const boost::system::error_code& ec) {
      if (ec == asio::error::operation_aborted) return;
      if (auto self = weak.lock()) self->OnTimer();
    });
  }

  void OnTimer() {
    std::lock_guard lock(wmu_);
    timerArmed_ = false;
    if (closed_ || !writing_) return;
    Clock::time_point deadline = writeStart_ + limits_.timeout;
    if (Clock::now() >= deadline) {
      std::deque<Pending> none;  // a write is under way: the queue fails when it ends
      CloseForLocked(ErrSendTimeout(), none);
      return;
    }
    ArmTimerAt(deadline);
  }

  // Loop only: closes the socket; the frame being written fails when its
  // write ends (cut off by the close) and the queued ones after it, or at
  // once when none is being written, all with `reason`.
  void CloseFor(const rt::Error& reason) {
    std::unique_lock lock(wmu_);
    std::deque<Pending> failed;
    CloseForLocked(reason, failed);
    rt::Error err = closeErr_;
    lock.unlock();
    FailAll(failed, err);
  }

  // Loop only, wmu_ held; the frames that fail now are moved to `failed`.
  void CloseForLocked(const rt::Error& reason, std::deque<Pending>& failed) {
    if (closed_) return;
    ShutLocked(reason);
    if (!writing_) TakeQueuedLocked(failed);
  }

  // Loop only, wmu_ held (no sender is using the descriptor).
  void ShutLocked(const rt::Error& reason) {
    closed_ = true;
    closeErr_ = reason;
    writeTimer_.cancel();
    timerArmed_ = false;
    boost::system::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  // wmu_ held. Frames queued after the close are not counted in
  // queuedBytes_.
  void TakeQueuedLocked(std::deque<Pending>& out) {
    for (auto& p : queue_) out.push_back(std::move(p));
    queue_.clear();
    SetQueuedBytes(0);
  }

  // SendBudget::Account: closes the connection with the bound's error, its
  // frames failing as past its own bound.
  void Evict() override {
    auto self = this->shared_from_this();
    asio::post(ioc_, [self] { self->CloseFor(ErrSendQueueFull()); });
  }
  std::shared_ptr<SendBudget::Account> Keep() override { return this->weak_from_this().lock(); }

  asio::io_context& ioc_;
  Ws ws_;  // loop
  const WriteLimits limits_;
  SendBudget& budget_;             // outlives every connection
  int fd_ = -1;                    // server streams: the socket's descriptor, set before sharing
  std::string rdata_;              // loop; the message being read
  std::optional<ReadBuf> rbuf_;    // loop; over rdata_ while a read runs
  asio::steady_timer writeTimer_;  // loop
  bool timerArmed_ = false;        // loop, under wmu_

  // The write side. Senders on other threads take the lock to write at
  // once; the loop takes it for everything else it does with the queue.
  std::mutex wmu_;
  std::deque<Pending> queue_;     // guarded by wmu_; the front is being written while writing_
  size_t queuedBytes_ = 0;        // guarded by wmu_
  int posted_ = 0;                // guarded by wmu_; frames on their way to Push
  bool writing_ = false;          // guarded by wmu_; the loop owns the wire
  bool closed_ = false;           // guarded by wmu_; set on the loop
  // guarded by wmu_; the stream has queued its close frame, or closes the
  // socket itself: frames queued from then on fail, none is written
  bool closing_ = false;
  rt::Error closeErr_;            // guarded by wmu_; why the connection was closed
  Clock::time_point writeStart_;  // guarded by wmu_
  std::atomic<size_t> queuedBytesShown_{0};
  std::atomic<size_t> peakQueuedBytes_{0};  // written under wmu_

  std::string remote_;  // set before the connection is shared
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
