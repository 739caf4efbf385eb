// The client side of bench/ws_bench.sh: opens many connections to
// ws_bench_server and reports what the server process costs.
//
//   ws_bench_client ws  <host:port> <connections> <server-pid> [rounds]
//   ws_bench_client tcp <host:port> <connections> <server-pid>
//   ws_bench_client tcpflood <host:port> <clients> <server-pid> [seconds]
//   ws_bench_client wsdrop <host:port> <connections> <server-pid> [publish-ms]
//
// ws: every connection subscribes to the topic "bench"; once all are
// subscribed the server's threads and RSS are read from /proc, then one
// more connection publishes `rounds` messages, one at a time, and the time
// until every subscriber has received each one (the fan-out) is measured.
// tcp: every connection sends one byte and waits for its echo, then stays
// idle while the server's threads and RSS are read.
// tcpflood and wsdrop load the hook workers (see RunTcpFlood, RunWsDrop).
//
//   ws_bench_client slowsub   <host:port> <server-pid> [non-readers]
//   ws_bench_client echoflood <host:port> <server-pid> [frames] [MiB] [connections]
//
// slowsub: `non-readers` connections (100) with a tiny receive buffer
// subscribe to "big" and never read; one reading connection subscribes to
// "v". A publisher sends 8 messages of 2 MiB to "big", then one small one to
// "v": the delay until the reader has it is reported, with the server's RSS.
// echoflood: `connections` (1) connections with a tiny receive buffer each
// send `frames` (200) "__ECHO" frames of `MiB` (8) without reading, all at
// once; the frames the server took before it closed each connection, and
// the server's RSS and peak RSS, are reported.
//
// The client runs its connections on 4 single-threaded io_contexts.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/client_util.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using benchutil::CpuTicks;
using benchutil::Loops;
using benchutil::ParseEndpoint;
using benchutil::ReadProc;

using benchutil::Print;

// ---- websocket ----------------------------------------------------------------

struct WsShared {
  tcp::endpoint ep;
  std::string host;
  std::atomic<int> subscribed{0};
  std::atomic<int> failed{0};
  std::atomic<long> round{-1};
  std::atomic<int> got{0};  // subscribers that received the current round
};

class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(asio::io_context& ioc, std::shared_ptr<WsShared> sh) : ws_(ioc), sh_(std::move(sh)) {}
  // Closes the socket on its loop without a closing handshake.
  void Drop() {
    auto self = shared_from_this();
    asio::post(ws_.get_executor(), [self] {
      boost::system::error_code ec;
      self->ws_.next_layer().close(ec);
    });
  }
  void Start(std::function<void()> on_ready) {
    ready_ = std::move(on_ready);
    auto self = shared_from_this();
    ws_.next_layer().async_connect(sh_->ep, [self](const boost::system::error_code& ec) {
      if (ec) return self->Fail();
      self->ws_.set_option(websocket::stream_base::decorator(
          [](websocket::request_type& r) { r.set("Origin", "http://bench.local"); }));
      self->ws_.async_handshake(self->sh_->host, "/ws", [self](const boost::system::error_code& ec) {
        if (ec) return self->Fail();
        self->cmd_ = R"({"__topic":"/cmd","cmd":"subscribe","channels":"bench"})";
        self->ws_.text(true);
        self->ws_.async_write(asio::buffer(self->cmd_), [self](const boost::system::error_code& ec, size_t) {
          if (ec) return self->Fail();
          self->Read();
        });
      });
    });
  }

 private:
  void Fail() {
    sh_->failed.fetch_add(1);
    if (ready_) std::exchange(ready_, nullptr)();
  }
  void Read() {
    auto self = shared_from_this();
    ws_.async_read(buf_, [self](const boost::system::error_code& ec, size_t) {
      if (ec) return;
      std::string m = beast::buffers_to_string(self->buf_.data());
      self->buf_.consume(self->buf_.size());
      if (m.find("\"code\"") != std::string::npos) {
        self->sh_->subscribed.fetch_add(1);
        if (self->ready_) std::exchange(self->ready_, nullptr)();
      } else if (size_t p = m.find("\"seq\""); p != std::string::npos) {
        long seq = std::atol(m.c_str() + m.find(':', p) + 1);
        if (seq == self->sh_->round.load()) self->sh_->got.fetch_add(1);
      }
      self->Read();
    });
  }

  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
  std::shared_ptr<WsShared> sh_;
  std::string cmd_;
  std::function<void()> ready_;
};

