// ResponseWriter: how a handler answers, and the handler type itself.
//
// A handler sets reply headers, optionally the status, then writes the body.
// The first Write without a status sends 200; a reply without Content-Type
// gets one sniffed from its first 512 bytes (DetectContentType). The server
// holds what the handler writes and, when the handler returns, hands the
// whole reply (with Content-Length) to the connection, which writes it as
// the client takes it: a client that reads slowly or not at all holds no
// handler thread. The bytes so held count against the server's bound of
// reply memory; a Write that would pass it answers ErrReplyMemoryFull and
// the client gets a 503 in place of the reply (nothing of it was sent).
//
//   auto h = gohttp::HandlerFunc([](gohttp::ResponseWriter& w, gohttp::Request& r) {
//     w.Header().Set("Content-Type", "application/json");
//     w.Write(R"({"code":0})");
//   });
//
// Optional capabilities of a writer, tested with dynamic_cast: BodySender
// hands a body the connection reads itself (files) over; Flusher sends what
// was written so far, and the handler then writes the rest as it goes, each
// write waiting for the client; Hijacker takes the connection over
// (websockets).
//
// Thread safety: a writer belongs to the handler's thread; it must not be
// used after the handler has returned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "goutils/gohttp/body.h"
#include "goutils/gohttp/header.h"
#include "rt/error.h"
#include "rt/object.h"

namespace gohttp {

class Request;

struct WriteResult {
  int64_t n = 0;
  rt::Error err;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The reply headers; changes after the status was sent have no effect.
  virtual gohttp::Header& Header() = 0;
  // Sends the status line and headers (once; later calls are ignored).
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, sending status 200 first when no status was sent.
  // Answers the bytes accepted and an error: ErrBodyNotAllowed (HEAD aside,
  // for 1xx, 204 and 304), ErrContentLength (more than a declared
  // Content-Length), ErrReplyMemoryFull, ErrBodySent, ErrHijacked, or the
  // connection's error.
  virtual WriteResult Write(std::string_view data) = 0;
};

// A reply body that the connection reads itself, a piece at a time as the
// client takes the bytes, after the handler has returned: so a large file
// is neither held in memory nor written by a handler thread. ReadAt runs on
// the connection's I/O thread; it must not block on anything slower than a
// local disk. The source lives until the reply is written or the connection
// closes, and is then destroyed on that thread.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to `len` bytes (len > 0) from `offset` of the body: at least one
  // byte, or an error (ErrEOF when the body ends there). The same offset may
  // be read again (the connection rereads what the socket did not take).
  virtual ReadResult ReadAt(int64_t offset, char* p, size_t len) = 0;
};

// Hands the last `length` bytes of the body to the connection as a source,
// after what was written before (the status goes first when none was sent).
// The writer keeps the source; later writes answer ErrBodySent. Answers the
// errors of Write. A reply that was flushed in chunks has its source read
// and written here instead, on the handler's thread.
class BodySender {
 public:
  virtual ~BodySender() = default;
  virtual rt::Error SendBody(std::shared_ptr<BodySource> body, int64_t length) = 0;
};

// Sends what was written so far to the client (chunked when the length is
// not known yet) and waits until it is written; from then on the reply is
// written as it goes, each write of 16 KiB or more waiting for the client.
class Flusher {
 public:
  virtual ~Flusher() = default;
  virtual rt::Error Flush() = 0;
};

// A connection taken over from the server: the socket (now the caller's,
// closed by the destructor unless released) and the bytes the server had
// already read past the request's header. The server no longer reads,
// writes or times it out.
class HijackedConn {
 public:
  HijackedConn() = default;
  HijackedConn(int fd, std::string buffered) : fd_(fd), buffered_(std::move(buffered)) {}
  HijackedConn(HijackedConn&& o) noexcept;
  HijackedConn& operator=(HijackedConn&& o) noexcept;
  HijackedConn(const HijackedConn&) = delete;
  HijackedConn& operator=(const HijackedConn&) = delete;
  ~HijackedConn();

  int fd() const { return fd_; }
  // Gives up ownership of the socket: the caller closes it.
  int Release();
  const std::string& Buffered() const { return buffered_; }

 private:
  int fd_ = -1;
  std::string buffered_;
};

struct HijackResult {
  HijackedConn conn;
  rt::Error err;
};

// Takes the connection over. Allowed before anything of the reply was sent;
// afterwards the writer answers ErrHijacked to every write.
class Hijacker {
 public:
  virtual ~Hijacker() = default;
  virtual HijackResult Hijack() = 0;
};

const rt::Error& ErrBodyNotAllowed();  // "http: request method or response status code does not allow body"
const rt::Error& ErrContentLength();   // "http: wrote more than the declared Content-Length"
const rt::Error& ErrHijacked();        // "http: connection has been hijacked"
// "http: the server's memory for unsent replies is full"
const rt::Error& ErrReplyMemoryFull();
const rt::Error& ErrBodySent();  // "http: write after the body was handed over"

// Anything that serves requests. Handlers are shared objects (they travel in
// rt::Any inside the route tables) and are called from many threads at once.
class Handler : public rt::Object {
 public:
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
  std::string TypeName() const override { return "gohttp.Handler"; }
};

using HandlerPtr = std::shared_ptr<Handler>;
using HandlerFn = std::function<void(ResponseWriter& w, Request& r)>;

// A handler calling the function.
HandlerPtr HandlerFunc(HandlerFn fn);

}  // namespace gohttp
