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
  auto pool = std::make_shared<RequestPool>(std::move(options));
  std::vector<Thread*> recs;
  {
    std::lock_guard lock(pool->mu_);
    for (int32_t i = 0; i < pool->options_.min_workers; ++i)
      recs.push_back(pool->ReserveWorkerLocked());
  }
  pool->StartReserved(recs);
  if (pool->timed_ && !pool->options_.manual_growth_check_for_test) {
    std::thread watch([self = pool] { self->WatchLoop(); });
    std::lock_guard lock(pool->mu_);
    pool->watch_ = std::move(watch);
  }
  return pool;
}

RequestPool::RequestPool(Options options)
    : options_(std::move(options)), timed_(options_.grow_after > rt::Duration::zero()) {
  // The pool's start counts as the last finish: an idle pool is not stalled.
  if (timed_) lastDone_.store(Now().time_since_epoch().count());
}

RequestPool::~RequestPool() = default;

RequestPool::Clock::time_point RequestPool::Now() const {
  return options_.clock ? options_.clock() : Clock::now();
}

RequestPool::Thread* RequestPool::ReserveWorkerLocked() {
  threads_.push_back(std::make_unique<Thread>());
  ++workers_;
  ++starting_;
  ++unready_;
  return threads_.back().get();
}

void RequestPool::StartReserved(Thread* rec) {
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
    std::erase_if(threads_, [rec](const std::unique_ptr<Thread>& p) { return p.get() == rec; });
  }
  if (--starting_ == 0) startedCv_.notify_all();
}

void RequestPool::StartReserved(const std::vector<Thread*>& recs) {
  for (Thread* rec : recs) StartReserved(rec);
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

bool RequestPool::Post(std::function<void()> task) {
  std::vector<std::thread> ended;
  Thread* rec = nullptr;
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= options_.queue_limit) return false;
    queue_.push_back({std::move(task), timed_ ? Now() : Clock::time_point()});
    queuedHint_.store(queue_.size());
    int32_t spinning = spinning_.load();
    // Workers on their way take tasks as soon as they run (once they have
    // begun they count as idle or busy, even while their starter has not
    // yet stored their thread).
    if (!timed_ && static_cast<size_t>(idle_ + spinning + unready_) < queue_.size() &&
        workers_ < options_.max_workers) {
      ReapLocked(ended);
      rec = ReserveWorkerLocked();
    }
    wake = idle_ > 0 && spinning == 0;
  }
  // A spinning worker takes the task without being woken; one that stops
  // spinning checks the queue under the lock before it sleeps.
  if (wake || spinning_.load() == 0) cv_.notify_one();
  if (rec) StartReserved(rec);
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
  --unready_;
  bool warm = false;  // just ran a task: look for the next one before sleeping
  for (;;) {
    if (warm && queue_.empty() && !closed_) {
      lock.unlock();
      SpinForTask();
      lock.lock();
    }
    while (queue_.empty() && !closed_) {
      ++idle_;
      bool woke =
          cv_.wait_for(lock, options_.idle_time, [this] { return !queue_.empty() || closed_; });
      --idle_;
      if (!woke && workers_ > options_.min_workers) {
        --workers_;
        self->done = true;
        ++ended_;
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
    if (timed_) lastDone_.store(Now().time_since_epoch().count(), std::memory_order_relaxed);
    warm = true;
    lock.lock();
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
  Thread* rec = nullptr;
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
    if (!closed_ && !queue_.empty() && idle_ == 0 && unready_ == 0 && spinning_.load() == 0 &&
        workers_ < options_.max_workers) {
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

void RequestPool::Close() noexcept {
  std::deque<QueuedTask> dropped;
  std::vector<std::unique_ptr<Thread>> all;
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
                     options_.min_workers, options_.max_workers, queue_.size(),
                     options_.queue_limit);
}

std::shared_ptr<RequestPool> DefaultRequestWorkers() {
  static auto* pool = new std::shared_ptr<RequestPool>(RequestPool::New(RequestPool::Options{}));
  return *pool;
}

}  // namespace gohttp
