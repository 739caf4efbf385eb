// The task record and the group record of the group-keyed scheduler.
#include <chrono>

#include "dedure/text.h"
#include "goutils/utils/debug_level.h"
#include "goutils/utils/json_builder.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/panic_handler.h"
#include "goutils/utils/timefn.h"
#include "goutils/utils/values.h"
#include "rt/fault.h"
#include "rt/fmt.h"

namespace utils {

namespace {

// Stamps from this clock are for display. It can jump when the system time is set, so elapsed
// times are taken from SteadyNanos instead.
int64_t WallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The epoch of the steady clock is arbitrary, so a value means something only as a difference from
// another one. GetBusyDuration and tryMarkCleanup read a stored 0 as "not stamped yet".
int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A wall-clock stamp as DateTimeString2 shows it; "" when unset.
std::string WallText(int64_t ns) {
  // Without this test an unset stamp would show as a date in 1970.
  if (ns == 0) return "";
  return DateTimeString2(rt::Time::Unix(0, ns));
}

}  // namespace

// ---- MultiGroupTaskRec ----

void MultiGroupTaskRec::CallBack() {
  // The record is closed only when PanicHandler answers true. Otherwise it keeps its group,
  // arguments and callback.
  bool ok = PanicHandler([this] {
    // Raised inside the handler, so a missing callback takes the same path as a fault in the
    // callback itself.
    if (!Cb) rt::Panic("MultiGroupTaskRec: task without a callback");
    Cb(*this);
  });
  if (ok) Close();
}

// Drops what the record holds on to, because others, such as lastPushTask_ of its group, may keep
// the record itself long after the run.
void MultiGroupTaskRec::Close() {
  // The flag spares records without a stack the mutex.
  if (hasCallStack_.load(std::memory_order_relaxed)) SetCallStack("");
  groupID = rt::Any();
  Args.clear();
  Cb = nullptr;
  err = rt::Error();
}

std::string MultiGroupTaskRec::CallStack() const {
  std::lock_guard lock(stackMu_);
  return callStack_;
}

void MultiGroupTaskRec::SetCallStack(std::string stack) {
  std::lock_guard lock(stackMu_);
  // Must come before the move below, which leaves the contents of stack unspecified.
  hasCallStack_.store(!stack.empty(), std::memory_order_relaxed);
  callStack_ = std::move(stack);
}

// ---- multi_group_task_channel ----

multi_group_task_channel::multi_group_task_channel(int32_t max_queue_size_in, bool traced,
                                                   std::shared_ptr<std::atomic<int32_t>> obj_cnt)
    : max_queue_size(max_queue_size_in),
      objCnt_(std::move(obj_cnt)),
      entryInfo_(traced ? std::make_shared<SyncCycleList>(20) : nullptr) {
  // Paired with the destructor, this counts the group objects alive. The counter is held by
  // shared_ptr, so a group that outlives the other holders can still count itself out. Whether a
  // group keeps a trace is fixed in this constructor: raising the debug level later does not give
  // an untraced group its list.
  objCnt_->fetch_add(1);
}

multi_group_task_channel::~multi_group_task_channel() { objCnt_->fetch_sub(1); }

// Makes the group ready for a key: counters at zero, nothing queued and state 0, so that Push
// accepts again. Activity is stamped with the present time, so the idle time that tryMarkCleanup
// measures starts here even if no task ever runs.
void multi_group_task_channel::Reset(const rt::Any& key, int32_t work_max) {
  std::lock_guard lock(mu_);
  state.store(0);
  task_current_work_cnt.store(0);
  work_max_cnt.store(work_max);
  push_cnt.store(0);
  queue_size.store(0);
  push_err_n.store(0);
  grow_pending.store(0);
  id_ = key;
  dataQueue_.clear();
  lastPushTask_.reset();
  lastPushFailTask_.reset();
  lastActivityWall_.store(WallNanos());
  lastActivitySteady_.store(SteadyNanos());
}

// Lets go of the key, the tasks and the tag, but leaves state and the counters alone: a group
// marked as released goes on refusing pushes until Reset.
void multi_group_task_channel::Clear() {
  std::lock_guard lock(mu_);
  id_ = rt::Any();
  dataQueue_.clear();
  lastPushTask_.reset();
  lastPushFailTask_.reset();
  tagstr_.clear();
}

rt::Any multi_group_task_channel::id() const {
  std::lock_guard lock(mu_);
  return id_;
}

// Queues a task, or answers an error when the group is released or full. The state test and the
// insertion share one lock with tryMarkCleanup, so a task cannot slip into a group that has just
// been marked.
rt::Error multi_group_task_channel::Push(const std::shared_ptr<MultiGroupTaskRec>& rec) {
  std::lock_guard lock(mu_);
  // The tag on this error lets a caller tell a released group, where posting again makes sense,
  // from a full queue.
  if (state.load() == 1) {
    push_err_n.fetch_add(1);
    return rt::Error::New(rt::Sprintf("队列[%v]被标记为不可用,请重新进行压入！", id_),
                          kMultiGroupReleasedTag);
  }
  // Counted first and taken back on refusal. With max_queue_size 2 and two tasks queued, n is 3,
  // the push fails and the size returns to 2. In between, a reader without the lock, such as
  // tryBeginWork, can see one task too many.
  int32_t n = queue_size.fetch_add(1) + 1;
  if (n <= max_queue_size) {
    push_cnt.fetch_add(1);
    dataQueue_.push_back(rec);
    lastPushWall_.store(WallNanos());
    // Kept only for its posting stack, which only debug level 1 records: a
    // kept task would keep what its function holds while the group lives.
    if (DebugLevel() == 1) lastPushTask_ = rec;
    return {};
  }
  queue_size.fetch_sub(1);
  push_err_n.fetch_add(1);
  // A stack that the record already carries is kept, as it may have been taken nearer to the post.
  if (DebugLevel() == 1 && rec->CallStack().empty()) rec->SetCallStack(rt::StackText());
  // Kept at every debug level, unlike lastPushTask_, until a later refusal, Reset or Clear
  // replaces it. HasPushFailTask and StatusString depend on it.
  lastPushFailTask_ = rec;
  return rt::Error::New(rt::Sprintf("队列[%v]超过堆积数量[%d]！", id_, max_queue_size));
}

// Gives the oldest task, or null when there is none. A successful tryBeginWork does not promise a
// task, since it reads queue_size without the lock, so callers must handle null.
std::shared_ptr<MultiGroupTaskRec> multi_group_task_channel::Pop() {
  std::lock_guard lock(mu_);
  if (dataQueue_.empty()) return nullptr;
  auto rec = std::move(dataQueue_.front());
  dataQueue_.pop_front();
  queue_size.fetch_sub(1);
  lastPopWall_.store(WallNanos());
  return rec;
}

// Marks the group as released (state 0 to 1) if it has no tasks, no runs and has been idle for
// more than secs. The bound is strict: with secs 60, a group idle for exactly 60 seconds stays.
bool multi_group_task_channel::tryMarkCleanup(double secs) {
  // Pushes take the same lock: once marked under it, none can land.
  std::lock_guard lock(mu_);
  if (!dataQueue_.empty() || task_current_work_cnt.load() != 0) return false;
  int64_t activity = lastActivitySteady_.load();
  if (activity == 0) return false;
  double idle = static_cast<double>(SteadyNanos() - activity) / 1e9;
  if (idle <= secs) return false;
  int32_t expected = 0;
  // Fails when the group is already marked, so one mark gives true to one caller only.
  if (!state.compare_exchange_strong(expected, 1)) return false;
  // A run may have counted itself between the test above and the mark (from
  // a stale queue size); it backs out when it sees the mark, but the group
  // stays either way.
  if (task_current_work_cnt.load() != 0 || !dataQueue_.empty()) {
    // The lock is still held, so no push has seen this short-lived mark.
    state.store(0);
    return false;
  }
  return true;
}

// Claims one of the group's run slots. Each true must be matched by one endWork; on false the
// count has already been put back. A work_max_cnt of 0 means no limit.
bool multi_group_task_channel::tryBeginWork() {
  if (queue_size.load() == 0) return false;
  int32_t limit = work_max_cnt.load();
  int32_t n;
  if (limit == 0) {
    n = task_current_work_cnt.fetch_add(1) + 1;
  } else {
    if (task_current_work_cnt.load() >= limit) return false;
    n = task_current_work_cnt.fetch_add(1) + 1;
    // The load above and the add are separate steps. With limit 2 and count 1, two threads can
    // both pass the test and get 2 and 3; the one that got 3 takes its count back.
    if (n > limit) {
      int32_t back = task_current_work_cnt.fetch_sub(1) - 1;
      if (entryInfo_ && DebugLevel() == 1) {
        Trace(rt::Sprintf("-[%d]tryBeginWork fail :%d (%d)", GetCurrentGoRoutineID(), back,
                          task_current_work_cnt.load()));
      }
      return false;
    }
  }
  // Counted before the mark is read, against a release pass that marks
  // before it reads the count: one of the two sees the other.
  if (state.load() == 1) {
    int32_t back = task_current_work_cnt.fetch_sub(1) - 1;
    if (entryInfo_ && DebugLevel() == 1) {
      Trace(rt::Sprintf("-[%d]tryBeginWork fail :%d (%d)", GetCurrentGoRoutineID(), back,
                        task_current_work_cnt.load()));
    }
    return false;
  }
  if (entryInfo_ && DebugLevel() == 1) {
    Trace(rt::Sprintf("+[%d]tryBeginWork :%d (%d)", GetCurrentGoRoutineID(), n,
                      task_current_work_cnt.load()));
  }
  return true;
}

// Gives back the slot claimed by tryBeginWork. The result of fetch_sub is used rather than a fresh
// load, so when runs end together exactly one of them sees the step from 1 to 0.
void multi_group_task_channel::endWork() {
  int32_t before = task_current_work_cnt.fetch_sub(1);
  int32_t after = before - 1;
  if (entryInfo_ && DebugLevel() == 1) {
    Trace(rt::Sprintf("-[%d]endWork : %d -> %d (%d)", GetCurrentGoRoutineID(), before, after,
                      task_current_work_cnt.load()));
  }
  if (after == 0) {
    // Idle time counts from the end of the last run: going from 2 to 1 stamps nothing, going from
    // 1 to 0 does.
    lastActivityWall_.store(WallNanos());
    lastActivitySteady_.store(SteadyNanos());
  } else if (after < 0) {
    // Below zero there were more ends than begins. The key and the trace go to stderr to help find
    // the unmatched call.
    rt::Any key = id();
    std::string line;
    if (DebugLevel() == 1) {
      line = rt::Sprintf("[BUG][%v]endWork cnt err:%d, (%d), debuginfo \n %s\r\n", key, after,
                         task_current_work_cnt.load(), DebugInfo());
    } else {
      line = rt::Sprintf("[BUG][%v]endWork cnt err:%d, (%d)\r\n", key, after,
                         task_current_work_cnt.load());
    }
    std::fputs(line.c_str(), stderr);
  }
}

// Each start overwrites the one before, so with parallel runs the stamps and the thread id belong
// to the latest.
void multi_group_task_channel::markExecStart(uint64_t goid) {
  last_goroute_id.store(goid);
  lastExecWall_.store(WallNanos());
  lastExecSteady_.store(SteadyNanos());
}

// Needs entryInfo_, so callers test it first.
void multi_group_task_channel::Trace(std::string line) { entryInfo_->Push(std::move(line)); }

std::string multi_group_task_channel::DebugInfo() const {
  std::string out;
  if (!entryInfo_) return out;
  entryInfo_->Range([&](const rt::Args& entry) {
    if (!entry.empty()) out += GetStrValue(entry[0], "");
    out += "\r\n";
    return true;
  });
  return out;
}

// Time since the latest start, or zero when nothing is busy. With two runs started 50 ms and 10 ms
// ago it gives about 10 ms, not 50.
rt::Duration multi_group_task_channel::GetBusyDuration() const {
  if (task_current_busy_cnt.load() <= 0) return rt::Duration::zero();
  int64_t start = lastExecSteady_.load();
  if (start == 0) return rt::Duration::zero();
  return rt::Duration(SteadyNanos() - start);
}

bool multi_group_task_channel::HasPushFailTask() const {
  std::lock_guard lock(mu_);
  return lastPushFailTask_ != nullptr;
}

// The key as status texts show it and as DetailsEx2 searches it. Kinds without a case of their
// own, such as 16-bit integers and uint64, get their type name in front, as in "int16:16".
std::string multi_group_task_channel::IDText() const {
  rt::Any key = id();
  switch (key.kind()) {
    case rt::Kind::kNone:
      return "NIL";
    case rt::Kind::kInt:
    case rt::Kind::kInt8:
    case rt::Kind::kInt32:
    case rt::Kind::kInt64:
    case rt::Kind::kUint:
    case rt::Kind::kUint8:
    case rt::Kind::kUint32:
      return rt::Sprintf("%d", key);
    case rt::Kind::kFloat32:
    case rt::Kind::kFloat64:
      return rt::Sprintf("%v", key);
    case rt::Kind::kText:
      return dedure::LeftStr(key.AsText(), 64);
    default:
      // The cut applies to the joined text, so a long type name leaves less room for the value.
      return dedure::LeftStr(rt::Sprintf("%s:%v", key.TypeName(), key), 64);
  }
}

void multi_group_task_channel::SetTagStr(std::string tag) {
  std::lock_guard lock(mu_);
  tagstr_ = std::move(tag);
}

// The counters are read one after another without a common lock, so under load the lines may not
// agree with each other.
std::string multi_group_task_channel::StatusString() const {
  int64_t busy_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(GetBusyDuration()).count();
  std::string out = rt::Sprintf("id: %s\n", IDText());
  if (uint64_t goid = last_goroute_id.load(); goid != 0) out += rt::Sprintf("lastgoid:%d\n", goid);
  out += rt::Sprintf("last_exec_start_t: %s (%d ms)\n", WallText(lastExecWall_.load()), busy_ms);
  out += rt::Sprintf("last_activity:%s\n", WallText(lastActivityWall_.load()));
  out += rt::Sprintf("work: [%d], %d/%d(max)\n", task_current_busy_cnt.load(),
                     task_current_work_cnt.load(), work_max_cnt.load());
  out += rt::Sprintf("task: %d (remain), %d(push fail)\n", queue_size.load(), push_err_n.load());
  std::shared_ptr<MultiGroupTaskRec> fail, last;
  {
    std::lock_guard lock(mu_);
    out += rt::Sprintf("tagstr:%s\n", tagstr_);
    // Copying the pointers keeps the records alive, so their stacks can be read after mu_ is
    // released.
    fail = lastPushFailTask_;
    last = lastPushTask_;
  }
  if (fail) out += rt::Sprintf("last_push_fail_callstack:%s\n", fail->CallStack());
  if (last) {
    std::string stack = last->CallStack();
    if (!stack.empty()) out += rt::Sprintf("last_push_callstack:%s\n", stack);
  }
  return out;
}

std::string multi_group_task_channel::String() const {
  JSONBuilder b;
  b.ObjectBegin();
  std::string key = rt::Sprintf("%v", id());
  // The optional member brings its own separator, so leaving it out does not spoil the JSON.
  if (!key.empty()) b.Add("id", rt::Any(dedure::LeftStr(key, 32))).Spliter();
  b.Add("current-work-n", rt::Any(task_current_work_cnt.load())).Spliter();
  b.Add("max-allow-work-n", rt::Any(work_max_cnt.load())).Spliter();
  b.Add("remain", rt::Any(queue_size.load())).Spliter();
  b.Add("push-err-n", rt::Any(push_err_n.load()));
  b.ObjectEnd();
  return b.String();
}

}  // namespace utils
