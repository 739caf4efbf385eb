// Tasks per second through DefaultWorkers in work type 2 (as the plug-in host
// runs it: 2 to 128 pool workers, 8192 tasks per group, fixed-worker switch
// on), for 1, 16 and 1024 group keys, beside the same load on Boost.Asio
// strands (one per key) over a thread_pool and on a plain mutex +
// condition-variable pool with one serial queue per key.
//
// Each iteration posts kTasks tiny tasks from kPosters threads spread over the
// keys and waits until all have run; tasks of one key run one at a time in
// post order in both executors.
//
//   build/h-sched-rel/bench/multi_group_task_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "goutils/utils/multi_group_task.h"
#include "rt/fmt.h"
#include "rt/sync.h"

namespace {

constexpr int kPosters = 4;
constexpr int kTasks = 100000;  // per iteration, over all posters

// Counts the tasks of one iteration and signals the last one.
struct Round {
  explicit Round(int n) : target(n) {}
  void Done() {
    if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == target) finished.Notify();
  }
  const int target;
  std::atomic<int> done{0};
  rt::Signal finished;
};

std::vector<rt::Any> Keys(int n) {
  std::vector<rt::Any> keys;
  for (int i = 0; i < n; ++i) keys.emplace_back(rt::Sprintf("plug-%d", i));
  return keys;
}

// Runs `post(key_index, fn)` kTasks times from kPosters threads.
template <class Post>
void PostRound(int nkeys, Round& round, Post&& post) {
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = p; i < kTasks; i += kPosters) post(i % nkeys, [&round] { round.Done(); });
    });
  }
  for (auto& t : posters) t.join();
  round.finished.Wait();
}

// ---- DefaultWorkers, work type 2 ----

utils::MultiGroupTask& HostConfiguredWorkers() {
  static utils::MultiGroupTask* w = [] {
    utils::MultiGroupTask& d = utils::DefaultWorkers();
    d.ConfigMinWork(2).ConfigMaxWork(128).ConfigChannelMaxQueueSize(8192);
    d.FixedWorker = 1;
    d.ConfigWorkType(2).Start();
    return &d;
  }();
  return *w;
}

void BM_DefaultWorkersType2(benchmark::State& state) {
  utils::MultiGroupTask& w = HostConfiguredWorkers();
  const int nkeys = static_cast<int>(state.range(0));
  auto keys = Keys(nkeys);
  int64_t refused = 0;
  for (auto _ : state) {
    Round round(kTasks);
    PostRound(nkeys, round, [&](int k, std::function<void()> fn) {
      // A full group refuses; the poster retries (counted), as a caller would.
      while (w.PostTaskFunc(keys[k], fn)) {
        ++refused;
        std::this_thread::yield();
      }
    });
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
  state.counters["pool_workers"] = w.taskPool() ? w.taskPool()->WorkNum() : 0;
  state.counters["refused_posts"] = static_cast<double>(refused);
}
BENCHMARK(BM_DefaultWorkersType2)
    ->Arg(1)
    ->Arg(16)
    ->Arg(1024)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Worker threads of the two comparison pools.
int ComparisonThreads() {
  return static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
}

// ---- Boost.Asio: one strand per key on a thread_pool ----

void BM_AsioStrands(benchmark::State& state) {
  const int nkeys = static_cast<int>(state.range(0));
  const int threads = ComparisonThreads();
  boost::asio::thread_pool pool(static_cast<size_t>(threads));
  using Strand = boost::asio::strand<boost::asio::thread_pool::executor_type>;
  std::vector<Strand> strands;
  strands.reserve(static_cast<size_t>(nkeys));
  for (int i = 0; i < nkeys; ++i) strands.push_back(boost::asio::make_strand(pool.get_executor()));
  for (auto _ : state) {
    Round round(kTasks);
    PostRound(nkeys, round, [&](int k, std::function<void()> fn) {
      boost::asio::post(strands[static_cast<size_t>(k)], std::move(fn));
    });
  }
  pool.join();
  state.SetItemsProcessed(state.iterations() * kTasks);
  state.counters["pool_workers"] = threads;
}
BENCHMARK(BM_AsioStrands)->Arg(1)->Arg(16)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- Baseline: mutex + condition variable pool, one serial queue per key ----

class StrandPool {
 public:
  explicit StrandPool(int threads, int nkeys) : strands_(nkeys) {
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
  }
  ~StrandPool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
  }

  void Post(int key, std::function<void()> fn) {
    Strand& s = strands_[key];
    bool schedule = false;
    {
      std::lock_guard lock(s.mu);
      s.q.push_back(std::move(fn));
      if (!s.scheduled) schedule = s.scheduled = true;
    }
    if (schedule) {
      {
        std::lock_guard lock(mu_);
        ready_.push_back(&s);
      }
      cv_.notify_one();
    }
  }

 private:
  struct Strand {
    std::mutex mu;
    std::deque<std::function<void()>> q;  // guarded by mu
    bool scheduled = false;               // guarded by mu: on the ready list or running
  };

  void Work() {
    for (;;) {
      Strand* s;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !ready_.empty(); });
        if (ready_.empty()) return;
        s = ready_.front();
        ready_.pop_front();
      }
      for (;;) {
        std::function<void()> fn;
        {
          std::lock_guard lock(s->mu);
          if (s->q.empty()) {
            s->scheduled = false;
            break;
          }
          fn = std::move(s->q.front());
          s->q.pop_front();
        }
        fn();
      }
    }
  }

  std::vector<Strand> strands_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Strand*> ready_;  // guarded by mu_
  bool stop_ = false;          // guarded by mu_
  std::vector<std::thread> workers_;
};

void BM_MutexCvStrandPool(benchmark::State& state) {
  const int nkeys = static_cast<int>(state.range(0));
  const int threads = ComparisonThreads();
  StrandPool pool(threads, nkeys);
  for (auto _ : state) {
    Round round(kTasks);
    PostRound(nkeys, round, [&](int k, std::function<void()> fn) { pool.Post(k, std::move(fn)); });
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
  state.counters["pool_workers"] = threads;
}
BENCHMARK(BM_MutexCvStrandPool)
    ->Arg(1)
    ->Arg(16)
    ->Arg(1024)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
