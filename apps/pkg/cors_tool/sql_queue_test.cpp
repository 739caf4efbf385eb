/*
 * Runs SqlQueue against a MariaDB test datasource and against a port that refuses connections.
 * Where a test needs a backlog, HeldLock keeps a database lock that its waiter statements block
 * on, and HoldAllWorkers pushes these until all ten workers are stuck; what is pushed afterwards
 * stays queued until the lock is released. Results are read from the table, the queue's counters
 * and the captured log, mostly by polling, because the workers run on their own threads.
 */
#include "apps/pkg/cors_tool/sql_queue.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "apps/pkg/cors_tool/cors_test_util.h"
#include "rt/fmt.h"
#include "testsupport/wait.h"

namespace cors_tool {
namespace {

using testutil::LoggerGuard;
using testutil::TestDatasource;

// Idle workers look again after 20 ms instead of the default 5 s, which keeps the polling tests
// short; the other options keep their defaults.
SqlQueueOptions Fast() {
  SqlQueueOptions o;
  o.idle_sleep = 20 * rt::kMillisecond;
  return o;
}

// Holds a MariaDB user lock on a connection of its own; statements
// "DO GET_LOCK(k, 120), RELEASE_LOCK(k)" wait for it.
class HeldLock {
 public:
  // A user lock belongs to the session that took it. The open transaction keeps the helper on one
  // connection, so the later RELEASE_LOCK reaches the session that holds the lock.
  explicit HeldLock(const std::string& ds) : h_(dbutils::NewDBHelperEx(ds)) {
    key = testsupport::UniqueName("lk");
    EXPECT_FALSE(h_.BeginTrans());
    EXPECT_EQ(h_.GetFirstValAsInt64("SELECT GET_LOCK(?, 0)", 0, {key}).value, 1);
  }
  ~HeldLock() { Release(); }
  void Release() {
    // Tests release early and the destructor calls this again; the flag makes the second call do
    // nothing.
    if (released_) return;
    released_ = true;
    h_.Execute("DO RELEASE_LOCK(?)", {key});
    (void)h_.Commit();
    h_.Close();
  }
  std::string Waiter() const {
    // Each waiter gives the lock back in the statement that gets it, so after Release the waiters
    // pass it on one after another.
    return "DO GET_LOCK('" + key + "', 120), RELEASE_LOCK('" + key + "')";
  }
  // Sessions waiting for the lock.
  int64_t Waiting(TestDatasource& db) const {
    // This query's own text contains the key too, but its session is not in the state 'User lock',
    // so it does not count itself.
    return db.Int(
        "SELECT COUNT(*) FROM information_schema.processlist WHERE state='User lock' "
        "AND info LIKE '%" +
        key + "%'");
  }
  std::string key;

 private:
  dbutils::DBHelper h_;
  bool released_ = false;
};

// Pushes waiters until every one of the 10 workers waits on the lock.
void HoldAllWorkers(SqlQueue& q, HeldLock& lock, TestDatasource& db) {
  // A worker takes one statement at a time, so ten waiters are running and the other 30 stay in
  // the queue.
  for (int i = 0; i < 40; ++i) ASSERT_FALSE(q.Push(lock.Waiter()));
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return q.Task()->WorkerNum() == 10 && lock.Waiting(db) == 10; }));
}

TEST(SqlQueue, FullQueueRefusesTheNextStatement) {
  TestDatasource db;
  ZUB_NEED_SERVICE(db.ok, "MariaDB");
  HeldLock lock(db.id);
  SqlQueue q(std::make_shared<WorkTimes>(), Fast());
  dBQueueAction(q, db.id, 50000, 2, 10);
  HoldAllWorkers(q, lock, db);
  rt::Error err;
  int pushed = 0;
  while (!(err = q.Push("DO 1"))) ++pushed;
  // The 30 waiters still queued use up part of the bound: 49970 further pushes bring it to 50000,
  // and the next one is refused. The loop ends at that first refusal, hence a single counted
  // failure.
  EXPECT_EQ(err.Message(), "队列超过堆积数量[50000]！");
  EXPECT_EQ(q.Count(), 50000);
  EXPECT_EQ(pushed, 50000 - 30);
  EXPECT_EQ(q.Task()->PushFailCount(), 1);
  lock.Release();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return q.Count() == 0; }, std::chrono::seconds(120)));
}

