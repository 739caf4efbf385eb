// The front end's configuration lists over real HTTP, without a token.
#include <gtest/gtest.h>

#include "apps/pkg/webs/webs_test_util.h"

namespace webs {
namespace {

using testutil::Utf8;

// Each test loads the plugin itself, because the moment matters: one fills the tables after
// loading, another before it, and a third reloads under a new prefix.
class ConfListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUB_NEED_SERVICE(db_.ok, "MariaDB");
    for (const char* t : {"cors_stalst", "cors_algmodule", "cors_websconf"}) {
      testutil::CreateTable(db_, t);
    }
    base_ = testutil::ServerURL();
    prefix_ = "/" + testsupport::UniqueName("conf");
  }
  // Reads prefix_ at the time of the call, so changing prefix_ and passing Conf() to Reload moves
  // the routes.
  std::string Conf() const {
    return rt::Sprintf(R"({"api-prefix":"%s","datasource-id-host":"%s","token-key":"k",)"
                       R"("msgshowlvl":0})",
                       prefix_, db_.id);
  }
  // Hides testutil::Get inside the fixture and returns the body alone. Tests that need the status
  // code call testutil::Get by its full name.
  std::string Get(const std::string& route) {
    return Utf8(testutil::Get(base_ + prefix_ + "/" + route).Body);
  }
  testutil::TestDatasource db_;
  std::string base_, prefix_;
};

TEST_F(ConfListsTest, ConfList) {
  testutil::LoadedWebs plug("webs-conf-list", Conf());
  // With empty tables, type 1 sets no key and "conf" stays an array, while type 2 sets its three
  // keys even without rows and so answers an object.
  EXPECT_EQ(Get("conf/list?type=1"), R"({"code":0,"conf":[]})");
  EXPECT_EQ(Get("conf/list?type=2"),
            R"({"code":0,"conf":{"stalst_algmodulelabel":[],"stalst_cors_algmodulelabel":[],)"
            R"("stalst_label":[]}})");

  // 'mapcenter' has ftype 2 and is answered as a string, while 'mapcenter2' has the same text as
  // JSON and becomes an array. A NULL ftype reads as 1, so the first 'title' is parsed as JSON
  // before the last row replaces it. 'off' is inactive.
  db_.Exec(
      "INSERT INTO cors_websconf (fval, fconf, ftype, fstate) VALUES "
      "('mapcenter', '[120,30]', 2, 0), ('title', '\"CORS\"', NULL, 0), "
      "('mapcenter2', '[120,30]', 1, 0), ('off', '1', 1, 1), ('broken', '{x', 1, 0), "
      "('empty', '', 1, 0), ('7', '{\"a\":1}', 1, 0), ('title', '{\"b\":2}', 1, 0)");
  // 'C' is inactive and must appear nowhere. 'D' differs from "cors" in case alone, so it belongs
  // in the full list but not in the cors list.
  db_.Exec(
      "INSERT INTO cors_algmodule (fid, fcode, fname, falgtype, fstate) VALUES "
      "('1', 'A', 'Alpha', 'cors', 0), ('2', 'B', 'Beta', 'vrs', 0), ('3', 'C', 'Gamma', 'cors', "
      "1), "
      "('4', 'D', 'Delta', 'CORS', 0)");
  // Labels are split at commas and not trimmed: the second "south" is a duplicate, " south" is a
  // label of its own, and the empty and NULL ones add nothing.
  db_.Exec(
      "INSERT INTO cors_stalst (fid, fstationid, flabel) VALUES ('1', 'S1', 'north,south'), "
      "('2', 'S2', 'south'), ('3', 'S3', ''), ('4', 'S4', ' south'), ('5', 'S5', NULL)");

  // A key set again keeps its first place; unreadable JSON entries are left
  // out (and logged); a numeric key is a key.
  EXPECT_EQ(Get("conf/list?type=1"),
            R"({"code":0,"conf":{"mapcenter":"[120,30]","title":{"b":2},"mapcenter2":[120,30],)"
            R"("7":{"a":1}}})");
  // Alpha lacks "falgtype" even in the full list: building the cors list removes the key from the
  // row, which that list shares. Beta and Delta are skipped before the removal and keep theirs.
  const std::string lists =
      R"("stalst_algmodulelabel":[{"name":"Alpha","val":"A"},)"
      R"({"name":"Beta","val":"B","falgtype":"vrs"},{"name":"Delta","val":"D","falgtype":"CORS"}],)"
      R"("stalst_cors_algmodulelabel":[{"name":"Alpha","val":"A"}],)"
      R"("stalst_label":[{"val":"north","name":"north"},{"val":"south","name":"south"},)"
      R"({"val":" south","name":" south"}])";
  EXPECT_EQ(Get("conf/list?type=2"), R"({"code":0,"conf":{)" + lists + "}}");
  // Without "type" both parts run, the fixed entries first, so their keys lead.
  const std::string both = Get("conf/list");
  EXPECT_EQ(both, R"({"code":0,"conf":{"mapcenter":"[120,30]","title":{"b":2},)"
                  R"("mapcenter2":[120,30],"7":{"a":1},)" +
                      lists + "}}");
  // The reply does not mention a skipped entry, so the log is the one place to see it. The key's
  // own brackets inside those of the message give "[[broken]".
  bool logged = false;
  for (const std::string& line : testutil::MsgLines(*plug)) {
    logged |= line.find("配置查询异常,err: [[broken]") != std::string::npos;
  }
  EXPECT_TRUE(logged);

  // Without the fixed table only "type" 1 fails; the others answer the lists.
  db_.Exec("DROP TABLE cors_websconf");
  EXPECT_EQ(Get("conf/list?type=1"), R"({"code":-1,"msg":"配置查询异常"})");
  // Type 3 is neither 1 nor 2, so both parts run; the fixed part's error is logged and passed
  // over.
  EXPECT_EQ(Get("conf/list?type=3"), R"({"code":0,"conf":{)" + lists + "}}");
  // The label query fails before any computed key is set, so the modules, though still readable,
  // are not answered either.
  db_.Exec("DROP TABLE cors_stalst");
  EXPECT_EQ(Get("conf/list"), R"({"code":-1,"msg":"配置查询异常"})");
}

