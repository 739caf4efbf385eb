// WsConn: one websocket connection, client or server side, on Beast.
//
// The connection lives on one of the shared network I/O loops
// (goutils/dnet/io_loops.h), where all its socket work runs: reads are
// asynchronous (AsyncRead calls back on the loop; Read waits for it), and
// frames written from any thread are queued to the loop and written one at
// a time, so no two frames interleave on the wire, the pong answers Beast
// sends while reading included. On a server connection (an accepted
// upgrade) a frame that finds nothing queued is written at once on the
// sender's thread when the socket takes it whole; the loop writes only what
// has to wait, and arms the write deadline only then. Each message is read
// whole (fragments joined) up to 16 MiB and each frame is written as one
// final frame. Pings are answered and pongs skipped while reading; every
// control frame that arrives calls the control hook (a sign of life).
// Streams have no Beast time-outs: the owner decides when a connection has
// been silent too long.
//
// A peer that stops reading cannot hold a sender or the server's memory:
// what waits to be written on one connection is bounded (64 MiB and 8192
// frames, the frame being written included) and each frame must be written
// within 30 s; a frame that would pass the bound, or a write that misses its
// deadline, fails ("发送队列已满", "发送超时") and closes the connection, and
// the frames still queued fail with the same error. What waits on all
// connections together is bounded too (512 MiB, SetTotalWriteLimit): past
// it the connections holding the most are closed the same way. A frame's
// bytes are shared (FrameBytes): one message queued on many connections is
// held once.
//
//   auto [conn, err] = prjhttpws::DialWebsocket("ws://127.0.0.1:9000/ws", "http://127.0.0.1:9000");
//   conn->AsyncWriteFrame(prjhttpws::kTextMessage, R"({"__topic":"a"})", nullptr);
//   prjhttpws::WsMessage m = conn->Read();     // m.type, m.data, m.err
//
// Thread safety: every method may be called from any thread; WriteFrame,
// Read and DialWebsocket wait and must not run on an I/O loop thread (they
// answer an error there instead of blocking the loop). One read at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "rt/any.h"
#include "rt/error.h"
#include "rt/object.h"
#include "rt/time.h"

namespace prjhttpws {

// Frame types: the websocket opcodes.
inline constexpr int kTextMessage = 1;
inline constexpr int kBinaryMessage = 2;
inline constexpr int kCloseMessage = 8;
inline constexpr int kPingMessage = 9;
inline constexpr int kPongMessage = 10;

// The largest message read; a longer one ends the connection (close 1009).
inline constexpr size_t kReadMessageMax = size_t{16} << 20;

// What may wait to be written on one connection, and how long one frame's
// write may take.
struct WriteLimits {
  size_t max_bytes = size_t{64} << 20;      // payload bytes queued or being written
  size_t max_frames = 8192;                 // frames queued or being written
  rt::Duration timeout = 30 * rt::kSecond;  // from the start of a frame's write
};
// Test seam: the limits of connections made from now on (the production
// values otherwise). Answers the limits it replaced.
WriteLimits SetWriteLimitsForTest(const WriteLimits& limits);

// What may wait to be written on all connections of the process together:
// payload bytes queued, being written or on their way to a connection's
// loop (a frame queued on many connections counts on each). 512 MiB unless
// set. A frame that would pass it first closes the connection holding the
// most bytes ("发送队列已满", its frames failing as past its own bound),
// then the next, until the frame fits; it fails the same way, closing its
// own connection, when that connection holds the most or the frame alone
// passes the bound. Connections that read keep their frames. Answers the
// bound it replaced; applies to every connection at once.
size_t SetTotalWriteLimit(size_t bytes);
// Payload bytes waiting on all connections now.
size_t TotalQueuedBytes();

// "发送队列已满": a frame refused because it would pass the connection's
// bound; the connection is closed.
const rt::Error& ErrSendQueueFull();
// "发送超时": a frame not written within the deadline; the connection is
// closed.
const rt::Error& ErrSendTimeout();
// Whether a write failed because the peer stopped reading (one of the two
// errors above), the connection then closed by itself.
bool IsSlowPeerError(const rt::Error& err);

// The bytes of one frame, shared by every connection that queues them.
using FrameBytes = std::shared_ptr<const std::string>;
// The frame bytes of a text or bytes value, sharing its buffer (no copy);
// null for any other value.
FrameBytes FrameBytesOf(const rt::Any& v);

// One message read: its type (1 text, 2 binary) and bytes, or the error.
struct WsMessage {
  int type = 0;
  std::string data;
  rt::Error err;
};

class WsConn : public rt::Object {
 public:
  using ReadCallback = std::function<void(WsMessage msg)>;

