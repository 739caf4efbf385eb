// The group-keyed scheduler: settings, posting, the running of a group's
// tasks, the release of idle groups, start and stop, DefaultWorkers.
#include "goutils/utils/multi_group_task.h"

#include <cstdio>
#include <thread>

#include "dedure/gotask/patrol_task.h"
#include "goutils/utils/debug_level.h"
#include "goutils/utils/panic_handler.h"
#include "goutils/utils/timefn.h"
#include "rt/fault.h"
#include "rt/fmt.h"
#include "rt/sync.h"

namespace utils {

namespace {

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The wait record of PostTaskFuncAndWait, kept in the task's `arg`.
class WaitRec : public rt::Object {
 public:
  std::atomic<int32_t> doflag{0};  // 0 pending, 1 started, 2 abandoned
  rt::Signal complete;
  std::string TypeName() const override { return "*utils.multiGroupTaskWaitRec"; }
};

// The record of PostTaskFunc: the function is held in the record itself,
// one allocation per task.
class FuncTaskRec : public MultiGroupTaskRec {
 public:
  explicit FuncTaskRec(std::function<void()> f) : fn(std::move(f)) {}
  std::function<void()> fn;
};

// Task callbacks of the convenience posts.
void onTaskFuncNoArgs(MultiGroupTaskRec& rec) {
  if (auto fn = rec.paramFunc.As<MultiGroupTaskFunc>(); fn && fn->fn()) (*fn)();
}

// Set only on FuncTaskRec records.
void onFuncTaskRec(MultiGroupTaskRec& rec) {
  if (auto& fn = static_cast<FuncTaskRec&>(rec).fn) fn();
}

void onTaskFuncArgs(MultiGroupTaskRec& rec) {
  if (auto fn = rec.paramFunc.As<MultiGroupTaskArgsFunc>(); fn && fn->fn()) (*fn)(rec.Args);
}

void onTaskFuncAndWait(MultiGroupTaskRec& rec) {
  auto wait = rec.arg.As<WaitRec>();
  if (!wait) return;
  int32_t expected = 0;
  if (!wait->doflag.compare_exchange_strong(expected, 1)) return;  // the poster gave up
  // Completion is given also when the function faults.
  auto done = rt::MakeScopeGuard([&] { wait->complete.Notify(); });
  onTaskFuncNoArgs(rec);
}

}  // namespace

const rt::Error& ErrMultiGroupPushStopped() {
  static const rt::Error* err = new rt::Error(rt::Error::New("[停止工作]不能压入任务"));
  return *err;
}

const rt::Error& ErrMultiGroupTaskStopping() {
  static const rt::Error* err = new rt::Error(rt::Error::New("[工作停止]请勿执行耗时操作"));
  return *err;
}

// ---- group map ----

MultiGroupTask::ChannelMap::Shard& MultiGroupTask::ChannelMap::ShardOf(const rt::Any& key,
                                                                       size_t* hash) const {
  *hash = std::hash<rt::Any>{}(key);
  // The shard comes from high bits; the map inside uses the whole hash.
  return shards_[(*hash >> 7) % kShards];
}

MultiGroupTask::ChannelPtr MultiGroupTask::ChannelMap::Load(const rt::Any& key) const {
  size_t h;
  Shard& s = ShardOf(key, &h);
  std::shared_lock lock(s.mu);
  auto it = s.m.find(key);
  return it == s.m.end() ? nullptr : it->second;
}

std::pair<MultiGroupTask::ChannelPtr, bool> MultiGroupTask::ChannelMap::LoadOrStore(
    const rt::Any& key, const ChannelPtr& ch) {
  size_t h;
  Shard& s = ShardOf(key, &h);
  std::unique_lock lock(s.mu);
  auto [it, inserted] = s.m.emplace(key, ch);
  return {it->second, !inserted};
}

bool MultiGroupTask::ChannelMap::Remove(const rt::Any& key, const ChannelPtr& ch) {
  size_t h;
  Shard& s = ShardOf(key, &h);
  std::unique_lock lock(s.mu);
  auto it = s.m.find(key);
  if (it == s.m.end() || it->second != ch) return false;
  s.m.erase(it);
  return true;
}

std::vector<MultiGroupTask::ChannelPtr> MultiGroupTask::ChannelMap::Snapshot() const {
  std::vector<ChannelPtr> out;
  for (auto& s : shards_) {
    std::shared_lock lock(s.mu);
    for (auto& [k, v] : s.m) out.push_back(v);
  }
  return out;
}

void MultiGroupTask::ChannelMap::Visit(const std::function<bool(const ChannelPtr&)>& fn) const {
  for (auto& s : shards_) {
    std::shared_lock lock(s.mu);
    for (auto& [k, v] : s.m) {
      if (!fn(v)) return;
    }
  }
}

// ---- construction ----

std::shared_ptr<MultiGroupTask> NewMultiGroupTask(MultiGroupTaskOptions options) {
  return std::make_shared<MultiGroupTask>(options);
}

MultiGroupTask::MultiGroupTask(MultiGroupTaskOptions options)
    : Monitor_push(std::make_shared<MonitorSpeedNTimeRec>()),
      Monitor_Pop(std::make_shared<MonitorSpeedNTimeRec>()),
      options_(options),
      channel_obj_cnt_(std::make_shared<std::atomic<int32_t>>(0)) {}

MultiGroupTask::~MultiGroupTask() {
  // Every thread of the scheduler holds it, so all have ended or are ending.
  threads_.JoinAll(true);
  for (auto& run : runs_) {
    if (run->pool) run->pool->Close();
  }
}

MonitorCenter& MultiGroupTask::monitorCenter() const {
  return options_.monitor_center ? *options_.monitor_center : DefaultMonitorCenter();
}

// ---- settings ----

MultiGroupTask& MultiGroupTask::ConfigMinWork(int32_t n) {
  config_min_work_num_.store(n);
  return *this;
}

MultiGroupTask& MultiGroupTask::ConfigMaxWork(int32_t n) {
  config_max_work_num_.store(n);
  return *this;
}

MultiGroupTask& MultiGroupTask::ConfigGrowIfTaskPiled(int32_t n) {
  config_grow_work_if_task_num_.store(n);
  return *this;
}

MultiGroupTask& MultiGroupTask::ConfigChannelMaxQueueSize(int32_t n) {
  channel_max_queue_size_.store(n);
  return *this;
}

MultiGroupTask& MultiGroupTask::ConfigChannelMaxWorkNum(const rt::Any& key, int32_t n) {
  {
    std::unique_lock lock(limitsMu_);
    config_channel_max_work_num_[key] = n;
  }
  if (auto ch = channelMap_.Load(key)) ch->work_max_cnt.store(n < 0 ? 1 : n);
  return *this;
}

int32_t MultiGroupTask::channelLimitFor(const rt::Any& key) const {
  std::shared_lock lock(limitsMu_);
  auto it = config_channel_max_work_num_.find(key);
  if (it == config_channel_max_work_num_.end()) return 1;
  return it->second < 0 ? 1 : it->second;
}

void MultiGroupTask::SetOnFatalCallBack(MultiGroupTaskFatalCallBack cb) {
  std::lock_guard lock(msgMu_);
  onFatalCallBack_ = std::move(cb);
}

// ---- group records ----

MultiGroupTask::ChannelPtr MultiGroupTask::onNewChannel() {
  {
    std::lock_guard lock(poolMu_);
    if (!channelPool_.empty()) {
      ChannelPtr ch = std::move(channelPool_.back());
      channelPool_.pop_back();
      return ch;
    }
  }
  return std::make_shared<multi_group_task_channel>(channel_max_queue_size_.load(),
                                                    DebugLevel() == 1, channel_obj_cnt_);
}

void MultiGroupTask::releaseChannel(const ChannelPtr& ch) {
  int32_t work = ch->task_current_work_cnt.load();
  int32_t size = ch->queue_size.load();
  if (work != 0 || size != 0) {
    std::string line =
        rt::Sprintf("[BUG][%s]releaseChannel[%s] err: task_current_work_cnt(%d), task-size:%d",
                    NowString(), ch->IDText(), work, size);
    line += "\n";
    std::fputs(line.c_str(), stderr);
  }
  // Only a record nobody else holds is reused: a poster that found it just
  // before the release must never push into a record serving another key.
  if (ch.use_count() > 1) return;
  poolChannel(ch);
}

void MultiGroupTask::poolChannel(const ChannelPtr& ch) {
  // A pooled record must not keep its last key (often the owner's object)
  // or the tasks it remembers alive until it is reused.
  ch->Clear();
  std::lock_guard lock(poolMu_);
  if (channelPool_.size() < options_.channel_pool_size) channelPool_.push_back(ch);
}

MultiGroupTask::ChannelPtr MultiGroupTask::getOrCreateChannel(const rt::Any& key) {
  if (auto ch = channelMap_.Load(key)) return ch;
  ChannelPtr fresh = onNewChannel();
  fresh->Reset(key, channelLimitFor(key));
  auto [ch, loaded] = channelMap_.LoadOrStore(key, fresh);
  if (loaded) {
    poolChannel(fresh);
    return ch;
  }
  channel_size_.fetch_add(1);
  return ch;
}

std::shared_ptr<multi_group_task_channel> MultiGroupTask::GetChannel(const rt::Any& key) const {
  return channelMap_.Load(key);
}

// ---- posting ----

rt::Error MultiGroupTask::PostTask(const rt::Any& key,
                                   const std::shared_ptr<MultiGroupTaskRec>& rec) {
  return postOne(key, rec, nullptr);
}

void MultiGroupTask::PostTasks(std::span<const KeyedTask> tasks, std::vector<rt::Error>& errs) {
  errs.clear();
  errs.resize(tasks.size());
  if (tasks.empty()) return;
  // The counters every post changes are changed once for the batch, so that
  // the threads posting batches and the runs taking their tasks meet on
  // them less. The tasks are counted before any is queued (the count never
  // goes below the tasks queued), those not queued taken off after.
  const auto n = static_cast<int32_t>(tasks.size());
  taskcnt_.fetch_add(n);
  PostBatch batch;
  batch.notices.reserve(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    errs[i] = postOne(tasks[i].key, tasks[i].rec, &batch);
  }
  if (batch.queued != n) taskcnt_.fetch_sub(n - batch.queued);
  if (batch.reached != 0) Monitor_push->Delta(batch.reached);
  if (batch.notices.empty()) return;
  // Every post that kept a notice saw a started run; a queue closed
  // meanwhile (the dispatcher left) leaves the tasks queued for the next
  // Start.
  Run* run = curRun_.load();
  if (run != nullptr) run->postTaskChan->PushAll(batch.notices);
}

rt::Error MultiGroupTask::postOne(const rt::Any& key, const std::shared_ptr<MultiGroupTaskRec>& rec,
                                  PostBatch* batch) {
  if (isTerminated_.load() == 1) return ErrMultiGroupPushStopped();
  if (!rec) return rt::Error::New("MultiGroupTask: PostTask without a task record");
  if (DebugLevel() == 1) rec->SetCallStack(rt::Sprintf("[%s]%s", NowString(), rt::StackText()));
  rec->groupID = key;
  ChannelPtr ch = getOrCreateChannel(key);
  uint8_t type = workType_.load();
  Run* run = nullptr;
  if (type == 2) {
    run = curRun_.load();
    if (started_.load() == 0 || run == nullptr || run->closed.load()) {
      return ErrMultiGroupPushStopped();
    }
  }
  if (batch != nullptr) {
    ++batch->reached;
  } else {
    Monitor_push->Delta(1);
    taskcnt_.fetch_add(1);
  }
  if (rt::Error err = ch->Push(rec)) {
    if (batch == nullptr) taskcnt_.fetch_sub(1);
    pushfailcnt_.fetch_add(1);
    return err;
  }
  if (batch != nullptr) ++batch->queued;
  if (type == 2) {
    // A run of the group under way takes the task: it looks at the queue
    // again after it has ended its work (the push above and the run's end
    // are ordered through the two counters), so only a group that can be
    // begun is handed to the dispatcher. Waits while the notice queue is
    // full; a queue closed meanwhile (the dispatcher left) leaves the task
    // queued for the next Start. A batch hands its notices over together.
    if (ch->CanBeginWork()) {
      if (batch != nullptr) {
        batch->notices.push_back(std::move(ch));
      } else {
        run->postTaskChan->Push(ch);
      }
    }
  } else if (type == 0 && FixedWorker.load() == 0) {
    int32_t threshold = config_grow_work_if_task_num_.load();
    if (threshold > 0 && taskcnt_.load() > threshold) checkGrowWork(ch);
  }
  return {};
}

rt::Error MultiGroupTask::PostTaskArgs(const rt::Any& key, MultiGroupTaskCallBack cb,
                                       rt::Args args) {
  auto rec = std::make_shared<MultiGroupTaskRec>();
  rec->Args = std::move(args);
  rec->Cb = std::move(cb);
  return PostTask(key, rec);
}

rt::Error MultiGroupTask::PostTaskArgsEx(const rt::Any& key,
                                         std::function<void(const rt::Args&)> fn, rt::Args args) {
  auto rec = std::make_shared<MultiGroupTaskRec>();
  rec->Args = std::move(args);
  rec->Cb = [fn = std::move(fn)](MultiGroupTaskRec& r) { fn(r.Args); };
  return PostTask(key, rec);
}

rt::Error MultiGroupTask::PostTaskFunc(const rt::Any& key, std::function<void()> fn) {
  auto rec = std::make_shared<FuncTaskRec>(std::move(fn));
  rec->Cb = onFuncTaskRec;
  return PostTask(key, rec);
}

rt::Error MultiGroupTask::PostTaskFuncArgs(const rt::Any& key,
                                           std::function<void(const rt::Args&)> fn, rt::Args args) {
  auto rec = std::make_shared<MultiGroupTaskRec>();
  rec->paramFunc = std::make_shared<MultiGroupTaskArgsFunc>(std::move(fn));
  rec->Args = std::move(args);
  rec->Cb = onTaskFuncArgs;
  return PostTask(key, rec);
}

MultiGroupTask::WaitResult MultiGroupTask::PostTaskFuncAndWait(const rt::Any& key,
                                                               rt::Duration timeout,
                                                               std::function<void()> fn) {
  auto wait = std::make_shared<WaitRec>();
  auto rec = std::make_shared<MultiGroupTaskRec>();
  rec->arg = wait;
  rec->paramFunc = std::make_shared<MultiGroupTaskFunc>(std::move(fn));
  rec->Cb = onTaskFuncAndWait;
  if (rt::Error err = PostTask(key, rec)) return {false, err};
  if (wait->complete.WaitFor(timeout)) return {true, {}};
  int32_t expected = 0;
  if (wait->doflag.compare_exchange_strong(expected, 2)) return {false, {}};
  // The function has started: its end is awaited without limit.
  wait->complete.Wait();
  return {true, {}};
}

// ---- running a group ----

void MultiGroupTask::doChannelWork(multi_group_task_channel& ch) {
  ch.task_current_busy_cnt.fetch_add(1);
  while (auto rec = ch.Pop()) {
    taskcnt_.fetch_sub(1);
    Monitor_Pop->Delta(1);
    if (isTerminated_.load() == 1) rec->err = ErrMultiGroupTaskStopping();
    rec->CallBack();
  }
  ch.task_current_busy_cnt.fetch_sub(1);
}

// ---- release of idle groups ----

void MultiGroupTask::doIdle() {
  double secs = options_.free_channel_timeout_secs;
  if (secs <= 0) return;
  int32_t expected = 0;
  if (!free_channel_flag_.compare_exchange_strong(expected, 1)) return;
  int64_t now = SteadyNanos();
  if (last_free_channel_steady_ == 0 ||
      static_cast<double>(now - last_free_channel_steady_) / 1e9 > secs) {
    cleanup(secs);
    last_free_channel_steady_ = SteadyNanos();
  }
  free_channel_flag_.store(0);
}

void MultiGroupTask::cleanup(double secs) {
  int n = 0;
  for (const ChannelPtr& ch : channelMap_.Snapshot()) {
    if (!ch->tryMarkCleanup(secs)) continue;
    rt::Any key = ch->id();
    if (channelMap_.Remove(key, ch)) channel_size_.fetch_sub(1);
    if (int32_t left = ch->queue_size.load(); left != 0) {
      // Cannot happen while pushes and the mark share the group's lock; kept
      // as the consistency check it is.
      std::string msg =
          rt::Sprintf("[BUG][%s][%p]清理完后,队列中居然还有任务:%d\n", NowString(), key, left);
      {
        std::lock_guard lock(msgMu_);
        warnmsg_ = msg;
      }
      std::fputs(msg.c_str(), stderr);
      rt::Error err = rt::Error::New(msg);
      while (auto rec = ch->Pop()) {
        taskcnt_.fetch_sub(1);
        Monitor_Pop->Delta(1);
        doFatalCb(*rec, err);
      }
    }
    ++n;
    releaseChannel(ch);
    if (options_.on_group_released) {
      (void)PanicHandler([&] { options_.on_group_released(key); });
    }
  }
  if (n > 0) {
    std::lock_guard lock(msgMu_);
    latestcleanupmsg_ = rt::Sprintf("[%s]清理[%d]没有使用的通道", NowString(), n);
  }
}

void MultiGroupTask::doFatalCb(MultiGroupTaskRec& rec, const rt::Error& err) {
  MultiGroupTaskFatalCallBack cb;
  {
    std::lock_guard lock(msgMu_);
    cb = onFatalCallBack_;
  }
  if (cb) PanicHandler([&] { cb(*this, rec, err); });
}

std::string MultiGroupTask::LatestCleanupMsg() const {
  std::lock_guard lock(msgMu_);
  return latestcleanupmsg_;
}

std::string MultiGroupTask::WarnMsg() const {
  std::lock_guard lock(msgMu_);
  return warnmsg_;
}

// ---- life cycle ----

void MultiGroupTask::registerMonitors() {
  if (monitorsOn_) return;
  monitorCenter().AddMonitorRec(rt::Any(Monitor_push), Monitor_push);
  monitorCenter().AddMonitorRec(rt::Any(Monitor_Pop), Monitor_Pop);
  monitorsOn_ = true;
}

void MultiGroupTask::removeMonitors() {
  if (!monitorsOn_) return;
  monitorCenter().RemoveMonitorRec(rt::Any(Monitor_push));
  monitorCenter().RemoveMonitorRec(rt::Any(Monitor_Pop));
  monitorsOn_ = false;
}

void MultiGroupTask::Start() {
  std::lock_guard lock(runlk_);
  registerMonitors();
  switch (workType_.load()) {
    case 0: {
      if (!gotask::checkDefaultPatrol()) rt::Panic("DefaultPatrolTask创建失败!!!");
      gotask::DefaultPatrolTask().CheckStart();
      isTerminated_.store(0);
      while (worker_num_.load() < config_min_work_num_.load()) {
        if (!addWorker()) break;
      }
      break;
    }
    case 1:
      isTerminated_.store(0);
      checkStartType1();
      break;
    default:
      isTerminated_.store(0);
      checkStartType2();
      break;
  }
}

void MultiGroupTask::Stop() noexcept {
  std::lock_guard lock(runlk_);
  isTerminated_.store(1);
  if (workType_.load() == 2) {
    Run* run = curRun_.load();
    if (run && !run->closed.load()) run->postTaskChan->Push(nullptr);
  }
  closeWg_.Wait();
  // Every counted thread has ended; join them (and short-lived helpers).
  threads_.JoinAll(false);
  removeMonitors();
}

void MultiGroupTask::Terminate() { isTerminated_.store(1); }

MultiGroupTask& MultiGroupTask::ConfigWorkType(uint8_t type) {
  if (type != workType_.load()) {
    Stop();
    std::lock_guard lock(runlk_);
    workType_.store(type);
  }
  return *this;
}

// ---- DefaultWorkers ----

namespace {

// The shared instance, published once made; the holder keeps it alive for
// the life of the process (never destroyed, so usable during exit).
std::atomic<std::shared_ptr<MultiGroupTask>*>& DefaultInstance() {
  static std::atomic<std::shared_ptr<MultiGroupTask>*> instance{nullptr};
  return instance;
}

}  // namespace

bool checkDefaultWorkers() {
  auto& instance = DefaultInstance();
  if (instance.load() != nullptr) return true;
  static auto* once = new rt::Once;
  // Callers arriving during the creation wait for it: a slow creation is not
  // a failed one.
  once->Do([&instance] {
    auto* holder = new std::shared_ptr<MultiGroupTask>(NewMultiGroupTask());
    MultiGroupTask& w = **holder;
    w.ConfigMaxWork(128).ConfigMinWork(20).ConfigChannelMaxQueueSize(8192).ConfigWorkType(1);
    w.Start();
    instance.store(holder);
  });
  return instance.load() != nullptr;
}

MultiGroupTask& DefaultWorkers() {
  if (!checkDefaultWorkers()) rt::Panic("DefaultWorkers创建失败!!!");
  return **DefaultInstance().load();
}

}  // namespace utils
