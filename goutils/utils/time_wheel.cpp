/*
 * Runs timed tasks from a ring of slots that one thread owns. The add and remove methods build a
 * Command, Send passes it through a one-place mailbox, and the loop thread takes it and applies it
 * in Execute, while TickHandler advances the ring and hands due tasks to the run function. A
 * repeating task goes back into the ring through its aftercall right after each hand-over. The
 * wheel's state moves from new to running to ended and never back, and senders read it to learn
 * that nobody will take their command. A process-wide default wheel sits on top, created on first
 * use.
 */
#include "goutils/utils/time_wheel.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "dedure/gotask/grouptask/group_task.h"
#include "dedure/gotask/ticker.h"
#include "goutils/utils/panic_handler.h"
#include "goutils/utils/startup.h"
#include "goutils/utils/timefn.h"
#include "rt/fault.h"
#include "rt/fmt.h"
#include "rt/sync.h"

namespace utils {

namespace {

void WriteStderr(const std::string& line) {
  // Writes by length and without a format, so a percent sign in a task identifier is printed as it
  // stands.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// ---- TWTaskRec --------------------------------------------------------------

void TWTaskRec::DoTask() {
  auto body = [this] {
    // A repeating task is put back right after its hand-over, possibly before its callback has
    // answered. A run that was already handed over when the callback answered false ends here
    // without calling it again.
    if (breakflag.load() == 1) return;
    if (once) {
      once();
    } else if (repeat) {
      if (!repeat()) breakflag.store(1);
    }
  };
  // With catching off, an exception from the callback leaves DoTask; on the detached thread of
  // Func_ExecTask_ASync that ends the process.
  if (PanicCatching()) {
    PanicHandler(body);
  } else {
    body();
  }
}

std::string TWTaskRec::String() const { return rt::ToString(id); }

void Func_ExecTask_ASync(const TWTaskRecPtr& task) {
  // The lambda holds its own reference to the record, so the run can finish after the wheel has
  // dropped the task or has itself gone.
  std::thread([task] { task->DoTask(); }).detach();
}

void Func_ExecTask_GroupSync(const TWTaskRecPtr& task) {
  grouptask::GroupTask& gt = grouptask::DefaultGroupTask();
  rt::Error err = gt.PostTaskFunc(task->id, [task] { task->DoTask(); });
  // A refused post is reported but not raised, so TickHandler goes on to aftercall and a repeating
  // task gets its next turn.
  if (err) {
    WriteStderr(rt::Sprintf("[%s]投递异步任务到组[%v]出现异常:%s, 任务未被执行!\n", NowString(),
                            task->id, err.Message()));
  }
}

// ---- Free functions ---------------------------------------------------------

TWSlot CalcuTWSlot(int64_t slotIdx, int64_t slotNum, const rt::Time& now, const rt::Time& due,
                   rt::Duration tick) {
  if (slotNum <= 0) rt::Panic("time wheel: slot count must be at least 1");
  if (tick <= rt::Duration::zero()) rt::Panic("time wheel: tick must be positive");
  if (due.Before(now)) {
    rt::Panic(rt::Sprintf("next_t(%s) must after now time(%s)", due, now));
  }
  // Example: slot 5 of 8, tick 100 ms, due in 1250 ms. The division drops the fraction, t = 12,
  // giving slot (5 + 4) mod 8 = 1 and 12 / 8 = 1 revolution. Slot 1 comes up at the 4th tick,
  // where the count goes to 0, and the task runs at the 12th.
  const int64_t t = due.Sub(now) / tick;
  // Less than one tick away: the current slot has already been processed, so the task goes to the
  // next one instead of waiting a full turn.
  if (t == 0) return {(slotIdx + 1) % slotNum, 0};
  return {(slotIdx + t % slotNum) % slotNum, t / slotNum};
}

rt::Time NextTime(const rt::Time& start, const rt::Time& now, rt::Duration interval) {
  if (interval <= rt::Duration::zero()) rt::Panic("NextTime: interval must be positive");
  // Must come before the next test, which would answer start itself, a time that is no longer
  // ahead.
  if (now.Equal(start)) return start.Add(interval);
  if (!now.After(start)) return start;
  const rt::Duration diff = now.Sub(start);
  int64_t k = diff / interval;
  // Rounds up: with an interval of 10 s and now 25 s after start, k goes from 2 to 3 and the
  // answer is start + 30 s. At exactly 20 s there is no remainder and the answer equals now, which
  // InsertTask then moves on by one tick.
  if (diff % interval != rt::Duration::zero()) ++k;
  return start.Add(interval * k);
}

void WaitForStartOfNextSecond() {
  const rt::Time now = rt::Time::Now();
  // At 250 ms into a second this sleeps 750 ms; exactly on a second it sleeps a full one.
  std::this_thread::sleep_for(rt::kSecond - rt::Duration(now.Nanosecond()));
}

std::shared_ptr<TimeWheel> NewTWEx(rt::Duration tick, uint16_t slots, TimeWheelOptions options) {
  if (slots == 0) rt::Panic("time wheel: slot count must be at least 1");
  const rt::Duration resolution = TickResolution();
  if (tick < resolution) tick = resolution;
  // The wheel has to be owned by a shared_ptr because StartThread calls shared_from_this.
  return std::make_shared<TimeWheel>(tick, slots, std::move(options));
}

bool WaitWithTimeout::WaitFor(rt::Duration timeout) {
  // The steady clock keeps the time-out unaffected by changes of the wall clock. As the time is
  // looked at only after a sleep, the call can overrun: a poll of 100 ms and a time-out of 250 ms
  // give up at about 300 ms.
  const auto begin = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(poll_);
    if (cnt_.load() <= 0) return true;
    if (std::chrono::steady_clock::now() - begin > timeout) return false;
  }
}

// ---- TimeWheel --------------------------------------------------------------

TimeWheel::TimeWheel(rt::Duration tick, uint16_t slots, TimeWheelOptions options)
    : rollt_(tick),
      slotNum_(slots),
      options_(std::move(options)),
      ticker_(std::make_unique<gotask::Ticker>(tick > rt::Duration::zero() ? tick : rt::kSecond)),
      exec_task_cb_(std::make_shared<const TWExecTaskFunc>(Func_ExecTask_ASync)) {
  // The member initialisers run before these checks. That is why ticker_ gets one second in place
  // of a tick <= 0: construction then reaches this point and raises the wheel's own message.
  if (slots == 0) rt::Panic("time wheel: slot count must be at least 1");
  if (tick <= rt::Duration::zero()) rt::Panic("time wheel: tick must be positive");
  slots_.reserve(slots);
  for (uint16_t i = 0; i < slots; ++i) slots_.push_back(std::make_unique<DLinklist>());
}

TimeWheel::~TimeWheel() {
  std::lock_guard<std::mutex> lock(threadMu_);
  if (thread_.joinable()) {
    // The thread made by StartThread holds a reference to the wheel, so the last reference may be
    // dropped on that very thread. A thread cannot join itself, and destroying a joinable
    // std::thread would end the process, hence the detach.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

rt::Time TimeWheel::Now() const { return options_.clock ? options_.clock() : rt::Time::Now(); }

void TimeWheel::ConfigExecTaskFunc(TWExecTaskFunc fn) {
  // The function is replaced as a whole behind a shared pointer. A tick that has already copied
  // the old pointer finishes its walk with the old function.
  auto next = std::make_shared<const TWExecTaskFunc>(std::move(fn));
  std::lock_guard<std::mutex> lock(execMu_);
  exec_task_cb_ = std::move(next);
}

TWTaskRecPtr TimeWheel::NewTask(const rt::Any& id) {
  auto task = std::make_shared<TWTaskRec>();
  // fetch_add answers the value before the addition, so handles start at 1 and 0 is left to mean
  // "refused".
  task->handle = handlecnt_.fetch_add(1) + 1;
  task->id = id;
  return task;
}

bool TimeWheel::Send(Command cmd) {
  std::unique_lock<std::mutex> lock(cmdMu_);
  // The wheel's thread is the one that takes commands, so it would wait here for itself for ever;
  // a fault is raised instead.
  if (state_ == 1 && loopThread_ == std::this_thread::get_id()) {
    lock.unlock();
    rt::Panic("time wheel: a command sent from the wheel's own thread");
  }
  // The mailbox holds one command. Other senders queue here until it is empty or the wheel has
  // ended.
  senderCv_.wait(lock, [&] { return state_ == 2 || !pending_.has_value(); });
  if (state_ == 2) return false;
  pending_.emplace(std::move(cmd));
  // With one command in the mailbox at a time, commands are taken in the order of their numbers,
  // so takenSeq_ >= mine means that this one has been taken, even if later ones were taken before
  // this sender woke up.
  const uint64_t mine = ++sentSeq_;
  wheelCv_.notify_one();
  senderCv_.wait(lock, [&] { return takenSeq_ >= mine || state_ == 2; });
  // Looked at before the ended state: a command that was taken counts as sent although the wheel
  // may have ended since.
  if (takenSeq_ >= mine) return true;
  // The wheel ended before taking the command.
  if (sentSeq_ == mine) pending_.reset();
  return false;
}

uint32_t TimeWheel::SendAdd(Command cmd) {
  // Read before the command is moved away, since the move leaves cmd.task empty.
  const uint32_t handle = cmd.task->handle;
  return Send(std::move(cmd)) ? handle : 0;
}

uint32_t TimeWheel::AddTaskNextSlot(const rt::Any& id, TWOnceFunc fn) {
  // The zero time makes Execute put the task straight into the next slot, without reading the
  // clock.
  return AddTaskNextTime(id, std::move(fn), rt::Time());
}

uint32_t TimeWheel::AddTaskNextTime(const rt::Any& id, TWOnceFunc fn, const rt::Time& at) {
  Command cmd;
  cmd.kind = Cmd::kOnce;
  cmd.task = NewTask(id);
  cmd.task->once = std::move(fn);
  cmd.at = at;
  return SendAdd(std::move(cmd));
}

uint32_t TimeWheel::AddTaskInterval(const rt::Any& id, TWRepeatFunc fn, rt::Duration interval,
                                    TWStart start) {
  // Checked before NewTask, so a refused call uses up no handle. An interval equal to the tick is
  // accepted.
  if (interval < rollt_) {
    WriteStderr(rt::Sprintf("interval must be > roll time[%s]\n", rt::DurationString(rollt_)));
    return 0;
  }
  Command cmd;
  cmd.kind = Cmd::kInterval;
  cmd.task = NewTask(id);
  cmd.task->repeat = std::move(fn);
  cmd.interval = interval;
  cmd.start = start;
  return SendAdd(std::move(cmd));
}

uint32_t TimeWheel::AddTaskAfterInterval(const rt::Any& id, rt::Duration first,
                                         rt::Duration interval, TWRepeatFunc fn) {
  // Passing `first` as a Duration picks the duration case of TWStart in Execute, which adds the
  // one tick.
  return AddTaskInterval(id, std::move(fn), interval, first);
}

uint32_t TimeWheel::AddTaskFixedInterval(const rt::Any& id, rt::Duration interval,
                                         TWRepeatFunc fn) {
  if (interval < rt::kSecond || interval < rollt_) {
    WriteStderr(
        rt::Sprintf("interval must be > roll time[%s] and a second\n", rt::DurationString(rollt_)));
    return 0;
  }
  Command cmd;
  cmd.kind = Cmd::kFixedInterval;
  cmd.task = NewTask(id);
  cmd.task->repeat = std::move(fn);
  cmd.interval = interval;
  return SendAdd(std::move(cmd));
}

uint32_t TimeWheel::AddTaskEveryDayTime(const rt::Any& id, TWRepeatFunc fn, const rt::Time& at) {
  // Example: `at` is yesterday 08:00 and now is 09:00, so 25 h have passed; NextTime rounds up to
  // 48 h and the first run is tomorrow at 08:00. Later runs are counted 24 h from each hand-over.
  return AddTaskInterval(id, std::move(fn), 24 * rt::kHour, at);
}

void TimeWheel::RemoveByID(const rt::Any& id, std::shared_ptr<rt::WaitGroup> done) {
  Command cmd;
  cmd.kind = Cmd::kRemoveByID;
  cmd.id = id;
  cmd.done = done;
  // Execute calls Done for a command that was taken, this line for one that was not, so a waiter
  // is released exactly once.
  if (!Send(std::move(cmd)) && done) done->Done();
}

void TimeWheel::RemoveByHandle(uint32_t handle, std::shared_ptr<rt::WaitGroup> done) {
  Command cmd;
  cmd.kind = Cmd::kRemoveByHandle;
  cmd.handle = handle;
  cmd.done = done;
  if (!Send(std::move(cmd)) && done) done->Done();
}

void TimeWheel::RemoveByHandleAndWait(uint32_t handle) {
  auto done = std::make_shared<rt::WaitGroup>();
  // Counted before the command is sent, because the wheel may call Done before this thread gets to
  // Wait.
  done->Add(1);
  RemoveByHandle(handle, done);
  done->Wait();
}

void TimeWheel::TickForTest() {
  Command cmd;
  cmd.kind = Cmd::kTick;
  Send(std::move(cmd));
}

int64_t TimeWheel::TaskCountForTest() {
  auto count = std::make_shared<std::atomic<int64_t>>(0);
  auto finished = std::make_shared<rt::Signal>();
  Command cmd;
  cmd.kind = Cmd::kCall;
  // The slots belong to the wheel's thread, so the counting runs there. Send returns when the
  // command is taken, not when it has run, hence the separate signal before the result is read.
  cmd.call = [this, count, finished] {
    int64_t n = 0;
    for (const auto& slot : slots_) n += slot->Count();
    count->store(n);
    finished->Notify();
  };
  if (!Send(std::move(cmd))) return 0;
  finished->Wait();
  return count->load();
}

void TimeWheel::StartThread() {
  std::lock_guard<std::mutex> lock(threadMu_);
  if (thread_.joinable()) return;
  auto self = shared_from_this();
  // The thread's own reference keeps the wheel alive for as long as the loop runs, even if every
  // other owner lets go.
  thread_ = std::thread([self] { self->Start(); });
}

void TimeWheel::Stop() noexcept {
  {
    std::unique_lock<std::mutex> lock(cmdMu_);
    if (state_ == 0) {
      // Never started: end it here, so a later Start returns at once.
      state_ = 2;
      lock.unlock();
      senderCv_.notify_all();
      cw_.Notify();
    } else if (state_ == 1 && loopThread_ == std::this_thread::get_id()) {
      // On its own thread the wheel can neither send itself a command nor join itself; the flag
      // makes the loop end once the current step is done.
      stop_now_.store(true);
      return;
    }
  }
  try {
    // If the wheel was new a moment ago, its state is now ended and this returns false at once. A
    // thread that StartThread has made but that has not yet entered Start then finds the ended
    // state, returns, and is joined below.
    Send(Command{});  // the stop command; false when the wheel has ended
  } catch (...) {
    // Send raises only for the wheel's own thread, handled above.
  }
  // The thread is moved out under the lock and joined outside it, so threadMu_ is not held during
  // the wait and, of several callers, only one joins.
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(threadMu_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
      t = std::move(thread_);
    }
  }
  if (t.joinable()) t.join();
}

void TimeWheel::WaitFor() { cw_.Wait(); }

void TimeWheel::Start() {
  {
    std::lock_guard<std::mutex> lock(cmdMu_);
    // The change from new to running happens once, under the lock, so a second Start cannot run a
    // second loop over the same slots.
    if (state_ != 0) return;
    state_ = 1;
    loopThread_ = std::this_thread::get_id();
  }
  activeflag_.store(1);
  auto run = [this] {
    if (!options_.align_start || AlignStart()) RunLoop();
  };
  // Wrapped as a whole so that a fault escaping the loop is still followed by the steps below,
  // which release the senders and the waiters.
  if (PanicCatching()) {
    PanicHandler(run);
  } else {
    run();
  }
  {
    std::lock_guard<std::mutex> lock(cmdMu_);
    // Set before the slots are emptied, so from here on Send refuses new commands and no task can
    // arrive behind the clean-up.
    state_ = 2;
    pending_.reset();  // a sender waiting for the taking sees the end
  }
  senderCv_.notify_all();
  activeflag_.store(0);
  // Clearing each node releases its task record. A callback that holds a reference to the wheel
  // would otherwise keep the wheel alive through its own slots.
  for (auto& slot : slots_) {
    while (auto node = slot->RemoveFirst()) node->Value = rt::Any();
  }
  // Comes last, so WaitFor returns only after the slots have been emptied.
  cw_.Notify();
}

bool TimeWheel::AlignStart() {
  const rt::Duration wait = options_.align_wait
                                ? options_.align_wait()
                                : rt::kSecond - rt::Duration(rt::Time::Now().Nanosecond());
  const auto until = std::chrono::steady_clock::now() + wait;
  // Commands sent meanwhile are taken at once (their senders go on) and
  // carried out when the wait ends, in the order sent, so tasks are placed
  // exactly as if they had been sent then. A stop ends the wait; the
  // commands before it are still carried out (removals and calls have
  // waiters), but no tick.
  std::vector<Command> deferred;
  bool stopped = false;
  while (!stopped) {
    std::unique_lock<std::mutex> lock(cmdMu_);
    auto ready = [&] { return pending_.has_value() || stop_now_.load(); };
    // False means the time is up with nothing pending and no stop asked for.
    if (!wheelCv_.wait_until(lock, until, ready)) break;
    if (stop_now_.load()) {
      stopped = true;
      break;
    }
    Command cmd = std::move(*pending_);
    pending_.reset();
    ++takenSeq_;
    senderCv_.notify_all();
    lock.unlock();
    if (cmd.kind == Cmd::kStop) {
      // Nothing behind the stop is taken any more; those senders are released when Start sets the
      // ended state.
      stopped = true;
    } else {
      deferred.push_back(std::move(cmd));
    }
  }
  for (Command& cmd : deferred) {
    if (cmd.kind == Cmd::kTick) {
      // TickHandler guards each hand-over itself, so it needs no PanicHandler around it here.
      if (!stopped) TickHandler();
    } else if (PanicCatching()) {
      PanicHandler([&] { Execute(cmd); });
    } else {
      Execute(cmd);
    }
    // A step just carried out may have called Stop on this thread. The remaining adds, removals
    // and calls still run, but later ticks are skipped.
    if (stop_now_.load()) stopped = true;
  }
  return !stopped;
}

void TimeWheel::RunLoop() {
  bool last_was_tick = false;
  for (;;) {
    // The command is moved into a local and run after the lock is released, so senders can post
    // the next one while this one is being carried out.
    std::optional<Command> cmd;
    bool tick = false;
    {
      std::unique_lock<std::mutex> lock(cmdMu_);
      auto ready = [&] { return pending_.has_value() || stop_now_.load(); };
      if (options_.manual_ticks) {
        wheelCv_.wait(lock, ready);
      } else {
        wheelCv_.wait_until(lock, ticker_->Next(), ready);
      }
      if (stop_now_.load()) return;
      // When both a tick and a command are ready they take turns, so a walk
      // slower than the tick does not starve the senders, nor they the ticks.
      const bool prefer_command = last_was_tick && pending_.has_value();
      // The order of the tests matters: TakeDue is not called when it is a command's turn or when
      // ticks are manual, so the ticker is left untouched in those cases.
      if (!prefer_command && !options_.manual_ticks && ticker_->TakeDue()) {
        tick = true;
      } else if (pending_.has_value()) {
        cmd = std::move(pending_);
        // Moving from an optional leaves it engaged, so without the reset has_value() would stay
        // true and the emptied command would be taken again.
        pending_.reset();
        ++takenSeq_;
        senderCv_.notify_all();
      }
    }
    last_was_tick = tick;
    if (tick) {
      TickHandler();
    } else if (cmd) {
      if (cmd->kind == Cmd::kStop) return;
      if (cmd->kind == Cmd::kTick) {
        TickHandler();
      } else if (PanicCatching()) {
        PanicHandler([&] { Execute(*cmd); });
      } else {
        Execute(*cmd);
      }
    }
    if (stop_now_.load()) return;
  }
}

void TimeWheel::InsertTask(const TWTaskRecPtr& task, rt::Time due) {
  // Read once, so that the test, the moved due time and the slot all use the same instant;
  // CalcuTWSlot raises a fault for a due time before now.
  const rt::Time now = Now();
  if (!due.After(now)) {
    const rt::Time next = now.Add(rollt_);
    WriteStderr(rt::Sprintf(
        "[时间轮]插入任务时间(%s)比当前时(%s)间更早, 自动往后到下一个时间点触发(%s)\r\n",
        DateTimeString3(due), DateTimeString3(now), DateTimeString3(next)));
    due = next;
  }
  TWSlot s = CalcuTWSlot(slotIdx_, slotNum_, now, due, rollt_);
  // A task placed in the current slot by a command (not by the walk of this
  // slot) is first reached one whole revolution later.
  if (s.slot == slotIdx_ && s.revolutions > 0 && walking_ != s.slot) --s.revolutions;
  // Example with 8 slots, current slot 5 and t = 8: the result is slot 5 with 1 revolution. From a
  // command, slot 5 is next reached 8 ticks later, so the count must be 0. From the walk of slot
  // 5, the appended task is met again in the same walk, which uses up the 1, and it too runs 8
  // ticks later.
  task->n = s.revolutions;
  task->info_idx = s.slot;
  slots_[static_cast<size_t>(s.slot)]->AppendValue(rt::Any(task));
}

// Runs on the wheel's thread between ticks, so it can change the slots without a lock and no walk
// is under way.
void TimeWheel::Execute(Command& cmd) {
  switch (cmd.kind) {
    case Cmd::kOnce: {
      if (cmd.at.IsZero()) {
        const int64_t next = (slotIdx_ + 1) % slotNum_;
        cmd.task->n = 0;
        cmd.task->info_idx = next;
        slots_[static_cast<size_t>(next)]->AppendValue(rt::Any(cmd.task));
      } else {
        InsertTask(cmd.task, cmd.at);
      }
      break;
    }
    case Cmd::kInterval: {
      const rt::Time now = Now();
      const rt::Duration interval = cmd.interval;
      rt::Time first;
      if (const auto* d = std::get_if<rt::Duration>(&cmd.start)) {
        first = now.Add(rollt_).Add(*d);
      } else {
        const rt::Time& s = std::get<rt::Time>(cmd.start);
        if (s.IsZero() || TimeIsUnixZero(s)) {
          first = now.Add(interval);
        } else if (s.After(now)) {
          first = s;
        } else {
          first = NextTime(s, now, interval);
        }
      }
      // The wheel and the task come in as arguments and only the interval is captured, so the
      // record holds no reference to itself.
      cmd.task->aftercall = [interval](TimeWheel& wheel, const TWTaskRecPtr& task) {
        // The flag may still be 0 here because the callback runs elsewhere and has not answered
        // yet. The task then goes back once more; at its next hand-over DoTask does nothing and
        // this test drops it.
        if (wheel.Active() && task->breakflag.load() == 0) {
          wheel.InsertTask(task, wheel.Now().Add(interval));
        }
      };
      InsertTask(cmd.task, first);
      break;
    }
    case Cmd::kFixedInterval: {
      const rt::Duration interval = cmd.interval;
      cmd.task->aftercall = [interval](TimeWheel& wheel, const TWTaskRecPtr& task) {
        if (wheel.Active() && task->breakflag.load() == 0) {
          // The next time is worked out from a point ahead of now by the larger of the two: 1 s
          // for a 100 ms tick, 5 s for a 5 s tick.
          const rt::Duration ahead = std::max(wheel.rollt_, rt::kSecond);
          wheel.InsertTask(task, FixintervalOffsetTime(wheel.Now().Add(ahead), interval, 1));
        }
      };
      InsertTask(cmd.task, FixintervalOffsetTime(Now().Add(rollt_), interval, 1));
      break;
    }
    case Cmd::kRemoveByID: {
      const rt::Any id = cmd.id;
      RemoveWhere([&id](const TWTaskRec& t) { return t.id == id; });
      if (cmd.done) cmd.done->Done();
      break;
    }
    case Cmd::kRemoveByHandle: {
      const uint32_t handle = cmd.handle;
      RemoveWhere([handle](const TWTaskRec& t) { return t.handle == handle; });
      if (cmd.done) cmd.done->Done();
      break;
    }
    case Cmd::kCall:
      if (cmd.call) cmd.call();
      break;
    case Cmd::kStop:
    case Cmd::kTick:
      break;  // handled by the loop
  }
}

// Looks at every task in every slot, as nothing maps an identifier or a handle to its node; the
// cost grows with the number of waiting tasks.
void TimeWheel::RemoveWhere(const std::function<bool(const TWTaskRec&)>& match) {
  for (auto& slot : slots_) {
    DLinkNodePtr cur = slot->Head()->Next();
    while (cur && cur != slot->Tail()) {
      // Fetched before the removal, so the walk does not depend on the links of a node that has
      // been taken out.
      DLinkNodePtr next = cur->Next();
      auto task = cur->Value.As<TWTaskRec>();
      if (task && match(*task)) {
        slot->Remove(cur);
        cur->Value = rt::Any();
      }
      cur = next;
    }
  }
}

void TimeWheel::TickHandler() {
  // The index moves before the walk, so between ticks slotIdx_ names the slot processed last,
  // which is what CalcuTWSlot counts from.
  slotIdx_ = static_cast<uint16_t>((slotIdx_ + 1) % slotNum_);
  walking_ = slotIdx_;
  std::shared_ptr<const TWExecTaskFunc> exec;
  {
    std::lock_guard<std::mutex> lock(execMu_);
    // Only the pointer is copied under the lock; calling the function with execMu_ held would
    // block ConfigExecTaskFunc for the whole walk.
    exec = exec_task_cb_;
  }
  DLinklist& slot = *slots_[slotIdx_];
  DLinkNodePtr cur = slot.Head()->Next();
  while (cur && cur != slot.Tail()) {
    auto task = cur->Value.As<TWTaskRec>();
    if (task && task->n > 0) {
      // Not due yet: each visit of the slot uses up one revolution, and the task stays where it
      // is.
      --task->n;
      cur = cur->Next();
      continue;
    }
    // Due: take it out, hand it over, then let a repeating task put itself
    // back. The walk goes on from the predecessor, so tasks appended to this
    // slot meanwhile are visited too.
    DLinkNodePtr pre = cur->Pre();
    slot.Remove(cur);
    cur->Value = rt::Any();
    if (task) {
      if (*exec) {
        // Hand-over and aftercall are guarded separately, so with catching on, a fault in the run
        // function does not cost a repeating task its place in the wheel.
        if (PanicCatching()) {
          PanicHandler([&] { (*exec)(task); });
        } else {
          (*exec)(task);
        }
      }
      if (task->aftercall) {
        if (PanicCatching()) {
          PanicHandler([&] { task->aftercall(*this, task); });
        } else {
          task->aftercall(*this, task);
        }
      }
    }
    // Example: the slot holds A (n = 0, repeating) and B (n = 2). A is taken out and appended
    // behind B with n = 1; the walk goes on from the head to B (now 1) and then to A (now 0).
    cur = pre->Next();
  }
  // Back to -1, so that InsertTask treats later commands for this slot as coming from outside a
  // walk.
  walking_ = -1;
}

// ---- The default wheel ------------------------------------------------------

namespace {

rt::Once& DefaultTWOnce() {
  // Allocated and never freed, so it can still be used while static objects are destroyed at exit.
  static auto* once = new rt::Once;
  return *once;
}

std::atomic<TimeWheel*>& DefaultTWPtr() {
  static std::atomic<TimeWheel*> ptr{nullptr};
  return ptr;
}

}  // namespace

void checkDefaultTimeWheel() {
  if (DefaultTWPtr().load() != nullptr) return;
  // Callers arriving during the creation wait for it: a slow creation is not
  // a failed one.
  DefaultTWOnce().Do([] {
    // One revolution takes 1024 × 100 ms = 102.4 s. A task due in exactly 10 minutes is 6000 ticks
    // away: 5 revolutions and 880 slots on.
    auto tw = NewTWEx(100 * rt::kMillisecond, 1024);
    // Set before the thread starts, so no task of this wheel goes through the default
    // detached-thread function.
    tw->ConfigExecTaskFunc(Func_ExecTask_GroupSync);
    tw->StartThread();
    // Kept for the whole process; never stopped or destroyed.
    static auto* holder = new std::shared_ptr<TimeWheel>(tw);
    // Published last: a caller that sees the pointer on the quick path gets a wheel that is
    // configured and started.
    DefaultTWPtr().store(holder->get());
  });
  if (DefaultTWPtr().load() == nullptr) rt::Panic("defaultTW");
}

TimeWheel& DefaultTimeWheel() {
  checkDefaultTimeWheel();
  return *DefaultTWPtr().load();
}

bool AddTaskInterval(const rt::Any& id, TWRepeatFunc fn, rt::Duration interval, TWStart start) {
  return DefaultTimeWheel().AddTaskInterval(id, std::move(fn), interval, start) != 0;
}

bool AddTaskAfterInterval(const rt::Any& id, rt::Duration first, rt::Duration interval,
                          TWRepeatFunc fn) {
  return DefaultTimeWheel().AddTaskAfterInterval(id, first, interval, std::move(fn)) != 0;
}

bool AddTaskFxiedInterval(const rt::Any& id, rt::Duration interval, TWRepeatFunc fn) {
  return DefaultTimeWheel().AddTaskFixedInterval(id, interval, std::move(fn)) != 0;
}

uint32_t AfterExecute(const rt::Any& id, rt::Duration delay, TWOnceFunc fn) {
  TimeWheel& tw = DefaultTimeWheel();
  // The time is fixed here, but the task is placed when the wheel carries out the command. If a
  // new wheel still has 700 ms of its aligned start to wait, a delay of 200 ms has passed by then
  // and InsertTask moves the task to one tick after that.
  return tw.AddTaskNextTime(id, std::move(fn), rt::Time::Now().Add(delay));
}

}  // namespace utils
