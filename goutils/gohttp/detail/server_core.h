// The running part of a GoHttpServ: its I/O loops, the acceptor and the
// connections (private to the gohttp package).
//
// Each I/O loop is one io_context run by one thread; a connection lives on
// one loop and all of its socket work happens on that loop's thread. Request
// handlers run on the request worker pool, or on the streaming workers when
// they read their body from the connection; they reach their connection only
// by posting work to its loop (ServerCore::Post) and waiting for the answer.
// A sweeper per loop cancels socket operations whose deadline has passed.
//
// Ownership: the loops own their open connections (IoLoop::conns); each
// connection holds the core, so the io_contexts outlive every socket. Stop
// closes every connection, so the cycle ends with the server.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "goutils/gohttp/detail/request_body.h"
#include "goutils/gohttp/listener.h"
#include "goutils/gohttp/request_workers.h"
#include "goutils/gohttp/response_writer.h"
#include "rt/error.h"
#include "rt/time.h"

namespace gohttp::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct ServerSettings {
  HandlerPtr handler;
  rt::Duration read_timeout{0};   // per request: header and body
  rt::Duration write_timeout{0};  // per reply, from its first bytes
  rt::Duration idle_timeout{0};   // between requests of a keep-alive connection
  int64_t max_header_bytes = 0;
  size_t read_ahead_bytes = 0;  // bodies up to this size are read before the handler runs
  std::shared_ptr<ByteBudget> read_ahead_budget;
  std::shared_ptr<ByteBudget> reply_budget;  // reply bytes not yet taken by their clients
  int io_threads = 0;
  std::shared_ptr<RequestPool> workers;         // handlers of requests read whole
  std::shared_ptr<RequestPool> stream_workers;  // handlers that stream their body
};

class Conn;

struct IoLoop {
  IoLoop() : ioc(1), sweeper(ioc), guard(asio::make_work_guard(ioc)) {}
  asio::io_context ioc;
  asio::steady_timer sweeper;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  // The loop's open connections; used on the loop's thread only.
  std::unordered_map<Conn*, std::shared_ptr<Conn>> conns;
  // Where connections read the bodies they send from a source (see
  // BodySource), a piece at a time; made on first use, on the loop's thread.
  std::unique_ptr<char[]> scratch;
  // Requests read during one turn of the loop, handed to their pools
  // together once the turn's completions have run (see Conn::HandOver);
  // used on the loop's thread only.
  struct HandedOver {
    RequestPool* pool;
    std::shared_ptr<Conn> conn;
    std::function<void()> task;
  };
  std::vector<HandedOver> handedOver;
  std::thread thread;
};

class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  explicit ServerCore(ServerSettings settings);
  ~ServerCore();
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  // Starts the loops and accepts on the listener (taken over).
  void Start(Listener listener);
  // Closes the listener and every connection and joins the loop threads;
  // idempotent. REQUIRES: not called from a loop thread.
  void Stop() noexcept;
  // Stops accepting and closes the connections waiting for a request; the
  // others close after their current reply.
  void Drain();

  // Runs fn on the loop's thread; false (fn dropped) once stopping.
  template <class F>
  bool Post(IoLoop& loop, F&& fn) {
    std::shared_lock lock(postMu_);
    if (stopping_) return false;
    asio::post(loop.ioc, std::forward<F>(fn));
    return true;
  }

  // Runs fn unless stopping; while it runs the server does not start to
  // stop (fn may start socket operations on a loop). False when stopping.
  template <class F>
  bool RunIfServing(F&& fn) {
    std::shared_lock lock(postMu_);
    if (stopping_) return false;
    fn();
    return true;
  }

  const ServerSettings& settings() const { return settings_; }
  bool KeepAlives() const { return keepAlives_.load(std::memory_order_relaxed); }
  void SetKeepAlives(bool on) { keepAlives_.store(on, std::memory_order_relaxed); }
  bool Draining() const { return draining_.load(std::memory_order_relaxed); }
  int64_t ConnCount() const { return connCount_.load(); }
  // Accept attempts that failed so far.
  int64_t AcceptFailures() const { return acceptFailuresTotal_.load(std::memory_order_relaxed); }

  // Connection bookkeeping, called by Conn on its loop's thread.
  void ConnOpened() { connCount_.fetch_add(1); }
  void ConnClosed() { connCount_.fetch_sub(1); }

 private:
  void Accept();
  void OnAccept(const boost::system::error_code& ec, std::shared_ptr<tcp::socket> sock, IoLoop* loop);
  void ArmSweeper(IoLoop& loop);
  void RunLoop(IoLoop& loop);
  static void CloseAll(IoLoop& loop, bool idle_only);

  const ServerSettings settings_;
  Clock::duration tick_;
  std::vector<std::unique_ptr<IoLoop>> loops_;
  std::unique_ptr<tcp::acceptor> acceptor_;  // on loops_[0]; used on its thread
  std::unique_ptr<asio::steady_timer> acceptRetry_;
  Clock::duration acceptDelay_{0};
  size_t nextLoop_ = 0;  // loops_[0]'s thread only
  // The listener's address, set by Start.
  std::string listenAddr_;
  // Accepts failing for want of descriptors (loops_[0]'s thread only): since
  // when, and how many attempts failed from then on.
  bool acceptStarved_ = false;
  int64_t acceptFailures_ = 0;
  Clock::time_point acceptStarvedSince_;

  std::atomic<bool> keepAlives_{true};
  std::atomic<bool> draining_{false};
  std::atomic<int64_t> connCount_{0};
  std::atomic<int64_t> acceptFailuresTotal_{0};

  std::shared_mutex postMu_;
  bool stopping_ = false;  // guarded by postMu_
  std::atomic<bool> stoppingFlag_{false};  // mirror of stopping_ for the loops
  std::mutex stopMu_;      // serialises Stop
  bool stopped_ = false;   // guarded by stopMu_
  bool started_ = false;   // guarded by stopMu_
};

}  // namespace gohttp::detail
