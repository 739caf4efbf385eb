/*
 * Feeds queued argument lists to callbacks on worker threads whose number follows the backlog.
 * PushArgs puts an item in dataQueue_ and may call StartWorker; a worker runs WorkerLoop, which
 * pops an item or lets the interval callback do so, and sleeps when there is no reason to go on at
 * once. Growth and retirement both work on worker_num_, while workers_ keeps the thread handles
 * under workersMu_ and closeWg_ lets Stop wait. The callbacks are stored without a lock, so they
 * must be set before Start.
 */
#include "goutils/utils/queue_task.h"

#include <cstdio>

#include "goutils/utils/json_builder.h"
#include "goutils/utils/panic_handler.h"
#include "rt/fmt.h"

namespace utils {

namespace {

rt::Duration SleepOrDefault(rt::Duration d) {
  return d > rt::Duration::zero() ? d : 100 * rt::kMillisecond;
}

// The result refers into item or to an empty list that is never freed, so the caller must keep
// item alive while using it. An item that is not a list counts as having no values.
const rt::Args& ItemValues(const rt::Any& item) {
  static const rt::Args* empty = new rt::Args();
  return item.kind() == rt::Kind::kList ? item.AsList() : *empty;
}

}  // namespace

// Shared ownership is required: the chained Config methods, Start and StartWorker call
// shared_from_this, which throws when no shared_ptr owns the object.
std::shared_ptr<QueueTask> NewQueueTaskFunc() { return std::make_shared<QueueTask>(); }

QueueTask::~QueueTask() {
  std::lock_guard<std::mutex> lock(workersMu_);
  for (Worker& w : workers_) {
    if (!w.thread.joinable()) continue;
    if (w.thread.get_id() == std::this_thread::get_id()) {
      w.thread.detach();  // the last holder was this worker itself
    } else {
      w.thread.join();
    }
  }
}

// ---- Configuration -------------------------------------------------------------

std::shared_ptr<QueueTask> QueueTask::ConfigTaskCallBackFunc(queue_cb_event cb) {
  ontaskcb_ = std::move(cb);
  return shared_from_this();
}

std::shared_ptr<QueueTask> QueueTask::ConfigWorkCallBackCallBackFunc(QueueWorkCb cb) {
  on_work_task_cb_ = std::move(cb);
  return shared_from_this();
}

std::shared_ptr<QueueTask> QueueTask::ConfigIdleCallBackFunc(QueueIdleCb cb) {
  on_idle_cb_ = std::move(cb);
  return shared_from_this();
}

std::shared_ptr<QueueTask> QueueTask::ConfigIntervalCallBack(rt::Duration interval,
                                                             QueueIntervalCb cb) {
  interval_idle_sleep_.store(SleepOrDefault(interval));
  onIntervalCb_ = std::move(cb);
  return shared_from_this();
}

std::shared_ptr<QueueTask> QueueTask::ConfigIdleSleepTime(rt::Duration interval) {
  interval_idle_sleep_.store(SleepOrDefault(interval));
  return shared_from_this();
}

std::shared_ptr<QueueTask> QueueTask::ConfigMaxQueueSize(int64_t n) {
  max_queue_size_.store(n);
  return shared_from_this();
}

std::shared_ptr<QueueTask> QueueTask::ConfigWorkNum(int32_t min, int32_t max) {
  min_work_cnt_.store(min);
  max_work_cnt_.store(max);
  return shared_from_this();
}

std::shared_ptr<QueueTask> QueueTask::ConfigMaxNum(int32_t max) {
  max_work_cnt_.store(max);
  return shared_from_this();
}

std::shared_ptr<QueueTask> QueueTask::ConfigGrowWorkerIfTaskNum(int32_t n) {
  grow_worker_if_task_num_.store(n);
  return shared_from_this();
}

std::shared_ptr<QueueTask> QueueTask::ConfigIdleRetireTime(rt::Duration d) {
  idle_retire_ = d;
  return shared_from_this();
}

void QueueTask::ConfigMonitor(std::shared_ptr<MonitorSpeedNTimeRec> pop,
                              std::shared_ptr<MonitorSpeedNTimeRec> push) {
  monitor_pop_ = std::move(pop);
  monitor_push_ = std::move(push);
}

// ---- Lifecycle -----------------------------------------------------------------

std::shared_ptr<QueueTask> QueueTask::Start() {
  // Cleared before any worker starts, since WorkerLoop leaves at once while the flag is 1.
  isTerminated_.store(0);
  if (!ontaskcb_ && !on_work_task_cb_ && !onIntervalCb_) {
    std::fputs("[QueueTask.Start()]回调事件没有赋值！\n", stderr);
    std::fflush(stderr);
  }
  if (min_work_cnt_.load() <= 0) min_work_cnt_.store(1);
  if (max_work_cnt_.load() <= 0) max_work_cnt_.store(1);
  // A maximum below the minimum ends this early: with minimum 3 and maximum 2, the third
  // StartWorker is refused and two workers run.
  while (worker_num_.load() < min_work_cnt_.load()) {
    if (!StartWorker()) break;
  }
  return shared_from_this();
}

bool QueueTask::StartWorker() {
  // Reserves a place before checking, so two pushes racing for the last one cannot both get it: at
  // 2 of 3, one sees 3 and goes on, the other sees 4 and gives its place back.
  if (worker_num_.fetch_add(1) + 1 > max_work_cnt_.load()) {
    worker_num_.fetch_sub(1);
    return false;
  }
  closeWg_.Add(1);
  auto self = shared_from_this();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> lock(workersMu_);
    // Threads of workers that have left are joined here, so the list stays
    // as long as the number of workers.
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(it->thread));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    workers_.push_back({GoFunc2([self, done] {
                          self->WorkerLoop();
                          done->store(true);
                        }),
                        done});
  }
  for (auto& t : finished) {
    if (t.joinable()) t.join();
  }
  return true;
}