TEST_F(ConfListsTest, AlgModuleList) {
  // Without "algtype" the route looks for "cors". 'C' is left out as inactive and 'D' because the
  // type is compared byte for byte.
  db_.Exec(
      "INSERT INTO cors_algmodule (fid, fcode, falgtype, fstate) VALUES "
      "('1', 'A', 'cors', 0), ('2', 'B', 'vrs', 0), ('3', 'C', 'cors', 1), ('4', 'D', 'CORS', 0)");
  testutil::LoadedWebs plug("webs-conf-alg", Conf());
  EXPECT_EQ(Get("algmodule/list"), R"({"code":0,"list":[{"fid":"A"}]})");
  EXPECT_EQ(Get("algmodule/list?algtype=vrs"), R"({"code":0,"list":[{"fid":"B"}]})");
  // An unknown type is an empty list with code 0, not an error.
  EXPECT_EQ(Get("algmodule/list?algtype=x"), R"({"code":0,"list":[]})");
  db_.Exec("DROP TABLE cors_algmodule");
  EXPECT_EQ(Get("algmodule/list"), R"({"code":-1,"msg":"查询异常"})");
}

}  // namespace
}  // namespace webs

namespace webs {
namespace {

// Every web route follows a new "api-prefix".
TEST_F(ConfListsTest, NewPrefixMovesEveryRoute) {
  testutil::LoadedWebs plug("webs-conf-prefix", Conf());
  // Kept before prefix_ changes, to show below that the old addresses are gone.
  const std::string old_prefix = prefix_;
  prefix_ = "/" + testsupport::UniqueName("moved");
  plug.Reload(Conf());
  // Written out by hand: a route added to the plugin is covered here only once it is listed, and
  // the count below changes with it.
  const char* routes[] = {"sso/status",         "sso/login",
                          "sso/ticket/valid",   "conf/list",
                          "algmodule/list",     "station/add",
                          "station/delete",     "station/update",
                          "station/list",       "station/import/all",
                          "station/export/all", "station/import/xyz",
                          "station/export/xyz", "station/batchupdate/algmodule",
                          "xyz/log/list",       "station/getbyarea",
                          "baseline",           "baseline/detail",
                          "baseline/monitor",   "base/enu/statistics",
                          "base/enu/analysis",  "base/enu/statistics/export",
                          "vrs/service/list",   "vrs/service/add",
                          "vrs/service/updata", "vrs/service/del",
                          "sys/user/config",    "sys/user/loginout",
                          "sys/user/info"};
  EXPECT_EQ(std::size(routes), 29u);
  for (const char* r : routes) {
    // The requests carry no token or parameters, so many answers are refusals. Those come with
    // another status than 404 and still prove that the route exists.
    EXPECT_NE(testutil::Get(base_ + prefix_ + "/" + r).StatusCode, 404) << r;
    EXPECT_EQ(testutil::Get(base_ + old_prefix + "/" + r).StatusCode, 404) << r;
  }
}

}  // namespace
}  // namespace webs
