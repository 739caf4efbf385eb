#include "dedure/gotask/patrol_task.h"

#include <limits>

#include "dedure/gotask/ticker.h"
#include "dedure/panic_record.h"
#include "rt/fault.h"
#include "rt/fmt.h"
#include "rt/sync.h"

namespace gotask {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Raises the fault for a command lacking the elements its code needs.
void NeedElements(const rt::Args& cmd, size_t n, int64_t code) {
  if (cmd.size() < n) {
    rt::Panic(rt::Sprintf("PatrolTask: command %d needs %d elements, got %d", code, n, cmd.size()));
  }
}

const patrolcb& CallbackOf(const rt::Any& v, int64_t code) {
  auto f = v.As<PatrolCbFunc>();
  if (!f) rt::Panic(rt::Sprintf("PatrolTask: command %d holds no patrol callback", code));
  return f->fn();
}

rt::Args ArgsOf(const rt::Any& v) {
  if (v.IsNone()) return {};
  return v.AsList();
}

// The code of a command, or -1 when its first element is no integer code.
int64_t CodeOf(const rt::Any& v) {
  if (v.IsSigned()) return v.AsInt();
  if (v.IsUnsigned() && v.AsUint() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(v.AsUint());
  }
  return -1;
}

}  // namespace

std::shared_ptr<PatrolTask> NewPatrolTask(PatrolTaskOptions options) {
  return std::make_shared<PatrolTask>(options);
}

PatrolTask::PatrolTask(PatrolTaskOptions options)
    : options_(options), cmdChan_(options.queue_size) {
  if (options_.tick <= rt::Duration::zero()) rt::Panic("PatrolTask: non-positive tick");
  lst_.reserve(options_.list_capacity);
}

PatrolTask::~PatrolTask() {
  std::lock_guard lock(threadMu_);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the thread let go of the last reference on its way out
    return;
  }
  stop_.store(true);
  thread_.join();
}

void PatrolTask::CheckStart() {
  int32_t expected = 0;
  if (!startFlag_.compare_exchange_strong(expected, 1)) return;
  std::lock_guard lock(threadMu_);
  // A previous run ended (by a fault or Stop) and cleared the flag on its way
  // out; wait for its last steps before starting over.
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  stop_.store(false);
  thread_ =
      std::thread([self = shared_from_this()] { dedure::DeferCatchPanic([&] { self->Loop(); }); });
}

void PatrolTask::Stop() noexcept {
  std::lock_guard lock(threadMu_);
  if (!thread_.joinable()) return;
  stop_.store(true);
  if (thread_.get_id() == std::this_thread::get_id()) return;  // leaves after this callback
  cmdChan_.TryPush(rt::Args{});  // wakes the wait; an empty command is ignored
  thread_.join();
}

rt::Time PatrolTask::LastPassTime() const {
  std::lock_guard lock(lastDoMu_);
  return lastDo_t_;
}

rt::Error PatrolTask::AddTask(rt::Any key, rt::Duration interval, patrolcb cb, rt::Args args) {
  auto fn = rt::MakeFunc<void(const rt::Any&, const rt::Args&)>(std::move(cb));
  return innerPushCmd(
      rt::Args{kPatrolCmdAdd, std::move(key), interval, std::move(fn), rt::Any(std::move(args))});
}

rt::Error PatrolTask::DelTask(rt::Any key) {
  return innerPushCmd(rt::Args{kPatrolCmdDel, std::move(key)});
}

rt::Error PatrolTask::innerPushCmd(rt::Args command) {
  if (cmdChan_.PushFor(std::move(command), options_.timeout)) return {};
  return rt::Error::New("PatrolTask:push cmd chan timeout!");
}

void PatrolTask::Loop() {
  auto clear = rt::MakeScopeGuard([this] { startFlag_.store(0); });
  Ticker ticker(options_.tick);
  while (!stop_.load()) {
    if (auto cmd = cmdChan_.PopFor(ticker.WaitTime())) ProcessCmd(*cmd);
    // Checked after every command too, so a stream of commands cannot starve
    // the ticks.
    if (ticker.TakeDue()) RunPass();
  }
}

