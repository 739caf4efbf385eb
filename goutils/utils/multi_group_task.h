// MultiGroupTask: the group-keyed task scheduler of the utilities, and
// DefaultWorkers, the shared instance most plug-ins post their work to.
//
// Tasks are posted under a group key (a text, a number or an object; two keys
// name one group when they are of the same kind and equal). Tasks of one group
// run one at a time in post order (a per-key limit may allow n runs at once,
// 0 any number); groups run in parallel within the worker limits. A group
// exists from its first post until a release pass finds it idle for longer
// than the idle limit (120 s); its record then goes back to a pool, and the
// owner may be told (MultiGroupTaskOptions::on_group_released).
//
// How worker threads find groups depends on the work type, chosen before
// Start: 0, polling workers between minimum and maximum, grown through the
// default patrol task when tasks pile up; 1, one scanner thread that starts a
// thread per runnable group (at most maximum - 1 at once); 2, one dispatcher
// thread told of every post that hands group runs to a TaskPool of the
// utilities with minimum and maximum workers. Under work type 2 the
// dispatcher takes every notice waiting at once and adds the groups it can
// begin to one waiting list; pool items ("takers") run waiting groups one
// after another until none is left, at most one per core while groups keep
// being taken, and one more per stall period (5 ms) in which none was, up
// to the maximum. PostTasks posts many tasks and tells the dispatcher of
// them together.
//
// Main types: MultiGroupTask, MultiGroupTaskRec (one task),
// multi_group_task_channel (one group), MultiGroupTaskSignRec and
// MultiGroupTaskSignGroup (signal groups that fan one trigger out to many
// callbacks).
//
//   utils::DefaultWorkers().PostTaskFunc("plug-1", [] { Reload(); });
//   auto s = utils::NewMultiGroupTask();  s->ConfigWorkType(2).Start();  ...  s->Stop();
//
// Posts answer their error, nothing on success: "[停止工作]不能压入任务" when
// stopped (under work type 2 also before Start), "队列[%v]超过堆积数量[%d]！"
// for a full group, "队列[%v]被标记为不可用,请重新进行压入！" for a group being
// released (post again: a new group is made). An accepted task always runs,
// also when Stop comes first: it runs with GetError() "[工作停止]请勿执行耗时操作",
// or after the next Start. A fault in a task is dumped by PanicHandler and the
// group's next task runs.
//
// Thread safety: every method may be called from any thread; Stop (and
// ConfigWorkType, which stops) not from inside a task of the same scheduler.
// Status texts read counters without locks and may mix neighbouring moments.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "goutils/utils/detail/owned_threads.h"
#include "goutils/utils/monitor.h"
#include "goutils/utils/sync_cycle_list.h"
#include "goutils/utils/task_pool.h"
#include "rt/any.h"
#include "rt/error.h"
#include "rt/object.h"
#include "rt/sync.h"
#include "rt/time.h"

namespace utils {

class MultiGroupTask;
class MultiGroupTaskRec;

// What a worker calls for a task: the task's callback with its record.
using MultiGroupTaskCallBack = std::function<void(MultiGroupTaskRec& rec)>;
// Shapes of the functions kept in MultiGroupTaskRec::paramFunc.
using MultiGroupTaskFunc = rt::Func<void()>;                          // PostTaskFunc
using MultiGroupTaskArgsFunc = rt::Func<void(const rt::Args& args)>;  // PostTaskFuncArgs
// SignTrigger's completion: the signal group identifier and the count of
// callbacks called (-1 when the previous execution still ran).
using MultiGroupTaskSignDoneFunc = rt::Func<void(const rt::Any& groupid, int count)>;
// OnFatalCallBack: a task found in a group while it was released.
using MultiGroupTaskFatalCallBack =
    std::function<void(MultiGroupTask& owner, MultiGroupTaskRec& rec, const rt::Error& err)>;

// "[停止工作]不能压入任务": posted to a stopped scheduler (work type 2: not started).
const rt::Error& ErrMultiGroupPushStopped();
// The tag of the refusal "队列[%v]被标记为不可用,请重新进行压入！" (a post that met
// its group being released): posting again makes a new group.
inline constexpr char kMultiGroupReleasedTag[] = "multigroup.released";
// "[工作停止]请勿执行耗时操作": set in a task that runs after Stop.
const rt::Error& ErrMultiGroupTaskStopping();

// ---- Task record --------------------------------------------------------------

class MultiGroupTaskRec : public rt::Object {
 public:
  rt::Any groupID;    // the group key, set by the post
  rt::Error err;      // the stop error when the task runs after Stop
  rt::Any arg;        // private argument (the waiting post keeps its wait record here)
  rt::Args Args;      // the task's arguments
  rt::Any paramFunc;  // the function a convenience post runs
  MultiGroupTaskCallBack Cb;

