// QueueTask: a first-in first-out queue of argument lists served by a
// variable number of worker threads.
//
// The owner chooses how workers consume the queue: a task callback or a work
// callback gets one item at a time, or an interval callback is called again
// and again and takes items itself in batches (PopTaskArgMaxFunc). Start
// runs workers up to the minimum; a push that leaves more items queued than
// the growth threshold adds one (up to the maximum); a worker idle for more
// than a second retires while more than the minimum run. A fault in a
// callback is dumped (PanicHandler) and the worker goes on after one idle
// sleep.
//
//   auto q = utils::NewQueueTaskFunc()->ConfigTaskCallBackFunc([](const rt::Args& a) { Save(a); });
//   q->ConfigWorkNum(1, 4)->Start();  q->Push("insert ...", 7);  ...  q->Stop();
//
// Thread safety: Push, the pops, Count and the status texts may be called
// from any thread. The Config* operations are called before Start (or while
// stopped). Several workers may run the callbacks at the same time, so the
// callbacks must allow that. Stop must not be called from a callback (it
// would wait for its own worker; it then only requests the stop).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "goutils/utils/monitor.h"
#include "goutils/utils/syncqueue.h"
#include "rt/any.h"
#include "rt/error.h"
#include "rt/sync.h"
#include "rt/time.h"

namespace utils {

class QueueTask;

// The handle of one worker thread, passed to the work and idle callbacks.
class WorkerRec {
 public:
  explicit WorkerRec(std::shared_ptr<QueueTask> owner) : owner_(std::move(owner)) {}

  const std::shared_ptr<QueueTask>& Owner() const { return owner_; }
  // Time slept since the worker last took an item itself.
  rt::Duration IdleTime() const { return idletime_; }
  // 1 while the worker runs, 0 once it has ended.
  uint8_t State() const { return state_; }

  // For the callbacks' own use; the queue task does not touch it.
  rt::Any TagPtr;

 private:
  friend class QueueTask;
  std::shared_ptr<QueueTask> owner_;
  rt::Duration idletime_{};
  uint8_t state_ = 1;
};

// Task callback: an item's values.
using queue_cb_event = std::function<void(const rt::Args& values)>;
// Work callback: the worker and an item's values.
using QueueWorkCb = std::function<void(WorkerRec& worker, const rt::Args& values)>;
// Idle callback: the worker.
using QueueIdleCb = std::function<void(WorkerRec& worker)>;
// Interval callback.
using QueueIntervalCb = std::function<void()>;

class QueueTask : public std::enable_shared_from_this<QueueTask> {
 public:
  // Use NewQueueTaskFunc.
  QueueTask() = default;
  QueueTask(const QueueTask&) = delete;
  QueueTask& operator=(const QueueTask&) = delete;
  // Joins the threads of workers that have ended (workers hold the queue
  // task, so it is destroyed only after its workers have left).
  ~QueueTask();

  // Configuration (before Start); each returns the queue task for chaining.
  std::shared_ptr<QueueTask> ConfigTaskCallBackFunc(queue_cb_event cb);
  std::shared_ptr<QueueTask> ConfigWorkCallBackCallBackFunc(QueueWorkCb cb);
  std::shared_ptr<QueueTask> ConfigIdleCallBackFunc(QueueIdleCb cb);
  // The idle sleep becomes the interval (100 ms for 0 or less); the interval
  // callback becomes cb.
  std::shared_ptr<QueueTask> ConfigIntervalCallBack(rt::Duration interval, QueueIntervalCb cb);
  // The idle sleep (100 ms for 0 or less); may also be changed while the
  // workers run (the next idle step uses it).
  std::shared_ptr<QueueTask> ConfigIdleSleepTime(rt::Duration interval);
  std::shared_ptr<QueueTask> ConfigMaxQueueSize(int64_t n);
  std::shared_ptr<QueueTask> ConfigWorkNum(int32_t min, int32_t max);
  std::shared_ptr<QueueTask> ConfigMaxNum(int32_t max);
  // Growth threshold: a push leaving more items queued than n adds a worker;
  // 0 or less turns growth off (default 1).
  std::shared_ptr<QueueTask> ConfigGrowWorkerIfTaskNum(int32_t n);
  // How long a worker must have slept before it may retire (default 1 s).
  std::shared_ptr<QueueTask> ConfigIdleRetireTime(rt::Duration d);
  // The monitors counting items taken and items accepted (either may be null).
  void ConfigMonitor(std::shared_ptr<MonitorSpeedNTimeRec> pop,
                     std::shared_ptr<MonitorSpeedNTimeRec> push);

