/*
 * Implements a task record and the channel that queues such records for one key, limiting both the
 * backlog and the number of concurrent workers. push and pop move records under mu_; tryTakeWork
 * claims a worker slot, and endWork returns it and stamps the time when the last one ends.
 * checkTryCleanup measures idleness from that stamp and sets closeflag under the mutex that push
 * holds while testing it, so an accepted task is not stranded by a cleanup.
 */
#include "dedure/gotask/grouptask/group_channel.h"

#include <cstdio>

#include "dedure/panic_record.h"
#include "dedure/text.h"
#include "dedure/timeconv.h"
#include "rt/fmt.h"

namespace grouptask {

// ---- groupTaskRec ----

void groupTaskRec::CallBack() {
  // Cb receives the record itself, so its fields can be dropped only after it returns. When the
  // catcher answers false they are left as they were.
  if (!dedure::DeferCatchPanic([this] { Cb(*this); })) return;
  SetCallStack({});
  groupID = rt::Any();
  Args.clear();
  Cb = nullptr;
  err = rt::Error();
}

// Drops the same fields as CallBack but without running Cb, which frees whatever the function and
// its arguments hold.
void groupTaskRec::Close() {
  groupID = rt::Any();
  err = rt::Error();
  Args.clear();
  Cb = nullptr;
  SetCallStack({});
}

std::string groupTaskRec::CallStack() const {
  // Answers a copy under the lock, because a status call may read the stack while a worker clears
  // it.
  std::lock_guard lock(stackMu_);
  return callStack_;
}

void groupTaskRec::SetCallStack(std::string stack) {
  std::lock_guard lock(stackMu_);
  callStack_ = std::move(stack);
}

// ---- groupTaskChannel ----

groupTaskChannel::groupTaskChannel(rt::Any key, int32_t max_queue, int32_t work_max,
                                   std::shared_ptr<std::atomic<int32_t>> obj_cnt)
    : id(std::move(key)),
      max_queue_size(max_queue),
      workMaxCnt(work_max),
      objCnt_(std::move(obj_cnt)),
      lastActivity_(rt::Time::Now()),
      activity_(SteadyClock::now()) {
  // Counts live channels; the destructor takes this one off again. Shared ownership keeps the
  // counter valid for a channel that outlives its maker.
  objCnt_->fetch_add(1);
}

groupTaskChannel::~groupTaskChannel() { objCnt_->fetch_sub(1); }

rt::Error groupTaskChannel::push(const std::shared_ptr<groupTaskRec>& rec) {
  std::lock_guard lock(mu_);
  if (closeflag.load() == 1) {
    push_err_n.fetch_add(1);
    return rt::Errorf("队列[%v]被标记为不可用,请重新进行压入！", id);
  }
  // Pushes are serialised by mu_ and takes only shrink the queue, so the
  // limit check and the append cannot be overtaken.
  if (queue_size.load() + 1 > max_queue_size) {
    push_err_n.fetch_add(1);
    // With a limit of 3 and 3 queued, 3 + 1 > 3 refuses; a limit of 0 refuses every push. The
    // refused record is kept for the status text until a later refusal replaces it.
    lastPushFailTask_ = rec;
    return rt::Errorf("队列[%v]超过堆积数量[%d]！", id, max_queue_size);
  }
  push_cnt.fetch_add(1);
  dataQueue_.Push(rt::Any(rec));
  queue_size.fetch_add(1);
  lastPushT_ = rt::Time::Now();
  // Kept for its posting stack, shown in the status: a task without one is
  // not kept, since it would keep what its function holds while the group
  // lives.
  if (!rec->CallStack().empty()) lastPushTask_ = rec;
  return {};
}

std::shared_ptr<groupTaskRec> groupTaskChannel::pop() {
  std::lock_guard lock(mu_);
  auto [ok, item] = dataQueue_.Pop();
  // An empty queue answers null and leaves the pop time unchanged.
  if (!ok) return nullptr;
  queue_size.fetch_sub(1);
  lastPopT_ = rt::Time::Now();
  return item.As<groupTaskRec>();
}

bool groupTaskChannel::tryTakeWork() {
  int32_t max = workMaxCnt.load();
  if (max == 0) {
    // A maximum of 0 means no limit, but the slot is still counted so that endWork balances it.
    currentWorkCnt.fetch_add(1);
    return true;
  }
  if (currentWorkCnt.load() >= max) return false;
  // Checked again after the add, since callers can pass the first test together: with a maximum of
  // 2 and one slot in use, two callers reach 2 and 3, and the second takes its add back.
  if (currentWorkCnt.fetch_add(1) + 1 > max) {
    currentWorkCnt.fetch_sub(1);
    return false;
  }
  return true;
}

// Unlike endWork it leaves the activity stamps alone, so the idle time keeps running.
void groupTaskChannel::giveBackWork() { currentWorkCnt.fetch_sub(1); }

void groupTaskChannel::endWork() {
  // fetch_sub answers the old value, so n is the count after this end: going from 1 to 0 stamps
  // the channel as idle from now. Below zero means more slots returned than taken, which is
  // reported but not corrected.
  int32_t n = currentWorkCnt.fetch_sub(1) - 1;
  if (n == 0) {
    std::lock_guard lock(mu_);
    lastActivity_ = rt::Time::Now();
    activity_ = SteadyClock::now();
  } else if (n < 0) {
    std::string line =
        rt::Sprintf("[BUG][%v]endWork cnt err:%d, (%d)\r\n", id, n, currentWorkCnt.load());
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

void groupTaskChannel::markExecStart(uint64_t goid) {
  lastGorouteId.store(goid);
  std::lock_guard lock(mu_);
  lastExecStartT_ = rt::Time::Now();
  // Kept beside the wall-clock time because durations must not jump when the system clock is set.
  execStart_ = SteadyClock::now();
}

bool groupTaskChannel::checkTryCleanup(double secs) {
  std::lock_guard lock(mu_);
  // A fixed channel, or one with queued tasks or claimed slots, is never closed here, however old
  // its stamp.
  if (fixed.load() == 1 || queue_size.load() > 0 || currentWorkCnt.load() > 0) return false;
  if (lastActivity_.IsZero()) return false;
  std::chrono::duration<double> idle = SteadyClock::now() - activity_;
  // The idle time must exceed the limit: for 60 seconds, exactly 60.0 still keeps the channel.
  if (idle.count() <= secs) return false;
  closeflag.store(1);
  return true;
}

std::string groupTaskChannel::IDText() const {
  if (id.IsNone()) return "NIL";
  if (id.IsInteger()) return rt::Sprintf("%d", id);
  if (id.IsFloat()) return rt::ToString(id);
  if (id.IsText()) return dedure::LeftStr(id.AsText(), 64);
  // Other kinds of key carry their type name in front, so that equal-looking values of different
  // types can be told apart.
  return dedure::LeftStr(rt::Sprintf("%s:%v", id.TypeName(), id), 64);
}

rt::Duration groupTaskChannel::GetBusyDuration() const {
  // Without a busy task the last start says nothing about work in progress. With several workers
  // the duration runs from the most recent start.
  if (task_current_busy_cnt.load() <= 0) return rt::Duration::zero();
  std::lock_guard lock(mu_);
  return std::chrono::duration_cast<rt::Duration>(SteadyClock::now() - execStart_);
}

bool groupTaskChannel::HasPushFailTask() const {
  std::lock_guard lock(mu_);
  return lastPushFailTask_ != nullptr;
}

std::string groupTaskChannel::StatusString() const {
  // Called before locking, because GetBusyDuration may take mu_ itself.
  rt::Duration busy = GetBusyDuration();
  std::lock_guard lock(mu_);
  std::string out = rt::Sprintf("id: %s\n", IDText());
  if (uint64_t goid = lastGorouteId.load(); goid != 0) out += rt::Sprintf("lastgoid:%d\n", goid);
  out += rt::Sprintf("last_exec_start_t: %s (%d ms)\n", dedure::DateTimeString2(lastExecStartT_),
                     std::chrono::duration_cast<std::chrono::milliseconds>(busy).count());
  out += rt::Sprintf("last_activity:%s\n", dedure::DateTimeString2(lastActivity_));
  out += rt::Sprintf("work: [%d], %d/%d(max)\n", task_current_busy_cnt.load(),
                     currentWorkCnt.load(), workMaxCnt.load());
  out += rt::Sprintf("task: %d (remain), %d(push fail)\n", queue_size.load(), push_err_n.load());
  out += rt::Sprintf("tagstr:%s\n", tagstr_);
  if (lastPushFailTask_) {
    out += rt::Sprintf("last_push_fail_callstack:%s\n", lastPushFailTask_->CallStack());
  }
  if (lastPushTask_) {
    std::string stack = lastPushTask_->CallStack();
    // Checked again although push keeps only records with a stack: CallBack and Close empty it
    // later.
    if (!stack.empty()) out += rt::Sprintf("last_push_callstack:%s\n", stack);
  }
  return out;
}

std::string groupTaskChannel::String() const {
  std::string out = "{";
  std::string key = rt::ToString(id);
  if (!key.empty()) out += rt::Sprintf("\"id\":\"%s\",", dedure::LeftStr(key, 32));
  // The counters are read one by one without mu_, so under load they may belong to slightly
  // different moments.
  out += rt::Sprintf("\"current-work-n\":\"%d/%d\",", currentWorkCnt.load(), workMaxCnt.load());
  out += rt::Sprintf("\"remain\":%d,", queue_size.load());
  out += rt::Sprintf("\"push-err-n\":%d", push_err_n.load());
  out += "}";
  return out;
}

void groupTaskChannel::SetTagStr(std::string tag) {
  std::lock_guard lock(mu_);
  tagstr_ = std::move(tag);
}

}  // namespace grouptask
