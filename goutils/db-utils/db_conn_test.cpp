/*
 * Checks DBConn against a live MariaDB server, down to affected row counts, server error numbers
 * and the exact statement text. The fixture wraps one pool in a connection that does not own it
 * and gives each test a uniquely named table. An after-hook copies statements into a list; tests
 * clear it, act, and then read it to learn what was sent. In the assertions an error object counts
 * as true when it holds an error, so EXPECT_FALSE on a call means it succeeded.
 */
#include "goutils/db-utils/db_conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "goutils/db-utils/db_errors.h"
#include "goutils/db-utils/db_test_util.h"

namespace dbutils {
namespace {

class DBConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must run before a connection is made, because making one takes a slot of the current counter
    // and waits while none is free.
    SetDBBlockCounter(nullptr);
    auto s = testsupport::MySql();
    ZUB_NEED_SERVICE(s, "MariaDB");
    server_ = *s;
    auto [db, err] = OpenDB("mysql", testutil::Dsn(server_, server_.db));
    ASSERT_FALSE(err);
    db_ = db;
    table_ = testsupport::UniqueName("conn");
    conn_ = NewDBConnWithDriverName(db_, "mysql", "mysql");
    // With the flag at 0, closing the connection leaves db_ open, which TearDown still needs.
    conn_->CloseDBFlag = 0;
    // The error argument is ignored, so a statement is recorded whether or not it failed.
    conn_->OnAfterExecuteSQLFunc = [this](const std::string& sql, const rt::Error&,
                                          const rt::Args&) { sent_.push_back(sql); };
    ASSERT_FALSE(conn_
                     ->ExecSql("CREATE TABLE " + table_ +
                               " (id INT PRIMARY KEY, name VARCHAR(20), at DATETIME)")
                     .err);
    // Drops the CREATE TABLE from the record, so that tests start with an empty list.
    sent_.clear();
  }
  void TearDown() override {
    SetDBBlockCounter(nullptr);
    // GoogleTest runs TearDown even when SetUp stopped early, and db_ is then still null. The drop
    // goes through the pool instead of conn_, because a test may leave hooks on conn_ that rewrite
    // its statements.
    if (db_) db_->Exec("DROP TABLE IF EXISTS " + table_);
  }

  // The default of -1 keeps a failed count apart from an empty table. The query runs on conn_, so
  // it sees an open transaction's own rows, passes through the query hook and is itself recorded
  // in sent_.
  int64_t Count() { return conn_->GetFirstValAsInt64(-1, "SELECT COUNT(*) FROM " + table_).value; }

  testsupport::MySqlServer server_;
  std::shared_ptr<DBPool> db_;
  std::unique_ptr<DBConn> conn_;
  std::string table_;
  std::vector<std::string> sent_;  // statements seen by the after-hook
};

// One slot is shared by two connections: the first holds it, the second waits for it in another
// thread, and closing the first lets the second finish.
TEST_F(DBConnTest, BlockCounterSlots) {
  auto [counter, err] = utils::NewBlockCounter(1);
  ASSERT_FALSE(err);
  SetDBBlockCounter(counter);
  auto first = NewDBConnWithDriverName(db_, "mysql", "mysql");
  first->CloseDBFlag = 0;
  ASSERT_TRUE(first->Block());
  ASSERT_FALSE(first->Query("select 1 /* slot */").err);
  // The counter's text shows the statement its slot holder ran; the SQL comment makes that
  // statement easy to recognise.
  EXPECT_NE(counter->String().find("]:select 1 /* slot */"), std::string::npos)
      << counter->String();

  // Atomic because the second thread writes it while this thread reads it.
  std::atomic<bool> made{false};
  std::thread second([&] {
    auto c = NewDBConnWithDriverName(db_, "mysql", "mysql");
    c->CloseDBFlag = 0;
    made = true;
    c->Close();
  });
  EXPECT_FALSE(made) << "the only slot is held";
  // Replacing the counter: the held slot still goes back to its own one.
  SetDBBlockCounter(nullptr);
  auto free_conn = NewDBConnWithDriverName(db_, "mysql", "mysql");
  EXPECT_FALSE(free_conn->Block()) << "no counter: no slot, no wait";
  free_conn->CloseDBFlag = 0;
  // Has to come before the join: the second thread waits for this slot, so joining first would
  // hang.
  EXPECT_FALSE(first->Close());
  second.join();
  EXPECT_TRUE(made);
  EXPECT_EQ(counter->UseCnt(), 0);
  EXPECT_FALSE(db_->IsClosed()) << "a borrowed pool stays open";

  // Leaves CloseDBFlag at its default, which makes this connection close the pool. It comes after
  // the checks that need the pool open.
  auto owner = NewDBConnWithDriverName(db_, "mysql", "mysql");
  EXPECT_FALSE(owner->Close());
  EXPECT_TRUE(db_->IsClosed()) << "CloseDBFlag 1 closes the pool";
}

