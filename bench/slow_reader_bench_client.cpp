// The client side of bench/slow_reader_bench.sh: connections that ask for a
// large reply and do not read it (a 4 KiB receive buffer), and how the
// server answers others meanwhile.
//
//   slow_reader_bench_client files <host:port> <connections> <server-pid> [hold-s]
//   slow_reader_bench_client dbs   <host:port> <connections> <server-pid>
//
// files: every connection sends "GET /files/big50m.bin" and never reads.
// Once all have sent, and again after hold-s seconds (default 20), the
// server's threads and RSS are read from /proc and "/echo", a small file
// and a "db.base" list are timed on fresh connections, ten of each.
// dbs: one client reads "/dbs/big" whole (its size and time), then every
// connection sends "GET /dbs/big" and reads only the status line of its
// reply. The server's RSS is sampled every 100 ms while the replies are
// held (its peak reported), then after the connections close, for 10 s.
//
// The connections run on 4 single-threaded io_contexts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/client_util.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using benchutil::Loops;
using benchutil::ParseEndpoint;
using benchutil::ReadProc;

void Report(const char* when, const benchutil::ProcStat& s) { benchutil::Print(when, s, 36); }

struct Shared {
  tcp::endpoint ep;
  std::atomic<int> sent{0};  // connected and sent the request
  std::atomic<int> failed{0};
  std::atomic<int> ok{0};       // status lines 200
  std::atomic<int> refused{0};  // status lines 503
  std::atomic<int> closed{0};
};

// A client that asks for a reply and does not read it; with `status`, it
// reads the first bytes (the status line) once.
class SlowReader : public std::enable_shared_from_this<SlowReader> {
 public:
  SlowReader(asio::io_context& ioc, std::shared_ptr<Shared> sh, std::string request, bool status)
      : sock_(ioc), sh_(std::move(sh)), request_(std::move(request)), status_(status) {}

  void Start() {
    boost::system::error_code ec;
    sock_.open(sh_->ep.protocol(), ec);
    // Before connecting, so that the window the client offers stays small.
    if (!ec) sock_.set_option(asio::socket_base::receive_buffer_size(4096), ec);
    if (ec) return Fail();
    auto self = shared_from_this();
    sock_.async_connect(sh_->ep, [self](const boost::system::error_code& e) {
      if (e) return self->Fail();
      asio::async_write(self->sock_, asio::buffer(self->request_),
                        [self](const boost::system::error_code& w, size_t) {
                          if (w) return self->Fail();
                          self->sh_->sent++;
                          if (self->status_) self->ReadStatus();
                        });
    });
  }
  // Closes the socket on its own loop.
  void Close() {
    auto self = shared_from_this();
    asio::post(sock_.get_executor(), [self] {
      boost::system::error_code ignored;
      self->sock_.close(ignored);
      self->sh_->closed++;
    });
  }

 private:
  void Fail() { sh_->failed++; }
  void ReadStatus() {
    auto self = shared_from_this();
    sock_.async_read_some(asio::buffer(in_), [self](const boost::system::error_code& ec, size_t n) {
      if (ec) return;
      std::string_view got(self->in_.data(), n);
      if (got.starts_with("HTTP/1.1 200")) self->sh_->ok++;
      if (got.starts_with("HTTP/1.1 503")) self->sh_->refused++;
    });
  }

  tcp::socket sock_;
  std::shared_ptr<Shared> sh_;
  std::string request_;
  bool status_;
  std::array<char, 64> in_{};
};

// One request on a fresh connection (10 s receive limit); the seconds until
// the whole reply came (negative on failure) and its body's length. The
// body is counted, not kept.
std::pair<double, size_t> TimeRequest(const tcp::endpoint& ep, const std::string& request) {
  auto t0 = Clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ep.port());
  sa.sin_addr.s_addr = htonl(ep.address().to_v4().to_uint());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size());
  std::vector<char> buf(1 << 16);
  std::string head;
  size_t len = 0, seen = 0, end = std::string::npos;
  while (ok && end == std::string::npos) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      ok = false;
      break;
    }
    head.append(buf.data(), static_cast<size_t>(n));
    end = head.find("\r\n\r\n");
  }
  if (ok) {
    size_t at = head.find("Content-Length: ");
    len = at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 16, nullptr, 10);
    seen = head.size() - end - 4;
  }
  while (ok && seen < len) {
    ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), len - seen), 0);
    if (n <= 0) ok = false;
    seen += n > 0 ? static_cast<size_t>(n) : 0;
  }
  ::close(fd);
  return {ok ? std::chrono::duration<double>(Clock::now() - t0).count() : -1, len};
}

