// The route check chain on test routes made by HttpChecks, over real HTTP,
// with the operation log and the station cache in the loopback MariaDB.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <stdexcept>

#include "apps/pkg/webs/webs_test_util.h"
#include "plg/plgbase/sys_notify.h"
#include "testsupport/httptest/recorder.h"

namespace webs {
namespace {

using testutil::Do;
using testutil::Get;
using testutil::Utf8;
using H = std::map<std::string, std::string>;

// Conf passes this key to the plugin as "token-key", and Token signs with it by default. A token
// made with any other key is therefore expected to be refused as forged.
constexpr char kKey[] = "chain-key";

// Sets just the Id of the token. The expected replies still carry "u1" as userName too, so the
// tests also pin that a token without a name answers its id as the name.
std::string Token(const std::string& user, const std::string& key = kKey) {
  TokenPojo p;
  p.Id = user;
  return MakeToken(p, key);
}

// Two sets of routes live side by side: the plugin's own under prefix_ + "/svc", and those a test
// publishes through routes_ directly under prefix_. A test can therefore publish "station/delete"
// without meeting the plugin's route of that name.
class ChainTest : public ::testing::Test {
 protected:
  // The tables exist before the plugin is loaded on that database. The unique prefix keeps the
  // routes of one test apart from others on the same server.
  void SetUp() override {
    ZUB_NEED_SERVICE(db_.ok, "MariaDB");
    testutil::CreateTable(db_, "cors_stalst");
    testutil::CreateTable(db_, "cors_weblogs");
    base_ = testutil::ServerURL();
    prefix_ = "/" + testsupport::UniqueName("chain");
    plug_ = std::make_unique<testutil::LoadedWebs>("webs-chain", Conf(true));
    routes_ = plgnet::NewInnerHttp();
    routes_->ReloadConf(wrapper::NewSVObjectFromString(R"({"api-prefix":")" + prefix_ + R"("})"));
    // The callback captures this and may run on a server thread while the test reads, hence the
    // lock. TearDown must unsubscribe it before the fixture goes away.
    plgbase::SysNotifyHub().Sub("chain-test", plgbase::kSysConfigChangedChannel,
                                [this](const std::string&, const std::string&, const rt::Args& a) {
                                  std::lock_guard<std::mutex> lock(mu_);
                                  notices_.push_back(rt::Sprint(a));
                                  return true;
                                });
  }
  // Undoes SetUp in reverse: first the subscription that points at this fixture, then the routes,
  // whose handlers were wrapped by the plugin, and the plugin last. gtest also calls TearDown
  // after SetUp returned early, when routes_ is still null.
  void TearDown() override {
    plgbase::SysNotifyHub().Unsub("chain-test", plgbase::kSysConfigChangedChannel);
    if (routes_) routes_->Release();
    plug_.reset();
  }

  std::string Conf(bool appid) const {
    // The optional part brings its own leading comma, so the text is valid JSON with and without
    // it. "cors" as the appid is also the name of the cookie that carries the token.
    return rt::Sprintf(R"({"api-prefix":"%s/svc","datasource-id-host":"%s","token-key":"%s"%s})",
                       prefix_, db_.id, kKey, appid ? R"(,"sso":{"appid":"cors"})" : "");
  }
  // HttpChecks wraps the handler in the steps named by the marks in checks, and the wrapped
  // function is what gets registered. An empty string leaves the route open.
  void Publish(const std::string& route, const std::string& checks, RouteHandler h) {
    routes_->CheckRegisterJSONApi(route, (*plug_)->HttpChecks(std::move(h), checks));
  }
  // Returns a copy taken under the lock, so a test can compare it while further notices arrive.
  std::vector<std::string> Notices() {
    std::lock_guard<std::mutex> lock(mu_);
    return notices_;
  }

