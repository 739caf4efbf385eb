// GroupTask: runs tasks posted under a group key. Tasks of one group run one
// after another in post order; different groups run in parallel on a thread
// pool. Each group has its own bounded queue; one dispatcher thread decides
// when a group gets a pool worker; groups idle for long are released by a
// periodic sweep. DefaultGroupTask is the process-wide instance.
//
//   grouptask::DefaultGroupTask().PostTaskFunc("plug-1", [] { Reload(); });
//   auto g = grouptask::NewGroupTask();  g->checkStart();  ...  g->Stop();
//
// Keys are values compared by kind and value (texts by content, objects by
// identity); bytes, lists and maps cannot be keys (posting one raises a
// fault). A post never runs or waits for a task: it costs a lookup, a queue
// append and a hand-over to the dispatcher that waits at most `timeout`. A
// hand-over that times out still counts as success: the task stays queued and
// the dispatcher starts its group on its own. Tasks queued when Stop returns
// run after the next checkStart.
//
// Thread safety: every method may be called from any thread. Stop must not be
// called from inside a task (it waits for the running tasks). No callback
// runs under the executor's locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "dedure/gotask/grouptask/group_channel.h"
#include "dedure/gotask/task_pool.h"
#include "rt/any.h"
#include "rt/error.h"
#include "rt/sync.h"
#include "rt/time.h"

namespace grouptask {

// Sizes and timings of an executor; the defaults are the executor's own.
struct GroupTaskOptions {
  int32_t channel_max_queue_size = 4096;   // queue limit of new groups
  int32_t min_work_num = 10;               // pool floor at each start
  int32_t max_work_num = 128;              // pool ceiling at each start
  double free_channel_timeout_secs = 120;  // idle release; 0 or less: no sweep
  rt::Duration sweep_tick = 60 * rt::kSecond;
  rt::Duration timeout = rt::kSecond;       // hand-over of a post to the dispatcher
  rt::Duration stop_timeout = rt::kSecond;  // queuing of the stop marker
  gotask::TaskPoolOptions pool;
};

// "[停止工作]不能压入任务": the executor is stopped or was never started.
const rt::Error& ErrPushStopped();
// "[工作停止]请勿执行耗时操作": set in a task record taken while stopping.
const rt::Error& ErrTaskStopping();

class GroupTask : public std::enable_shared_from_this<GroupTask> {
 public:
  // Use NewGroupTask.
  explicit GroupTask(GroupTaskOptions options);
  GroupTask(const GroupTask&) = delete;
  GroupTask& operator=(const GroupTask&) = delete;
  ~GroupTask();

  // Posts a task record under the key. Errors: ErrPushStopped(); the group's
  // refusals ("队列[%v]被标记为不可用,请重新进行压入！", "队列[%v]超过堆积数量[%d]！").
  rt::Error postTask(const rt::Any& key, const std::shared_ptr<groupTaskRec>& rec);
  // Posts a task that calls `fn`.
  rt::Error PostTaskFunc(const rt::Any& key, std::function<void()> fn);
  // Task callback of PostTaskFunc: calls the record's paramFunc when set
  // (raises a fault when it is not a function without arguments).
  static void onTaskFuncNoArgs(groupTaskRec& rec);

  // Starts a run: a new dispatcher queue, a new pool with the configured
  // limits; groups that still hold tasks are started first. Nothing when
  // running.
  void checkStart();
  void Start() { checkStart(); }
  // Refuses posts, lets the dispatcher start what was handed over before the
  // stop, and waits until the dispatcher and every running job have ended.
  // Tasks of groups without a running job stay queued for the next start.
  void Stop() noexcept;

  // Pool limits for the next start; queue limit for groups made afterwards.
  void ConfigMinWork(int32_t n) { config_min_work_num_.store(n); }
  void ConfigMaxWork(int32_t n) { config_max_work_num_.store(n); }
  void ConfigChannelMaxQueueSize(int32_t n) { channel_max_queue_size_.store(n); }
  // Jobs a group made later under the key may run at once (0: no limit).
  void SetChannelMaxWorkNum(const rt::Any& key, int32_t n);

  // Status texts (lines ending in "\r\n").
  std::string StatusString() const;
  std::string DetailsEx2(bool all, int n, const std::string& include,
                         const std::string& exclude) const;
  std::string DetailsEx(int n) const { return DetailsEx2(false, n, "", ""); }
  // The group's status text, or "NULL" when the key has no group.
  std::string GroupStatus(const rt::Any& key) const;
  // Removes the group from the map; false when there is none.
  bool RemoveFixedGroupChannel(const rt::Any& key);

