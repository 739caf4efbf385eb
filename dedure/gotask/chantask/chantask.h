// Named task queues: a ChanTask is a single-thread task queue (functions
// pushed to it run one after another, in push order, on the queue's own
// thread); a ChanTaskHub shares such queues by name with reference counts, so
// several holders naming one queue feed one thread, and the queue stops when
// the last holder lets go.
//
//   auto [q, refs] = chantask::DefaultChanTaskHub().CheckGetChanTask("pub", 1024);
//   q->PushTask([](const rt::Args& a) { Publish(a); }, topic, payload);  ...
//   ReleaseChanTask("pub");
//
// Thread safety: every method may be called from any thread, except that Stop
// (and ReleaseChanTask of the last holder) must not be called from a task of
// the queue being stopped, and tasks must not call the hub: ReleaseChanTask
// stops a queue while it holds the hub's write lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "rt/any.h"
#include "rt/error.h"
#include "rt/time.h"

namespace chantask {

// A task: called with the arguments pushed beside it.
using ChanTaskFunc = std::function<void(const rt::Args& args)>;

// Timings, with the production values as defaults.
struct ChanTaskOptions {
  rt::Duration push_timeout = rt::kSecond;      // how long a push waits for room
  rt::Duration stop_timeout = 3 * rt::kSecond;  // how long Stop waits to queue its marker
};

// "ChanTask->PushTask timeout": the queue stayed full for the push time-out.
const rt::Error& ErrPushTimeout();
// "ChanTask->PushTask stopped": the queue was stopped; the task is not queued.
const rt::Error& ErrPushStopped();

class ChanTask {
 public:
  // Makes a queue with room for `size` tasks (values below 1 give room for
  // one) and starts its thread.
  static std::shared_ptr<ChanTask> Start(int32_t size, const ChanTaskOptions& opts = {});
  // Stops the queue (see Stop).
  ~ChanTask();
  ChanTask(const ChanTask&) = delete;
  ChanTask& operator=(const ChanTask&) = delete;

  // Queues fn with its arguments, waiting at most the push time-out for room.
  // Success means queued, not run. ErrPushTimeout (counted as a failed push)
  // when there was no room in time; ErrPushStopped once Stop has closed the
  // queue. A task pushed while Stop runs may stay queued without running.
  rt::Error PushTaskArgs(ChanTaskFunc fn, rt::Args args);
  template <class F, class... T>
  rt::Error PushTask(F&& fn, T&&... args) {
    return PushTaskArgs(ChanTaskFunc(std::forward<F>(fn)),
                        rt::Args{rt::Any(std::forward<T>(args))...});
  }

  // Marks the queue terminated, queues a stop marker behind the tasks already
  // queued (closing the queue instead when there is no room within the stop
  // time-out) and waits for the thread to end: every task queued before Stop
  // has run by then. Later calls return at once. Called from the queue's own
  // thread it cannot wait for itself: it closes the queue and lets the thread
  // end on its own once the queue is drained.
  void Stop() noexcept;

  // Tasks queued and not yet taken (pushes minus takes).
  int32_t Remain() const;
  bool IsTerminated() const { return terminated_.load(std::memory_order_acquire) != 0; }
  // "<pushes>-<takes>=<remain>, fail:<failed pushes>".
  std::string StatusString() const;

  int32_t RefCount() const { return refcnt_.load(std::memory_order_acquire); }
  int32_t PushCount() const { return pushcnt_.load(std::memory_order_acquire); }
  int32_t PopCount() const;
  int32_t PushFailCount() const { return pushfailcnt_.load(std::memory_order_acquire); }

 private:
  friend class ChanTaskHub;
  struct State;
  ChanTask(int32_t size, const ChanTaskOptions& opts);

  std::atomic<int32_t> refcnt_{0};  // holders, counted by the hub
  std::atomic<int32_t> pushcnt_{0};
  std::atomic<int32_t> pushfailcnt_{0};
  std::atomic<int8_t> terminated_{0};
  const ChanTaskOptions opts_;
  // The queue and the take counter, shared with the thread so that the thread
  // never refers to this object.
  const std::shared_ptr<State> state_;
  std::mutex stop_mu_;  // serialises Stop
  std::thread thread_;  // guarded by stop_mu_ once started
};

using ChanTaskPtr = std::shared_ptr<ChanTask>;

// A queue taken from the hub and its reference count after the taking.
struct ChanTaskRef {
  ChanTaskPtr task;
  int32_t refcnt = 0;
};

class ChanTaskHub {
 public:
  explicit ChanTaskHub(const ChanTaskOptions& opts = {}) : opts_(opts) {}
  ChanTaskHub(const ChanTaskHub&) = delete;
  ChanTaskHub& operator=(const ChanTaskHub&) = delete;
  // Stops every queue still held.
  ~ChanTaskHub();

  // The queue of that name with one more holder; made with room for `size`
  // tasks and started when missing. A later call with another size gets the
  // existing queue unchanged.
  ChanTaskRef CheckGetChanTask(const std::string& name, int32_t size);
  // One holder fewer. When that was the last holder (and no one took the
  // queue again meanwhile), the queue leaves the hub and is stopped while the
  // hub's write lock is held (every hub call waits until its queued tasks
  // have run), and the answer is true. False for an unknown name or a queue
  // still held.
  bool ReleaseChanTask(const std::string& name);

  // One line per queue with unfinished work (every queue when mode is 1),
  // sorted by name and joined by "\n": "<name>(<refs>) <pushes>-<takes>=<remain>".
  std::string StatusDetails(int mode) const;

 private:
  const ChanTaskOptions opts_;
  mutable std::shared_mutex lk_;
  std::map<std::string, ChanTaskPtr> lst_;  // guarded by lk_; ordered by name
};

// The process-wide hub (made on first use, never destroyed).
ChanTaskHub& DefaultChanTaskHub();

}  // namespace chantask
