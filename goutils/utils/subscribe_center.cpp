/*
 * Delivers data dispatched on a named channel to that channel's subscribers, and to the
 * all-channel subscribers when AllTopicDispFlag is 1. DispatchData finds the record,
 * dispatchRecord applies the DispMode rule for overlapping dispatches, and walk goes through a
 * snapshot of the subscriber table. A synchronous walk runs filter and callback on the caller's
 * thread; an asynchronous one posts tasks keyed by subscriber to a MultiGroupTask scheduler, whose
 * workers run them. Queued tasks own what they need through shared pointers, not through the
 * centre. Hooks are copied out under a lock and called after it is released.
 */
#include "goutils/utils/subscribe_center.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "goutils/utils/detail/split_work.h"
#include "goutils/utils/detail/sys_io.h"
#include "goutils/utils/text.h"
#include "goutils/utils/timefn.h"
#include "goutils/utils/values.h"
#include "rt/fmt.h"
#include "rt/sync.h"

namespace utils {

namespace {

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A steady instant that is never 0 (0 means "never").
int64_t SteadyStampNs() {
  int64_t ns = SteadyNowNs();
  return ns == 0 ? 1 : ns;
}

// Elapsed time since a steady stamp; 0 for "never".
rt::Duration SinceSteady(int64_t stamp) {
  // Both "never" and "just now" give zero here, so callers that must tell them apart test the
  // stamp for 0 themselves.
  if (stamp == 0) return rt::Duration::zero();
  return rt::Duration(SteadyNowNs() - stamp);
}

}  // namespace

// ---- subscribeChannel --------------------------------------------------------------

subscribeChannel::subscribeChannel(std::string id)
    : popMonitor(std::make_shared<MonitorSpeedNTimeRec>()),
      pushMonitor(std::make_shared<MonitorSpeedNTimeRec>()),
      id_(std::move(id)),
      subs_(std::make_shared<const Table>()) {}

int subscribeChannel::Count() const { return static_cast<int>(Subscribers()->size()); }

// Hands out the current table itself, not a copy. A published table is not changed again, so the
// caller can go through it without the lock while subscribe or unsubscribe put another in its
// place.
std::shared_ptr<const subscribeChannel::Table> subscribeChannel::Subscribers() const {
  std::lock_guard lock(mu_);
  return subs_;
}

// Builds a changed copy of the table and swaps it in, so a walk under way keeps the table it
// started with. A subscriber already present gets the new callback at its old position: with A, B,
// C in the table, subscribing B again leaves that order and a count of 3.
void subscribeChannel::subscribe(const rt::Any& subscriber, SubscribeCallBack cb) {
  (void)std::hash<rt::Any>{}(subscriber);  // a key that cannot be one raises its fault
  // Made before the lock is taken, which keeps this allocation and the callback's move out of the
  // locked part.
  auto fn = std::make_shared<const SubscribeCallBack>(std::move(cb));
  std::lock_guard lock(mu_);
  auto next = std::make_shared<Table>(*subs_);
  auto it = std::find_if(next->begin(), next->end(),
                         [&](const Entry& e) { return e.subscriber == subscriber; });
  if (it != next->end()) {
    it->cb = std::move(fn);
  } else {
    next->push_back({subscriber, std::move(fn)});
  }
  subs_ = std::move(next);
}

// Returns false and leaves the table alone when the subscriber is not in it. A walk that took its
// table earlier, or a delivery already queued, can still run the callback after this returns, so
// whatever the callback uses must outlive them.
bool subscribeChannel::unsubscribe(const rt::Any& subscriber) {
  (void)std::hash<rt::Any>{}(subscriber);
  std::lock_guard lock(mu_);
  auto at = std::find_if(subs_->begin(), subs_->end(),
                         [&](const Entry& e) { return e.subscriber == subscriber; });
  if (at == subs_->end()) return false;
  auto next = std::make_shared<Table>();
  next->reserve(subs_->size() - 1);
  // Copies the entries on both sides of the match in order; with 3 entries and the match at index
  // 1, entries 0 and 2 remain.
  next->insert(next->end(), subs_->begin(), at);
  next->insert(next->end(), at + 1, subs_->end());
  subs_ = std::move(next);
  return true;
}

rt::Time subscribeChannel::LastDispTime() const {
  int64_t ns = lastdisp_wall_.load();
  if (ns == 0) return rt::Time();
  return rt::Time::Unix(0, ns);
}

// Stamps both clocks: the wall time is for display, the steady one for elapsed time, which a
// change of the system clock would otherwise falsify.
void subscribeChannel::MarkDispatch() {
  lastdisp_wall_.store(rt::Time::Now().UnixNano());
  lastdisp_steady_.store(SteadyStampNs());
}

std::string subscribeChannel::LastDispStr() const {
  std::lock_guard lock(mu_);
  return lastdispstr_;
}

std::string subscribeChannel::LastDispWarn() const {
  std::lock_guard lock(mu_);
  return lastdispwarn_;
}

std::string subscribeChannel::TaskPushFailMsg() const {
  std::lock_guard lock(mu_);
  return taskPushFailMsg_;
}

void subscribeChannel::SetLastDispWarn(std::string s) {
  std::lock_guard lock(mu_);
  lastdispwarn_ = std::move(s);
}

void subscribeChannel::SetTaskPushFailMsg(std::string s) {
  std::lock_guard lock(mu_);
  taskPushFailMsg_ = std::move(s);
}

// ---- Shared state of the centre and its delivery tasks ------------------------------

struct SubscribeCenter::Shared {
  // Each hook sits behind a shared pointer, so a copy taken by Get keeps the function alive for a
  // call in progress even if a setter replaces it meanwhile.
  struct Hooks {
    std::shared_ptr<const SubscribeFilterFunc> onFilter;
    std::shared_ptr<const SubscribeCountFunc> onSub;
    std::shared_ptr<const SubscribeCountFunc> onUnSub;
    std::shared_ptr<const SubscribePushFailFunc> onPushFail;
  };