void Probe(const tcp::endpoint& ep, const std::string& host) {
  auto get = [&](const char* path) {
    return std::string("GET ") + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  };
  for (const char* path : {"/echo", "/files/small.txt", "/bench/rows/list"}) {
    std::vector<double> times;
    int failed = 0;
    for (int i = 0; i < 10; ++i) {
      double t = TimeRequest(ep, get(path)).first;
      if (t < 0) {
        ++failed;
      } else {
        times.push_back(t);
      }
    }
    std::sort(times.begin(), times.end());
    if (times.empty()) {
      std::printf("  GET %-18s all 10 failed\n", path);
    } else {
      std::printf("  GET %-18s median %.3f s   max %.3f s   failed %d\n", path,
                  times[times.size() / 2], times.back(), failed);
    }
  }
  std::fflush(stdout);
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Closes every connection and waits until they are closed (before their
// loops go).
void CloseAll(const std::shared_ptr<Shared>& sh, std::vector<std::shared_ptr<SlowReader>>& all) {
  const int before = sh->closed.load();
  for (auto& c : all) c->Close();
  WaitFor([&] { return sh->closed - before >= static_cast<int>(all.size()); },
          std::chrono::seconds(60));
  all.clear();
}

std::vector<std::shared_ptr<SlowReader>> Open(Loops& loops, const std::shared_ptr<Shared>& sh,
                                              const std::string& request, int conns, bool status) {
  std::vector<std::shared_ptr<SlowReader>> all;
  auto t0 = Clock::now();
  for (int i = 0; i < conns; ++i) {
    all.push_back(std::make_shared<SlowReader>(loops.Next(), sh, request, status));
    all.back()->Start();
    if (i % 200 == 199)
      WaitFor([&] { return sh->sent + sh->failed >= i - 100; }, std::chrono::seconds(60));
  }
  WaitFor([&] { return sh->sent + sh->failed >= conns; }, std::chrono::seconds(120));
  std::printf("%d connections sent their request in %.1f s (%d failed)\n", sh->sent.load(),
              std::chrono::duration<double>(Clock::now() - t0).count(), sh->failed.load());
  return all;
}

int Files(const std::shared_ptr<Shared>& sh, const std::string& host, int conns, int pid,
          int hold) {
  Report("server before", ReadProc(pid));
  Loops loops(4);
  auto all = Open(loops, sh, "GET /files/big50m.bin HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
                  conns, false);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let the server take them in
  Report("server with the slow readers", ReadProc(pid));
  Probe(sh->ep, host);
  std::this_thread::sleep_for(std::chrono::seconds(hold));
  Report("server, slow readers held longer", ReadProc(pid));
  Probe(sh->ep, host);
  CloseAll(sh, all);
  return 0;
}

int Dbs(const std::shared_ptr<Shared>& sh, const std::string& host, int conns, int pid) {
  const std::string req = "GET /dbs/big HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  Report("server before", ReadProc(pid));
  auto [secs, size] = TimeRequest(sh->ep, req);
  std::printf("one reader: %.1f MB in %.2f s\n", size / 1e6, secs);
  Report("server after one reply", ReadProc(pid));
  long peak = 0;
  auto sample = [&] { peak = std::max(peak, ReadProc(pid).rss_kb); };
  {
    Loops loops(4);
    auto all = Open(loops, sh, req, conns, true);
    // Until every reply is decided (its status line came) and a while more.
    auto until = Clock::now() + std::chrono::seconds(120);
    while (sh->ok + sh->refused + sh->failed < conns && Clock::now() < until) {
      sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int i = 0; i < 30; ++i) {
      sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("%d replies sent (200), %d refused (503), %d failed\n", sh->ok.load(),
                sh->refused.load(), sh->failed.load());
    std::printf("%-36s RSS %7.1f MB (peak while held, sampled)\n", "server with the slow readers",
                peak / 1024.0);
    Report("server with the slow readers", ReadProc(pid));
    CloseAll(sh, all);
  }
  auto closed = Clock::now();
  for (int s : {1, 2, 5, 10}) {
    std::this_thread::sleep_until(closed + std::chrono::seconds(s));
    char when[64];
    std::snprintf(when, sizeof(when), "server %d s after they closed", s);
    Report(when, ReadProc(pid));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: %s files|dbs <host:port> <connections> <server-pid> [hold-s]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::string host = argv[2];
  const int conns = std::atoi(argv[3]);
  const int pid = std::atoi(argv[4]);
  const int hold = argc > 5 ? std::atoi(argv[5]) : 20;
  auto sh = std::make_shared<Shared>();
  sh->ep = ParseEndpoint(host);
  if (mode == "files") return Files(sh, host, conns, pid, hold);
  if (mode == "dbs") return Dbs(sh, host, conns, pid);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
