// TaskPool of the utilities: worker threads fed by one bounded FIFO queue of
// work items; the pool on which the group-keyed scheduler's work type 2 runs
// its group runs.
//
// It is the base runtime's pool (dedure/gotask/task_pool.h): a floor of fixed
// workers (RunMinWorkers), an elastic worker started whenever a post finds
// every worker busy (up to WorkMax), surplus idle workers released at most one
// per check tick (1 s). NewTaskPool sets it up with two differences: PostTask
// waits as long as the queue is full and answers false only once the pool is
// closed, and every worker thread runs under the utilities' fault catcher
// (PanicHandler), so a procedure that faults is dumped and ends its worker.
//
//   auto pool = utils::NewTaskPool(256);
//   pool->PostTask([](utils::TaskWorker& w, const rt::Args& a) { Work(a); }, {"x", 1});
//
// Close refuses further posts, drops the queued items unrun (their drop
// callbacks run) and joins every thread of the pool.
//
// Thread safety: every method may be called from any thread, except that
// Close must not be called from a worker of the same pool (it waits for them).
#pragma once

#include <cstdint>
#include <memory>

#include "dedure/gotask/task_pool.h"
#include "rt/time.h"

namespace utils {

using TaskPool = gotask::TaskPool;
using TaskWorker = gotask::TaskWorker;
// The procedure of an item: called with the worker that runs it and the
// item's argument list.
using RunableProc = gotask::RunableProc;

// Timings of a pool; the default is the production value.
struct TaskPoolOptions {
  rt::Duration check_tick = rt::kSecond;  // elastic workers' release check
};

// A new pool: `max_cache` of 0 or less becomes 1024; the queue holds
// 4 x max_cache items; WorkMin 8, WorkMax 1024; no worker started. Posts wait
// for room without a time limit and workers run under PanicHandler.
std::shared_ptr<TaskPool> NewTaskPool(int64_t max_cache, TaskPoolOptions options = {});

}  // namespace utils
