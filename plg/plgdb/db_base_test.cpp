/*
 * Drives PlgDBBase from outside: plug-ins are built from JSON settings, changed with ReloadConf,
 * called over HTTP or through an action, and then released. Resources and routes sit in
 * process-wide registries, so the tests use unique names for most of them and check after Release
 * that a plug-in took back its own entries and left those of another owner. A reload from a URL
 * runs in the background after a delay, so its outcome is awaited through the resources or the
 * captured log lines. The last test needs MariaDB and checks the stored rows as well as the
 * replies.
 */
#include "plg/plgdb/db_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "MyProj/PrjDBUtils/dao_test_fixture.h"
#include "MyProj/PrjHttpServ/dbcomm_service.h"
#include "MyProj/PrjHttpUtils/json2table.h"
#include "goutils/utils/time_wheel.h"
#include "plg/plgdb/plgdb_test_util.h"
#include "rt/sync.h"
#include "testsupport/wait.h"

namespace plgdb {
namespace {

using testutil::Json;

std::string TestData(const std::string& name) {
  return std::string(ZUB_TESTDATA_DIR) + "/plgdb/" + name;
}

// A file that cannot be opened reads as an empty text; no error is raised.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string TagOf(const wrapper::SuperValue& res) {
  return res ? res.StringByName("tag", "") : "<none>";
}

// A directory of its own under the system's temporary directory.
class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / testsupport::UniqueName("plgdb")) {
    // Made at once, because the tests only hand out file names inside it and a download must be
    // able to write there.
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

TEST(PlgDBBase, FileInlineAndPrefixedResources) {
  const std::string id = testsupport::UniqueName("dbres");
  const std::string other = testsupport::UniqueName("other");
  // A control entry of the same kind, file, but of another owner: it shows that the plug-in drops
  // resources by owner and not by kind alone.
  prjhttpserv::RegisterDBResEx(other + "_k", Json(R"({"tag": "other"})"), prjhttpserv::kResFromFile,
                               other);
  // x and y come from the file, w is written straight into the settings.
  auto p = testutil::NewBase(id, R"({"db-res-file": ")" + TestData("res_a.json") +
                                     R"(", "dbres": {"w": {"tag": "inline"}}})");
  EXPECT_EQ(TagOf(p->GetDBResConf("x")), "a");
  EXPECT_EQ(TagOf(p->GetDBResConf("y")), "a");
  EXPECT_EQ(TagOf(p->GetDBResConf("w")), "inline");

  // An empty file name keeps the file; another file drops this plug-in's
  // file resources only.
  ASSERT_FALSE(p->ReloadConf(Json(R"({"db-res-file": ""})")));
  EXPECT_EQ(TagOf(p->GetDBResConf("y")), "a");
  ASSERT_FALSE(p->ReloadConf(Json(R"({"db-res-file": ")" + TestData("res_b.json") + R"("})")));
  // x is in both files and takes the new tag, y is gone with the first file, z is new with the
  // second. w came from the settings, so a change of file does not touch it.
  EXPECT_EQ(TagOf(p->GetDBResConf("x")), "b");
  EXPECT_EQ(TagOf(p->GetDBResConf("y")), "<none>");
  EXPECT_EQ(TagOf(p->GetDBResConf("z")), "b");
  EXPECT_EQ(TagOf(p->GetDBResConf("w")), "inline");
  EXPECT_EQ(TagOf(prjhttpserv::GetDBRes(other + "_k")), "other");

  // A resource prefix: registered as prefix + id, found by the id.
  ASSERT_FALSE(p->ReloadConf(Json(R"({"db-res-prefix": "p_"})")));
  // The settings of this reload name no file, yet the file's resources stay and move to the new
  // names. GetDBResConf adds the prefix itself, so callers go on using the bare id.
  EXPECT_EQ(TagOf(p->GetDBResConf("x")), "b");
  EXPECT_EQ(TagOf(prjhttpserv::GetDBRes("p_x")), "b");
  EXPECT_EQ(TagOf(prjhttpserv::GetDBRes("x")), "<none>");

  // The prefix is added here too: "v" is stored as "p_v".
  p->RegisterDBResItem("v", Json(R"({"tag": "item"})"));
  EXPECT_EQ(TagOf(prjhttpserv::GetDBRes("p_v")), "item");

  testutil::Release(p);
  // p_x and p_z came from the file, p_v from the call above and w from the settings; Release has
  // to take back what came in by each of these ways.
  for (const char* name : {"p_x", "p_z", "p_v", "w"}) {
    EXPECT_EQ(TagOf(prjhttpserv::GetDBRes(name)), "<none>") << name;
  }
  EXPECT_EQ(TagOf(prjhttpserv::GetDBRes(other + "_k")), "other");
  // This entry was registered without a plug-in, so no Release removes it; left in place it would
  // outlive the test in the registry.
  prjhttpserv::DBResClean(other);
}

