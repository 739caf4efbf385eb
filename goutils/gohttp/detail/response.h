// Exchange and the server's ResponseWriter (private to the gohttp package).
//
// An Exchange is one request on its way through a handler: made on the
// connection's loop when the request header has been read, run on a request
// worker, and done when the handler has returned and the end of the reply
// has been handed back to the connection.
//
// The writer keeps the status and headers until the first body bytes must
// go out, and the first kBufferBeforeChunking body bytes with them: a reply
// that fits is sent when the handler returns, with Content-Length; a longer
// one, or one flushed early, is sent as it is written (chunked on HTTP/1.1,
// else ended by closing the connection, unless the handler declared
// Content-Length).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "goutils/gohttp/detail/conn.h"
#include "goutils/gohttp/request.h"
#include "goutils/gohttp/response_writer.h"

namespace gohttp::detail {

// Body bytes held back before the reply is sent; a reply that ends within
// them gets Content-Length. Also the size of the pieces written afterwards.
inline constexpr size_t kBufferBeforeChunking = 16 * 1024;
// How much of an unread request body is read away after the reply so that
// the connection can serve the next request.
inline constexpr int64_t kMaxPostHandlerReadBytes = 256 * 1024;

class ResponseImpl : public ResponseWriter, public Flusher, public Hijacker {
 public:
  ResponseImpl(Conn& conn, Request& req, const ServerCore& core);

  gohttp::Header& Header() override { return header_; }
  void WriteHeader(int status) override;
  WriteResult Write(std::string_view data) override;
  rt::Error Flush() override;
  HijackResult Hijack() override;

  // Ends the reply after the handler has returned.
  void FinishRequest();

 private:
  // Frames the status line and headers (and what is held back) into wbuf_.
  void Commit(bool handler_done);
  // Before the status goes out: reads away an unread request body, or
  // decides to close the connection after the reply.
  void SettleRequestBody();
  void Frame(std::string_view data);
  rt::Error SendFramed();

  Conn& conn_;
  Request& req_;
  const ServerCore& core_;
  gohttp::Header header_;
  int status_ = 0;
  bool wroteHeader_ = false;
  bool committed_ = false;
  bool hijacked_ = false;
  bool isHead_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  int64_t declaredLen_ = -1;  // Content-Length set by the handler, or -1
  int64_t written_ = 0;       // body bytes accepted
  std::string pending_;       // body bytes held back before the commit
  std::string wbuf_;          // framed bytes not yet sent
  rt::Error sendErr_;
};

class Exchange {
 public:
  // `body` is what the handler reads (the connection, or what was read
  // ahead).
  Exchange(std::shared_ptr<Conn> conn, std::unique_ptr<Request> req,
           std::shared_ptr<const ServerCore> core, std::shared_ptr<Body> body);
  // Runs the handler and ends the reply; on a request worker.
  void Run();

 private:
  std::shared_ptr<Conn> conn_;
  std::unique_ptr<Request> req_;
  std::shared_ptr<const ServerCore> core_;
  std::shared_ptr<Body> body_;
};

}  // namespace gohttp::detail