  Hooks Get() const {
    std::lock_guard lock(mu);
    return hooks;
  }
  // The filter hook, or null; without the lock while none has been set, so
  // that deliveries on many threads at once do not meet on it.
  std::shared_ptr<const SubscribeFilterFunc> Filter() const {
    // The flag stays true once set, so after a filter has been cleared this takes the lock and
    // returns null.
    if (!filterSet.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(mu);
    return hooks.onFilter;
  }

  std::shared_ptr<MonitorSpeedNTimeRec> monitorExec;
  mutable std::mutex mu;
  Hooks hooks;                         // guarded by mu
  std::atomic<bool> filterSet{false};  // a filter was set once; written under mu
};

// What the asynchronous deliveries of one dispatch share.
struct SubscribeCenter::AsyncDispatch {
  // Holding the hooks and the execution counter here, and the channel record below, lets a queued
  // delivery run even after the centre itself is gone.
  std::shared_ptr<SubscribeCenter::Shared> shared;
  rt::Any sender;
  std::string channelid;
  rt::Any data;
  rt::Any tag;
  SubscribeChannelPtr channel;
};

namespace {

// One asynchronous delivery: its task record, which carries what the
// delivery needs, so that posting one makes one allocation and its worker
// finds it in one place. The deliveries of a split walk sit in blocks
// (DeliveryBlock) that hold the dispatch for them.
struct AsyncDeliveryRec : MultiGroupTaskRec {
  std::shared_ptr<const SubscribeCenter::AsyncDispatch> held;  // none in a block
  // Valid while held lives or, for a record in a block, while the block keeps its own reference to
  // the dispatch.
  const SubscribeCenter::AsyncDispatch* d = nullptr;
  std::shared_ptr<const SubscribeCallBack> cb;
  rt::Any subscriber;

  // The task's callback (on a scheduler worker). What the delivery held goes
  // with its normal end, as a callback's captures go with Close.
  static void Run(MultiGroupTaskRec& rec) {
    // The cast holds because Cb is set to Run only on AsyncDeliveryRec objects, in newDelivery and
    // walkSplit.
    auto& self = static_cast<AsyncDeliveryRec&>(rec);
    self.Deliver();
    // Must come after Deliver, which reads the dispatch through d. A record the scheduler keeps
    // longer then no longer pins the callback, the subscriber or, outside a block, the dispatched
    // data.
    self.held.reset();
    self.cb.reset();
    self.subscriber = rt::Any();
  }

