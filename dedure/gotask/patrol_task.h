// PatrolTask: periodic callbacks run on one thread of their own.
//
// Each registered item has a key (any value usable as a key: texts, objects),
// a minimum interval, a callback and an argument list. A tick every 100 ms
// walks the items in registration order and calls each one whose interval has
// passed since the end of its last run (an item first runs one interval after
// it was added; interval 0 runs it at every tick). Adding, removing and one-off
// calls reach the thread as commands through a bounded queue, so only the
// patrol thread touches the item list.
//
//   gotask::DefaultPatrolTask().AddTask("plug-1", 10 * rt::kSecond, Flush, {});
//   gotask::DefaultPatrolTask().DelTask("plug-1");
//
// A command is a list whose first element is an integer code:
//   0 key, interval, callback, argument list: add, or replace (keeping place
//     and last run);  1 key: remove the first item with the key;
//   10 key, callback, argument list: call once;  11 function of one value,
//     value: call once.
// Other codes, and empty commands, are ignored.
//
// Faults: an item callback that faults is recorded (fault records) and is due
// again at the next tick. A fault in a command callback (10, 11), or a command
// lacking the elements its code needs, ends the patrol thread after it is
// recorded; items and queued commands are kept until CheckStart runs again.
//
// Thread safety: every method may be called from any thread; callbacks run on
// the patrol thread one after another.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "rt/any.h"
#include "rt/error.h"
#include "rt/object.h"
#include "rt/sync.h"
#include "rt/time.h"

namespace gotask {

// An item's callback: its key and the argument list given at registration.
using patrolcb = std::function<void(const rt::Any& id, const rt::Args& args)>;
// The callback as a value inside a command (codes 0 and 10).
using PatrolCbFunc = rt::Func<void(const rt::Any&, const rt::Args&)>;
// The function of command 11.
using PatrolValueFunc = rt::Func<void(const rt::Any&)>;

// Command codes.
inline constexpr int kPatrolCmdAdd = 0;
inline constexpr int kPatrolCmdDel = 1;
inline constexpr int kPatrolCmdCall = 10;
inline constexpr int kPatrolCmdCallValue = 11;

// Sizes and timings; the defaults are those of DefaultPatrolTask.
struct PatrolTaskOptions {
  rt::Duration tick = 100 * rt::kMillisecond;
  rt::Duration timeout = rt::kSecond;  // how long a command push waits for room
  size_t queue_size = 1024;            // command queue entries
  size_t list_capacity = 1024;         // room reserved in the item list
};

class PatrolTask : public std::enable_shared_from_this<PatrolTask> {
 public:
  // Use NewPatrolTask.
  explicit PatrolTask(PatrolTaskOptions options);
  PatrolTask(const PatrolTask&) = delete;
  PatrolTask& operator=(const PatrolTask&) = delete;
  ~PatrolTask();

  // Starts the patrol thread unless one runs.
  void CheckStart();

  // Asks the patrol thread to leave after its current command or pass and
  // joins it; items and queued commands are kept for the next CheckStart.
  // Called from the patrol thread itself it only asks.
  void Stop() noexcept;

  // Pushes command 0: add the item, or replace the interval, callback and
  // arguments of the item with that key (its place and last run are kept).
  rt::Error AddTask(rt::Any key, rt::Duration interval, patrolcb cb, rt::Args args = {});
  // Pushes command 1: remove the first item with the key.
  rt::Error DelTask(rt::Any key);

  // Queues a command, waiting at most the push timeout for room; then the
  // error "PatrolTask:push cmd chan timeout!" and the command is dropped.
  // Success means queued, not yet processed.
  rt::Error innerPushCmd(rt::Args command);

  // True while a patrol thread runs (startFlag).
  bool IsRunning() const { return startFlag_.load() == 1; }
  // True while a pass over the items runs (innerDo_flag).
  bool InPass() const { return innerDo_flag_.load() == 1; }
  // Start time of the latest pass (lastDo_t); the zero time before the first.
  rt::Time LastPassTime() const;
  // Passes run so far.
  uint64_t PassCount() const { return passCount_.load(); }

 private:
  struct patrolItem {
    std::atomic<int32_t> busyflag{0};
    rt::Any id;
    rt::Duration minInterval{};
    patrolcb cb;
    rt::Args args;
    std::chrono::steady_clock::time_point lastExec{};  // end of the latest run
  };

  // The thread body; a fault escaping the loop ends the thread.
  void Loop();
  void ProcessCmd(const rt::Args& cmd);
  void RunPass();
  void CheckItem(patrolItem& item);

  const PatrolTaskOptions options_;
  std::atomic<int32_t> startFlag_{0};
  std::atomic<int8_t> innerDo_flag_{0};
  std::atomic<uint64_t> passCount_{0};
  std::atomic<bool> stop_{false};
  rt::BoundedQueue<rt::Args> cmdChan_;
  std::vector<std::shared_ptr<patrolItem>> lst_;  // patrol thread only

  mutable std::mutex lastDoMu_;
  rt::Time lastDo_t_;  // guarded by lastDoMu_

  std::mutex threadMu_;
  std::thread thread_;  // guarded by threadMu_
};

// A stopped patrol task.
std::shared_ptr<PatrolTask> NewPatrolTask(PatrolTaskOptions options = {});

// Makes DefaultPatrolTask on first use (tick 100 ms, 1 s push timeout, 1024
// commands) and starts it; reports whether it exists. A caller that finds
// another caller making it waits until that creation has ended; false only
// when the creation failed (it is not tried again).
bool checkDefaultPatrol();

// The process-wide patrol task, made and started on first use, never
// destroyed. Raises the fault "DefaultPatrolTask创建失败!!!" when it cannot be
// had.
PatrolTask& DefaultPatrolTask();

}  // namespace gotask
