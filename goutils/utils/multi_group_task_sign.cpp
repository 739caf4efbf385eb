// Signal groups of the group-keyed scheduler, and WaitForFuncDone.
#include <cstdio>

#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/time_wheel.h"
#include "goutils/utils/timefn.h"
#include "goutils/utils/values.h"
#include "rt/fault.h"
#include "rt/fmt.h"

namespace utils {

// The pool of signal records shared by all schedulers.
class MultiGroupTaskSignPool {
 public:
  // Hands out the record returned last, or a new one. Either comes with releaseflag 0 and no
  // owner; SignRegister must set both before the record can be released.
  std::shared_ptr<MultiGroupTaskSignRec> Get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto rec = std::move(free_.back());
        free_.pop_back();
        return rec;
      }
    }
    return std::make_shared<MultiGroupTaskSignRec>();
  }

  void Put(std::shared_ptr<MultiGroupTaskSignRec> rec) {
    std::lock_guard lock(mu_);
    // Beyond 256 kept records the returned one is simply dropped and freed with its last
    // reference.
    if (free_.size() < kMaxKept) free_.push_back(std::move(rec));
  }

 private:
  static constexpr size_t kMaxKept = 256;
  std::mutex mu_;
  std::vector<std::shared_ptr<MultiGroupTaskSignRec>> free_;  // guarded by mu_
};

namespace {

MultiGroupTaskSignPool& SignRecPool() {
  // Deliberately not deleted, so records released while the program's statics are being destroyed
  // still find a pool.
  static auto* pool = new MultiGroupTaskSignPool();
  return *pool;
}

}  // namespace

// ---- signal record ----

void MultiGroupTaskSignRec::Release() {
  // Only the step from 1 to 0 counts as a release, so a second call faults instead of putting the
  // same record into the pool twice.
  int32_t expected = 1;
  if (!releaseflag.compare_exchange_strong(expected, 0)) rt::Panic("[BUG]多次归还");
  // Saved before the fields are cleared. Put has to come last: once the record is in the pool
  // another thread may take it, and clearing it then would wipe the new registration.
  MultiGroupTaskSignPool* pool = ownerPool;
  id = rt::Any();
  groupid = rt::Any();
  cb = nullptr;
  ownerPool = nullptr;
  if (pool) pool->Put(shared_from_this());
}

// ---- signal group ----

bool MultiGroupTaskSignGroup::Add(const std::shared_ptr<MultiGroupTaskSignRec>& rec) {
  // An id already in the group keeps its record, and the answer is false.
  std::lock_guard lock(mu_);
  return list_.emplace(rec->id, rec).second;
}

void MultiGroupTaskSignGroup::Remove(const rt::Any& id) {
  std::lock_guard lock(mu_);
  list_.erase(id);
}

int MultiGroupTaskSignGroup::Count() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(list_.size());
}

std::string MultiGroupTaskSignGroup::LastDispStr() const {
  std::lock_guard lock(dispMu_);
  return lastdispstr_;
}

// Calls each signal of the group with the task's arguments and gives the number of signals.
// Executions of one group do not overlap: a second one does not wait but gives -1 at once.
int MultiGroupTaskSignGroup::Execute(MultiGroupTaskRec& rec) {
  int32_t expected = 0;
  if (!dispflag_.compare_exchange_strong(expected, 1)) {
    std::lock_guard lock(dispMu_);
    // Measured from the start of the running execution. One that began 3 seconds ago is passed
    // over in silence, one that began 12 seconds ago is reported with its progress text.
    if (std::chrono::steady_clock::now() - lastdisp_t_ > std::chrono::seconds(10)) {
      std::string line = rt::Sprintf("[%s][警告]信号组[%v]逻辑执行堵塞, lastdispinfo:%s\r\n",
                                     NowString(), groupid, lastdispstr_);
      std::fputs(line.c_str(), stderr);
    }
    return -1;
  }
  // Given back also when a callback faults (the fault goes on to the task).
  auto release = rt::MakeScopeGuard([this] { dispflag_.store(0); });
  // The callbacks run on this copy without mu_, so they may add or remove signals of the same
  // group. A signal removed after the copy is still called in this round.
  std::vector<std::shared_ptr<MultiGroupTaskSignRec>> signals;
  {
    std::lock_guard lock(mu_);
    signals.reserve(list_.size());
    for (auto& [id, s] : list_) signals.push_back(s);
  }
  {
    std::lock_guard lock(dispMu_);
    lastdisp_t_ = std::chrono::steady_clock::now();
    lastdispstr_ =
        rt::Sprintf("[%s] goid:%d, groupid:%v\r\n", NowString(), GetCurrentGoRoutineID(), groupid);
  }
  int n = 0;
  for (const auto& s : signals) {
    {
      std::lock_guard lock(dispMu_);
      // Written before the call, so if a callback hangs, the last "->" line in the blocking
      // warning names it.
      lastdispstr_ += rt::Sprintf("  ->[%s]key:%v\r\n", NowString(), s->id);
    }
    // A signal without a callback still counts in the result.
    if (s->cb) s->cb(rec.Args);
    ++n;
  }
  return n;
}

