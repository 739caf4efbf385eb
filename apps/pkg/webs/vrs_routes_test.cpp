// The VRS module routes over real HTTP against the loopback MariaDB.
#include <gtest/gtest.h>

#include <atomic>

#include "apps/pkg/webs/webs_test_util.h"
#include "plg/plgbase/sys_notify.h"

namespace webs {
namespace {

using testutil::Do;
using testutil::Utf8;

// Goes into the plug-in's configuration as token-key and also signs the tokens in Post, so the two
// have to stay equal for requests to pass the token check.
constexpr char kKey[] = "vrs-key";

// Gives each test its own database tables, route prefix and subscription to the
// configuration-changed channel, whose matching notices it counts. Tests load the plug-in
// themselves, after adding any rows they need.
class VrsRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUB_NEED_SERVICE(db_.ok, "MariaDB");
    for (const char* t : {"cors_stalst", "cors_algmodule", "cors_weblogs"}) {
      testutil::CreateTable(db_, t);
    }
    // The first call registers the plug-in types and starts the listener, so it has to come before
    // a test creates LoadedWebs.
    base_ = testutil::ServerURL();
    // The server is shared by the whole test program; a unique prefix keeps one test's routes
    // apart from another's.
    prefix_ = "/" + testsupport::UniqueName("vrs");
    sub_ = testsupport::UniqueName("vrs-sub");
    // Counts only notices whose arguments print as "[0 StatusUpdate]", so other traffic on the
    // channel does not disturb the total.
    plgbase::SysNotifyHub().Sub(sub_, plgbase::kSysConfigChangedChannel,
                                [this](const std::string&, const std::string&, const rt::Args& a) {
                                  if (rt::Sprint(a) == "[0 StatusUpdate]") ++notices_;
                                  return true;
                                });
  }
  void TearDown() override {
    // The callback captures this fixture, so it must be gone before the fixture is destroyed.
    plgbase::SysNotifyHub().Unsub(sub_, plgbase::kSysConfigChangedChannel);
  }
  std::string Conf() const {
    return rt::Sprintf(R"({"api-prefix":"%s","datasource-id-host":"%s","token-key":"%s"})", prefix_,
                       db_.id, kKey);
  }
  // Sends the token in the query while the parameters travel in the JSON body. The reply is turned
  // into compact UTF-8, which lets the tests compare Chinese messages directly.
  std::string Post(const std::string& route, const std::string& body) {
    TokenPojo p;
    p.Id = "op1";
    return Utf8(Do("POST", base_ + prefix_ + "/" + route + "?token=" + MakeToken(p, kKey),
                   {{"Content-Type", "application/json"}}, body)
                    .Body);
  }
  // The default "-" keeps a missing value distinguishable from an empty text.
  std::string Text(const std::string& sql) { return db_.h.GetFirstValAsString(sql, "-").value; }

  testutil::TestDatasource db_;
  std::string base_, prefix_, sub_;
  std::atomic<int> notices_{0};
};