  // Writes the bytes as one final frame of the type (1 text, 2 binary, 9
  // ping with the bytes as payload, at most 125 of them) and waits until it
  // is written; answers the write error (the limits above included).
  rt::Error WriteFrame(int type, std::string bytes);
  using WriteCallback = std::function<void(const rt::Error& err)>;
  // Queues one frame behind those already queued, without waiting: `done`
  // (may be empty) runs once with the write's error, on the loop's thread
  // (keep it short; it must not wait), or at once on the caller's thread
  // for a bad type or empty bytes pointer, and, on a server connection, for
  // a frame written at once (above). A frame that would pass the
  // limits fails with ErrSendQueueFull and closes the connection; a write
  // that misses the deadline fails with ErrSendTimeout and closes it; the
  // frames behind a failed one fail with the same error.
  virtual void AsyncWriteFrame(int type, FrameBytes bytes, WriteCallback done) = 0;
  void AsyncWriteFrame(int type, std::string bytes, WriteCallback done);
  // What TryWriteFrameNow did with a frame.
  enum class WriteNow {
    kNotWritten,  // nothing: the frame is the caller's to hand to AsyncWriteFrame
    kWhole,       // written whole; no callback was made or runs
    kRestQueued,  // written in part, the rest queued with the callback `later` made
  };
  // A server connection writes a text or binary frame at once on the
  // caller's thread when nothing is queued ahead of it, without holding its
  // bytes or a callback. When the socket takes only part of it the rest is
  // queued like AsyncWriteFrame's, with the callback `later` makes. Any
  // other connection, or frames ahead: kNotWritten.
  virtual WriteNow TryWriteFrameNow(int type, const FrameBytes& bytes,
                                    const std::function<WriteCallback()>& later) {
    (void)type, (void)bytes, (void)later;
    return WriteNow::kNotWritten;
  }
  // Payload bytes queued or being written now.
  virtual size_t QueuedBytes() const = 0;
  // The most payload bytes that were queued or being written at one time
  // since the connection was made (never above the bound).
  virtual size_t PeakQueuedBytes() const = 0;
  // Reads the next whole data message; `cb` runs on the loop's thread.
  virtual void AsyncRead(ReadCallback cb) = 0;
  // Read, waiting for it.
  WsMessage Read();
  // Closes the connection at once: a pending read ends with an error and
  // queued writes fail. Idempotent.
  virtual void Close() = 0;
  // Called on the loop's thread for every ping, pong and close frame that
  // arrives.
  virtual void SetOnControl(std::function<void()> fn) = 0;
  // The peer's address ("1.2.3.4:5678").
  virtual std::string RemoteAddr() const = 0;

  std::string TypeName() const override { return "*websocket.Conn"; }
};

using WsConnPtr = std::shared_ptr<WsConn>;

struct DialResult {
  WsConnPtr conn;
  rt::Error err;
};

// Dials a "ws://" or "wss://" URL: TCP, TLS with the server certificate and
// host name verified (wss), then the opening handshake with the Origin
// header and no sub-protocol. The whole dial gives up after `timeout` with
// "i/o timeout".
DialResult DialWebsocket(const std::string& url, const std::string& origin,
                         rt::Duration timeout = 30 * rt::kSecond);

// The pieces of a websocket URL.
struct WsUrl {
  bool tls = false;
  std::string host;       // without brackets
  std::string port;       // "80" / "443" when the URL has none
  std::string authority;  // the Host header: the URL's host part as written
  std::string target;     // path and query, "/" when empty
};
struct WsUrlResult {
  WsUrl url;
  rt::Error err;
};
WsUrlResult ParseWsUrl(const std::string& url);

}  // namespace prjhttpws
