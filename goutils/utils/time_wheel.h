// TimeWheel: a hashed timing wheel that runs timed tasks once at a time,
// repeatedly at an interval after each hand-over, or repeatedly at whole
// multiples of an interval (aligned on the Unix epoch). A ring of slots, each
// a list of tasks, is advanced one slot per tick by the wheel's own thread,
// which hands the tasks that fall due to a run function (exec_task_cb). Every
// change (add, remove, stop) is a command that the wheel's thread takes one
// at a time; a sender waits until the thread has taken its command (a
// rendezvous), so the slots need no lock.
//
// Main types: TimeWheel, TWTaskRec (one task), WaitWithTimeout (a counter a
// thread waits on with a time-out). The default wheel (100 ms tick, 1024
// slots) hands its due tasks to grouptask::DefaultGroupTask() keyed by the
// task identifier, so runs of one identifier never overlap; reach it with
// the package functions AddTaskInterval, AddTaskAfterInterval,
// AddTaskFxiedInterval and AfterExecute.
//
//   utils::AfterExecute("ping-7", 5 * rt::kSecond, [] { SendPing(); });
//   auto tw = utils::NewTWEx(10 * rt::kMillisecond, 64);  tw->StartThread();  ...  tw->Stop();
//
// Thread safety: every method may be called from any thread except where a
// comment says otherwise. Callbacks run on the threads exec_task_cb chooses,
// never on the wheel's thread; a callback may add and remove tasks of any
// wheel. Code that runs on the wheel's own thread (exec_task_cb itself,
// aftercall) must not send commands to its own wheel (that raises a fault).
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
#include <variant>
#include <vector>

#include "goutils/utils/dlinklist.h"
#include "rt/any.h"
#include "rt/object.h"
#include "rt/sync.h"
#include "rt/time.h"

namespace gotask {
class Ticker;
}  // namespace gotask

namespace utils {

class TimeWheel;
class TWTaskRec;
using TWTaskRecPtr = std::shared_ptr<TWTaskRec>;

// A one-off task's callback.
using TWOnceFunc = std::function<void()>;
// A repeating task's callback: true to go on, false to stop.
using TWRepeatFunc = std::function<bool()>;
// How a due task is run (the wheel's exec_task_cb). Called on the wheel's
// thread; it should hand the task to another thread quickly.
using TWExecTaskFunc = std::function<void(const TWTaskRecPtr& task)>;
// The first run of an interval task: at a time, or a duration after one tick
// from now.
using TWStart = std::variant<rt::Time, rt::Duration>;

// One timed task. The wheel owns it from its insertion until it runs or is
// removed; a repeating task is the same record throughout, moved from slot
// to slot. Only `breakflag` is touched by other threads.
class TWTaskRec : public rt::Object {
 public:
  // The step that puts a repeating task back into its wheel; runs on the
  // wheel's thread right after the task has been handed over.
  using AfterCall = std::function<void(TimeWheel& wheel, const TWTaskRecPtr& task)>;

  uint32_t handle = 0;            // returned to the adder
  rt::Any id;                     // the identifier; the default wheel's group key
  int64_t n = 0;                  // revolutions left before the task runs
  TWOnceFunc once;                // set for one-off tasks
  TWRepeatFunc repeat;            // set for repeating tasks
  AfterCall aftercall;            // set for repeating tasks
  int64_t info_idx = 0;           // the slot the task was put into
  std::atomic<int> breakflag{0};  // 1 once the callback has answered false

