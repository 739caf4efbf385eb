/*
 * Checks how data source configurations are loaded and logged, how SQL batches and connection
 * handles behave against a live MySQL-protocol server, and how rows turn into JSON trees. The
 * database tests share a fixture that swaps in a recording logger and gives each test its own data
 * source id, so that log lines and registrations can be compared exactly. Its teardown puts the
 * process-wide logger, change callback and registration back. The row tests need no server and
 * build their cells by hand.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MyProj/PrjDBUtils/conf_loader.h"
#include "MyProj/PrjDBUtils/dbconn.h"
#include "MyProj/PrjDBUtils/dbconn_json.h"
#include "goutils/db-utils/db_config.h"
#include "goutils/utils/default_logger.h"
#include "testsupport/services.h"

namespace prjdbutils {
namespace {

// Keeps the debug and warning lines; the other operations are not used here.
class LineLogger : public utils::ILogger {
 public:
  void Close() noexcept override {}
  void DebugArgs(const rt::Args&, const std::source_location&) override {}
  void DebugTypefArgs(std::string_view, std::string_view, const rt::Args&,
                      const std::source_location&) override {}
  // Debug lines are kept without a prefix and warnings with "WARN ", so an expected text also pins
  // the level it was logged at.
  void DebugfArgs(std::string_view f, const rt::Args& a, const std::source_location&) override {
    Keep(utils::LogMessage(f, a));
  }
  void ErrArgs(const rt::Args&, const std::source_location&) override {}
  void ErrTypefArgs(std::string_view, std::string_view, const rt::Args&,
                    const std::source_location&) override {}
  void ErrfArgs(std::string_view, const rt::Args&, const std::source_location&) override {}
  void InfoArgs(const rt::Args&, const std::source_location&) override {}
  void InfoTypefArgs(std::string_view, std::string_view, const rt::Args&,
                     const std::source_location&) override {}
  void InfofArgs(std::string_view, const rt::Args&, const std::source_location&) override {}
  void MsgfArgs(std::string_view, utils::LogLevel, int, std::string_view, const rt::Args&,
                const std::source_location&) override {}
  void WarnArgs(const rt::Args&, const std::source_location&) override {}
  void WarnTypefArgs(std::string_view, std::string_view, const rt::Args&,
                     const std::source_location&) override {}
  void WarnfArgs(std::string_view f, const rt::Args& a, const std::source_location&) override {
    Keep("WARN " + utils::LogMessage(f, a));
  }

  // Answers a copy taken under the lock, so a caller can walk the lines while another thread still
  // logs.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  void Keep(std::string line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// Ends right after the database name, which lets a test append "?loc=Local" to get a different
// connection string for the same server.
std::string Dsn(const testsupport::MySqlServer& s) {
  return s.user + ":" + s.pass + "@tcp(" + s.host + ":" + std::to_string(s.port) + ")/" + s.db;
}

class PrjDBUtilsTest : public ::testing::Test {
 protected:
  // The current logger is saved before it is replaced; the other way round, teardown would
  // reinstall the recording one.
  void SetUp() override {
    saved_ = utils::CurrILogger();
    utils::SetCurrILogger(log_);
    id_ = testsupport::UniqueName("pds");
  }
  // The callback is cleared before the data source is removed: a test's callback captures a local
  // vector by reference, and that vector is gone by the time teardown runs.
  void TearDown() override {
    utils::SetCurrILogger(saved_);
    SetOnDatasourceChangedFunc(nullptr);
    dbutils::RemoveDatasource(id_);
  }

  // GoogleTest builds a new fixture object per test, so each test starts with no recorded lines.
  std::shared_ptr<LineLogger> log_ = std::make_shared<LineLogger>();
  std::shared_ptr<utils::ILogger> saved_;
  std::string id_;
};

TEST_F(PrjDBUtilsTest, LoadsListsWithPasswordsMasked) {
  std::vector<std::pair<std::string, int>> changes;
  SetOnDatasourceChangedFunc(
      [&](const std::string& id, int action) { changes.emplace_back(id, action); });
  // The first item has a connection string but no id and is refused; the second is complete. Hence
  // the count of 1 from two items.
  auto list = wrapper::NewSVObjectFromString(R"([{"connstring":"zub:s3cret@tcp(h)/db"},{"id":")" +
                                             id_ + R"(","connstring":"x"}])");
  EXPECT_EQ(LoadDataSourceConfig(list), 1);
  auto cfg = dbutils::getDatasourceConfig(id_);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->connstring, "x");
  // The item named neither driver nor type, so both "mysql" values are the loader's defaults.
  EXPECT_EQ(cfg->drivername, "mysql");
  EXPECT_EQ(cfg->dbtype, "mysql");
  const auto lines = log_->Lines();
  // One warning for the refused item and one debug line for the accepted one, in list order.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"(WARN 加载失败{"connstring":"zub:***@tcp(h)/db"})");
  EXPECT_EQ(lines[1], "加载数据源配置[" + id_ + ":x]");
  // Looks for the password itself in each line, so a leak shows up whatever the layout of the
  // line.
  for (const auto& l : lines) EXPECT_EQ(l.find("s3cret"), std::string::npos);
  // The refused item must not reach the callback: one change for two items.
  EXPECT_EQ(changes, (std::vector<std::pair<std::string, int>>{{id_, kDatasourceConfigured}}));
  list.Clear();

  // An object of items; an empty connection string removes.
  auto obj =
      wrapper::NewSVObjectFromString(R"({"a":{"id":")" + id_ +
                                     R"(","connstring":"u:pw@tcp(h)/db","drivername":"mysql",)"
                                     R"("dbtype":"mssql","field-prefix":"[","field-suffix":"]"}})");
  // The member name "a" plays no part in the registration; the id inside the item does.
  EXPECT_EQ(LoadDataSourceConfig(obj), 1);
  cfg = dbutils::getDatasourceConfig(id_);
  // The type is "mssql" while the driver is "mysql", so the type is not simply taken from the
  // driver.
  EXPECT_EQ(cfg->dbtype, "mssql");
  EXPECT_EQ(GetDBConfigFieldPrefixAndSuffix(id_), (std::pair<std::string, std::string>{"[", "]"}));
  // Only the part between the colon and the @ is masked; user and address stay readable in the
  // log.
  EXPECT_EQ(log_->Lines().back(), "加载数据源配置[" + id_ + ":u:***@tcp(h)/db]");
  obj.Clear();

  // The same id without any connection string asks for removal.
  auto removal = wrapper::NewSVObjectFromString(R"([{"id":")" + id_ + R"("}])");
  EXPECT_EQ(LoadDataSourceConfig(removal), 1) << "a removal counts as taken";
  EXPECT_FALSE(dbutils::getDatasourceConfig(id_));
  EXPECT_EQ(changes.back(), (std::pair<std::string, int>{id_, kDatasourceRemoved}));
  EXPECT_EQ(GetDBConfigFieldPrefixAndSuffix(id_), (std::pair<std::string, std::string>{"", ""}));
  removal.Clear();
  // A null handle holds no items, so nothing is taken and nothing fails.
  EXPECT_EQ(LoadDataSourceConfig(wrapper::SuperValue()), 0);
}

TEST_F(PrjDBUtilsTest, BatchesRunInOneTransaction) {
  auto s = testsupport::MySql();
  ZUB_NEED_SERVICE(s, "MariaDB");
  // With no data source no statement is tried, so the failing SQL is empty beside n = -1.
  auto none = ExecuteBatchSQL(id_, {"SELECT 1"});
  EXPECT_EQ(none.n, -1);
  EXPECT_EQ(none.sql, "");
  EXPECT_EQ(none.err.Message(), "Datasource[" + id_ + "] not config!");

  ASSERT_TRUE(ConfigDatasourceAll(id_, Dsn(*s), "mysql", "", "", ""));
  const std::string table = testsupport::UniqueName("batch");
  ASSERT_FALSE(ExecuteBatchSQL(id_, {"CREATE TABLE " + table + " (id INT PRIMARY KEY)"}).err);
  // The second insert repeats primary key 1 and fails after the first one succeeded. Its leading
  // space and trailing newline show that the reported SQL is trimmed.
  auto failed = ExecuteBatchSQL(
      id_, {"INSERT INTO " + table + " VALUES (1)", " INSERT INTO " + table + " VALUES (1)\n"});
  EXPECT_EQ(failed.n, -1);
  EXPECT_EQ(failed.sql, "INSERT INTO " + table + " VALUES (1)");
  EXPECT_TRUE(failed.err);
  // Statements that are only white space are passed over: the count is 0 and there is no error.
  auto blanks = ExecuteBatchSQL(id_, {" ", "\r\n"});
  EXPECT_EQ(blanks.n, 0);
  EXPECT_FALSE(blanks.err);
  auto ok = ExecuteBatchSQL(
      id_, {"INSERT INTO " + table + " VALUES (2)", "INSERT INTO " + table + " VALUES (3)"});
  EXPECT_EQ(ok.n, 2);

  auto [conn, err] = GetDBConnVarDBName(id_, id_, "");
  ASSERT_FALSE(err);
  // Rows 2 and 3 are expected. Had row 1 of the failed batch been kept, the count would be 3.
  EXPECT_EQ(conn->GetFirstValAsInt64(-1, "SELECT COUNT(*) FROM " + table).value, 2)
      << "the failed batch left nothing";
  conn->ExecSql("DROP TABLE " + table);
}

TEST_F(PrjDBUtilsTest, ConnectionHandlesBorrowAndFollowThePool) {
  auto s = testsupport::MySql();
  ZUB_NEED_SERVICE(s, "MariaDB");
  // The counter has a single slot, and its use count shows when a handle takes the slot and gives
  // it back.
  auto [counter, cerr] = utils::NewBlockCounter(1);
  dbutils::SetDBBlockCounter(counter);
  auto [missing, merr] = GetDBConnVarDBName(id_, id_, "");
  EXPECT_FALSE(missing);
  EXPECT_EQ(merr.Message(), "Datasource[" + id_ + "] not config!");
  EXPECT_EQ(counter->UseCnt(), 0) << "no slot taken";

  // Driver and type differ on purpose, so that an accessor answering the wrong one of the two is
  // noticed.
  ASSERT_TRUE(ConfigDatasourceAll(id_, Dsn(*s), "mysql", "mssql", "", ""));
  auto [conn, err] = GetDBConnVarDBName(id_, id_, "");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(conn->DbType(), "mssql");
  EXPECT_EQ(conn->DriverName(), "mysql");
  EXPECT_EQ(counter->UseCnt(), 1);
  EXPECT_FALSE(conn->ExecSql("SELECT 1").err);
  // The pool is held past the handle's Close to show that closing returns the slot but leaves the
  // pool open for the next borrower.
  auto pool = conn->DB();
  EXPECT_FALSE(conn->Close());
  EXPECT_EQ(counter->UseCnt(), 0);
  EXPECT_FALSE(pool->IsClosed()) << "the shared pool stays open";

  auto [again, aerr] = GetDBConnVarDBName(id_, id_, "");
  ASSERT_FALSE(aerr);
  EXPECT_EQ(again->DB(), pool);
  EXPECT_FALSE(again->IsClosed());
  // A changed connection string replaces the pool, and a handle borrowed before the change then
  // reports itself closed.
  ASSERT_TRUE(ConfigDatasourceAll(id_, Dsn(*s) + "?loc=Local", "mysql", "mysql", "", ""));
  EXPECT_TRUE(again->IsClosed());
  // The handle gives back its slot while the counter is still installed; after that the
  // process-wide counter is taken out, so later tests run without the limit.
  again->Close();
  dbutils::SetDBBlockCounter(nullptr);
}

TEST(RowsToTreesTest, CellsByKind) {
  // In POSIX notation "CST-8" lies eight hours east of UTC. Fixing the zone keeps local times
  // independent of the machine, and tzset makes the C library read the new value.
  setenv("TZ", "CST-8", 1);
  tzset();
  // One cell per kind, in the order of the column names below. The empty cell stands for NULL, and
  // the single byte 1 for a BIT(1) value.
  const dbutils::RowValues row = {
      {rt::Any::I64(7)},
      {},
      {rt::Any::FromBytes(std::string(1, '\1'))},
      {rt::Any::FromBytes("名称")},
      {rt::Time::Date(2024, 1, 2, 12, 0, 0, 500000000, rt::Zone::Local())},
      {2.5},
      {rt::Any::FromBytes("skip me")},
  };
  const std::vector<std::string> cols = {"FID", "Fnull", "FBit", "FName", "FTime", "FNum", "FSkip"};
  auto list = wrapper::NewSVArrayCache(false);
  ASSERT_FALSE(JsonCopyFromRowsAndColumnWithCb3Ex(
      list, {row, row}, cols,
      [](const wrapper::SuperValue&, std::string& key, rt::Any& value, const dbutils::RowValues&,
         bool& skip) {
        // Keys reach the callback already lower-cased, so it compares with "fskip" and not
        // "FSkip". The replaced value is what gets written: 2.5 * 2 appears as 5.
        if (key == "fskip") skip = true;
        if (key == "fnum") value = rt::Any(value.AsFloat() * 2);
      },
      true));
  // "fnull" is absent because its cell is NULL, "fskip" because the callback skipped it. The
  // 500000000 nanoseconds print as ".5", without trailing zeros.
  EXPECT_EQ(list.AsJSONBytesEx(false, false),
            R"([{"fid":7,"fbit":true,"fname":"名称","ftime":"2024-01-02 12:00:00.5","fnum":5},)"
            R"({"fid":7,"fbit":true,"fname":"名称","ftime":"2024-01-02 12:00:00.5","fnum":5}])");
  // Without a callback the records are written as nodes: the same members.
  auto plain = wrapper::NewSVArrayCache(false);
  ASSERT_FALSE(JsonCopyFromRowsAndColumnWithCb3Ex(plain, {row, row}, cols, nullptr, true));
  const std::string plain_row =
      R"({"fid":7,"fbit":true,"fname":"名称","ftime":"2024-01-02 12:00:00.5","fnum":2.5,)"
      R"("fskip":"skip me"})";
  EXPECT_EQ(plain.AsJSONBytesEx(false, false), "[" + plain_row + "," + plain_row + "]");
  plain.Clear();

  auto obj = wrapper::NewSVObjectCache(false);
  // Three names for two cells are accepted and the spare "x" is ignored; without lower-casing the
  // keys keep their spelling.
  ASSERT_FALSE(JsonCopyFromRowAndColumnWithCb0(obj, {row[0], row[3]}, {"FID", "FName", "x"},
                                               nullptr, false));
  EXPECT_EQ(obj.AsJSONBytesEx(false, false), R"({"FID":7,"FName":"名称"})");

  // Seven cells against two names is refused before anything is appended, so the count stays 0.
  auto untouched = wrapper::NewSVArrayCache(false);
  EXPECT_EQ(
      JsonCopyFromRowsAndColumnWithCb3Ex(untouched, {row}, {"a", "b"}, nullptr, false).Message(),
      "columns is less than row");
  EXPECT_EQ(untouched.Count(), 0);
  // With no rows there is nothing to compare with the names, so even an empty name list is no
  // error.
  EXPECT_FALSE(JsonCopyFromRowsAndColumnWithCb3Ex(untouched, {}, {}, nullptr, false));
  EXPECT_EQ(JsonCopyFromRowAndColumnWithCb0(obj, {row[0], row[0]}, {"a"}, nullptr, false).Message(),
            "columns is less than row");
  list.Clear();
  obj.Clear();
  untouched.Clear();
}

TEST(RowsToTreesTest, CheckSetUpdateVal2) {
  auto rec = wrapper::NewSVObjectFromString(R"({"a":1,"b":null,"c":"x"})");
  dbutils::RecUpdateUpbuilder b;
  // An empty last argument means the member has the same name as the field; otherwise it names the
  // member to read, as with "fc" taken from "c".
  CheckSetUpdateVal2(b, rec, "a", "");
  CheckSetUpdateVal2(b, rec, "b", "");
  CheckSetUpdateVal2(b, rec, "fc", "c");
  CheckSetUpdateVal2(b, rec, "d", "");
  // The null "b" and the missing "d" both leave the builder untouched, so an update would not
  // write those fields.
  EXPECT_EQ(b.Values(), (rt::Map{{"a", 1}, {"fc", "x"}}));
  rec.Clear();
}

}  // namespace
}  // namespace prjdbutils