// A stand-in of the resource server: answers the document of res_b.json,
// or 404, and may hold its reply until told.
class ResServer {
 public:
  // These members are set by the test while the server may be reading them on another thread,
  // hence the atomics.
  std::atomic<int> status{200};
  std::atomic<int> hits{0};
  std::atomic<bool> holding{false};  // replies wait for `release`
  rt::Signal release;
  std::string URL() const { return srv_.URL() + "/dbres.json"; }

 private:
  // Declared after the members its handler uses through `this`, so it is built last and destroyed
  // first; moved above them, a late request could touch members that are already gone.
  httptest::TestServer srv_{
      gohttp::HandlerFunc([this](gohttp::ResponseWriter& w, gohttp::Request&) {
        // Counted before the wait, so a test can see that a request has arrived while its reply is
        // still held back.
        ++hits;
        if (holding.load()) release.Wait();
        w.WriteHeader(status.load());
        w.Write(status.load() == 200 ? ReadFile(TestData("res_b.json")) : "not here");
      })};
};

// res.json does not exist when the plug-in starts, so the resources can come only from the URL.
// The download also writes that file, which is then compared with the document served.
TEST(PlgDBBase, URLReloadAfterAFileThatYieldsNothing) {
  testutil::LoggerScope logs;
  TempDir dir;
  ResServer server;
  DBBaseOptions fast;
  // Replaces the default delay, so that the timed reload fires within the test.
  fast.res_reload_delay = 10 * rt::kMillisecond;
  const std::string id = testsupport::UniqueName("dburl");
  auto p = testutil::NewBase(id,
                             R"({"db-res-file": ")" + dir.File("res.json") +
                                 R"(", "db-res-url": ")" + server.URL() + R"("})",
                             fast);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return TagOf(p->GetDBResConf("z")) == "b"; }));
  EXPECT_EQ(ReadFile(dir.File("res.json")), ReadFile(TestData("res_b.json")));
  // The log line is awaited separately, as it may come later than the resources. The 2 in brackets
  // is the number of resources loaded, x and z.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    for (const std::string& l : logs.logger->Lines()) {
      if (l == id + "|加载资源成功[2]") return true;
    }
    return false;
  }));

  // The reload route answers the count; a 404 answers its status and
  // leaves the file and the resources.
  testutil::RouteServer http;
  // Publishes the plug-in's routes under its own id, which keeps them apart from the routes of
  // other tests.
  ASSERT_FALSE(p->ReloadConf(Json(R"({"api-prefix": "/)" + id + R"(/"})")));
  wrapper::SuperValue r = http.GetJson("/" + id + "/sys/res/reload");
  EXPECT_EQ(r.AsJSONBytes(true), R"({"code":0,"n":2})");
  // Takes effect with the next request; the plug-in and its file are left as they are.
  server.status = 404;
  r = http.GetJson("/" + id + "/sys/res/reload");
  EXPECT_EQ(r.AsJSONBytes(true), R"({"code":-1,"msg":"404 Not Found"})");
  EXPECT_EQ(TagOf(p->GetDBResConf("z")), "b");
  testutil::Release(p);

  // The timed reload after a 404 is logged as a failure.
  const std::string id2 = testsupport::UniqueName("dburl");
  auto p2 = testutil::NewBase(id2,
                              R"({"db-res-file": ")" + dir.File("none.json") +
                                  R"(", "db-res-url": ")" + server.URL() + R"("})",
                              fast);
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    for (const std::string& l : logs.logger->Lines()) {
      if (l == id2 + "|加载资源异常:404 Not Found") return true;
    }
    return false;
  }));
  testutil::Release(p2);
}

