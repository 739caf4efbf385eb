/*
 * Runs DBHelper handles against a live MariaDB server, with a datasource id and a table made fresh
 * for each test. The tests follow a handle from its first statement, which picks up the pool of
 * its datasource, through Close, a changed data source name and transactions, to the reading of
 * single values and column lists. ConfigDatasource has to come before a statement on the id, and
 * the table is dropped before the id is removed.
 */
#include "goutils/db-utils/db_helper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "goutils/db-utils/db_test_util.h"

namespace dbutils {
namespace {

class DBHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testsupport::MySql();
    ZUB_NEED_SERVICE(s, "MariaDB");
    server_ = *s;
    id_ = testsupport::UniqueName("dsh");
    dsn_ = testutil::Dsn(server_, server_.db);
    ASSERT_TRUE(ConfigDatasource(id_, dsn_, "mysql", "mysql", "", ""));
    table_ = testsupport::UniqueName("helper");
    DBHelper h = NewDBHelperEx(id_);
    ASSERT_FALSE(
        h.Execute("CREATE TABLE " + table_ + " (id INT PRIMARY KEY, name VARCHAR(9))").err);
  }
  // The drop goes through the datasource, so RemoveDatasource comes last; after it the id would no
  // longer lead to a pool.
  void TearDown() override {
    DBHelper h = NewDBHelperEx(id_);
    h.Execute("DROP TABLE IF EXISTS " + table_);
    RemoveDatasource(id_);
  }

  // Reads through a helper of its own, outside a transaction that the tested handle has open, so
  // it sees committed rows. A failed read gives -1, which COUNT(*) cannot return.
  int64_t Count() {
    DBHelper h = NewDBHelperEx(id_);
    return h.GetFirstValAsInt64("SELECT COUNT(*) FROM " + table_, -1).value;
  }

  testsupport::MySqlServer server_;
  std::string id_;
  std::string dsn_;
  std::string table_;
};

TEST_F(DBHelperTest, BorrowsTheSharedPoolAndFollowsChanges) {
  DBHelper h = NewDBHelperEx(id_);
  EXPECT_FALSE(h.GetDB()) << "nothing before the first statement";
  EXPECT_EQ(h.GetDriverType(), "mysql");
  ASSERT_FALSE(h.ExecuteEx("INSERT INTO " + table_ + " VALUES (?, ?)", {1, "a"}).err);
  auto shared = OpenDBConnWithChangeDNA(id_).db;
  EXPECT_EQ(h.GetDB(), shared);
  EXPECT_FALSE(h.Close());
  EXPECT_FALSE(h.GetDB());
  EXPECT_TRUE(h.Exists("SELECT 1 FROM " + table_ + " WHERE id = ?", {1}).value);
  EXPECT_EQ(h.GetDB(), shared) << "the same shared pool after Close";
  EXPECT_FALSE(shared->IsClosed());

  // The added parameter changes the data source name, which closes the pool that h still holds;
  // the next statement must move h to a fresh one.
  ASSERT_TRUE(ConfigDatasource(id_, dsn_ + "?loc=Local", "mysql", "mysql", "", ""));
  EXPECT_TRUE(shared->IsClosed());
  EXPECT_EQ(h.GetFirstValAsString("SELECT name FROM " + table_, "").value, "a");
  EXPECT_NE(h.GetDB(), shared);
  EXPECT_FALSE(h.GetDB()->IsClosed());

  // An id without a datasource is accepted here and reported by the first statement.
  DBHelper missing = NewDBHelperEx(id_ + "-missing");
  EXPECT_EQ(missing.Execute("SELECT 1").err.Message(),
            "Datasource[" + id_ + "-missing] not config!");
  EXPECT_FALSE(missing.LastDBErr()) << "an open failure is not a statement failure";
  EXPECT_EQ(missing.GetDriverType(), "");
}

