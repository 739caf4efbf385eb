// The leased object pool under contention: 64 threads lease, ping and
// release over 10,000 objects, naming the object (spread over the pool) or
// leaving the choice to the pool. Reports the p99 of single gets ("p99_us").
// BM_LoadRelease times one plug-in's configuration and close.
//
//   build/default/bench/obj_storage_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "MyProj/wrapper/super_value.h"
#include "plg/plgutils/obj_storage.h"
#include "rt/fmt.h"

namespace {

// Times a get, ping and release cycle on one shared object pool, and separately the set-up and
// tear-down of a small plug-in. Pool() builds the shared instance from a generated list file when
// a thread first asks for it, and Cycle then drives it in named or free-choice mode. Each pass
// makes a request with a new session id and sends that same request through GetValue and two
// OperaAction calls. BM_LoadRelease works on its own instances and its own file and never calls
// Pool().
constexpr int kObjects = 10000;

std::shared_ptr<plgutils::ObjStoragePlg> Pool() {
  // The function-local static is initialised once even if all benchmark threads arrive together;
  // latecomers wait for it. The pointer is never deleted, so the pool outlives static destruction.
  static std::shared_ptr<plgutils::ObjStoragePlg>* pool = [] {
    static const auto file =
        std::filesystem::temp_directory_path() / rt::Sprintf("objs_bench_%d.json", ::getpid());
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove(file, ec);
    });
    {
      // The enclosing block closes the stream, so the list is fully written before ReloadConf gets
      // its path. Object 7 gets the id o00007.
      std::ofstream out(file);
      out << "[";
      for (int i = 0; i < kObjects; ++i) {
        out << (i ? "," : "") << rt::Sprintf(R"({"id":"o%05d","num":2,"data":{"u":"u%d"}})", i, i);
      }
      out << "]";
    }
    auto* p = new std::shared_ptr<plgutils::ObjStoragePlg>(
        std::make_shared<plgutils::ObjStoragePlg>("bench"));
    plgutils::ObjStorageTimings t;
    t.startup_window = rt::Duration::zero();
    (*p)->SetTimings(t);
    auto [conf, err] =
        wrapper::NewSVFromBufCache(rt::Sprintf(R"({"local-file":"%s"})", file.string()), false);
    (void)(*p)->ReloadConf(conf);
    return p;
  }();
  return *pool;
}

void Cycle(benchmark::State& state, bool named) {
  auto pool = Pool();
  // Seeding by thread index gives each thread its own sequence of picks, repeatable from run to
  // run.
  std::mt19937 rng(state.thread_index() + 1);
  std::uniform_int_distribution<int> pick(0, kObjects - 1);
  std::vector<double> lat;
  lat.reserve(1 << 16);
  int64_t n = 0, refused = 0;
  for (auto _ : state) {
    const std::string sid = rt::Sprintf("t%d-%d", state.thread_index(), n++);
    auto req = wrapper::NewSVObjectCache(false);
    req.SetKeyString("sessionid", sid);
    if (named) req.SetKeyString("id", rt::Sprintf("o%05d", pick(rng)));
    const auto t0 = std::chrono::steady_clock::now();
    rt::Any got = pool->GetValue(1, {req.AsAny()});
    // Only the first 65536 gets of a thread are sampled, which fits the reserved space. Refused
    // gets count too, since the error check comes later.
    if (lat.size() < (1u << 16)) {
      lat.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    if (got.AsError()) {
      ++refused;
      continue;
    }
    (void)pool->OperaAction(1, {req.AsAny()});
    (void)pool->OperaAction(2, {req.AsAny()});
  }
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    // With 65536 samples this reads index 64880. kAvgThreads averages the threads' own p99 values;
    // it is not the p99 of all samples merged.
    state.counters["p99_us"] =
        benchmark::Counter(lat[lat.size() * 99 / 100], benchmark::Counter::kAvgThreads);
  }
  state.counters["refused"] = benchmark::Counter(static_cast<double>(refused));
}

void BM_NamedLease(benchmark::State& state) { Cycle(state, true); }
void BM_FreeChoiceLease(benchmark::State& state) { Cycle(state, false); }

// One plug-in's life: made, configured as the server configures it (routes,
// a reload schedule, a list file of 100 objects) and closed again.
void BM_LoadRelease(benchmark::State& state) {
  const auto file =
      std::filesystem::temp_directory_path() / rt::Sprintf("objs_bench_small_%d.json", ::getpid());
  {
    std::ofstream out(file);
    out << "[";
    for (int i = 0; i < 100; ++i) out << (i ? "," : "") << rt::Sprintf(R"({"id":"o%d"})", i);
    out << "]";
  }
  auto [conf, err] = wrapper::NewSVFromBufCache(
      rt::Sprintf(R"({"api-prefix":"/objs-bench","reload-cron-exp":"0 0 3","local-file":"%s"})",
                  file.string()),
      false);
  // The configuration is parsed before the loop, so the time covers construction, ReloadConf,
  // Close and destruction.
  for (auto _ : state) {
    auto p = std::make_shared<plgutils::ObjStoragePlg>("bench-life");
    (void)p->ReloadConf(conf);
    (void)p->Close();
  }
  std::filesystem::remove(file);
}

BENCHMARK(BM_LoadRelease)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NamedLease)->ThreadRange(1, 64)->UseRealTime();
BENCHMARK(BM_FreeChoiceLease)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