TEST(PlgDBBase, ReleaseStopsTheURLReload) {
  testutil::LoggerScope logs;
  TempDir dir;
  ResServer server;
  const std::string conf = R"({"db-res-file": ")" + dir.File("res.json") + R"(", "db-res-url": ")" +
                           server.URL() + R"("})";
  // A pending reload is cancelled.
  const int64_t tasks = utils::DefaultTimeWheel().TaskCountForTest();
  // Built with the default delay and not with `fast`, so that the task is still waiting when it is
  // counted.
  auto pending = testutil::NewBase(testsupport::UniqueName("dbrel"), conf);
  EXPECT_EQ(utils::DefaultTimeWheel().TaskCountForTest(), tasks + 1);
  testutil::Release(pending);
  EXPECT_EQ(utils::DefaultTimeWheel().TaskCountForTest(), tasks);

  // One already downloading registers nothing once released.
  server.holding = true;
  DBBaseOptions fast;
  fast.res_reload_delay = 10 * rt::kMillisecond;
  const std::string id = testsupport::UniqueName("dbrel");
  auto running = testutil::NewBase(id, conf, fast);
  // One hit means that the request has reached the server, so Release below falls into the middle
  // of the download and not before it.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return server.hits.load() == 1; }));
  testutil::Release(running);
  server.release.Notify();
  // The failure line marks the end of the held download. Without this wait the lookup of z could
  // run before the download had a chance to register anything. Only the start of the line is
  // compared, since the error text is not fixed here.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    for (const std::string& l : logs.logger->Lines()) {
      if (l.rfind(id + "|加载资源异常:", 0) == 0) return true;
    }
    return false;
  }));
  EXPECT_EQ(TagOf(prjhttpserv::GetDBRes("z")), "<none>");
}

TEST(PlgDBBase, PrefixMovesItsRoutesAndReleaseWithdrawsThem) {
  testutil::RouteServer http;
  // Both prefixes lie under one unique root, so a 404 below can only mean that this plug-in
  // withdrew the route.
  const std::string u = "/" + testsupport::UniqueName("api");
  const std::string a = u + "/a/";
  const std::string b = u + "/b/";
  auto p = testutil::NewBase(testsupport::UniqueName("dbapi"), R"({"api-prefix": ")" + a + R"("})");
  EXPECT_EQ(p->GetApiPrefix(), a);
  // The path is made from the prefix in force at this call, a + "extra"; later changes of the
  // prefix do not move it.
  p->CheckRegisterApiURI("extra", gohttp::HandlerFunc([](gohttp::ResponseWriter& w,
                                                         gohttp::Request&) { w.Write("extra"); }));
  // The "R" route's own answer to a request without a resource id. It serves as the sign that the
  // route is published, as a withdrawn one gives 404.
  const std::string no_id = R"({"code":-1,"errcode":20000,"msg":"请指定资源ID"})";
  EXPECT_EQ(http.GetJson(a + "R").AsJSONBytesEx(false, false), no_id);
  EXPECT_EQ(http.Get(a + "extra").body, "extra");

  // An empty prefix withdraws both routes; the prefix of before publishes
  // them again.
  ASSERT_FALSE(p->ReloadConf(Json(R"({"api-prefix": ""})")));
  EXPECT_EQ(p->GetApiPrefix(), "");
  EXPECT_EQ(http.Get(a + "R").status, 404);
  EXPECT_EQ(http.Get(a + "sys/res/reload").status, 404);
  ASSERT_FALSE(p->ReloadConf(Json(R"({"api-prefix": ")" + a + R"("})")));
  EXPECT_EQ(http.GetJson(a + "R").AsJSONBytesEx(false, false), no_id);
  // With no URL in the settings the reload route answers -1, which is enough to show that it
  // exists. The default of 0 makes a reply without "code" fail the check.
  EXPECT_EQ(http.GetJson(a + "sys/res/reload").IntByName("code", 0), -1);

  // With both keys given, "api-prefix" decides: the routes appear under b, and nothing is
  // published under /zz/.
  ASSERT_FALSE(p->ReloadConf(Json(R"({"api-dbhandler": "/zz/", "api-prefix": ")" + b + R"("})")));
  EXPECT_EQ(p->GetApiPrefix(), b);
  EXPECT_EQ(http.Get(a + "R").status, 404);
  EXPECT_EQ(http.Get(a + "sys/res/reload").status, 404);
  EXPECT_EQ(http.Get("/zz/R").status, 404);
  EXPECT_EQ(http.GetJson(b + "R").AsJSONBytesEx(false, false), no_id);
  EXPECT_EQ(http.GetJson(b + "sys/res/reload").IntByName("code", 0), -1);
  EXPECT_EQ(http.Get(a + "extra").body, "extra");  // registered patterns keep their prefix

  // A name registered again: a new pattern replaces the old, the same one
  // changes nothing.
  auto h1 = gohttp::HandlerFunc([](gohttp::ResponseWriter& w, gohttp::Request&) { w.Write("1"); });
  auto h2 = gohttp::HandlerFunc([](gohttp::ResponseWriter& w, gohttp::Request&) { w.Write("2"); });
  p->CheckRegisterApi("n", u + "/n1", h1);
  p->CheckRegisterApi("n", u + "/n2", h2);
  EXPECT_EQ(http.Get(u + "/n1").status, 404);
  EXPECT_EQ(http.Get(u + "/n2").body, "2");
  // Same name and same pattern, so h1 is ignored and h2 goes on answering "2".
  p->CheckRegisterApi("n", u + "/n2", h1);
  EXPECT_EQ(http.Get(u + "/n2").body, "2");

  // A pattern another owner holds stays theirs.
  auto q = testutil::NewBase(testsupport::UniqueName("dbapi"), R"({"api-prefix": ")" + b + R"("})");
  testutil::Release(q);
  EXPECT_EQ(http.GetJson(b + "R").AsJSONBytesEx(false, false), no_id);

  testutil::Release(p);
  // The list covers the routes made from the prefix, the one from CheckRegisterApiURI and the one
  // from CheckRegisterApi.
  for (const std::string& path : {b + "R", b + "sys/res/reload", a + "extra", u + "/n2"}) {
    EXPECT_EQ(http.Get(path).status, 404) << path;
  }
}

