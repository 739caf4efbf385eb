// Messages per second of 300-byte payloads through the Redis plug-ins, beside
// redis-benchmark's single-connection PUBLISH rate on the same private
// redis-server:
//   - "yredis.pub" publishing on the caller's thread, and queued over 8 topics;
//   - "yredis.ex" publishing directly, and through its send workers
//     ("usecache");
//   - "yredis.sub" forwarding what a publisher sends into a counting output.
// Goals: the synchronous publish reaches 70 % of redis-benchmark's rate, and
// forwarding keeps up with the publisher.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dedure/factory/factory.h"
#include "goutils/utils/capability.h"
#include "plg/plgbase/capability.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/plug_registry.h"
#include "plg/yredis/redis_ex_plg.h"
#include "plg/yredis/redis_pub_plg.h"
#include "plg/yredis/register_yredis.h"
#include "sp/redisclient/client.h"
#include "testsupport/redis_server.h"

namespace {

// Drives Redis publishers and subscribers against one redis-server shared by the process and
// reports messages per second. The plug-in benchmarks build a JSON configuration with AddrConf,
// get the plug-in from Load and time calls on it; the others use redis-benchmark or the client
// layer. Where work finishes on another thread, a batch is sent and WaitFor polls a counter until
// it has moved by the batch size, so the time covers completion and not just queuing. Subscribers
// are warmed up before timing starts.
const std::string kPayload(300, 'x');

testsupport::RedisServer& Server() {
  // Stopped at exit, which also removes its directory.
  static auto* srv = [] {
    // Static, so that the atexit lambda can name it without a capture: atexit takes a plain
    // function pointer, which a capturing lambda cannot become.
    static testsupport::RedisServer* s = testsupport::RedisServer::Start().release();
    if (!s) {
      fprintf(stderr, "redis-server did not start\n");
      std::exit(1);
    }
    std::atexit([] { delete s; });
    return s;
  }();
  return *srv;
}

// Counts what it is handed.
class Counter : public rt::Object, public plgbase::IDispatchData {
 public:
  std::string TypeName() const override { return "*bench.Counter"; }
  rt::Error DispatchData(const std::string&, const rt::Any&, const rt::Any&, const rt::Any&) override {
    n.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  std::atomic<int64_t> n{0};
};

// A payload that counts the outcomes told to it.
class Told : public rt::Object, public utils::ICallBack, public utils::IGetBuf {
 public:
  std::string TypeName() const override { return "*bench.Told"; }
  // The failure is counted before n, whose release pairs with the acquire load in the benchmarks:
  // a waiter that sees the full batch in n also sees its failures.
  void CallBack(const rt::Any&, const rt::Error& err) override {
    if (err) failed.fetch_add(1);
    n.fetch_add(1, std::memory_order_release);
  }
  rt::Bytes GetBuf() override { return kPayload; }
  std::atomic<int64_t> n{0};
  std::atomic<int64_t> failed{0};
};

void RegisterTypes() {
  yredis::RegisterYRedisPlugTypes();
  static std::once_flag once;
  std::call_once(once, [] {
    factory::RegisterCreateFunc("bench.counter", [](const rt::Args&) {
      return factory::CreateResult{std::make_shared<Counter>(), {}};
    });
  });
}

// Splices id, type and conf into one JSON text, so conf must itself be JSON: "bench-count",
// "bench.counter" and "{}" give {"id":"bench-count","type":"bench.counter","conf":{}}. The
// benchmark library may call a function several times while settling its iteration count, so the
// same id can be loaded again.
template <class T>
std::shared_ptr<T> Load(const std::string& id, const std::string& type, const std::string& conf) {
  RegisterTypes();
  auto r = plgbase::PlgCheckReloadFromJSONStr(R"({"id":")" + id + R"(","type":")" + type +
                                              R"(","conf":)" + conf + "}");
  if (r.err) {
    fprintf(stderr, "load %s: %s\n", id.c_str(), r.err.Message().c_str());
    std::exit(1);
  }
  return std::dynamic_pointer_cast<T>(plgbase::FindPlugin(id));
}

// extra is empty or starts with a comma, as it lands right after the address: ,"usecache":"true"
// gives {"addr":"...","usecache":"true"}.
std::string AddrConf(const std::string& extra) {
  return R"({"addr":")" + Server().Addr() + "\"" + extra + "}";
}

