/*
 * Exercises the pool and its transactions against a live MariaDB server, with a pool and a table
 * name of its own for each test. The first tests check how values, column types, arguments and
 * errors cross the connection; the later ones check who holds a connection and when it is reused,
 * replaced or closed. They read this from OpenConnections, IdleConnections and ConnectionsMade, so
 * a result left open would change the numbers. Lost connections are provoked from outside the
 * tested pool: by a second pool that kills them and by a forwarder that cuts the link.
 */
#include "goutils/db-utils/db_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "goutils/db-utils/db_errors.h"
#include "goutils/db-utils/db_test_util.h"
#include "goutils/db-utils/row_values.h"
#include "testsupport/log_recorder.h"
#include "testsupport/tcp_forwarder.h"

namespace dbutils {
namespace {

// All rows of a result, closed afterwards.
std::vector<rt::List> ReadAll(IRows& rows) {
  std::vector<rt::List> out;
  while (rows.Next()) {
    rt::List cells;
    EXPECT_FALSE(rows.ReadRow(cells));
    out.push_back(std::move(cells));
  }
  // Next returns false both at the end and on a failure, so Err tells them apart.
  EXPECT_FALSE(rows.Err()) << rows.Err().Message();
  rows.Close();
  return out;
}

class DBPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // POSIX counts the offset west of Greenwich, so CST-8 is UTC+8. The tests build expected times
    // in the local zone, and one relies on the eight hours.
    setenv("TZ", "CST-8", 1);
    tzset();
    auto s = testsupport::MySql();
    ZUB_NEED_SERVICE(s, "MariaDB");
    server_ = *s;
    auto [db, err] = OpenDB("mysql", testutil::Dsn(server_, server_.db));
    ASSERT_FALSE(err) << err.Message();
    db_ = db;
    table_ = testsupport::UniqueName("pool");
  }
  void TearDown() override {
    // db_ is null when SetUp stopped before opening the pool.
    if (db_) db_->Exec("DROP TABLE IF EXISTS " + table_);
  }

  void MustExec(const std::string& sql, const rt::Args& args = {}) {
    auto [res, err] = db_->Exec(sql, args);
    ASSERT_FALSE(err) << sql << ": " << err.Message();
  }

  int64_t Count(const std::string& where = "1=1") {
    auto [rows, err] = db_->Query("SELECT COUNT(*) FROM " + table_ + " WHERE " + where);
    EXPECT_FALSE(err) << err.Message();
    // The rows are null on an error. -1 cannot be a real count, so a comparison with an expected
    // one fails.
    if (err) return -1;
    auto [v, verr] = GetRowFirstVal1(*rows);
    return SqlValue{v}.AsInt64(-1);
  }

  testsupport::MySqlServer server_;
  std::shared_ptr<DBPool> db_;
  std::string table_;
};