TEST_F(DBConnTest, TransactionsAndHooks) {
  EXPECT_EQ(conn_->Commit().Message(), "None tx!");
  EXPECT_EQ(conn_->RollBack().Message(), "None tx!");
  EXPECT_FALSE(conn_->AutoDoneTrans());

  ASSERT_FALSE(conn_->BeginTrans());
  ASSERT_FALSE(conn_->ExecSql("INSERT INTO " + table_ + " (id) VALUES (1)").err);
  // The repeated key makes this insert fail, and LastOperaError keeps that failure for
  // AutoDoneTrans to act on.
  EXPECT_TRUE(conn_->ExecSql("INSERT INTO " + table_ + " (id) VALUES (1)").err);
  EXPECT_TRUE(conn_->LastOperaError());
  // No error here means that the rollback itself worked; the failed insert is not reported again.
  EXPECT_FALSE(conn_->AutoDoneTrans());  // rolls back
  EXPECT_EQ(Count(), 0);

  ASSERT_FALSE(conn_->BeginTrans());
  ASSERT_FALSE(conn_->ExecSql("INSERT INTO " + table_ + " (id) VALUES (2)").err);
  // Sends later statements to the pool while the transaction stays open. The count therefore runs
  // outside it and misses the uncommitted row, yet Commit still reaches the transaction and the
  // count becomes 1.
  conn_->Resetfunc();  // the pool does not see the open transaction's row
  EXPECT_EQ(Count(), 0);
  EXPECT_FALSE(conn_->Commit());
  EXPECT_EQ(Count(), 1);

  // Hooks rewrite copies; the after-hook sees the statement as given.
  conn_->OnQrySQLFunc = [](std::string& sql, const rt::Args&) { sql += " WHERE id = 2"; };
  conn_->OnExecSQLFunc = [](std::string& sql, const rt::Args&) { sql += " WHERE id = 99"; };
  sent_.clear();
  EXPECT_EQ(conn_->GetRowCount("SELECT id FROM " + table_).value, 1);
  // The table holds just id 2. A plain DELETE would report 1 row, so the 0 proves that the hook's
  // "WHERE id = 99" was applied.
  EXPECT_EQ(conn_->ExecSql("DELETE FROM " + table_).value, 0);
  EXPECT_EQ(sent_, (std::vector<std::string>{"SELECT id FROM " + table_, "DELETE FROM " + table_}));
}

