// The URI table of "plgs.dbs" over loopback HTTP: lists, reloads, prefix
// changes, handler order, the request check and the status page.
#include "dbs/dbs_plg.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "dbs/dbs_test_util.h"
#include "goutils/utils/factory_vars.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgnet/plg_http_rec.h"

namespace dbs {
namespace {

// What the test handlers did, in order.
std::mutex g_mu;
std::vector<std::string> g_events;  // guarded by g_mu

void Event(const std::string& e) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_events.push_back(e);
}
// Swaps the shared log for an empty one under the lock, so each check sees just the events
// recorded since the previous take.
std::vector<std::string> TakeEvents() {
  std::lock_guard<std::mutex> lock(g_mu);
  return std::exchange(g_events, {});
}

// Answers {"code":0,"h":<its name>,"n":<configurations>,"tag":<item "tag">}.
class EchoHandle : public rt::Object, public DbsHandleIntf {
 public:
  // Recording in the constructor places creation in the same sequence as "close", which lets the
  // tests check their order.
  explicit EchoHandle(std::string name) : name_(std::move(name)) { Event("new " + name_); }
  rt::Error Close() override {
    Event("close " + name_);
    return {};
  }
  // Counting the calls tells a kept handler from a new one: after one reload a kept handler
  // answers n 2, a new one n 1.
  rt::Any ReloadConf(const rt::Args& args) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++n_;
    tag_ = wrapper::SuperValue::FromAny(args[0]).StringByName("tag", "");
    return {};
  }
  rt::Any Execute(const rt::Args& args) override {
    auto task = TaskOf(args);
    std::lock_guard<std::mutex> lock(mu_);
    // The "id" comes from the object's address, so one instance answers the same id for as long as
    // it lives.
    task->req->ResponseJSONValues("code", 0, "h", name_, "n", n_, "tag", tag_, "id",
                                  static_cast<int64_t>(reinterpret_cast<uintptr_t>(this) % 100000));
    return {};
  }
  std::string TypeName() const override { return "*dbs.EchoHandle"; }

 private:
  std::string name_;
  std::mutex mu_;
  int64_t n_ = 0;
  std::string tag_;
};

// A request check driven by the request's "chk" parameter.
class TestCheck : public plgbase::PlgBase, public IDbsCheck {
 public:
  explicit TestCheck(std::string id) : PlgBase(std::move(id)) {}
  // Gives each kind of result a check can return: false after writing its own answer, an error, an
  // object that becomes the answer, and true to let the request go on.
  rt::Any DbsCheck(const rt::Args& args) override {
    auto rec = args[0].As<prjhttputils::HttpRec>();
    const std::string how = rec->QryAsString("chk", "");
    if (how == "false") {
      rec->ResponseJSONValues("code", 401, "msg", "refused by check");
      return rt::Any(false);
    }
    if (how == "err") return rt::Any(rt::Error::New("check failed"));
    if (how == "tree") {
      auto t = wrapper::NewSVObjectCache(false);
      // The second argument carries the item's "check.args", so {"x": "y"} comes back as
      // "args":"y".
      t.SetKeyValues("code", 2, "args",
                     wrapper::SuperValue::FromAny(args[1]).StringByName("x", ""));
      return t.AsAny();
    }
    return rt::Any(true);
  }
  std::string TypeName() const override { return "*dbs.TestCheck"; }
};

void RegisterTestTypes() {
  static std::once_flag once;
  // SetUp runs this for each test, but the creators are registered once for the whole process.
  std::call_once(once, [] {
    for (const char* n : {"echo", "echo2"}) {
      (void)factory::RegisterCreateFunc(std::string("dbs.handle.") + n, [n](const rt::Args&) {
        return factory::CreateResult{std::make_shared<EchoHandle>(n), {}};
      });
    }
    (void)factory::RegisterCreateFunc("dbs.test.check", [](const rt::Args& a) {
      return factory::CreateResult{std::make_shared<TestCheck>(a.empty() ? "" : a[0].AsText()), {}};
    });
    (void)factory::RegisterCreateFunc("dbs.test.plain", [](const rt::Args& a) {
      return factory::CreateResult{
          std::make_shared<plgbase::PlgBase>(a.empty() ? "" : a[0].AsText()), {}};
    });
  });
}

class DbsPlgTest : public testutil::DbsTest {
 protected:
  void SetUp() override {
    DbsTest::SetUp();
    // A skip in the base SetUp ends only that function, so it has to be tested again here before
    // going on.
    if (IsSkipped()) return;
    RegisterTestTypes();
    // The log is shared by the whole process; events left by an earlier test, such as closes
    // during its teardown, would break the first comparison.
    TakeEvents();
  }
  std::string Get(const std::string& uri) { return Raw(uri).body; }
};