  const rt::Any& GetGroupID() const { return groupID; }
  const rt::Error& GetError() const { return err; }

  // Calls Cb with the record under PanicHandler (a record without Cb is a
  // fault). After a normal return clears CallStack, groupID, Args, Cb and err
  // (arg and paramFunc stay); a fault is dumped and leaves the record as it was.
  void CallBack();
  // Clears CallStack, groupID, Args, Cb and err.
  void Close();

  // At debug level 1: "[" time "]" and the posting thread's stack; after a
  // refused push, that push's stack. Read by status texts at any time.
  std::string CallStack() const;
  void SetCallStack(std::string stack);

  std::string TypeName() const override { return "*utils.MultiGroupTaskRec"; }

 private:
  mutable std::mutex stackMu_;
  std::string callStack_;  // guarded by stackMu_
  // Whether callStack_ is not empty, so that Close skips the lock for the
  // usual record without one.
  std::atomic<bool> hasCallStack_{false};
};

// ---- Group record ---------------------------------------------------------------

// One live group: its FIFO of tasks, its run counts and times. Made and reused
// by its scheduler; callers see it only through status texts and GetChannel.
class multi_group_task_channel : public rt::Object {
 public:
  // A record for the pool: empty queue of `max_queue_size`, limit 1, state 0;
  // a trace list of 20 lines when `traced`. `obj_cnt` counts records alive.
  multi_group_task_channel(int32_t max_queue_size, bool traced,
                           std::shared_ptr<std::atomic<int32_t>> obj_cnt);
  ~multi_group_task_channel() override;

  std::atomic<int32_t> state{0};  // 0 usable, 1 marked for release
  std::atomic<int32_t> task_current_busy_cnt{0};
  std::atomic<int32_t> task_current_work_cnt{0};
  std::atomic<int32_t> work_max_cnt{1};  // 0: no limit
  std::atomic<uint32_t> push_cnt{0};
  std::atomic<int32_t> queue_size{0};
  const int32_t max_queue_size;
  std::atomic<int32_t> push_err_n{0};
  std::atomic<uint64_t> last_goroute_id{0};
  // 1 while a growth check of work type 0 for the group is on its way.
  std::atomic<int32_t> grow_pending{0};

  // Puts the record in use for `key`: counts and state 0, the limit, last
  // activity now, queue emptied.
  void Reset(const rt::Any& key, int32_t work_max);
  // Lets go of what the record holds for its last key (the key, which may
  // be an owner's object, and the tasks it remembers), before it is pooled.
  void Clear();
  rt::Any id() const;

  // Appends the task, or refuses: "队列[%v]被标记为不可用,请重新进行压入！"
  // once marked, "队列[%v]超过堆积数量[%d]！" when full. The state check and
  // the append are one step against tryMarkCleanup.
  rt::Error Push(const std::shared_ptr<MultiGroupTaskRec>& rec);
  // The oldest task, or null.
  std::shared_ptr<MultiGroupTaskRec> Pop();

  // Marks the group for release (state 0 to 1) when its queue is empty, no
  // run is begun, and more than `secs` seconds passed since its last
  // activity; a run begun meanwhile gives it back. No push can land after a
  // successful mark.
  bool tryMarkCleanup(double secs);

  // Begins a run: false with an empty queue, at the limit, or once marked.
  bool tryBeginWork();
  // Whether the runs begun are below the limit (always with no limit).
  bool CanBeginWork() const {
    int32_t limit = work_max_cnt.load();
    return limit == 0 || task_current_work_cnt.load() < limit;
  }
  // Ends a run; at count 0 the last activity is now.
  void endWork();
  // Notes the start of a run on the thread with that number (0: not shown).
  void markExecStart(uint64_t goid);