  void SetWarnMsg(std::string msg);
  bool IsTerminated() const { return isTerminated_.load() == 1; }
  bool IsStarted() const { return started_.load() == 1; }
  int32_t GroupCount() const { return channelSize_.load(); }
  int32_t TaskCount() const { return taskcnt_.load(); }
  int32_t PushCount() const { return pushcnt_.load(); }
  int32_t PopCount() const { return popcnt_.load(); }
  int32_t PushFailCount() const { return pushfailcnt_.load(); }
  int32_t WorkerCount() const { return worker_num_.load(); }
  int32_t ChannelObjectCount() const { return channel_obj_cnt_->load(); }
  // The pool of the current or latest run; null before the first start.
  std::shared_ptr<gotask::TaskPool> taskPool() const;

  // Not used by the executor itself; set before sharing it.
  std::string Id;
  uint8_t FixedWorker = 0;
  int config_remove_flag = 1;
  int32_t config_grow_work_if_task_num = 5;
  std::function<void(GroupTask&, groupTaskRec&, rt::Error)> OnFatalCallBack;

 private:
  using ChannelPtr = std::shared_ptr<groupTaskChannel>;
  using HandOverQueue = rt::BoundedQueue<ChannelPtr>;  // a null entry is the stop marker

  // One start-to-stop run.
  struct Run {
    std::shared_ptr<HandOverQueue> postTaskChan;
    std::shared_ptr<gotask::TaskPool> pool;
    std::atomic<bool> stop{false};  // set when the stop marker could not be queued
  };

  ChannelPtr checkGetGroup(const rt::Any& key) const;
  ChannelPtr checkCreateGroup(const rt::Any& key);
  std::shared_ptr<Run> currentRun() const;

  // The dispatcher thread of a run.
  void innerStart(const std::shared_ptr<Run>& run);
  // Starts a job for the group when it holds tasks and may run one more.
  void dispatchGroup(const ChannelPtr& ch, gotask::TaskPool& pool, bool from_dispatcher);
  // Groups whose tasks wait without a job or a hand-over on its way.
  void addPending(const ChannelPtr& ch, bool wake);
  std::vector<ChannelPtr> takePending();
  // A group job on a pool worker.
  void runGroupJob(gotask::TaskWorker& worker, const ChannelPtr& ch);
  void doChannelWork(groupTaskChannel& ch);
  void doIdle();
  void cleanup(double secs);
  void releaseChannel(const ChannelPtr& ch);

  const GroupTaskOptions options_;

  std::atomic<int32_t> isTerminated_{0};
  std::atomic<int32_t> pushcnt_{0};
  std::atomic<int32_t> worker_num_{0};
  std::atomic<int32_t> taskcnt_{0};
  std::atomic<int32_t> popcnt_{0};
  std::atomic<int32_t> pushfailcnt_{0};
  std::atomic<int32_t> free_channel_flag_{0};
  std::atomic<int32_t> started_{0};
  std::atomic<bool> dispatcherRunning_{false};
  const std::shared_ptr<std::atomic<int32_t>> channel_obj_cnt_;

  std::atomic<int32_t> config_max_work_num_;
  std::atomic<int32_t> config_min_work_num_;
  std::atomic<int32_t> channel_max_queue_size_;

  std::mutex runlk_;        // serialises checkStart and Stop
  std::thread dispatcher_;  // guarded by runlk_
  rt::WaitGroup closeWg_;   // the dispatcher and the running group jobs

  mutable std::mutex runMu_;
  std::shared_ptr<Run> run_;  // guarded by runMu_

  mutable std::shared_mutex channelLk_;
  std::atomic<int32_t> channelSize_{0};                        // changed under channelLk_
  std::unordered_map<rt::Any, ChannelPtr> channelMap_;         // guarded by channelLk_
  std::unordered_map<rt::Any, int32_t> channelMaxWorkNumMap_;  // guarded by channelLk_

  std::mutex pendingMu_;
  std::vector<ChannelPtr> pending_;  // guarded by pendingMu_
  std::atomic<bool> rescan_{false};  // pending_ has entries for the dispatcher

  // Owned by whoever holds free_channel_flag_.
  std::chrono::steady_clock::time_point last_free_channel_t_{};

  mutable std::mutex msgMu_;
  std::string latestcleanupmsg_;  // guarded by msgMu_
  std::string warnmsg_;           // guarded by msgMu_
};

// A stopped executor.
std::shared_ptr<GroupTask> NewGroupTask(GroupTaskOptions options = {});

// Makes DefaultGroupTask on first use (the executor's defaults, then 20 to 128
// workers and 8192 tasks per group) and starts it; reports whether it exists.
// A caller that finds another caller making it waits until that creation has
// ended; false only when the creation failed (it is not tried again).
bool checkDefaultWorkers();

// The process-wide group task executor, made on first use and never
// destroyed. Raises the fault "DefaultWorkers创建失败!!!" when it cannot be had.
GroupTask& DefaultGroupTask();

}  // namespace grouptask