TEST_F(DBConnTest, Batches) {
  // Entries that are blank after trimming are skipped and not sent as empty statements.
  EXPECT_EQ(conn_->ExecuteBatchSQL({" ", "\r\n", ""}).n, 0);
  EXPECT_TRUE(sent_.empty());
  // Without a transaction each statement stands by itself, so the row from before the failure
  // stays. The failing statement is returned trimmed of its tab and line break.
  auto r = conn_->ExecuteBatchSQL({"INSERT INTO " + table_ + " (id) VALUES (1)",
                                   "\t INSERT INTO nope_" + table_ + " VALUES (2)\r\n",
                                   "INSERT INTO " + table_ + " (id) VALUES (3)"});
  EXPECT_EQ(r.n, -1);
  EXPECT_EQ(r.sql, "INSERT INTO nope_" + table_ + " VALUES (2)");
  EXPECT_EQ(MySQLErrorNumber(r.err), 1146u);
  EXPECT_EQ(Count(), 1) << "the first ran, the third did not";

  // Id 4 goes in, then id 1 collides with the row left by the batch above. Undoing both leaves the
  // count at 1.
  auto t = conn_->ExecuteBatchSQLWithTrans(
      {"INSERT INTO " + table_ + " (id) VALUES (4)", "INSERT INTO " + table_ + " (id) VALUES (1)"});
  EXPECT_EQ(t.n, -1);
  EXPECT_EQ(MySQLErrorNumber(t.err), 1062u);
  EXPECT_EQ(Count(), 1) << "rolled back";
  // The doubled and the trailing separator give empty pieces, which are skipped. The total is 1
  // row inserted plus 2 updated (ids 1 and 5), so 3.
  auto ok = conn_->ExecSqlsWithSpliter(
      "INSERT INTO " + table_ + " (id) VALUES (5);; UPDATE " + table_ + " SET name='x';", ";");
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.n, 3);

  std::vector<int> failed;
  // The callback hears of failures only, and its answer says whether to go on. Index 0 is a
  // duplicate key and continues; the blank entry at 1 is skipped but keeps its index; index 2
  // returns false, so the insert of id 6 never runs.
  const int64_t n = conn_->ExecuteBatchSQLEx(
      [&](int i, const std::string&, const rt::Error&) {
        failed.push_back(i);
        return i < 2;
      },
      {"INSERT INTO " + table_ + " (id) VALUES (1)", "", "bad sql",
       "INSERT INTO " + table_ + " (id) VALUES (6)", "bad again"});
  EXPECT_EQ(failed, (std::vector<int>{0, 2}));
  EXPECT_EQ(n, 0) << "stopped at index 2";
}