void QueueTask::Stop() noexcept {
  isTerminated_.store(1);
  { std::lock_guard<std::mutex> lock(sleepMu_); }
  // sleepMu_ was taken after the flag was set, so a worker has either seen the flag or is already
  // waiting when this notify comes; otherwise it could miss it and sleep its full time.
  sleepCv_.notify_all();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(workersMu_);
    // Checked before any handle is moved, so a stop requested from a callback leaves them for a
    // later StartWorker or the destructor to join.
    for (const Worker& w : workers_) {
      if (w.thread.get_id() == std::this_thread::get_id()) return;  // from a callback
    }
    for (Worker& w : workers_) threads.push_back(std::move(w.thread));
    workers_.clear();
  }
  closeWg_.Wait();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

// A failed exchange reloads n and checks the minimum again: of two idle workers at 2 with a
// minimum of 1, the first makes it 1 and the second then stays.
bool QueueTask::TryRetire() {
  int32_t n = worker_num_.load();
  while (n > min_work_cnt_.load()) {
    if (worker_num_.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

// Only Stop notifies, so a push does not wake a sleeping worker; a new item may wait for the rest
// of the sleep.
void QueueTask::IdleSleepFor(rt::Duration d) {
  std::unique_lock<std::mutex> lock(sleepMu_);
  sleepCv_.wait_for(lock, d, [this] { return isTerminated_.load() == 1; });
}

void QueueTask::WorkerLoop() {
  WorkerRec worker(shared_from_this());
  bool retired = false;
  while (isTerminated_.load() != 1) {
    // One turn; `again` takes the next turn at once, otherwise the idle step
    // follows (also after a fault, so a callback that always faults does not
    // spin).
    bool again = false;
    // An interval callback takes precedence over the other two. It is called again without a sleep
    // while items remain, and the items it takes do not reset idletime_.
    if (onIntervalCb_) {
      again = PanicHandler([&] { onIntervalCb_(); }) && dataQueue_.Count() > 0;
    } else if (on_work_task_cb_ || ontaskcb_) {
      QueueItem item = dataQueue_.Pop();
      if (item.ok) {
        CountOn(monitor_pop_);
        worker.idletime_ = rt::Duration::zero();
        const rt::Args& values = ItemValues(item.item);
        if (on_work_task_cb_) {
          again = PanicHandler([&] { on_work_task_cb_(worker, values); });
        } else {
          again = PanicHandler([&] { ontaskcb_(values); });
        }
      }
    }
    if (again) continue;

    // Idle step.
    if (worker.idletime_ > idle_retire_ && TryRetire()) {
      retired = true;
      break;
    }
    if (on_idle_cb_) PanicHandler([&] { on_idle_cb_(worker); });
    const rt::Duration sleep = interval_idle_sleep_.load();
    IdleSleepFor(sleep);
    worker.idletime_ += sleep;
  }
  worker.state_ = 0;
  if (on_idle_cb_) PanicHandler([&] { on_idle_cb_(worker); });
  // TryRetire has already taken a retired worker off the count. The count drops before Done, so a
  // Stop waiting on closeWg_ returns with this worker no longer counted.
  if (!retired) worker_num_.fetch_sub(1);
  closeWg_.Done();
}

// ---- Items ---------------------------------------------------------------------

rt::Error QueueTask::PushArgs(rt::Args values) {
  if (isTerminated_.load() == 1) return rt::Error::New("任务已经请求停止！");
  const int64_t cap = max_queue_size_.load();
  if (dataQueue_.Count() < cap) {
    dataQueue_.Push(rt::Any(rt::List(std::move(values))));
    CountOn(monitor_push_);
    const int32_t grow = grow_worker_if_task_num_.load();
    // The item just pushed counts too: with a threshold of 1, a second waiting item asks for a
    // worker. A refusal is ignored, since the item is queued either way.
    if (grow > 0 && dataQueue_.Count() > grow) StartWorker();
    return {};
  }
  push_fail_cnt_.fetch_add(1);
  return rt::Errorf("队列超过堆积数量[%d]！", cap);
}

std::optional<rt::Args> QueueTask::PopTaskArg() {
  QueueItem item = dataQueue_.Pop();
  if (!item.ok) return std::nullopt;
  CountOn(monitor_pop_);
  // Copies the values, because item ends with this call.
  return ItemValues(item.item);
}

int QueueTask::PopTaskArgMaxFunc(int n, const std::function<bool(const rt::Args& values)>& fn) {
  return dataQueue_.PopTaskArgMaxFunc(n, [&](const rt::Any& item) {
    CountOn(monitor_pop_);
    return fn(ItemValues(item));
  });
}

// ---- Status --------------------------------------------------------------------

std::string QueueTask::StatusString() const {
  std::string s = rt::Sprintf("max_size:%d,remain:%d,worknum:%d/%d", max_queue_size_.load(),
                              Count(), worker_num_.load(), max_work_cnt_.load());
  if (push_fail_cnt_.load() > 0) s += rt::Sprintf(",push_fail:%d", push_fail_cnt_.load());
  if (monitor_pop_) s += rt::Sprintf("pop:%s", monitor_pop_->SpeedIO());
  if (monitor_push_) s += rt::Sprintf("push:%s", monitor_push_->SpeedIO());
  return s;
}

std::string QueueTask::String() const {
  JSONBuilder b;
  b.ObjectBegin();
  b.Add("max_size", max_queue_size_.load()).Spliter();
  b.Add("remain", Count()).Spliter();
  b.Add("worknum", worker_num_.load());
  if (push_fail_cnt_.load() > 0) b.Spliter().Add("push_fail_cnt", push_fail_cnt_.load());
  if (monitor_pop_) b.Spliter().Add("pop", monitor_pop_->SpeedIO());
  if (monitor_push_) b.Spliter().Add("push", monitor_push_->SpeedIO());
  b.ObjectEnd();
  return b.String();
}

}  // namespace utils
