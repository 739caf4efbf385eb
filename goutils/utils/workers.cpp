/*
 * Keeps a set of threads polling one work function and lets their number move between two limits.
 * Limits, counts and flags are atomics, while the work function is swapped under a mutex. A
 * worker's place in worker_n_ is taken before its thread is spawned and given back once, by
 * tryRetire or at the end of workerLoop. The thread closures hold a shared pointer to the set, so
 * it must be owned by a shared_ptr, as NewWorkers makes it.
 */
#include "goutils/utils/workers.h"

#include <thread>

#include "goutils/utils/panic_handler.h"
#include "rt/fmt.h"

namespace utils {

namespace {

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::shared_ptr<Workers> NewWorkers(WorkersOptions options) {
  return std::make_shared<Workers>(options);
}

Workers::Workers(WorkersOptions options) : options_(options) {}

Workers::~Workers() {
  closeflag_.store(1);
  threads_.JoinAll(true);
}

void Workers::ConfigMin(int64_t n) {
  worker_min_.store(n);
  if (worker_max_.load() < n) worker_max_.store(n);
}

void Workers::ConfigMax(int64_t n) {
  worker_max_.store(n);
  if (worker_min_.load() > n) worker_min_.store(n);
}

// The function is held through a shared pointer to const, so a worker can call it without the
// lock, and a replaced one lives until the last worker lets go of it.
void Workers::SetOnWork(std::function<bool()> fn) {
  auto p = std::make_shared<const std::function<bool()>>(std::move(fn));
  std::lock_guard lock(workMu_);
  onWork_ = std::move(p);
  onWorkGen_.fetch_add(1);
}

void Workers::CheckStart() {
  closeflag_.store(0);
  auto self = shared_from_this();
  innerConfig([self] { self->startToMin(); });
}

void Workers::innerConfig(std::function<void()> fn) {
  int32_t expected = 0;
  // Only the caller that turns the flag from 0 to 1 goes on. The flag is cleared by the new
  // thread, or below when none started; left at 1 it would block later configuration calls.
  if (!configflag_.compare_exchange_strong(expected, 1)) return;
  auto self = shared_from_this();
  bool started = threads_.Spawn([self, fn = std::move(fn)] {
    PanicHandler(fn);
    self->configflag_.store(0);
  });
  if (!started) configflag_.store(0);
}

void Workers::startToMin() {
  while (closeflag_.load() != 1 && worker_n_.load() < worker_min_.load()) {
    spawnWorker();
    std::this_thread::sleep_for(options_.start_spacing);
  }
}

void Workers::spawnWorker() {
  worker_n_.fetch_add(1);
  auto self = shared_from_this();
  bool started = threads_.Spawn([self] { self->workerLoop(); });
  if (!started) worker_n_.fetch_sub(1);
}

void Workers::CheckGrow() {
  // 0 means no empty turn yet, so growth is not held back.
  int64_t last = lastIdleT_.load();
  if (last != 0 && SteadyNanos() - last <= options_.grow_idle.count()) return;
  // The test against the maximum and the count are one step, so that two
  // growths at once cannot pass it together.
  int32_t n = worker_n_.load();
  do {
    if (n >= worker_max_.load()) return;
  } while (!worker_n_.compare_exchange_weak(n, n + 1));
  auto self = shared_from_this();
  if (!threads_.Spawn([self] { self->workerLoop(); })) worker_n_.fetch_sub(1);
}

void Workers::Close() { closeflag_.store(1); }

void Workers::Stop() noexcept {
  Close();
  // A configuration thread may start one more worker while the first join
  // runs; that one sees the close flag at once.
  while (threads_.Count() > 0) threads_.JoinAll(false);
}

bool Workers::tryRetire() {
  // A failed exchange reloads n, so the minimum is tested afresh: with 5 workers, a minimum of 3
  // and three retiring at once, two succeed and the third sees 3 and stays.
  int32_t n = worker_n_.load();
  do {
    if (n <= worker_min_.load()) return false;
  } while (!worker_n_.compare_exchange_weak(n, n - 1));
  return true;
}

void Workers::workerLoop() {
  bool counted = true;
  int empty = 0;
  int surplus = 0;
  std::shared_ptr<const std::function<bool()>> work;
  uint64_t gen = 0;
  bool have_gen = false;
  while (closeflag_.load() != 1) {
    uint64_t now_gen = onWorkGen_.load();
    if (!have_gen || now_gen != gen) {
      std::lock_guard lock(workMu_);
      work = onWork_;
      // Read again under the lock, because SetOnWork may have run since the check above; work and
      // gen then belong together.
      gen = onWorkGen_.load();
      have_gen = true;
    }
    if (!work || !*work) {
      std::this_thread::sleep_for(options_.unset_sleep);
      continue;
    }
    bool found = false;
    // A fault is dumped and counts as an empty turn.
    PanicHandler([&] { found = (*work)(); });
    if (found) {
      empty = 0;
      continue;
    }
    ++empty;
    std::this_thread::sleep_for(empty > 10 ? options_.long_idle_sleep : options_.short_idle_sleep);
    if (worker_n_.load() > worker_min_.load()) {
      // Never reset: a surplus worker retires at its second empty turn that
      // finds more workers than the minimum.
      if (++surplus >= 2) {
        if (tryRetire()) {
          counted = false;
          break;
        }
      } else {
        std::this_thread::sleep_for(options_.surplus_sleep);
      }
    }
    lastIdleT_.store(SteadyNanos());
  }
  // A retired worker has already left the count in tryRetire.
  if (counted) worker_n_.fetch_sub(1);
}

std::string Workers::StatusString() const {
  return rt::Sprintf("worker:%d|%d|%d", worker_min_.load(), worker_n_.load(), worker_max_.load());
}

}  // namespace utils