// ---- scheduler side ----

bool MultiGroupTask::SignRegister(const rt::Any& id, const rt::Any& groupid,
                                  std::function<void(const rt::Args& args)> cb) {
  {
    // An early way out for a known id, which saves taking a record from the pool. The lock is
    // released afterwards, so the emplace below decides.
    std::lock_guard lock(signMu_);
    if (signMap_.count(id) != 0) return false;
  }
  MultiGroupTaskSignPool& pool = SignRecPool();
  auto rec = pool.Get();
  // Has to be set before anything can call Release, which faults on a record whose flag is not 1.
  rec->releaseflag.store(1);
  rec->ownerPool = &pool;
  rec->id = id;
  rec->groupid = groupid;
  rec->cb = std::move(cb);
  std::shared_ptr<MultiGroupTaskSignGroup> group;
  {
    std::lock_guard lock(signMu_);
    if (!signMap_.emplace(id, rec).second) {
      // Another registration of the id got there first.
      rec->Release();
      return false;
    }
    auto& g = signGroupMap_[groupid];
    if (!g) g = std::make_shared<MultiGroupTaskSignGroup>(groupid);
    group = g;
  }
  group->Add(rec);
  return true;
}

bool MultiGroupTask::SignUnRegister(const rt::Any& id) {
  std::lock_guard lock(signMu_);
  auto it = signMap_.find(id);
  if (it == signMap_.end()) return false;
  // A copy, not a reference: the map entry goes next, but groupid is needed after that.
  auto rec = it->second;
  signMap_.erase(it);
  auto git = signGroupMap_.find(rec->groupid);
  if (git == signGroupMap_.end()) return false;
  git->second->Remove(id);
  // Flag 0 drops a group with its last signal; otherwise the empty group waits for CleanUseless.
  // Count takes the group's own lock inside signMu_, so code holding a group's lock must not ask
  // for signMu_.
  if (config_remove_flag.load() == 0 && git->second->Count() == 0) signGroupMap_.erase(git);
  return true;
}

std::shared_ptr<MultiGroupTaskSignGroup> MultiGroupTask::signGroup(const rt::Any& groupid) const {
  std::lock_guard lock(signMu_);
  auto it = signGroupMap_.find(groupid);
  return it == signGroupMap_.end() ? nullptr : it->second;
}

// Posts a task under the group id, so executions obey the work limit of that key. An unknown group
// gives false and done is not called. Otherwise done gets the number of signals, or -1 if another
// execution was still running.
bool MultiGroupTask::SignTrigger(const rt::Any& groupid,
                                 std::function<void(const rt::Any&, int)> done, rt::Args args) {
  if (!signGroup(groupid)) return false;
  auto rec = std::make_shared<MultiGroupTaskRec>();
  rec->Args = std::move(args);
  if (done) rec->paramFunc = std::make_shared<MultiGroupTaskSignDoneFunc>(std::move(done));
  // The task holds the scheduler only weakly: a queued trigger must not keep
  // a dropped scheduler alive.
  std::weak_ptr<MultiGroupTask> weak = weak_from_this();
  rec->Cb = [weak, groupid](MultiGroupTaskRec& r) {
    auto self = weak.lock();
    if (!self) return;
    // Looked up again when the task runs, because the group may have been removed while the task
    // was queued. In that case neither the signals nor done are called.
    auto group = self->signGroup(groupid);
    if (!group) return;
    int n = group->Execute(r);
    if (auto fn = r.paramFunc.As<MultiGroupTaskSignDoneFunc>(); fn && fn->fn()) (*fn)(groupid, n);
  };
  PostTask(groupid, rec);  // its answer is not reported
  return true;
}

int MultiGroupTask::SignCount() const {
  std::lock_guard lock(signMu_);
  return static_cast<int>(signMap_.size());
}

int MultiGroupTask::SignGroupCount() const {
  std::lock_guard lock(signMu_);
  return static_cast<int>(signGroupMap_.size());
}

void MultiGroupTask::CleanUseless() {
  std::lock_guard lock(signMu_);
  for (auto it = signGroupMap_.begin(); it != signGroupMap_.end();) {
    if (it->second->Count() == 0) {
      // erase gives the next position, so the loop advances only when nothing was removed.
      it = signGroupMap_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- WaitForFuncDone ----

bool MultiGroupTask::WaitForFuncDone(const rt::Any& key, rt::Duration timeout,
                                     std::function<void()> fn) {
  // Shared with the task, because a caller that times out leaves while the task may still be
  // queued or running and has yet to call Done.
  auto wait = std::make_shared<WaitWithTimeout>(options_.wait_poll);
  // Counted before the post, as a quick worker could otherwise call Done before there is anything
  // to count down.
  wait->Add(1);
  PostTaskFunc(key, [wait, fn = std::move(fn)] {
    if (fn) fn();
    wait->Done();
  });
  // False says only that the time ran out; fn may still run afterwards, so what it captures must
  // outlive this call.
  return wait->WaitFor(timeout);
}

}  // namespace utils