  // Calls the callback unless breakflag is 1; a repeating callback answering
  // false sets breakflag. While fault catching is on (PanicCatching) a fault
  // in the callback is dumped and stopped here.
  void DoTask();
  // The identifier in its "%v" form.
  std::string String() const override;
  std::string TypeName() const override { return "TWTaskRec"; }
};

// Run functions for exec_task_cb.
// Runs DoTask of the task on a new (detached) thread.
void Func_ExecTask_ASync(const TWTaskRecPtr& task);
// Posts DoTask of the task to grouptask::DefaultGroupTask() under the task's
// id. When the default group task cannot be had this raises the fault
// "DefaultWorkers创建失败!!!"; a refused post is reported on standard error
// ("[%s]投递异步任务到组[%v]出现异常:%s, 任务未被执行!") and that run is skipped.
void Func_ExecTask_GroupSync(const TWTaskRecPtr& task);

// Seams of a wheel; the defaults are the production behaviour.
struct TimeWheelOptions {
  // The wall clock due times are placed by; null means rt::Time::Now.
  std::function<rt::Time()> clock;
  // Start first waits until the next whole second of the wall clock.
  bool align_start = true;
  // No timer: ticks come only from TickForTest (deterministic tests).
  bool manual_ticks = false;
  // How long the aligned start waits; null: until the next whole second.
  std::function<rt::Duration()> align_wait;
};

class TimeWheel : public std::enable_shared_from_this<TimeWheel> {
 public:
  // Use NewTWEx. REQUIRES: tick > 0, slots >= 1 (checked there).
  TimeWheel(rt::Duration tick, uint16_t slots, TimeWheelOptions options);
  TimeWheel(const TimeWheel&) = delete;
  TimeWheel& operator=(const TimeWheel&) = delete;
  ~TimeWheel();

  // Replaces how due tasks are run (Func_ExecTask_ASync by default).
  void ConfigExecTaskFunc(TWExecTaskFunc fn);

  // The wheel's thread body: marks the wheel active, waits until the next
  // whole second (align_start; commands sent meanwhile are taken at once and
  // carried out when that wait ends, a stop ends it at once), then takes
  // ticks and commands until the stop command; tasks still in the slots are
  // dropped. A wheel runs once: Start
  // on a wheel that has run (or was stopped before it started) returns at once.
  void Start();
  // Runs Start on a thread owned by the wheel (joined by Stop).
  void StartThread();

  // Each add takes the next handle, sends its command and returns the handle
  // once the wheel's thread has taken the command (it is carried out right
  // after); 0 when refused (an interval below the tick, see below) or when
  // the wheel's thread has ended. A command sent before the thread has
  // started waits for it.
  // Once, at the next tick.
  uint32_t AddTaskNextSlot(const rt::Any& id, TWOnceFunc fn);
  // Once at the time; a zero time means the next tick; a time not after now
  // is moved to the next tick with a line on standard error.
  uint32_t AddTaskNextTime(const rt::Any& id, TWOnceFunc fn, const rt::Time& at);
  // Repeating every interval after each hand-over. The first run: for a
  // duration d at now + tick + d; for a time S at now + interval when S is
  // the zero time or not after the Unix epoch, S when S is after now, else
  // NextTime(S, now, interval). An interval below the tick is refused with
  // "interval must be > roll time[<tick>]" on standard error.
  uint32_t AddTaskInterval(const rt::Any& id, TWRepeatFunc fn, rt::Duration interval,
                           TWStart start);
  // Repeating; first run one tick plus `first` from now. Refused as above.
  uint32_t AddTaskAfterInterval(const rt::Any& id, rt::Duration first, rt::Duration interval,
                                TWRepeatFunc fn);
  // Repeating at whole multiples of the interval's seconds since the Unix
  // epoch. An interval below 1 s or below the tick is refused with
  // "interval must be > roll time[<tick>] and a second" on standard error.
  uint32_t AddTaskFixedInterval(const rt::Any& id, rt::Duration interval, TWRepeatFunc fn);
  // Repeating every 24 h, first at `at` or its next daily recurrence.
  uint32_t AddTaskEveryDayTime(const rt::Any& id, TWRepeatFunc fn, const rt::Time& at);