TEST_F(DbsPlgTest, ListsReloadsAndWithdrawals) {
  Service(R"({"/a": {"handle": "echo", "tag": "1"}, "/b": {"handle": "echo2"}})");
  EXPECT_EQ(wrapper::NewSVObjectFromString(Get("/a")).StringByName("tag", ""), "1");
  const std::string id_a = wrapper::NewSVObjectFromString(Get("/a")).StringByName("id", "");
  // Two requests to /a still give a single "new echo": handlers are made when the list is loaded,
  // not per request.
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"new echo", "new echo2"}));

  // The same URIs keep their handlers, configured again; /b goes.
  Service(R"([{"uri": "/a", "handle": "echo", "tag": "2"}])");
  auto a = wrapper::NewSVObjectFromString(Get("/a"));
  EXPECT_EQ(a.StringByName("tag", ""), "2");
  // n 2 together with the unchanged id shows that the first handler was configured again and not
  // replaced.
  EXPECT_EQ(a.AsInt64("n", 0), 2);
  EXPECT_EQ(a.StringByName("id", ""), id_a);
  EXPECT_EQ(Raw("/b").status, 404);
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"close echo2"}));

  // A new prefix: every URI again under it, with new handlers.
  const std::string old = prefix_;
  // Service, Get and Raw all read prefix_, so from here on both the configuration and the requests
  // use the new prefix; the old one is kept to check that its route is gone.
  prefix_ += "x";
  Service(R"([{"uri": "/a", "handle": "echo"}, {"handle": "echo2"}])");
  EXPECT_EQ(http_.Get(old + "/a").status, 404);
  // An element without "uri" is served at the prefix followed by "/".
  EXPECT_EQ(wrapper::NewSVObjectFromString(Get("/")).StringByName("h", ""), "echo2");
  auto moved = wrapper::NewSVObjectFromString(Get("/a"));
  EXPECT_EQ(moved.AsInt64("n", 0), 1);

  // No "list": every route withdrawn.
  EXPECT_FALSE(
      plg_->ReloadConf(wrapper::NewSVObjectFromString(R"({"api-prefix": ")" + prefix_ + R"("})")));
  EXPECT_EQ(Raw("/a").status, 404);
  EXPECT_TRUE(plg_->Items().empty());
}

TEST_F(DbsPlgTest, UriPlaceholdersHandlerOrderAndFallbacks) {
  // The variable must be registered before the list is loaded, since that is when
  // "$$dbs_test_seg$$" turns into "seg".
  utils::RegisterFactoryVar("dbs_test_seg", "seg");
  Service(R"({"x": {"uri": "$api-prefix$/x", "handle": "echo"},
              "/v/$$dbs_test_seg$$": {"handle": "echo2"},
              "/both": {"handle": "echo", "type": "exec"},
              "/fn": {"handle": "nosuch", "type": "exec"},
              "/none": {}})");
  // Get puts the prefix in front once more. With a prefix "/p" the item's uri becomes "/p/x" and
  // its route "/p/p/x".
  EXPECT_EQ(wrapper::NewSVObjectFromString(Get(prefix_ + "/x")).StringByName("h", ""), "echo");
  EXPECT_EQ(wrapper::NewSVObjectFromString(Get("/v/seg")).StringByName("h", ""), "echo2");
  // With both "handle" and "type" given, the handler plug-in wins over the function.
  EXPECT_EQ(wrapper::NewSVObjectFromString(Get("/both")).StringByName("h", ""), "echo");
  // The function "dbs.type.exec" without "sql".
  EXPECT_EQ(testutil::Text(http_.GetJson(prefix_ + "/fn")),
            R"({"code":-1,"msg":"配置异常:缺少sql"})");
  EXPECT_EQ(testutil::Text(http_.GetJson(prefix_ + "/none")),
            R"({"code":-1,"msg":"处理器不存在"})");

  // A changed "handle" closes the old handler before the new one is made.
  TakeEvents();
  Service(R"({"/both": {"handle": "echo2"}})");
  // The first two events belong to /both. The last two come from the dropped /x and /v items; /fn
  // and /none had no handler, so they record nothing.
  EXPECT_EQ(TakeEvents(),
            (std::vector<std::string>{"close echo", "new echo2", "close echo", "close echo2"}));
  utils::UnRegisterFactoryVar("dbs_test_seg");
}