  rt::Duration GetBusyDuration() const;
  bool IsAbnormal() const { return GetBusyDuration() > 10 * rt::kSecond; }
  bool HasPushFailTask() const;
  // "NIL"; integers (int, int8, int32, int64, uint, uint8, uint32) "%d";
  // floats "%v"; texts their first 64 characters; else "%s:%v" of type name
  // and value cut to 64.
  std::string IDText() const;
  std::string StatusString() const;
  // {"id":…,"current-work-n":…,"max-allow-work-n":…,"remain":…,"push-err-n":…}
  std::string String() const override;
  std::string TypeName() const override { return "*utils.multi_group_task_channel"; }
  // The trace lines at debug level 1, each followed by "\r\n".
  std::string DebugInfo() const;

  void SetTagStr(std::string tag);

 private:
  void Trace(std::string line);

  const std::shared_ptr<std::atomic<int32_t>> objCnt_;
  const std::shared_ptr<SyncCycleList> entryInfo_;  // null unless made at debug level 1

  mutable std::mutex mu_;
  rt::Any id_;                                                          // guarded by mu_
  std::deque<std::shared_ptr<MultiGroupTaskRec>> dataQueue_;            // guarded by mu_
  std::shared_ptr<MultiGroupTaskRec> lastPushTask_, lastPushFailTask_;  // guarded by mu_
  std::string tagstr_;                                                  // guarded by mu_
  // Wall-clock (display) and steady (elapsed) nanoseconds; 0 when unset.
  std::atomic<int64_t> lastActivityWall_{0}, lastActivitySteady_{0};
  std::atomic<int64_t> lastPushWall_{0}, lastPopWall_{0};
  std::atomic<int64_t> lastExecWall_{0}, lastExecSteady_{0};
};

// ---- Signals ----------------------------------------------------------------------

class MultiGroupTaskSignPool;

// One registered signal. Records come from one pool shared by all schedulers.
class MultiGroupTaskSignRec : public std::enable_shared_from_this<MultiGroupTaskSignRec> {
 public:
  rt::Any id;
  rt::Any groupid;
  std::function<void(const rt::Args& args)> cb;
  MultiGroupTaskSignPool* ownerPool = nullptr;
  std::atomic<int32_t> releaseflag{0};  // 1 in use, 0 in the pool

  // Gives the record back to its pool; the fault "[BUG]多次归还" when it is
  // not in use.
  void Release();
};

// A signal group: the signals one trigger fans out to.
class MultiGroupTaskSignGroup {
 public:
  explicit MultiGroupTaskSignGroup(rt::Any id) : groupid(std::move(id)) {}
  const rt::Any groupid;

  // False when a signal with that id is in the group already.
  bool Add(const std::shared_ptr<MultiGroupTaskSignRec>& rec);
  void Remove(const rt::Any& id);
  int Count() const;
  // Calls every signal's callback with the task's Args and answers how many
  // were called; -1 when another execution of the group runs (reported on
  // standard error once it has run for more than 10 s).
  int Execute(MultiGroupTaskRec& rec);
  std::string LastDispStr() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<rt::Any, std::shared_ptr<MultiGroupTaskSignRec>> list_;  // guarded by mu_
  std::atomic<int32_t> dispflag_{0};
  mutable std::mutex dispMu_;
  std::chrono::steady_clock::time_point lastdisp_t_{};  // guarded by dispMu_
  std::string lastdispstr_;                             // guarded by dispMu_
};

// ---- Scheduler ----------------------------------------------------------------------

// Timings and sizes of a scheduler; the defaults are the production values.
struct MultiGroupTaskOptions {
  double free_channel_timeout_secs = 120;            // idle release; 0 or less: never
  rt::Duration idle_sleep = 100 * rt::kMillisecond;  // idle turn of workers and scanner
  rt::Duration dispatcher_tick = 60 * rt::kSecond;   // the dispatcher's release check
  // Work type 2: groups waiting while no group was taken for this long get
  // takers past one per core (every taker is held up by a long task).
  rt::Duration dispatcher_stall = 5 * rt::kMillisecond;
  rt::Duration wait_poll = 100 * rt::kMillisecond;  // WaitForFuncDone's check interval
  TaskPoolOptions pool;                             // the pool of work type 2
  size_t channel_pool_size = 4096;                  // group records kept for reuse
  // Told the key of each group a release pass let go (idle past the limit,
  // nothing queued or running), on the thread of that pass, once the group
  // has left the scheduler: a post under the key meanwhile or afterwards
  // makes a new group. Runs under PanicHandler; must not post to this
  // scheduler (the pass may run on its dispatcher) nor stop it.
  std::function<void(const rt::Any& key)> on_group_released;
  rt::Duration abnormal_busy = 10 * rt::kSecond;  // CheckAbnormal: busy longer than this
  // The monitor centre the push and pop counters join while started; null:
  // DefaultMonitorCenter().
  MonitorCenter* monitor_center = nullptr;
};

class MultiGroupTask : public std::enable_shared_from_this<MultiGroupTask> {
 public:
  // Use NewMultiGroupTask.
  explicit MultiGroupTask(MultiGroupTaskOptions options);
  MultiGroupTask(const MultiGroupTask&) = delete;
  MultiGroupTask& operator=(const MultiGroupTask&) = delete;
  ~MultiGroupTask();