  // Remove every task whose id equals `id` (same kind and value) / the task
  // with the handle. `done`, when given, gets one Done() after the removal
  // has been carried out (also when the wheel has ended and nothing was
  // there to remove). A task already handed over still runs that once.
  void RemoveByID(const rt::Any& id, std::shared_ptr<rt::WaitGroup> done = nullptr);
  void RemoveByHandle(uint32_t handle, std::shared_ptr<rt::WaitGroup> done = nullptr);
  // Removal by handle that returns once it has been carried out.
  void RemoveByHandleAndWait(uint32_t handle);

  // Sends the stop command and, when the wheel runs on its own thread
  // (StartThread), joins it. Safe from any thread, the wheel's own included
  // (then the loop ends after the current step), and on a wheel that never
  // started or has ended.
  void Stop() noexcept;
  // Waits until the wheel's thread has ended (or the wheel was stopped
  // before it started).
  void WaitFor();

  rt::Duration RollTime() const { return rollt_; }
  uint16_t SlotNum() const { return slotNum_; }
  // True while the wheel's thread runs.
  bool Active() const { return activeflag_.load() == 1; }

  // With manual_ticks: sends one tick through the command queue. Returns once
  // the wheel's thread has taken it; the next command is taken only after
  // the tick's walk.
  void TickForTest();
  // How many tasks wait in the slots (carried out as a command).
  int64_t TaskCountForTest();

 private:
  enum class Cmd {
    kOnce,
    kInterval,
    kFixedInterval,
    kRemoveByID,
    kRemoveByHandle,
    kStop,
    kTick,
    kCall
  };
  struct Command {
    Cmd kind = Cmd::kStop;
    TWTaskRecPtr task;                     // kOnce, kInterval, kFixedInterval
    rt::Time at;                           // kOnce
    rt::Duration interval{};               // kInterval, kFixedInterval
    TWStart start = rt::Duration::zero();  // kInterval
    rt::Any id;                            // kRemoveByID
    uint32_t handle = 0;                   // kRemoveByHandle
    std::shared_ptr<rt::WaitGroup> done;   // removals
    std::function<void()> call;            // kCall
  };

  rt::Time Now() const;
  TWTaskRecPtr NewTask(const rt::Any& id);
  // Sends a command and waits until the wheel's thread has taken it; false
  // when the wheel's thread has ended (the command was not taken).
  bool Send(Command cmd);
  uint32_t SendAdd(Command cmd);
  void Execute(Command& cmd);
  // Waits for the next whole second of the wall clock, taking the commands
  // sent meanwhile without making their senders wait and carrying them out
  // at its end; false when a stop came first.
  bool AlignStart();
  void RunLoop();
  void TickHandler();
  void InsertTask(const TWTaskRecPtr& task, rt::Time due);
  void RemoveWhere(const std::function<bool(const TWTaskRec&)>& match);

  const rt::Duration rollt_;
  const uint16_t slotNum_;
  const TimeWheelOptions options_;
  std::atomic<uint32_t> handlecnt_{0};
  std::atomic<uint8_t> activeflag_{0};
  std::atomic<bool> stop_now_{false};  // Stop from the wheel's own thread
  rt::Signal cw_;                      // set when the wheel's thread has ended

  // Touched by the wheel's thread only (made with the wheel).
  std::unique_ptr<gotask::Ticker> ticker_;  // ticks from the wheel's creation
  uint16_t slotIdx_ = 0;
  int64_t walking_ = -1;  // the slot being walked by a tick, else -1
  std::vector<std::unique_ptr<DLinklist>> slots_;

  mutable std::mutex execMu_;
  std::shared_ptr<const TWExecTaskFunc> exec_task_cb_;  // guarded by execMu_

  // The rendezvous command queue.
  std::mutex cmdMu_;
  std::condition_variable wheelCv_;   // the wheel's thread waits for a command
  std::condition_variable senderCv_;  // senders wait for the slot and for the taking
  std::optional<Command> pending_;    // guarded by cmdMu_
  uint64_t sentSeq_ = 0;              // guarded by cmdMu_
  uint64_t takenSeq_ = 0;             // guarded by cmdMu_
  int state_ = 0;                     // guarded by cmdMu_: 0 new, 1 running, 2 ended
  std::thread::id loopThread_;        // guarded by cmdMu_

