#include "goutils/gohttp/request_workers.h"

#include <algorithm>
#include <chrono>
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

}  // namespace

std::shared_ptr<RequestPool> RequestPool::New(Options options) {
  auto pool = std::make_shared<RequestPool>(options);
  std::lock_guard lock(pool->mu_);
  for (int32_t i = 0; i < options.min_workers; ++i) pool->StartWorkerLocked();
  if (options.grow_after > rt::Duration::zero()) {
    pool->watch_ = std::thread([self = pool] { self->WatchLoop(); });
  }
  return pool;
}

RequestPool::RequestPool(Options options) : options_(options) {}

RequestPool::~RequestPool() = default;

void RequestPool::StartWorkerLocked() {
  auto t = std::make_unique<Thread>();
  Thread* raw = t.get();
  ++workers_;
  // Each worker keeps the pool alive: a pool ends with Close.
  t->thread = std::thread([self = shared_from_this(), raw] { self->WorkerLoop(raw); });
  threads_.push_back(std::move(t));
}

void RequestPool::ReapLocked(std::vector<std::thread>& out) {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if ((*it)->done) {
      out.push_back(std::move((*it)->thread));
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

bool RequestPool::Post(std::function<void()> task) {
  std::vector<std::thread> ended;
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= options_.queue_limit) return false;
    queue_.push_back({std::move(task), std::chrono::steady_clock::now()});
    queuedHint_.store(queue_.size());
    int32_t spinning = spinning_.load();
    if (options_.grow_after == rt::Duration::zero() &&
        static_cast<size_t>(idle_ + spinning) < queue_.size() && workers_ < options_.max_workers) {
      ReapLocked(ended);
      StartWorkerLocked();
    }
    wake = idle_ > 0 && spinning == 0;
  }
  // A spinning worker takes the task without being woken; one that stops
  // spinning checks the queue under the lock before it sleeps.
  if (wake || spinning_.load() == 0) cv_.notify_one();
  for (auto& t : ended) t.join();
  return true;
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

void RequestPool::WorkerLoop(Thread* self) {
  std::unique_lock lock(mu_);
  bool warm = false;  // just ran a task: look for the next one before sleeping
  for (;;) {
    if (warm && queue_.empty() && !closed_) {
      lock.unlock();
      SpinForTask();
      lock.lock();
    }
    while (queue_.empty() && !closed_) {
      ++idle_;
      bool woke = cv_.wait_for(lock, options_.idle_time, [this] { return !queue_.empty() || closed_; });
      --idle_;
      if (!woke && workers_ > options_.min_workers) {
        --workers_;
        self->done = true;
        return;
      }
    }
    if (closed_) break;
    std::function<void()> task = std::move(queue_.front().fn);
    queue_.pop_front();
    queuedHint_.store(queue_.size());
    lock.unlock();
    utils::PanicHandler(task);
    task = nullptr;  // let go of what the task holds before waiting again
    lastDone_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    warm = true;
    lock.lock();
  }
  --workers_;
  self->done = true;
}

void RequestPool::WatchLoop() {
  std::vector<std::thread> ended;
  std::unique_lock lock(mu_);
  while (!closed_) {
    watchCv_.wait_for(lock, options_.grow_after / 2);
    if (closed_) break;
    if (queue_.empty() || idle_ > 0 || spinning_.load() > 0) continue;
    auto now = std::chrono::steady_clock::now();
    auto waited = now - queue_.front().at;
    auto sinceDone = now - std::chrono::steady_clock::time_point(
                               std::chrono::steady_clock::duration(lastDone_.load(std::memory_order_relaxed)));
    // Workers that finish tasks are working a burst off: no thread is added
    // for it. Workers that finished nothing for a period are held up (or
    // the oldest task has waited ten periods): then they are doubled (at
    // most one per waiting task), so blocked hooks get threads within a few
    // periods while a short stall adds few.
    bool stalled = waited >= options_.grow_after && sinceDone >= options_.grow_after;
    if (!stalled && waited < 10 * options_.grow_after) continue;
    ReapLocked(ended);
    size_t add = std::min(queue_.size(), static_cast<size_t>(std::max(workers_, 1)));
    for (; add > 0 && workers_ < options_.max_workers; --add) StartWorkerLocked();
    lock.unlock();
    for (auto& t : ended) t.join();
    ended.clear();
    lock.lock();
  }
}

void RequestPool::Close() noexcept {
  std::deque<QueuedTask> dropped;
  std::vector<std::unique_ptr<Thread>> all;
  std::thread watch;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(queue_);
    all.swap(threads_);
    watch.swap(watch_);
  }
  cv_.notify_all();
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
  return workers_ - idle_;
}

size_t RequestPool::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::string RequestPool::Status() const {
  std::lock_guard lock(mu_);
  return rt::Sprintf("busy/workers/min/max:%d/%d/%d/%d, queued:%d/%d", workers_ - idle_, workers_,
                     options_.min_workers, options_.max_workers, queue_.size(), options_.queue_limit);
}

std::shared_ptr<RequestPool> DefaultRequestWorkers() {
  static auto* pool = new std::shared_ptr<RequestPool>(RequestPool::New(RequestPool::Options{}));
  return *pool;
}

}  // namespace gohttp
