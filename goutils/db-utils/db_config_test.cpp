/*
 * Exercises the datasource registry and its connection pools against a live MariaDB server. The
 * fixture gives each test its own datasource id and connection string; the tests configure that
 * id, open pools through it, and watch the item's change counter and the pool's closed state.
 * Opening works only after ConfigDatasource has been called for the id. A later change that
 * matters closes the pools already handed out and moves the counter, which holders compare with
 * the value they got on opening.
 */
#include "goutils/db-utils/db_config.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "goutils/db-utils/db_test_util.h"
#include "goutils/db-utils/row_values.h"

namespace dbutils {
namespace {

class DBConfigTest : public ::testing::Test {
 protected:
  // The service check must come before s is dereferenced. The unique id keeps tests from meeting
  // each other's entries in the shared registry.
  void SetUp() override {
    auto s = testsupport::MySql();
    ZUB_NEED_SERVICE(s, "MariaDB");
    server_ = *s;
    id_ = testsupport::UniqueName("ds");
    dsn_ = testutil::Dsn(server_, server_.db);
  }
  // The answer is ignored because a test may already have removed the id, and a second removal
  // answers false.
  void TearDown() override { RemoveDatasource(id_); }

  testsupport::MySqlServer server_;
  std::string id_;
  std::string dsn_;
};

// Follows one datasource through its life by its counter: 0 after the first configuration, 1 after
// a new connection string, 2 after a new dbtype, 3 after removal.
TEST_F(DBConfigTest, ChangesResetThePoolsOfTheDatasource) {
  EXPECT_TRUE(ConfigDatasource(id_, dsn_, "mysql", "mysql", "", ""));
  auto [db, item, err, dna_db] = OpenDBConnWithChangeDNA(id_);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->Ping());
  EXPECT_EQ(item->changDNA.load(), 0);
  // A second item of the same datasource, opened with a database name.
  auto [db2, item2, err2, dna_db2] = OpenDBConnExWithChangeDNA(id_ + "-x", id_, server_.db);
  ASSERT_FALSE(err2) << err2.Message();
  // Items are kept under the first argument, so two items of one datasource have separate pools.
  EXPECT_NE(db2, db);

  // Same values, or only prefix and suffix changed: nothing is reset.
  EXPECT_FALSE(ConfigDatasource(id_, dsn_, "mysql", "mysql", "", ""));
  EXPECT_FALSE(ConfigDatasource(id_, dsn_, "mysql", "mysql", "`", "`"));
  // False from ConfigDatasource means that no pool was reset, not that nothing was stored: the new
  // prefix is in place.
  EXPECT_EQ(getDatasourceConfig(id_)->field_prefix, "`");
  EXPECT_EQ(OpenDBConnWithChangeDNA(id_).db, db);
  EXPECT_EQ(item->changDNA.load(), 0);
  EXPECT_FALSE(db->IsClosed());

  // A new connection string resets every pool of the datasource.
  EXPECT_TRUE(ConfigDatasource(id_, dsn_ + "?loc=Local", "mysql", "mysql", "`", "`"));
  EXPECT_TRUE(db->IsClosed());
  EXPECT_TRUE(db2->IsClosed());
  EXPECT_EQ(item->changDNA.load(), 1);
  EXPECT_EQ(item2->changDNA.load(), 1);
  auto [again, item3, err3, dna_again] = OpenDBConnWithChangeDNA(id_);
  ASSERT_FALSE(err3);
  EXPECT_NE(again, db);
  EXPECT_EQ(item3, item) << "items are kept";
  // dna_db is the value handed out at the first open, so it stays 0 while the item's counter has
  // moved to 1. DBConn::IsClosed relies on this difference.
  EXPECT_EQ(dna_db, 0);
  EXPECT_EQ(dna_again, 1) << "the counter as it was when the pool was taken";
  EXPECT_FALSE(again->Ping());
  EXPECT_TRUE(ConfigDatasource(id_, dsn_ + "?loc=Local", "mysql", "mssql", "", ""));
  EXPECT_EQ(item->changDNA.load(), 2) << "a new dbtype resets too";

