/*
 * Writes replies, carries out the blocking calls of a handler's worker and closes connections.
 * ReadBody, Send and Hijack each reset waiter_, post a step to the loop and block until that step
 * calls Set; read and send errors stay in w_ for later calls. Reply bytes go out through WriteOut,
 * first outq_ and then source_, with AwaitWritable bridging a full socket and EndWrite as the way
 * out. From there a Send wakes its worker, while a finished reply leads to the next request or to
 * LingerClose. Pending operations hold a shared pointer, so the connection outlives them.
 */
#include "goutils/gohttp/detail/conn.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <utility>

#include "goutils/gohttp/detail/response.h"
#include "goutils/gohttp/request.h"
#include "rt/fmt.h"

namespace gohttp::detail {

namespace {

constexpr Clock::duration kLingerTime = std::chrono::milliseconds(500);

// The error is allocated and never freed, so the references handed out stay valid even while
// static objects are destroyed at exit.
const rt::Error& Make(const char* text) { return *new rt::Error(rt::Error::New(text)); }

std::string PeerText(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return rt::Sprintf("[%s]:%d", a.to_string(), static_cast<int>(ep.port()));
  return rt::Sprintf("%s:%d", a.to_string(), static_cast<int>(ep.port()));
}

}  // namespace

const rt::Error& ErrTimeout() {
  static const rt::Error& e = Make("i/o timeout");
  return e;
}
const rt::Error& ErrUnexpectedEOF() {
  static const rt::Error& e = Make("unexpected EOF");
  return e;
}
const rt::Error& ErrConnClosed() {
  static const rt::Error& e = Make("use of closed network connection");
  return e;
}
const rt::Error& ErrBodyReadAfterClose() {
  static const rt::Error& e = Make("http: invalid Read on closed Body");
  return e;
}

// ---- Waiter ----

void Conn::Waiter::Reset() {
  std::lock_guard lock(mu);
  done = false;
  ec = {};
  n = 0;
}

// body_done is not cleared by Reset; each Set overwrites it. Only ReadBody looks at it, so the
// other steps may pass false.
void Conn::Waiter::Set(const boost::system::error_code& e, size_t bytes, bool done_reading) {
  {
    std::lock_guard lock(mu);
    done = true;
    ec = e;
    n = bytes;
    body_done = done_reading;
  }
  cv.notify_one();
}

// The predicate catches a Set that ran before the wait began. For the same reason Reset must come
// before the post: after it, it could wipe out a result already delivered.
void Conn::Waiter::Wait() {
  std::unique_lock lock(mu);
  cv.wait(lock, [this] { return done; });
}

// ---- Life ----

Conn::Conn(std::shared_ptr<ServerCore> core, IoLoop& loop, tcp::socket sock)
    : core_(std::move(core)),
      loop_(loop),
      sock_(std::move(sock)),
      ahead_(core_->settings().read_ahead_budget) {
  // What a request header, a chunk line or a trailer may hold buffered, and
  // room for one more read.
  buf_.max_size(static_cast<size_t>(core_->settings().max_header_bytes) + kReadChunk);
}

Conn::~Conn() = default;

// A duration of zero or less means no limit: time_point::max() is a deadline CheckDeadline does
// not reach.
Clock::time_point Conn::In(rt::Duration d) const {
  return d.count() > 0 ? Clock::now() + std::chrono::duration_cast<Clock::duration>(d)
                       : Clock::time_point::max();
}

void Conn::Arm(Clock::time_point deadline) {
  opDeadline_ = deadline;
  opPending_ = true;
  timedOut_ = false;
}

// Cancelling only makes the pending operation complete with an error. Its handler then runs as
// usual, and timedOut_ tells it that the deadline was the cause.
void Conn::CheckDeadline(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!opPending_ || closed_ || now < opDeadline_) return;
  timedOut_ = true;
  boost::system::error_code ignored;
  sock_.cancel(ignored);
}

void Conn::Start() {
  remote_ = PeerText(sock_);
  core_->ConnOpened();
  ReadNext();
}

void Conn::Close() {
  auto self = shared_from_this();  // the list may hold the last reference
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Set together with the socket's close under mu_, so a worker in Finish sees the connection
    // either open or closed, not halfway.
    closed_ = true;
    state_ = State::kClosed;
    boost::system::error_code ignored;
    sock_.close(ignored);
  }
  pending_.reset();
  ahead_.Reset();
  // A reply being written gives its bytes back at once; a write waiting for
  // room ends with the cancelled wait.
  if (writeEnd_ == WriteEnd::kFinish) {
    outq_.Clear();
    source_.reset();
  }
  loop_.conns.erase(this);
  core_->ConnClosed();
}