// Has no timeout, so pred must become true eventually; the sleep can add about 200 microseconds to
// a measured batch.
void WaitFor(const std::function<bool()>& pred) {
  while (!pred()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// redis-benchmark -c 1 -n 100000 PUBLISH ch <300 bytes>, as requests per second.
void BM_RedisBenchmarkPublish(benchmark::State& state) {
  double rps = 0;
  for (auto _ : state) {
    std::string cmd = "redis-benchmark -p " + std::to_string(Server().Port()) +
                      " -c 1 -n 100000 -q PUBLISH ch " + kPayload + " 2>/dev/null";
    FILE* f = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (f != nullptr && fgets(buf, sizeof buf, f) != nullptr) out += buf;
    if (f != nullptr) ::pclose(f);
    // The last "<n> requests per second" of the (carriage-return updated) output.
    std::regex re("([0-9.]+) requests per second");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator();
         ++it) {
      rps = std::stod((*it)[1]);
    }
  }
  // A plain counter is reported as it stands, so the rate is redis-benchmark's own figure and not
  // derived from this loop's time; it stays 0 if nothing was parsed.
  state.counters["msgs/s"] = rps;
}
BENCHMARK(BM_RedisBenchmarkPublish)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PubSync(benchmark::State& state) {
  auto p = Load<yredis::RedisPubPlg>("bench-pub-sync", "yredis.pub", AddrConf(""));
  const rt::Args args{rt::Any::FromBytes(kPayload)};
  for (auto _ : state) {
    if (p->Pub("ch", 0, args) != 1) state.SkipWithError("publish failed");
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall-clock time, because a publisher waiting on the socket uses little CPU and a rate per CPU
// second would come out too high.
BENCHMARK(BM_PubSync)->UseRealTime();

void BM_PubQueued8Topics(benchmark::State& state) {
  auto p = Load<yredis::RedisPubPlg>("bench-pub-q", "yredis.pub", AddrConf(R"(,"pub-sync":"false")"));
  const std::string topics[] = {"q0", "q1", "q2", "q3", "q4", "q5", "q6", "q7"};
  constexpr int kBatch = 20000;
  for (auto _ : state) {
    auto told = std::make_shared<Told>();
    const rt::Args args{rt::Any(told)};
    // Spread round robin, 20000 / 8 = 2500 messages per topic; the outcome arrives through told,
    // so the return value is dropped.
    for (int i = 0; i < kBatch; ++i) (void)p->Pub(topics[i % 8], 0, args);
    WaitFor([&] { return told->n.load(std::memory_order_acquire) == kBatch; });
    if (told->failed.load() != 0) state.SkipWithError("publishes failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PubQueued8Topics)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ExDirect(benchmark::State& state) {
  auto p = Load<yredis::PlgExRedis>("bench-ex", "yredis.ex", AddrConf(""));
  // The client may not be there yet when Load returns; waiting here keeps that delay out of the
  // timing.
  WaitFor([&] { return p->Client() != nullptr; });
  const rt::Args args{rt::Any::FromBytes(kPayload)};
  for (auto _ : state) {
    if (p->SendKVs("ch", args)) state.SkipWithError("send failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExDirect)->UseRealTime();

void BM_ExUseCache(benchmark::State& state) {
  auto p = Load<yredis::PlgExRedis>("bench-ex-cache", "yredis.ex",
                                    AddrConf(R"(,"usecache":"true")"));
  WaitFor([&] { return p->Client() != nullptr; });
  // Within the queue of one topic's group (4096 tasks).
  constexpr int kBatch = 4000;
  // Each batch is drained before the next begins, so the batches do not pile up past the queue's
  // 4096.
  for (auto _ : state) {
    auto told = std::make_shared<Told>();
    const rt::Args args{rt::Any(told)};
    for (int i = 0; i < kBatch; ++i) (void)p->Pub("ch", 0, args);
    WaitFor([&] { return told->n.load(std::memory_order_acquire) == kBatch; });
    if (told->failed.load() != 0) state.SkipWithError("publishes failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ExUseCache)->UseRealTime()->Unit(benchmark::kMillisecond);

// The client layer's own subscription read by a plain loop: what forwarding
// is compared with.
void BM_PlainSubscription(benchmark::State& state) {
  redisclient::Options o;
  o.addr = Server().Addr();
  auto clt = redisclient::Client::New(o);
  auto sub = clt->PSubscribe({"plain.*"});
  std::atomic<int64_t> n{0};
  std::thread reader([&] {
    while (sub->Receive()) n.fetch_add(1, std::memory_order_relaxed);
  });
  // PUBLISH answers with the number of receivers and Redis keeps nothing for absent ones, so this
  // repeats until the subscription is in place.
  WaitFor([&] { return clt->Publish("plain.x", "warm").value >= 1; });
  // Waits for the warm-up message to be counted, or it would be taken for one of the first batch.
  WaitFor([&] { return n.load() >= 1; });
  constexpr int kBatch = 20000;
  for (auto _ : state) {
    const int64_t start = n.load();
    for (int i = 0; i < kBatch; ++i) (void)clt->Publish("plain.x", kPayload);
    WaitFor([&] { return n.load() - start >= kBatch; });
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  // The reader leaves its loop when Receive yields nothing, so the subscription is closed before
  // join, which would otherwise go on waiting.
  sub->Close();
  reader.join();
}
BENCHMARK(BM_PlainSubscription)->UseRealTime()->Unit(benchmark::kMillisecond);

// One publisher on its own connection; the figure is the rate at which the
// counting output received everything.
void BM_SubForward(benchmark::State& state) {
  auto out = Load<Counter>("bench-count", "bench.counter", "{}");
  (void)Load<rt::Object>("bench-sub", "yredis.sub",
                         AddrConf(R"(,"sub-channels":"fw.*","output":"bench-count")"));
  redisclient::Options o;
  o.addr = Server().Addr();
  auto clt = redisclient::Client::New(o);
  WaitFor([&] { return clt->Publish("fw.x", "warm").value >= 1; });
  WaitFor([&] { return out->n.load() >= 1; });
  constexpr int kBatch = 20000;
  for (auto _ : state) {
    // The counter runs on across batches, so the wait compares the difference: from a start of
    // 20001 it ends at 40001.
    const int64_t start = out->n.load();
    for (int i = 0; i < kBatch; ++i) (void)clt->Publish("fw.x", kPayload);
    WaitFor([&] { return out->n.load() - start >= kBatch; });
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SubForward)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