TEST_F(DBPoolTest, CellsAndColumnsAreTheSameInBothProtocols) {
  MustExec("CREATE TABLE " + table_ +
           " (id INT PRIMARY KEY, i INT, ui INT UNSIGNED, bi BIGINT, ubi BIGINT UNSIGNED,"
           " ti TINYINT, vc VARCHAR(50), c CHAR(10), tx TEXT, bl BLOB, dt DATETIME(3), d DATE,"
           " de DECIMAL(10,2), b BIT(1), dbl DOUBLE, f FLOAT) DEFAULT CHARSET=utf8mb4");
  MustExec("INSERT INTO " + table_ +
           " VALUES (1, -5, 4000000000, -9000000000, 18446744073709551615, 1, '中文', 'ab',"
           " 'long text', 0x00FF, '2024-05-06 07:08:09.250', '2024-05-06', 12.5, b'1', 2.5, 1.1),"
           " (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,"
           " NULL, NULL)");
  // The length of VARCHAR and CHAR is in characters: 50 for vc, though utf8mb4 needs up to 200
  // bytes for it. Numbers and dates give 0.
  const std::vector<ColumnDesc> want_cols = {
      {"id", "INT", 0},
      {"i", "INT", 0},
      {"ui", "UNSIGNED INT", 0},
      {"bi", "BIGINT", 0},
      {"ubi", "UNSIGNED BIGINT", 0},
      {"ti", "TINYINT", 0},
      {"vc", "VARCHAR", 50},
      {"c", "CHAR", 10},
      {"tx", "TEXT", 65535},
      {"bl", "BLOB", 65535},
      {"dt", "DATETIME", 0},
      {"d", "DATE", 0},
      {"de", "DECIMAL", 0},
      {"b", "BIT", 0},
      {"dbl", "DOUBLE", 0},
      {"f", "FLOAT", 0},
  };
  // INT UNSIGNED fits a signed 64-bit value, while 18446744073709551615, 2^64 - 1, needs the
  // unsigned kind. DECIMAL stays text and shows its two decimals, 12.5 as 12.50. The explicit
  // length 2 keeps the zero byte in the binary value. A FLOAT of 1.1 is expected as the double
  // 1.1, not as the widened float, about 1.10000002.
  const rt::List row1 = {rt::Any::I64(1),
                         rt::Any::I64(-5),
                         rt::Any::I64(4000000000),
                         rt::Any::I64(-9000000000),
                         rt::Any::U64(18446744073709551615ULL),
                         rt::Any::I64(1),
                         rt::Any::FromBytes("中文"),
                         rt::Any::FromBytes("ab"),
                         rt::Any::FromBytes("long text"),
                         rt::Any::FromBytes(std::string("\0\xff", 2)),
                         rt::Time::Date(2024, 5, 6, 7, 8, 9, 250000000, rt::Zone::Local()),
                         rt::Time::Date(2024, 5, 6, 0, 0, 0, 0, rt::Zone::Local()),
                         rt::Any::FromBytes("12.50"),
                         rt::Any::FromBytes(std::string(1, '\1')),
                         2.5,
                         1.1};
  const rt::List row2 = {
      rt::Any::I64(2), {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};

  // Passing arguments makes the query a prepared one; id >= 0 matches both rows, so the two forms
  // must give equal cells.
  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "text");
    auto [rows, err] =
        prepared ? db_->Query("SELECT * FROM " + table_ + " WHERE id >= ? ORDER BY id", {0})
                 : db_->Query("SELECT * FROM " + table_ + " ORDER BY id");
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(rows->Columns().size(), want_cols.size());
    for (size_t i = 0; i < want_cols.size(); ++i) {
      EXPECT_EQ(rows->Columns()[i].name, want_cols[i].name);
      EXPECT_EQ(rows->Columns()[i].database_type_name, want_cols[i].database_type_name)
          << want_cols[i].name;
      EXPECT_EQ(rows->Columns()[i].length, want_cols[i].length) << want_cols[i].name;
    }
    auto all = ReadAll(*rows);
    ASSERT_EQ(all.size(), 2u);
    for (size_t i = 0; i < row1.size(); ++i) {
      EXPECT_EQ(all[0][i], row1[i]) << want_cols[i].name;
      EXPECT_EQ(all[1][i], row2[i]) << want_cols[i].name;
    }
  }

  // parseTime=false gives the texts of dates.
  auto [raw, rerr] = OpenDB("mysql", testutil::Dsn(server_, server_.db, "parseTime=false"));
  ASSERT_FALSE(rerr);
  for (bool prepared : {false, true}) {
    auto [rows, err] = prepared ? raw->Query("SELECT dt, d FROM " + table_ + " WHERE id = ?", {1})
                                : raw->Query("SELECT dt, d FROM " + table_ + " WHERE id = 1");
    ASSERT_FALSE(err) << err.Message();
    auto all = ReadAll(*rows);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0][0], rt::Any::FromBytes("2024-05-06 07:08:09.250"));
    EXPECT_EQ(all[0][1], rt::Any::FromBytes("2024-05-06"));
  }
}