  void Deliver() const {
    if (!cb || !*cb) return;
    // Both counts rise before the filter is asked, so a delivery that the filter refuses is
    // counted too.
    d->channel->popMonitor->Delta(1);
    d->shared->monitorExec->Delta(1);
    // Local to this delivery: a filter or callback that sets it does not cancel the other
    // subscribers' deliveries, which are posted separately.
    bool stop = false;
    if (auto filter = d->shared->Filter();
        filter && *filter &&
        !(*filter)(d->sender, d->channelid, subscriber, d->data, d->tag, stop)) {
      return;
    }
    (void)(*cb)(d->sender, d->channelid, subscriber, d->data, d->tag, stop);
  }
};

// The records of a run of consecutive deliveries of one split walk, made in
// one allocation; each record's pointer shares the block's count, and the
// block holds the dispatch until the last of them is let go. Blocks are
// small, so that a record a group keeps (its last refused task) keeps little
// beside it.
struct DeliveryBlock {
  static constexpr size_t kSize = 16;
  DeliveryBlock(std::shared_ptr<const SubscribeCenter::AsyncDispatch> dispatch, size_t n)
      : d(std::move(dispatch)), recs(n) {}
  const std::shared_ptr<const SubscribeCenter::AsyncDispatch> d;
  // The task pointers refer to elements of this vector, so a reallocation would leave them
  // dangling.
  std::vector<AsyncDeliveryRec> recs;  // never resized
};

std::string TimeText(const rt::Time& t) { return DateTimeString2(t); }

}  // namespace

// ---- SubscribeCenter ------------------------------------------------------------------

SubscribeCenter::SubscribeCenter(PassKey, SubscribeCenterOptions options)
    : Monitor_Exec(std::make_shared<MonitorSpeedNTimeRec>()),
      Monitor_Push(std::make_shared<MonitorSpeedNTimeRec>()),
      options_(options),
      shared_(std::make_shared<Shared>()),
      allTopic_(std::make_shared<subscribeChannel>("allTopic")) {
  // The same counter object, so deliveries on worker threads add to the centre's Monitor_Exec
  // without reaching for the centre.
  shared_->monitorExec = Monitor_Exec;
  // A new centre begins on the process-wide workers; isDefaultTask later recognises them by
  // address, until CreateSingleTask puts another scheduler here.
  task_ = DefaultWorkers().shared_from_this();
}

std::shared_ptr<SubscribeCenter> NewSubscribeCenter(SubscribeCenterOptions options) {
  return std::make_shared<SubscribeCenter>(SubscribeCenter::PassKey(), options);
}

// Mode 1 lets dispatches on one channel overlap, so none of them is turned away because another is
// still walking.
std::shared_ptr<SubscribeCenter> NewSubscribeCenterASync(SubscribeCenterOptions options) {
  auto c = NewSubscribeCenter(options);
  c->ConfigASyncDispatch(true);
  c->ConfigDispMode(1);
  return c;
}

// Returns a counted copy, so a scheduler in use stays alive when CreateSingleTask swaps in
// another. Take it once and keep it for the whole operation, since two calls may return different
// schedulers.
std::shared_ptr<MultiGroupTask> SubscribeCenter::InnerTask() const {
  std::lock_guard lock(taskMu_);
  return task_;
}

bool SubscribeCenter::isDefaultTask(const std::shared_ptr<MultiGroupTask>& task) const {
  return task.get() == &DefaultWorkers();
}

// Switching on starts the scheduler; switching off stops it unless it is the default one, which
// other users of the process share. A walk reads the flag once at its beginning, so a dispatch
// under way finishes in the manner it began.
SubscribeCenter& SubscribeCenter::ConfigASyncDispatch(bool on) {
  asynExec_.store(on);
  auto task = InnerTask();
  if (on) {
    task->Start();
  } else if (!isDefaultTask(task)) {
    task->Stop();
  }
  return *this;
}

SubscribeCenter& SubscribeCenter::ConfigDispMode(uint8_t mode) {
  DispMode.store(mode);
  return *this;
}

SubscribeCenter& SubscribeCenter::ConfigASyncTaskMaxWorkNum(int32_t n) {
  auto task = InnerTask();
  // The shared workers keep their limits: on a centre that still uses them the call changes
  // nothing, so CreateSingleTask has to come first.
  if (!isDefaultTask(task)) task->ConfigMaxWork(n);
  return *this;
}

SubscribeCenter& SubscribeCenter::ConfigASyncTaskDefaultMaxQueue(int32_t n) {
  auto task = InnerTask();
  if (!isDefaultTask(task)) task->ConfigChannelMaxQueueSize(n);
  return *this;
}

int32_t SubscribeCenter::GetASyncTaskDefaultMaxQueue() const {
  return InnerTask()->GetChannelMaxQueueSize();
}

// Makes the scheduler and swaps it in without a call to Start, which ConfigASyncDispatch(true) and
// ConfigInnerTask make. Call one of them afterwards, before dispatching asynchronously.
void SubscribeCenter::CreateSingleTask(MultiGroupTaskOptions options) {
  auto task = NewMultiGroupTask(std::move(options));
  std::lock_guard lock(taskMu_);
  task_ = std::move(task);
}

void SubscribeCenter::ConfigInnerTask(int32_t min, int32_t max, int32_t queue) {
  auto task = InnerTask();
  task->ConfigMinWork(min).ConfigMaxWork(max).ConfigChannelMaxQueueSize(queue);
  task->Start();
}

// An empty function clears the hook, as in the other setters.
void SubscribeCenter::SetOnFilter(SubscribeFilterFunc fn) {
  auto p = fn ? std::make_shared<const SubscribeFilterFunc>(std::move(fn)) : nullptr;
  std::lock_guard lock(shared_->mu);
  // Stored under the same lock as the hook: a reader that sees true has to wait for the lock and
  // then finds the hook in place.
  if (p) shared_->filterSet.store(true, std::memory_order_release);
  shared_->hooks.onFilter = std::move(p);
}

void SubscribeCenter::SetOnSubChannel(SubscribeCountFunc fn) {
  auto p = fn ? std::make_shared<const SubscribeCountFunc>(std::move(fn)) : nullptr;
  std::lock_guard lock(shared_->mu);
  shared_->hooks.onSub = std::move(p);
}

void SubscribeCenter::SetOnUnSubChannel(SubscribeCountFunc fn) {
  auto p = fn ? std::make_shared<const SubscribeCountFunc>(std::move(fn)) : nullptr;
  std::lock_guard lock(shared_->mu);
  shared_->hooks.onUnSub = std::move(p);
}

void SubscribeCenter::SetOnPushFail(SubscribePushFailFunc fn) {
  auto p = fn ? std::make_shared<const SubscribePushFailFunc>(std::move(fn)) : nullptr;
  std::lock_guard lock(shared_->mu);
  shared_->hooks.onPushFail = std::move(p);
}

// ---- subscribing ----

SubscribeChannelPtr SubscribeCenter::GetChannel(const std::string& channel) const {
  std::shared_lock lock(mapMu_);
  auto it = listMap_.find(channel);
  return it == listMap_.end() ? nullptr : it->second;
}

// An existing channel needs just the shared lock. If two threads miss at once, both make a record,
// but emplace keeps the one stored first and both return that one, so no subscription lands on a
// record outside the map.
SubscribeChannelPtr SubscribeCenter::channelOrMake(const std::string& channel) {
  if (auto rec = GetChannel(channel)) return rec;
  auto made = std::make_shared<subscribeChannel>(channel);
  std::unique_lock lock(mapMu_);
  auto [it, inserted] = listMap_.emplace(channel, made);
  return it->second;
}

// Copies the record pointers out, so callers can take a channel's own lock or run a user's
// function without holding the map lock.
std::vector<SubscribeChannelPtr> SubscribeCenter::channels() const {
  std::vector<SubscribeChannelPtr> out;
  std::shared_lock lock(mapMu_);
  out.reserve(listMap_.size());
  for (const auto& [id, rec] : listMap_) out.push_back(rec);
  return out;
}

void SubscribeCenter::SubscribeChannel(const std::string& channel, const rt::Any& subscriber,
                                       SubscribeCallBack callback) {
  auto rec = channelOrMake(channel);
  rec->subscribe(subscriber, std::move(callback));
  auto hooks = shared_->Get();
  // The count is read after the change and apart from it: when two threads subscribe to an empty
  // channel at once, both hooks may be told 2.
  if (hooks.onSub && *hooks.onSub) (*hooks.onSub)(channel, rec->Count());
}

void SubscribeCenter::SubscribeAllChannel(const rt::Any& subscriber, SubscribeCallBack callback) {
  allTopic_->subscribe(subscriber, std::move(callback));
  auto hooks = shared_->Get();
  // Hooks see the all-channel table under the name "*", not under its record id "allTopic".
  if (hooks.onSub && *hooks.onSub) (*hooks.onSub)("*", allTopic_->Count());
}

bool SubscribeCenter::UnsubscribeChannel(const std::string& channel, const rt::Any& subscriber) {
  auto rec = GetChannel(channel);
  if (!rec) return false;
  if (!rec->unsubscribe(subscriber)) return false;
  auto hooks = shared_->Get();
  if (hooks.onUnSub && *hooks.onUnSub) (*hooks.onUnSub)(channel, rec->Count());
  return true;
}

// Returns -1 for an unknown channel and otherwise the number of subscribers left, whether or not
// this one was there. With two subscribers, removing one gives 1; removing the same one again also
// gives 1, this time without the hook.
int SubscribeCenter::UnsubscribeChannelV0(const std::string& channel, const rt::Any& subscriber) {
  auto rec = GetChannel(channel);
  if (!rec) return -1;
  if (rec->unsubscribe(subscriber)) {
    auto hooks = shared_->Get();
    if (hooks.onUnSub && *hooks.onUnSub) (*hooks.onUnSub)(channel, rec->Count());
  }
  return rec->Count();
}

bool SubscribeCenter::UnSubscribeAllChannel(const rt::Any& subscriber) {
  if (!allTopic_->unsubscribe(subscriber)) return false;
  auto hooks = shared_->Get();
  if (hooks.onUnSub && *hooks.onUnSub) (*hooks.onUnSub)("*", allTopic_->Count());
  return true;
}

int SubscribeCenter::ChannelSubscribeCount(const std::string& channel) const {
  auto rec = GetChannel(channel);
  return rec ? rec->Count() : 0;
}

// ---- dispatching ----

int SubscribeCenter::DispatchData(const std::string& channel, const rt::Any& sender,
                                  const rt::Any& data, const rt::Any& tag) {
  Monitor_Push->Delta(1);
  int n = 0;
  // Walked first, and with the dispatched channel's name rather than the record's own id, so that
  // all-channel subscribers learn where the data came from.
  if (AllTopicDispFlag.load() == 1) n = dispatchRecord(allTopic_, channel, sender, data, tag);
  auto rec = GetChannel(channel);
  if (!rec) return n;
  return n + dispatchRecord(rec, channel, sender, data, tag);
}

// Decides what happens when a channel is dispatched while an earlier dispatch on it is still
// walking. Mode 1 walks at once and leaves dispflag alone; mode 2 also walks at once but raises
// the flag; any other mode lets one dispatch in at a time and returns -1 to the rest, whose data
// is not delivered on this record.
int SubscribeCenter::dispatchRecord(const SubscribeChannelPtr& rec, const std::string& channel,
                                    const rt::Any& sender, const rt::Any& data,
                                    const rt::Any& tag) {
  switch (DispMode.load()) {
    case 1:
      rec->MarkDispatch();
      return walk(rec, channel, sender, data, tag);
    case 2: {
      rec->dispflag.store(1);
      // Lowers the flag on leaving the scope, so that a callback that throws does not leave the
      // channel marked as busy.
      rt::ScopeGuard release([&rec] { rec->dispflag.store(0); });
      rec->MarkDispatch();
      return walk(rec, channel, sender, data, tag);
    }
    default: {
      int32_t expected = 0;
      // Only the caller that turns the flag from 0 to 1 walks. A synchronous callback that
      // dispatches on its own channel finds the flag at 1 and gets -1 instead of recursing.
      if (rec->dispflag.compare_exchange_strong(expected, 1)) {
        rt::ScopeGuard release([&rec] { rec->dispflag.store(0); });
        rec->MarkDispatch();
        return walk(rec, channel, sender, data, tag);
      }
      // Being busy is normal for a short time; the warning is stored and written to standard error
      // only once the last dispatch began longer ago than block_warn_after.
      if (SinceSteady(rec->LastDispSteadyNs()) > options_.block_warn_after) {
        std::string warn = rt::Sprintf("[%s][警告]通道[%s]逻辑执行堵塞, lastdispinfo:%s\r\n",
                                       NowString(), rec->Id(), rec->LastDispStr());
        rec->SetLastDispWarn(warn);
        detail::WriteWhole(STDERR_FILENO, rt::Sprintf("[SubscribeCenter]%s", warn));
      }
      return -1;
    }
  }
}

// Returns how many callbacks gave true when synchronous, and how many deliveries the scheduler
// accepted when asynchronous. An accepted delivery may not have run yet, and its callback's result
// is not reported back.
int SubscribeCenter::walk(const SubscribeChannelPtr& rec, const std::string& channel,
                          const rt::Any& sender, const rt::Any& data, const rt::Any& tag) {
  bool stop = false;
  int n = 0;
  bool async = asynExec_.load();
  std::shared_ptr<MultiGroupTask> task = async ? InnerTask() : nullptr;
  // One snapshot serves the whole walk, so a callback may subscribe or unsubscribe on this channel
  // without disturbing the loop or deadlocking on the table's lock.
  auto subs = rec->Subscribers();
  std::shared_ptr<const AsyncDispatch> shared;
  if (async) {
    shared = std::make_shared<const AsyncDispatch>(
        AsyncDispatch{shared_, sender, channel, data, tag, rec});
    if (subs->size() >= kSplitWalkAt) {
      return walkSplit(rec, channel, sender, data, tag, *subs, shared, *task);
    }
  }
  for (const auto& [subscriber, cb] : *subs) {
    if (!cb || !*cb) continue;
    if (deliver(rec, cb, sender, channel, subscriber, data, tag, stop, shared, task)) ++n;
    // Tested after counting, so a synchronous delivery that returns true and asks to stop is still
    // included. Asynchronous deliveries leave stop untouched, so their walk goes through the whole
    // table.
    if (stop) break;
  }
  return n;
}

int SubscribeCenter::walkSplit(const SubscribeChannelPtr& rec, const std::string& channel,
                               const rt::Any& sender, const rt::Any& data, const rt::Any& tag,
                               const subscribeChannel::Table& subs,
                               const std::shared_ptr<const AsyncDispatch>& async,
                               MultiGroupTask& task) {
  // The table in chunks, walked on this thread and a few helpers
  // at once; the call returns once every delivery is posted, so that
  // dispatches that follow it post after it (each subscriber's deliveries
  // keep their order). Refusals are reported here afterwards, in chunk
  // order, as the walk of a small channel reports them.
  struct Part {
    int n = 0;
    std::vector<std::pair<rt::Any, rt::Error>> refused;
  };
  const size_t size = subs.size();
  // No more chunks than entries, so that each chunk has at least one.
  const size_t chunks = std::min(kSplitWalkChunks, size);
  // Each chunk writes only its own Part, so the threads need no lock for the results, which are
  // added up after ForChunks has returned.
  std::vector<Part> parts(chunks);
  detail::ForChunks(chunks, [&](size_t c) {
    Part& part = parts[c];
    // The chunk's deliveries are made in blocks: a fan-out makes and frees
    // few records (the threads running them, freeing what the walk's
    // threads made, met on the allocator's locks), and those of a block
    // share its count and its one reference to the dispatch, so that the
    // threads running them do not all meet on one count.
    const size_t begin = c * size / chunks, end = (c + 1) * size / chunks;
    std::vector<MultiGroupTask::KeyedTask> tasks;
    tasks.reserve(end - begin);
    std::shared_ptr<DeliveryBlock> block;
    size_t used = 0;
    for (size_t i = begin; i < end; ++i) {
      const auto& [subscriber, cb] = subs[i];
      if (!cb || !*cb) continue;
      if (!block || used == block->recs.size()) {
        // Sized by what is left of the chunk: 40 entries with usable callbacks take blocks of 16,
        // 16 and 8. Entries skipped for an empty callback can leave the last records of a block
        // unused.
        block = std::make_shared<DeliveryBlock>(async, std::min(DeliveryBlock::kSize, end - i));
        used = 0;
      }
      AsyncDeliveryRec& r = block->recs[used++];
      r.d = block->d.get();
      r.cb = cb;
      r.subscriber = subscriber;
      r.Cb = &AsyncDeliveryRec::Run;
      // An aliasing pointer: it refers to the one record but shares ownership of the whole block,
      // so the block lives until the last task pointer into it is gone.
      tasks.push_back({subscriber, std::shared_ptr<MultiGroupTaskRec>(block, &r)});
    }
    // Leaves the last block owned by its task pointers alone, as the earlier blocks already are.
    block.reset();
    std::vector<rt::Error> errs;
    task.PostTasks(tasks, errs);
    // errs is matched to tasks by index, and the key of a refused task is read back from tasks, so
    // both must keep their order and keys through PostTasks.
    for (size_t i = 0; i < tasks.size(); ++i) {
      if (errs[i]) {
        rec->fail_cnt.fetch_add(1);
        part.refused.emplace_back(tasks[i].key, std::move(errs[i]));
      } else {
        ++part.n;
      }
    }
    // Added once per chunk rather than once per delivery, so the threads seldom meet on the
    // channel's counter.
    rec->pushMonitor->Delta(part.n);
  });
  int n = 0;
  for (const Part& part : parts) {
    n += part.n;
    for (const auto& [subscriber, err] : part.refused) {
      reportPushFail(rec, sender, channel, subscriber, data, tag, err);
    }
  }
  return n;
}

// A null async selects the synchronous path, where the callback's own result is returned;
// otherwise the result says whether the scheduler took the task. A refused post is reported from
// here, on the dispatching thread.
bool SubscribeCenter::deliver(const SubscribeChannelPtr& rec,
                              const std::shared_ptr<const SubscribeCallBack>& cb,
                              const rt::Any& sender, const std::string& channel,
                              const rt::Any& subscriber, const rt::Any& data, const rt::Any& tag,
                              bool& stop, const std::shared_ptr<const AsyncDispatch>& async,
                              const std::shared_ptr<MultiGroupTask>& task) {
  if (!async) {
    Monitor_Exec->Delta(1);
    auto hooks = shared_->Get();
    // The filter gets the walk's own stop flag, so by setting it and returning false it skips this
    // subscriber and ends the walk for those after it.
    if (hooks.onFilter && *hooks.onFilter &&
        !(*hooks.onFilter)(sender, channel, subscriber, data, tag, stop)) {
      return false;
    }
    return (*cb)(sender, channel, subscriber, data, tag, stop);
  }
  rt::Error err = postDelivery(rec, cb, subscriber, async, *task);
  if (!err) return true;
  reportPushFail(rec, sender, channel, subscriber, data, tag, err);
  return false;
}

std::shared_ptr<MultiGroupTaskRec> SubscribeCenter::newDelivery(
    const std::shared_ptr<const SubscribeCallBack>& cb, const rt::Any& subscriber,
    const std::shared_ptr<const AsyncDispatch>& async) {
  // The dispatch's values are held once for all its deliveries.
  auto taskRec = std::make_shared<AsyncDeliveryRec>();
  taskRec->held = async;
  // A plain pointer into what held owns, so that Deliver reads the dispatch the same way for
  // single records and for records in a block.
  taskRec->d = async.get();
  taskRec->cb = cb;
  taskRec->subscriber = subscriber;
  taskRec->Cb = &AsyncDeliveryRec::Run;
  return taskRec;
}

rt::Error SubscribeCenter::postDelivery(const SubscribeChannelPtr& rec,
                                        const std::shared_ptr<const SubscribeCallBack>& cb,
                                        const rt::Any& subscriber,
                                        const std::shared_ptr<const AsyncDispatch>& async,
                                        MultiGroupTask& task) {
  // The subscriber is the group key, as in walkSplit, so a subscriber's deliveries meet in one
  // group whichever way the channel was walked.
  rt::Error err = task.PostTask(subscriber, newDelivery(cb, subscriber, async));
  if (!err) {
    rec->pushMonitor->Delta(1);
  } else {
    rec->fail_cnt.fetch_add(1);
  }
  return err;
}

void SubscribeCenter::reportPushFail(const SubscribeChannelPtr& rec, const rt::Any& sender,
                                     const std::string& channel, const rt::Any& subscriber,
                                     const rt::Any& data, const rt::Any& tag,
                                     const rt::Error& err) {
  auto hooks = shared_->Get();
  // A hook takes the place of the warning: when one is set, no text is built and neither the
  // channel's message nor the centre's changes.
  if (hooks.onPushFail && *hooks.onPushFail) {
    (*hooks.onPushFail)(sender, channel, subscriber, data, tag);
    return;
  }
  std::string dataText =
      data.kind() == rt::Kind::kBytes ? BufToHexStr(data.AsBytes(), 128, "") : rt::ToString(data);
  std::string warn = rt::Sprintf(
      "[%s][%s]压入订阅者[%s](channelid:%s, data:%v), 处理任务队列时异常:%s\n", NowString(), Id,
      TrimUtf8Buf(rt::ToString(subscriber), 80), channel, dataText, err.Message());
  // The channel gets a copy first, because the text is then moved into the centre's own last
  // warning.
  rec->SetTaskPushFailMsg(warn);
  std::lock_guard lock(warnMu_);
  lastWarnTaskPush_ = std::move(warn);
}

// ---- listing and status ----

int SubscribeCenter::ChannelCount() const {
  std::shared_lock lock(mapMu_);
  return static_cast<int>(listMap_.size());
}

// The channels are counted one after another from a copied list, so under concurrent subscribing
// the two numbers need not belong to one moment.
SubscribeCenter::ChannelCounts SubscribeCenter::ChannelCountEx() const {
  ChannelCounts c;
  for (const auto& rec : channels()) {
    ++c.total;
    if (rec->Count() > 0) ++c.live;
  }
  return c;
}

std::vector<std::string> SubscribeCenter::GetChannelIDList() const {
  std::vector<std::string> out;
  for (const auto& rec : channels()) out.push_back(rec->Id());
  return out;
}

std::vector<std::string> SubscribeCenter::GetChannelIDListEx(rt::Duration window) const {
  std::vector<std::string> out;
  for (const auto& rec : channels()) {
    int64_t stamp = rec->LastDispSteadyNs();
    // Without the test for 0, a channel that was never dispatched would show an elapsed time of
    // zero and pass as recent.
    if (stamp != 0 && SinceSteady(stamp) < window) out.push_back(rec->Id());
  }
  return out;
}

// A null filter keeps every channel and a null less leaves the map's order. Both run without the
// map lock, so they may call the centre; less must be a strict weak ordering, as std::sort
// requires.
std::vector<SubscribeChannelPtr> SubscribeCenter::ListChannelEx(const ChannelFilterFunc& filter,
                                                                const ChannelLessFunc& less) const {
  std::vector<SubscribeChannelPtr> out;
  for (auto& rec : channels()) {
    if (!filter || filter(rec->Id(), *rec)) out.push_back(std::move(rec));
  }
  if (less) std::sort(out.begin(), out.end(), less);
  return out;
}

std::string SubscribeCenter::String() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(this));
  return std::string("SubscribeCenter-") + buf;
}