TEST_F(DBHelperTest, Transactions) {
  DBHelper h = NewDBHelperEx(id_);
  std::vector<std::string> seen;
  h.OnSQLFunc = [&](const rt::Error&, const std::string& sql, const rt::Args&) {
    seen.push_back(sql);
  };
  ASSERT_FALSE(h.BeginTrans());
  ASSERT_FALSE(h.Execute("INSERT INTO " + table_ + " VALUES (1, 'a')").err);
  // Commit ends the transaction, so a second Commit and a Rollback both find none open.
  EXPECT_FALSE(h.Commit());
  EXPECT_EQ(h.Commit().Message(), "尚未开启事务!");
  EXPECT_EQ(h.Rollback().Message(), "尚未开启事务!");
  ASSERT_FALSE(h.CheckBeginTrans());
  EXPECT_TRUE(h.InTransaction());
  ASSERT_FALSE(h.CheckBeginTrans()) << "one is open: nothing done";
  ASSERT_FALSE(h.Execute("INSERT INTO " + table_ + " VALUES (2, 'b')").err);
  EXPECT_FALSE(h.AutoDoneTrans());
  EXPECT_EQ(Count(), 2);
  // The hook saw the two inserts: begin and commit do not pass through it, and Count runs on a
  // handle without one.
  EXPECT_EQ(seen.size(), 2u);

  // A failure before the transaction began still rolls it back.
  DBHelper f = NewDBHelperEx(id_);
  EXPECT_TRUE(f.Query("SELECT nope FROM " + table_).err);
  ASSERT_FALSE(f.BeginTrans());
  ASSERT_FALSE(f.Execute("INSERT INTO " + table_ + " VALUES (3, 'c')").err);
  // No error here means that ending the transaction worked; row 3 is gone, so the count stays at
  // 2.
  EXPECT_FALSE(f.AutoDoneTrans());
  EXPECT_EQ(Count(), 2);
  EXPECT_FALSE(f.AutoDoneTrans()) << "nothing open: nothing done";

  // A datasource change inside a transaction: the statements up to the
  // commit stay one transaction; the handle moves to the new pool after.
  DBHelper t = NewDBHelperEx(id_);
  ASSERT_FALSE(t.BeginTrans());
  auto old = t.GetDB();
  ASSERT_FALSE(t.Execute("INSERT INTO " + table_ + " VALUES (4, 'd')").err);
  ASSERT_TRUE(ConfigDatasource(id_, dsn_ + "?parseTime=true", "mysql", "mysql", "", ""));
  ASSERT_FALSE(t.Execute("INSERT INTO " + table_ + " VALUES (5, 'e')").err);
  EXPECT_EQ(t.GetDB(), old);
  EXPECT_EQ(Count(), 2) << "not committed yet";
  EXPECT_FALSE(t.Rollback());
  EXPECT_EQ(Count(), 2) << "both rolled back together";
  ASSERT_FALSE(t.Execute("INSERT INTO " + table_ + " VALUES (6, 'f')").err);
  EXPECT_NE(t.GetDB(), old);
  // Rows 1, 2 and 6: rows 4 and 5 went with the rollback.
  EXPECT_EQ(Count(), 3);
}

TEST_F(DBHelperTest, FirstValuesAndColumns) {
  DBHelper h = NewDBHelperEx(id_);
  ASSERT_FALSE(h.Execute("INSERT INTO " + table_ + " VALUES (1, 'a'), (2, 'b')").err);
  auto two = h.GetFirstValAsString("SELECT id, name FROM " + table_, "dflt");
  EXPECT_EQ(two.value, "dflt");
  EXPECT_TRUE(two.err) << "two columns cannot be read into one value";
  // No matching row gives the default without an error, unlike the unreadable result above.
  auto none = h.GetFirstValAsString("SELECT name FROM " + table_ + " WHERE id = ?", "dflt", {9});
  EXPECT_EQ(none.value, "dflt");
  EXPECT_FALSE(none.err);
  EXPECT_EQ(h.GetFirstValAsInt64("SELECT MAX(id) FROM " + table_, -1).value, 2);
  EXPECT_FALSE(h.Exists("SELECT 1 FROM " + table_ + " WHERE id = 9").value);
  auto failing = h.Exists("SELECT nope FROM " + table_);
  EXPECT_TRUE(failing.err);

  auto [cols, err] = h.GetColumns(table_);
  ASSERT_FALSE(err);
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[1].name, "name");
  EXPECT_EQ(cols[1].database_type_name, "VARCHAR");
  EXPECT_EQ(cols[1].length, 9);

  int statements = 0;
  h.OnSQLFunc = [&](auto&&...) { ++statements; };
  // A space or a quote in the table name is refused, so such text does not reach the SQL.
  EXPECT_TRUE(h.GetColumns(table_ + " x").err);
  EXPECT_TRUE(h.GetColumns("t'").err);
  EXPECT_EQ(statements, 0) << "refused before a statement is sent";
}

}  // namespace
}  // namespace dbutils
