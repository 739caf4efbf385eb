// The end of an action's transaction on MariaDB: a commit that fails after
// the last statement succeeded (the connection ended between them, as a
// server restart or a cut network does) fails the update routes, "/exec"
// and "do" with its error, and nothing is kept.
#include "plg/plgdb/action_trans.h"

#include <gtest/gtest.h>

#include <string>

#include "MyProj/PrjHttpServ/dbcomm_service.h"
#include "plg/plgdb/db_res_test_util.h"
#include "testsupport/wait.h"

namespace plgdb {
namespace {

class FailedCommitTest : public testutil::ResTest {
 protected:
  std::string Columns() const override { return "fid INT PRIMARY KEY, fname VARCHAR(64)"; }
  void SetUp() override {
    ResTest::SetUp();
    if (IsSkipped()) return;
    Exec(T("INSERT INTO TBL VALUES (1, 'a')"));
    Base(R"({"tx": {"$update": {"table": "TBL", "keyfields": "fid", "trans": true},
                    "$exec": {"sql": "update TBL set fname = '$name$' where fid = 1",
                              "trans": true, "__tracesql": 1}}})");
    do_res_ = testsupport::UniqueName("dores");
    prjhttpserv::RegisterDBResEx(
        do_res_, testutil::Json(T(R"({"$sql": "update TBL set fname = $name$ where fid = 1"})")),
        prjhttpserv::kResFromConfig, do_res_);
  }
  void TearDown() override {
    SetBeforeCommitHookForTest(nullptr);
    prjhttpserv::DBResClean(do_res_);
    ResTest::TearDown();
  }
  // Ends the action's connection from another one before each commit, and
  // waits until the server has let it go.
  void EndConnectionBeforeCommit() {
    SetBeforeCommitHookForTest([this](dbutils::DBConn& conn) {
      auto [id, err] = conn.GetFirstValAsInt64(0, "SELECT CONNECTION_ID()");
      ASSERT_FALSE(err) << err.Message();
      const std::string sid = std::to_string(id);
      Exec("KILL CONNECTION " + sid);
      ASSERT_TRUE(testsupport::WaitUntil([&] {
        return Int("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + sid) == 0;
      }));
    });
  }
  std::string DoBody(const std::string& name) {
    return testutil::Do(*base_, "datasource=" + ds_ + "&exec_resid=" + do_res_,
                        R"({"args": {"name": ")" + name + R"("}})")
        .body;
  }

  std::string do_res_;
};

TEST_F(FailedCommitTest, FailsTheActionAndKeepsNothing) {
  EndConnectionBeforeCommit();
  for (const char* action : {"update", "exupdate", "batchupdate"}) {
    const std::string body = std::string(action) == "batchupdate"
                                 ? R"({"list": [{"fid": 1, "fname": "b"}]})"
                                 : R"({"fid": 1, "fname": "b"})";
    wrapper::SuperValue r = Post(std::string("tx/") + action, body);
    EXPECT_EQ(r.IntByName("code", 0), -1) << action << " " << Text(r);
    EXPECT_EQ(r.IntByName("errcode", 0), 504) << action << " " << Text(r);
    EXPECT_FALSE(r.StringByName("msg", "").empty()) << action << " " << Text(r);
    EXPECT_FALSE(r.Exists("upcnt")) << action << " " << Text(r);
  }
  wrapper::SuperValue r = Post("tx/exec", R"({"args": {"name": "c"}})");
  EXPECT_EQ(r.IntByName("errcode", 0), 504) << Text(r);
  EXPECT_FALSE(r.StringByName("msg", "").empty()) << Text(r);
  EXPECT_EQ(r.StringByName("errsql", ""), "COMMIT") << Text(r);
  EXPECT_FALSE(r.Exists("upcnt")) << Text(r);

  wrapper::SuperValue d = testutil::Json(DoBody("d"));
  EXPECT_EQ(d.IntByName("code", 0), -1) << Text(d);
  EXPECT_FALSE(d.StringByName("msg", "").empty()) << Text(d);
  EXPECT_FALSE(d.Exists("upcnt")) << Text(d);
  EXPECT_EQ(Str(T("SELECT fname FROM TBL WHERE fid = 1")), "a");

  // With the connection left alone the same requests commit.
  SetBeforeCommitHookForTest(nullptr);
  EXPECT_EQ(PostText("tx/update", R"({"fid": 1, "fname": "b"})"), R"({"upcnt":1,"code":0})");
  EXPECT_EQ(Post("tx/exec", R"({"args": {"name": "c"}})").IntByName("upcnt", -1), 1);
  EXPECT_EQ(DoBody("d"), R"({"code":0,"upcnt":1})");
  EXPECT_EQ(Str(T("SELECT fname FROM TBL WHERE fid = 1")), "d");
}

}  // namespace
}  // namespace plgdb