std::string SubscribeCenter::StatusString() const {
  // Only mode 0 gets the list of busy channels below; the other modes show the scheduler's status
  // instead.
  if (DispMode.load() != 0) return "task status:\r\n" + InnerTask()->StatusString();
  auto all = channels();
  std::string out = rt::Sprintf("channel num:%d\r\n", static_cast<int>(all.size()));
  out += "阻塞的分发通道:\r\n";
  for (const auto& rec : all) {
    if (rec->dispflag.load() == 1) out += rec->LastDispStr() + "\r\n";
  }
  return out;
}

std::string SubscribeCenter::StatusSimple() const {
  (void)DefaultWorkers();
  ChannelCounts c = ChannelCountEx();
  auto task = InnerTask();
  // For the shared workers just the channel counts are given, since their load is not this
  // centre's alone.
  if (isDefaultTask(task)) {
    return rt::Sprintf("channel total/live(sub > 0):%d/%d", c.total, c.live);
  }
  return rt::Sprintf("channel total/live(sub > 0):%d/%d, task-warn:%s, task-worker:%s", c.total,
                     c.live, LastWarn_TaskPush(), task->StatusSimpleString());
}

namespace {

// Each value is read on its own while dispatches may go on, so the lines can differ slightly in
// time.
std::string RecordStatus(const subscribeChannel& rec) {
  std::string out = "id:\t" + rec.Id() + "\r\n";
  out += rt::Sprintf("sub-n:\t%d\r\n", rec.Count());
  out += "push:\t" + rec.pushMonitor->SpeedIO() + "\r\n";
  out += "pop:\t" + rec.popMonitor->SpeedIO() + "\r\n";
  out += rt::Sprintf("fail:\t%d\r\n", rec.fail_cnt.load());
  out += rt::Sprintf("lastdisp_t:\t%s\r\n", TimeText(rec.LastDispTime()));
  out += rt::Sprintf("lastdisp_str:\t%s\r\n", rec.LastDispStr());
  return out;
}

}  // namespace