// Walks two modules through their life on one table, so the order of the steps matters: later
// steps use rows and codes left by earlier ones.
TEST_F(VrsRoutesTest, AddUpdateDelete) {
  testutil::LoadedWebs plug("webs-vrs-add", Conf());
  const std::string added = R"({"code":0,"msg":"添加成功","msgerr":"Success"})";
  const std::string edited = R"({"code":0,"msg":"编辑成功","msgerr":"Success"})";
  struct Case {
    std::string route, body, reply;
  } cases[] = {
      {"vrs/service/add", R"({"algtype":"cors","code":"M1","state":"0"})",
       R"({"code":-1,"msg":"参数异常","msgerr":"[vrsnum]参数为空"})"},
      {"vrs/service/add", R"({"algtype":"cors","code":"M1","state":"0","vrsnum":"3"})",
       R"({"code":-1,"msg":"参数异常","msgerr":"[nrtk]参数为空"})"},
      {"vrs/service/add", R"({"algtype":"cors","code":"","state":"0"})",
       R"({"code":-1,"msg":"参数异常","msgerr":"[code]参数为空"})"},
      {"vrs/service/add",
       R"({"algtype":"cors","code":"M1","name":"One","state":"0","vrsnum":"3","nrtk":1,"maxdis":80000,"region":"r1"})",
       added},
      {"vrs/service/add", R"({"algtype":"vrs","code":"M2","name":"Two","state":"1"})", added},
      {"vrs/service/add", R"({"algtype":"vrs","code":"M1","state":"0"})",
       R"({"code":-1,"msg":"添加失败","msgerr":"模块ID已存在"})"},
  };
  // Runs in order: the first three requests are refused and store nothing, the fourth creates M1,
  // and the last is refused only because M1 then exists.
  for (const Case& c : cases) EXPECT_EQ(Post(c.route, c.body), c.reply) << c.body;
  // vrsnum was sent as text and nrtk as a number; both end up in the same form, with the keys
  // sorted.
  EXPECT_EQ(Text("SELECT fconfig FROM cors_algmodule WHERE fcode='M1'"),
            "maxdis=80000&nrtk=1&vrsnum=3");
  EXPECT_EQ(Text("SELECT fconfig FROM cors_algmodule WHERE fcode='M2'"),
            "maxdis=0&nrtk=0&vrsnum=0");
  EXPECT_EQ(Text("SELECT fregion FROM cors_algmodule WHERE fcode='M1'"), "r1");
  EXPECT_EQ(Text("SELECT LENGTH(fid) FROM cors_algmodule WHERE fcode='M1'"), "12");
  // Identifiers are random, so they are read back for the update and delete requests.
  const std::string id1 = Text("SELECT fid FROM cors_algmodule WHERE fcode='M1'");
  const std::string id2 = Text("SELECT fid FROM cors_algmodule WHERE fcode='M2'");

  // Its own code passes; another module's code does not; every column but
  // the identifier and the creation time is replaced.
  EXPECT_EQ(Post("vrs/service/updata",
                 R"({"id":")" + id1 +
                     R"(","algtype":"cors","code":"M1","state":"0","vrsnum":"4","nrtk":"0"})"),
            edited);
  // Name "One" and region "r1" were not sent again and become empty, and maxdis falls from 80000
  // to 0. An nrtk of "0" counts as given, so the required check passes.
  EXPECT_EQ(
      Text("SELECT CONCAT(fname, '|', fregion, '|', fconfig) FROM cors_algmodule WHERE fid='" +
           id1 + "'"),
      "||maxdis=0&nrtk=0&vrsnum=4");
  EXPECT_EQ(Post("vrs/service/updata",
                 R"({"id":")" + id2 + R"(","algtype":"vrs","code":"M1","state":"0"})"),
            R"({"code":-1,"msg":"编辑失败","msgerr":"模块ID已存在"})");
  // M9 is free and no row has this id, so nothing changes and the answer is still success.
  EXPECT_EQ(Post("vrs/service/updata", R"({"id":"NONE","algtype":"vrs","code":"M9","state":"0"})"),
            edited);
  EXPECT_EQ(Post("vrs/service/del", R"({})"),
            R"({"code":-1,"msg":"参数异常","msgerr":"[id]参数为空"})");
  EXPECT_EQ(Post("vrs/service/del", R"({"id":"NONE"})"),
            R"({"code":0,"msg":"删除成功","msgerr":"Success"})");
  EXPECT_EQ(Post("vrs/service/del", R"({"id":")" + id2 + R"("})"),
            R"({"code":0,"msg":"删除成功","msgerr":"Success"})");
  // Only M1 is left, which also shows that the update of "NONE" inserted nothing.
  EXPECT_EQ(Text("SELECT COUNT(*) FROM cors_algmodule"), "1");
  // Every change request announces, failures included (12 above).
  EXPECT_TRUE(testsupport::WaitUntil([&] { return notices_.load() >= 12; })) << notices_.load();
}