  // ---- life cycle ----
  // Registers the monitors; work type 0 starts workers up to the minimum
  // (making sure the default patrol task runs: fault "DefaultPatrolTask创建失败!!!"),
  // types 1 and 2 start the scanner or the dispatcher unless one runs.
  void Start();
  // Refuses posts, ends the dispatcher (type 2), waits for every thread and
  // group run of the scheduler, removes the monitors. Busy groups finish their
  // queues with the stop error; other queued tasks run after the next Start.
  // REQUIRES: not called from a task of this scheduler.
  void Stop() noexcept;
  // Only refuses posts and lets idle workers and the scanner end.
  void Terminate();
  bool IsTerminated() const { return isTerminated_.load() == 1; }
  int32_t TaskCnt() const { return taskcnt_.load(); }
  // Stops the scheduler when the type differs, then sets it; Start follows.
  MultiGroupTask& ConfigWorkType(uint8_t type);
  uint8_t GetWorkType() const { return workType_.load(); }

  // ---- settings (chainable) ----
  MultiGroupTask& ConfigMinWork(int32_t n);
  MultiGroupTask& ConfigMaxWork(int32_t n);
  MultiGroupTask& ConfigGrowIfTaskPiled(int32_t n);
  // Queue capacity of group records made afterwards.
  MultiGroupTask& ConfigChannelMaxQueueSize(int32_t n);
  int32_t GetChannelMaxQueueSize() const { return channel_max_queue_size_.load(); }
  // Runs of the key allowed at once (0 any, negative 1); applies at once to a
  // live group.
  MultiGroupTask& ConfigChannelMaxWorkNum(const rt::Any& key, int32_t n);
  int32_t MinWork() const { return config_min_work_num_.load(); }
  int32_t MaxWork() const { return config_max_work_num_.load(); }
  int32_t GrowIfTaskPiled() const { return config_grow_work_if_task_num_.load(); }
  double FreeChannelTimeoutSecs() const { return options_.free_channel_timeout_secs; }
  // Receives tasks found in a group while it is released (none with the
  // scheduler's own push/release protocol); unset by default (they are dropped).
  void SetOnFatalCallBack(MultiGroupTaskFatalCallBack cb);

