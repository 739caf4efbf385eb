// Test helpers of the websocket package (tests only):
//   TopicService   a WsHttpService under "/ws" of a local route table served
//                  by an httptest::TestServer;
//   ReadFor        a read with a safety limit (the connection is closed when
//                  it passes, so a missing frame fails instead of hanging);
//   RawWsClient    a synchronous Beast client for frames the library never
//                  writes (fragments, invalid UTF-8), and for a peer that
//                  stops reading (a tiny receive buffer);
//   WriteLimitsScope  the send limits of connections made while it lives;
//   TotalWriteLimitScope  the bound on what waits on all connections;
//   RecordingWsConn  a connection with no socket that keeps the frames handed
//                  to it (to see which buffer each holds) and completes them
//                  when the test says;
//   StubWsServer   a websocket server stand-in that echoes, keeps silent
//                  (never reads, so it answers no ping) or closes at once.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MyProj/PrjHttpWs/proj_ws_svr.h"
#include "MyProj/PrjHttpWs/ws_conn.h"
#include "goutils/gohttp/listener.h"
#include "goutils/gohttp/serve_mux.h"
#include "testsupport/httptest/server.h"

namespace prjhttpws::testutil {

class TopicService {
 public:
  explicit TopicService(const std::function<void(WsHttpService&)>& configure = {})
      : mux(std::make_shared<gohttp::GoHttpServeMux>("")) {
    auto m = mux;
    svc = NewWsHttpServiceHandleEx([m](const std::string& p, gohttp::HandlerPtr h) { return m->RegisterHandler(p, h); },
                                   [m](const std::string& p) { m->UnRegisterHandleFunc(p); });
    if (configure) configure(*svc);
    svc->ConfigServiceUrl("/ws");
    http = std::make_unique<httptest::TestServer>(mux);
  }
  std::string Url() const { return "ws://" + http->Addr() + "/ws"; }
  std::string Addr() const { return http->Addr(); }

  std::shared_ptr<gohttp::GoHttpServeMux> mux;
  WsHttpServicePtr svc;
  std::unique_ptr<httptest::TestServer> http;
};

// The next message, or an error "no message in time" after `limit` (the
// connection is then closed).
inline WsMessage ReadFor(const WsConnPtr& c, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto p = std::make_shared<std::promise<WsMessage>>();
  auto f = p->get_future();
  c->AsyncRead([p](WsMessage m) { p->set_value(std::move(m)); });
  if (f.wait_for(limit) != std::future_status::ready) {
    c->Close();
    f.wait();
    return {0, {}, rt::Error::New("no message in time")};
  }
  return f.get();
}

inline WsConnPtr Dial(const std::string& url, const std::string& origin = "http://test.local") {
  DialResult d = DialWebsocket(url, origin);
  if (d.err) throw std::runtime_error("dial: " + d.err.Message());
  return d.conn;
}

// Sets the send limits of the connections made while it lives (both sides
// of a test's connections), and restores the previous ones.
class WriteLimitsScope {
 public:
  explicit WriteLimitsScope(const WriteLimits& limits) : saved_(SetWriteLimitsForTest(limits)) {}
  ~WriteLimitsScope() { SetWriteLimitsForTest(saved_); }
  WriteLimitsScope(const WriteLimitsScope&) = delete;
  WriteLimitsScope& operator=(const WriteLimitsScope&) = delete;

 private:
  const WriteLimits saved_;
};

// Sets the bound on what waits on all connections while it lives, and
// restores the previous one.
class TotalWriteLimitScope {
 public:
  explicit TotalWriteLimitScope(size_t bytes) : saved_(SetTotalWriteLimit(bytes)) {}
  ~TotalWriteLimitScope() { SetTotalWriteLimit(saved_); }
  TotalWriteLimitScope(const TotalWriteLimitScope&) = delete;
  TotalWriteLimitScope& operator=(const TotalWriteLimitScope&) = delete;

 private:
  const size_t saved_;
};

class RecordingWsConn : public WsConn {
 public:
  struct Frame {
    int type = 0;
    FrameBytes bytes;
    WriteCallback done;
  };

  // Keeps the frame; its callback runs only through Complete.
  void AsyncWriteFrame(int type, FrameBytes bytes, WriteCallback done) override {
    std::lock_guard lock(mu_);
    frames_.push_back({type, std::move(bytes), std::move(done)});
  }
  using WsConn::AsyncWriteFrame;
  size_t QueuedBytes() const override { return 0; }
  size_t PeakQueuedBytes() const override { return 0; }
  // No frame ever arrives.
  void AsyncRead(ReadCallback) override {}
  void Close() override { closed_.store(true); }
  void SetOnControl(std::function<void()>) override {}
  std::string RemoteAddr() const override { return "192.0.2.1:7"; }

