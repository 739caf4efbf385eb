// Messages per second from a bench publisher through a private Mosquitto:
// into a plain mosquitto_sub (the broker's own throughput), and through the
// shared MQTT 5 client and its router into a counting session callback.
// Messages are 300 bytes, published and subscribed at QoS 1. The goal is that
// the second figure is bounded by the broker, not by the client.
//
// BM_FreeSessionBesideBlocked/N: N sessions of the shared client block in
// their callbacks while one more session on the same connection gets 100
// messages a second for 3 s; it reports the free session's delay from
// publication to callback (p99 and most, ms) and how many blocked callbacks
// were under way. Goal: p99 under 200 ms with 180 blocked sessions.
#include <benchmark/benchmark.h>

#include <mqtt/async_client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/mqtt_bench_util.h"
#include "sp/mqttv5/mqttv5_client.h"
#include "sp/sputils/sp_base_sub.h"

namespace {

constexpr int kMessages = 20000;
const std::string kPayload(300, 'x');

using zbench::Broker;

// The bench publisher: QoS 1, at most 16 messages in flight (the broker
// takes 20 at a time).
void PublishAll(const std::string& topic, int n) {
  static std::atomic<int> seq{0};
  mqtt::async_client cli(Broker().Url(), "zbench-pub-" + std::to_string(++seq),
                         mqtt::create_options(MQTTVERSION_5), nullptr);
  cli.connect(mqtt::connect_options_builder().mqtt_version(MQTTVERSION_5).finalize())->wait();
  std::deque<mqtt::delivery_token_ptr> inflight;
  auto wait_oldest = [&] {
    if (!inflight.front()->wait_for(std::chrono::seconds(30))) {
      fprintf(stderr, "the bench publisher got no PUBACK\n");
      std::exit(1);
    }
    inflight.pop_front();
  };
  for (int i = 0; i < n; ++i) {
    inflight.push_back(cli.publish(topic, kPayload.data(), kPayload.size(), 1, false));
    if (inflight.size() >= 16) wait_oldest();
  }
  while (!inflight.empty()) wait_oldest();
  cli.disconnect()->wait();
}

// Counts delivered messages; waits for a count.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  int64_t n = 0;
  void Add(int64_t k) {
    {
      std::lock_guard lock(mu);
      n += k;
    }
    cv.notify_all();
  }
  bool WaitAtLeast(int64_t want, std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return n >= want; });
  }
  int64_t Get() {
    std::lock_guard lock(mu);
    return n;
  }
};

