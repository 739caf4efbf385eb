// GoHttpServ: the HTTP/1.1 server the control plug-in listens with.
//
// Accepting, reading, writing and time-outs run on I/O threads (one per core
// unless IoThreads says otherwise, each with its own io_context); each
// request's handler runs on the request worker pool (request_workers.h),
// which grows while handlers block, so a keep-alive connection waiting for
// its next request holds no thread. The server sets no body-size limit of
// its own; how a body reaches the handler depends on its size:
// - a body up to ReadAheadBodyBytes (a chunked one that ends within it) is
//   read on the I/O threads before the handler runs, while all bodies read
//   so hold no more than ReadAheadBudgetBytes; the handler reads it from
//   memory on a request worker;
// - a longer body, one whose client waits for "100 Continue", and one that
//   finds the budget spent are read by the handler as a stream from the
//   connection, on one of the bounded StreamWorkers.
// So a client that sends its body slowly never holds a request worker, and
// slow large bodies can only delay other large bodies.
//
// Replies go the other way the same way: a handler's reply is held until
// the handler returns and then written by the I/O threads as the client
// takes it (files through a BodySource, a piece at a time), so a client
// that reads slowly or not at all holds no handler thread either. What the
// replies of all connections hold unsent is bounded by ReplyBudgetBytes; a
// reply that would pass the bound is answered 503 before any of it is sent.
//
//   gohttp::GoHttpServ srv("127.0.0.1:0");
//   srv.Handler = mux;                                  // null: DefaultServeMux()
//   srv.ReadTimeout = srv.WriteTimeout = 120 * rt::kSecond;
//   srv.OnListenSucc = [](const gohttp::Listener& l) { Log(l.Addr()); };
//   rt::Error err = srv.ServeHttp("tcp4");              // until Close
//
// Tests start it in the background instead: srv.Start("tcp4"), then
// srv.ListenAddr() gives "127.0.0.1:<port>".
//
// Time-outs (0: none): ReadTimeout bounds reading one request, header and
// body, from its first byte; WriteTimeout bounds writing one reply, from its
// first byte; IdleTimeout bounds the wait for the next request on a
// keep-alive connection (ReadTimeout when 0). A connection taken over with
// Hijack leaves the server and its time-outs.
//
// Thread safety: the settings are read once, when serving starts; Close,
// Shutdown, SetKeepAlivesEnabled and the getters may be called from any
// thread (Close and Shutdown not from inside a handler of this server's
// connection they would wait for).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "goutils/gohttp/listener.h"
#include "goutils/gohttp/request_workers.h"
#include "goutils/gohttp/response_writer.h"
#include "rt/error.h"
#include "rt/time.h"

namespace gohttp {

namespace detail {
class ServerCore;
}

// The default limit of a request's header block, request line included; a
// header past it is answered 431 at once.
inline constexpr int64_t kDefaultMaxHeaderBytes = 64 << 10;
// The default bound of a body read before its handler runs, and of all the
// bodies so read at a time.
inline constexpr int64_t kDefaultReadAheadBodyBytes = 1 << 20;
inline constexpr int64_t kDefaultReadAheadBudgetBytes = 256 << 20;
// The default bound of the reply bytes held for clients, over every
// connection of a server.
inline constexpr int64_t kDefaultReplyBudgetBytes = 512 << 20;

// The process-wide pool on which handlers that stream their request body
// run (up to 64 workers at once, 16384 waiting); made on first use, never
// destroyed.
std::shared_ptr<RequestPool> DefaultStreamWorkers();

// What ServeHttp, Serve and Wait answer once the server was closed:
// "http: Server closed".
const rt::Error& ErrServerClosed();

class GoHttpServ {
 public:
  GoHttpServ() = default;
  explicit GoHttpServ(std::string addr) : Addr(std::move(addr)) {}
  // Closes the server.
  ~GoHttpServ();
  GoHttpServ(const GoHttpServ&) = delete;
  GoHttpServ& operator=(const GoHttpServ&) = delete;

  // ---- Settings, read when serving starts ----
  std::string Addr;                  // "host:port", ":port"
  HandlerPtr Handler;                // null: DefaultServeMux()
  rt::Duration ReadTimeout{0};
  rt::Duration WriteTimeout{0};
  rt::Duration IdleTimeout{0};
  int64_t MaxHeaderBytes = kDefaultMaxHeaderBytes;          // 0 or less: the default
  int64_t ReadAheadBodyBytes = kDefaultReadAheadBodyBytes;  // 0: none read ahead
  int64_t ReadAheadBudgetBytes = kDefaultReadAheadBudgetBytes;
  int64_t ReplyBudgetBytes = kDefaultReplyBudgetBytes;
  int IoThreads = 0;                           // 0: one per core
  std::shared_ptr<RequestPool> Workers;        // null: DefaultRequestWorkers()
  std::shared_ptr<RequestPool> StreamWorkers;  // null: DefaultStreamWorkers()
  // Called with the listener once it listens, before serving starts.
  std::function<void(const Listener& listener)> OnListenSucc;

  // Listens on Addr over the network ("tcp4", "tcp6", "tcp"), calls
  // OnListenSucc and serves until the server is closed; answers the listen
  // error (OnListenSucc not called) or, after a close, ErrServerClosed.
  rt::Error ServeHttp(std::string_view network);
  // Serves the listener until the server is closed; ErrServerClosed then.
  rt::Error Serve(Listener listener);
  // As ServeHttp but returns once serving has started (the I/O threads run
  // on their own); Wait blocks until the server is closed.
  rt::Error Start(std::string_view network);
  rt::Error StartOn(Listener listener);
  rt::Error Wait();

  // The address being served ("127.0.0.1:41234"); empty before listening.
  std::string ListenAddr() const;

  // Closes the listener and every connection at once and stops the I/O
  // threads. Handlers still running finish on their workers; their writes
  // fail. Idempotent; serving cannot start again afterwards.
  rt::Error Close();
  // Stops accepting, closes idle connections, lets the requests in progress
  // finish their replies (up to `timeout`), then closes.
  rt::Error Shutdown(rt::Duration timeout);
  // With false, every reply closes its connection.
  void SetKeepAlivesEnabled(bool on);
  // Open connections (hijacked ones no longer count).
  int64_t ConnCount() const;
  // Bytes held by bodies read ahead (charged to ReadAheadBudgetBytes).
  int64_t ReadAheadBytesForTest() const;
  // Reply bytes held for clients (charged to ReplyBudgetBytes).
  int64_t ReplyBytesForTest() const;
  // Accept attempts that failed since serving started.
  int64_t AcceptFailuresForTest() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<detail::ServerCore> core_;  // guarded by mu_
  std::string listenAddr_;                    // guarded by mu_
  bool closed_ = false;                       // guarded by mu_
  bool keepAlives_ = true;                    // guarded by mu_
};

}  // namespace gohttp