  testutil::TestDatasource db_;
  std::string base_, prefix_;
  std::unique_ptr<testutil::LoadedWebs> plug_;
  plgnet::InnerHttpPtr routes_;
  std::mutex mu_;
  std::vector<std::string> notices_;  // guarded by mu_
};

// Pins the order of the token sources: a non-empty cookie named after the appid decides first,
// then the query parameter. A token in the body is not read. A bad cookie is final, so the good
// query token beside a forged or "sso-invalid" cookie does not help.
TEST_F(ChainTest, TokenSources) {
  // Echoes the user as the handler sees it, which shows whom the chain accepted and that it
  // overwrote a userID sent by the client.
  Publish("who", "#token#", [](PlgZolWebs&, prjhttputils::HttpRec& rec, dbutils::DBHelper&) {
    rec.ResponseJSONValues("code", 0, "user", rec.QryAsString("userID", ""), "name",
                           rec.QryAsString("userName", ""));
  });
  const std::string url = base_ + prefix_ + "/who";
  const std::string good = Token("u1"), other = Token("u1", "other-key");
  const std::string ok = R"({"code":0,"user":"u1","name":"u1"})";
  const std::string none = R"({"code":401,"msg":"无效的TOKEN"})";
  const std::string forged = R"({"code":401,"msg":"非法的TOKEN:非法的TOKEN[{Id: Pass: Start:0}]"})";
  // The query is appended to the URL as it stands, so it brings its own "?" and escapes: "a%3Db"
  // arrives as "a=b", which does not decode as base64.
  struct Case {
    const char* what;
    std::string method, query;
    H headers;
    std::string body, want;
  } cases[] = {
      {"preflight", "OPTIONS", "", {}, "", "succ"},
      {"no token", "GET", "", {}, "", none},
      {"query", "GET", "?token=" + good, {}, "", ok},
      {"cookie before query", "GET", "?token=" + other, {{"Cookie", "cors=" + good}}, "", ok},
      {"forged cookie", "GET", "?token=" + good, {{"Cookie", "cors=" + other}}, "", forged},
      {"empty cookie", "GET", "?token=" + good, {{"Cookie", "cors="}}, "", ok},
      {"other cookie", "GET", "?token=" + good, {{"Cookie", "x=" + other}}, "", ok},
      {"sso-invalid cookie", "GET", "?token=" + good, {{"Cookie", "cors=sso-invalid"}}, "", none},
      {"sso-invalid query", "GET", "?token=sso-invalid", {}, "", none},
      {"body token", "POST", "", {}, R"({"token":")" + good + "\"}", none},
      {"other key", "GET", "?token=" + other, {}, "", forged},
      {"not base64",
       "GET",
       "?token=a%3Db",
       {},
       "",
       R"({"code":401,"msg":"非法的TOKEN:非法的TOKEN, 解密失败[{Id: Pass: Start:0}]"})"},
      {"client's user replaced",
       "POST",
       "?token=" + good,
       {},
       R"({"userID":"evil","userName":"evil"})",
       ok},
      {"client's user in the query", "GET", "?token=" + good + "&userID=evil", {}, "", ok},
  };
  for (const Case& c : cases) {
    yhttp::Response r = Do(c.method, url + c.query, c.headers, c.body);
    // A refusal is also HTTP 200; the 401 is just the "code" inside the JSON.
    EXPECT_EQ(r.StatusCode, 200) << c.what;
    EXPECT_EQ(c.want == "succ" ? r.Body : Utf8(r.Body), c.want) << c.what;
  }