void Conn::LingerClose() {
  // Closing with unread input would reset the connection and could destroy
  // the reply in flight: stop sending, read what still comes for a while,
  // then close.
  if (closed_) return;
  // The deadline is fixed on the first pass only. Later passes arm the same one again, so a client
  // that keeps sending is still cut off after 500 ms.
  if (state_ != State::kLinger) {
    state_ = State::kLinger;
    lingerDeadline_ = Clock::now() + kLingerTime;
    boost::system::error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
  }
  Arm(lingerDeadline_);
  buf_.clear();  // what is read now is thrown away
  auto self = shared_from_this();
  sock_.async_read_some(buf_.prepare(kReadChunk), [self](const boost::system::error_code& ec, size_t) {
    self->Disarm();
    self->buf_.clear();
    if (ec || self->closed_ || self->timedOut_) {
      self->Close();
      return;
    }
    self->LingerClose();
  });
}

// The text sits in out_ because the asynchronous write needs its bytes until it completes. No
// Content-Length is sent: the end of the connection marks the end of the body.
void Conn::WriteErrorAndClose(const std::string& public_err) {
  out_ = "HTTP/1.1 " + public_err +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + public_err;
  state_ = State::kFinal;
  Arm(In(core_->settings().write_timeout));
  auto self = shared_from_this();
  asio::async_write(sock_, asio::buffer(out_), [self](const boost::system::error_code& ec, size_t) {
    self->Disarm();
    if (ec) {
      self->Close();
      return;
    }
    self->LingerClose();
  });
}

// ---- Worker side ----

rt::Error Conn::MapError(const boost::system::error_code& ec) const {
  // Handlers turn a cancelled operation into timed_out when timedOut_ is set, so an
  // operation_aborted that gets this far is reported as a closed connection.
  if (ec == asio::error::timed_out) return ErrTimeout();
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == asio::error::eof) {
    return ErrUnexpectedEOF();
  }
  if (ec == asio::error::not_connected || ec == asio::error::bad_descriptor ||
      ec == asio::error::operation_aborted) {
    return ErrConnClosed();
  }
  return rt::Error::New(ec.message());
}

ReadResult Conn::ReadBody(char* p, size_t len) {
  if (len == 0) return {0, {}};
  // A read may end without error and without body bytes, for example when only the final chunk
  // line came; the next round then finds body_done set. Bytes that arrive along with an error are
  // returned first, and the error by the next call.
  for (;;) {
    if (w_.body_closed) return {0, ErrBodyReadAfterClose()};
    if (w_.body_done) return {0, ErrEOF()};
    if (w_.body_err) return {0, w_.body_err};
    w_.continue_asked = true;
    waiter_.Reset();
    auto self = shared_from_this();
    // A refused post leaves nobody to call Set, so the worker must not wait.
    if (!core_->Post(loop_, [self, p, len] { self->DoReadBody(p, len); })) {
      w_.body_err = ErrConnClosed();
      continue;
    }
    waiter_.Wait();
    size_t n;
    boost::system::error_code ec;
    {
      std::lock_guard lock(waiter_.mu);
      n = waiter_.n;
      ec = waiter_.ec;
      w_.body_done = waiter_.body_done;
    }
    if (ec) w_.body_err = MapError(ec);
    if (n > 0) return {n, {}};
  }
}

int64_t Conn::BodyLeft() const {
  // The loop leaves the parser alone while the worker drives the exchange.
  if (auto left = parser_->content_length_remaining()) return static_cast<int64_t>(*left);
  return -1;
}

// p is the worker's memory. It stays valid because the worker is blocked until Set, and the
// parser's pointer to it is cleared before that.
void Conn::DoReadBody(char* p, size_t len) {
  if (closed_) {
    waiter_.Set(asio::error::not_connected, 0, false);
    return;
  }
  auto self = shared_from_this();
  auto read = [self, p, len] {
    auto& body = self->parser_->get().body();
    body.data = p;
    body.size = len;
    body.more = true;
    self->Arm(self->readDeadline_);
    http::async_read_some(self->sock_, self->buf_, *self->parser_,
                          [self, len](boost::system::error_code ec, size_t) {
                            self->Disarm();
                            // The parser lowers body.size by what it stores: with len 4096 and
                            // 3000 left over, 1096 bytes were read.
                            size_t got = len - self->parser_->get().body().size;
                            self->parser_->get().body().data = nullptr;
                            // A full buffer is the normal end of one read, with more body to come,
                            // and not a failure.
                            if (ec == http::error::need_buffer) ec = {};
                            if (self->timedOut_) ec = asio::error::timed_out;
                            self->waiter_.Set(ec, got, self->parser_->is_done());
                          });
  };
  // The interim answer goes out once per request, and the body read starts only after it is
  // written.
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    Arm(In(core_->settings().write_timeout));
    asio::async_write(sock_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self, read](boost::system::error_code ec, size_t) {
                        self->Disarm();
                        if (self->timedOut_) ec = asio::error::timed_out;
                        if (ec) {
                          self->waiter_.Set(ec, 0, false);
                          return;
                        }
                        read();
                      });
    return;
  }
  read();
}