  // Removal moves the counter too, so holders of the item notice it although the registry entry is
  // gone.
  EXPECT_TRUE(RemoveDatasource(id_));
  EXPECT_EQ(item->changDNA.load(), 3);
  EXPECT_FALSE(RemoveDatasource(id_));
  EXPECT_FALSE(RemoveDatasource(id_ + "-never"));
  auto [none, noitem, nerr, dna_none] = OpenDBConnWithChangeDNA(id_);
  EXPECT_EQ(nerr.Message(), "Datasource[" + id_ + "] not config!");
  EXPECT_FALSE(none);
  EXPECT_FALSE(noitem);
  EXPECT_FALSE(getDatasourceConfig(id_));
}

TEST_F(DBConfigTest, AFailedOpenIsTriedAgain) {
  auto [none, item, err, dna_none] = OpenDBConnWithChangeDNA(id_);
  EXPECT_EQ(err.Message(), "Datasource[" + id_ + "] not config!");
  ASSERT_TRUE(ConfigDatasource(id_, dsn_, "mysql", "mysql", "", ""));
  auto [db, item2, err2, dna_db] = OpenDBConnWithChangeDNA(id_);
  ASSERT_FALSE(err2);
  EXPECT_FALSE(db->Ping());

  const std::string bad = id_ + "-bad";
  // An unknown driver is accepted here and shows only on opening, which then answers an item
  // without a pool.
  ASSERT_TRUE(ConfigDatasource(bad, dsn_, "postgres", "mysql", "", ""));
  auto [d3, i3, e3, dna_d3] = OpenDBConnWithChangeDNA(bad);
  EXPECT_FALSE(d3);
  ASSERT_TRUE(i3);
  EXPECT_NE(e3.Message().find("postgres"), std::string::npos) << e3.Message();
  EXPECT_FALSE(i3->db);
  ASSERT_TRUE(ConfigDatasource(bad, dsn_ + "?charset=latin1", "mysql", "mysql", "", ""));
  EXPECT_TRUE(OpenDBConnWithChangeDNA(bad).err);
  ASSERT_TRUE(ConfigDatasource(bad, dsn_, "mysql", "mysql", "", ""));
  EXPECT_FALSE(OpenDBConnWithChangeDNA(bad).err);
  // TearDown removes only id_, so further datasources are removed by the test that made them.
  RemoveDatasource(bad);
}

TEST_F(DBConfigTest, DatabaseNamesFillThePlaceholderAndAreChecked) {
  auto [admin, aerr] = OpenDB("mysql", dsn_);
  ASSERT_FALSE(aerr);
  const std::string dbname = testsupport::UniqueName("zdb");
  ASSERT_FALSE(admin->Exec("CREATE DATABASE " + dbname).err);
  ASSERT_TRUE(ConfigDatasource(id_, testutil::Dsn(server_, "$dbname$"), "mysql", "mysql", "", ""));

  auto [db, item, err, dna_db] = OpenDBConnExWithChangeDNA(id_ + "-" + dbname, id_, dbname);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(db->Config().dbname, dbname);
  auto [rows, qerr] = db->Query("SELECT DATABASE()");
  ASSERT_FALSE(qerr);
  EXPECT_EQ(SqlValue{GetRowFirstVal1(*rows).value}.AsString(""), dbname);
  rows.reset();

  // These names hold characters with a meaning in a connection string; "a&loc=UTC", for instance,
  // could add an option to it.
  for (const char* name : {"x?y", "a/b", "u@h", "a b", "a&loc=UTC", "x)"}) {
    const std::string conn_id = id_ + "-refused";
    auto [d, i, e, dna_d] = OpenDBConnExWithChangeDNA(conn_id, id_, name);
    EXPECT_TRUE(e) << name;
    EXPECT_FALSE(d);
    EXPECT_FALSE(i) << "nothing is made for " << name;
  }

  // Without the placeholder the connection string is used unchanged.
  const std::string plain = id_ + "-plain";
  ASSERT_TRUE(ConfigDatasource(plain, dsn_, "mysql", "mysql", "", ""));
  auto [pdb, pitem, perr, dna_pdb] = OpenDBConnExWithChangeDNA(plain + "-" + dbname, plain, dbname);
  ASSERT_FALSE(perr);
  EXPECT_EQ(pdb->Config().dbname, server_.db);
  RemoveDatasource(plain);
  // The pool on the new database is closed before that database is dropped.
  db->Close();
  admin->Exec("DROP DATABASE " + dbname);
}

TEST_F(DBConfigTest, ConcurrentOpensShareOnePool) {
  ASSERT_TRUE(ConfigDatasource(id_, dsn_, "mysql", "mysql", "", ""));
  std::vector<std::shared_ptr<DBPool>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // Each thread writes only its own element, so got needs no lock. The index is captured by
    // value because the loop goes on changing i.
    threads.emplace_back([&, i] { got[i] = OpenDBConnWithChangeDNA(id_).db; });
  }
  for (auto& t : threads) t.join();
  std::set<DBPool*> distinct;
  for (const auto& db : got) distinct.insert(db.get());
  // One distinct pointer from eight opens shows that the racing threads were all given the same
  // pool.
  EXPECT_EQ(distinct.size(), 1u);
  EXPECT_NE(*distinct.begin(), nullptr);
}

}  // namespace
}  // namespace dbutils
