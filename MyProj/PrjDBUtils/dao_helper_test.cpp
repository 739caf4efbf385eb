/*
 * Checks how DAOHelper is configured, how it turns JSON records into INSERT, UPDATE and DELETE
 * statements, and how it holds a connection. The first test needs no database; the others share a
 * fixture whose table has a column default and nullable columns, so a member left out can be told
 * from one written. Writes pass through field filters and optional build callbacks, then report to
 * the after-update hooks with a type of 1 for update, 2 for insert or 3 for delete. The last test
 * follows a handle through commit, rollback and a change of datasource, with a counter that has a
 * single slot.
 */
#include "MyProj/PrjDBUtils/dao_helper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MyProj/PrjDBUtils/dao_test_fixture.h"
#include "goutils/utils/block_counter.h"
#include "rt/fault.h"

namespace prjdbutils {
namespace {

using testutil::Json;

TEST(DAOHelperMake, ConstructorsOpenNothing) {
  auto ex = NewDAOHelperEx("ds", "db2");
  EXPECT_EQ(ex->ConnId(), "ds-db2");
  EXPECT_EQ(ex->DatasourceId(), "ds");
  EXPECT_EQ(ex->ReplDBName(), "db2");
  // The two factories differ in their row limit: 3000 here, 20000 for NewDAOHelper below.
  EXPECT_EQ(ex->MaxPackageRowCount, 3000);
  EXPECT_TRUE(ex->QueryPackLowerFieldName);
  EXPECT_EQ(ex->Conn(), nullptr);
  auto plain = NewDAOHelper("ds");
  EXPECT_EQ(plain->ConnId(), "ds");
  EXPECT_EQ(plain->MaxPackageRowCount, 20000);
  EXPECT_EQ(plain->Conn(), nullptr);

  plain->Keyfields = "fid";
  // Key fields missing from the list are appended and the result ends in a semicolon, so "a;b"
  // with key fid becomes "a;b;fid;". Commas in Keyfields also separate names, as k1,k2 shows.
  plain->ConfigFields("a;b");
  EXPECT_EQ(plain->Fields, "a;b;fid;");
  plain->Keyfields = "k1,k2";
  plain->ConfigFields("a;");
  EXPECT_EQ(plain->Fields, "a;k1;k2;");
  // An empty list stays empty and gets no key fields; otherwise it would turn into an allow-list
  // of the keys alone.
  plain->ConfigFields("");
  EXPECT_EQ(plain->Fields, "");

  // The second call adds to the map rather than replacing it, so "name" is still found afterwards.
  // The arguments of ConfKeyMap are pairs, and an odd number of them throws.
  plain->ConfKeyMap({"name", "fname"}).ConfigKeyMapEx("code=fcode;x=fx");
  EXPECT_EQ(plain->KeyFieldMap.AsString("name", ""), "fname");
  EXPECT_EQ(plain->KeyFieldMap.AsString("x", ""), "fx");
  EXPECT_THROW(plain->ConfKeyMap({"odd"}), rt::Fault);
  EXPECT_FALSE(plain->GetParamVal("a").found);
  plain->OnGetParamFunc = [](const std::string& n) { return ParamValue{true, rt::Any(n + "!")}; };
  EXPECT_EQ(plain->GetParamVal("a").value, rt::Any("a!"));
}

class DAOHelperTest : public testutil::DaoTest {
 protected:
  // Sets table and key on the helper, so the short forms of the write calls need neither. The key
  // is lower case although the column is declared FID.
  void SetUp() override {
    DaoTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The default on FNote shows whether an INSERT named the column: a row reading 'dflt' means it
    // was left out.
    table_ = MakeTable(
        "FID INT PRIMARY KEY, FName VARCHAR(40), FNote VARCHAR(40) DEFAULT 'dflt', "
        "FCreate DATETIME NULL, FExtra VARCHAR(40) NULL");
    dao_ = NewDAOHelper(ds_);
    dao_->Updatetable = table_;
    dao_->Keyfields = "fid";
  }
  std::string table_;
  std::unique_ptr<DAOHelper> dao_;
};

TEST_F(DAOHelperTest, RecordMembersBecomeColumnsOnlyWhenTheTableHasThem) {
  // Entries read type:rows:message, so a good insert of one row is "2:1:".
  std::vector<std::string> after;
  std::vector<int> ex_types;
  dao_->AfterUpdateFunc = [&](DAOHelper&, const wrapper::SuperValue&, int uptype, int64_t n,
                              const std::string& sql, const rt::Error& err) {
    after.push_back(std::to_string(uptype) + ":" + std::to_string(n) + ":" + err.Message());
  };
  dao_->AfterUpdateFuncEx = [&](DaoUpdateRecord& rec) {
    ex_types.push_back(rec.Uptype);
    EXPECT_EQ(rec.Sender, dao_.get());
    EXPECT_EQ(rec.UpdateTable, table_);
  };
  dao_->ConfKeyMap({"name", "FName"});
  // A member named like a clause, "__insert" members that name no column,
  // a null member and "$now$".
  auto rec = Json(R"({"FID":1,"name":"a","nocol":"x","fnote":null,"FCREATE":"$now$",)"
                  R"("fname=(select 1),fnote":"inj",)"
                  R"("__insert":{"fextra":"e","bad col":"x","fnote=1,fname":"y"}})");
  // DATETIME without a precision stores whole seconds, so the margin keeps a creation time within
  // the current second from looking too early.
  const rt::Time before = rt::Time::Now().Add(-std::chrono::seconds(2));
  auto [n, sql, err] = dao_->InsertEx2(rec, table_, "");
  ASSERT_FALSE(err) << err.Message() << " " << sql;
  EXPECT_EQ(n, 1);
  EXPECT_EQ(sql.find("nocol"), std::string::npos) << sql;
  EXPECT_EQ(sql.find("select 1"), std::string::npos) << sql;
  // "name" reached fname through the key map, the null fnote was left out so its default applied,
  // and fextra came from "__insert".
  EXPECT_EQ(Rows("SELECT fid, fname, fnote, fextra FROM " + table_),
            (std::vector<std::string>{"1|a|dflt|e"}));
  const rt::Any created = Cell("SELECT fcreate FROM " + table_);
  ASSERT_EQ(created.kind(), rt::Kind::kTime);
  EXPECT_GE(created.AsTime().UnixSec(), before.UnixSec());
  // The column names are kept in lower case after the first write, which lets "FID" and "FCREATE"
  // in the record match.
  EXPECT_EQ(dao_->TableColumns,
            (std::vector<std::string>{"fid", "fname", "fnote", "fcreate", "fextra"}));

  // Allow-list, ignore list and "__update" over the record's own member.
  dao_->ConfigFields("fname;fextra");
  // fnote is not in the allow-list and keeps 'dflt', fextra is ignored through the argument, and
  // "__update" replaces "b" with "c".
  auto up = Json(R"({"fid":1,"fname":"b","fnote":"n","fextra":"e2","__update":{"fname":"c"}})");
  auto [un, usql, uerr] = dao_->UpdateEx(up, "fextra");
  ASSERT_FALSE(uerr) << uerr.Message();
  EXPECT_EQ(Rows("SELECT fid, fname, fnote, fextra FROM " + table_),
            (std::vector<std::string>{"1|c|dflt|e"}));
  EXPECT_EQ(after, (std::vector<std::string>{"2:1:", "1:1:"}));
  EXPECT_EQ(ex_types, (std::vector<int>{2, 1}));

  // An UPDATE that can form no statement reaches the server as an empty one.
  dao_->ConfigFields("");
  // The record has no value for the key fid, so no condition can be built. The hook is still
  // called, with type 1 and 0 rows.
  auto [en, esql, eerr] = dao_->UpdateEx(Json(R"({"fname":"z"})"), "");
  EXPECT_TRUE(eerr);
  EXPECT_EQ(esql, "");
  EXPECT_EQ(after.back().substr(0, 4), "1:0:");
}

TEST_F(DAOHelperTest, UnreadableColumnsLeaveOnlyIdentifiers) {
  // A table that does not exist: no columns, so names are checked instead.
  dao_->Updatetable = table_ + "_missing";
  std::string seen;
  // The callback sees the values before the "__insert" members are merged: ok_1 is missing from
  // seen but present in the final column list. "a b", "c;drop" and "x=1" are no identifiers and
  // are dropped in either stage.
  auto [n, sql, err] =
      dao_->InsertEx(Json(R"({"fid":1,"a b":2,"c;drop":3,"__insert":{"x=1":4,"ok_1":5}})"), "",
                     nullptr, [&](dbutils::DBConn&, dbutils::RecUpdateUpbuilder& b) {
                       for (const auto& [k, v] : b.Values()) seen += k + ",";
                       return true;
                     });
  EXPECT_TRUE(err);
  EXPECT_TRUE(dao_->TableColumns.empty());
  EXPECT_EQ(seen, "__insert,fid,") << "members checked as names";
  // Only the part before VALUES is compared, which leaves the column list as the thing under test.
  EXPECT_EQ(sql.substr(0, sql.find(" VALUES")),
            "INSERT INTO " + table_ + "_missing (__insert,fid,ok_1)");
}

TEST_F(DAOHelperTest, RefusalsComeBeforeAnyHandle) {
  const auto none = wrapper::SuperValue();
  const auto empty = Json("{}");
  struct Case {
    std::string name;
    std::function<dbutils::BatchResult()> run;
    std::string want;
  };
  // The cases without a table also pass an empty record, so they show that the table name is
  // checked before the data.
  const std::vector<Case> cases = {
      {"insert without table", [&] { return dao_->InsertEx2(empty, "", ""); }, "请指定更新表名"},
      {"insert of {}", [&] { return dao_->InsertEx2(empty, table_, ""); }, "请指定更新的数据"},
      {"insert of none", [&] { return dao_->Insert(none, ""); }, "请指定更新的数据"},
      {"update without table", [&] { return dao_->UpdateEx2(empty, "", "fid", ""); },
       "请指定更新表名"},
      {"update of none", [&] { return dao_->UpdateEx(none, ""); }, "请指定更新的数据"},
      {"upsert of none", [&] { return dao_->InsertOrUpdateEx(none); }, "请指定更新的数据"},
      {"upsert of an array", [&] { return dao_->InsertOrUpdate(Json("[1]"), "", ""); },
       "请指定更新的数据"},
      {"delete of none", [&] { return dao_->Delete(none, "fid"); }, "请指定更新的数据"},
  };
  for (const Case& c : cases) {
    auto [n, sql, err] = c.run();
    EXPECT_EQ(err.Message(), c.want) << c.name;
    EXPECT_EQ(n, 0) << c.name;
    EXPECT_EQ(sql, "") << c.name;
  }
  // Still null after the whole loop: none of these refusals took a connection. This has to stand
  // before the deletes below, which go further.
  EXPECT_EQ(dao_->Conn(), nullptr);

  // The only member names no column, so no condition remains, and the delete is refused instead of
  // running over the whole table.
  auto [dn, dsql, derr] = dao_->Delete(Json(R"({"nocol":1})"), "");
  EXPECT_EQ(derr.Message(), "没有指定删除条件");
  EXPECT_EQ(dsql, "");
  auto [kn, ksql, kerr] = dao_->InsertOrUpdateEx(Json(R"({"fname":"a"})"));
  EXPECT_EQ(kerr.Message(), "需要指定更新主键的值");
  EXPECT_EQ(kn, 0);

  // An unknown datasource: -1 rows and the registry's error.
  auto lost = NewDAOHelper(ds_ + "_missing");
  auto [ln, lsql, lerr] = lost->InsertEx2(Json(R"({"fid":1})"), table_, "");
  // A failure to get a connection gives -1, whereas the refusals above give 0.
  EXPECT_EQ(ln, -1);
  EXPECT_EQ(lerr.Message(), "Datasource[" + ds_ + "_missing] not config!");
}

TEST_F(DAOHelperTest, UpsertsAndDeletes) {
  std::vector<std::string> seen;
  // The record is passed by reference, and what the hook writes to SQL and Err becomes the
  // caller's result.
  dao_->AfterUpdateFuncEx = [&](DaoUpdateRecord& rec) {
    seen.push_back(std::to_string(rec.Uptype) + ":" + std::to_string(rec.Upcnt));
    if (rec.Data.StringByName("fname", "") == "hooked") {
      rec.SQL = "rewritten";
      rec.Err = rt::Error::New("from the hook");
    }
  };
  std::vector<int> builds;
  auto build = [&](dbutils::DBConn&, int uptype, dbutils::RecUpdateUpbuilder& b) {
    builds.push_back(uptype);
    b.SetValue("fextra", "built");
    return rt::Error();
  };
  ASSERT_FALSE(dao_->InsertOrUpdateEx(Json(R"({"fid":1,"fname":"a"})"), build).err);
  ASSERT_FALSE(dao_->InsertOrUpdateEx(Json(R"({"fid":1,"fname":"b"})"), build).err);
  EXPECT_EQ(seen, (std::vector<std::string>{"2:1", "1:1"}));
  // The first upsert built only an insert and the second only an update, so the kind is settled
  // before the build callback runs.
  EXPECT_EQ(builds, (std::vector<int>{2, 1}));
  EXPECT_EQ(Rows("SELECT fid, fname, fextra FROM " + table_),
            (std::vector<std::string>{"1|b|built"}));
  // A refused update writes nothing and calls no hook.
  auto refuse = [](dbutils::DBConn&, int uptype, dbutils::RecUpdateUpbuilder&) {
    return uptype == kUptypeUpdate ? rt::Error::New("refused") : rt::Error();
  };
  auto [rn, rsql, rerr] = dao_->InsertOrUpdateEx(Json(R"({"fid":1,"fname":"c"})"), refuse);
  EXPECT_EQ(rerr.Message(), "refused");
  EXPECT_EQ(rn, 0);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(Str("SELECT fname FROM " + table_ + " WHERE fid=1"), "b");
  auto [hn, hsql, herr] = dao_->InsertOrUpdateEx(Json(R"({"fid":1,"fname":"hooked"})"));
  // The row count stays 1 because the update did run; the hook replaced only the text and the
  // error.
  EXPECT_EQ(hn, 1);
  EXPECT_EQ(hsql, "rewritten");
  EXPECT_EQ(herr.Message(), "from the hook");

  // InsertOrUpdate: "__insert" only on the insert, "__update" only on the
  // update; ignore lists of the object.
  dao_->IngoreUpdateFields = "fnote";
  auto rec = [](int id) {
    return Json(R"({"fid":)" + std::to_string(id) +
                R"(,"fnote":"n","__insert":{"fcreate":"$now$"},"__update":{"fextra":"u"}})");
  };
  ASSERT_FALSE(dao_->InsertOrUpdate(rec(2), "", "").err);
  // The same record again, now with the row present. fcreate is set from the first call and fextra
  // from the second, giving "n|u|1".
  ASSERT_FALSE(dao_->InsertOrUpdate(rec(2), "", "").err);
  EXPECT_EQ(Rows("SELECT fnote, fextra, fcreate IS NOT NULL FROM " + table_ + " WHERE fid=2"),
            (std::vector<std::string>{"n|u|1"}));

  std::vector<int> types;
  dao_->AfterUpdateFunc = [&](DAOHelper&, const wrapper::SuperValue&, int uptype, int64_t,
                              const std::string&, const rt::Error&) { types.push_back(uptype); };
  // With fid as the key, fname stays out of the condition; otherwise "ignored" would match no row
  // and dn would be 0.
  auto [dn, dsql, derr] = dao_->Delete(Json(R"({"fid":2,"fname":"ignored"})"), "fid");
  ASSERT_FALSE(derr);
  EXPECT_EQ(dn, 1);
  // Without key fields the condition takes every column set.
  auto [an, asql, aerr] = dao_->DeleteEx2(Json(R"({"fid":1,"fname":"nomatch"})"), table_, "");
  EXPECT_EQ(an, 0);
  EXPECT_NE(asql.find("fname='nomatch'"), std::string::npos) << asql;
  // The hook ran for both deletes, also for the one that removed no row.
  EXPECT_EQ(types, (std::vector<int>{3, 3}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM " + table_), 1);
}

TEST_F(DAOHelperTest, PlainStatements) {
  // Blank entries are skipped and the others trimmed. The second INSERT repeats key 1 and fails,
  // so the batch stops there and returns that statement in its trimmed form with -1. The first
  // INSERT is not undone.
  auto [n, sql, err] =
      dao_->ExecuteBatchSQL({" \t\r\n", "\n INSERT INTO " + table_ + " (fid) VALUES (1) ",
                             "\tINSERT INTO " + table_ + " (fid) VALUES (1)\r\n",
                             "INSERT INTO " + table_ + " (fid) VALUES (3)"});
  EXPECT_EQ(n, -1);
  EXPECT_EQ(sql, "INSERT INTO " + table_ + " (fid) VALUES (1)");
  EXPECT_TRUE(err);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM " + table_), 1) << "the second stays, the fourth never ran";

  auto ok = dao_->ExecSQL("UPDATE " + table_ + " SET fname=? WHERE fid=?", {"x", 1});
  EXPECT_EQ(ok.n, 1);
  // The statement text comes back only on failure; success leaves it empty.
  EXPECT_EQ(ok.sql, "");
  EXPECT_FALSE(ok.err);
  auto bad = dao_->ExecSQL("UPDATE nosuchtable_x SET a=1");
  EXPECT_EQ(bad.n, -1);
  EXPECT_EQ(bad.sql, "UPDATE nosuchtable_x SET a=1");
  EXPECT_TRUE(bad.err);
}

TEST_F(DAOHelperTest, CloseEndsTheTransactionAndGivesTheSlotBack) {
  // One slot only, so a handle that is not given back shows up in UseCnt.
  auto [counter, cerr] = utils::NewBlockCounter(1);
  ASSERT_FALSE(cerr);
  dbutils::SetDBBlockCounter(counter);
  EXPECT_FALSE(dao_->Close()) << "nothing held";

  ASSERT_FALSE(dao_->PrepareDBConn());
  EXPECT_EQ(counter->UseCnt(), 1);
  ASSERT_FALSE(dao_->Conn()->BeginTrans());
  ASSERT_FALSE(dao_->ExecSQL("INSERT INTO " + table_ + " (fid) VALUES (1)").err);
  // Close commits an open transaction in which no statement failed, and gives the slot back.
  EXPECT_FALSE(dao_->Close());
  EXPECT_EQ(dao_->Conn(), nullptr);
  EXPECT_EQ(counter->UseCnt(), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM " + table_), 1) << "committed";

  ASSERT_FALSE(dao_->PrepareDBConn());
  ASSERT_FALSE(dao_->Conn()->BeginTrans());
  ASSERT_FALSE(dao_->ExecSQL("INSERT INTO " + table_ + " (fid) VALUES (2)").err);
  // Key 1 is already committed, so this fails and marks the transaction: Close then rolls back row
  // 2 as well, yet itself reports no error.
  EXPECT_TRUE(dao_->ExecSQL("INSERT INTO " + table_ + " (fid) VALUES (1)").err);
  EXPECT_FALSE(dao_->Close());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM " + table_), 1) << "rolled back after the failure";

  // The datasource changes while a handle is held: the next operation takes
  // a new handle on the new pool, within the one slot of the counter.
  ASSERT_FALSE(dao_->PrepareDBConn());
  const dbutils::DBConn* first = dao_->Conn();
  // Read before the insert, because the helper replaces its handle there and first must not be
  // used afterwards.
  auto pool = first->DB();
  // Same datasource name with another DSN option and backtick quoting, which gives a new pool; the
  // helper takes over the quoting along with the handle.
  ASSERT_TRUE(
      ConfigDatasourceAll(ds_, testutil::Dsn(server_, "timeout=30s"), "mysql", "", "`", "`"));
  auto [n, sql, err] = dao_->InsertEx(Json(R"({"fid":5})"), "");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_NE(dao_->Conn()->DB(), pool);
  EXPECT_EQ(dao_->FieldPrefix, "`");
  EXPECT_NE(sql.find("`fid`"), std::string::npos) << sql;
  // Still 1, so the old handle gave up its slot when the new one was taken.
  EXPECT_EQ(counter->UseCnt(), 1);
  EXPECT_FALSE(dao_->Close());
  EXPECT_EQ(counter->UseCnt(), 0);
}

}  // namespace
}  // namespace prjdbutils