TEST_F(DBPoolTest, ArgumentsAreBoundAndAffectedRowsCountChanges) {
  MustExec("CREATE TABLE " + table_ +
           " (id INT AUTO_INCREMENT PRIMARY KEY, s VARCHAR(40), n BIGINT, u BIGINT UNSIGNED,"
           " x DOUBLE, t DATETIME, raw VARBINARY(8), flag TINYINT)");
  const std::string ins =
      "INSERT INTO " + table_ + " (s, n, u, x, t, raw, flag) VALUES (?,?,?,?,?,?,?)";
  // Midnight UTC becomes 08:00 in the column, since SetUp sets the zone to UTC+8.
  const rt::Time utc = rt::Time::Date(2024, 1, 1, 0, 0, 0, 0, rt::Zone::UTC());
  // The values would break a statement put together as text: a quote, a backslash, a zero byte.
  // 2^63 is one more than a signed 64-bit integer holds.
  auto [r1, e1] = db_->Exec(ins, {"it's \\ '; DROP TABLE x; --", -7, rt::Any::U64(1ULL << 63), 0.5,
                                  utc, rt::Any::FromBytes(std::string("\0\1", 2)), true});
  ASSERT_FALSE(e1) << e1.Message();
  EXPECT_EQ(r1.rows_affected, 1);
  EXPECT_GT(r1.last_insert_id, 0);
  auto [r2, e2] = db_->Exec(ins, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
  ASSERT_FALSE(e2) << e2.Message();
  EXPECT_EQ(r2.last_insert_id, r1.last_insert_id + 1);

  auto [rows, qerr] = db_->Query("SELECT s, n, u, x, t, raw, flag FROM " + table_ + " WHERE id = ?",
                                 {r1.last_insert_id});
  ASSERT_FALSE(qerr) << qerr.Message();
  auto all = ReadAll(*rows);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0][0], rt::Any::FromBytes("it's \\ '; DROP TABLE x; --"));
  EXPECT_EQ(all[0][1], rt::Any::I64(-7));
  EXPECT_EQ(all[0][2], rt::Any::U64(1ULL << 63));
  EXPECT_EQ(all[0][3], rt::Any(0.5));
  // A time argument is written as its reading in the pool's zone (Local).
  EXPECT_EQ(all[0][4], rt::Any(rt::Time::Date(2024, 1, 1, 8, 0, 0, 0, rt::Zone::Local())));
  EXPECT_EQ(all[0][5], rt::Any::FromBytes(std::string("\0\1", 2)));
  EXPECT_EQ(all[0][6], rt::Any::I64(1));

  // Affected rows count changed rows, not matched ones.
  auto [same, se] = db_->Exec("UPDATE " + table_ + " SET n = -7 WHERE id = ?", {r1.last_insert_id});
  ASSERT_FALSE(se);
  EXPECT_EQ(same.rows_affected, 0);
  // Both rows change, one from -7 and one from NULL to 1.
  auto [changed, ce] = db_->Exec("UPDATE " + table_ + " SET n = 1");
  ASSERT_FALSE(ce);
  EXPECT_EQ(changed.rows_affected, 2);

  auto [bad, be] = db_->Exec(ins, {1});
  EXPECT_NE(be.Message().find("takes 7 arguments, 1 given"), std::string::npos) << be.Message();
  auto [obj, oe] = db_->Exec("SELECT ?", rt::Args{rt::Any(rt::List{1})});
  EXPECT_TRUE(oe);
}

TEST_F(DBPoolTest, ErrorsKeepNumberAndStateAndNetworkFailuresAreTagged) {
  auto [rows, err] = db_->Query("SELECT * FROM " + table_ + "_missing");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("Error 1146 (42S02): Table ", 0), 0u) << err.Message();
  EXPECT_EQ(MySQLErrorNumber(err), 1146u);
  EXPECT_FALSE(IsNetworkError(err));

  // One statement per call: a second one is a syntax error, not run.
  MustExec("CREATE TABLE " + table_ + " (id INT)");
  auto [r, multi] =
      db_->Exec("INSERT INTO " + table_ + " VALUES (1); INSERT INTO " + table_ + " VALUES (2)");
  EXPECT_EQ(MySQLErrorNumber(multi), 1064u) << multi.Message();
  // The first insert did not run either: the server turns down the whole text.
  EXPECT_EQ(Count(), 0);

  auto [down, derr] = OpenDB("mysql", "u:p@tcp(127.0.0.1:1)/db?timeout=5s");
  ASSERT_FALSE(derr) << "opening connects to nothing";
  rt::Error perr = down->Ping();
  EXPECT_TRUE(IsNetworkError(perr)) << perr.Message();
  EXPECT_EQ(down->OpenConnections(), 0u);

  auto [wrong, werr] = OpenDB("mysql", testutil::Dsn({server_.host, server_.port, server_.user,
                                                      "not-the-password", server_.db},
                                                     server_.db));
  ASSERT_FALSE(werr);
  rt::Error denied = wrong->Ping();
  // The server did answer, so the failed login carries its error number and is not a network
  // error.
  EXPECT_EQ(MySQLErrorNumber(denied), 1045u) << denied.Message();
  EXPECT_FALSE(IsNetworkError(denied));

  EXPECT_TRUE(OpenDB("postgres", "x").err);
  EXPECT_TRUE(OpenDB("mysql", "no slash").err);
}