  // Clears the stop flag, reports "[QueueTask.Start()]回调事件没有赋值！" on
  // standard error when no consuming callback is set (and goes on), raises a
  // minimum or maximum of 0 or less to 1 and starts workers up to the minimum.
  std::shared_ptr<QueueTask> Start();
  // Requests the stop and waits until every worker has ended (a worker ends
  // at the start of its next turn; an idle sleep is cut short).
  void Stop() noexcept;

  // Appends the values as one item. Errors: "任务已经请求停止！" after Stop;
  // "队列超过堆积数量[%d]！" (with the capacity) when the queue is full.
  // Concurrent pushes may overshoot the capacity by the number of pushers.
  template <class... T>
  rt::Error Push(T&&... values) {
    return PushArgs(rt::Args{rt::Any(std::forward<T>(values))...});
  }
  rt::Error PushArgs(rt::Args values);
  // Items queued.
  int32_t Count() const { return dataQueue_.Count(); }
  // The oldest item's values; nullopt when the queue is empty.
  std::optional<rt::Args> PopTaskArg();
  // Takes up to n items, oldest first, calling fn with each; stops after a
  // call that answers false. Answers the number taken (that one included).
  int PopTaskArgMaxFunc(int n, const std::function<bool(const rt::Args& values)>& fn);

  // "max_size:%d,remain:%d,worknum:%d/%d" [",push_fail:%d"] ["pop:%s"] ["push:%s"].
  std::string StatusString() const;
  // {"max_size":…,"remain":…,"worknum":…[,"push_fail_cnt":…][,"pop":"…"][,"push":"…"]}
  std::string String() const;

  int32_t WorkerNum() const { return worker_num_.load(); }
  int32_t PushFailCount() const { return push_fail_cnt_.load(); }
  int32_t MinWorkCount() const { return min_work_cnt_.load(); }
  int32_t MaxWorkCount() const { return max_work_cnt_.load(); }
  rt::Duration IdleSleep() const { return interval_idle_sleep_.load(); }
  int64_t MaxQueueSize() const { return max_queue_size_.load(); }

  // A name for the owner's use; the queue task does not read it.
  std::string Id;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Adds one worker unless that would exceed the maximum.
  bool StartWorker();
  void WorkerLoop();
  // Takes 1 from worker_num when more than the minimum run (one atomic step).
  bool TryRetire();
  // Sleeps `d` or until Stop.
  void IdleSleepFor(rt::Duration d);
  static void CountOn(const std::shared_ptr<MonitorSpeedNTimeRec>& m) {
    if (m) m->Delta(1);
  }

  std::atomic<int32_t> worker_num_{0};
  std::atomic<int32_t> min_work_cnt_{0};
  std::atomic<int32_t> max_work_cnt_{0};
  std::atomic<int32_t> push_fail_cnt_{0};
  std::atomic<int32_t> grow_worker_if_task_num_{1};
  std::atomic<uint8_t> isTerminated_{0};

  // Set before Start, read by the workers.
  queue_cb_event ontaskcb_;
  QueueWorkCb on_work_task_cb_;
  QueueIdleCb on_idle_cb_;
  std::atomic<rt::Duration> interval_idle_sleep_{100 * rt::kMillisecond};  // read each idle step
  QueueIntervalCb onIntervalCb_;
  rt::Duration idle_retire_ = rt::kSecond;
  std::shared_ptr<MonitorSpeedNTimeRec> monitor_pop_;
  std::shared_ptr<MonitorSpeedNTimeRec> monitor_push_;

  SyncQueue dataQueue_;    // items: lists of values
  rt::WaitGroup closeWg_;  // running workers
  std::atomic<int64_t> max_queue_size_{1024};

  std::mutex sleepMu_;
  std::condition_variable sleepCv_;  // wakes idle workers on Stop

  std::mutex workersMu_;
  std::vector<Worker> workers_;  // guarded by workersMu_
};

// A queue task with the defaults: capacity 1024, growth threshold 1, idle
// sleep 100 ms, no callbacks, minimum and maximum 0 (1 and 1 at Start), no
// monitors.
std::shared_ptr<QueueTask> NewQueueTaskFunc();

}  // namespace utils