// The first failure sticks: later calls return it without going to the loop.
rt::Error Conn::Send(OutBytes data) {
  if (w_.send_err) return w_.send_err;
  waiter_.Reset();
  auto self = shared_from_this();
  if (!core_->Post(loop_, [self, d = std::move(data)]() mutable { self->DoSend(std::move(d)); })) {
    w_.send_err = ErrConnClosed();
    return w_.send_err;
  }
  waiter_.Wait();
  boost::system::error_code ec;
  {
    std::lock_guard lock(waiter_.mu);
    ec = waiter_.ec;
  }
  if (ec) w_.send_err = MapError(ec);
  return w_.send_err;
}

void Conn::DoSend(OutBytes data) {
  if (closed_) {
    waiter_.Set(asio::error::not_connected, 0, false);
    return;
  }
  // The write deadline starts with the first part of a reply and covers all of it. With a 30 s
  // time-out, a reply first flushed at 0 s and finished at 29 s has 1 s left for its end.
  if (!replyStarted_) {
    replyStarted_ = true;
    writeDeadline_ = In(core_->settings().write_timeout);
  }
  outq_ = std::move(data);
  writeEnd_ = WriteEnd::kSend;
  WriteOut();
}

HijackResult Conn::Hijack() {
  waiter_.Reset();
  auto self = shared_from_this();
  if (!core_->Post(loop_, [self] { self->DoHijack(); })) return {{}, ErrConnClosed()};
  waiter_.Wait();
  boost::system::error_code ec;
  {
    std::lock_guard lock(waiter_.mu);
    ec = waiter_.ec;
  }
  if (ec) return {{}, MapError(ec)};
  // The worker's own view is shut as well, so later body reads and sends fail without touching the
  // socket. The descriptor now belongs to the HijackedConn.
  w_.body_closed = true;
  w_.send_err = ErrHijacked();
  return {HijackedConn(std::exchange(hijackFd_, -1), std::move(hijackBuffered_)), {}};
}

void Conn::DoHijack() {
  if (closed_) {
    waiter_.Set(asio::error::not_connected, 0, false);
    return;
  }
  auto self = shared_from_this();
  // Bytes already taken from the socket but not yet parsed would be lost to the new owner if only
  // the descriptor were passed on.
  hijackBuffered_ = boost::beast::buffers_to_string(buf_.data());
  buf_.clear();
  boost::system::error_code ec;
  int fd = sock_.release(ec);
  if (ec) {
    waiter_.Set(ec, 0, false);
    return;
  }
  // The descriptor is handed over in blocking mode.
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  hijackFd_ = fd;
  // With closed_ set, a later Close returns at once, so ConnClosed is not called a second time for
  // this connection.
  closed_ = true;
  state_ = State::kHijacked;
  loop_.conns.erase(this);
  core_->ConnClosed();
  waiter_.Set({}, 0, false);
}

bool Conn::WaitingForRequest() {
  std::lock_guard lock(mu_);
  return state_ == State::kIdle;
}

// Sends up to 16 pieces per call. No error with bytes left in out means the socket is full.
// MSG_NOSIGNAL turns a write to a closed peer into an error code where SIGPIPE could end the
// process.
boost::system::error_code Conn::SendNow(OutBytes& out) {
  int fd = sock_.native_handle();
  while (!out.empty()) {
    iovec iov[16];
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(out.Gather(iov, 16));
    ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      out.Consume(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return {errno, boost::system::system_category()};
    }
    break;  // the socket is full
  }
  return {};
}

boost::system::error_code Conn::SendNow(const char* p, size_t len, size_t* sent) {
  int fd = sock_.native_handle();
  *sent = 0;
  while (*sent < len) {
    ssize_t n = ::send(fd, p + *sent, len - *sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      *sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return {errno, boost::system::system_category()};
    }
    break;
  }
  return {};
}

