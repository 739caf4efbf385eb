// Conn: one server connection (private to the gohttp package).
//
// On its loop's thread it reads requests (the next request only after the
// reply to the previous one), hands each to a worker as an Exchange and,
// once the handler has finished, writes the end of the reply and either
// reads the next request or closes. Handlers reach it through the blocking
// calls of the worker side (ReadBody, Send, Hijack), which post the socket
// work to the loop and wait for it; at most one such call runs at a time,
// from the exchange's worker.
//
// A header is held as bytes until its empty line has arrived (only the
// request line is parsed before), so a header that never ends costs its
// bytes and no more, up to the header limit; past the limit it is answered
// 431 at once. A body of known length up to the read-ahead bound, and a
// chunked body that ends within it, is read on the loop before the handler
// runs, which then goes to the request workers; the bytes are charged to the
// server's read-ahead budget while the request lives. A client that waits
// for "100 Continue" before sending such a body is sent it by the loop.
// Longer bodies and bodies that find the budget spent go to the streaming
// workers (with what was read ahead), whose handlers read the rest from the
// connection; for those bodies "100 Continue" goes out only when the
// handler first reads. A slow body thus holds a request worker never, and a
// streaming worker at most until the read deadline.
//
// A reply is handed over whole when its handler returns (see Finish): its
// bytes, and possibly a source of body bytes read a piece at a time (files).
// The worker writes it itself when the socket takes it at once and then
// starts reading the next request, whose completion runs on the loop;
// otherwise the loop writes it as the client takes it, the handler's worker
// long free. The next request is read only once the reply is written, so
// pipelined replies keep their order.
//
// Deadlines: reading a request (header and body) must end by its read
// deadline, writing a reply by its write deadline (both from the server's
// time-outs; none when 0); waiting for the next request is bounded by the
// idle time-out. The loop's sweeper cancels an operation past its deadline.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "goutils/gohttp/body.h"
#include "goutils/gohttp/detail/out_bytes.h"
#include "goutils/gohttp/detail/request_body.h"
#include "goutils/gohttp/detail/server_core.h"

namespace gohttp {
class Request;
}

namespace gohttp::detail {

namespace http = boost::beast::http;

// The interim answer to a client that waits before it sends its body.
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The errors of body reads and reply writes on a broken connection.
const rt::Error& ErrTimeout();            // "i/o timeout"
const rt::Error& ErrUnexpectedEOF();      // "unexpected EOF"
const rt::Error& ErrConnClosed();         // "use of closed network connection"
const rt::Error& ErrBodyReadAfterClose(); // "http: invalid Read on closed Body"

// The end of a reply handed to its connection: the bytes, then source_len
// bytes of the source (none when null).
struct ReplyOut {
  OutBytes bytes;
  std::shared_ptr<BodySource> source;
  int64_t source_len = 0;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<ServerCore> core, IoLoop& loop, tcp::socket sock);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // ---- The loop's thread ----
  void Start();
  // Closes the socket at once and leaves the loop's list; idempotent.
  void Close();
  // Cancels the pending operation when its deadline has passed.
  void CheckDeadline(Clock::time_point now);
  bool WaitingForRequest();

  // ---- The exchange's worker ----
  // Reads body bytes (100 Continue first when the client expects it).
  ReadResult ReadBody(char* p, size_t len);
  // True once the body was read to its end.
  bool BodyDone() const { return w_.body_done; }
  // The declared body bytes not read yet; -1 when the length is unknown.
  int64_t BodyLeft() const;
  // True while a client that expects "100 Continue" has not been sent it.
  bool ContinuePending() const { return w_.expect_continue && !w_.continue_asked; }
  // Later body reads answer ErrBodyReadAfterClose.
  void CloseBody() { w_.body_closed = true; }
  // Writes reply bytes and waits until they are written (replies flushed
  // early).
  rt::Error Send(OutBytes data);
  // Hands the socket over (see Hijacker).
  HijackResult Hijack();
  // Takes the end of the reply and writes it (no wait), then reads the next
  // request or closes.
  void Finish(ReplyOut out, bool close_after);

  const std::string& RemoteAddr() const { return remote_; }

 private:
  friend class ServerCore;
  // The most a single socket read takes.
  static constexpr size_t kReadChunk = 4096;
  enum class State { kIdle, kHeader, kBody, kHandler, kFinal, kLinger, kClosed, kHijacked };
  enum class HeaderStep { kMore, kDone, kBad, kTooLarge };

