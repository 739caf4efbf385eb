// The records of the group task executor: groupTaskRec, one posted task, and
// groupTaskChannel, one group with its FIFO queue of tasks, its work count and
// its status texts.
//
//   auto rec = std::make_shared<grouptask::groupTaskRec>();
//   rec->Cb = [](grouptask::groupTaskRec& r) { Use(r.Args); };
//
// A group runs at most workMaxCnt jobs at a time (1: its tasks run one after
// another in post order). Once the idle sweep has released a group
// (closeflag 1) it refuses pushes; a released record never serves another
// key.
//
// Thread safety: groupTaskChannel may be used from any thread: its counters
// are atomic, its queue and its times are guarded by its own lock. A
// groupTaskRec belongs to the poster until it is pushed and to the running
// job after it is taken; only its call stack text is read by status texts
// meanwhile, under the record's own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "dedure/syncqueue.h"
#include "rt/any.h"
#include "rt/error.h"
#include "rt/object.h"
#include "rt/time.h"

namespace grouptask {

class groupTaskRec;

// Runs a task: called with its record.
using TaskCallback = std::function<void(groupTaskRec& rec)>;

class groupTaskRec : public rt::Object {
 public:
  rt::Any groupID;  // set by the post
  rt::Error err;    // "[工作停止]请勿执行耗时操作" when taken while stopping
  rt::Any arg;
  rt::Args Args;
  rt::Any paramFunc;  // the function run by GroupTask::onTaskFuncNoArgs
  TaskCallback Cb;

  const rt::Any& GetGroupID() const { return groupID; }
  const rt::Error& GetError() const { return err; }

  // Calls Cb with the record under the fault catcher; when it returns,
  // clears CallStack, groupID, Args, Cb and err. A fault is recorded and
  // leaves the record as it was.
  void CallBack();
  // Clears groupID, err, Args, Cb and CallStack.
  void Close();

  // The poster's call stack text, shown in the group status.
  std::string CallStack() const;
  void SetCallStack(std::string stack);

  std::string TypeName() const override { return "*grouptask.groupTaskRec"; }

 private:
  mutable std::mutex stackMu_;
  std::string callStack_;  // guarded by stackMu_
};

class groupTaskChannel {
 public:
  using SteadyClock = std::chrono::steady_clock;

  // A new group: empty queue, work count 0, last activity now. `obj_cnt`
  // counts the records in existence (this one included until destroyed).
  groupTaskChannel(rt::Any key, int32_t max_queue_size, int32_t work_max,
                   std::shared_ptr<std::atomic<int32_t>> obj_cnt);
  groupTaskChannel(const groupTaskChannel&) = delete;
  groupTaskChannel& operator=(const groupTaskChannel&) = delete;
  ~groupTaskChannel();

  const rt::Any id;
  const int32_t max_queue_size;
  std::atomic<int32_t> closeflag{0};
  std::atomic<int32_t> task_current_busy_cnt{0};
  std::atomic<int32_t> currentWorkCnt{0};
  std::atomic<int32_t> workMaxCnt{1};  // 0: no limit
  std::atomic<uint32_t> push_cnt{0};
  std::atomic<int32_t> queue_size{0};
  std::atomic<int32_t> push_err_n{0};
  std::atomic<uint8_t> fixed{0};  // 1 exempts the group from the sweep
  std::atomic<uint64_t> lastGorouteId{0};

  // Appends the task. Errors: "队列[%v]被标记为不可用,请重新进行压入！" once
  // released; "队列[%v]超过堆积数量[%d]！" when max_queue_size tasks wait
  // (the record is then kept as the latest refused task).
  rt::Error push(const std::shared_ptr<groupTaskRec>& rec);
  // The oldest task, or null when the queue is empty.
  std::shared_ptr<groupTaskRec> pop();

  // Takes one unit of the work count for a new job; false when the group
  // already runs workMaxCnt jobs.
  bool tryTakeWork();
  // Gives back a unit taken for a job that never started.
  void giveBackWork();
  // Ends a job: gives back its unit; at 0 the group's last activity is now.
  void endWork();
  // Marks the start of a job on the worker with that thread number.
  void markExecStart(uint64_t goid);

  // True, and the group is marked released (closeflag 1), when it is not
  // fixed, holds no task, runs no job and has been idle more than `secs`.
  // Checked and marked under the group's lock, so a push either lands before
  // (and the group stays) or is refused.
  bool checkTryCleanup(double secs);

  // "NIL", the decimal number, the float's default text, the first 64
  // characters of a text, else "%s:%v" of type name and value cut to 64.
  std::string IDText() const;
  // Time since the latest job started while a worker drains; else 0.
  rt::Duration GetBusyDuration() const;
  bool IsAbnormal() const { return GetBusyDuration() > 10 * rt::kSecond; }
  bool HasPushFailTask() const;
  // The group status text (lines ending in "\n").
  std::string StatusString() const;
  // {"id":"…","current-work-n":"1/1","remain":0,"push-err-n":0}
  std::string String() const;

  void SetTagStr(std::string tag);

 private:
  dedure::SyncQueue dataQueue_;  // pushed and popped under mu_
  std::shared_ptr<std::atomic<int32_t>> objCnt_;

  mutable std::mutex mu_;
  rt::Time lastActivity_;             // guarded by mu_
  SteadyClock::time_point activity_;  // guarded by mu_; lastActivity_ on the steady clock
  rt::Time lastPushT_, lastPopT_, lastExecStartT_;                 // guarded by mu_
  SteadyClock::time_point execStart_;                              // guarded by mu_
  std::shared_ptr<groupTaskRec> lastPushTask_, lastPushFailTask_;  // guarded by mu_
  std::string tagstr_;                                             // guarded by mu_
};

}  // namespace grouptask