  // ---- posting (each answers its error, nothing on success) ----
  rt::Error PostTask(const rt::Any& key, const std::shared_ptr<MultiGroupTaskRec>& rec);
  struct KeyedTask {
    rt::Any key;
    std::shared_ptr<MultiGroupTaskRec> rec;
  };
  // PostTask of each task in their order; errs[i] is the answer for
  // tasks[i]. Under work type 2 the groups to begin are handed to the
  // dispatcher together once every task is queued, so that a fan-out over
  // many groups wakes it once.
  void PostTasks(std::span<const KeyedTask> tasks, std::vector<rt::Error>& errs);
  // cb is called with a record whose Args are `args`.
  rt::Error PostTaskArgs(const rt::Any& key, MultiGroupTaskCallBack cb, rt::Args args = {});
  // fn is called with `args`.
  rt::Error PostTaskArgsEx(const rt::Any& key, std::function<void(const rt::Args&)> fn,
                           rt::Args args = {});
  // fn is called (nothing when it is empty).
  rt::Error PostTaskFunc(const rt::Any& key, std::function<void()> fn);
  // fn is called with `args` (nothing when it is empty).
  rt::Error PostTaskFuncArgs(const rt::Any& key, std::function<void(const rt::Args&)> fn,
                             rt::Args args = {});
  struct WaitResult {
    bool ran = false;
    rt::Error err;
  };
  // Posts fn and waits for it up to `timeout`. (true) once it ran; (false)
  // when the time-out came first and fn had not started (it then never
  // runs); when it had started, waits for its end. A refused post answers
  // (false, the refusal). Completion counts also when fn faults.
  WaitResult PostTaskFuncAndWait(const rt::Any& key, rt::Duration timeout,
                                 std::function<void()> fn);
  // Posts fn and polls every 100 ms for its end; false after `timeout` (also
  // when fn faulted or the post was refused). Answers after one poll at the
  // earliest.
  bool WaitForFuncDone(const rt::Any& key, rt::Duration timeout, std::function<void()> fn);

  // ---- status texts ----
  std::string StatusString() const;
  std::string StatusSimpleString() const;
  // The group's status, or "NULL" when no group has that key.
  std::string GroupStatus(const rt::Any& key) const;
  std::string GroupSimpleStatus(const rt::Any& key) const;
  std::string Details(bool show_all) const { return DetailsEx2(show_all, 0, "", ""); }
  std::string DetailsEx(bool show_all, int n) const { return DetailsEx2(show_all, n, "", ""); }
  // Busy groups (every group with show_all or a search text), longest busy
  // first; at most n when n > 0; keys containing `exclusive` left out, only
  // keys containing `search` when it is not empty.
  std::string DetailsEx2(bool show_all, int n, const std::string& search,
                         const std::string& exclusive) const;
  // "[%s]执行超时(%d)ms" for the first group busy for more than 10 s
  // (options.abnormal_busy).
  rt::Error CheckAbnormal() const;

  // ---- signals ----
  bool SignRegister(const rt::Any& id, const rt::Any& groupid,
                    std::function<void(const rt::Args& args)> cb);
  bool SignUnRegister(const rt::Any& id);
  // Posts the execution of the signal group under its identifier; false when
  // there is no such group. `done` gets the identifier and the count.
  bool SignTrigger(const rt::Any& groupid, std::function<void(const rt::Any&, int)> done,
                   rt::Args args = {});
  int SignCount() const;
  int SignGroupCount() const;
  // Removes every signal group without signals.
  void CleanUseless();

  // ---- counters and parts ----
  int32_t WorkerNum() const { return worker_num_.load(); }
  int32_t PushFailCnt() const { return pushfailcnt_.load(); }
  int32_t ChannelSize() const { return channel_size_.load(); }
  int32_t ChannelObjCnt() const { return channel_obj_cnt_->load(); }
  bool IsStarted() const { return started_.load() == 1; }
  std::string LatestCleanupMsg() const;
  std::string WarnMsg() const;
  // The pool of the current or latest run of work type 2; null before.
  std::shared_ptr<TaskPool> taskPool() const;
  // The live group of the key, or null.
  std::shared_ptr<multi_group_task_channel> GetChannel(const rt::Any& key) const;

  // A name for the owner's use; the scheduler does not read it.
  std::string Id;
  // Not 0: work type 0 neither grows nor retires workers.
  std::atomic<uint8_t> FixedWorker{0};
  // 1 keeps a signal group that lost its last signal, 0 removes it.
  std::atomic<int64_t> config_remove_flag{1};
  // Post attempts that reach a group, and tasks taken for running.
  const std::shared_ptr<MonitorSpeedNTimeRec> Monitor_push;
  const std::shared_ptr<MonitorSpeedNTimeRec> Monitor_Pop;

 private:
  using ChannelPtr = std::shared_ptr<multi_group_task_channel>;
  using NoticeQueue = rt::BoundedQueue<ChannelPtr>;  // a null entry ends the dispatcher