TEST_F(DBPoolTest, TransactionsPinOneConnection) {
  // Rollback and isolation need an engine with transactions, hence InnoDB.
  MustExec("CREATE TABLE " + table_ + " (id INT PRIMARY KEY) ENGINE=InnoDB");
  {
    auto [tx, err] = db_->Begin();
    ASSERT_FALSE(err) << err.Message();
    ASSERT_FALSE(tx->Exec("INSERT INTO " + table_ + " VALUES (1)").err);
    auto [inside, ierr] = tx->Query("SELECT COUNT(*) FROM " + table_);
    ASSERT_FALSE(ierr);
    EXPECT_EQ(SqlValue{GetRowFirstVal1(*inside).value}.AsInt64(-1), 1);
    EXPECT_EQ(Count(), 0) << "not visible outside before the commit";
    ASSERT_FALSE(tx->Rollback());
    EXPECT_EQ(tx->Commit(), ErrTxDone());
    EXPECT_EQ(tx->Exec("SELECT 1").err, ErrTxDone());
  }
  EXPECT_EQ(Count(), 0);
  {
    auto [tx, err] = db_->Begin();
    ASSERT_FALSE(err);
    ASSERT_FALSE(tx->Exec("INSERT INTO " + table_ + " VALUES (?)", {2}).err);
    // Rows left open end when the transaction's next statement runs.
    auto [open, oerr] = tx->Query("SELECT id FROM " + table_);
    ASSERT_FALSE(oerr);
    ASSERT_FALSE(tx->Exec("INSERT INTO " + table_ + " VALUES (3)").err);
    EXPECT_FALSE(open->Next());
    ASSERT_FALSE(tx->Commit());
  }
  EXPECT_EQ(Count(), 2);
  {
    auto [tx, err] = db_->Begin();
    ASSERT_FALSE(err);
    ASSERT_FALSE(tx->Exec("DELETE FROM " + table_).err);
  }  // dropped while open: rolled back
  EXPECT_EQ(Count(), 2);
  // Equal counts show that the three transactions and their rows gave back what they held.
  EXPECT_EQ(db_->OpenConnections(), db_->IdleConnections());
}

TEST_F(DBPoolTest, ProcedureResultsAreReadToTheEnd) {
  const std::string proc = testsupport::UniqueName("proc");
  MustExec("CREATE PROCEDURE " + proc + "(IN n INT) SELECT n AS v UNION ALL SELECT n + 1");
  for (int round = 0; round < 3; ++round) {
    auto [rows, err] = db_->Query("call " + proc + " (5)");
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(rows->Next());  // read one row only; closing reads the rest
    rows->Close();
    auto [prows, perr] = db_->Query("call " + proc + " (?)", {7});
    ASSERT_FALSE(perr) << perr.Message();
    auto all = ReadAll(*prows);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1][0], rt::Any::I64(8));
  }
  EXPECT_FALSE(db_->Exec("call " + proc + " (1)").err);
  // The calls ran one after another, so a result that kept its connection would have pushed this
  // past 1.
  EXPECT_LE(db_->OpenConnections(), 1u);
  MustExec("DROP PROCEDURE " + proc);
}