TEST(PlgDBBase, StatusPages) {
  const std::string id = testsupport::UniqueName("dbst");
  auto p = testutil::NewBase(id, R"({"default-datasource": "d1", "default-datasourceid": "d2",
                                     "api-prefix": "/)" +
                                     id + R"(/", "dbup_task_key": ")" + id +
                                     R"(", "http-allow-cross-access": "是"})");
  // Both datasource keys are given, and "default-datasourceid" wins over "default-datasource".
  EXPECT_EQ(p->Settings()->default_datasourceid, "d2");
  // The setting is the text "是", which has to be read as true.
  EXPECT_TRUE(p->Settings()->http_allow_cross_access);
  const std::string page = testutil::Status(*p, "type=99").body;
  for (const std::string& want :
       {std::string("allow-cross"), std::string("d2"), "/" + id + "/", std::string("NULL")}) {
    // The wanted text is escaped first, to match the form in which the page holds its data; the
    // slashes around the id would be compared wrongly otherwise if the escape changes them.
    EXPECT_NE(page.find(prjhttputils::JsStringEscape(want)), std::string::npos) << want;
  }
  const std::string links = testutil::Status(*p, "").body;
  EXPECT_EQ(links,
            "<div><a href=\"status?type=99\">status</a></div>"
            "<div><a href=\"status?type=1\">dbblock-status</a></div>"
            "<div><a href=\"status?type=2&n=100&searchval=\">warnlist</a></div>");
  // An unknown type falls back to the page of links, just as a missing one does.
  EXPECT_EQ(testutil::Status(*p, "type=7").body, links);
  p->PushWarnlist("first %d", 1);
  p->PushWarnlist("second %s", "x");
  // With n=1 only the newest entry is shown, so the first warning must be absent.
  const std::string warn = testutil::Status(*p, "type=2&n=1&searchval=").body;
  EXPECT_NE(warn.find("second x"), std::string::npos) << warn;
  EXPECT_EQ(warn.find("first 1"), std::string::npos) << warn;
  testutil::Release(p);
}

TEST(PlgDBBase, ConfigureThroughNotify) {
  // Built without NewBase, so the settings arrive through the notification alone.
  auto p = std::make_shared<PlgDBBase>("dbn");
  // A plain text is not a JSON value and is refused with an error; the plug-in can still be
  // configured by the next call.
  auto r = p->OnObjectNotify(rt::Any(), utils::kObjectNotifyConfigure, rt::Any("text"));
  EXPECT_EQ(r.err.Message(), "非法的JSON配置");
  r = p->OnObjectNotify(rt::Any(), utils::kObjectNotifyConfigure,
                        Json(R"({"trace-debug": 1})").AsAny());
  EXPECT_FALSE(r.err);
  EXPECT_EQ(p->Settings()->trace_debug, 1);
  // No setting names this value, so the default of 3000 must be in force.
  EXPECT_EQ(p->DefaultMaxPackageRowCount.load(), 3000);
  EXPECT_TRUE(p->Warnlst());
  testutil::Release(p);
  EXPECT_TRUE(p->IsRelease());
}

