/*
 * Drives the control API over HTTP against fake plug-ins and checks the replies and what the
 * requests leave behind. The fakes are registered once per process; the fixture loads three of
 * them before a test and unloads the ids afterwards, since the plug-in registry outlives a test.
 * The main fake echoes how the path was split and picks the kind of its status answer from the
 * query, so tables of URLs and expected bodies can cover the routing. Other fakes offer one
 * interface or none, which brings out the fallbacks and errors.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "MyProj/wrapper/interfaces.h"
#include "dedure/factory/factory.h"
#include "goutils/gohttp/serve_mux.h"
#include "plg/plgbase/capability.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgbase/plg_msg_list.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/plug_registry.h"
#include "plg/plgbase/sys_notify.h"
#include "plg/plgnet/plg_http_rec.h"
#include "plg/plgnet/plgctrl.h"
#include "plg/plgnet/plgctrl_test_util.h"
#include "testsupport/httptest/recorder.h"
#include "testsupport/httptest/server.h"

namespace plgnet {
namespace {

using testutil::Conf;
using testutil::ControlApiTest;
using testutil::Reply;

// Index, action, reload and status (IStatusRequest) all offered.
class FullPlug : public plgbase::PlgBase,
                 public IHttpIndex,
                 public IHttpDo,
                 public IHttpReload,
                 public plgbase::IStatusRequest {
 public:
  // The body shows how the path was split: "/plug/abc/other/y" gives "index|/other/y|other". The
  // reply is already written here, so the returned result is empty.
  HttpOpResult OnHttpIndex(const PlgHttpRecPtr& rec) override {
    rec->ResponseText("index|" + rec->PlugPath + "|" + rec->UriAction);
    return {};
  }
  // Leaves the reply to the caller, which sends the returned tree as JSON. UriAction is echoed as
  // typed, "DO", which shows that matching ignores case without changing the record.
  HttpOpResult OnHttpDo(const PlgHttpRecPtr& rec) override {
    wrapper::SuperValue t = wrapper::NewSVObjectCache(false);
    t.SetKeyString("did", rec->UriAction);
    t.SetKeyString("k", rec->QryAsString("k", ""));
    return {t.AsAny(), 0, {}};
  }
  HttpOpResult OnHttpReload(const PlgHttpRecPtr&) override {
    return {{}, 7, rt::Error::New("bad reload")};
  }

  // Answers by the query's "kind"; without one, the query itself as text.
  rt::Any DoStatusRequestRequest(const rt::Args& args) override {
    wrapper::SuperValue q =
        args.empty() ? wrapper::SuperValue() : wrapper::SuperValue::FromAny(args[0]);
    const std::string kind = q.StringByName("kind", "");
    if (kind == "tree" || kind == "array") {
      std::lock_guard lock(mu);
      // last_tree stays a second handle to the answered tree. When the handler clears its own, the
      // test can see here that the tree itself was released.
      last_tree = wrapper::NewSVObjectFromString(
          kind == "tree" ? R"({"list":[{"name":"n1"}],"a":1})" : R"([{"x":1},{"x":2}])");
      return last_tree.AsAny();
    }
    // A new reference object around the one shared ring, so a change made through the page shows
    // up in the ring that the test holds.
    if (kind == "ring") return rt::Any(std::make_shared<plgbase::MsgListRef>(ring));
    if (kind == "bytes") return rt::Any::FromBytes("<b>raw</b>");
    if (kind == "text") return rt::Any("plain text");
    if (kind == "error") return rt::Any(rt::Error::New("status broke"));
    if (kind == "none") return rt::Any();
    if (kind == "int") return rt::Any(5);
    return rt::Any(plgbase::CompactJSON(q));
  }

  std::string TypeName() const override { return "*test.FullPlug"; }

  std::mutex mu;
  wrapper::SuperValue last_tree;  // guarded by mu
  // Lines go in oldest first and come out newest first, so "n=1" must give "[t]three match". With
  // room for ten, none of the three is pushed out.
  const std::shared_ptr<utils::SyncCycleList> ring = [] {
    auto l = std::make_shared<utils::SyncCycleList>(10);
    l->Push("[t]one");
    l->Push("[t]two match");
    l->Push("[t]three match");
    return l;
  }();
};

// Only IHttpStatus.
class StatusOnlyPlug : public plgbase::PlgBase, public IHttpStatus {
 public:
  // Sends PlugPath back, which is "/status/q" under the plug-in's own path and empty through
  // "/plug/status?id=so".
  HttpOpResult OnHttpStatus(const PlgHttpRecPtr& rec) override {
    wrapper::SuperValue t = wrapper::NewSVObjectCache(false);
    t.SetKeyString("path", rec->PlugPath);
    return {t.AsAny(), 0, {}};
  }
  std::string TypeName() const override { return "*test.StatusOnlyPlug"; }
};

// Keeps the record of its last action.
class KeeperPlug : public plgbase::PlgBase, public IHttpDo {
 public:
  // Holding the shared pointer past the request lets the test look at a record after Close.
  HttpOpResult OnHttpDo(const PlgHttpRecPtr& rec) override {
    std::lock_guard lock(mu);
    kept = rec;
    rec->ResponseText("kept");
    return {};
  }
  std::string TypeName() const override { return "*test.KeeperPlug"; }
  std::mutex mu;
  PlgHttpRecPtr kept;  // guarded by mu
};

// Offers no HTTP interface, so requests to it end in "not support" errors. It also serves as the
// plain item that "/sys/cmd" loads.
class BarePlug : public plgbase::PlgBase {
 public:
  std::string TypeName() const override { return "*test.BarePlug"; }
};

// Refuses every configuration.
class RefusingPlug : public plgbase::PlgBase, public wrapper::IReloadConf {
 public:
  // An error from here makes the load fail, which is what stops the posted array in
  // SysCmdLoadsPostedItems.
  rt::Error ReloadConf(const wrapper::SuperValue&) override {
    return rt::Error::New("conf refused");
  }
  std::string TypeName() const override { return "*test.RefusingPlug"; }
};

template <class T>
factory::CreateResult Make(const rt::Args&) {
  return {std::make_shared<T>(), {}};
}

// The factory keeps its types for the whole process while SetUp runs before each test, so
// registration is limited to one time.
void RegisterFakes() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)factory::RegisterCreateFunc("test.ctlapi.full", Make<FullPlug>);
    (void)factory::RegisterCreateFunc("test.ctlapi.statusonly", Make<StatusOnlyPlug>);
    (void)factory::RegisterCreateFunc("test.ctlapi.keeper", Make<KeeperPlug>);
    (void)factory::RegisterCreateFunc("test.ctlapi.bare", Make<BarePlug>);
    (void)factory::RegisterCreateFunc("test.ctlapi.refuse", Make<RefusingPlug>);
  });
}

// The text is joined without escaping, so id and type must hold no quotes or backslashes. The
// result is null when there is no object or it is not a T, which callers check.
template <class T>
std::shared_ptr<T> Load(const std::string& id, const std::string& type) {
  auto r = plgbase::PlgCheckReloadFromJSONStr(R"({"id":")" + id + R"(","type":")" + type + "\"}");
  EXPECT_FALSE(r.err) << r.err.Message();
  return std::dynamic_pointer_cast<T>(r.obj);
}

class PlugRoutesTest : public ControlApiTest {
 protected:
  void SetUp() override {
    ControlApiTest::SetUp();
    RegisterFakes();
    full_ = Load<FullPlug>("abc", "test.ctlapi.full");
    // A failed ASSERT in SetUp keeps the test body from running, so the tests can use full_
    // without a null check.
    ASSERT_NE(full_, nullptr);
    ASSERT_NE(Load<StatusOnlyPlug>("so", "test.ctlapi.statusonly"), nullptr);
    ASSERT_NE(Load<BarePlug>("bare", "test.ctlapi.bare"), nullptr);
  }
  void TearDown() override {
    // The type "NONE" unloads an id. The list also names ids that just some tests load, and the
    // results are ignored because those may be absent. A test that loads a new id must add it
    // here, or the plug-in stays for the next test.
    for (const char* id : {"abc", "so", "bare", "keeper", "c1", "c2", "c3", "one"}) {
      (void)plgbase::PlgCheckReloadFromJSONStr(R"({"id":")" + std::string(id) +
                                               R"(","type":"NONE"})");
    }
    ControlApiTest::TearDown();
  }
  std::shared_ptr<FullPlug> full_;
};

TEST_F(PlugRoutesTest, PathsDispatchToTheOfferedInterfaces) {
  // An unknown id is 404 under "/plug/<id>" but 503 on "/plug/status" and "/plug/do". A missing
  // action interface under "/plug/<id>" falls back to the index, so "/plug/so/do" complains about
  // IHttpIndex and not IHttpDo.
  struct Case {
    const char* target;
    int code;
    const char* body;
  } cases[] = {
      {"/plug/abc", 200, "index||"},
      {"/plug/abc/", 200, "index|/|"},
      {"/plug/abc/other/y", 200, "index|/other/y|other"},
      {"/plug/abc/DO/z?k=v", 200, R"({"did":"DO","k":"v"})"},
      {"/plug/abc/reload", 200, R"({"code":-1,"errcode":7,"msg":"bad reload"})"},
      {"/plug/abc/STATUS/x?kind=text", 200, "plain text"},
      {"/plug/so/status/q", 200, R"({"path":"/status/q"})"},
      {"/plug/so/do", 503, "plug:so not support IHttpIndex\n"},
      {"/plug/so", 503, "plug:so not support IHttpIndex\n"},
      {"/plug/bare/status", 503, "plug:bare not support IHttpIndex\n"},
      {"/plug/nobody/status", 404, "plug:nobody not found!\n"},
      {"/plug/", 503, "invalid url()!\n"},
      {"/plug/status?id=nobody", 503, "plug:nobody not found!\n"},
      {"/plug/status?id=so", 200, R"({"path":""})"},
      {"/plug/status?id=bare", 503, "plug:bare not support IHttpStatus\n"},
      {"/plug/do?id=nobody", 503, "plug:nobody not found!\n"},
      {"/plug/do?id=so", 503, "plug:so not support IHttpDo\n"},
      {"/plug/do?id=abc&k=w", 200, R"({"did":"","k":"w"})"},
  };
  for (const Case& c : cases) {
    Reply rep = Get(c.target);
    EXPECT_EQ(rep.code, c.code) << c.target;
    EXPECT_EQ(rep.body, c.body) << c.target;
  }
  // Trees are JSON; errors of the lookups are plain text; "/plug/" adds the
  // cross-origin headers while the control plug-in's switch is on.
  Reply tree = Get("/plug/abc/do");
  EXPECT_EQ(tree.type, "application/json");
  EXPECT_EQ(tree.header.Get("Access-Control-Allow-Origin"), "*");
  Reply err = Get("/plug/so/do");
  EXPECT_EQ(err.type, "text/plain; charset=utf-8");
  EXPECT_EQ(err.header.Get("X-Content-Type-Options"), "nosniff");
  // Turns the switch off in the running control plug-in. The next request must already lack the
  // header, so the setting has to be read per request and not once at registration.
  ctl_->ReloadConf(Conf(R"({"http-allow-cross-access":"no"})"));
  EXPECT_EQ(Get("/plug/abc/do").header.Get("Access-Control-Allow-Origin"), "");
  // The identifier may come from the JSON body on "/plug/do".
  EXPECT_EQ(Post("/plug/do", R"({"id":"abc","k":"b"})", "application/json").body,
            R"({"did":"","k":"b"})");
}

TEST_F(PlugRoutesTest, StatusAnswersRenderedByKind) {
  // The columns differ where the view matters: the plug-in's own path lists the ring and obeys
  // "jsonkey", while the other route answers "request done!" for the ring and sends the whole
  // tree.
  struct Case {
    const char* query;
    const char* own;     // "/plug/abc/status?…" (empty: checked below)
    const char* status;  // "/plug/status?id=abc&…"
  } cases[] = {
      {"kind=text", "plain text", "plain text"},
      {"kind=bytes", "<b>raw</b>", "<b>raw</b>"},
      {"kind=none", "request done!", "request done!"},
      {"kind=int", "request done!", "request done!"},
      {"kind=ring", "[t]three match\n[t]two match\n[t]one\n", "request done!"},
      {"kind=ring&n=1", "[t]three match\n", "request done!"},
      {"kind=ring&searchval=one", "[t]one\n", "request done!"},
      {"kind=tree&json=1&jsonkey=list.0.name&defval=x", "n1", R"({"list":[{"name":"n1"}],"a":1})"},
      {"kind=tree&json=1&jsonkey=list.5.name&defval=x", "x", R"({"list":[{"name":"n1"}],"a":1})"},
      {"kind=tree&json=1",
       "{\r\n  \"list\":[\r\n    {\r\n      \"name\":\"n1\"\r\n    }\r\n  ],\r\n  \"a\":1\r\n}",
       R"({"list":[{"name":"n1"}],"a":1})"},
      {"kind=array&json=1", nullptr, R"([{"x":1},{"x":2}])"},
  };
  for (const Case& c : cases) {
    const std::string q = c.query;
    // Null marks a case with no expectation for the plug-in's own path; comparing a std::string
    // with a null pointer would be undefined.
    if (c.own != nullptr) {
      EXPECT_EQ(Get("/plug/abc/status?" + q).body, c.own) << q;
    }
    EXPECT_EQ(Get("/plug/status?id=abc&" + q).body, c.status) << q;
  }
  // A tree without "json" is an HTML table page: a record page for an
  // object, a row table for anything else.
  Reply page = Get("/plug/abc/status?kind=tree");
  EXPECT_EQ(page.type, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("var recordText"), std::string::npos) << page.body;
  // A value picked by "jsonkey" (or its default, straight from the query)
  // that a browser would render as a page goes out as plain text.
  Reply picked = Get("/plug/abc/status?kind=tree&json=1&jsonkey=none&defval=%3Cscript%3Ex%3C/script%3E");
  // "none" is not in the tree, so the percent-decoded "defval" becomes the body.
  EXPECT_EQ(picked.body, "<script>x</script>");
  EXPECT_EQ(picked.type, "text/plain; charset=utf-8");
  EXPECT_EQ(picked.header.Get("X-Content-Type-Options"), "nosniff");
  Reply rows = Get("/plug/abc/status?kind=array");
  EXPECT_NE(rows.body.find("var rowsText"), std::string::npos) << rows.body;
  // The answered tree is released after the reply.
  {
    std::lock_guard lock(full_->mu);
    // The fake's handle shares the tree answered last, the one for "kind=array". Its null value
    // shows that the handler cleared the tree and not merely its own handle.
    EXPECT_EQ(full_->last_tree.Val(), nullptr);
  }
  // Errors are plain-text 503 on both routes.
  for (const char* target : {"/plug/abc/status?kind=error", "/plug/status?id=abc&kind=error"}) {
    Reply e = Get(target);
    EXPECT_EQ(e.code, 503) << target;
    EXPECT_EQ(e.body, "status broke\n") << target;
  }
  // The ring can be emptied and resized through the page.
  EXPECT_EQ(Get("/plug/abc/status?kind=ring&configmax=2&n=0").body,
            "[t]three match\n[t]two match\n[t]one\n");
  // The reply above still lists three lines, so the new limit is read from the ring itself.
  EXPECT_EQ(full_->ring->MaxSize(), 2);
  EXPECT_EQ(Get("/plug/abc/status?kind=ring&clean=1").body, "");
  EXPECT_EQ(full_->ring->Count(), 0);
  // The status query holds the URL query's first values as texts, not the
  // JSON body.
  EXPECT_EQ(Post("/plug/abc/status?a=1&a=2&b=x", R"({"c":3})", "application/json").body,
            R"({"a":"1","b":"x"})");
}

TEST_F(PlugRoutesTest, RecordIsClosedAfterTheRequest) {
  auto keeper = Load<KeeperPlug>("keeper", "test.ctlapi.keeper");
  ASSERT_NE(keeper, nullptr);
  EXPECT_EQ(Post("/plug/keeper/do", R"({"a":1})", "application/json").body, "kept");
  std::lock_guard lock(keeper->mu);
  ASSERT_NE(keeper->kept, nullptr);
  // These plain fields survive Close, while the trees in Req and Resp are gone. A plug-in that
  // keeps the record must copy what it needs from them before the request ends.
  EXPECT_EQ(keeper->kept->PlugPath, "/do");
  EXPECT_EQ(keeper->kept->UriAction, "do");
  EXPECT_TRUE(keeper->kept->Req.IsNil());
  EXPECT_TRUE(keeper->kept->Resp.IsNil());
}

TEST_F(PlugRoutesTest, SysCmdLoadsPostedItems) {
  // A body that does not parse answers the parser's error; one whose
  // Content-Type is neither JSON nor plain text is refused unread. Nothing
  // is loaded.
  const std::string item = R"({"id":"c1","type":"test.ctlapi.bare"})";
  // The flag parsed tells which error to expect: the parser's, or the Content-Type refusal. The
  // item followed by " x" must fail as a whole although it begins with valid JSON, and with an
  // empty type even the valid item is refused.
  struct Refused {
    std::string body, type;
    bool parsed;
  } refused[] = {
      {"hello", "application/json", true},
      {"[1,2", "application/json", true},
      {item + " x", "text/plain", true},
      {"id=c1&type=test.ctlapi.bare", "application/x-www-form-urlencoded", false},
      {item, "", false},
  };
  for (const Refused& c : refused) {
    wrapper::SuperValue got = wrapper::NewSVObjectFromString(Post("/sys/cmd", c.body, c.type).body);
    EXPECT_EQ(got.AsInt64("code", 0), -1) << c.body;
    EXPECT_EQ(got.AsInt64("errcode", 0), 503) << c.body;
    const std::string msg = got.StringByName("msg", "");
    if (c.parsed) {
      // Parsing the same body the same way gives the expected message, so the test does not depend
      // on the parser's wording.
      wrapper::SVResult parse = wrapper::NewSVFromBufCache(c.body, false);
      ASSERT_TRUE(parse.err) << c.body;
      EXPECT_EQ(msg, parse.err.Message()) << c.body;
    } else {
      EXPECT_EQ(msg, "Content-Type(" + c.type + ")不是JSON或text/plain,未加载");
    }
  }
  // The refused bodies included a valid item for c1, so its absence shows that nothing was loaded
  // from them.
  EXPECT_EQ(plgbase::FindPlugin("c1"), nullptr);
  for (const char* body : {"5", "[]", "{}"}) {
    EXPECT_EQ(Post("/sys/cmd", body, "application/json").body, R"({"code":0})") << body;
  }

  // One item: loaded, empty reply.
  Reply one = Post("/sys/cmd", R"({"id":"one","type":"test.ctlapi.bare"})", "text/plain");
  EXPECT_EQ(one.code, 200);
  EXPECT_EQ(one.body, "");
  EXPECT_NE(plgbase::FindPlugin("one"), nullptr);

  // An array stops at its first failure, which the reply carries.
  Reply arr =
      Post("/sys/cmd",
           R"([{"id":"c1","type":"test.ctlapi.bare"},{"id":"c2","type":"test.ctlapi.refuse"},)"
           R"({"id":"c3","type":"test.ctlapi.bare"}])",
           "application/json");
  EXPECT_EQ(arr.body, R"({"code":-1,"errcode":503,"msg":"conf refused"})");
  // Items before the failure stay loaded: c1 is there, c2 was refused, and c3 was not tried.
  EXPECT_NE(plgbase::FindPlugin("c1"), nullptr);
  EXPECT_EQ(plgbase::FindPlugin("c3"), nullptr);
  // c3 loads on its own, so its earlier absence came from the stop and not from the item. An array
  // answers {"code":0} where a single object gave an empty body.
  EXPECT_EQ(Post("/sys/cmd", R"([{"id":"c3","type":"test.ctlapi.bare"}])", "application/json").body,
            R"({"code":0})");
  EXPECT_NE(plgbase::FindPlugin("c3"), nullptr);
  EXPECT_EQ(
      Post("/sys/cmd", R"({"id":"c2","type":"test.ctlapi.nosuchtype"})", "application/json").body,
      R"({"code":-1,"errcode":0,"msg":"[test.ctlapi.nosuchtype]\u672A\u6CE8\u518C\u521B\u5EFA\u65B9\u6CD5"})");

  // "/sys/reload" publishes the reload notice once, from the control plug-in.
  std::atomic<int> notices{0};
  rt::Args got;
  std::mutex got_mu;
  // The callback captures locals by reference, so Unsub must come before they go out of scope. It
  // may run on another thread than the test body, hence the lock around got.
  plgbase::SysNotifyHub().Sub("ctlapi-test", plgbase::kPlugReloadChannel,
                              [&](const std::string&, const std::string&, const rt::Args& args) {
                                std::lock_guard lock(got_mu);
                                got = args;
                                ++notices;
                                return true;
                              });
  EXPECT_EQ(Get("/sys/reload").body, R"({"code":0})");
  plgbase::SysNotifyHub().Unsub("ctlapi-test", plgbase::kPlugReloadChannel);
  EXPECT_EQ(notices.load(), 1);
  std::lock_guard lock(got_mu);
  // ASSERT rather than EXPECT, because the lines after it index got and would read past its end if
  // arguments were absent.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].AsObject(), std::static_pointer_cast<rt::Object>(ctl_));
  EXPECT_EQ(got[1], rt::Any("reload"));
}

}  // namespace
}  // namespace plgnet