TEST_F(DBPoolTest, AConnectionKilledWhileIdleIsReplaced) {
  // A second pool issues the KILL, so the tested pool learns of its loss when it next uses the
  // connection.
  auto [admin, aerr] = OpenDB("mysql", testutil::Dsn(server_, server_.db));
  ASSERT_FALSE(aerr);
  auto [rows, err] = db_->Query("SELECT CONNECTION_ID()");
  ASSERT_FALSE(err);
  const int64_t id = SqlValue{GetRowFirstVal1(*rows).value}.AsInt64(0);
  rows.reset();
  ASSERT_EQ(db_->IdleConnections(), 1u);
  ASSERT_FALSE(admin->Exec("KILL CONNECTION ?", {id}).err);
  // KILL can return before the connection is gone, so wait until the server no longer lists it; -1
  // from a failed read does not end the wait.
  ASSERT_TRUE(testutil::WaitFor([&] {
    auto [r, e] =
        admin->Query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?", {id});
    return !e && SqlValue{GetRowFirstVal1(*r).value}.AsInt64(-1) == 0;
  }));
  MustExec("CREATE TABLE " + table_ + " (id INT)");
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(db_->OpenConnections(), 1u);
  auto [again, gerr] = db_->Query("SELECT CONNECTION_ID()");
  ASSERT_FALSE(gerr);
  EXPECT_NE(SqlValue{GetRowFirstVal1(*again).value}.AsInt64(0), id);
}

TEST_F(DBPoolTest, AFailureAfterSendingIsReportedNotRetried) {
  auto [admin, aerr] = OpenDB("mysql", testutil::Dsn(server_, server_.db));
  ASSERT_FALSE(aerr);
  // Leaves an idle connection behind, so the long statement runs on a reused one; that it had been
  // sent is then what keeps Run from repeating it.
  MustExec("CREATE TABLE " + table_ + " (id INT)");
  // Stands in a comment inside the statement, where the killer finds it in the process list; the
  // search excludes its own connection because its text may hold the marker too.
  const std::string marker = testsupport::UniqueName("sleeper");
  std::atomic<bool> killed{false};
  std::thread killer([&] {
    testutil::WaitFor([&] {
      auto [r, e] = admin->Query(
          "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE ? AND ID <> "
          "CONNECTION_ID()",
          {"%" + marker + "%"});
      if (e || !r->Next()) return false;
      rt::List cells;
      r->ReadRow(cells);
      r->Close();
      killed = !admin->Exec("KILL CONNECTION ?", {cells[0]}).err;
      // Ends the wait even if the KILL failed; killed records the outcome, checked after the join.
      return true;
    });
  });
  // Written so that a second run would insert a second row.
  auto [res, err] = db_->Exec("INSERT INTO " + table_ + " SELECT /* " + marker +
                              " */ 1 FROM DUAL WHERE SLEEP(60) = 0");
  // Joined before the assertions: an ASSERT that returned with the thread still joinable would end
  // the program.
  killer.join();
  ASSERT_TRUE(killed);
  ASSERT_TRUE(err) << "the killed statement answered success";
  EXPECT_TRUE(IsNetworkError(err)) << err.Message();
  // Release saw the connection as broken and discarded it, and no retry made another.
  EXPECT_EQ(db_->OpenConnections(), 0u) << "the dead connection is not kept";
  EXPECT_EQ(Count(), 0);
}

// The pool keeps idle as many connections as were in use at once lately, up
// to its limit, and lets those unused past the idle time go.
TEST_F(DBPoolTest, IdleConnectionsFollowRecentUse) {
  // Leases n connections at once by keeping n results open. The calls below ignore the returned
  // vector, so the results are dropped at the end of that statement and the connections go back
  // one by one.
  auto hold = [&](int n) {
    std::vector<std::unique_ptr<IRows>> open;
    for (int i = 0; i < n; ++i) {
      auto [rows, err] = db_->Query("SELECT 1");
      EXPECT_FALSE(err) << err.Message();
      open.push_back(std::move(rows));
    }
    return open;
  };
  hold(6);
  EXPECT_EQ(db_->ConnectionsMade(), 6u);
  EXPECT_EQ(db_->IdleConnections(), 6u);
  hold(6);
  EXPECT_EQ(db_->ConnectionsMade(), 6u) << "a second burst of the same size reuses them all";

  // The next six come from the idle list; on the way back three find room and three are closed.
  // idle_time keeps its default.
  db_->SetLimits({.max_idle = 3});
  hold(6);
  EXPECT_EQ(db_->IdleConnections(), 3u);
  EXPECT_EQ(db_->OpenConnections(), 3u);

  // Unused for the idle time (none here): only the fewest kept stay.
  db_->SetLimits({.max_idle = 64, .idle_time = std::chrono::seconds(0)});
  // Three are idle and one is taken. With both windows run out at once, the peak is 1, so kMinIdle
  // decides: two are idle when the connection comes back, and it is closed.
  hold(1);
  EXPECT_EQ(db_->IdleConnections(), DBPool::kMinIdle);
  EXPECT_EQ(db_->OpenConnections(), DBPool::kMinIdle);
}

