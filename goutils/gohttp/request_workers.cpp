#include "goutils/gohttp/request_workers.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "goutils/utils/panic_handler.h"
#include "rt/fmt.h"

namespace gohttp {

namespace {

// How long a worker that has just finished a task looks for the next one,
// and how many workers may do so at once (the others sleep at once, so that
// under load a few hot workers take the tasks without being woken).
constexpr std::chrono::microseconds kSpinTime{50};
constexpr int32_t kMaxSpinners = 2;

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The nanoseconds a thread has run on a CPU, by its CPU clock; -1 when it
// cannot be read.
int64_t CpuNanos(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return -1;
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Whether a thread of this process is on a CPU or waiting for one now (its
// state is "R"); true when that cannot be read.
bool Runnable(int tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return true;
  buf[n] = '\0';
  // "tid (name) S ...": the name may hold anything, so the state follows
  // the last ")".
  const char* close = std::strrchr(buf, ')');
  if (close == nullptr || close[1] != ' ' || close[2] == '\0') return true;
  return close[2] == 'R';
}

}  // namespace

namespace detail {

AdaptiveMutex::AdaptiveMutex() noexcept {
  pthread_mutexattr_t attr;
  ::pthread_mutexattr_init(&attr);
  ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  ::pthread_mutex_init(&mu_, &attr);
  ::pthread_mutexattr_destroy(&attr);
}

AdaptiveMutex::~AdaptiveMutex() { ::pthread_mutex_destroy(&mu_); }

}  // namespace detail

std::shared_ptr<RequestPool> RequestPool::New(Options options) {
  auto pool = std::make_shared<RequestPool>(std::move(options));
  std::vector<WorkerPtr> recs;
  {
    std::lock_guard lock(pool->mu_);
    for (int32_t i = 0; i < pool->options_.min_workers; ++i)
      recs.push_back(pool->ReserveWorkerLocked());
  }
  pool->StartReserved(recs);
  if ((pool->timed_ || pool->capped_) && !pool->options_.manual_growth_check_for_test) {
    std::thread watch = pool->timed_ ? std::thread([self = pool] { self->WatchLoop(); })
                                     : std::thread([self = pool] { self->HeldUpWatchLoop(); });
    std::lock_guard lock(pool->mu_);
    pool->watch_ = std::move(watch);
  }
  return pool;
}

RequestPool::RequestPool(Options options)
    : options_(std::move(options)),
      timed_(options_.grow_after > rt::Duration::zero()),
      capped_(!timed_ && options_.runnable_workers > 0) {
  // The pool's start counts as the last finish: an idle pool is not stalled.
  if (timed_) lastDone_.store(Now().time_since_epoch().count());
}

RequestPool::~RequestPool() = default;

RequestPool::Clock::time_point RequestPool::Now() const {
  return options_.clock ? options_.clock() : Clock::now();
}

RequestPool::WorkerPtr RequestPool::ReserveWorkerLocked() {
  threads_.push_back(std::make_shared<Worker>());
  ++workers_;
  ++starting_;
  ++unready_;
  return threads_.back();
}

void RequestPool::StartReserved(const WorkerPtr& rec) {
  std::thread t;
  try {
    // Each worker keeps the pool alive: a pool ends with Close.
    std::function<void()> body = [self = shared_from_this(), rec] { self->WorkerLoop(rec); };
    t = options_.start_thread ? options_.start_thread(std::move(body))
                              : std::thread(std::move(body));
  } catch (...) {
    // Out of threads or memory: the tasks wait for the workers there are.
  }
  std::lock_guard lock(mu_);
  if (t.joinable()) {
    rec->thread = std::move(t);
  } else {
    --workers_;
    --unready_;
    std::erase(threads_, rec);
  }
  if (--starting_ == 0) startedCv_.notify_all();
}

void RequestPool::StartReserved(const std::vector<WorkerPtr>& recs) {
  for (const WorkerPtr& rec : recs) StartReserved(rec);
}

void RequestPool::ReapLocked(std::vector<std::thread>& out) {
  if (ended_ == 0) return;
  for (auto it = threads_.begin(); it != threads_.end();) {
    // A worker may leave before its starter has stored its thread.
    if ((*it)->done && (*it)->thread.joinable()) {
      out.push_back(std::move((*it)->thread));
      it = threads_.erase(it);
      --ended_;
    } else {
      ++it;
    }
  }
}

RequestPool::WorkerPtr RequestPool::TakeIdleLocked() {
  WorkerPtr w = std::move(idle_.back());
  idle_.pop_back();
  w->woken = true;
  waking_ = true;
  return w;
}

bool RequestPool::TasksUnservedLocked() const {
  size_t coming = idle_.size() + (waking_ ? 1 : 0) + static_cast<size_t>(spinning_.load()) +
                  static_cast<size_t>(unready_);
  return coming < queue_.size();
}

bool RequestPool::PushLocked(std::function<void()>& task) {
  if (closed_ || queue_.size() >= options_.queue_limit) return false;
  queue_.push_back({std::move(task), timed_ ? Now() : Clock::time_point()});
  return true;
}

void RequestPool::AfterPushLocked(size_t pushed, WorkerPtr& wake, std::vector<WorkerPtr>& add,
                                  std::vector<std::thread>& ended) {
  queuedHint_.store(queue_.size());
  // A worker looking for a task takes it without being woken, and a woken
  // worker that leaves tasks queued wakes the next one: one wake-up at a
  // time is on its way.
  if (spinning_.load() == 0 && !waking_ && !idle_.empty()) wake = TakeIdleLocked();
  if (timed_) return;
  // Workers on their way take tasks as soon as they run (once they have
  // begun they count as idle or busy, even while their starter has not yet
  // stored their thread). At most one worker is added per task queued.
  const int32_t cap =
      capped_ ? std::min(options_.runnable_workers, options_.max_workers) : options_.max_workers;
  while (add.size() < pushed && TasksUnservedLocked() && workers_ < cap) {
    if (add.empty()) ReapLocked(ended);
    add.push_back(ReserveWorkerLocked());
  }
  if (capped_ && watchAsleep_ && TasksUnservedLocked()) {
    // Past the runnable workers: the watchdog looks for held-up ones.
    watchAsleep_ = false;
    watchCv_.notify_one();
  }
}

bool RequestPool::Post(std::function<void()> task) {
  std::vector<std::thread> ended;
  WorkerPtr wake;
  std::vector<WorkerPtr> add;
  {
    std::lock_guard lock(mu_);
    if (!PushLocked(task)) return false;
    AfterPushLocked(1, wake, add, ended);
  }
  if (wake) wake->cv.notify_one();
  StartReserved(add);
  for (auto& t : ended) t.join();
  return true;
}

size_t RequestPool::PostBatch(std::span<std::function<void()>> tasks) {
  std::vector<std::thread> ended;
  WorkerPtr wake;
  std::vector<WorkerPtr> add;
  size_t queued = 0;
  {
    std::lock_guard lock(mu_);
    while (queued < tasks.size() && PushLocked(tasks[queued])) ++queued;
    if (queued == 0) return 0;
    AfterPushLocked(queued, wake, add, ended);
  }
  if (wake) wake->cv.notify_one();
  StartReserved(add);
  for (auto& t : ended) t.join();
  return queued;
}

bool RequestPool::SpinForTask() {
  if (spinning_.fetch_add(1) >= kMaxSpinners) {
    spinning_.fetch_sub(1);
    return false;
  }
  auto until = std::chrono::steady_clock::now() + kSpinTime;
  bool found = false;
  for (int i = 0;; ++i) {
    if (queuedHint_.load(std::memory_order_relaxed) > 0) {
      found = true;
      break;
    }
    if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  spinning_.fetch_sub(1);
  return found;
}

void RequestPool::WorkerLoop(const WorkerPtr& self) {
  std::unique_lock lock(mu_);
  --unready_;
  self->tid = static_cast<int>(::syscall(SYS_gettid));
  if (::pthread_getcpuclockid(::pthread_self(), &self->clock) != 0) self->tid = 0;
  for (;;) {
    if (closed_) break;
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front().fn);
      queue_.pop_front();
      queuedHint_.store(queue_.size());
      // Tasks left that no one is on the way to take: wake the next worker.
      WorkerPtr next;
      if (!queue_.empty() && spinning_.load() == 0 && !waking_ && !idle_.empty())
        next = TakeIdleLocked();
      self->task.store(self->task.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      lock.unlock();
      if (next) next->cv.notify_one();
      utils::PanicHandler(task);
      task = nullptr;  // let go of what the task holds before waiting again
      self->task.store(self->task.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      if (timed_) lastDone_.store(Now().time_since_epoch().count(), std::memory_order_relaxed);
      // Look for the next task before taking the lock again: with none
      // queued the lock is then taken once, to sleep, instead of once to
      // find the queue empty and once more after looking.
      if (queuedHint_.load(std::memory_order_relaxed) == 0) SpinForTask();
      lock.lock();
      continue;
    }
    // Sleep until woken, the pool closes, or, idle too long, leave.
    idle_.push_back(self);
    bool woke = self->cv.wait_for(lock, options_.idle_time, [&] { return self->woken || closed_; });
    if (self->woken) {
      self->woken = false;
      waking_ = false;
      continue;
    }
    std::erase(idle_, self);
    if (closed_) break;
    if (!woke && workers_ > options_.min_workers) {
      --workers_;
      self->done = true;
      ++ended_;
      return;
    }
  }
  --workers_;
  self->done = true;
  ++ended_;
}

rt::Duration RequestPool::StallToGrowLocked() const {
  const int64_t floor = std::max<int64_t>(options_.min_workers, 1);
  const int64_t workers = std::max<int64_t>(workers_, floor);
  return options_.grow_after * workers / floor;
}

int32_t RequestPool::CheckGrowth() {
  std::vector<std::thread> ended;
  WorkerPtr rec;
  {
    std::lock_guard lock(mu_);
    ReapLocked(ended);
    // Workers that are idle, looking for a task, being started or finishing
    // tasks work the queue off: no thread is added for it. Only when every
    // worker has been held up (none finished a task) while a task waited is
    // one more worker started, and the larger the pool already is, the
    // longer that must last: grow_after times the workers per floor worker.
    // Tasks that queue for one lock (each finishing after the one before)
    // thus stop the growth as soon as the stall needed is longer than one
    // task's turn, while workers held up for good still get threads.
    if (!closed_ && !queue_.empty() && idle_.empty() && !waking_ && unready_ == 0 &&
        spinning_.load() == 0 && workers_ < options_.max_workers) {
      auto now = Now();
      auto lastDone = Clock::time_point(Clock::duration(lastDone_.load(std::memory_order_relaxed)));
      auto stall = StallToGrowLocked();
      if (now - queue_.front().at >= stall && now - lastDone >= stall) {
        rec = ReserveWorkerLocked();
      }
    }
  }
  if (rec) StartReserved(rec);
  for (auto& t : ended) t.join();
  return rec ? 1 : 0;
}

void RequestPool::WatchLoop() {
  std::unique_lock lock(mu_);
  while (!closed_) {
    watchCv_.wait_for(lock, options_.grow_after / 2);
    if (closed_) break;
    lock.unlock();
    CheckGrowth();
    lock.lock();
  }
}

int32_t RequestPool::CheckHeldUp() {
  heldUpLooks_.fetch_add(1);
  std::vector<WorkerPtr> busy;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !TasksUnservedLocked()) return 0;
    busy.reserve(threads_.size());
    for (const WorkerPtr& w : threads_) {
      if (!w->done && w->tid != 0) busy.push_back(w);
    }
  }
  // A worker on the same task for a whole period, which over it ran on a
  // CPU less than half of the time and is neither on one nor waiting for
  // one now, is held up; the verdict holds until the next whole period on
  // that task is judged. (A worker that waits for a CPU is not held up:
  // more threads would not make the CPUs go faster.) A task is timed from
  // the second look that finds it, so short tasks cost no clock reading.
  const int64_t period = std::chrono::nanoseconds(options_.held_up_period).count();
  int32_t held = 0;
  for (const WorkerPtr& w : busy) {
    uint64_t task = w->task.load(std::memory_order_relaxed);
    if ((task & 1) == 0 || task != w->seenTask) {
      w->seenTask = (task & 1) ? task : 0;
      w->seenCpu = -1;
      w->heldUp = false;
      continue;
    }
    int64_t now = SteadyNanos();
    if (w->seenCpu < 0) {
      w->seenAt = now;
      w->seenCpu = CpuNanos(w->clock);
    } else if (now - w->seenAt >= period) {
      int64_t cpu = CpuNanos(w->clock);
      w->heldUp = cpu >= 0 && 2 * (cpu - w->seenCpu) < now - w->seenAt && !Runnable(w->tid);
      w->seenAt = now;
      w->seenCpu = cpu;
    }
    if (w->heldUp) ++held;
  }
  std::vector<std::thread> ended;
  std::vector<WorkerPtr> recs;
  {
    std::lock_guard lock(mu_);
    if (held > 0 && !closed_) {
      ReapLocked(ended);
      int64_t cap =
          std::min<int64_t>(options_.max_workers, int64_t{options_.runnable_workers} + held);
      while (workers_ < cap && TasksUnservedLocked()) recs.push_back(ReserveWorkerLocked());
    }
  }
  StartReserved(recs);
  for (auto& t : ended) t.join();
  return static_cast<int32_t>(recs.size());
}

void RequestPool::HeldUpWatchLoop() {
  std::unique_lock lock(mu_);
  while (!closed_) {
    if (!TasksUnservedLocked()) {
      // Nothing waits that the workers there are will not take: sleep until
      // a post finds every worker busy.
      watchAsleep_ = true;
      watchCv_.wait(lock, [this] { return closed_ || !watchAsleep_; });
      continue;
    }
    watchCv_.wait_for(lock, options_.held_up_period, [this] { return closed_; });
    if (closed_) break;
    lock.unlock();
    CheckHeldUp();
    lock.lock();
  }
}

void RequestPool::Close() noexcept {
  std::deque<QueuedTask> dropped;
  std::vector<WorkerPtr> all;
  std::thread watch;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    // A worker being started is joined with the others once its thread is
    // stored.
    startedCv_.wait(lock, [this] { return starting_ == 0; });
    dropped.swap(queue_);
    queuedHint_.store(0);
    all.swap(threads_);
    ended_ = 0;
    watch.swap(watch_);
    for (const WorkerPtr& w : all) w->cv.notify_one();
  }
  watchCv_.notify_all();
  if (watch.joinable()) {
    if (watch.get_id() == std::this_thread::get_id()) {
      watch.detach();
    } else {
      watch.join();
    }
  }
  for (auto& t : all) {
    if (t->thread.get_id() == std::this_thread::get_id()) {
      t->thread.detach();
    } else if (t->thread.joinable()) {
      t->thread.join();
    }
  }
  dropped.clear();
}

int32_t RequestPool::Workers() const {
  std::lock_guard lock(mu_);
  return workers_;
}

int32_t RequestPool::Busy() const {
  std::lock_guard lock(mu_);
  return workers_ - static_cast<int32_t>(idle_.size());
}

size_t RequestPool::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::string RequestPool::Status() const {
  std::lock_guard lock(mu_);
  return rt::Sprintf("busy/workers/min/max:%d/%d/%d/%d, queued:%d/%d",
                     workers_ - static_cast<int32_t>(idle_.size()), workers_, options_.min_workers,
                     options_.max_workers, queue_.size(), options_.queue_limit);
}

std::shared_ptr<RequestPool> DefaultRequestWorkers() {
  static auto* pool = new std::shared_ptr<RequestPool>([] {
    RequestPool::Options o;
    o.runnable_workers = static_cast<int32_t>(
        std::max(2 * std::thread::hardware_concurrency(), static_cast<unsigned>(o.min_workers)));
    return RequestPool::New(o);
  }());
  return *pool;
}

}  // namespace gohttp