std::string SubscribeCenter::ChannelStatusString(const std::string& channel) const {
  auto rec = GetChannel(channel);
  return rec ? RecordStatus(*rec) : std::string();
}

// Lists the first n channels in order of interest. Live channels come first; among them those with
// more than 1024 failures lead, ordered by pushes, and the rest follow by failures. Live channels
// with failures/pushes of 2000/5, 1500/90 and 1024/999 come out as 1500/90, 2000/5, 1024/999.
std::string SubscribeCenter::ChannelDetails(int n) const {
  // Each record's counts are read once, so the sort sees one consistent view.
  struct Entry {
    SubscribeChannelPtr rec;
    bool live;
    int32_t fail;
    int64_t push;
  };
  std::vector<Entry> all;
  for (auto& rec : channels()) {
    all.push_back({rec, rec->Count() > 0, rec->fail_cnt.load(), rec->pushMonitor->CurrN.load()});
  }
  std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) {
    if (a.live != b.live) return a.live;
    // Two channels without subscribers compare as equal, so their order among themselves is
    // unspecified.
    if (!a.live) return false;
    bool ah = a.fail > 1024, bh = b.fail > 1024;
    if (ah != bh) return ah;
    if (ah) return a.push > b.push;
    return a.fail > b.fail;
  });
  // An n of 0 or less still shows one channel; raising it to 1 before the cast also keeps a
  // negative n from becoming a huge size. With no channels the limit is 0.
  size_t limit = std::min(all.size(), static_cast<size_t>(std::max(n, 1)));
  std::string out;
  for (size_t i = 0; i < limit; ++i) out += RecordStatus(*all[i].rec) + "\r\n";
  return out;
}

