/*
 * Holds the process-wide stop state: the rank of each registered plug-in type, the creation
 * counter, and the stopping flag with its deadline. Ranks sit behind a mutex, while the flags,
 * deadline and counter are atomics that can be read without it. BeginProcessStop moves the state
 * to stopping, and the other functions report or reset it.
 */
#include "plg/plgbase/process_stop.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace plgbase {

namespace {

struct StopState {
  std::mutex mu;
  std::unordered_map<std::string, StopRank> ranks;  // guarded by mu
  std::atomic<bool> begun{false};
  std::atomic<bool> stopping{false};
  // The deadline's steady-clock ticks, max() while not stopping.
  std::atomic<int64_t> deadline{
      std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
  std::atomic<int64_t> created{0};
};

StopState& State() {
  static StopState* s = new StopState();  // never destroyed
  return *s;
}

}  // namespace

void SetPlugStopRank(const std::string& type, StopRank rank) {
  StopState& s = State();
  std::lock_guard lock(s.mu);
  s.ranks[type] = rank;
}

StopRank PlugStopRank(const std::string& type) {
  StopState& s = State();
  std::lock_guard lock(s.mu);
  auto it = s.ranks.find(type);
  return it == s.ranks.end() ? kStopRankUser : it->second;
}

int64_t NextPlugCreationNumber() { return State().created.fetch_add(1) + 1; }

void BeginProcessStop(rt::Duration bound) {
  StopState& s = State();
  // The first caller wins the exchange, so a second call can neither extend nor shorten the
  // deadline.
  if (s.begun.exchange(true)) return;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(bound);
  s.deadline.store(deadline.time_since_epoch().count());
  s.stopping.store(true);  // after the deadline, so a stopping process has one
}

bool ProcessStopping() { return State().stopping.load(); }

std::chrono::steady_clock::time_point StopDeadline() {
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(State().deadline.load()));
}

const rt::Error& ErrProcessStopping() {
  static const rt::Error* err = new rt::Error(rt::Error::New("进程正在停止,不再加载插件"));
  return *err;
}

void EndProcessStopForTest() {
  StopState& s = State();
  // Ranks and creation numbers are kept. begun is cleared last, so a new BeginProcessStop is not
  // accepted until the old deadline and flag are gone.
  s.deadline.store(std::chrono::steady_clock::time_point::max().time_since_epoch().count());
  s.stopping.store(false);
  s.begun.store(false);
}

}  // namespace plgbase
