// "gis.region" lookups over 2,000 regions of 50 to 500 points, from 1 and 16
// threads, beside a bare loop of gis::Polygon::Contain over the same
// polygons in the same order; and the lookups while the regions are
// reloaded (a changed file) every second. Each benchmark reports the p99 of
// single lookups ("p99_us").
//
//   build/default/bench/gis_region_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "MyProj/wrapper/super_value.h"
#include "goutils/gis/polygon.h"
#include "plg/plgutils/gis_region.h"
#include "rt/fmt.h"

namespace {

constexpr int kRegions = 2000;

// The same generated texts go to the plug-in through a JSON file and to the bare polygons
// directly, so both sides of the comparison work on equal geometry.
struct Fixture {
  std::filesystem::path dir;
  std::string file, file2;
  std::vector<std::string> texts;
  std::vector<gis::Polygon> polys;  // in "sn" order
  std::shared_ptr<plgutils::GisRegionPlg> plg;

  Fixture() {
    // The fixed seed gives the same regions in every run, so figures from separate runs can be
    // compared.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> cx(100.0, 120.0), cy(20.0, 40.0), r(0.05, 0.3);
    std::uniform_int_distribution<int> npts(50, 500);
    for (int i = 0; i < kRegions; ++i) {
      const double x0 = cx(rng), y0 = cy(rng), rad = r(rng);
      const int n = npts(rng);
      std::string t;
      for (int k = 0; k < n; ++k) {
        const double a = 2 * M_PI * k / n;
        // Gives a five-lobed outline that is not convex: the radius swings between 0.4 and 1.0 of
        // rad. At a = 0 it is 0.7 rad, at 18 degrees 1.0 rad, at 54 degrees 0.4 rad.
        const double rr = rad * (0.7 + 0.3 * std::sin(5 * a));
        if (k) t += ", ";
        t += rt::Sprintf("%.7f %.7f", x0 + rr * std::cos(a), y0 + rr * std::sin(a));
      }
      texts.push_back(t);
      gis::Polygon p;
      p.ParseSimpleWKT_XY(t);
      polys.push_back(std::move(p));
    }
    // The process id keeps two benchmarks running at once from overwriting or deleting each
    // other's files.
    dir = std::filesystem::temp_directory_path() / rt::Sprintf("gis_bench_%d", ::getpid());
    std::filesystem::create_directories(dir);
    file = (dir / "regions.json").string();
    file2 = (dir / "regions2.json").string();
    Write(file, "");
    Write(file2, " ");  // same polygons, texts that differ: every reload parses them all
    plg = std::make_shared<plgutils::GisRegionPlg>("bench");
    auto [conf, err] =
        wrapper::NewSVFromBufCache(rt::Sprintf(R"({"local-file":"%s"})", file), false);
    (void)plg->ReloadConf(conf);
  }
  // Reads texts, so the generating loop must have finished. "sn" is the index i, which ties each
  // record to polys[i].
  void Write(const std::string& path, const std::string& pad) {
    std::ofstream out(path);
    out << "[";
    for (int i = 0; i < kRegions; ++i) {
      out << (i ? "," : "")
          << rt::Sprintf(R"({"id":"r%d","sn":%d,"region":"%s%s"})", i, i, texts[i], pad);
    }
    out << "]";
  }
};

Fixture& F() {
  static Fixture* f = [] {
    // Static because std::atexit takes a plain function pointer, so the handler cannot capture the
    // pointer.
    static Fixture* made = new Fixture();
    // The region files go at exit; the fixture itself outlives every benchmark.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(made->dir, ec);
    });
    return made;
  }();
  return *f;
}

// Points spread over the area the regions cover.
std::vector<std::pair<double, double>> Points(int seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> x(100.0, 120.0), y(20.0, 40.0);
  std::vector<std::pair<double, double>> p(4096);
  for (auto& q : p) q = {x(rng), y(rng)};
  return p;
}

template <class Fn>
void Run(benchmark::State& state, Fn&& lookup) {
  // Seeded by thread index: threads look up different points, while a given thread gets the same
  // sequence in every benchmark.
  auto pts = Points(state.thread_index() + 1);
  std::vector<double> lat;
  lat.reserve(1 << 16);
  size_t i = 0;
  for (auto _ : state) {
    const auto& [x, y] = pts[i++ & 4095];
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(lookup(x, y));
    // Keeps the first 65,536 latencies of each thread; the space reserved above means no
    // reallocation falls inside the loop.
    if (lat.size() < (1u << 16)) {
      lat.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    // With a full buffer this is index 65536 * 99 / 100 = 64880. Counters are summed over threads
    // by default; kAvgThreads reports the mean of the threads' own p99 values instead.
    state.counters["p99_us"] =
        benchmark::Counter(lat[lat.size() * 99 / 100], benchmark::Counter::kAvgThreads);
  }
}

void BM_RegionLookup(benchmark::State& state) {
  auto& f = F();
  Run(state, [&](double x, double y) { return f.plg->GetValue(1, {rt::Any(x), rt::Any(y)}); });
}

void BM_BareContainLoop(benchmark::State& state) {
  auto& f = F();
  // The first containing polygon in "sn" order ends the scan; a point outside all of them costs
  // 2,000 tests.
  Run(state, [&](double x, double y) {
    for (size_t k = 0; k < f.polys.size(); ++k) {
      if (f.polys[k].Contain(x, y)) return static_cast<int>(k);
    }
    return -1;
  });
}

void BM_RegionLookupDuringReloads(benchmark::State& state) {
  auto& f = F();
  std::atomic<bool> stop{false};
  std::thread reloader;
  // One reloader serves the whole run, however many threads look up.
  if (state.thread_index() == 0) {
    reloader = std::thread([&] {
      bool alt = false;
      while (!stop.load()) {
        // Starts with file2, since the fixture has already loaded file, so the first reload also
        // meets changed texts.
        alt = !alt;
        auto [conf, err] = wrapper::NewSVFromBufCache(
            rt::Sprintf(R"({"local-file":"%s"})", alt ? f.file2 : f.file), false);
        (void)f.plg->ReloadConf(conf);
        // Waits about a second in 10 ms steps, so that stop is noticed soon and the join is short.
        for (int i = 0; i < 100 && !stop.load(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    });
  }
  Run(state, [&](double x, double y) { return f.plg->GetValue(1, {rt::Any(x), rt::Any(y)}); });
  // The reloader refers to this call's locals and must end before they do; destroying a thread
  // that is still joinable would also terminate the process.
  if (state.thread_index() == 0) {
    stop = true;
    reloader.join();
  }
}

BENCHMARK(BM_RegionLookup)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_BareContainLoop)->Threads(1)->Threads(16)->UseRealTime();
// Three seconds at least, so that a measurement spans several of the one-second reload periods.
BENCHMARK(BM_RegionLookupDuringReloads)->Threads(1)->Threads(16)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