void Conn::Finish(ReplyOut out, bool close_after) {
  // The common end of a reply: the worker still drives the connection, so
  // it writes the reply itself when the socket takes it at once and starts
  // reading the next request; the loop thread is not involved until that
  // request arrives. Anything else (a source to read, a socket that is
  // full) goes to the loop.
  bool done = false;
  core_->RunIfServing([&] {
    std::lock_guard lock(mu_);
    // An unfinished body rules out the short way: its remaining bytes would be taken for the next
    // request.
    if (closed_ || close_after || !core_->KeepAlives() || core_->Draining() ||
        !parser_->is_done() || out.source != nullptr) {
      return;
    }
    // What was sent has been consumed from out.bytes, so DoFinish goes on with the rest and
    // repeats nothing.
    if (SendNow(out.bytes) || !out.bytes.empty()) return;
    StartRead();
    done = true;
  });
  // Once StartRead has run, the connection may already be serving its next request; nothing of it
  // may be touched here.
  if (done) return;
  auto self = shared_from_this();
  core_->Post(loop_, [self, o = std::move(out), close_after]() mutable {
    self->DoFinish(std::move(o), close_after);
  });
}

void Conn::DoFinish(ReplyOut out, bool close_after) {
  if (closed_) return;
  if (!replyStarted_) {
    replyStarted_ = true;
    writeDeadline_ = In(core_->settings().write_timeout);
  }
  state_ = State::kFinal;
  outq_ = std::move(out.bytes);
  source_ = std::move(out.source);
  sourceOff_ = 0;
  sourceEnd_ = source_ != nullptr ? out.source_len : 0;
  writeEnd_ = WriteEnd::kFinish;
  closeAfter_ = close_after;
  WriteOut();
}

void Conn::WriteOut() {
  // A connection whose client reads fast writes at most this much before it
  // lets the loop's other connections have their turn.
  constexpr size_t kTurnBytes = 1 << 20;
  constexpr size_t kScratch = 64 << 10;
  size_t turn = 0;
  for (;;) {
    // Checked on each round, as the connection may have been closed between two turns or during a
    // wait.
    if (closed_) {
      EndWrite(asio::error::not_connected);
      return;
    }
    // All progress is kept in outq_ and sourceOff_, so the posted call simply carries on where
    // this one stopped.
    if (turn >= kTurnBytes) {
      auto self = shared_from_this();
      asio::post(loop_.ioc, [self] { self->WriteOut(); });
      return;
    }
    if (!outq_.empty()) {
      size_t before = outq_.size();
      if (auto ec = SendNow(outq_)) {
        EndWrite(ec);
        return;
      }
      turn += before - outq_.size();
      if (!outq_.empty()) {
        AwaitWritable();
        return;
      }
      continue;
    }
    if (source_ == nullptr || sourceOff_ >= sourceEnd_) break;
    if (loop_.scratch == nullptr) loop_.scratch = std::make_unique_for_overwrite<char[]>(kScratch);
    // A source of 100000 bytes is read as 65536 and then 34464.
    size_t want = static_cast<size_t>(std::min<int64_t>(sourceEnd_ - sourceOff_, kScratch));
    ReadResult rr = source_->ReadAt(sourceOff_, loop_.scratch.get(), want);
    if (rr.n == 0) {
      // The body ended before its announced length: the framing is broken.
      EndWrite(asio::error::eof);
      return;
    }
    size_t sent = 0;
    if (auto ec = SendNow(loop_.scratch.get(), std::min(rr.n, want), &sent)) {
      EndWrite(ec);
      return;
    }
    sourceOff_ += static_cast<int64_t>(sent);
    turn += sent;
    // If 65536 bytes were read and 20000 taken, sourceOff_ moves by 20000 and the next read starts
    // there. The rest is not kept, since the scratch buffer is shared by the loop's connections.
    if (sent < rr.n) {
      AwaitWritable();  // what the socket did not take is read again
      return;
    }
  }
  EndWrite({});
}

void Conn::AwaitWritable() {
  // Each wait arms the same fixed deadline, so a client that takes a few bytes at a time does not
  // extend it.
  Arm(writeDeadline_);
  auto self = shared_from_this();
  sock_.async_wait(tcp::socket::wait_write, [self](boost::system::error_code ec) {
    self->Disarm();
    if (self->timedOut_) ec = asio::error::timed_out;
    if (ec) {
      self->EndWrite(ec);
      return;
    }
    self->WriteOut();
  });
}

void Conn::EndWrite(boost::system::error_code ec) {
  source_.reset();
  if (ec) outq_.Clear();
  // A failed Send is only reported to its worker; the connection is not closed here.
  if (writeEnd_ == WriteEnd::kSend) {
    waiter_.Set(ec, 0, false);
    return;
  }
  if (ec || closed_) {
    Close();
    return;
  }
  AfterReply(closeAfter_);
}

void Conn::AfterReply(bool close_after) {
  if (closed_) return;
  // The settings are looked at again because a drain may have begun while the reply was being
  // written.
  if (close_after || !core_->KeepAlives() || core_->Draining() || !parser_->is_done()) {
    LingerClose();
    return;
  }
  ReadNext();
}

}  // namespace gohttp::detail