  // Without "sso.appid" only the query parameter counts.
  plug_->Reload(Conf(false));
  // The cookie that was good under the first configuration now counts as no token at all. The next
  // request, with a forged cookie and a good query token, was refused above and passes here.
  EXPECT_EQ(Utf8(Get(url, {{"Cookie", "cors=" + good}}).Body), none);
  EXPECT_EQ(Utf8(Get(url + "?token=" + good, {{"Cookie", "cors=" + other}}).Body), ok);
}

// The browser sends the token cookie (SameSite=Lax) with the links of
// other sites, and with the forms and requests of pages of the same host:
// the cookie counts only for requests of this site. The test client
// reaches the service as 127.0.0.1:<port>.
TEST_F(ChainTest, CookieTokensOfOtherSitesAreRefused) {
  Publish("who", "#token#", [](PlgZolWebs&, prjhttputils::HttpRec& rec, dbutils::DBHelper&) {
    rec.ResponseJSONValues("code", 0, "user", rec.QryAsString("userID", ""));
  });
  const std::string url = base_ + prefix_ + "/who";
  const std::string good = Token("u1"), other = Token("u1", "other-key");
  // The cookie itself is valid, so a refusal in the cases that use it can come from the request's
  // origin alone.
  const std::string cookie = "cors=" + good;
  const std::string ok = R"({"code":0,"user":"u1"})";
  const std::string refused = R"({"code":401,"msg":"跨站请求不接受Cookie中的TOKEN"})";
  struct Case {
    const char* what;
    std::string method, query;
    H headers;
    std::string want;
  } cases[] = {
      {"link of another site",
       "GET",
       "",
       {{"Cookie", cookie}, {"Sec-Fetch-Site", "cross-site"}},
       refused},
      {"form of another site",
       "POST",
       "",
       {{"Cookie", cookie}, {"Origin", "http://evil.example"}},
       refused},
      {"another host name",
       "POST",
       "",
       {{"Cookie", cookie}, {"Origin", "http://localhost"}},
       refused},
      {"opaque origin", "POST", "", {{"Cookie", cookie}, {"Origin", "null"}}, refused},
      {"two origins in one",
       "POST",
       "",
       {{"Cookie", cookie}, {"Origin", base_ + " http://evil.example"}},
       refused},
      {"sso-invalid cookie",
       "GET",
       "",
       {{"Cookie", "cors=sso-invalid"}, {"Sec-Fetch-Site", "cross-site"}},
       refused},
      // The front end on another port of this host, and this origin.
      {"another port", "POST", "", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:8080"}}, ok},
      {"same origin",
       "POST",
       "",
       {{"Cookie", cookie}, {"Origin", base_}, {"Sec-Fetch-Site", "same-origin"}},
       ok},
      {"same site", "GET", "", {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-site"}}, ok},
      {"typed", "GET", "", {{"Cookie", cookie}, {"Sec-Fetch-Site", "none"}}, ok},
      // The query parameter is no cookie: it stands for itself.
      {"query of another site",
       "GET",
       "?token=" + good,
       {{"Cookie", "cors=" + other}, {"Sec-Fetch-Site", "cross-site"}},
       ok},
      {"query only", "POST", "?token=" + good, {{"Origin", "http://evil.example"}}, ok},
      {"preflight", "OPTIONS", "", {{"Origin", "http://evil.example"}}, "succ"},
  };
  for (const Case& c : cases) {
    yhttp::Response r = Do(c.method, url + c.query, c.headers, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(r.StatusCode, 200) << c.what;
    EXPECT_EQ(c.want == "succ" ? r.Body : Utf8(r.Body), c.want) << c.what;
  }
}

// A handler that answers code -1 has still finished normally, so the notice and the log row follow
// it. Compare the failed reload and the thrown exception in the tests below, which leave neither.
TEST_F(ChainTest, LineAndLogAfterAFailedHandler) {
  // The reply's token must reach the client unchanged and yet appear masked in the log.
  Publish("vrs/add", "#token#,#log#,#line#",
          [](PlgZolWebs&, prjhttputils::HttpRec& rec, dbutils::DBHelper&) {
            rec.ResponseJSONValues("code", -1, "msg", "failed", "token", "reply-secret");
          });
  // Plants a different secret in each place the log could copy from: a body field, an object
  // nested in an array, and the query string. The handler's reply adds a fourth.
  yhttp::Response r =
      Do("POST", base_ + prefix_ + "/vrs/add?token=" + Token("u1") + "&x=query-secret", {},
         R"({"name":"n","password":"pw-secret","conn":[{"token":"tk-secret"}]})");
  EXPECT_EQ(Utf8(r.Body), R"({"code":-1,"msg":"failed","token":"reply-secret"})");
  EXPECT_EQ(Notices(), std::vector<std::string>{"[0 StatusUpdate]"});

  // Must hold before the reads below, which take the value of a single row.
  ASSERT_EQ(db_.Int("SELECT COUNT(*) FROM cors_weblogs"), 1);
  EXPECT_EQ(db_.Str("SELECT fuserid FROM cors_weblogs"), "u1");
  EXPECT_TRUE(
      std::regex_match(db_.Str("SELECT fid FROM cors_weblogs"), std::regex("[0-9A-F]{12}")));
  EXPECT_EQ(db_.Int("SELECT ABS(TIMESTAMPDIFF(SECOND, ftime, NOW())) < 120 FROM cors_weblogs"), 1);
  const std::string msg = db_.Str("SELECT fmsg FROM cors_weblogs");
  // The logged URL ends at the path, and the data is printed with CRLF and two-space indents.
  // rfind(head, 0) == 0 asks whether the message starts with head.
  const std::string head =
      "Url: " + prefix_ + "/vrs/add, User: u1, UserName: u1, 提交参数Data: {\r\n  \"name\":\"n\",";
  EXPECT_EQ(msg.rfind(head, 0), 0u) << msg;
  // The "?" proves that the whole query string was dropped from the URL, not just its secret
  // values.
  for (const char* secret : {"pw-secret", "tk-secret", "reply-secret", "query-secret", "?"}) {
    EXPECT_EQ(msg.find(secret), std::string::npos) << secret << " in " << msg;
  }
  // The data is logged after the token step, so it includes the userID which that step added.
  EXPECT_NE(msg.find("\"userID\":\"u1\""), std::string::npos) << msg;
  EXPECT_NE(msg.find("结果状态state: {\r\n  \"code\":-1,\r\n  \"msg\":\"failed\",\r\n  "
                     "\"token\":\"****\"\r\n}"),
            std::string::npos)
      << msg;

  // Refused tokens reach neither the notice nor the log.
  EXPECT_EQ(Utf8(Get(base_ + prefix_ + "/vrs/add").Body), R"({"code":401,"msg":"无效的TOKEN"})");
  // Still the one notice and the one row of the first request.
  EXPECT_EQ(Notices().size(), 1u);
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM cors_weblogs"), 1);
}

TEST_F(ChainTest, SyncReloadsTheCacheOrEndsTheChain) {
  // The order of the marks is not the order of the steps: "#log#" stands before "#sync#" here, yet
  // the second half expects no row once the reload has failed.
  Publish("station/delete", "#token#,#log#,#sync#,#line#",
          [](PlgZolWebs&, prjhttputils::HttpRec& rec, dbutils::DBHelper& h) {
            auto [n, err] = h.ExecuteEx("DELETE FROM cors_stalst WHERE fstationid=?",
                                        {rec.QryAsString("stationid", "")});
            rec.ResponseJSONValues("code", err ? -1 : 0, "msg", err ? err.Message() : "删除成功");
          });
  // Written straight to the database, so the plugin's cache can learn of it only through a reload.
  // The request then deletes "NONE", which matches no row and leaves this one in place.
  db_.Exec("INSERT INTO cors_stalst (fid,fstationid,fposilat,fposilng) VALUES ('N1','NEW',1,2)");
  EXPECT_EQ(Utf8(Get(base_ + prefix_ + "/station/delete?stationid=NONE&token=" + Token("u1")).Body),
            R"({"code":0,"msg":"删除成功"})");
  // The reload ran through the route's handle: the new station is cached.
  EXPECT_EQ((*plug_)->CheckGetInfo("NEW")->Snapshot()->Data.StringByName("fid", ""), "N1");
  EXPECT_EQ(Notices().size(), 1u);
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM cors_weblogs"), 1);

  // The table gone: the handler's reply stands, no notice and no row.
  db_.Exec("DROP TABLE cors_stalst");
  // Both the handler's DELETE and the reload after it now fail on the missing table. Just the
  // start of the reply is compared, because the rest is the database's own error text.
  const std::string body =
      Utf8(Get(base_ + prefix_ + "/station/delete?stationid=NEW&token=" + Token("u1")).Body);
  EXPECT_EQ(body.rfind(R"({"code":-1,"msg":")", 0), 0u) << body;
  EXPECT_EQ(Notices().size(), 1u);
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM cors_weblogs"), 1);
  auto lines = testutil::MsgLines(**plug_);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("subconf:查询失败:["), std::string::npos) << lines.back();
}

TEST_F(ChainTest, OpenRouteAndTheHandle) {
  // No check is named, but the handler still gets a handle on the plugin's configured database, as
  // SELECT DATABASE() shows.
  Publish("open", "", [](PlgZolWebs&, prjhttputils::HttpRec& rec, dbutils::DBHelper& h) {
    rec.ResponseJSONValues("code", 0, "db", h.GetFirstValAsString("SELECT DATABASE()", "").value);
  });
  EXPECT_EQ(Utf8(Get(base_ + prefix_ + "/open").Body), R"({"code":0,"db":")" + db_.id + "\"}");

  // A handler fault leaves the chain before its later steps, and the
  // handle lets go of the pool on the way out.
  std::weak_ptr<dbutils::DBPool> pool;
  // The pool is watched through a weak_ptr, which adds nothing to use_count. held is taken while
  // the handle is alive and so includes its reference; after the throw the count must be exactly
  // one lower. If an ASSERT in the handler fails, it leaves just the lambda and held stays 0.
  long held = 0;
  // Called directly instead of through the server, so that the exception reaches the test.
  plgnet::JSONApiFunc fn = (*plug_)->HttpChecks(
      [&](PlgZolWebs&, prjhttputils::HttpRec&, dbutils::DBHelper& h) {
        ASSERT_FALSE(h.Ping());
        pool = h.GetDB();
        held = pool.use_count();
        throw std::runtime_error("handler fault");
      },
      "#token#,#line#,#log#");
  httptest::ResponseRecorder w;
  auto req = httptest::NewRequest("GET", prefix_ + "/fault?token=" + Token("u1"));
  auto rec = prjhttputils::NewHttpRec(&w, req.get());
  EXPECT_THROW(fn(rec), std::runtime_error);
  ASSERT_GT(held, 0);
  EXPECT_EQ(pool.use_count(), held - 1);
  EXPECT_TRUE(Notices().empty());
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM cors_weblogs"), 0);
}

}  // namespace
}  // namespace webs
