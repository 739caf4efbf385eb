#include "dedure/gotask/task_pool.h"

#include <limits>

#include "dedure/panic_record.h"
#include "rt/fault.h"
#include "rt/fmt.h"

namespace gotask {

namespace {

constexpr int64_t kDefaultMaxCache = 1024;

size_t QueueCapacityFor(int64_t max_cache) {
  if (max_cache > std::numeric_limits<int64_t>::max() / 4) {
    rt::Panic(rt::Sprintf("TaskPool: queue size %d out of range", max_cache));
  }
  return static_cast<size_t>(max_cache) * 4;
}

// Joins a thread; one that is the caller itself is detached instead.
void JoinOrDetach(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

}  // namespace

std::shared_ptr<TaskPool> NewTaskPool(int64_t max_cache, TaskPoolOptions options) {
  if (max_cache <= 0) max_cache = kDefaultMaxCache;
  return std::make_shared<TaskPool>(max_cache, options);
}

TaskPool::TaskPool(int64_t max_cache, TaskPoolOptions options)
    : maxCache_(max_cache),
      options_(options),
      taskChan_(QueueCapacityFor(max_cache)),
      checkTick_(options.check_tick) {}

TaskPool::~TaskPool() {
  std::vector<Thread> all;
  {
    std::lock_guard lock(threadsMu_);
    threadsClosed_ = true;
    all.swap(threads_);
  }
  // Every thread still listed has released its reference to the pool (or is
  // the one running this destructor), so each of them is about to end.
  for (auto& t : all) JoinOrDetach(t.thread);
  taskChan_.Close();
  while (auto item = taskChan_.TryPop()) DropItem(*item);
}

// ---- workers ----

void TaskWorker::Run() {
  TaskPool& pool = *Owner;
  if (!pool.tryAddWorker()) return;
  auto leave = rt::MakeScopeGuard([this, &pool] {
    pool.decWorker();
    // Only now, with the worker gone from the count, may the release check
    // look at the idle workers again.
    if (released_) pool.pendingRelease_.fetch_sub(1);
  });
  GoID.store(dedure::GetCurrentGoRoutineID());
  if (Fixed == 1) {
    innerRunFixed();
  } else {
    innerRun();
  }
}

void TaskWorker::innerRunFixed() {
  TaskPool& pool = *Owner;
  while (auto item = pool.taskChan_.Pop()) {
    if (pool.TakeItem(*this, *item)) return;
    if (pool.Terminated.load() == 1) {
      pool.DropItem(*item);
      continue;
    }
    pool.innerCall(*this, *item);
  }
  // Closed and drained: the pool is gone.
}

void TaskWorker::innerRun() {
  TaskPool& pool = *Owner;
  for (;;) {
    rt::Duration wait;
    {
      std::lock_guard lock(pool.tickMu_);
      wait = pool.checkTick_.WaitTime();
    }
    if (auto item = pool.taskChan_.PopFor(wait)) {
      if (pool.TakeItem(*this, *item)) return;
      if (pool.Terminated.load() == 1) {
        pool.DropItem(*item);
        continue;
      }
      pool.innerCall(*this, *item);
      continue;
    }
    if (pool.taskChan_.Closed()) return;
    pool.onCheckTick();
  }
}

bool TaskPool::TakeItem(TaskWorker& worker, const Item& item) {
  TaskPop.fetch_add(1);
  if (item.proc) return false;
  worker.released_ = item.release;
  return true;
}

void TaskPool::DropItem(Item& item) {
  if (!item.on_dropped) return;
  auto on_dropped = std::move(item.on_dropped);
  Catch(on_dropped);
}

void TaskPool::innerCall(TaskWorker& worker, Item& item) {
  BusyCnt.fetch_add(1);
  auto done = rt::MakeScopeGuard([this] { BusyCnt.fetch_sub(1); });
  item.proc(worker, item.args);
}

bool TaskPool::tryAddWorker() {
  int32_t n = workN_.fetch_add(1) + 1;
  // A worker starting after Close has counted its markers would wait for ever.
  if (n > WorkMax.load() || Terminated.load() == 1) {
    workN_.fetch_sub(1);
    return false;
  }
  closeW_.Add(1);
  return true;
}

void TaskPool::decWorker() {
  workN_.fetch_sub(1);
  closeW_.Done();
}

void TaskPool::StartWorker(bool fixed) {
  auto worker = std::make_shared<TaskWorker>(shared_from_this(), fixed);
  Spawn([worker] { worker->Owner->Catch([&] { worker->Run(); }); });
}

void TaskPool::Catch(const std::function<void()>& fn) const {
  if (options_.catcher) {
    options_.catcher(fn);
  } else {
    dedure::DeferCatchPanic(fn);
  }
}

bool TaskPool::Spawn(std::function<void()> body) {
  ReapThreads();
  std::lock_guard lock(threadsMu_);
  if (threadsClosed_) return false;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([body = std::move(body), done]() mutable {
    body();
    body = nullptr;  // let go of the pool before saying the thread has ended
    done->store(true);
  });
  threads_.push_back(Thread{std::move(t), std::move(done)});
  return true;
}

void TaskPool::ReapThreads() {
  std::vector<Thread> ended;
  {
    std::lock_guard lock(threadsMu_);
    std::vector<Thread> running;
    running.reserve(threads_.size());
    for (auto& t : threads_) {
      (t.done->load() ? ended : running).push_back(std::move(t));
    }
    threads_.swap(running);
  }
  for (auto& t : ended) JoinOrDetach(t.thread);
}

// ---- elasticity ----

void TaskPool::checkRunWorker() {
  int32_t n = workN_.load();
  if (n < WorkMax.load() && n == BusyCnt.load() && Terminated.load() == 0) StartWorker(false);
}

void TaskPool::onCheckTick() {
  {
    std::lock_guard lock(tickMu_);
    if (!checkTick_.TakeDue()) return;
  }
  int32_t n = workN_.load();
  int32_t min = WorkMin.load();
  int32_t pending = pendingRelease_.load();
  int32_t idle = n - BusyCnt.load() - pending;
  // The last worker is never released: with WorkMin 0 an item posted just
  // after its marker would otherwise wait for the next post.
  if (n >= min && idle > min && n - pending > 1) releaseWorker();
}

void TaskPool::releaseWorker() {
  pendingRelease_.fetch_add(1);
  Item marker;
  marker.release = true;
  if (taskChan_.TryPush(std::move(marker))) {
    TaskPush.fetch_add(1);
    return;
  }
  // The queue is full: wait for room on a thread of its own, never on a
  // worker, which could be the one that has to make the room.
  auto self = shared_from_this();
  bool started = Spawn([self] {
    Item m;
    m.release = true;
    if (self->taskChan_.Push(std::move(m))) {
      self->TaskPush.fetch_add(1);
    } else {
      self->pendingRelease_.fetch_sub(1);
    }
  });
  if (!started) pendingRelease_.fetch_sub(1);
}

// ---- interface ----

void TaskPool::RunMinWorkers() {
  int32_t n = WorkMin.load() - workN_.load();
  for (int32_t i = 0; i < n && Terminated.load() == 0; ++i) StartWorker(true);
}

bool TaskPool::PostTask(RunableProc proc, rt::Args args) {
  return PostTaskEx(std::move(proc), std::move(args), nullptr);
}

bool TaskPool::PostTaskEx(RunableProc proc, rt::Args args, std::function<void()> on_dropped) {
  if (Terminated.load() == 1) return false;
  if (!proc) rt::Panic("TaskPool: PostTask without a procedure");
  checkRunWorker();
  Item item{std::move(proc), std::move(args), std::move(on_dropped)};
  bool queued = options_.post_waits_unbounded
                    ? taskChan_.Push(std::move(item))
                    : taskChan_.PushFor(std::move(item), options_.post_timeout);
  if (!queued) return false;
  TaskPush.fetch_add(1);
  return true;
}

void TaskPool::Close() noexcept {
  std::lock_guard close_lock(closeMu_);
  if (closed_) return;
  Terminated.store(1);
  int32_t n = workN_.load();
  for (int32_t i = 0; i < n; ++i) {
    if (taskChan_.Push(Item{})) TaskPush.fetch_add(1);
  }
  closeW_.Wait();
  // Wakes a release thread or a post still waiting for room, and any worker
  // that registered too late to be counted above.
  taskChan_.Close();
  std::vector<Thread> all;
  {
    std::lock_guard lock(threadsMu_);
    threadsClosed_ = true;
    all.swap(threads_);
  }
  for (auto& t : all) JoinOrDetach(t.thread);
  while (auto item = taskChan_.TryPop()) {
    TaskPop.fetch_add(1);
    DropItem(*item);
  }
  closed_ = true;
}

std::string TaskPool::Status() const {
  return rt::Sprintf("busy/n/min/max:%d/%d/%d/%d, chan:%d/%d, terminated:%d", BusyCnt.load(),
                     workN_.load(), WorkMin.load(), WorkMax.load(), taskChan_.Size(),
                     taskChan_.Capacity(), Terminated.load());
}

int64_t TaskPool::GetTaskNum() const { return static_cast<int64_t>(taskChan_.Size()); }

}  // namespace gotask