  // One start-to-stop run of work type 2. Kept for the scheduler's life, so
  // that posts may read the current one without a lock.
  struct Run {
    std::shared_ptr<NoticeQueue> postTaskChan;
    std::shared_ptr<TaskPool> pool;
    std::atomic<bool> closed{false};  // the dispatcher has left
    // Groups begun by the dispatcher and waiting for a taker: a pool item
    // that runs waiting groups one after another until none is left.
    std::mutex readyMu;
    std::deque<ChannelPtr> ready;  // guarded by readyMu
    int32_t takers = 0;            // guarded by readyMu; posted and not yet left
    int32_t startedTakers = 0;     // guarded by readyMu; of those, begun on a worker
    int32_t busyTakers = 0;        // guarded by readyMu; running a group
    uint64_t taken = 0;            // guarded by readyMu; groups taken
    // The dispatcher's: `taken` when it last changed, and when.
    uint64_t lastTaken = 0;
    std::chrono::steady_clock::time_point lastProgress;
    // The notice a taker sends when it has begun and more takers are
    // wanted: a group record that never holds a task.
    ChannelPtr kick;
  };

  // Group map: key to group record, in shards with a reader/writer lock each.
  class ChannelMap {
   public:
    ChannelPtr Load(const rt::Any& key) const;
    // The record stored under the key and whether it was there already.
    std::pair<ChannelPtr, bool> LoadOrStore(const rt::Any& key, const ChannelPtr& ch);
    // Removes the key when it maps to `ch`.
    bool Remove(const rt::Any& key, const ChannelPtr& ch);
    std::vector<ChannelPtr> Snapshot() const;
    // Calls fn under each shard's read lock until it answers false; fn must
    // not use the map.
    void Visit(const std::function<bool(const ChannelPtr&)>& fn) const;

   private:
    static constexpr size_t kShards = 16;
    // A shard apiece on its own cache lines (its lock is written by every
    // reader).
    struct alignas(64) Shard {
      mutable std::shared_mutex mu;
      std::unordered_map<rt::Any, ChannelPtr> m;  // guarded by mu
    };
    Shard& ShardOf(const rt::Any& key, size_t* hash) const;
    mutable Shard shards_[kShards];
  };

  // What the posts of one PostTasks leave to it: the groups to hand to the
  // dispatcher together (work type 2), and the counts it adds up once (the
  // tasks, counted as queued from its start, and the posts that came as far
  // as the push).
  struct PostBatch {
    std::vector<ChannelPtr> notices;
    int32_t reached = 0;  // posts counted on Monitor_push
    int32_t queued = 0;   // tasks queued
  };
  // PostTask; with `batch`, its part of the batch's work is left there.
  rt::Error postOne(const rt::Any& key, const std::shared_ptr<MultiGroupTaskRec>& rec,
                    PostBatch* batch);

  // ---- groups ----
  ChannelPtr getOrCreateChannel(const rt::Any& key);
  ChannelPtr onNewChannel();
  void releaseChannel(const ChannelPtr& ch);
  // Clears the record and keeps it for reuse (up to channel_pool_size).
  void poolChannel(const ChannelPtr& ch);
  int32_t channelLimitFor(const rt::Any& key) const;

  // ---- running ----
  void doChannelWork(multi_group_task_channel& ch);
  void doIdle();
  void cleanup(double secs);
  void doFatalCb(MultiGroupTaskRec& rec, const rt::Error& err);

  // Work type 0.
  bool addWorker();
  void doWorker();
  ChannelPtr PickChannel();
  bool tryRetireWorker();
  void checkGrowWork(const ChannelPtr& ch);
  // Work type 1.
  void checkStartType1();
  void innerDoWork(const ChannelPtr& ch);
  // Work type 2.
  void checkStartType2();
  void dispatchLoop(Run* run);
  // Begins work on the group (when it can be begun) and adds it to `begun`.
  void beginGroup(const ChannelPtr& ch, std::vector<ChannelPtr>& begun);
  static bool hasWaitingGroups(Run& run);
  // Takers at most while they keep taking: one per core, within the pool's
  // maximum.
  static int32_t takerCap(const Run& run);
  // Adds the begun groups to the run's waiting ones and posts the takers
  // they need (dispatcher only).
  void handOver(std::vector<ChannelPtr>& begun, Run* run);
  // A taker's pool item: runs waiting groups until none is left.
  void takeGroups(TaskWorker& worker, Run& run);
  // A taker leaves; the last of a closing pool answers the groups left
  // waiting, whose work is to be ended.
  static std::deque<ChannelPtr> leaveTakerLocked(Run& run, bool started);
  void leaveTaker(Run& run);
  // Runs a begun group's tasks until none is left (a group run).
  void runGroup(TaskWorker& worker, const ChannelPtr& ch);