  // A worker's wait for one posted socket operation.
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;                // guarded by mu
    boost::system::error_code ec;     // guarded by mu
    size_t n = 0;                     // guarded by mu
    bool body_done = false;           // guarded by mu
    void Reset();
    void Set(const boost::system::error_code& e, size_t bytes, bool done_reading);
    void Wait();
  };

  // The worker-side view of the exchange; used by the exchange's worker only.
  struct WorkerSide {
    bool body_done = false;
    bool expect_continue = false;
    bool continue_asked = false;
    bool body_closed = false;
    rt::Error body_err;
    rt::Error send_err;
  };

  // Loop-side steps.
  // Reads the next request (closing instead while the server drains).
  void ReadNext();
  // Reads the next request; also called by the worker in Finish.
  void StartRead();
  // Writes what the socket takes at once, without waiting; a broken
  // connection's error (a full socket is none).
  boost::system::error_code SendNow(OutBytes& out);
  boost::system::error_code SendNow(const char* p, size_t len, size_t* sent);
  // Starts the read deadline and reads the header.
  void ReadHeader();
  // Parses what is buffered, reads more, and dispatches once it is whole.
  void ContinueHeader();
  HeaderStep ParseHeader();
  void Dispatch();
  // Reads the body ahead of the handler, then hands the request over.
  void ReadAhead();
  // Sends "100 Continue" to a client that waits for it, then ReadAhead.
  void SendContinueThenReadAhead();
  // The bytes read ahead, leaving an empty buffer in their place.
  AheadBuffer TakeAhead();
  // Hands the request to the streaming workers (`stream`) or the request
  // workers; `body` null: the handler streams it from the connection.
  void HandOver(bool stream, std::shared_ptr<Body> body);
  // Queues the requests handed over on the loop since the last call on
  // their pools, a batch per pool; those a pool refuses are answered 503.
  static void PostHandedOver(IoLoop& loop);
  void WriteErrorAndClose(const std::string& public_err);
  void LingerClose();
  void DoReadBody(char* p, size_t len);
  void DoSend(OutBytes data);
  void DoHijack();
  void DoFinish(ReplyOut out, bool close_after);
  // Writes outq_ and then the source as the socket takes them, waiting for
  // room under the write deadline, and ends the write (EndWrite).
  void WriteOut();
  void AwaitWritable();
  void EndWrite(boost::system::error_code ec);
  void AfterReply(bool close_after);
  void Arm(Clock::time_point deadline);
  void Disarm() { opPending_ = false; }
  Clock::time_point In(rt::Duration d) const;
  rt::Error MapError(const boost::system::error_code& ec) const;

  const std::shared_ptr<ServerCore> core_;
  IoLoop& loop_;

  // Loop-thread state; the worker of the exchange uses it between the
  // hand-over and its Finish. mu_ guards the socket, state_, closed_ and the
  // operation deadline against the loop's sweeper and Close while a worker
  // drives the connection in Finish.
  std::mutex mu_;
  tcp::socket sock_;
  boost::beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  // Header reading: bytes of the header the parser has taken (the request
  // line), whether it took the request line, and where the line being
  // looked at starts and where the search for its end goes on (offsets in
  // buf_).
  size_t headerTaken_ = 0;
  bool lineTaken_ = false;
  size_t lineStart_ = 0;
  size_t scan_ = 0;
  // The request whose body is being read ahead, and the bytes read.
  std::unique_ptr<Request> pending_;
  AheadBuffer ahead_;
  std::string out_;  // an error reply being written
  // The reply being written on the loop: its bytes, then the source's from
  // sourceOff_ to sourceEnd_; what ends the write (the worker's Send
  // waiting, or the reply's end) and whether the connection closes then.
  enum class WriteEnd { kSend, kFinish };
  OutBytes outq_;
  std::shared_ptr<BodySource> source_;
  int64_t sourceOff_ = 0;
  int64_t sourceEnd_ = 0;
  WriteEnd writeEnd_ = WriteEnd::kFinish;
  bool closeAfter_ = false;
  std::string remote_;
  State state_ = State::kIdle;
  bool closed_ = false;
  bool opPending_ = false;
  bool timedOut_ = false;
  Clock::time_point opDeadline_ = Clock::time_point::max();
  Clock::time_point readDeadline_ = Clock::time_point::max();
  Clock::time_point writeDeadline_ = Clock::time_point::max();
  Clock::time_point lingerDeadline_ = Clock::time_point::max();
  bool replyStarted_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  int hijackFd_ = -1;
  std::string hijackBuffered_;

  Waiter waiter_;
  WorkerSide w_;
};

}  // namespace gohttp::detail
