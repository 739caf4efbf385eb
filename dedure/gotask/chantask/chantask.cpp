/*
 * Runs queued functions on one thread per queue and shares queues by name. A push places an item
 * in a bounded queue; the thread takes items in order and runs each under the fault catcher, while
 * separate push and take counters give the remaining work. Stop ends the thread with a marker item
 * or by closing the queue. The hub finds existing queues under its shared lock and starts or
 * removes them under the exclusive one.
 */
#include "dedure/gotask/chantask/chantask.h"

#include <optional>
#include <vector>

#include "dedure/panic_record.h"
#include "rt/fmt.h"
#include "rt/sync.h"

namespace chantask {

namespace {

// A queued task; `stop` marks the item that ends the thread.
struct Item {
  ChanTaskFunc fn;
  rt::Args args;
  bool stop = false;
};

}  // namespace

struct ChanTask::State {
  explicit State(size_t capacity) : queue(capacity) {}

  // The queue's thread: runs each task under the fault catcher until the
  // stop marker, or until the queue is closed and drained.
  void InnerWork() {
    while (std::optional<Item> item = queue.Pop()) {
      if (item->stop) break;
      // Counted before the task runs, so a running task is no longer part of Remain. The stop
      // marker is counted neither here nor as a push.
      popcnt.fetch_add(1, std::memory_order_acq_rel);
      InnerExec(*item);
    }
  }
  static void InnerExec(Item& item) {
    dedure::DeferCatchPanic([&item] { item.fn(item.args); });
  }

  rt::BoundedQueue<Item> queue;
  std::atomic<int32_t> popcnt{0};
};

const rt::Error& ErrPushTimeout() {
  // Never freed, so the reference stays valid for threads still running at process exit.
  static const rt::Error* err = new rt::Error(rt::Error::New("ChanTask->PushTask timeout"));
  return *err;
}

const rt::Error& ErrPushStopped() {
  static const rt::Error* err = new rt::Error(rt::Error::New("ChanTask->PushTask stopped"));
  return *err;
}

ChanTask::ChanTask(int32_t size, const ChanTaskOptions& opts)
    : opts_(opts), state_(std::make_shared<State>(static_cast<size_t>(size < 1 ? 1 : size))) {}

std::shared_ptr<ChanTask> ChanTask::Start(int32_t size, const ChanTaskOptions& opts) {
  std::shared_ptr<ChanTask> t(new ChanTask(size, opts));
  std::lock_guard lock(t->stop_mu_);
  // The thread captures the state alone. Holding the ChanTask itself would keep its destructor,
  // and so Stop, from running.
  t->thread_ = std::thread([st = t->state_] { st->InnerWork(); });
  return t;
}

ChanTask::~ChanTask() { Stop(); }

rt::Error ChanTask::PushTaskArgs(ChanTaskFunc fn, rt::Args args) {
  // Counted before the push so that Remain never goes below zero.
  pushcnt_.fetch_add(1, std::memory_order_acq_rel);
  if (state_->queue.PushFor(Item{std::move(fn), std::move(args)}, opts_.push_timeout)) {
    return {};
  }
  // Takes the early count back: after 5 accepted pushes, a sixth without room shows 6 while it
  // waits and ends at 5.
  pushcnt_.fetch_sub(1, std::memory_order_acq_rel);
  if (state_->queue.Closed()) return ErrPushStopped();
  pushfailcnt_.fetch_add(1, std::memory_order_acq_rel);
  return ErrPushTimeout();
}

void ChanTask::Stop() noexcept {
  try {
    std::lock_guard lock(stop_mu_);
    terminated_.store(1, std::memory_order_release);
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself. Closing lets InnerWork drain the queue and leave; after the
      // detach the thread is not joinable, so later Stops return early.
      state_->queue.Close();
      thread_.detach();  // the thread holds only the shared state
      return;
    }
    if (!state_->queue.PushFor(Item{nullptr, {}, true}, opts_.stop_timeout)) {
      state_->queue.Close();
    }
    thread_.join();
    // After a marker stop the queue is still open; closing it makes later pushes fail as stopped
    // instead of filling a queue nobody reads.
    state_->queue.Close();
  } catch (...) {
    dedure::HandleCurrentPanic();
  }
}

int32_t ChanTask::PopCount() const { return state_->popcnt.load(std::memory_order_acquire); }

int32_t ChanTask::Remain() const { return PushCount() - PopCount(); }

std::string ChanTask::StatusString() const {
  // Each counter is read once, so the printed difference agrees with the printed numbers even if
  // tasks move meanwhile.
  int32_t push = PushCount(), pop = PopCount();
  return rt::Sprintf("%d-%d=%d, fail:%d", push, pop, push - pop, PushFailCount());
}

// ---- hub ----

ChanTaskHub::~ChanTaskHub() {
  std::map<std::string, ChanTaskPtr> left;
  {
    std::unique_lock lock(lk_);
    // Swapped out so that the queues are stopped, and waited for, without holding lk_.
    left.swap(lst_);
  }
  for (auto& [name, task] : left) task->Stop();
}

ChanTaskRef ChanTaskHub::CheckGetChanTask(const std::string& name, int32_t size) {
  {
    std::shared_lock lock(lk_);
    auto it = lst_.find(name);
    if (it != lst_.end()) {
      // The shared lock is enough to add a holder, because removal needs the exclusive one.
      int32_t n = it->second->refcnt_.fetch_add(1, std::memory_order_acq_rel) + 1;
      return {it->second, n};
    }
  }
  std::unique_lock lock(lk_);
  // Looked up again, since another caller may have added the name between the two locks.
  auto it = lst_.find(name);
  if (it == lst_.end()) it = lst_.emplace(name, ChanTask::Start(size, opts_)).first;
  int32_t n = it->second->refcnt_.fetch_add(1, std::memory_order_acq_rel) + 1;
  return {it->second, n};
}

bool ChanTaskHub::ReleaseChanTask(const std::string& name) {
  ChanTaskPtr task;
  {
    std::shared_lock lock(lk_);
    auto it = lst_.find(name);
    if (it == lst_.end()) return false;
    task = it->second;
    if (task->refcnt_.fetch_sub(1, std::memory_order_acq_rel) - 1 != 0) return false;
  }
  std::unique_lock lock(lk_);
  // Between the locks the queue may have been taken again, or removed by another release and
  // replaced under the same name. It is erased only if its count is still 0 and the name still
  // leads to this very queue.
  if (task->refcnt_.load(std::memory_order_acquire) != 0) return false;
  auto it = lst_.find(name);
  if (it == lst_.end() || it->second != task) return false;
  lst_.erase(it);
  // Stopped under the write lock: a queue of the same name cannot start
  // while this one drains.
  task->Stop();
  return true;
}

std::string ChanTaskHub::StatusDetails(int mode) const {
  std::vector<std::pair<std::string, ChanTaskPtr>> picked;
  {
    std::shared_lock lock(lk_);
    for (const auto& [name, task] : lst_) {
      if (mode == 1 || task->Remain() > 0) picked.emplace_back(name, task);
    }
  }
  std::string out;
  for (const auto& [name, task] : picked) {
    if (!out.empty()) out += "\n";
    int32_t push = task->PushCount(), pop = task->PopCount();
    out += rt::Sprintf("%s(%d) %d-%d=%d", name, task->RefCount(), push, pop, push - pop);
  }
  return out;
}

ChanTaskHub& DefaultChanTaskHub() {
  static ChanTaskHub* hub = new ChanTaskHub();
  return *hub;
}

}  // namespace chantask