// Row 2 has NULL in both nullable columns, so the readers can be checked for how they treat NULL
// as well as a missing row.
TEST_F(DBConnTest, RowReaders) {
  ASSERT_FALSE(conn_
                   ->ExecuteBatchSQL({"INSERT INTO " + table_ +
                                      " VALUES (1, 'a', '2024-01-02 03:04:05'), (2, NULL, NULL),"
                                      " (3, 'c', '2024-01-03 00:00:00')"})
                   .err);
  const std::string all = "SELECT id, name FROM " + table_ + " ORDER BY id";
  auto [rows, err] = conn_->GetRowList(all);
  ASSERT_FALSE(err);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][1].AsString(""), "a");
  EXPECT_EQ(conn_->LastRows().size(), 3u);
  auto [rows2, cols, err2] = conn_->GetRowListWithColumns(all);
  EXPECT_EQ(cols, (std::vector<std::string>{"id", "name"}));
  EXPECT_EQ(conn_->GetColumns(all).values, cols);
  EXPECT_EQ(conn_->GetColumnsByTable(table_).values,
            (std::vector<std::string>{"id", "name", "at"}));

  std::vector<int64_t> seen;
  // The row on which the callback returns false is counted too: it stops at the second row and the
  // result is 2.
  EXPECT_EQ(conn_->RangeRows(
                [&](const RowValues& row, const rt::Error&) {
                  seen.push_back(row[0].AsInt64(0));
                  return seen.size() < 2;
                },
                all),
            2);
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
  // The index starts at 0, so the callback accepts rows 0 and 1 and stops on row 2, which makes 3
  // rows counted.
  EXPECT_EQ(conn_->RangeRowsEx([&](int i, const RowValues&, const std::vector<std::string>& c,
                                   const rt::Error&) { return i < 2 && c.size() == 2; },
                               all),
            3);
  EXPECT_EQ(conn_->RangeRowsEx([](auto...) { return true; }, "SELECT nope"), 0);

  EXPECT_EQ(conn_->GetFirstRow(all).row.size(), 2u);
  // An empty result gives an empty row and no error.
  auto [none, nerr] = conn_->GetFirstRow(all + " LIMIT 0");
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(nerr);
  EXPECT_EQ(conn_->GetFirstRowWithColumns(all).columns.size(), 2u);
  EXPECT_EQ(conn_->GetFirstVal("SELECT name FROM " + table_ + " WHERE id = ?", {3}).value,
            rt::Any::FromBytes("c"));
  EXPECT_TRUE(conn_->GetFirstVal(all + " LIMIT 0").value.IsNone());
  // Row 2 exists but its name is NULL, and a NULL cell also yields the default.
  EXPECT_EQ(conn_->GetFirstValAsStr("d", "SELECT name FROM " + table_ + " WHERE id = 2").value,
            "d");
  auto failing = conn_->GetFirstValAsStr("d", "SELECT nope FROM " + table_);
  EXPECT_EQ(failing.value, "d");
  EXPECT_TRUE(failing.err) << "a failed query is not a missing row";
  // The query returns two columns and several rows; just the first cell of the first row is used.
  EXPECT_EQ(conn_->GetFirstValAsInt64(-1, all).value, 1);
  EXPECT_EQ(conn_->GetRowCount(all + " LIMIT 0").value, 0);
  EXPECT_EQ(conn_->GetRowCount(all).value, 3);

  auto [names, cerr] = conn_->GetColumnIdxVals(1, all);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_TRUE(names[1].Value.IsNone());
  // Column indexes start at 0, so 2 is one past the end of this two-column query.
  auto [outside, oerr] = conn_->GetColumnIdxVals(2, all);
  EXPECT_TRUE(outside.empty());
  EXPECT_TRUE(oerr);

  auto [texts, terr] =
      conn_->GetFirstColAsStringList("SELECT name FROM " + table_ + " ORDER BY id");
  // Values read before the NULL are kept and returned with the error; 'c' in row 3 is never
  // reached.
  EXPECT_EQ(texts, (std::vector<std::string>{"a"})) << "the NULL ends the list";
  EXPECT_TRUE(terr);
  EXPECT_TRUE(conn_->GetFirstColAsStringList(all).err) << "two columns";
  auto [ids, ierr] = conn_->GetFirstColAsStringList("SELECT id FROM " + table_ + " ORDER BY id");
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_FALSE(ierr);
  // The cast makes the server send text, which shows that the reader parses numbers out of
  // strings.
  auto [nums, numerr] = conn_->GetFirstColAsInt64List(
      "SELECT CAST(id AS CHAR) FROM " + table_ + " WHERE id <> ? ORDER BY id", {2});
  EXPECT_EQ(nums, (std::vector<int64_t>{1, 3}));
  EXPECT_FALSE(numerr);
  auto [times, tmerr] = conn_->GetFirstColAsTimeList("SELECT at FROM " + table_ +
                                                     " WHERE at IS NOT NULL ORDER BY id");
  ASSERT_EQ(times.size(), 2u);
  // The layout is Go's reference time, written in the form the output should take.
  EXPECT_EQ(times[1].Format("2006-01-02 15:04:05"), "2024-01-03 00:00:00");
  EXPECT_TRUE(conn_->GetFirstColAsTimeList("SELECT name FROM " + table_).err);
}

