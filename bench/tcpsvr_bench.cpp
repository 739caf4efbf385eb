// "net.tcpsvr" relaying its input to many loopback clients: 5 blocks of
// 1 KiB a second handed to the plug-in (DispatchData) for 4 seconds, every
// client reading on one epoll thread of the benchmark, which checks that
// each client gets every byte in order and notes when each block arrived.
//
// Run each size in a process of its own (--benchmark_filter=/1000/): threads
// a first run leaves behind would count in the second.
//
// Counters: p99_ms and max_ms (from handing a block to the plug-in to its
// last byte at a client), threads (the process's threads while relaying,
// the benchmark's reader included), rss_mb, and bad (clients that missed a
// byte or got one out of order; must be 0). Goals: p99 under 200 ms; the
// same thread count for 100 and 1,000 clients.
//
//   build/default/bench/tcpsvr_bench --benchmark_filter=/1000/
#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "MyProj/wrapper/super_value.h"
#include "plg/plgnet/tcp_svr_plg.h"
#include "plg/plgnet/tcp_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBlock = 1024;
constexpr int kBlocksPerSecond = 5;
constexpr int kSeconds = 4;
constexpr int kBlocks = kBlocksPerSecond * kSeconds;

char PatternByte(size_t offset) { return static_cast<char>((offset * 31 + offset / kBlock) & 0xFF); }

int ProcessThreads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

double RssMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void RaiseFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

struct Client {
  int fd = -1;
  size_t received = 0;
  bool bad = false;
};

void BM_TcpSvrRelay(benchmark::State& state) {
  RaiseFileLimit();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto plug = std::make_shared<plgnet::PlgNetTCPSvr>("tcpsvr-bench");
    plug->ReloadConf(wrapper::NewSVObjectFromString(R"({"addr":"127.0.0.1:0","msgshowlvl":9})"));
    while (plug->Server()->ListenPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int port = plug->Server()->ListenPort();

    std::vector<plgnet::testutil::Conn> conns;
    std::vector<Client> clients(n);
    const int ep = epoll_create1(0);
    for (int i = 0; i < n; ++i) {
      conns.push_back(plgnet::testutil::Conn::Dial(port));
      clients[i].fd = conns.back().Fd();
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<uint32_t>(i);
      epoll_ctl(ep, EPOLL_CTL_ADD, clients[i].fd, &ev);
    }
    while (plug->Server()->GetOnlineCnt() < static_cast<uint32_t>(n)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::vector<std::atomic<int64_t>> sent_ns(kBlocks);
    std::vector<double> delays_ms;
    delays_ms.reserve(static_cast<size_t>(n) * kBlocks);
    std::atomic<bool> stop{false};
    std::atomic<bool> reader_done{false};
    const size_t total = kBlock * kBlocks;
    std::thread reader([&] {
      std::vector<epoll_event> evs(256);
      std::vector<char> buf(64 * 1024);
      int done = 0;
      while (done < n && !stop.load()) {
        const int k = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 100);
        for (int e = 0; e < k; ++e) {
          Client& c = clients[evs[e].data.u32];
          const ssize_t got = ::read(c.fd, buf.data(), buf.size());
          if (got <= 0) continue;
          const auto now = Clock::now();
          for (ssize_t j = 0; j < got; ++j) {
            if (buf[j] != PatternByte(c.received + j)) c.bad = true;
          }
          const size_t before = c.received / kBlock;
          c.received += static_cast<size_t>(got);
          for (size_t b = before; b < c.received / kBlock && b < kBlocks; ++b) {
            const int64_t at = sent_ns[b].load();
            delays_ms.push_back(
                std::chrono::duration<double, std::milli>(now.time_since_epoch()).count() -
                static_cast<double>(at) / 1e6);
          }
          if (c.received >= total && c.received - got < total) ++done;
        }
      }
      reader_done.store(true);
    });

    const int threads_before = ProcessThreads();
    const auto start = Clock::now();
    int threads_during = 0;
    for (int b = 0; b < kBlocks; ++b) {
      std::this_thread::sleep_until(start + b * std::chrono::milliseconds(1000 / kBlocksPerSecond));
      std::string block(kBlock, '\0');
      for (size_t j = 0; j < kBlock; ++j) block[j] = PatternByte(b * kBlock + j);
      sent_ns[b].store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           Clock::now().time_since_epoch())
                           .count());
      (void)plug->DispatchData("", rt::Any(), rt::Any::FromBytes(std::move(block)), rt::Any());
      if (b == kBlocks / 2) threads_during = ProcessThreads();
    }
    // Every client has everything, or 30 s more have passed.
    const auto limit = Clock::now() + std::chrono::seconds(30);
    while (!reader_done.load() && Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop.store(true);
    reader.join();

    int bad = 0;
    for (const Client& c : clients) bad += (c.bad || c.received != total) ? 1 : 0;
    std::sort(delays_ms.begin(), delays_ms.end());
    const double p99 = delays_ms.empty() ? 0 : delays_ms[delays_ms.size() * 99 / 100];
    state.counters["p99_ms"] = p99;
    state.counters["max_ms"] = delays_ms.empty() ? 0 : delays_ms.back();
    state.counters["threads"] = threads_during;
    state.counters["threads_idle"] = threads_before;
    state.counters["rss_mb"] = RssMiB();
    state.counters["bad"] = bad;
    if (bad != 0) state.SkipWithError("clients missed bytes or got them out of order");

    close(ep);
    plug->OnObjectNotify(rt::Any(), 1, rt::Any());
    conns.clear();
  }
}
BENCHMARK(BM_TcpSvrRelay)->Arg(100)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
