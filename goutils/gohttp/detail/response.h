// Exchange and the server's ResponseWriter (private to the gohttp package).
//
// An Exchange is one request on its way through a handler: made on the
// connection's loop when the request header has been read, run on a request
// worker, and done when the handler has returned and the end of the reply
// has been handed back to the connection.
//
// The writer keeps the status, the headers and every body byte until the
// handler returns, charged to the server's reply budget; the whole reply,
// with Content-Length, then goes to the connection, which writes it as the
// client takes it. A write that would pass the budget drops what is held and
// the reply becomes a 503 that says why. A body source (BodySender) is
// handed to the connection behind the bytes. A reply flushed early is sent
// as it is written instead (chunked on HTTP/1.1, else ended by closing the
// connection, unless the handler declared Content-Length), each piece of
// kBufferBeforeChunking bytes waiting for the client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "goutils/gohttp/detail/conn.h"
#include "goutils/gohttp/request.h"
#include "goutils/gohttp/response_writer.h"

namespace gohttp::detail {

// The size of the pieces a reply flushed early is written in.
inline constexpr size_t kBufferBeforeChunking = 16 * 1024;
// How much of an unread request body is read away after the reply so that
// the connection can serve the next request.
inline constexpr int64_t kMaxPostHandlerReadBytes = 256 * 1024;

// The body of the reply that answers a write past the reply budget.
inline constexpr std::string_view kReplyMemoryFullText =
    "503 Service Unavailable: the server's memory for unsent replies is full; try again later";

class ResponseImpl : public ResponseWriter, public BodySender, public Flusher, public Hijacker {
 public:
  ResponseImpl(Conn& conn, Request& req, const ServerCore& core);

  gohttp::Header& Header() override { return header_; }
  void WriteHeader(int status) override;
  WriteResult Write(std::string_view data) override;
  rt::Error SendBody(std::shared_ptr<BodySource> body, int64_t length) override;
  rt::Error Flush() override;
  HijackResult Hijack() override;

  // Ends the reply after the handler has returned.
  void FinishRequest();

 private:
  // Frames the status line and headers in front of what is held (wbuf_).
  void Commit(bool handler_done);
  // Replaces the reply with the 503 of a spent reply budget.
  void AnswerMemoryFull();
  // Copies the source's bytes through Write (a reply flushed in chunks).
  rt::Error CopySource(BodySource& body, int64_t length);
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
  bool refused_ = false;  // a write found the reply budget spent
  bool isHead_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  int64_t declaredLen_ = -1;  // Content-Length set by the handler, or -1
  int64_t written_ = 0;       // body bytes accepted
  OutBytes pending_;          // body bytes held before the commit
  OutBytes wbuf_;             // framed bytes not yet handed over
  std::shared_ptr<BodySource> source_;  // the rest of the body, or null
  int64_t sourceLen_ = 0;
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