// The kind field tells which path ran: 2 for an insert, 1 when the key was found, 0 when it
// stopped before that was known.
TEST_F(DBConnTest, InsertOrUpdate) {
  RecUpdateUpbuilder b;
  b.SetValue("name", "n");
  sent_.clear();
  // The key column has no value in the builder yet, so the call is refused before the existence
  // query.
  auto none = conn_->ExecuteUpOrInsertByDBEx(b, "id", table_);
  EXPECT_EQ(none.err.Message(), "需要指定更新主键的值");
  EXPECT_EQ(none.kind, 0);
  EXPECT_TRUE(sent_.empty()) << "nothing is sent";

  b.SetValue("id", 1);
  auto ins = conn_->ExecuteUpOrInsertByDBEx(b, "id", table_);
  ASSERT_FALSE(ins.err) << ins.err.Message();
  EXPECT_EQ(ins.kind, 2);
  EXPECT_EQ(ins.n, 1);
  EXPECT_EQ(ins.sql.rfind("INSERT INTO ", 0), 0u);

  b.SetValue("name", "m");
  b.Uptablename = table_;
  b.KeyFields = "id";
  // Table and key come from the builder's own fields here. The row now exists, so the same call
  // that inserted before turns into an UPDATE.
  auto up = conn_->ExecuteUpOrInsertByRecUp(b);
  ASSERT_FALSE(up.err);
  EXPECT_EQ(up.n, 1);
  EXPECT_EQ(up.sql, "UPDATE " + table_ + " SET name='m' WHERE id=1");
  EXPECT_EQ(conn_->GetFirstValAsStr("", "SELECT name FROM " + table_).value, "m");

  // Only the key: no SET part, so nothing is written.
  RecUpdateUpbuilder keyonly;
  keyonly.SetValue("id", 1);
  auto nothing = conn_->ExecuteUpOrInsertByDBEx(keyonly, "id", table_);
  EXPECT_FALSE(nothing.err);
  EXPECT_EQ(nothing.kind, 1);
  EXPECT_EQ(nothing.n, 1) << "the rows the query found";
  EXPECT_EQ(nothing.sql, "select 1 as id from " + table_ + " where id=1");

  RecUpdateUpbuilder broken;
  broken.SetValue("id", 1);
  // The existence query itself fails on the missing table, so neither an insert nor an update is
  // tried.
  auto qfail = conn_->ExecuteUpOrInsertByDBEx(broken, "id", "nope_" + table_);
  EXPECT_EQ(qfail.kind, 0);
  EXPECT_EQ(qfail.n, -1);
  EXPECT_TRUE(qfail.err);
}

TEST_F(DBConnTest, TablesColumnsAndProcedures) {
  const std::string made = table_ + "_made";
  const std::string script =
      "CREATE TABLE $rep_table$ (id INT);\n CREATE TABLE IF NOT EXISTS $rep_table$ (id INT);";
  // The script's $rep_table$ is replaced by the table name and its statements run one by one.
  auto r = conn_->CheckCreateTable2(made, script);
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(conn_->CheckTableIsExists(made).value, 1);
  sent_.clear();
  EXPECT_FALSE(conn_->CheckCreateTable(made, script));
  EXPECT_EQ(sent_.size(), 1u) << "an existing table runs no script";
  // Made by someone else between the check and the script: "Error 1050".
  const std::string raced = table_ + "_raced";
  // The second CREATE meets the table made by the first, which imitates the race; error 1050 then
  // counts as success.
  EXPECT_FALSE(conn_->CheckCreateTable(raced,
                                       "CREATE TABLE $rep_table$ (id INT);"
                                       "CREATE TABLE $rep_table$ (id INT)"));
  // The trailing comma is a syntax error, number 1064. The returned statement already has the real
  // table name in it.
  auto failing = conn_->CheckCreateTable2(table_ + "_bad", "CREATE TABLE $rep_table$ (id INT,)");
  EXPECT_EQ(failing.sql, "CREATE TABLE " + table_ + "_bad (id INT,)");
  EXPECT_EQ(MySQLErrorNumber(failing.err), 1064u);

  // This check returns an error when the field is absent, so true means that it does not exist
  // yet.
  EXPECT_TRUE(conn_->CheckTableFieldIsExists(made, "extra"));
  auto added = conn_->CheckCreateTableField2(made, "extra", "varchar(20)", "'x'", true, "id");
  EXPECT_FALSE(added.err) << added.sql << ": " << added.err.Message();
  EXPECT_FALSE(conn_->CheckTableFieldIsExists(made, "extra"));
  // The field exists by now, so the invalid SQL is not run and no error appears.
  EXPECT_FALSE(conn_->CheckCreateTableField(made, "extra", "bad sql").err);
  EXPECT_FALSE(
      conn_->CheckCreateTableField(made, "more", "ALTER TABLE " + made + " ADD COLUMN more INT;")
          .err);
  EXPECT_FALSE(conn_->CheckTableFieldIsExists(made, "more"));

  // Names pasted into statements are checked before anything is sent.
  sent_.clear();
  EXPECT_TRUE(conn_->CheckTableIsExists(table_ + " WHERE 1=1; DROP TABLE x").err);
  EXPECT_TRUE(conn_->CheckCreateTable2("a b", "CREATE TABLE $rep_table$ (id INT)").err);
  EXPECT_TRUE(conn_->CheckTableFieldIsExists(made, "id,(SELECT 1)"));
  EXPECT_TRUE(conn_->CheckCreateTableField2(made, "x", "int", "", false, "id;").err);
  EXPECT_TRUE(conn_->GetColumnsByTable("t'").err);
  EXPECT_TRUE(conn_->OpenProc("p; DROP TABLE x", "").err);
  EXPECT_TRUE(sent_.empty());

  const std::string proc = testsupport::UniqueName("p");
  ASSERT_FALSE(
      conn_->ExecSql("CREATE PROCEDURE " + proc + "(IN a INT, IN b VARCHAR(9)) SELECT a, b").err);
  // The argument list is pasted into the call as text, so string values bring their own quotes.
  auto [rows, psql, perr] = conn_->OpenProc(proc, "7, 'x'");
  ASSERT_FALSE(perr) << perr.Message();
  EXPECT_EQ(psql, "call " + proc + " (7, 'x')");
  ASSERT_TRUE(rows->Next());
  rows->Close();
  // The third argument selects the call syntax while the server stays MariaDB, so only the
  // generated text is checked.
  auto mssql = NewDBConnWithDriverName(db_, "mysql", "mssql");
  mssql->CloseDBFlag = 0;
  EXPECT_EQ(mssql->OpenProc(proc, "1").sql, "exec " + proc + " 1");
  auto other = NewDBConnWithDriverName(db_, "mysql", "pg");
  other->CloseDBFlag = 0;
  auto unknown = other->OpenProc(proc, "1");
  EXPECT_EQ(unknown.err.Message(), "unkown drivername:pg for DBConn.OpenProc " + proc + " 1");
  EXPECT_EQ(unknown.sql, "");

  // TearDown drops table_ alone, so what this test created besides it is removed here.
  conn_->ExecSql("DROP PROCEDURE " + proc);
  conn_->ExecSql("DROP TABLE IF EXISTS " + made);
  conn_->ExecSql("DROP TABLE IF EXISTS " + raced);
}