TEST_F(VrsRoutesTest, List) {
  // A1 has complete settings, A2 differs in the case of its type, A3 has settings that cannot be
  // decoded, A4 has a NULL name, and A5 holds just one of the three settings.
  db_.Exec(
      "INSERT INTO cors_algmodule (fid, fcode, fname, falgtype, fconfig, fstate, fregion) VALUES "
      "('A1', 'C1', 'North', 'cors', 'maxdis=80000&nrtk=1&vrsnum=3', 0, NULL), "
      "('A2', 'C2', 'Nor2', 'CORS', 'maxdis=1', 0, 'r'), "
      "('A3', 'C3', 'South', 'cors', 'maxdis=%zz', 1, 'r'), "
      "('A4', 'C4', NULL, 'vrs', 'x', 0, 'r'), "
      "('A5', 'C5', 'Odd', 'cors', 'vrsnum=2', 0, 'r')");
  // Labels are comma lists matched by whole items: C1 has to find S1 and S3 but not S2, whose
  // label C11 merely starts with C1.
  db_.Exec(
      "INSERT INTO cors_stalst (fid, fstationid, falgmodulelabel) VALUES ('1', 'S1', 'C1,C3'), "
      "('2', 'S2', 'C11'), ('3', 'S3', 'X,C1')");
  testutil::LoadedWebs plug("webs-vrs-list", Conf());
  auto list = [&](const std::string& body) {
    auto [v, err] = wrapper::NewSVFromBufCache(Post("vrs/service/list", body), false);
    EXPECT_FALSE(err);
    return v;
  };
  wrapper::SuperValue all = list("{}");
  EXPECT_EQ(all.StringByName("msgerr", ""), "Success");
  EXPECT_EQ(all.AsInt64("allcount", -1), 4) << "the NULL name never matches";
  // Keyed by identifier so that the checks do not depend on the order of the rows.
  std::map<std::string, std::string> rows;
  wrapper::SuperValue l = all.Find("list");
  for (int64_t i = 0; i < l.Length(); ++i) {
    rows[l.ValueByIndex(i).StringByName("id", "")] = l.ValueByIndex(i).AsJSONBytesEx(false, false);
  }
  // Full-text comparison also fixes the key order: stations comes after the selected columns, then
  // the decoded settings.
  EXPECT_EQ(
      rows["A1"],
      R"({"id":"A1","code":"C1","name":"North","algtype":"cors","region":"","state":"0",)"
      R"("config":"maxdis=80000&nrtk=1&vrsnum=3","stations":"S1,S3","nrtk":"1","vrsnum":"3","maxdis":"80000"})");
  // The type is not exactly "cors", so config is removed and nothing is decoded.
  EXPECT_EQ(
      rows["A2"],
      R"({"id":"A2","code":"C2","name":"Nor2","algtype":"CORS","region":"r","state":"0","stations":""})");
  EXPECT_EQ(rows["A3"],
            R"({"id":"A3","code":"C3","name":"South","algtype":"cors","region":"r","state":"1",)"
            R"("config":"maxdis=%zz","stations":"S1"})");
  EXPECT_EQ(rows["A5"],
            R"({"id":"A5","code":"C5","name":"Odd","algtype":"cors","region":"r","state":"0",)"
            R"("config":"vrsnum=2","stations":"","nrtk":"","vrsnum":"2","maxdis":""})");

  EXPECT_EQ(list(R"({"name":"Nor"})").AsInt64("allcount", -1), 2);
  EXPECT_EQ(list(R"({"algtype":"c"})").AsInt64("allcount", -1), 4);  // LIKE ignores case here
  // Three of the four matches fill page 1, which leaves one for page 2, while the count stays at
  // 4.
  wrapper::SuperValue p2 = list(R"({"page":2,"pagesize":3})");
  EXPECT_EQ(p2.Find("list").Length(), 1);
  EXPECT_EQ(p2.AsInt64("allcount", -1), 4);
  // Pages without an offset read past the end: the count, no rows.
  for (const char* body : {R"({"page":0})", R"({"page":9223372036854775807,"pagesize":100})",
                           R"({"page":3,"pagesize":-9223372036854775807})"}) {
    wrapper::SuperValue past = list(body);
    EXPECT_EQ(past.AsInt64("code", -9), 0) << body;
    EXPECT_EQ(past.Find("list").Length(), 0) << body;
    EXPECT_EQ(past.AsInt64("allcount", -1), 4) << body;
  }
  // Done last, since the checks above need this table. The module table remains, so the list query
  // succeeds and the failure comes from the station lookup.
  db_.Exec("DROP TABLE cors_stalst");
  const std::string nostations = Post("vrs/service/list", "{}");
  // Only the start of the reply is compared, because the rest is the database's own error text.
  EXPECT_NE(nostations.find(R"({"code":-1,"msg":"查询失败","msgerr":")"), std::string::npos)
      << nostations;
}

}  // namespace
}  // namespace webs
