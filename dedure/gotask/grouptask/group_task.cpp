#include "dedure/gotask/grouptask/group_task.h"

#include <algorithm>
#include <cstdio>

#include "dedure/gotask/ticker.h"
#include "dedure/log.h"
#include "dedure/panic_record.h"
#include "dedure/timeconv.h"
#include "rt/fault.h"
#include "rt/fmt.h"
#include "rt/sync.h"

namespace grouptask {

namespace {

void JoinOrDetach(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

}  // namespace

const rt::Error& ErrPushStopped() {
  static const rt::Error* err = new rt::Error(rt::Error::New("[停止工作]不能压入任务"));
  return *err;
}

const rt::Error& ErrTaskStopping() {
  static const rt::Error* err = new rt::Error(rt::Error::New("[工作停止]请勿执行耗时操作"));
  return *err;
}

std::shared_ptr<GroupTask> NewGroupTask(GroupTaskOptions options) {
  return std::make_shared<GroupTask>(options);
}

GroupTask::GroupTask(GroupTaskOptions options)
    : options_(options),
      channel_obj_cnt_(std::make_shared<std::atomic<int32_t>>(0)),
      config_max_work_num_(options.max_work_num),
      config_min_work_num_(options.min_work_num),
      channel_max_queue_size_(options.channel_max_queue_size) {}

GroupTask::~GroupTask() {
  // The dispatcher holds a reference while it runs, so it has ended (or this
  // is its own last step).
  std::lock_guard lock(runlk_);
  JoinOrDetach(dispatcher_);
}

std::shared_ptr<GroupTask::Run> GroupTask::currentRun() const {
  std::lock_guard lock(runMu_);
  return run_;
}

std::shared_ptr<gotask::TaskPool> GroupTask::taskPool() const {
  auto run = currentRun();
  return run ? run->pool : nullptr;
}

// ---- groups ----

GroupTask::ChannelPtr GroupTask::checkGetGroup(const rt::Any& key) const {
  std::shared_lock lock(channelLk_);
  auto it = channelMap_.find(key);
  return it == channelMap_.end() ? nullptr : it->second;
}

GroupTask::ChannelPtr GroupTask::checkCreateGroup(const rt::Any& key) {
  if (auto ch = checkGetGroup(key)) return ch;
  std::unique_lock lock(channelLk_);
  auto it = channelMap_.find(key);
  if (it != channelMap_.end()) return it->second;
  int32_t work_max = 1;
  if (auto w = channelMaxWorkNumMap_.find(key); w != channelMaxWorkNumMap_.end()) {
    work_max = w->second;
  }
  auto ch = std::make_shared<groupTaskChannel>(key, channel_max_queue_size_.load(), work_max,
                                               channel_obj_cnt_);
  channelMap_.emplace(key, ch);
  channelSize_.fetch_add(1);
  return ch;
}

void GroupTask::SetChannelMaxWorkNum(const rt::Any& key, int32_t n) {
  std::unique_lock lock(channelLk_);
  channelMaxWorkNumMap_[key] = n;
}

bool GroupTask::RemoveFixedGroupChannel(const rt::Any& key) {
  std::unique_lock lock(channelLk_);
  auto it = channelMap_.find(key);
  if (it == channelMap_.end()) return false;
  channelMap_.erase(it);
  channelSize_.fetch_sub(1);
  return true;
}

// ---- posting ----

rt::Error GroupTask::postTask(const rt::Any& key, const std::shared_ptr<groupTaskRec>& rec) {
  if (isTerminated_.load() == 1) return ErrPushStopped();
  if (!rec) rt::Panic("grouptask: post without a task record");
  rec->groupID = key;
  ChannelPtr ch = checkCreateGroup(key);
  if (isTerminated_.load() == 1 || !dispatcherRunning_.load()) return ErrPushStopped();
  pushcnt_.fetch_add(1);
  taskcnt_.fetch_add(1);
  if (rt::Error err = ch->push(rec)) {
    taskcnt_.fetch_sub(1);
    pushfailcnt_.fetch_add(1);
    return err;
  }
  auto run = currentRun();
  if (run->postTaskChan->PushFor(ch, options_.timeout)) return {};
  // The dispatcher is behind. The task is accepted all the same: the
  // dispatcher starts the group from its pending list.
  pushfailcnt_.fetch_add(1);
  addPending(ch, true);
  return {};
}

rt::Error GroupTask::PostTaskFunc(const rt::Any& key, std::function<void()> fn) {
  auto rec = std::make_shared<groupTaskRec>();
  rec->paramFunc = rt::MakeFunc<void()>(std::move(fn));
  rec->Cb = &GroupTask::onTaskFuncNoArgs;
  return postTask(key, rec);
}

void GroupTask::onTaskFuncNoArgs(groupTaskRec& rec) {
  if (rec.paramFunc.IsNone()) return;
  auto fn = rec.paramFunc.As<rt::Func<void()>>();
  if (!fn) rt::Panic("grouptask: the task function takes arguments");
  (*fn)();
}

void GroupTask::addPending(const ChannelPtr& ch, bool wake) {
  {
    std::lock_guard lock(pendingMu_);
    pending_.push_back(ch);
  }
  rescan_.store(true);
  if (!wake) return;
  // Wake a dispatcher that may be waiting for its next tick. When the queue is
  // full the dispatcher is busy taking entries, and sees the flag after its
  // next one.
  if (auto run = currentRun()) run->postTaskChan->TryPush(ch);
}

std::vector<GroupTask::ChannelPtr> GroupTask::takePending() {
  std::vector<ChannelPtr> out;
  std::lock_guard lock(pendingMu_);
  out.swap(pending_);
  return out;
}

// ---- start and stop ----

void GroupTask::checkStart() {
  std::lock_guard lock(runlk_);
  if (started_.load() == 1) return;
  started_.store(1);
  JoinOrDetach(dispatcher_);  // a previous run's dispatcher, already ended
  auto run = std::make_shared<Run>();
  int32_t queue_size = channel_max_queue_size_.load();
  run->postTaskChan = std::make_shared<HandOverQueue>(static_cast<size_t>(std::max(queue_size, 1)));
  run->pool = gotask::NewTaskPool(queue_size, options_.pool);
  run->pool->WorkMin.store(config_min_work_num_.load());
  run->pool->WorkMax.store(config_max_work_num_.load());
  {
    std::lock_guard run_lock(runMu_);
    run_ = run;
  }
  closeWg_.Add(1);
  dispatcherRunning_.store(true);
  isTerminated_.store(0);
  dispatcher_ = std::thread([self = shared_from_this(), run] { self->innerStart(run); });
}

void GroupTask::Stop() noexcept {
  std::unique_lock lock(runlk_);
  if (started_.load() == 0) return;
  isTerminated_.store(1);
  auto run = currentRun();
  if (!run->postTaskChan->PushFor(nullptr, options_.stop_timeout)) {
    dedure::LogPrintf("err stop push");
    run->stop.store(true);
    // As for a pending group: either this wakes the dispatcher or it is busy
    // and sees the flag after its next entry.
    run->postTaskChan->TryPush(nullptr);
  }
  std::thread dispatcher = std::move(dispatcher_);
  lock.unlock();
  closeWg_.Wait();
  JoinOrDetach(dispatcher);
  lock.lock();
  started_.store(0);
}

// ---- the dispatcher ----

void GroupTask::innerStart(const std::shared_ptr<Run>& run) {
  gotask::TaskPool& pool = *run->pool;
  dedure::DeferCatchPanic([&] {
    pool.RunMinWorkers();
    gotask::Ticker ticker(options_.sweep_tick);
    // Groups left with tasks by the previous run, and those whose start is
    // owed, come first.
    {
      std::vector<ChannelPtr> leftovers;
      {
        std::shared_lock lock(channelLk_);
        for (const auto& [key, ch] : channelMap_) {
          if (ch->queue_size.load() > 0) leftovers.push_back(ch);
        }
      }
      rescan_.store(false);
      for (auto& ch : takePending()) leftovers.push_back(ch);
      for (const auto& ch : leftovers) dispatchGroup(ch, pool, true);
    }

    for (;;) {
      if (run->stop.load()) break;
      if (rescan_.exchange(false)) {
        for (const auto& ch : takePending()) dispatchGroup(ch, pool, true);
      }
      if (auto ch = run->postTaskChan->PopFor(ticker.WaitTime())) {
        if (!*ch) break;  // the stop marker
        dispatchGroup(*ch, pool, true);
      }
      if (ticker.TakeDue()) doIdle();
    }
  });
  dispatcherRunning_.store(false);
  // Jobs the closing pool drops give their work count back and leave their
  // groups pending for the next run.
  pool.Close();
  closeWg_.Done();
}

void GroupTask::dispatchGroup(const ChannelPtr& ch, gotask::TaskPool& pool, bool from_dispatcher) {
  if (ch->queue_size.load() <= 0) return;
  if (!ch->tryTakeWork()) return;
  auto self = shared_from_this();
  bool posted = pool.PostTaskEx(
      [self, ch](gotask::TaskWorker& worker, const rt::Args&) { self->runGroupJob(worker, ch); },
      {},
      [self, ch] {
        ch->giveBackWork();
        self->addPending(ch, false);
      });
  if (posted) return;
  ch->giveBackWork();
  if (!pool.IsTerminated()) pushfailcnt_.fetch_add(1);
  // Never left waiting for a post to its key: tried again from the pending
  // list (or by the next run when this one is closing).
  addPending(ch, !from_dispatcher);
}

void GroupTask::runGroupJob(gotask::TaskWorker& worker, const ChannelPtr& ch) {
  worker_num_.fetch_add(1);
  closeWg_.Add(1);
  ch->markExecStart(worker.GoID.load());
  dedure::DeferCatchPanic([&] { doChannelWork(*ch); });
  worker_num_.fetch_sub(1);
  closeWg_.Done();
  ch->endWork();
  // A task pushed after the last take, while the dispatcher still saw this
  // job running, is started here.
  if (ch->queue_size.load() > 0) dispatchGroup(ch, *worker.Owner, false);
}

void GroupTask::doChannelWork(groupTaskChannel& ch) {
  ch.task_current_busy_cnt.fetch_add(1);
  auto done = rt::MakeScopeGuard([&ch] { ch.task_current_busy_cnt.fetch_sub(1); });
  while (auto rec = ch.pop()) {
    taskcnt_.fetch_sub(1);
    popcnt_.fetch_add(1);
    if (isTerminated_.load() == 1) rec->err = ErrTaskStopping();
    rec->CallBack();
  }
}

// ---- the idle sweep ----

void GroupTask::doIdle() {
  double secs = options_.free_channel_timeout_secs;
  if (secs <= 0) return;
  int32_t expected = 0;
  if (!free_channel_flag_.compare_exchange_strong(expected, 1)) return;
  auto give_back = rt::MakeScopeGuard([this] { free_channel_flag_.store(0); });
  auto now = std::chrono::steady_clock::now();
  std::chrono::duration<double> since = now - last_free_channel_t_;
  if (last_free_channel_t_ == std::chrono::steady_clock::time_point{} || since.count() > secs) {
    cleanup(secs);
    last_free_channel_t_ = now;
  }
}

void GroupTask::cleanup(double secs) {
  std::vector<ChannelPtr> released;
  {
    std::unique_lock lock(channelLk_);
    for (auto it = channelMap_.begin(); it != channelMap_.end();) {
      if (it->second->checkTryCleanup(secs)) {
        released.push_back(it->second);
        it = channelMap_.erase(it);
        channelSize_.fetch_sub(1);
      } else {
        ++it;
      }
    }
  }
  for (const auto& ch : released) releaseChannel(ch);
  if (released.empty()) return;
  std::lock_guard lock(msgMu_);
  latestcleanupmsg_ =
      rt::Sprintf("[%s]清理[%d]没有使用的通道", dedure::NowString(), released.size());
}

void GroupTask::releaseChannel(const ChannelPtr& ch) {
  // Released records are not reused: a poster still holding one is refused
  // by its close flag, and the record goes when the last holder lets go.
  int32_t work = ch->currentWorkCnt.load();
  int32_t queued = ch->queue_size.load();
  if (work > 0 || queued > 0) {
    std::string line =
        rt::Sprintf("[BUG][%s]releaseChannel[%s] err: task_current_work_cnt(%d), task-size:%d\n",
                    dedure::NowString(), ch->IDText(), work, queued);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

// ---- the process-wide instance ----

namespace {

// Never destroyed: the instance lives for the whole process.
std::atomic<std::shared_ptr<GroupTask>*> g_default_group_task{nullptr};

rt::Once& DefaultGroupTaskOnce() {
  static auto* once = new rt::Once;
  return *once;
}

}  // namespace

bool checkDefaultWorkers() {
  if (g_default_group_task.load() != nullptr) return true;
  // Callers arriving during the creation wait for it: a slow creation is not
  // a failed one.
  DefaultGroupTaskOnce().Do([] {
    auto* holder = new std::shared_ptr<GroupTask>(NewGroupTask(GroupTaskOptions{}));
    GroupTask& g = **holder;
    g.ConfigMaxWork(128);
    g.ConfigMinWork(20);
    g.ConfigChannelMaxQueueSize(8192);
    g.checkStart();
    // Published once started, so no caller finds it refusing posts.
    g_default_group_task.store(holder);
  });
  return g_default_group_task.load() != nullptr;
}

GroupTask& DefaultGroupTask() {
  if (!checkDefaultWorkers()) rt::Panic("DefaultWorkers创建失败!!!");
  return **g_default_group_task.load();
}

}  // namespace grouptask