  std::mutex threadMu_;
  std::thread thread_;  // guarded by threadMu_; set by StartThread
};

// A wheel with `slots` slots and a tick raised to TickResolution() when it is
// smaller; exec_task_cb is Func_ExecTask_ASync. Its thread is not started
// (run Start on a thread, or StartThread). Raises a fault for 0 slots.
std::shared_ptr<TimeWheel> NewTWEx(rt::Duration tick, uint16_t slots,
                                   TimeWheelOptions options = {});

// (slot, revolutions) for a task due at `due` on a wheel of `slotNum` slots
// whose latest tick processed slot `slotIdx`: t = whole ticks in due − now;
// t = 0 gives (slotIdx + 1 mod N, 0), else (slotIdx + t mod N, t div N).
// Raises the fault "next_t(%s) must after now time(%s)" when due is before
// now, and a fault for a tick <= 0 or 0 slots.
struct TWSlot {
  int64_t slot = 0;
  int64_t revolutions = 0;
};
TWSlot CalcuTWSlot(int64_t slotIdx, int64_t slotNum, const rt::Time& now, const rt::Time& due,
                   rt::Duration tick);

// The first start + k·interval (k >= 0) not before now; start + interval
// when now equals start. Raises a fault for an interval <= 0.
rt::Time NextTime(const rt::Time& start, const rt::Time& now, rt::Duration interval);

// Sleeps until the next whole second of the wall clock.
void WaitForStartOfNextSecond();

// ---- The default wheel ------------------------------------------------------

// Makes the default wheel on first use: NewTWEx(100 ms, 1024), run function
// Func_ExecTask_GroupSync, its thread started. A caller that finds another
// caller making it waits until that creation has ended and raises the fault
// "defaultTW" when it failed (it is not tried again).
void checkDefaultTimeWheel();
// The default wheel (made on first use, never stopped or destroyed).
TimeWheel& DefaultTimeWheel();

// The default wheel's operations of the same kind; false when the wheel
// refused the interval (the refusal line is on standard error), else true.
bool AddTaskInterval(const rt::Any& id, TWRepeatFunc fn, rt::Duration interval, TWStart start);
bool AddTaskAfterInterval(const rt::Any& id, rt::Duration first, rt::Duration interval,
                          TWRepeatFunc fn);
bool AddTaskFxiedInterval(const rt::Any& id, rt::Duration interval, TWRepeatFunc fn);
// Runs fn once, `delay` from now, on the default wheel; answers the handle.
uint32_t AfterExecute(const rt::Any& id, rt::Duration delay, TWOnceFunc fn);

// ---- WaitWithTimeout ----------------------------------------------------------

// A counter a thread can wait on with a time-out, polling it.
//
//   utils::WaitWithTimeout w;  w.Add(1);  Post([&] { Work(); w.Done(); });
//   bool finished = w.WaitFor(5 * rt::kSecond);
class WaitWithTimeout {
 public:
  // `poll` is the sleep between checks (100 ms in production).
  explicit WaitWithTimeout(rt::Duration poll = 100 * rt::kMillisecond) : poll_(poll) {}

  void Add(int32_t n) { cnt_.fetch_add(n); }
  void Done() { cnt_.fetch_sub(1); }
  int32_t Count() const { return cnt_.load(); }
  // Repeats: sleep one poll; true when the count is <= 0; false when more
  // than `timeout` has passed since the call began. The count is checked
  // before the time, the first time after the first poll.
  bool WaitFor(rt::Duration timeout);

 private:
  const rt::Duration poll_;
  std::atomic<int32_t> cnt_{0};
};

}  // namespace utils