// The first line counts all channels, while the list holds only those dispatched within the window
// or having subscribers now, so it can be shorter than that number.
std::string SubscribeCenter::LatestChannel(rt::Duration window) const {
  auto all = channels();
  std::string out = rt::Sprintf("channel num:%d\r\n", static_cast<int>(all.size()));
  out += "latestChannel:\r\n";
  for (const auto& rec : all) {
    int64_t stamp = rec->LastDispSteadyNs();
    bool recent = stamp != 0 && SinceSteady(stamp) < window;
    int count = rec->Count();
    if (recent || count > 0) {
      out += rt::Sprintf("%s[%s], sub:%d\r\n", rec->Id(), TimeText(rec->LastDispTime()), count);
    }
  }
  return out;
}

// Groups are keyed by subscriber, so the key here is a subscriber's value given as a string, not a
// channel id.
std::string SubscribeCenter::TaskGroupStatusString(const std::string& key) const {
  return InnerTask()->GroupStatus(rt::Any(key));
}

std::string SubscribeCenter::LastWarn_TaskPush() const {
  std::lock_guard lock(warnMu_);
  return lastWarnTaskPush_;
}

// ---- DefaultSubscribeCenter ------------------------------------------------------------

namespace {

// The slot is allocated and not freed, so it stays usable while other statics are destroyed at
// exit.
std::atomic<std::shared_ptr<SubscribeCenter>*>& DefaultCenterSlot() {
  static auto* slot = new std::atomic<std::shared_ptr<SubscribeCenter>*>(nullptr);
  return *slot;
}

}  // namespace

// Makes the default centre on the first call and returns true once it is there. Later calls take
// the quick path through the slot and do not touch the Once.
bool CheckDefaultSubscribeCenter() {
  auto& slot = DefaultCenterSlot();
  if (slot.load() != nullptr) return true;
  static auto* once = new rt::Once;
  // Callers arriving during the creation wait for it: a slow creation is not
  // a failed one.
  once->Do([&slot] { slot.store(new std::shared_ptr<SubscribeCenter>(NewSubscribeCenter())); });
  return slot.load() != nullptr;
}

// Returns null until CheckDefaultSubscribeCenter has made the centre; this call does not make it.
std::shared_ptr<SubscribeCenter> DefaultSubscribeCenter() {
  auto* p = DefaultCenterSlot().load();
  return p ? *p : nullptr;
}

}  // namespace utils
