// Pieces shared by the benchmark clients that load a server process with
// many connections: the server's threads and memory from /proc, and a few
// single-threaded io_contexts to run the connections on.
//
//   benchutil::Loops loops(4);
//   auto conn = std::make_shared<Conn>(loops.Next());
//   benchutil::Print("server", benchutil::ReadProc(pid));
//
// Thread safety: Loops::Next belongs to the thread that made the loops.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace benchutil {

struct ProcStat {
  long threads = 0;
  long rss_kb = 0;
  long hwm_kb = 0;
};

// The threads, resident and peak resident kilobytes of the process.
inline ProcStat ReadProc(int pid) {
  ProcStat s;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atol(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) s.hwm_kb = std::atol(line.c_str() + 6);
  }
  return s;
}

// User and system clock ticks the process has used (sysconf(_SC_CLK_TCK)
// a second); 0 when they cannot be read.
inline long CpuTicks(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // "pid (name) state ...": fields 14 and 15 are utime and stime; the name
  // may hold spaces, so count from its closing parenthesis.
  size_t p = text.rfind(')');
  if (p == std::string::npos) return 0;
  const char* c = text.c_str() + p + 1;
  long v[13] = {};
  char* end = nullptr;
  for (int i = 0; i < 13; ++i) {
    while (*c == ' ') ++c;
    if (i == 0) {
      ++c;  // the state letter
      continue;
    }
    v[i] = std::strtol(c, &end, 10);
    c = end;
  }
  return v[11] + v[12];
}

// One line "<when> threads N   RSS x MB   peak RSS y MB", `when` padded to
// `width` columns.
inline void Print(const char* when, const ProcStat& s, int width = 28) {
  std::printf("%-*s threads %4ld   RSS %7.1f MB   peak RSS %7.1f MB\n", width, when, s.threads,
              s.rss_kb / 1024.0, s.hwm_kb / 1024.0);
  std::fflush(stdout);
}

// "host:port" as an endpoint.
inline boost::asio::ip::tcp::endpoint ParseEndpoint(const std::string& hp) {
  size_t colon = hp.rfind(':');
  return {boost::asio::ip::make_address(hp.substr(0, colon)),
          static_cast<uint16_t>(std::atoi(hp.c_str() + colon + 1))};
}

// n io_contexts, each run by a thread of its own until the Loops go.
class Loops {
 public:
  explicit Loops(int n) {
    for (int i = 0; i < n; ++i) {
      iocs_.push_back(std::make_unique<boost::asio::io_context>(1));
      guards_.emplace_back(boost::asio::make_work_guard(*iocs_.back()));
    }
    for (auto& ioc : iocs_) threads_.emplace_back([p = ioc.get()] { p->run(); });
  }
  ~Loops() {
    for (auto& g : guards_) g.reset();
    for (auto& ioc : iocs_) ioc->stop();
    for (auto& t : threads_) t.join();
  }
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;
  // The loops in turn.
  boost::asio::io_context& Next() { return *iocs_[next_++ % iocs_.size()]; }

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> iocs_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  size_t next_ = 0;
};

}  // namespace benchutil