TEST(SqlQueue, RefusedStatementIsLoggedAndTheNextRuns) {
  TestDatasource db;
  ZUB_NEED_SERVICE(db.ok, "MariaDB");
  db.Exec("CREATE TABLE t (a INT)");
  LoggerGuard log;
  auto times = std::make_shared<WorkTimes>();
  SqlQueue q(times, Fast());
  dBQueueAction(q, db.id, 50000, 2, 10);
  ASSERT_FALSE(q.Push("INSERT INTO nosuch VALUES (1)"));
  // An empty statement is counted as done without being executed or logged, so it adds nothing to
  // the two log lines expected below.
  ASSERT_FALSE(q.Push(""));
  ASSERT_FALSE(q.Push("INSERT INTO t VALUES (?)", {5}));
  // A long statement is shown cut (at a character's start), with the length
  // of what was cut.
  const std::string head = "INSERT INTO nosuch VALUES ('" + std::string(4066, 'x') + "位";
  // The opening is 28 bytes, so with 4066 x's the three-byte character takes bytes 4094 to 4096. A
  // cut at 4096 would split it, and LoggedSql steps back to 4094.
  ASSERT_EQ(head.size(), 4097u);  // "位" straddles the 4 KiB bound
  ASSERT_FALSE(q.Push(head + std::string(1 << 20, 'y') + "')"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return db.Int("SELECT COUNT(*) FROM t") == 1; }));
  EXPECT_EQ(db.Int("SELECT a FROM t"), 5);
  // Seeing the row does not mean that both refusals are logged, since other workers may still be
  // running them.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return log->Of("SQL").size() == 2; }));
  std::vector<std::string> lines = log->Of("SQL");
  // The workers log in no fixed order; sorting by length puts the short statement's line first.
  std::sort(lines.begin(), lines.end(),
            [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  EXPECT_EQ(lines[0].rfind("SQL(INSERT INTO nosuch VALUES (1))执行异常:", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("nosuch"), std::string::npos);
  // The part cut is the three-byte character, the 1048576 y's and the closing two bytes, 1048581
  // in all.
  const std::string cut =
      rt::Sprintf("SQL(%s...(%d bytes cut))执行异常:", head.substr(0, 4094), (1 << 20) + 2 + 3);
  EXPECT_EQ(lines[1].rfind(cut, 0), 0u) << lines[1].substr(0, 200);
  EXPECT_LT(lines[1].size(), 5000u);
  EXPECT_NE(times->StartText().find("]处理数据"), std::string::npos);
  EXPECT_NE(times->EndText().find("]处理数据结束,耗时: ["), std::string::npos);
  q.Retire();
}

TEST(SqlQueue, UnreachableDatasourceDropsOneStatementPerAttempt) {
  // A bound loopback port nobody listens on refuses connections.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one, which getsockname then reads back. The
  // socket stays open to the end of the test to keep that port taken.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string ds = testsupport::UniqueName("down");
  ASSERT_TRUE(prjdbutils::ConfigDatasourceAll(
      ds, "u:p@tcp(127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + ")/x", "mysql", "", "", ""));
  LoggerGuard log;
  {
    // The inner block destroys the queue before its datasource is removed.
    SqlQueue q(nullptr, Fast());
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(q.Push("INSERT INTO t VALUES (1)"));
    dBQueueAction(q, ds, 50000, 2, 10);
    // A failed connection ends the pass after the one statement it took, so three statements need
    // three passes and leave three lines.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return log->Of("SQL").size() == 3; }));
    EXPECT_EQ(q.Count(), 0);
    for (const std::string& l : log->Of("SQL")) {
      EXPECT_EQ(l.rfind("准备连接异常:", 0), 0u) << l;
    }
  }
  dbutils::RemoveDatasource(ds);
  ::close(fd);
}

TEST(SqlQueue, RetiredQueueRunsWhatItHolds) {
  TestDatasource db;
  ZUB_NEED_SERVICE(db.ok, "MariaDB");
  db.Exec("CREATE TABLE t (a INT)");
  HeldLock lock(db.id);
  auto old_q = std::make_shared<SqlQueue>(nullptr, Fast());
  dBQueueAction(*old_q, db.id, 50000, 2, 10);
  HoldAllWorkers(*old_q, lock, db);
  // With all workers blocked, these three wait behind the remaining waiters.
  for (int i = 1; i <= 3; ++i) ASSERT_FALSE(old_q->Push("INSERT INTO t VALUES (?)", {i}));
  // The queue is not empty, so this only sets the flag and returns; a worker's pass stops the task
  // later.
  old_q->Retire();
  EXPECT_EQ(old_q->Push("INSERT INTO t VALUES (9)").Message(), "任务已经请求停止！");

  SqlQueue new_q(nullptr, Fast());
  dBQueueAction(new_q, db.id, 50000, 2, 10);
  ASSERT_FALSE(new_q.Push("INSERT INTO t VALUES (4)"));
  // A count of 1 is the new queue's row alone: it runs while the old one is still blocked.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return db.Int("SELECT COUNT(*) FROM t") == 1; }));

  lock.Release();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return db.Int("SELECT COUNT(*) FROM t") == 4; }));
  // 1+2+3+4 gives 10; a lost or repeated statement, or the refused 9, would change the sum.
  EXPECT_EQ(db.Int("SELECT SUM(a) FROM t"), 10);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return old_q->Task()->WorkerNum() == 0; }));
  new_q.Retire();
}