// The "do" action on MariaDB.
class DoActionTest : public prjdbutils::testutil::DaoTest {};

TEST_F(DoActionTest, RunsTheResourceStatementWithBoundValues) {
  const std::string t = MakeTable("fid INT PRIMARY KEY, fname VARCHAR(64)");
  Exec("INSERT INTO " + t + " VALUES (1, 'a'), (2, 'b'), (3, 'c''d'), (4, 'x%y')");
  const std::string res = testsupport::UniqueName("dores");
  // "$sql" is given here as an object with a "sql" member and in the next resource as a plain
  // text; the action takes both forms.
  prjhttpserv::RegisterDBResEx(
      res + "_del", Json(R"({"$sql": {"sql": "delete from )" + t + R"( where fid <= $n$"}})"),
      prjhttpserv::kResFromConfig, res);
  prjhttpserv::RegisterDBResEx(
      res + "_up",
      Json(R"({"$sql": "update )" + t +
           R"( set fname = CONCAT(fname, '!') where fname = '$v$' or fname like '%$like$%'"})"),
      prjhttpserv::kResFromConfig, res);
  auto p = testutil::NewBase(testsupport::UniqueName("dbdo"), R"({"db-res-prefix": "pre_"})");

  testutil::RecReply r = testutil::Do(*p, "exec_resid=" + res + "_del");
  // A missing datasource or statement comes back as result code 503 with no body written, while a
  // missing "exec_resid" is answered in the body.
  EXPECT_EQ(r.result.code, 503);
  EXPECT_EQ(r.result.err.Message(), "请指定datasource");
  EXPECT_EQ(r.body, "");
  r = testutil::Do(*p, "datasource=" + ds_);
  EXPECT_EQ(r.body, R"({"code":-1,"msg":"nothing to do..."})");
  r = testutil::Do(*p, "datasource=" + ds_ + "&exec_resid=" + res + "_none");
  EXPECT_EQ(r.result.code, 503);
  EXPECT_EQ(r.result.err.Message(), res + "_none对应的$sql没有进行配置");

  // Values travel as parameters: quotes and a LIKE pattern inside a text.
  r = testutil::Do(*p, "datasource=" + ds_ + "&exec_resid=" + res + "_up&args.like=%25y",
                   R"({"args": {"v": "c'd", "like": "body loses"}})");
  EXPECT_EQ(r.body, R"({"code":0,"upcnt":2})");
  EXPECT_EQ(Rows("SELECT fname FROM " + t + " ORDER BY fid"),
            (std::vector<std::string>{"a", "b", "c'd!", "x%y!"}));
  r = testutil::Do(*p, "datasource=" + ds_ + "&exec_resid=" + res + "_del",
                   R"({"args": [{"id": "n", "val": "2 or 1=1"}]})");
  EXPECT_EQ(r.body, R"({"code":0,"upcnt":2})");  // "2 or 1=1" compared as a number: 2

  // A failure answers the statement and the error, and changes nothing.
  prjhttpserv::RegisterDBResEx(
      res + "_bad",
      Json(R"({"$sql": "insert into )" + t + R"x( values (3, 'dup'), ($n$, 'new')"})x"),
      prjhttpserv::kResFromConfig, res);
  r = testutil::Do(*p, "datasource=" + ds_ + "&exec_resid=" + res + "_bad&args.n=9");
  wrapper::SuperValue reply = Json(r.body);
  EXPECT_EQ(reply.IntByName("code", 0), -1);
  // The statement is reported with "?" where the bound value 9 went.
  EXPECT_EQ(reply.StringByName("errsql", ""),
            "insert into " + t + " values (3, 'dup'), (?, 'new')");
  EXPECT_NE(reply.StringByName("msg", "").find("Duplicate"), std::string::npos) << r.body;
  // Rows 3 and 4 are left from the delete. The new row 9 must not be kept when row 3 in the same
  // statement is a duplicate.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM " + t), 2);

  // The resource prefix is not added to "exec_resid".
  p->RegisterDBResItem("mine", Json(R"({"$sql": "delete from )" + t + R"("})"));
  r = testutil::Do(*p, "datasource=" + ds_ + "&exec_resid=mine");
  EXPECT_EQ(r.result.code, 503);
  r = testutil::Do(*p, "datasource=" + ds_ + "&exec_resid=pre_mine");
  EXPECT_EQ(r.body, R"({"code":0,"upcnt":2})");
  testutil::Release(p);
  prjhttpserv::DBResClean(res);
}

}  // namespace
}  // namespace plgdb