TEST_F(DBConnTest, NetworkFailuresAreNotTakenForMissingTables) {
  // OpenDB succeeds although the address is not expected to answer: the failure shows up with the
  // first statement.
  auto [down, err] = OpenDB("mysql", "u:p@tcp(127.0.0.1:1)/db");
  ASSERT_FALSE(err);
  auto c = NewDBConnWithDriverName(down, "mysql", "mysql");
  auto r = c->CheckCreateTable2("t", "CREATE TABLE $rep_table$ (id INT)");
  EXPECT_TRUE(IsNetworkError(r.err)) << r.err.Message();
  // An empty statement shows that the script was not started after the existence check failed.
  EXPECT_EQ(r.sql, "");
  auto f = c->CheckCreateTableField("t", "f", "ALTER TABLE t ADD COLUMN f INT");
  EXPECT_TRUE(IsNetworkError(f.err));
  EXPECT_EQ(f.sql, "");
}

TEST_F(DBConnTest, FollowsTheChangeCounter) {
  const std::string id = testsupport::UniqueName("dsc");
  ASSERT_TRUE(ConfigDatasource(id, testutil::Dsn(server_, server_.db), "mysql", "mysql", "", ""));
  auto [db, item, err, dna_db] = OpenDBConnWithChangeDNA(id);
  ASSERT_FALSE(err);
  auto c = NewDBConnWithDriverName(db, "mysql", "mysql");
  c->CloseDBFlag = 0;
  EXPECT_FALSE(c->IsClosed()) << "unbound";
  // Binds the connection to the datasource's change counter and the count its pool was opened at;
  // a later reset makes the two differ.
  c->ConfigChangeDNA(item, dna_db);
  EXPECT_FALSE(c->IsClosed());
  ResetDBConnByDatasourceid(id);
  EXPECT_TRUE(c->IsClosed());
  // The connection refuses to run and does not borrow the new pool by itself, unlike DBHelper.
  EXPECT_EQ(c->ExecSql("SELECT 1").err, ErrDBClosed());
  RemoveDatasource(id);
}

}  // namespace
}  // namespace dbutils