  size_t Count() const {
    std::lock_guard lock(mu_);
    return frames_.size();
  }
  // The bytes of the frames handed so far, in order.
  std::vector<FrameBytes> Bytes() const {
    std::lock_guard lock(mu_);
    std::vector<FrameBytes> out;
    for (const auto& f : frames_) out.push_back(f.bytes);
    return out;
  }
  // Runs the callbacks not run yet with `err`, in order, on the caller's
  // thread, as the connection's loop would, and lets go of them.
  void Complete(const rt::Error& err) {
    std::vector<WriteCallback> pending;
    {
      std::lock_guard lock(mu_);
      for (auto& f : frames_) {
        if (f.done) pending.push_back(std::move(f.done));
        f.done = nullptr;
      }
    }
    for (auto& done : pending) done(err);
  }
  bool Closed() const { return closed_.load(); }

 private:
  mutable std::mutex mu_;
  std::vector<Frame> frames_;  // guarded by mu_
  std::atomic<bool> closed_{false};
};

class RawWsClient {
 public:
  // `rcvbuf` > 0 sets the socket's receive buffer before it connects: a
  // client that does not read then takes almost nothing in.
  explicit RawWsClient(const std::string& hostport, const std::string& path = "/ws", int rcvbuf = 0)
      : ws_(ioc_) {
    size_t colon = hostport.rfind(':');
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address(hostport.substr(0, colon)),
                                      static_cast<uint16_t>(std::stoi(hostport.substr(colon + 1))));
    ws_.next_layer().open(ep.protocol());
    if (rcvbuf > 0) {
      ws_.next_layer().set_option(boost::asio::socket_base::receive_buffer_size(rcvbuf));
    }
    ws_.next_layer().connect(ep);
    ws_.set_option(boost::beast::websocket::stream_base::decorator(
        [](boost::beast::websocket::request_type& r) { r.set("Origin", "http://test.local"); }));
    ws_.handshake(hostport, path);
    ws_.auto_fragment(false);
  }
  // A text frame; false once the connection is gone.
  bool TryWrite(const std::string& text) {
    boost::system::error_code ec;
    ws_.text(true);
    ws_.write(boost::asio::buffer(text), ec);
    return !ec;
  }
  void WriteFragments(const std::vector<std::string>& pieces) {
    ws_.text(true);
    for (size_t i = 0; i < pieces.size(); ++i) {
      ws_.write_some(i + 1 == pieces.size(), boost::asio::buffer(pieces[i]));
    }
  }
  void Write(const std::string& text) {
    ws_.text(true);
    ws_.write(boost::asio::buffer(text));
  }
  // The next message; the error code when the read fails.
  std::string Read(boost::system::error_code& ec) {
    boost::beast::flat_buffer b;
    ws_.read(b, ec);
    return boost::beast::buffers_to_string(b.data());
  }
  int CloseCode() const { return ws_.reason().code; }

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

class StubWsServer {
 public:
  enum class Mode { kEcho, kSilent, kCloseAtOnce };

  explicit StubWsServer(Mode mode) : mode_(mode) {
    auto l = gohttp::Listen("tcp4", "127.0.0.1:0");
    if (l.err) throw std::runtime_error(l.err.Message());
    addr_ = l.listener.Addr();
    fd_ = l.listener.Release();
    acceptor_ = std::thread([this] { Loop(); });
  }
  ~StubWsServer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : threads_) t.join();
    ::close(fd_);
  }
  std::string Url() const { return "ws://" + addr_ + "/ws"; }
  std::string Addr() const { return addr_; }
  int Handshakes() const { return handshakes_.load(); }
  // TCP connections taken so far (a held handshake counts here first).
  int Accepted() const { return accepted_.load(); }
  // While held, accepted connections wait before answering the handshake.
  void HoldHandshakes(bool hold) {
    {
      std::lock_guard lock(mu_);
      hold_ = hold;
    }
    cv_.notify_all();
  }
  // Shuts every open connection down.
  void DropAll() {
    std::lock_guard lock(mu_);
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  void Loop() {
    for (;;) {
      int fd = ::accept(fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      if (stop_) {
        ::close(fd);
        return;
      }
      conns_.push_back(fd);
      accepted_.fetch_add(1);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    namespace websocket = boost::beast::websocket;
    boost::asio::io_context ioc;
    websocket::stream<boost::asio::ip::tcp::socket> ws(ioc);
    // Runs before ws closes the descriptor, so no stale number is shut down.
    struct Forget {
      StubWsServer* self;
      int fd;
      ~Forget() {
        std::lock_guard lock(self->mu_);
        std::erase(self->conns_, fd);
      }
    } forget{this, fd};
    boost::system::error_code ec;
    ws.next_layer().assign(boost::asio::ip::tcp::v4(), fd, ec);
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stop_ || !hold_; });
    }
    ws.accept(ec);
    if (ec) return;
    handshakes_.fetch_add(1);
    if (mode_ == Mode::kCloseAtOnce) {
      ws.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      return;
    }
    if (mode_ == Mode::kSilent) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stop_; });
      return;
    }
    for (;;) {
      boost::beast::flat_buffer b;
      ws.read(b, ec);
      if (ec) return;
      ws.text(ws.got_text());
      ws.write(b.data(), ec);
      if (ec) return;
    }
  }

  const Mode mode_;
  std::string addr_;
  int fd_ = -1;
  std::atomic<int> handshakes_{0};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;              // guarded by mu_
  bool hold_ = false;              // guarded by mu_
  std::vector<int> conns_;         // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_ (joined after the acceptor)
};

}  // namespace prjhttpws::testutil