  void registerMonitors();
  void removeMonitors();
  MonitorCenter& monitorCenter() const;

  std::shared_ptr<MultiGroupTaskSignGroup> signGroup(const rt::Any& groupid) const;

  const MultiGroupTaskOptions options_;

  std::atomic<int32_t> isTerminated_{0};  // 0 when new: types 0 and 1 accept posts before Start
  // Changed by every post and every group run: each on a cache line of its
  // own, so that the threads changing them do not take the line holding
  // the flags every post and run reads away from one another.
  alignas(64) std::atomic<int32_t> worker_num_{0};
  alignas(64) std::atomic<int32_t> taskcnt_{0};
  alignas(64) std::atomic<int32_t> pushfailcnt_{0};
  std::atomic<int32_t> free_channel_flag_{0};
  std::atomic<int32_t> channel_size_{0};
  std::atomic<int32_t> started_{0};
  const std::shared_ptr<std::atomic<int32_t>> channel_obj_cnt_;
  std::atomic<uint8_t> workType_{0};

  std::atomic<int32_t> config_grow_work_if_task_num_{5};
  std::atomic<int32_t> config_max_work_num_{128};
  std::atomic<int32_t> config_min_work_num_{10};
  std::atomic<int32_t> channel_max_queue_size_{4096};

  mutable std::shared_mutex limitsMu_;
  std::unordered_map<rt::Any, int32_t> config_channel_max_work_num_;  // guarded by limitsMu_

  ChannelMap channelMap_;
  std::mutex poolMu_;
  std::vector<ChannelPtr> channelPool_;  // guarded by poolMu_

  rt::WaitGroup closeWg_;  // threads and group runs under way
  detail::OwnedThreads threads_;

  std::mutex runlk_;                        // serialises Start, Stop and ConfigWorkType
  std::vector<std::unique_ptr<Run>> runs_;  // guarded by runlk_; never shrinks
  std::atomic<Run*> curRun_{nullptr};       // the latest run of work type 2
  bool monitorsOn_ = false;                 // guarded by runlk_

  // Owned by whoever holds free_channel_flag_; 0 before the first pass.
  int64_t last_free_channel_steady_ = 0;

  mutable std::mutex msgMu_;
  std::string latestcleanupmsg_;                 // guarded by msgMu_
  std::string warnmsg_;                          // guarded by msgMu_
  MultiGroupTaskFatalCallBack onFatalCallBack_;  // guarded by msgMu_

  mutable std::mutex signMu_;
  std::unordered_map<rt::Any, std::shared_ptr<MultiGroupTaskSignRec>>
      signMap_;  // guarded by signMu_
  std::unordered_map<rt::Any, std::shared_ptr<MultiGroupTaskSignGroup>>
      signGroupMap_;  // guarded by signMu_
};

// A stopped scheduler: queue capacity 4096, 10 to 128 workers, growth
// threshold 5, idle release 120 s, work type 0.
std::shared_ptr<MultiGroupTask> NewMultiGroupTask(MultiGroupTaskOptions options = {});

// Makes DefaultWorkers on first use (128 maximum, 20 minimum, 8192 tasks per
// group, work type 1) and starts it; reports whether it exists. A caller that
// finds another caller making it waits until that creation has ended; false
// only when the creation failed (it is not tried again).
bool checkDefaultWorkers();

// The process-wide scheduler, made on first use and never destroyed. Raises
// the fault "DefaultWorkers创建失败!!!" when it cannot be had.
MultiGroupTask& DefaultWorkers();

}  // namespace utils