TEST_F(DBPoolTest, ConcurrentUseAndClose) {
  MustExec("CREATE TABLE " + table_ + " (id INT)");
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Ids do not collide: each thread has 20 values from t * 100 on.
        if (db_->Exec("INSERT INTO " + table_ + " VALUES (?)", {t * 100 + i}).err) ++failures;
        auto [rows, err] = db_->Query("SELECT COUNT(*) FROM " + table_);
        // A failed query has null rows, so err is tested first. The results are dropped at the end
        // of the pass.
        if (err || !rows->Next()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Count(), kThreads * 20);
  // A new connection is made when none is idle, and a thread holds one at a time, so eight threads
  // need eight at most.
  EXPECT_LE(db_->OpenConnections(), static_cast<size_t>(kThreads));
  EXPECT_EQ(db_->OpenConnections(), db_->IdleConnections());

  // Close: new work fails, a transaction begun before ends normally and its
  // connection is closed when given back.
  auto [tx, terr] = db_->Begin();
  ASSERT_FALSE(terr);
  ASSERT_FALSE(db_->Close());
  EXPECT_TRUE(db_->IsClosed());
  EXPECT_EQ(db_->Query("SELECT 1").err, ErrDBClosed());
  EXPECT_EQ(db_->Exec("SELECT 1").err, ErrDBClosed());
  EXPECT_EQ(db_->OpenConnections(), 1u);
  EXPECT_FALSE(tx->Exec("INSERT INTO " + table_ + " VALUES (-1)").err);
  EXPECT_FALSE(tx->Commit());
  // Commit released it to a closed pool, which discards it.
  EXPECT_EQ(db_->OpenConnections(), 0u);
  auto [other, oerr] = OpenDB("mysql", testutil::Dsn(server_, server_.db));
  // db_ is replaced because the closed pool could serve neither this count nor the drop in
  // TearDown.
  db_ = other;
  EXPECT_EQ(Count("id = -1"), 1);
}

// The server cut off and back: one warning when connections can no longer
// be made, one line when they can again; the state follows.
TEST_F(DBPoolTest, OutageIsLoggedOnceEachWay) {
  testsupport::LogRecorder log;
  // The pool connects through the forwarder, so the link can be cut while the server itself keeps
  // running.
  testsupport::TcpForwarder fwd(server_.host, server_.port);
  testsupport::MySqlServer via = server_;
  via.host = "127.0.0.1";
  via.port = fwd.Port();
  auto [db, err] = OpenDB("mysql", testutil::Dsn(via, server_.db));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(db->LinkState(), "unknown");
  ASSERT_FALSE(db->Ping());
  EXPECT_EQ(db->LinkState(), "up");

  fwd.Cut();
  // The first Ping finds its idle connection dead and fails to make a new one; the next two find
  // nothing idle and fail while connecting. Three failed connects must give one warning.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(db->Ping());
  EXPECT_EQ(db->LinkState().rfind("down since ", 0), 0u) << db->LinkState();
  const std::string name = "mysql " + server_.user + "@" + fwd.HostPort() + "/" + server_.db + ": ";
  EXPECT_EQ(log.Count(name + "connection lost: "), 1);

  ASSERT_TRUE(fwd.Restore());
  // Nothing is idle by now, so this Ping connects anew and that success ends the outage.
  EXPECT_FALSE(db->Ping());
  EXPECT_EQ(db->LinkState(), "up");
  EXPECT_EQ(log.Count(name + "connection back after "), 1);
  EXPECT_EQ(log.Count(":" + server_.pass + "@"), 0);  // never the password
  db->Close();
}

}  // namespace
}  // namespace dbutils
