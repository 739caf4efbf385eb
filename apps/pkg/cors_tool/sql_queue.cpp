#include "apps/pkg/cors_tool/sql_queue.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <utility>

#include "MyProj/PrjDBUtils/dao_helper.h"
#include "goutils/utils/default_logger.h"
#include "goutils/utils/monitor.h"
#include "rt/fmt.h"
#include "rt/utf8.h"

namespace cors_tool {

namespace {

constexpr char kSqlLogType[] = "SQL";
// Bytes of a refused statement that its log line shows.
constexpr size_t kMaxLoggedSql = 4096;

// The statement as its log line shows it: the first kMaxLoggedSql bytes (cut
// where a UTF-8 character begins) and the length of what was cut.
std::string LoggedSql(const std::string& sql) {
  if (sql.size() <= kMaxLoggedSql) return sql;
  size_t cut = kMaxLoggedSql;
  while (cut > 0 && !rt::RuneStart(static_cast<unsigned char>(sql[cut]))) --cut;
  return sql.substr(0, cut) + rt::Sprintf("...(%d bytes cut)", sql.size() - cut);
}

}  // namespace

SqlQueue::SqlQueue(std::shared_ptr<WorkTimes> times, SqlQueueOptions options)
    : state_(std::make_shared<State>()), task_(utils::NewQueueTaskFunc()) {
  state_->times = times ? std::move(times) : std::make_shared<WorkTimes>();
  state_->options = options;
}

SqlQueue::~SqlQueue() { Retire(); }

rt::Error SqlQueue::Push(std::string sql, rt::Args args) {
  if (state_->retiring.load()) return rt::Error::New("任务已经请求停止！");
  args.insert(args.begin(), rt::Any(std::move(sql)));
  // Counted before the push, so that Done never passes Pushed.
  state_->pushed.fetch_add(1);
  rt::Error err = task_->PushArgs(std::move(args));
  if (err) state_->pushed.fetch_sub(1);
  return err;
}

void SqlQueue::Retire() {
  // The flag first: a pass that ends after this sees it and stops the queue
  // once it is empty; when it is empty already, stop it here.
  state_->retiring.store(true);
  if (task_->Count() == 0) StopOnce(*task_, *state_);
}

int64_t SqlQueue::RetireAndWait(std::chrono::steady_clock::time_point deadline) {
  State& state = *state_;
  state.drain_until.store(std::max<int64_t>(deadline.time_since_epoch().count(), 1));
  state.retiring.store(true);
  while (task_->Count() > 0 && std::chrono::steady_clock::now() < deadline) {
    RunPass(*task_, state);
  }
  DropWaiting(*task_, state);  // what the deadline left
  // Statements other workers took end within their own run.
  while (Done() < Pushed() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const int64_t lost = state.dropped.load() + (Pushed() - Done());
  if (lost > 0) {
    utils::CurrILogger()->WarnTypef(kSqlLogType, "停止时SQL队列未写入%d条语句(数据源:%s)", lost,
                                    state.datasource);
  }
  if (Done() == Pushed()) StopOnce(*task_, state);
  return lost;
}

void SqlQueue::DropWaiting(utils::QueueTask& task, State& state) {
  const int n =
      task.PopTaskArgMaxFunc(std::numeric_limits<int>::max(), [](const rt::Args&) { return true; });
  state.dropped.fetch_add(n);
  state.done.fetch_add(n);
}

void SqlQueue::StopOnce(utils::QueueTask& task, State& state) {
  if (!state.stopped.exchange(true)) task.Stop();
}

void SqlQueue::RunPass(utils::QueueTask& task, State& state) {
  std::unique_ptr<prjdbutils::DAOHelper> dao;
  const int64_t drain_until = state.drain_until.load();
  bool down = false;
  task.PopTaskArgMaxFunc(state.options.pass_max, [&](const rt::Args& values) {
    if (drain_until != 0 &&
        std::chrono::steady_clock::now().time_since_epoch().count() >= drain_until) {
      state.dropped.fetch_add(1);  // taken past the drain's deadline
      state.done.fetch_add(1);
      return false;
    }
    state.times->SetStart();
    if (!dao) {
      dao = prjdbutils::NewDAOHelper(state.datasource);
      dao->MaxPackageRowCount = state.options.max_package_rows;
      // The pool connects lazily: the ping makes an unreachable database
      // fail here, costing this statement, rather than at every statement.
      rt::Error err = dao->PrepareDBConn();
      if (!err) err = dao->Conn()->Ping();
      if (err) {
        utils::CurrILogger()->WarnTypef(kSqlLogType, "准备连接异常:%s", err.Message());
        state.times->SetEnd();
        if (drain_until != 0) state.dropped.fetch_add(1);
        state.done.fetch_add(1);
        down = true;
        return false;
      }
    }
    const std::string sql = values.empty() ? std::string() : values[0].AsText();
    if (!sql.empty()) {
      rt::Args args(values.begin() + 1, values.end());
      auto r = dao->ExecSQL(sql, args);
      if (r.err)
        utils::CurrILogger()->WarnTypef(kSqlLogType, "SQL(%s)执行异常:%s", LoggedSql(sql),
                                        r.err.Message());
    }
    state.times->SetEnd();
    state.done.fetch_add(1);
    return true;
  });
  if (dao) (void)dao->Close();
  // A drain does not try the datasource once per statement.
  if (down && drain_until != 0) DropWaiting(task, state);
}

void dBQueueAction(SqlQueue& q, std::string datasource, int64_t max_waiting, int32_t min_workers,
                   int32_t max_workers) {
  SqlQueue::State& state = *q.state_;
  utils::DefaultMonitorCenter().CheckStartSpeedTaskEx(state.options.speed_interval);
  state.datasource = std::move(datasource);
  std::weak_ptr<utils::QueueTask> weak = q.task_;
  std::shared_ptr<SqlQueue::State> shared = q.state_;
  q.task_->ConfigIntervalCallBack(state.options.idle_sleep, [weak, shared] {
    auto task = weak.lock();
    if (!task) return;
    SqlQueue::RunPass(*task, *shared);
    // A retired queue ends once it has run everything.
    if (shared->retiring.load() && task->Count() == 0) SqlQueue::StopOnce(*task, *shared);
  });
  q.task_->ConfigWorkNum(min_workers, max_workers);
  q.task_->ConfigMaxQueueSize(max_waiting);
  q.task_->Start();
}

}  // namespace cors_tool