int RunWs(const std::string& hp, int n, int pid, int rounds) {
  auto sh = std::make_shared<WsShared>();
  sh->ep = ParseEndpoint(hp);
  sh->host = hp;
  Loops loops(4);
  std::vector<std::shared_ptr<WsConn>> conns;
  conns.reserve(n);
  for (int i = 0; i < n; ++i) conns.push_back(std::make_shared<WsConn>(loops.Next(), sh));

  // At most 256 handshakes in flight; each finished one starts the next.
  auto t0 = Clock::now();
  std::atomic<int> next{0};
  std::function<void()> launch = [&] {
    int i = next.fetch_add(1);
    if (i < n) conns[i]->Start([&] { launch(); });
  };
  for (int i = 0; i < std::min(n, 256); ++i) launch();
  while (sh->subscribed.load() + sh->failed.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("websocket: %d connections subscribed in %.2f s (%d failed)\n", sh->subscribed.load(), secs,
              sh->failed.load());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Print("idle, all subscribed:", ReadProc(pid));

  // The publisher: one more connection, synchronous.
  asio::io_context ioc;
  websocket::stream<tcp::socket> pub(ioc);
  pub.next_layer().connect(sh->ep);
  pub.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& r) { r.set("Origin", "http://bench.local"); }));
  pub.handshake(hp, "/ws");
  pub.text(true);

  std::atomic<bool> sampling{true};
  std::atomic<long> maxThreads{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      long t = ReadProc(pid).threads;
      long cur = maxThreads.load();
      while (t > cur && !maxThreads.compare_exchange_weak(cur, t)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<double> ms;
  int want = sh->subscribed.load();
  // The server's CPU time over the rounds, read from /proc/<pid>/stat
  // (user and system ticks) just before and after each fan-out.
  double cpuMs = 0;
  for (int r = 0; r < rounds; ++r) {
    long ticks0 = CpuTicks(pid);
    sh->got.store(0);
    sh->round.store(r);
    std::string msg = R"({"__topic":"bench","seq":)" + std::to_string(r) + "}";
    auto start = Clock::now();
    pub.write(asio::buffer(msg));
    auto limit = start + std::chrono::seconds(60);
    while (sh->got.load() < want && Clock::now() < limit) std::this_thread::yield();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // What the sends still being completed cost belongs to this round too.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cpuMs += static_cast<double>(CpuTicks(pid) - ticks0) * 1000.0 /
             static_cast<double>(::sysconf(_SC_CLK_TCK));
    if (sh->got.load() < want) std::printf("round %d: only %d of %d received\n", r, sh->got.load(), want);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  sampling.store(false);
  sampler.join();
  std::sort(ms.begin(), ms.end());
  std::printf("fan-out of one message to %d subscribers, %d rounds: min %.1f ms, median %.1f ms, max %.1f ms\n",
              want, rounds, ms.front(), ms[ms.size() / 2], ms.back());
  std::printf("server threads at most during the fan-out: %ld\n", maxThreads.load());
  std::printf("server CPU per fan-out: %.1f ms (user and system, mean of %d rounds)\n",
              cpuMs / rounds, rounds);
  Print("after the fan-out:", ReadProc(pid));
  std::fflush(stdout);
  std::_Exit(0);  // the connections go with the process
}

// ---- tcp ------------------------------------------------------------------------

int RunTcp(const std::string& hp, int n, int pid) {
  tcp::endpoint ep = ParseEndpoint(hp);
  Loops loops(4);
  std::atomic<int> echoed{0}, failed{0};
  struct Conn {
    explicit Conn(asio::io_context& ioc) : sock(ioc) {}
    tcp::socket sock;
    char out = 'x';
    char in = 0;
  };
  std::vector<std::shared_ptr<Conn>> conns;
  conns.reserve(n);
  std::atomic<int> next{0};
  std::function<void()> launch = [&] {
    int i = next.fetch_add(1);
    if (i >= n) return;
    auto c = conns[i];
    c->sock.async_connect(ep, [&, c](const boost::system::error_code& ec) {
      if (ec) {
        failed.fetch_add(1);
        return launch();
      }
      asio::async_write(c->sock, asio::buffer(&c->out, 1), [&, c](const boost::system::error_code& ec, size_t) {
        if (ec) {
          failed.fetch_add(1);
          return launch();
        }
        asio::async_read(c->sock, asio::buffer(&c->in, 1), [&, c](const boost::system::error_code& ec, size_t) {
          (ec ? failed : echoed).fetch_add(1);
          launch();
        });
      });
    });
  };
  for (int i = 0; i < n; ++i) conns.push_back(std::make_shared<Conn>(loops.Next()));
  auto t0 = Clock::now();
  for (int i = 0; i < std::min(n, 256); ++i) launch();
  while (echoed.load() + failed.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("tcp: %d connections echoed one byte in %.2f s (%d failed)\n", echoed.load(), secs, failed.load());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Print("idle, all connected:", ReadProc(pid));
  std::fflush(stdout);
  std::_Exit(0);
}

// ---- hook pool load ---------------------------------------------------------------

// The server's sockets (its network loops' own descriptors, made on first
// use, are left out).
long CountSockets(int pid) {
  long n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(it->path(), lec).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// Samples the server's threads (and, with `fds`, its sockets) every
// 50 ms while `busy` holds; answers the most threads seen.
long SampleWhile(int pid, const std::function<bool()>& busy, long* fds = nullptr) {
  long most = 0;
  while (busy()) {
    most = std::max(most, ReadProc(pid).threads);
    if (fds) *fds = std::max(*fds, CountSockets(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return most;
}

// tcpflood: `clients` threads each connect, send 64 KiB without reading the
// echo and close, over and over for `secs` seconds. Reports the server's
// threads during the load and how soon its threads and descriptors come
// back once the clients stop.
int RunTcpFlood(const std::string& hp, int clients, int pid, int secs) {
  tcp::endpoint ep = ParseEndpoint(hp);
  const long fds0 = CountSockets(pid);
  Print("before the load:", ReadProc(pid));
  std::atomic<bool> stop{false};
  std::atomic<long> cycles{0}, failed{0};
  std::vector<std::thread> threads;
  const std::string block(64 * 1024, 'x');
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        asio::io_context ioc;
        tcp::socket s(ioc);
        boost::system::error_code ec;
        s.connect(ep, ec);
        if (!ec) asio::write(s, asio::buffer(block), ec);
        (ec ? failed : cycles).fetch_add(1);
        s.close(ec);
      }
    });
  }
  auto until = Clock::now() + std::chrono::seconds(secs);
  long fdsMost = fds0;
  long most = SampleWhile(pid, [&] { return Clock::now() < until; }, &fdsMost);
  stop.store(true);
  for (auto& t : threads) t.join();
  std::printf(
      "tcpflood: %d clients, %ld connections of 64 KiB in %d s (%ld failed), server threads at "
      "most %ld, sockets at most %ld\n",
      clients, cycles.load(), secs, failed.load(), most, fdsMost);
  auto t0 = Clock::now();
  long fds = CountSockets(pid);
  while (fds > fds0 && Clock::now() - t0 < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fds = CountSockets(pid);
  }
  std::printf("sockets back to %ld (from %ld before the load) %.2f s after the clients stopped\n", fds,
              fds0, std::chrono::duration<double>(Clock::now() - t0).count());
  std::this_thread::sleep_for(t0 + std::chrono::seconds(5) - Clock::now());
  Print("5 s after the clients stopped:", ReadProc(pid));
  std::fflush(stdout);
  return 0;
}

// wsdrop: n websocket clients subscribe, then every connection is dropped
// at once (sockets closed without a closing handshake). Reports the
// server's threads during the following 15 s. With publish_ms > 0 one more
// connection publishes to the subscribers' topic every publish_ms
// milliseconds from before the drop to the end, so that deliveries compete
// with the close handlers for the topic hub.
int RunWsDrop(const std::string& hp, int n, int pid, int publish_ms) {
  auto sh = std::make_shared<WsShared>();
  sh->ep = ParseEndpoint(hp);
  sh->host = hp;
  Loops loops(4);
  std::vector<std::shared_ptr<WsConn>> conns;
  conns.reserve(n);
  for (int i = 0; i < n; ++i) conns.push_back(std::make_shared<WsConn>(loops.Next(), sh));
  std::atomic<int> next{0};
  std::function<void()> launch = [&] {
    int i = next.fetch_add(1);
    if (i < n) conns[i]->Start([&] { launch(); });
  };
  for (int i = 0; i < std::min(n, 256); ++i) launch();
  while (sh->subscribed.load() + sh->failed.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::printf("websocket: %d connections subscribed (%d failed)\n", sh->subscribed.load(), sh->failed.load());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Print("all subscribed:", ReadProc(pid));
  std::atomic<bool> publishing{publish_ms > 0};
  std::atomic<long> published{0};
  std::thread publisher([&] {
    if (!publishing.load()) return;
    asio::io_context ioc;
    websocket::stream<tcp::socket> pub(ioc);
    pub.next_layer().connect(sh->ep);
    pub.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& r) { r.set("Origin", "http://bench.local"); }));
    pub.handshake(hp, "/ws");
    pub.text(true);
    while (publishing.load()) {
      std::string msg =
          R"({"__topic":"bench","seq":)" + std::to_string(published.fetch_add(1)) + "}";
      boost::system::error_code ec;
      pub.write(asio::buffer(msg), ec);
      if (ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(publish_ms));
    }
  });
  if (publish_ms > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
  auto t0 = Clock::now();
  for (auto& c : conns) c->Drop();
  long most = SampleWhile(pid, [&] { return Clock::now() - t0 < std::chrono::seconds(15); });
  publishing.store(false);
  publisher.join();
  if (publish_ms > 0)
    std::printf("wsdrop: %ld messages published every %d ms around the drop\n", published.load(),
                publish_ms);
  std::printf("wsdrop: server threads at most %ld in the 15 s after %d clients dropped\n", most, n);
  Print("15 s after the drop:", ReadProc(pid));
  std::fflush(stdout);
  std::_Exit(0);
}

// ---- slow readers ----------------------------------------------------------------

using WsStream = websocket::stream<tcp::socket>;

// A websocket client; `rcvbuf` > 0 sets the socket's receive buffer before
// it connects (a peer that takes almost nothing in).
std::unique_ptr<WsStream> DialWs(asio::io_context& ioc, const std::string& hp, int rcvbuf) {
  auto ws = std::make_unique<WsStream>(ioc);
  ws->next_layer().open(tcp::v4());
  if (rcvbuf > 0) ws->next_layer().set_option(asio::socket_base::receive_buffer_size(rcvbuf));
  ws->next_layer().connect(ParseEndpoint(hp));
  ws->set_option(websocket::stream_base::decorator(
      [](websocket::request_type& r) { r.set("Origin", "http://bench.local"); }));
  ws->handshake(hp, "/ws");
  ws->text(true);
  return ws;
}

void Subscribe(WsStream& ws, const std::string& topic) {
  ws.write(asio::buffer(R"({"__topic":"/cmd","cmd":"subscribe","channels":")" + topic + "\"}"));
}

// Stops the program when a case hangs.
void Watchdog(int secs) {
  std::thread([secs] {
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    std::printf("ws_bench_client: gave up after %d s\n", secs);
    std::fflush(stdout);
    std::_Exit(1);
  }).detach();
}

int RunSlowSub(const std::string& hp, int pid, int nonReaders) {
  Watchdog(600);
  asio::io_context ioc;
  std::vector<std::unique_ptr<WsStream>> idle;
  for (int i = 0; i < nonReaders; ++i) {
    idle.push_back(DialWs(ioc, hp, 4096));
    Subscribe(*idle.back(), "big");
  }
  auto reader = DialWs(ioc, hp, 0);
  Subscribe(*reader, "v");
  std::atomic<long> seen{-1};
  std::atomic<long> seenAtNs{0};
  std::thread rt([&] {
    for (;;) {
      beast::flat_buffer b;
      boost::system::error_code ec;
      reader->read(b, ec);
      if (ec) return;
      std::string m = beast::buffers_to_string(b.data());
      if (size_t p = m.find("\"seq\""); p != std::string::npos) {
        seenAtNs.store(Clock::now().time_since_epoch().count());
        seen.store(std::atol(m.c_str() + m.find(':', p) + 1));
      }
    }
  });
  rt.detach();
  auto pub = DialWs(ioc, hp, 0);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the subscriptions settle
  Print("idle, all subscribed:", ReadProc(pid));

  // The delay of one small message to the reader: the time from its
  // publication until it arrived, at most 60 s.
  auto delay = [&](long seq) {
    auto start = Clock::now();
    pub->write(asio::buffer(R"({"__topic":"v","seq":)" + std::to_string(seq) + "}"));
    while (seen.load() < seq && Clock::now() - start < std::chrono::seconds(60)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (seen.load() < seq) return -1.0;
    auto at = Clock::time_point(Clock::duration(seenAtNs.load()));
    return std::chrono::duration<double, std::milli>(at - start).count();
  };
  std::printf("reader's delay with no load: %.1f ms\n", delay(1));
  std::string big = R"({"__topic":"big","d":")" + std::string(size_t{2} << 20, 'b') + "\"}";
  auto t0 = Clock::now();
  for (int i = 0; i < 8; ++i) pub->write(asio::buffer(big));
  std::printf("8 x 2 MiB published to %d non-readers in %.1f ms\n", nonReaders,
              std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  double d = delay(2);
  if (d < 0) {
    std::printf("reader's delay after them: not received within 60 s\n");
  } else {
    std::printf("reader's delay after them: %.1f ms\n", d);
  }
  Print("after the publications:", ReadProc(pid));
  std::fflush(stdout);
  std::_Exit(0);
}

int RunEchoFlood(const std::string& hp, int pid, int frames, int mib, int conns) {
  Watchdog(600);
  asio::io_context ioc;
  std::vector<std::unique_ptr<WsStream>> ws;
  for (int i = 0; i < conns; ++i) ws.push_back(DialWs(ioc, hp, 4096));
  Print("connected:", ReadProc(pid));
  const std::string frame =
      R"({"__topic":"__ECHO","d":")" + std::string(static_cast<size_t>(mib) << 20, 'e') + "\"}";
  std::vector<int> sent(conns, 0);
  std::vector<std::string> why(conns);
  std::vector<std::thread> writers;
  auto t0 = Clock::now();
  for (int c = 0; c < conns; ++c) {
    writers.emplace_back([&, c] {
      boost::system::error_code ec;
      for (; sent[c] < frames; ++sent[c]) {
        ws[c]->write(asio::buffer(frame), ec);
        if (ec) {
          why[c] = ec.message();
          break;
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  int whole = 0;
  long total = 0;
  for (int c = 0; c < conns; ++c) {
    total += sent[c];
    if (sent[c] == frames) ++whole;
  }
  if (conns == 1) {
    if (!why[0].empty()) {
      std::printf("%d of %d echo frames of %d MiB written in %.1f s, then: %s\n", sent[0], frames,
                  mib, secs, why[0].c_str());
    } else {
      std::printf("all %d echo frames of %d MiB written in %.1f s, none read\n", frames, mib, secs);
    }
  } else {
    std::printf(
        "%d connections x %d echo frames of %d MiB (none read): %ld frames written in %.1f s, %d "
        "connections wrote all of theirs, the others were closed\n",
        conns, frames, mib, total, secs, whole);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Print("2 s later:", ReadProc(pid));
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "slowsub" && argc >= 4) {
    return RunSlowSub(argv[2], std::atoi(argv[3]), argc > 4 ? std::atoi(argv[4]) : 100);
  }
  if (mode == "echoflood" && argc >= 4) {
    return RunEchoFlood(argv[2], std::atoi(argv[3]), argc > 4 ? std::atoi(argv[4]) : 200,
                        argc > 5 ? std::atoi(argv[5]) : 8, argc > 6 ? std::atoi(argv[6]) : 1);
  }
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: %s ws|tcp|tcpflood|wsdrop <host:port> <n> <server-pid> "
                 "[rounds|secs|publish-ms]\n"
                 "       %s slowsub <host:port> <server-pid> [non-readers]\n"
                 "       %s echoflood <host:port> <server-pid> [frames] [MiB] [connections]\n",
                 argv[0], argv[0], argv[0]);
    return 2;
  }
  int n = std::atoi(argv[3]);
  int pid = std::atoi(argv[4]);
  if (mode == "ws") return RunWs(argv[2], n, pid, argc > 5 ? std::atoi(argv[5]) : 10);
  if (mode == "tcp") return RunTcp(argv[2], n, pid);
  if (mode == "tcpflood") return RunTcpFlood(argv[2], n, pid, argc > 5 ? std::atoi(argv[5]) : 10);
  if (mode == "wsdrop") return RunWsDrop(argv[2], n, pid, argc > 5 ? std::atoi(argv[5]) : 0);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
