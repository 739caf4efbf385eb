// The three work types of the group-keyed scheduler: how worker threads find
// groups with queued tasks and run them.
#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "dedure/gotask/patrol_task.h"
#include "dedure/gotask/ticker.h"
#include "goutils/utils/debug_level.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/panic_handler.h"
#include "goutils/utils/values.h"

namespace utils {

// ---- work type 0: polling workers ----

bool MultiGroupTask::addWorker() {
  if (isTerminated_.load() == 1) return false;
  int32_t n = worker_num_.fetch_add(1) + 1;
  if (n > config_max_work_num_.load()) {
    worker_num_.fetch_sub(1);
    return false;
  }
  closeWg_.Add(1);
  auto self = shared_from_this();
  bool started = threads_.Spawn([self] {
    PanicHandler([&] { self->doWorker(); });
    self->closeWg_.Done();
  });
  if (!started) {
    worker_num_.fetch_sub(1);
    closeWg_.Done();
  }
  return started;
}

MultiGroupTask::ChannelPtr MultiGroupTask::PickChannel() {
  ChannelPtr found;
  channelMap_.Visit([&](const ChannelPtr& ch) {
    if (!ch->tryBeginWork()) return true;
    found = ch;
    return false;
  });
  return found;
}

bool MultiGroupTask::tryRetireWorker() {
  int32_t n = worker_num_.load();
  do {
    if (n <= config_min_work_num_.load()) return false;
  } while (!worker_num_.compare_exchange_weak(n, n - 1));
  return true;
}

void MultiGroupTask::doWorker() {
  bool counted = true;
  // Whatever ends the loop, the worker leaves the count.
  auto leave = rt::MakeScopeGuard([&] {
    if (counted) worker_num_.fetch_sub(1);
  });
  uint64_t goid = GetCurrentGoRoutineID();
  int64_t idle = 0;
  for (;;) {
    if (ChannelPtr ch = PickChannel()) {
      ch->markExecStart(goid);
      doChannelWork(*ch);
      ch->endWork();
      idle = 0;
      continue;
    }
    if (isTerminated_.load() == 1) return;
    ++idle;
    if (idle % 10 == 0) {
      if (FixedWorker.load() == 0 && tryRetireWorker()) {
        counted = false;
        return;
      }
      doIdle();
    }
    std::this_thread::sleep_for(options_.idle_sleep);
  }
}

void MultiGroupTask::checkGrowWork(const ChannelPtr& ch) {
  // Nothing to add when the workers are at the maximum or the group runs at
  // its limit; and one check per group on its way at a time.
  if (worker_num_.load() >= config_max_work_num_.load()) return;
  int32_t limit = ch->work_max_cnt.load();
  if (limit != 0 && ch->task_current_work_cnt.load() >= limit) return;
  int32_t expected = 0;
  if (!ch->grow_pending.compare_exchange_strong(expected, 1)) return;
  auto self = shared_from_this();
  // A short-lived thread hands the check to the patrol thread, so that the
  // poster never waits for the patrol task's command queue.
  bool started = threads_.Spawn([self, ch] {
    auto fn = std::make_shared<gotask::PatrolValueFunc>([self](const rt::Any& v) {
      auto group = v.As<multi_group_task_channel>();
      if (!group) return;
      group->grow_pending.store(0);
      if (group->queue_size.load() == 0) return;
      int32_t limit = group->work_max_cnt.load();
      if (limit != 0 && group->task_current_work_cnt.load() >= limit) return;
      self->addWorker();
    });
    rt::Error err;
    if (gotask::checkDefaultPatrol()) {
      err = gotask::DefaultPatrolTask().innerPushCmd(
          rt::Args{rt::Any(gotask::kPatrolCmdCallValue), rt::Any(fn), rt::Any(ch)});
    } else {
      err = rt::Error::New("no patrol task");
    }
    if (err) ch->grow_pending.store(0);
  });
  if (!started) ch->grow_pending.store(0);
}

// ---- work type 1: scanner ----

void MultiGroupTask::checkStartType1() {
  int32_t expected = 0;
  if (!started_.compare_exchange_strong(expected, 1)) return;
  closeWg_.Add(1);
  auto self = shared_from_this();
  bool spawned = threads_.Spawn([self] {
    PanicHandler([&] {
      int64_t empty = 0;
      while (self->isTerminated_.load() == 0) {
        std::vector<ChannelPtr> begun;
        self->channelMap_.Visit([&](const ChannelPtr& ch) {
          if (!ch->tryBeginWork()) return true;
          int32_t n = self->worker_num_.fetch_add(1) + 1;
          // At most maximum - 1 group threads at once.
          if (n < self->config_max_work_num_.load()) {
            begun.push_back(ch);
            return true;
          }
          self->worker_num_.fetch_sub(1);
          ch->endWork();
          return false;
        });
        for (const ChannelPtr& ch : begun) {
          self->closeWg_.Add(1);
          bool ok = self->threads_.Spawn([self, ch] {
            PanicHandler([&] { self->innerDoWork(ch); });
            self->closeWg_.Done();
          });
          if (!ok) {
            self->worker_num_.fetch_sub(1);
            ch->endWork();
            self->closeWg_.Done();
          }
        }
        if (!begun.empty()) {
          std::this_thread::yield();
          continue;
        }
        if (++empty % 10 == 0) self->doIdle();
        self->threads_.Reap();  // join group threads that have ended
        std::this_thread::sleep_for(self->options_.idle_sleep);
      }
    });
    self->started_.store(0);
    self->closeWg_.Done();
  });
  if (!spawned) {
    started_.store(0);
    closeWg_.Done();
  }
}

void MultiGroupTask::innerDoWork(const ChannelPtr& ch) {
  auto end = rt::MakeScopeGuard([&] {
    worker_num_.fetch_sub(1);
    ch->endWork();
  });
  ch->markExecStart(DebugLevel() == 1 ? GetCurrentGoRoutineID() : 0);
  doChannelWork(*ch);
}

// ---- work type 2: dispatcher and pool ----

void MultiGroupTask::checkStartType2() {
  int32_t expected = 0;
  if (!started_.compare_exchange_strong(expected, 1)) return;
  int32_t qsize = channel_max_queue_size_.load();
  auto run = std::make_unique<Run>();
  run->postTaskChan = std::make_shared<NoticeQueue>(static_cast<size_t>(qsize > 0 ? qsize : 1) * 2);
  run->pool = NewTaskPool(qsize, options_.pool);
  run->pool->WorkMin = config_min_work_num_.load();
  run->pool->WorkMax = config_max_work_num_.load();
  run->pool->RunMinWorkers();
  run->kick = std::make_shared<multi_group_task_channel>(1, false,
                                                         std::make_shared<std::atomic<int32_t>>(0));
  Run* raw = run.get();
  runs_.push_back(std::move(run));
  // Published before the dispatcher runs: every notice of a post that sees
  // this run reaches its dispatcher.
  curRun_.store(raw);
  closeWg_.Add(1);
  auto self = shared_from_this();
  bool spawned = threads_.Spawn([self, raw] {
    PanicHandler([&] { self->dispatchLoop(raw); });
    // However the loop ended, posts now see the run closed and the pool ends.
    raw->closed.store(true);
    raw->postTaskChan->Close();
    raw->pool->Close();
    self->started_.store(0);
    self->closeWg_.Done();
  });
  if (!spawned) {
    raw->closed.store(true);
    raw->postTaskChan->Close();
    raw->pool->Close();
    started_.store(0);
    closeWg_.Done();
  }
}

namespace {

// Notices the dispatcher takes in one pass at most.
constexpr size_t kMaxNoticesPerPass = 4096;

}  // namespace

int32_t MultiGroupTask::takerCap(const Run& run) {
  // Read once: the library reads the online processors from /sys on every
  // call, and this runs under the takers' lock for every group handed over.
  static const int32_t cores =
      static_cast<int32_t>(std::max(1U, std::thread::hardware_concurrency()));
  return std::max(1, std::min(run.pool->WorkMax.load(), cores));
}

void MultiGroupTask::dispatchLoop(Run* run) {
  std::vector<ChannelPtr> begun;
  // Groups left with queued tasks (before a Stop, or by another work type).
  for (const ChannelPtr& ch : channelMap_.Snapshot()) {
    if (ch->queue_size.load() > 0) beginGroup(ch, begun);
  }
  handOver(begun, run);
  gotask::Ticker tick(options_.dispatcher_tick);
  std::vector<ChannelPtr> notices;
  for (;;) {
    // Every notice waiting is taken at once: a fan-out to many groups costs
    // the dispatcher a few wake-ups, not one per group. While begun groups
    // wait for a taker, the wait is short, so that takers held up are seen.
    notices.clear();
    rt::Duration wait = tick.WaitTime();
    if (hasWaitingGroups(*run)) wait = std::min(wait, options_.dispatcher_stall);
    bool stop = false;
    if (run->postTaskChan->PopSomeFor(notices, kMaxNoticesPerPass, wait) == 0) {
      if (run->postTaskChan->Closed()) return;
      if (tick.TakeDue()) doIdle();
    } else {
      for (const ChannelPtr& ch : notices) {
        if (!ch) {
          stop = true;  // the stop notice; those behind it wait for the next Start
          break;
        }
        if (ch != run->kick) beginGroup(ch, begun);
      }
    }
    handOver(begun, run);
    if (stop) return;
  }
}

void MultiGroupTask::beginGroup(const ChannelPtr& ch, std::vector<ChannelPtr>& begun) {
  // A failed begin means a run of the group is under way (or nothing is
  // queued): the notice is dropped, the run takes the task.
  if (ch->tryBeginWork()) begun.push_back(ch);
}

bool MultiGroupTask::hasWaitingGroups(Run& run) {
  std::lock_guard lock(run.readyMu);
  return !run.ready.empty();
}

void MultiGroupTask::handOver(std::vector<ChannelPtr>& begun, Run* run) {
  int32_t post = 0;
  {
    std::lock_guard lock(run->readyMu);
    const bool wasEmpty = run->ready.empty();
    for (ChannelPtr& ch : begun) run->ready.push_back(std::move(ch));
    begun.clear();
    auto now = std::chrono::steady_clock::now();
    // A stall is counted from the last take, or from when groups began to
    // wait.
    if (wasEmpty || run->taken != run->lastTaken) {
      run->lastTaken = run->taken;
      run->lastProgress = now;
    }
    if (run->ready.empty()) return;
    if (now - run->lastProgress >= options_.dispatcher_stall) {
      // No group taken for a stall period: every running taker is held up
      // by a long task, and takers still queued in the pool wait for a
      // worker. One more while the pool has fewer workers than its
      // maximum: the post finds every worker busy and starts one, which
      // takes the oldest taker queued.
      run->lastProgress = now;
      post = run->pool->WorkNum() < run->pool->WorkMax.load() ? 1 : 0;
    } else if (run->takers == run->startedTakers) {
      // Takers for the waiting groups no taker will take, up to one per
      // core: as many as the pool has idle workers to run them, else one,
      // whose post finds every worker busy and starts one. The next are
      // posted once these have begun (each that begins while more are
      // wanted sends a kick notice), so that every post of a burst finds
      // a worker.
      const int64_t idle = run->startedTakers - run->busyTakers;
      const int64_t uncovered = static_cast<int64_t>(run->ready.size()) - idle;
      const int64_t room = takerCap(*run) - run->takers;
      const int64_t poolIdle = run->pool->WorkNum() - run->pool->BusyCnt.load();
      post = static_cast<int32_t>(
          std::max<int64_t>(0, std::min({uncovered, room, std::max<int64_t>(1, poolIdle)})));
    }
    if (post <= 0) return;
    run->takers += post;
  }
  auto self = shared_from_this();
  for (int32_t k = 0; k < post; ++k) {
    closeWg_.Add(1);
    // Not started before the pool closed: the groups stay begun until the
    // last taker has left, which gives them back (their tasks stay for the
    // next Start).
    auto dropped = [self, run] {
      self->leaveTaker(*run);
      self->closeWg_.Done();
    };
    bool posted = run->pool->PostTaskEx(
        [self, run](TaskWorker& worker, const rt::Args&) {
          auto done = rt::MakeScopeGuard([&] { self->closeWg_.Done(); });
          self->takeGroups(worker, *run);
        },
        {}, dropped);
    if (!posted) dropped();
  }
}

void MultiGroupTask::takeGroups(TaskWorker& worker, Run& run) {
  bool kick = false;
  {
    std::lock_guard lock(run.readyMu);
    ++run.startedTakers;
    // The last of a burst to begin asks for the next takers when the
    // waiting groups outnumber the takers and the cap allows more.
    kick = run.takers == run.startedTakers &&
           static_cast<int64_t>(run.ready.size()) > run.startedTakers - run.busyTakers &&
           run.takers < takerCap(run);
  }
  if (kick) (void)run.postTaskChan->TryPush(run.kick);
  bool busy = false;
  for (;;) {
    ChannelPtr ch;
    {
      std::unique_lock lock(run.readyMu);
      if (busy) --run.busyTakers;
      // Once the pool is closing, the groups not yet taken are left as a
      // closing pool leaves the items it drops. The taker leaves under the
      // lock that found nothing to take, so that the dispatcher, handing
      // over a group meanwhile, counts it gone.
      if (run.ready.empty() || worker.Owner->Terminated.load() != 0) {
        std::deque<ChannelPtr> left = leaveTakerLocked(run, true);
        lock.unlock();
        for (const ChannelPtr& g : left) g->endWork();
        return;
      }
      ch = std::move(run.ready.front());
      run.ready.pop_front();
      ++run.taken;
      ++run.busyTakers;
      busy = true;
    }
    runGroup(worker, ch);
  }
}

std::deque<MultiGroupTask::ChannelPtr> MultiGroupTask::leaveTakerLocked(Run& run, bool started) {
  std::deque<ChannelPtr> left;
  if (started) --run.startedTakers;
  // The last taker of a closing pool gives back the groups no one took.
  if (--run.takers == 0 && run.pool->Terminated.load() != 0) left.swap(run.ready);
  return left;
}

void MultiGroupTask::leaveTaker(Run& run) {
  std::deque<ChannelPtr> left;
  {
    std::lock_guard lock(run.readyMu);
    left = leaveTakerLocked(run, false);
  }
  for (const ChannelPtr& ch : left) ch->endWork();
}

void MultiGroupTask::runGroup(TaskWorker& worker, const ChannelPtr& ch) {
  worker_num_.fetch_add(1);
  auto leave = rt::MakeScopeGuard([&] { worker_num_.fetch_sub(1); });
  uint64_t goid = worker.GoID.load();
  for (;;) {
    bool ok = PanicHandler([&] {
      ch->markExecStart(goid);
      doChannelWork(*ch);
    });
    ch->endWork();
    if (!ok) return;
    // A task pushed after the run's last take: its notice found this run
    // under way and was dropped, so the run goes on with the group itself.
    if (ch->queue_size.load() == 0 || !ch->tryBeginWork()) return;
  }
}

}  // namespace utils
