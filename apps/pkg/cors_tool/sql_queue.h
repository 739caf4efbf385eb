// SqlQueue: the SQL queue of a monitoring plug-in. The message path, the
// periodic jobs and status requests push statements; 2 to 10 worker threads
// run them in passes on the plug-in's datasource, log what fails under the
// record type "SQL" and go on. Database latency and outages never reach the
// pushers: a push only appends, and the backlog is bounded.
//
//   auto q = std::make_shared<cors_tool::SqlQueue>(times);
//   cors_tool::dBQueueAction(*q, "host", 50000, 2, 10);
//   rt::Error err = q->Push("UPDATE cors_enu_msg_m SET ... WHERE fid='...'");
//   ...  q->Retire();   // replaced: runs what it holds, then its workers end
//
// A pass takes up to 4096 statements from the head, one at a time, on one
// DAOHelper opened at its first statement and closed when it ends. A
// datasource that cannot be reached costs the statement taken ("准备连接异常:
// %s") and ends the pass; a refused statement is logged ("SQL(%s)执行异常:%s",
// a statement of more than 4 KiB cut there, "...(%d bytes cut)" after it)
// and the pass goes on. Nothing is retried. Statements leave in push order,
// but several workers run at once, so no order holds between them.
//
// Thread safety: Push, Count, String and Retire may be called from any
// thread. dBQueueAction is called once, before the first push.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "apps/pkg/cors_tool/work_times.h"
#include "goutils/utils/queue_task.h"
#include "rt/any.h"
#include "rt/error.h"
#include "rt/time.h"

namespace cors_tool {

// The fixed settings of the monitors' queues; the defaults are the
// production values (tests shorten the sleep).
struct SqlQueueOptions {
  int pass_max = 4096;                            // statements per pass
  rt::Duration idle_sleep = 5 * rt::kSecond;      // sleep of an idle worker
  int64_t max_package_rows = 20000;               // MaxPackageRowCount of the pass's DAOHelper
  rt::Duration speed_interval = 2 * rt::kSecond;  // the monitor centre's sampling
};

class SqlQueue {
 public:
  // `times` receives the start and end texts of every statement.
  explicit SqlQueue(std::shared_ptr<WorkTimes> times, SqlQueueOptions options = {});
  // Retires the queue.
  ~SqlQueue();
  SqlQueue(const SqlQueue&) = delete;
  SqlQueue& operator=(const SqlQueue&) = delete;

  // Queues a statement with the values bound to its "?" placeholders.
  // Errors: "队列超过堆积数量[%d]！" when full, "任务已经请求停止！" once
  // retired; the statement is lost then.
  rt::Error Push(std::string sql, rt::Args args = {});

  // Takes no further statements; the workers run what the queue holds and
  // then end. Does not wait for them (unless nothing is left to run).
  void Retire();

  // Retires the queue and runs what it holds before returning (on the
  // calling thread too, so sleeping workers are not waited for), until the
  // deadline: a statement not taken by then is dropped, and so is every
  // statement waiting when a pass finds the datasource down. Answers the
  // statements not written (dropped, or still running at the deadline),
  // and logs them under "SQL" ("停止时SQL队列未写入%d条语句") when there are
  // any. For a stopping process.
  int64_t RetireAndWait(std::chrono::steady_clock::time_point deadline);

  // Statements waiting.
  int32_t Count() const { return task_->Count(); }
  // Statements accepted by Push, and statements taken and finished (run,
  // refused by the database or dropped with a failed connection). Equal
  // once the queue has nothing waiting and nothing running.
  int64_t Pushed() const { return state_->pushed.load(); }
  int64_t Done() const { return state_->done.load(); }
  // The queue's status text ({"max_size":…,"remain":…,"worknum":…}).
  std::string String() const { return task_->String(); }
  const std::shared_ptr<utils::QueueTask>& Task() const { return task_; }

 private:
  friend void dBQueueAction(SqlQueue& q, std::string datasource, int64_t max_waiting,
                            int32_t min_workers, int32_t max_workers);
  // What the pass function needs; shared with it, so the queue task (which
  // holds the function) never holds this object.
  struct State {
    std::shared_ptr<WorkTimes> times;
    SqlQueueOptions options;
    std::string datasource;
    std::atomic<bool> retiring{false};
    // Set by RetireAndWait: the deadline's steady-clock ticks (0 when not
    // draining), after which a pass takes nothing more, and the statements
    // dropped since.
    std::atomic<int64_t> drain_until{0};
    std::atomic<int64_t> dropped{0};
    std::atomic<bool> stopped{false};  // the stop was made (by Retire or a worker)
    std::atomic<int64_t> pushed{0};
    std::atomic<int64_t> done{0};
  };
  static void RunPass(utils::QueueTask& task, State& state);
  // Drops every statement waiting (a drain that cannot write them).
  static void DropWaiting(utils::QueueTask& task, State& state);
  // Stops the queue task once: from a worker this only asks the workers to
  // leave, from any other thread it also waits for them. Only one caller
  // stops, so a worker never waits inside another caller's Stop for itself.
  static void StopOnce(utils::QueueTask& task, State& state);

  std::shared_ptr<State> state_;
  std::shared_ptr<utils::QueueTask> task_;
};

// Configures the queue and starts it: restarts the shared monitor centre's
// speed sampling (2 s), makes the pass the queue's interval callback with
// the idle sleep, sets the workers (fewest, most) and the most statements
// waiting, and starts the fewest workers. The pass's DAOHelper uses the
// datasource as connection and datasource identifier.
void dBQueueAction(SqlQueue& q, std::string datasource, int64_t max_waiting, int32_t min_workers,
                   int32_t max_workers);

}  // namespace cors_tool
