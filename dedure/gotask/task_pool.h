// TaskPool: worker threads fed by one bounded FIFO queue of work items.
//
// The pool keeps a floor of fixed workers (RunMinWorkers), starts an elastic
// worker whenever a post finds every worker busy (up to WorkMax), and lets
// surplus idle workers leave again, at most one per check tick (1 s). An item
// is a procedure and its argument list; items run in queue order, each on one
// worker, in parallel across workers. TaskWorker is the worker handed to the
// procedure (its thread number, its pool, fixed or elastic).
//
//   auto pool = gotask::NewTaskPool(256);
//   pool->PostTask([](gotask::TaskWorker& w, const rt::Args& a) { Work(a); }, {"x", 1});
//
// A procedure that faults ends its worker (the fault is recorded by the fault
// catcher, dedure::DeferCatchPanic unless the options name another); callers that must not lose workers catch faults inside their
// procedures. Close refuses further posts, drops the queued items unrun and
// joins every thread of the pool.
//
// Thread safety: every method may be called from any thread, except that
// Close must not be called from a worker of the same pool (it waits for them).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dedure/gotask/ticker.h"
#include "rt/any.h"
#include "rt/sync.h"
#include "rt/time.h"

namespace gotask {

class TaskPool;
class TaskWorker;

// The procedure of an item: called with the worker that runs it and the
// item's argument list.
using RunableProc = std::function<void(TaskWorker& worker, const rt::Args& args)>;

// Runs `body` under a fault catcher (a fault raised by it is recorded and
// does not leave the call).
using FaultCatcher = std::function<void(const std::function<void()>& body)>;

// Timings and behaviour of a pool; the defaults are the production values.
struct TaskPoolOptions {
  rt::Duration check_tick = rt::kSecond;    // elastic workers' release check
  rt::Duration post_timeout = rt::kSecond;  // how long PostTask waits for room
  // When set, PostTask waits as long as the queue is full (post_timeout is
  // ignored) and answers false only once the pool is closed.
  bool post_waits_unbounded = false;
  // The catcher every worker thread and every drop callback runs under; null
  // means dedure::DeferCatchPanic.
  FaultCatcher catcher;
};

// A worker of a pool. Made by the pool; procedures receive it by reference.
class TaskWorker {
 public:
  TaskWorker(std::shared_ptr<TaskPool> owner, bool fixed)
      : Owner(std::move(owner)), Fixed(fixed ? 1 : 0) {}

  // Thread number of the worker (dedure::GetCurrentGoRoutineID), set when it
  // registers; 0 before.
  std::atomic<uint64_t> GoID{0};
  const std::shared_ptr<TaskPool> Owner;
  const int8_t Fixed;  // 1 fixed, 0 elastic

 private:
  friend class TaskPool;
  // The worker's thread body: register, run the loop, unregister.
  void Run();
  void innerRunFixed();
  void innerRun();

  bool released_ = false;  // left on a marker of the idle release check
};

class TaskPool : public std::enable_shared_from_this<TaskPool> {
 public:
  // Use NewTaskPool.
  TaskPool(int64_t max_cache, TaskPoolOptions options);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  // Joins the threads that have ended; items still queued are dropped (their
  // drop callbacks run).
  ~TaskPool();

  // Counters and limits. WorkMin and WorkMax may be changed at any time; they
  // are read without a lock by posts and ticks.
  std::atomic<int64_t> TaskPush{0};  // items queued, stop markers included
  std::atomic<int64_t> TaskPop{0};   // items taken, stop markers included
  std::atomic<int32_t> WorkMin{8};
  std::atomic<int32_t> WorkMax{1024};
  std::atomic<int32_t> BusyCnt{0};     // workers inside a procedure
  std::atomic<int32_t> Terminated{0};  // 1 once closed

  // Starts fixed workers until WorkMin are running (none once closed).
  void RunMinWorkers();

  // Queues one item, starting an elastic worker first when every worker is
  // busy (or there is none). False when the pool is closed or the queue stayed
  // full for the post timeout (see TaskPoolOptions); the item is then not
  // queued.
  bool PostTask(RunableProc proc, rt::Args args = {});

  // As PostTask; when the item is later dropped unrun (the pool closes before
  // a worker runs it), `on_dropped` is called instead, under the fault catcher.
  bool PostTaskEx(RunableProc proc, rt::Args args, std::function<void()> on_dropped);

  // Closes the pool: refuses posts, puts one stop marker per worker on the
  // queue (items ahead of them are taken and dropped unrun), waits until every
  // worker has left and joins all threads of the pool. Idempotent; a second
  // call waits for the first.
  // REQUIRES: not called from a worker of this pool.
  void Close() noexcept;

  // "busy/n/min/max:%d/%d/%d/%d, chan:%d/%d, terminated:%d"
  std::string Status() const;
  int64_t GetTaskNum() const;  // items queued
  int32_t WorkNum() const { return workN_.load(); }
  bool IsTerminated() const { return Terminated.load() == 1; }
  int64_t MaxCache() const { return maxCache_; }
  size_t QueueCapacity() const { return taskChan_.Capacity(); }

 private:
  friend class TaskWorker;

  // A queued item; an item without a procedure is a stop marker.
  struct Item {
    RunableProc proc;
    rt::Args args;
    std::function<void()> on_dropped;
    bool release = false;  // a marker queued by the idle release check
  };

  // A thread of the pool, joined once it has ended.
  struct Thread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void checkRunWorker();
  bool tryAddWorker();
  void decWorker();
  // Queues one stop marker for the idle release check.
  void releaseWorker();
  // Called by an elastic worker when its wait ends without an item.
  void onCheckTick();
  // Whether this item is a stop marker; counts the take and notes a release
  // marker in the worker.
  bool TakeItem(TaskWorker& worker, const Item& item);
  void DropItem(Item& item);
  void innerCall(TaskWorker& worker, Item& item);

  void StartWorker(bool fixed);
  // Starts a thread of the pool; false (nothing started) once the pool has
  // joined its threads.
  bool Spawn(std::function<void()> body);
  // Runs fn under the catcher of the options.
  void Catch(const std::function<void()>& fn) const;
  // Joins threads that have ended.
  void ReapThreads();

  const int64_t maxCache_;
  const TaskPoolOptions options_;
  std::atomic<int32_t> workN_{0};
  // Release markers queued and not yet taken, so that one idle surplus is not
  // released twice while its marker is on its way.
  std::atomic<int32_t> pendingRelease_{0};
  rt::WaitGroup closeW_;  // counts the registered workers
  rt::BoundedQueue<Item> taskChan_;

  std::mutex tickMu_;
  Ticker checkTick_;  // guarded by tickMu_; shared by the elastic workers

  std::mutex threadsMu_;
  std::vector<Thread> threads_;  // guarded by threadsMu_
  bool threadsClosed_ = false;   // guarded by threadsMu_

  std::mutex closeMu_;   // serialises Close
  bool closed_ = false;  // guarded by closeMu_
};

// A new pool: `max_cache` of 0 or less becomes 1024; the queue holds
// 4 x max_cache items; WorkMin 8, WorkMax 1024; no worker started.
std::shared_ptr<TaskPool> NewTaskPool(int64_t max_cache, TaskPoolOptions options = {});

}  // namespace gotask