// A stopping process waits for its queues: RetireAndWait returns once what
// the queue held is written; with the datasource down it drops everything
// waiting after one attempt, and counts and logs it.
TEST(SqlQueue, RetireAndWaitWritesWhatItHoldsOrCountsWhatItDrops) {
  TestDatasource db;
  ZUB_NEED_SERVICE(db.ok, "MariaDB");
  db.Exec("CREATE TABLE t (a INT)");
  LoggerGuard log;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  SqlQueue q(nullptr, Fast());
  dBQueueAction(q, db.id, 50000, 2, 10);
  for (int i = 0; i < 500; ++i) ASSERT_FALSE(q.Push("INSERT INTO t VALUES (?)", {i}));
  EXPECT_EQ(q.RetireAndWait(deadline), 0);
  // No polling is needed: a result of 0 means every accepted statement had finished before the
  // call returned.
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM t"), 500);
  EXPECT_EQ(q.Push("INSERT INTO t VALUES (9)").Message(), "任务已经请求停止！");
  EXPECT_TRUE(log->Of("SQL").empty());

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);  // bound, not listening: refuses
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string ds = testsupport::UniqueName("down");
  ASSERT_TRUE(prjdbutils::ConfigDatasourceAll(
      ds, "u:p@tcp(127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + ")/x", "mysql", "", "", ""));
  {
    SqlQueue down(nullptr, Fast());
    for (int i = 0; i < 1000; ++i) ASSERT_FALSE(down.Push("INSERT INTO t VALUES (1)"));
    // Its worker drops a statement per attempt until the drain begins.
    dBQueueAction(down, ds, 50000, 1, 1);
    const int64_t lost = down.RetireAndWait(deadline);
    EXPECT_GE(lost, 1);
    // Dropped statements count as done too, so the total is reached although nothing was written.
    EXPECT_EQ(down.Done(), 1000);
    // Each attempt before the drain logs one line and is not counted as lost, which makes 1000 -
    // lost lines. The drain adds at most three: the caller's failed pass, the worker's, and the
    // summary. With 5 early attempts, lost is 995 and at most 8 lines appear.
    std::vector<std::string> lines = log->Of("SQL");
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        rt::Sprintf("停止时SQL队列未写入%d条语句(数据源:%s)", lost, ds)),
              lines.end());
    // The drain tries the datasource once per pass under way, not once per
    // statement.
    EXPECT_LE(static_cast<int64_t>(lines.size()), 1000 - lost + 3);
  }
  dbutils::RemoveDatasource(ds);
  ::close(fd);
}

}  // namespace
}  // namespace cors_tool
