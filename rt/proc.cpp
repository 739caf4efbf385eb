/*
 * Holds process-wide state behind free functions. The argument list and the random generator each
 * have a mutex of their own, so drawing numbers does not hold up readers of the arguments, while
 * thread numbers come from an atomic counter without a lock.
 */
#include "rt/proc.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>

namespace rt {

namespace {

std::mutex g_args_mu;
std::vector<std::string> g_args;  // guarded by g_args_mu

std::atomic<uint64_t> g_next_thread{1};

struct Rng {
  std::mutex mu;
  std::mt19937_64 gen;  // guarded by mu
  Rng()
      : gen(static_cast<uint64_t>(
            std::chrono::system_clock::now().time_since_epoch().count())) {}
};

Rng& TheRng() {
  static Rng* rng = new Rng();  // never destroyed: usable from any thread at exit
  return *rng;
}

}  // namespace

void SetProcessArgs(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  SetProcessArgsForTest(std::move(args));
}

void SetProcessArgsForTest(std::vector<std::string> args) {
  std::lock_guard lock(g_args_mu);
  g_args = std::move(args);
}

std::vector<std::string> ProcessArgs() {
  std::lock_guard lock(g_args_mu);
  return g_args;
}

uint64_t ThreadNumber() {
  // The initialiser runs once per thread, at its first call, and later calls return the stored
  // number. Relaxed order is enough because the number only has to be unique.
  thread_local uint64_t number = g_next_thread.fetch_add(1, std::memory_order_relaxed);
  return number;
}

uint64_t RandomU64() {
  Rng& rng = TheRng();
  std::lock_guard lock(rng.mu);
  return rng.gen();
}

int64_t RandomInt(int64_t n) {
  if (n <= 0) return 0;
  Rng& rng = TheRng();
  std::lock_guard lock(rng.mu);
  // This distribution includes both ends, hence n - 1: RandomInt(6) gives 0 to 5. The check above
  // keeps the upper end from falling below 0.
  return std::uniform_int_distribution<int64_t>(0, n - 1)(rng.gen);
}

double RandomFloat() {
  Rng& rng = TheRng();
  std::lock_guard lock(rng.mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng.gen);
}

void GiveLargeBlocksBack() {
  // A fixed threshold also stops the library's adjustment of it.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes));
}

}  // namespace rt
