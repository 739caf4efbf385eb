// WsConn: one websocket connection, client or server side, on Beast.
//
// The connection lives on one of the shared network I/O loops
// (goutils/dnet/io_loops.h), where all its socket work runs: reads are
// asynchronous (AsyncRead calls back on the loop; Read waits for it), and
// frames written from any thread are queued to the loop and written one at
// a time, so no two frames interleave on the wire, the pong answers Beast
// sends while reading included. Each message is read whole (fragments
// joined) up to 16 MiB and each frame is written as one final frame. Pings
// are answered and pongs skipped while reading; every control frame that
// arrives calls the control hook (a sign of life). Streams have no Beast
// time-outs: the owner decides when a connection has been silent too long.
//
//   auto [conn, err] = prjhttpws::DialWebsocket("ws://127.0.0.1:9000/ws", "http://127.0.0.1:9000");
//   conn->WriteFrame(prjhttpws::kTextMessage, R"({"__topic":"a"})");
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
// Frames an asynchronous writer may have waiting on one connection.
inline constexpr size_t kMaxQueuedFrames = 8192;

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
  // is written; answers the write error.
  virtual rt::Error WriteFrame(int type, std::string bytes) = 0;
  using WriteCallback = std::function<void(rt::Error err)>;
  // Queues one frame as WriteFrame does, without waiting: `done` (may be
  // empty) runs on the loop's thread with the write's error. While
  // kMaxQueuedFrames such frames wait already, the frame is refused at once
  // with "发送队列已满".
  virtual void AsyncWriteFrame(int type, std::string bytes, WriteCallback done) = 0;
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