void PatrolTask::ProcessCmd(const rt::Args& cmd) {
  if (cmd.empty()) return;
  int64_t code = CodeOf(cmd[0]);
  switch (code) {
    case kPatrolCmdAdd: {
      NeedElements(cmd, 5, code);
      const rt::Any& key = cmd[1];
      rt::Duration interval = cmd[2].AsDuration();
      const patrolcb& cb = CallbackOf(cmd[3], code);
      rt::Args args = ArgsOf(cmd[4]);
      for (auto& item : lst_) {
        if (item->id == key) {
          item->minInterval = interval;
          item->cb = cb;
          item->args = std::move(args);
          return;
        }
      }
      auto item = std::make_shared<patrolItem>();
      item->id = key;
      item->minInterval = interval;
      item->cb = cb;
      item->args = std::move(args);
      item->lastExec = SteadyClock::now();
      lst_.push_back(std::move(item));
      return;
    }
    case kPatrolCmdDel: {
      NeedElements(cmd, 2, code);
      for (auto it = lst_.begin(); it != lst_.end(); ++it) {
        if ((*it)->id == cmd[1]) {
          lst_.erase(it);
          return;
        }
      }
      return;
    }
    case kPatrolCmdCall: {
      NeedElements(cmd, 4, code);
      CallbackOf(cmd[2], code)(cmd[1], ArgsOf(cmd[3]));
      return;
    }
    case kPatrolCmdCallValue: {
      NeedElements(cmd, 3, code);
      auto fn = cmd[1].As<PatrolValueFunc>();
      if (!fn) rt::Panic("PatrolTask: command 11 holds no function of one value");
      (*fn)(cmd[2]);
      return;
    }
    default:
      return;
  }
}

void PatrolTask::RunPass() {
  innerDo_flag_.store(1);
  {
    std::lock_guard lock(lastDoMu_);
    lastDo_t_ = rt::Time::Now();
  }
  passCount_.fetch_add(1);
  // Commands are processed between passes only, so the list cannot change
  // while it is walked.
  for (auto& item : lst_) CheckItem(*item);
  innerDo_flag_.store(0);
}

void PatrolTask::CheckItem(patrolItem& item) {
  int32_t expected = 0;
  if (!item.busyflag.compare_exchange_strong(expected, 1)) return;
  auto give_back = rt::MakeScopeGuard([&item] { item.busyflag.exchange(0); });
  bool due = item.lastExec == SteadyClock::time_point{} ||
             SteadyClock::now() - item.lastExec >= item.minInterval;
  if (!due) return;
  // A fault leaves lastExec as it was, so the item is due again next tick.
  dedure::DeferCatchPanic([&item] {
    item.cb(item.id, item.args);
    item.lastExec = SteadyClock::now();
  });
}

// ---- the process-wide instance ----

namespace {

// Never destroyed: the instance lives for the whole process.
std::atomic<std::shared_ptr<PatrolTask>*> g_default_patrol{nullptr};

rt::Once& DefaultPatrolOnce() {
  static auto* once = new rt::Once;
  return *once;
}

}  // namespace

bool checkDefaultPatrol() {
  if (g_default_patrol.load() != nullptr) return true;
  // Callers arriving during the creation wait for it: a slow creation is not
  // a failed one.
  DefaultPatrolOnce().Do([] {
    auto* holder = new std::shared_ptr<PatrolTask>(NewPatrolTask(PatrolTaskOptions{}));
    g_default_patrol.store(holder);
    (*holder)->CheckStart();
  });
  return g_default_patrol.load() != nullptr;
}

PatrolTask& DefaultPatrolTask() {
  if (!checkDefaultPatrol()) rt::Panic("DefaultPatrolTask创建失败!!!");
  return **g_default_patrol.load();
}

}  // namespace gotask