TEST_F(DbsPlgTest, RequestCheck) {
  // Plug-ins are found by identifier across the process, so unique names keep this test apart from
  // others.
  const std::string chk = testsupport::UniqueName("chk");
  const std::string plain = testsupport::UniqueName("plain");
  ASSERT_FALSE(
      plgbase::PlgCheckReloadFromJSONStr(R"({"id": ")" + chk + R"(", "type": "dbs.test.check"})")
          .err);
  ASSERT_FALSE(
      plgbase::PlgCheckReloadFromJSONStr(R"({"id": ")" + plain + R"(", "type": "dbs.test.plain"})")
          .err);
  // "check" is given both as an object with an "id" and as a plain text identifier. /gone names a
  // plug-in that does not exist, /plain one that exists but does not implement IDbsCheck.
  Service(R"({"/q": {"handle": "query", "sql": "select 1 as a", "check": {"id": ")" + chk +
          R"("}, "check.args": {"x": "y"}},
              "/gone": {"handle": "query", "sql": "select 1", "check": "no_such_plug"},
              "/plain": {"handle": "query", "sql": "select 1", "check": ")" +
          plain + R"("}})");
  struct Case {
    std::string uri;
    std::string want;
  };
  const Case cases[] = {
      {"/q", R"([{"a":1}])"},
      {"/q?chk=false", R"({"code":401,"msg":"refused by check"})"},
      {"/q?chk=err", R"({"code":-1,"msg":"check failed"})"},
      {"/q?chk=tree", R"({"code":2,"args":"y"})"},
      {"/gone", R"({"code":-1,"msg":"请求检查插件[no_such_plug]不可用"})"},
      {"/plain", R"({"code":-1,"msg":"请求检查插件[)" + plain + R"(]不可用"})"},
  };
  for (const Case& c : cases) {
    // The body is parsed and written again as compact JSON, so spacing in the answer does not
    // matter.
    auto reply = wrapper::NewSVFromBufCache(Get(c.uri), false);
    EXPECT_EQ(testutil::Text(reply.sv), c.want) << c.uri;
  }
  plgbase::PlgLoadCloseConfEx(chk, 0);
  plgbase::PlgLoadCloseConfEx(plain, 0);
}

TEST_F(DbsPlgTest, StatusPageAndClose) {
  // Later Service calls configure this same object again, so p stays valid until plg_ is reset at
  // the end of the test.
  auto& p = Service(R"({"/b": {"handle": "echo"}, "/a": {"type": "exec"}})");
  // Calls the page directly with a recorder, without HTTP. A result of None is not written out,
  // which leaves the body as the page produced it.
  auto status = [&](const std::string& query) {
    httptest::ResponseRecorder w;
    auto r = httptest::NewRequest("GET", "/plug/x/status?" + query);
    auto rec = plgnet::NewPlgHttpRec(&w, r.get());
    plgnet::HttpOpResult res = p.OnHttpStatus(rec);
    if (!res.result.IsNone()) plgnet::ResponseHttpOpResult(*rec, res);
    return w.Body;
  };
  // /a comes first although /b was configured first, because the table is a map ordered by URI.
  // The listed URIs carry no prefix.
  EXPECT_EQ(status("type=1&json=1"),
            R"([{"uri":"/a","handle":"","type":"exec","registered":true},)"
            R"({"uri":"/b","handle":"echo","type":"","registered":true}])");
  // The request with "lvl" sets the level; the next one, without it, reads the level back.
  EXPECT_EQ(status("type=96&lvl=3"), "showmsg lvl >=3");
  EXPECT_EQ(status("type=96"), "showmsg lvl >=3");
  EXPECT_EQ(status("type=95"), R"({"code":0})");
  // Two items are in the table, though only /b has a handler plug-in.
  EXPECT_NE(status("type=99&json=1").find(R"("handle-cnt":2)"), std::string::npos);
  EXPECT_NE(status("").find(R"(<div><a href="status?type=1&n=100&searchval=">lst</a></div>)"),
            std::string::npos);

  // Level-1 messages are hidden at level 3: a failed creation leaves nothing.
  Service(R"({"/c": {"handle": "nosuch"}})");
  // The item stays in the table although its handler could not be made.
  EXPECT_EQ(p.Items().size(), 1u);
  EXPECT_EQ(status("type=98").find("nosuch"), std::string::npos);
  // Level 0 lets level-1 messages through. The next list uses another name, nosuch2, so the match
  // cannot come from the earlier failure.
  status("type=96&lvl=0");
  Service(R"({"/d": {"handle": "nosuch2"}})");
  EXPECT_NE(status("type=98").find("[nosuch2]处理插件创建异常"), std::string::npos);

  (void)p.Close();
  EXPECT_EQ(Raw("/d").status, 404);
  // Dropping the pointer after Close keeps TearDown from closing the service a second time.
  plg_.reset();
}

}  // namespace
}  // namespace dbs
