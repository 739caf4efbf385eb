/*
 * Checks the two batch writers, BatchUpdate and UpdateBatch, against a table that starts with the
 * single row fid 1. Requests are given as JSON, and each step compares the returned count,
 * statement and error with the rows then found. Callbacks append to vectors, so the tests can also
 * prove which records were reached and in what order. Steps within a test share the table, so the
 * keys they use depend on what earlier steps inserted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MyProj/PrjDBUtils/dao_helper.h"
#include "MyProj/PrjDBUtils/dao_test_fixture.h"

namespace prjdbutils {
namespace {

using testutil::Json;

class DAOBatchTest : public testutil::DaoTest {
 protected:
  void SetUp() override {
    DaoTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    table_ = MakeTable(
        "fid INT PRIMARY KEY, fname VARCHAR(20) NOT NULL DEFAULT '', "
        "fcreatetime DATETIME NULL, fnote VARCHAR(20) NULL");
    Exec("INSERT INTO " + table_ + " (fid, fname) VALUES (1, 'one')");
    dao_ = NewDAOHelper(ds_);
    dao_->Updatetable = table_;
    dao_->Keyfields = "fid";
  }
  std::string table_;
  std::unique_ptr<DAOHelper> dao_;
};

TEST_F(DAOBatchTest, BatchUpdateByRecordTypes) {
  std::vector<std::string> hooked;
  dao_->AfterUpdateFuncEx = [&](DaoUpdateRecord& rec) {
    hooked.push_back(std::to_string(rec.Data.AsInt64("fid", 0)) + ":" + std::to_string(rec.Uptype));
  };
  std::vector<std::string> builds;
  auto build = [&](dbutils::RecUpdateUpbuilder&, int uptype, const wrapper::SuperValue& rec) {
    builds.push_back(std::to_string(rec.AsInt64("fid", 0)) + ":" + std::to_string(uptype));
    return rt::Error();
  };
  // Insert 2, update 1, upsert 3 (new) and 1 (existing); "__insert" values
  // on inserts only, whatever their names say, and "__update" on updates.
  auto req = Json(R"({"list":[{"fid":2,"fname":"two","__uptype":2},)"
                  R"({"fid":1,"fname":"uno","__uptype":1},{"fid":3,"fname":"three"},)"
                  R"({"fid":1,"fname":"uno2"}],)"
                  R"("__insert":{"fcreatetime":"$now$","fid=0 or 1":"x"},)"
                  R"("__update":{"fnote":"upd"}})");
  auto [n, sql, err] = dao_->BatchUpdateEx(req, "", 0, build);
  ASSERT_FALSE(err) << err.Message() << " " << sql;
  // One affected row for each of the four records.
  EXPECT_EQ(n, 4);
  EXPECT_NE(sql.find("UPDATE " + table_), std::string::npos) << "the last statement: " << sql;
  // The kinds are those the statements really took: the upsert of 3 finds no row and reports
  // insert (2), while the last one finds fid 1 and reports update (1).
  EXPECT_EQ(builds, (std::vector<std::string>{"2:2", "1:1", "3:2", "1:1"}));
  EXPECT_EQ(hooked, (std::vector<std::string>{"2:2", "1:1", "3:2", "1:1"}));
  // Row 1 was only updated, so it has the "__update" note and no create time; rows 2 and 3 were
  // only inserted and have the reverse. The key "fid=0 or 1" names no column and leaves no trace.
  EXPECT_EQ(
      Rows("SELECT fid, fname, fcreatetime IS NOT NULL, fnote FROM " + table_ + " ORDER BY fid"),
      (std::vector<std::string>{"1|uno2|0|upd", "2|two|1|NULL", "3|three|1|NULL"}));

  // A failing second record stops the batch: the first record's rows count.
  auto bad = Json(R"([{"fid":4},{"fid":2,"__uptype":2},{"fid":5}])");
  // fid 4 is upserted as new, then fid 2 is inserted although the step above already made it, and
  // fid 5 is never reached.
  auto [bn, bsql, berr] = dao_->BatchUpdate(bad, table_, "fid", "", "", 0, nullptr);
  EXPECT_TRUE(berr);
  EXPECT_EQ(bn, 1);
  EXPECT_EQ(bsql.find("INSERT INTO " + table_), 0u) << bsql;
  EXPECT_EQ(Int("SELECT COUNT(*) FROM " + table_ + " WHERE fid IN (4, 5)"), 1);

  // A record the build callback refuses stops the batch with its error,
  // whichever statement it was to become; nothing is written for it.
  auto refuse = [](dbutils::RecUpdateUpbuilder&, int, const wrapper::SuperValue& rec) {
    return rec.AsInt64("fid", 0) == 8 ? rt::Error::New("refused") : rt::Error();
  };
  auto [rn, rsql, rerr] = dao_->BatchUpdate(Json(R"([{"fid":7},{"fid":8},{"fid":9}])"), table_,
                                            "fid", "", "", 0, refuse);
  // Type 0 makes these upserts, so the refusal comes from inside the upsert call and still has to
  // arrive as the callback's own error.
  EXPECT_EQ(rerr.Message(), "refused");
  EXPECT_EQ(rn, 1);
  // Only 7 is there: 8 was refused and 9 came after the stop.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM " + table_ + " WHERE fid IN (7, 8, 9)"), 1);

  // The call's update type wins over the records'; no table, no records.
  auto [un, usql, uerr] = dao_->BatchUpdate(Json(R"([{"fid":6,"fname":"six","__uptype":1}])"),
                                            table_, "fid", "", "fname", 2, nullptr);
  // The record asks for an update (1), which would find no fid 6; the call's 2 turns it into an
  // insert. "fname" is on the insert-ignore list, so "six" is dropped and the column default
  // remains.
  EXPECT_FALSE(uerr) << uerr.Message();
  EXPECT_EQ(un, 1);
  EXPECT_EQ(Rows("SELECT fname FROM " + table_ + " WHERE fid=6"), (std::vector<std::string>{""}))
      << "inserted, with the insert-ignore list";
  EXPECT_EQ(dao_->BatchUpdate(req, "", "fid", "", "", 0, nullptr).err.Message(), "请指定更新表名");
  auto empty = dao_->BatchUpdate(Json(R"({"nolist":1})"), table_, "fid", "", "", 0, nullptr);
  EXPECT_FALSE(empty.err);
  EXPECT_EQ(empty.n, 0);
  // A number is not an object, which is an error, unlike the request without records just above.
  EXPECT_EQ(dao_->BatchUpdate(Json("[1]"), table_, "fid", "", "", 0, nullptr).err.Message(),
            "请指定更新的数据");
}

TEST_F(DAOBatchTest, UpdateBatchTransactionsAndErrors) {
  // The third record fails: an insert of a key that exists.
  const std::string list =
      R"([{"fid":2,"fname":"two","____upflag":1},{"fid":1,"fname":"uno","____upflag":2},)"
      R"({"fid":1,"fname":"dup","____upflag":1},{"fid":4,"fname":"four"}])";
  const std::vector<std::string> before = Rows("SELECT * FROM " + table_ + " ORDER BY fid");
  std::vector<std::string> reported;
  auto on_err = [&](const std::string& sql, const rt::Error&) { reported.push_back(sql); };

  auto [tn, tsql, terr] =
      dao_->UpdateBatch(Json(R"({"trans":1,"ignoreerr":1,"list":)" + list + "}"), on_err);
  EXPECT_TRUE(terr);
  EXPECT_EQ(tn, 0);
  EXPECT_NE(tsql.find("INSERT INTO " + table_), std::string::npos) << tsql;
  // Both "trans" and "ignoreerr" are set, and the transaction wins: the failure is returned and
  // not passed to the callback.
  EXPECT_TRUE(reported.empty());
  EXPECT_EQ(Rows("SELECT * FROM " + table_ + " ORDER BY fid"), before) << "rolled back";

  auto [in, isql, ierr] = dao_->UpdateBatch(Json(R"({"ignoreerr":1,"list":)" + list + "}"), on_err);
  EXPECT_FALSE(ierr);
  // The insert of 2, the update of 1 and the upsert of 4 count one each; the duplicate insert goes
  // to the callback instead.
  EXPECT_EQ(in, 3);
  EXPECT_EQ(reported.size(), 1u);
  EXPECT_EQ(Rows("SELECT fid, fname FROM " + table_ + " ORDER BY fid"),
            (std::vector<std::string>{"1|uno", "2|two", "4|four"}));

  // Leaves fid 1 with the name "uno" from the previous run, which is why the update in the next
  // one affects no row.
  Exec("DELETE FROM " + table_ + " WHERE fid <> 1");
  auto [sn, ssql, serr] = dao_->UpdateBatch(Json(R"({"list":)" + list + "}"), on_err);
  EXPECT_TRUE(serr);
  EXPECT_EQ(sn, 1) << "the update changed nothing";
  EXPECT_EQ(Int("SELECT COUNT(*) FROM " + table_), 2) << "stopped at the third";

  // The request names the table, key fields and allow-list; "____upflag"
  // is not written; names from the request are checked.
  const std::string other = MakeTable("code VARCHAR(8) PRIMARY KEY, n INT NULL, m INT NULL");
  auto [on, osql, oerr] = dao_->UpdateBatch(
      Json(R"({"table":")" + other +
           R"(","keyfields":"code","fields":"n","list":[{"code":"a","n":1,"m":2},)"
           R"({"code":"a","n":3,"m":4,"____upflag":0}]})"),
      nullptr);
  ASSERT_FALSE(oerr) << oerr.Message();
  // The first record inserts "a" and the second, with flag 0, finds it and updates it. "m" is not
  // in the allow-list "n", so it stays NULL.
  EXPECT_EQ(on, 2);
  EXPECT_EQ(Rows("SELECT * FROM " + other), (std::vector<std::string>{"a|3|NULL"}));
  EXPECT_EQ(dao_->Fields, "n;code;") << "the key fields of the batch";
  // The list is empty, so this error can only come from the name check made before the records are
  // looked at.
  EXPECT_EQ(
      dao_->UpdateBatch(Json(R"({"table":"t;drop table x","list":[]})"), nullptr).err.Message(),
      "非法的SQL名称[t;drop table x]");
  EXPECT_EQ(dao_->UpdateBatch(Json(R"({"keyfields":"fid=fid","list":[]})"), nullptr).err.Message(),
            "非法的SQL名称[fid=fid]");
}

}  // namespace
}  // namespace prjdbutils