void BM_BrokerToMosquittoSub(benchmark::State& state) {
  const std::string topic = "bench/plain";
  for (auto _ : state) {
    state.PauseTiming();
    int fds[2];
    // Close-on-exec: a child started meanwhile (the broker, on first use)
    // must not hold the write end, or the reader never sees its end.
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    std::string port = std::to_string(Broker().Port());
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      // Line-buffered, so that each message shows at once in the pipe.
      ::execlp("stdbuf", "stdbuf", "-oL", "mosquitto_sub", "-V", "mqttv5", "-h", "127.0.0.1", "-p",
               port.c_str(), "-q", "1", "-t", topic.c_str(), "-t", "bench/ready", "-F", "%t",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    Counter lines, ready;
    std::thread reader([&] {
      char buf[65536];
      std::string partial;
      ssize_t r;
      while ((r = ::read(fds[0], buf, sizeof(buf))) > 0) {
        partial.append(buf, static_cast<size_t>(r));
        size_t pos, data = 0, probes = 0;
        while ((pos = partial.find('\n')) != std::string::npos) {
          (partial.compare(0, pos, topic) == 0 ? data : probes)++;
          partial.erase(0, pos + 1);
        }
        if (probes) ready.Add(static_cast<int64_t>(probes));
        if (data) lines.Add(static_cast<int64_t>(data));
      }
    });
    // Probe until the subscriber is there.
    for (int i = 0; i < 100 && ready.Get() == 0; ++i) {
      PublishAll("bench/ready", 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    state.ResumeTiming();
    PublishAll(topic, kMessages);
    bool ok = lines.WaitAtLeast(kMessages, std::chrono::seconds(30));
    state.PauseTiming();
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    reader.join();
    ::close(fds[0]);
    if (!ok) {
      state.SkipWithError("mosquitto_sub missed messages");
      break;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_SharedClientToCallback(benchmark::State& state) {
  mqttv5::RegisterMqttV5Client();
  const std::string topic = "bench/shared";
  Counter got, events;
  sputils::SpBaseSub session("bench");
  rt::Error err = session.ReloadConfString(
      "conntype=mqtt&clientid=zbench-sub&connstr=" + Broker().HostPort() + "&topic=" + topic,
      [&](const std::string&, const std::string& t, const rt::Args& args) {
        if (t == topic) {
          got.Add(1);
        } else if (!args.empty() && args[0] == rt::Any(6)) {
          events.Add(1);  // "<topic> sub succ"
        }
        return true;
      });
  if (err || !events.WaitAtLeast(1, std::chrono::seconds(30))) {
    state.SkipWithError("the session did not subscribe");
    return;
  }
  for (auto _ : state) {
    int64_t base = got.Get();
    PublishAll(topic, kMessages);
    if (!got.WaitAtLeast(base + kMessages, std::chrono::seconds(120))) {
      state.SkipWithError("the session missed messages");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  session.Close();
}

// Blocks every callback until opened; counts the callbacks under way.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;  // guarded by mu
  int entered = 0;    // guarded by mu
  bool Block() {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    return true;
  }
  int WaitEntered(int n, std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, limit, [&] { return entered >= n; });
    return entered;
  }
  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

int64_t SteadyNs() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

void BM_FreeSessionBesideBlocked(benchmark::State& state) {
  mqttv5::RegisterMqttV5Client();
  const int blocked_n = static_cast<int>(state.range(0));
  constexpr int kRate = 100;      // messages a second to the free session
  constexpr int kFreeMsgs = 300;  // 3 s
  const std::string conn = "conntype=mqtt&clientid=zbench-blocked-" + std::to_string(blocked_n) +
                           "&connstr=" + Broker().HostPort();
  const std::string blocked_topic = "bench/blocked/" + std::to_string(blocked_n);
  const std::string free_topic = "bench/free/" + std::to_string(blocked_n);
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<double> delays_ms;  // guarded by mu
    std::vector<std::string> subs;  // "<topic> sub succ" seen; guarded by mu
    auto seen_sub = [&](const std::string& topic) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, std::chrono::seconds(30), [&] {
        return std::find(subs.begin(), subs.end(), topic + " sub succ") != subs.end();
      });
    };
    sputils::SpBaseSub free_session("bench-free");
    rt::Error err = free_session.ReloadConfString(
        conn + "&topic=" + free_topic,
        [&](const std::string&, const std::string& t, const rt::Args& args) {
          std::lock_guard lock(mu);
          if (t == free_topic && args.size() > 1) {
            int64_t sent = std::stoll(args[1].AsBytes());
            delays_ms.push_back(static_cast<double>(SteadyNs() - sent) / 1e6);
          } else if (!args.empty() && args[0] == rt::Any(6) && args.size() > 1) {
            subs.push_back(args[1].AsText());
          }
          cv.notify_all();
          return true;
        });
    if (err || !seen_sub(free_topic)) {
      state.SkipWithError("the free session did not subscribe");
      return;
    }
    auto gate = std::make_shared<Gate>();
    std::vector<std::unique_ptr<sputils::SpBaseSub>> blocked;
    for (int i = 0; i < blocked_n; ++i) {
      blocked.push_back(std::make_unique<sputils::SpBaseSub>("bench-blocked"));
      blocked.back()->ReloadConfString(
          conn + "&evt=0&topic=" + blocked_topic + "&n=" + std::to_string(i),
          [gate](const std::string&, const std::string&, const rt::Args&) {
            return gate->Block();
          });
    }
    if (blocked_n > 0 && !seen_sub(blocked_topic)) {
      state.SkipWithError("the blocked sessions did not subscribe");
      gate->Open();
      return;
    }
    PublishAll(blocked_topic, 1);
    // Before the sessions had a pool of their own, fewer than N got a
    // thread: measure all the same.
    const int entered = gate->WaitEntered(blocked_n, std::chrono::seconds(10));

    mqtt::async_client pub(Broker().Url(), "zbench-free-pub", mqtt::create_options(MQTTVERSION_5),
                           nullptr);
    pub.connect(mqtt::connect_options_builder().mqtt_version(MQTTVERSION_5).finalize())->wait();
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kFreeMsgs; ++i) {
      std::this_thread::sleep_until(next);
      next += std::chrono::microseconds(1000000 / kRate);
      std::string payload = std::to_string(SteadyNs());
      pub.publish(free_topic, payload.data(), payload.size(), 1, false);
    }
    {
      // Bounded: a starved session gets the rest once the others are let go.
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(10),
                  [&] { return delays_ms.size() >= static_cast<size_t>(kFreeMsgs); });
    }
    gate->Open();
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(60),
                  [&] { return delays_ms.size() >= static_cast<size_t>(kFreeMsgs); });
    }
    pub.disconnect()->wait();
    for (auto& s : blocked) s->Close();
    free_session.Close();
    std::lock_guard lock(mu);
    if (delays_ms.size() < static_cast<size_t>(kFreeMsgs)) {
      state.SkipWithError("the free session missed messages");
      return;
    }
    std::sort(delays_ms.begin(), delays_ms.end());
    state.counters["p99_ms"] = delays_ms[delays_ms.size() * 99 / 100];
    state.counters["max_ms"] = delays_ms.back();
    state.counters["blocked"] = entered;
  }
}

BENCHMARK(BM_BrokerToMosquittoSub)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SharedClientToCallback)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreeSessionBesideBlocked)
    ->Arg(40)
    ->Arg(60)
    ->Arg(180)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
