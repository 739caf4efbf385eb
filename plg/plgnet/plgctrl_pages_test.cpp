// The control API's lists, process status, change list, warnings, echo and
// executor routes; the routes kept after the control plug-in closes; the
// status pages in a browser.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "dedure/factory/factory.h"
#include "dedure/gotask/chantask/chantask.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/utils/factory_vars.h"
#include "plg/plgbase/capability.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/plug_registry.h"
#include "plg/plgnet/plgctrl.h"
#include "plg/plgnet/plgctrl_test_util.h"
#include "rt/time.h"
#include "testsupport/chromium.h"
#include "testsupport/httptest/server.h"
#include "testsupport/packages.h"
#include "testsupport/services.h"

namespace plgnet {
namespace {

namespace fs = std::filesystem;
using testutil::Conf;
using testutil::ControlApiTest;
using testutil::Reply;

// Answers every status query with a small record.
class TreePlug : public plgbase::PlgBase, public plgbase::IStatusRequest {
 public:
  // The station value holds markup on purpose: the browser test checks that the record page shows
  // it as text.
  rt::Any DoStatusRequestRequest(const rt::Args&) override {
    return wrapper::NewSVObjectFromString(R"({"station":"<b>s1</b>","online":true})").AsAny();
  }
  std::string TypeName() const override { return "*test.TreePlug"; }
};

// Several tests need this type, and the once_flag keeps its registration to one per process.
void RegisterTreePlug() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)factory::RegisterCreateFunc("test.ctlpages.tree", [](const rt::Args&) {
      return factory::CreateResult{std::make_shared<TreePlug>(), {}};
    });
  });
}

// Returns the names in index order, so a comparison with a list checks the order of the members as
// well as their presence.
std::vector<std::string> Keys(const wrapper::SuperValue& obj) {
  std::vector<std::string> keys;
  for (int64_t i = 0; i < obj.Length(); ++i) keys.push_back(obj.KeyNameByIndex(i));
  return keys;
}

// A parse error is recorded as a test failure showing the text, but the value is still returned
// and the test goes on.
wrapper::SuperValue Parse(const std::string& json) {
  auto [sv, err] = wrapper::NewSVFromBufCache(json, false);
  EXPECT_FALSE(err) << json;
  return sv;
}

// Reads the port from the published factory variable, which onListen sets to the bound port. The
// result is empty when the variable is not registered.
std::string PortOf(const NetHttpPlgCtrl& p) {
  auto v = utils::InvokeFactoryVarFunc(rt::Any(p.PortVarName()), rt::Any());
  return v.found ? v.value.AsText() : std::string();
}

using PagesTest = ControlApiTest;

TEST_F(PagesTest, RequestRecordsAndShortStatus) {
  // Six requests on three paths: "/x/a" three times, "/x/b" once and "/y/c" twice. The search for
  // "/x/" below must leave two rows.
  for (const char* path : {"/x/a", "/x/a", "/x/a", "/x/b", "/y/c", "/y/c"}) Get(path);

  Reply one = Get("/plug/statuslist?type=1&json=1&searchval=/x/");
  EXPECT_EQ(one.type, "application/json");
  wrapper::SuperValue rows = Parse(one.body);
  ASSERT_EQ(rows.Length(), 2) << one.body;
  wrapper::SuperValue first = rows.ValueByIndex(0);
  EXPECT_EQ(Keys(first), (std::vector<std::string>{"sn", "id", "status", "last", "head", "from"}));
  EXPECT_EQ(first.Int64ByName("sn", 0), 1);
  EXPECT_EQ(first.StringByName("id", ""), "/x/a");
  // The number of seconds varies from run to run, but the trailing 3 is fixed: it is the number of
  // requests made to "/x/a".
  EXPECT_TRUE(std::regex_match(first.StringByName("status", ""), std::regex(R"(\d+\(s\) 3)")));
  EXPECT_FALSE(first.StringByName("last", "").empty());
  EXPECT_EQ(first.StringByName("from", ""), "192.0.2.1:1234");
  EXPECT_EQ(rows.ValueByIndex(1).StringByName("id", ""), "/x/b");
  // "n" ends the list after that row; 0 still lists the first one.
  for (const char* n : {"1", "0", "-3"}) {
    wrapper::SuperValue top =
        Parse(Get(std::string("/plug/statuslist?type=1&json=1&searchval=/x/&n=") + n).body);
    ASSERT_EQ(top.Length(), 1) << n;
    EXPECT_EQ(top.ValueByIndex(0).StringByName("id", ""), "/x/a") << n;
  }
  // Without json=1 the same list comes as a page whose script holds the rows in a variable.
  EXPECT_NE(Get("/plug/statuslist?type=1").body.find("var rowsText"), std::string::npos);

  Reply shorts = Get("/plug/statuslist?type=99&json=1");
  EXPECT_EQ(shorts.type, "application/json");
  wrapper::SuperValue st = Parse(shorts.body);
  // The short form leaves out the members that ProcessStatus adds only when short_form is false,
  // and it alone has "http-allow-cross-access", placed just before "time".
  EXPECT_EQ(Keys(st),
            (std::vector<std::string>{"runsecs", "duration", "buildtime", "uuid", "debugmode",
                                      "addr", "timeunixsecs", "meminfo", "starttime", "workdir",
                                      "approot", "http-allow-cross-access", "time"}));
  EXPECT_TRUE(st.BoolByName("http-allow-cross-access", false));
  EXPECT_NE(Get("/plug/statuslist?type=99").body.find("var recordText"), std::string::npos);

  // Type 98 answers 200 with an empty body, which makes it a cheap probe for whether the route is
  // there; the close test below uses it that way.
  Reply none = Get("/plug/statuslist?type=98");
  EXPECT_EQ(none.code, 200);
  EXPECT_EQ(none.body, "");
  Reply links = Get("/plug/statuslist");
  EXPECT_EQ(links.type, "text/html; charset=utf-8");
  // The links are relative, so from "/plug/statuslist" the text "changed" leads to
  // "/plug/changed". The whole body is compared, so any change to a link or its order shows up
  // here.
  EXPECT_EQ(links.body,
            "<div><a href=\"statuslist?type=99\">status</a></div>"
            "<div><a href=\"statuslist?type=1&n=100&searchval=\">lst</a></div>"
            "<div><a href=\"status/workers?id=&detail=0\">workers</a></div>"
            "<div><a href=\"status/dedure/workers?id=&detail=0\">gobaseworkers</a></div>"
            "<div><a href=\"status/dedure/chantask?id=&all=0\">gobasechantask</a></div>"
            "<div><a href=\"changed\">changed</a></div>");
}

TEST_F(PagesTest, ProcessStatus) {
  // Taken before the request as a lower bound for "timeunixsecs". Both are whole seconds and may
  // be equal, hence the "greater or equal" below.
  const int64_t before = rt::Time::Now().UnixSec();
  Reply rep = Get("/plug/status");
  EXPECT_EQ(rep.type, "text/plain; charset=utf-8");  // none set: sniffed
  wrapper::SuperValue st = Parse(rep.body);
  EXPECT_EQ(Keys(st), (std::vector<std::string>{
                          "runsecs", "duration", "buildtime", "uuid", "debugmode", "machine-uuid",
                          "rate-limit-block-n", "rate-limit-n", "rate-limit-n-per", "toolchain",
                          "plg-alive-n", "supervalue-status", "addr", "timeunixsecs", "meminfo",
                          "starttime", "workdir", "approot", "time"}));
  // The member is an MD5 sum written in hex, so it has 32 digits whatever hardware address the
  // machine has.
  EXPECT_TRUE(std::regex_match(st.StringByName("machine-uuid", ""), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(st.StringByName("rate-limit-n", ""), "0/0");
  EXPECT_EQ(st.StringByName("rate-limit-n-per", ""), "0/0");
  EXPECT_FALSE(st.StringByName("toolchain", "").empty());
  EXPECT_TRUE(std::regex_match(st.StringByName("supervalue-status", ""),
                               std::regex(R"(objalive-cnt:\d+)")));
  EXPECT_EQ(st.StringByName("addr", ""), "192.0.2.1:1234");
  EXPECT_GE(st.Int64ByName("timeunixsecs", 0), before);
  // The figures differ between machines, so the pattern fixes only the shape of the text. The live
  // object count must start with a digit from 1 to 9 and so cannot be zero, while HeapObjects must
  // read exactly 0.
  EXPECT_TRUE(std::regex_match(
      st.StringByName("meminfo", ""),
      std::regex("内存占用:[0-9.]+ [KMGT]?B ?, 存活对象:[1-9][0-9]*, HeapAlloc:[0-9.]+ [KMGT]?B ?, "
                 "HeapObjects:0\r\n")))
      << st.StringByName("meminfo", "");
  // The fallback "x" tells a missing member from one that is present and empty; ProcessStatus
  // writes the empty text while the start time is zero.
  EXPECT_EQ(st.StringByName("starttime", "x"), "");  // never listened
  const std::string workdir = st.StringByName("workdir", "");
  // WorkDir appends the slash itself, since current_path gives the directory without one.
  EXPECT_EQ(workdir, fs::current_path().string() + "/");
}

TEST_F(PagesTest, ChangeListAndWarnings) {
  RegisterTreePlug();
  // The change list can hold entries of other tests in this process, so a unique identifier is
  // needed for the search to find exactly one row.
  const std::string id = testsupport::UniqueName("chg");
  ASSERT_FALSE(plgbase::PlgCheckReloadFromJSONStr(R"({"id":")" + id +
                                                  R"(","type":"test.ctlpages.tree",)"
                                                  R"("conf":{"password":"s3cret"}})")
                   .err);
  Reply json = Get("/plug/changed?json=1&searchval=" + id);
  wrapper::SuperValue rows = Parse(json.body);
  ASSERT_EQ(rows.Length(), 1) << json.body;
  EXPECT_EQ(rows.ValueByIndex(0).StringByName("id", ""), id);
  // The whole configuration column is masked, not just the password member. The next check covers
  // the raw reply, in case the value turns up in another column.
  EXPECT_EQ(rows.ValueByIndex(0).StringByName("conf", ""), "****");
  EXPECT_EQ(json.body.find("s3cret"), std::string::npos);
  Reply page = Get("/plug/changed");
  EXPECT_NE(page.body.find("td.title-conf{max-width:500px;min-width:500px;}"), std::string::npos);
  EXPECT_NE(page.body.find("var rowsText"), std::string::npos);

  // Warnings: newest first, configurations masked.
  const std::string w1 = testsupport::UniqueName("warn"), w2 = testsupport::UniqueName("warn");
  for (const std::string& w : {w1, w2}) {
    // This type is not registered, so each load must fail, and the failure is what puts an entry
    // with the identifier on the warning page.
    EXPECT_TRUE(
        plgbase::PlgCheckReloadFromJSONStr(
            R"({"id":")" + w + R"(","type":"test.ctlpages.none","conf":{"pass":"hunter2"}})")
            .err);
  }
  Reply warn = Get("/plug/warning");
  EXPECT_EQ(warn.code, 200);
  const size_t p1 = warn.body.find(w1), p2 = warn.body.find(w2);
  ASSERT_NE(p1, std::string::npos) << warn.body;
  ASSERT_NE(p2, std::string::npos) << warn.body;
  // w1 was loaded first and w2 second, so with the newest on top w2 has to appear at the smaller
  // offset.
  EXPECT_LT(p2, p1);
  EXPECT_EQ(warn.body.find("hunter2"), std::string::npos);
  (void)plgbase::PlgCheckReloadFromJSONStr(R"({"id":")" + id + R"(","type":"NONE"})");
}

TEST_F(PagesTest, EchoAndExecutorRoutes) {
  const int64_t before = rt::Time::Now().UnixSec();
  Reply hello = Get("/echo");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(hello.body, m, std::regex(R"(\{"msg":"hello", "t":(\d+)\})")))
      << hello.body;
  EXPECT_GE(std::stoll(m[1].str()), before);

  // The binary body is built with an explicit length of 3, because its first byte is zero and
  // would otherwise end the string at once. The GIF body does stop at its zero byte, which leaves
  // seven bytes; its leading signature is enough for the type.
  struct Case {
    std::string body;
    const char* type;
  } cases[] = {
      {"abc", "text/plain; charset=utf-8"},
      {std::string("\x00\x01\xff", 3), "application/octet-stream"},
      {R"({"a":1})", "text/plain; charset=utf-8"},
      {"GIF89a\x01\x00", "image/gif"},
      // Bodies a browser would run as a document come back as plain text.
      {"<script>alert(1)</script>", "text/plain; charset=utf-8"},
      {"  <html><body>x</body></html>", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?><a/>", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    // Each body is posted as "text/html", yet the expected types follow from the bytes and the
    // plain-text rule, so the sender's claim must have no effect on the reply.
    Reply rep = Post("/echo", c.body, "text/html");
    EXPECT_EQ(rep.code, 200);
    EXPECT_EQ(rep.body, c.body);
    EXPECT_EQ(rep.type, c.type) << c.body;
    EXPECT_EQ(rep.header.Get("X-Content-Type-Options"), "nosniff") << c.body;
  }

  // A body declared past what "/echo" reads is refused at once, and a client
  // that waits for "100 Continue" is never told to send it.
  httptest::TestServer srv(nullptr);  // the default dispatcher, with the table at "/"
  for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
    httptest::RawConn c(srv.Addr());
    // Only the header is sent, declaring 10^12 bytes with no body after it, so the 413 has to be
    // decided from Content-Length alone.
    c.Send("POST /echo HTTP/1.1\r\nHost: " + srv.Addr() + "\r\nContent-Length: 1000000000000\r\n" +
           expect + "\r\n");
    httptest::RawResponse r = c.ReadResponse();
    EXPECT_EQ(r.status, 413) << expect;
    EXPECT_EQ(r.body, "http: request body too large\n") << expect;
    // The connection must end here: on an open one, body bytes arriving late would be read as the
    // start of the next request.
    EXPECT_TRUE(c.PeerClosed()) << expect;
  }

  // Both worker routes answer an identifier nobody registered with the text "NULL" and not with an
  // error status.
  EXPECT_EQ(Get("/plug/status/workers?id=ctlapi-nosuch").body, "NULL");
  EXPECT_EQ(Get("/plug/status/dedure/workers?id=ctlapi-nosuch").body, "NULL");
  for (const char* target :
       {"/plug/status/workers", "/plug/status/workers?detail=1&searchval=x",
        "/plug/status/dedure/workers", "/plug/status/dedure/workers?detail=1&exclusive=y"}) {
    EXPECT_EQ(Get(target).code, 200) << target;
  }
  const std::string q = testsupport::UniqueName("ctlq");
  // This queue has been given no work, so "all=1" must list it and "all=0" must leave it out.
  // Searching for the name followed by "(" avoids a match on a longer name.
  auto ref = chantask::DefaultChanTaskHub().CheckGetChanTask(q, 16);
  EXPECT_NE(Get("/plug/status/dedure/chantask?all=1").body.find(q + "("), std::string::npos);
  EXPECT_EQ(Get("/plug/status/dedure/chantask?all=0").body.find(q + "("), std::string::npos);
  // The hub belongs to the whole process, so the queue is handed back to keep it out of later
  // listings.
  chantask::DefaultChanTaskHub().ReleaseChanTask(q);
  Reply cron = Get("/plug/status/cron");
  EXPECT_EQ(cron.code, 200);
  EXPECT_EQ(cron.body, "");
}

// A browser takes every control reply for the type it is given, never for
// one it reads from the body: pages without a Content-Type of their own
// (the server derives it) and plug-ins' status pages included.
TEST_F(PagesTest, EveryReplyForbidsSniffing) {
  RegisterTreePlug();
  const std::string plug = testsupport::UniqueName("tree");
  ASSERT_FALSE(
      plgbase::PlgCheckReloadFromJSONStr(R"({"id":")" + plug + R"(","type":"test.ctlpages.tree"})")
          .err);
  // The log route below is expected to answer 200, so the directory is created first, relative to
  // the working directory.
  fs::create_directories("log");
  // The table mixes successful pages with a 404 for an unknown plug-in and a 503 from "/plug/do",
  // because error replies must carry the header as well.
  struct Case {
    std::string target;
    int code;
    const char* context_type;  // the "Context-Type" header of the page, when it sets one
  } cases[] = {
      {"/plug/statuslist", 200, "text/html; charset=utf-8"},
      {"/plug/statuslist?type=99", 200, ""},
      {"/plug/statuslist?type=98", 200, ""},
      {"/plug/status", 200, ""},
      {"/plug/status?id=" + plug, 200, ""},
      {"/plug/" + plug + "/status", 200, ""},
      {"/plug/" + plug + "/status?json=1", 200, ""},
      {"/plug/ctlpages-nosuch/status", 404, ""},
      {"/plug/do?id=" + plug, 503, ""},
      {"/plug/changed", 200, ""},
      {"/plug/warning", 200, "text/html; charset=utf-8"},
      {"/plug/status/workers", 200, ""},
      {"/plug/status/cron", 200, ""},
      {"/plug/logs/", 200, ""},
      {"/echo", 200, ""},
  };
  for (const Case& c : cases) {
    Reply rep = Get(c.target);
    EXPECT_EQ(rep.code, c.code) << c.target;
    EXPECT_EQ(rep.header.Get("X-Content-Type-Options"), "nosniff") << c.target;
    // Get returns an empty text for a header that is absent, so the rows with "" check that the
    // page does not set one.
    EXPECT_EQ(rep.header.Get("Context-Type"), c.context_type) << c.target;
  }
  (void)plgbase::PlgCheckReloadFromJSONStr(R"({"id":")" + plug + R"(","type":"NONE"})");
}

TEST_F(PagesTest, KeptRoutesAnswerThroughAnotherListenerAfterClose) {
  // The second plug-in brings only a listener. Requests to it run through the process-wide
  // dispatcher, where the routes of ctl_ are registered, which is how they can be reached after
  // ctl_ has closed.
  auto other = std::make_shared<NetHttpPlgCtrl>();
  other->SetPlugID("ctl-other");
  other->OnCreate();  // the routes are taken: it registers none
  other->ReloadConf(Conf(R"({"addr":"127.0.0.1:0","ratelimit":"0/0","ratelimit-per":"0/0"})"));
  // The configured port is 0, so the real one is read from the factory variable after ReloadConf.
  const std::string addr = "127.0.0.1:" + PortOf(*other);
  // Opens a new connection for each request, so no answer depends on whether an earlier connection
  // was kept open.
  auto get = [&](const std::string& target) {
    httptest::RawConn c(addr);
    c.Send("GET " + target + " HTTP/1.1\r\nHost: " + addr + "\r\n\r\n");
    return c.ReadResponse();
  };
  // Shows that the route answers through the other listener before the close; without this, a 404
  // further down could have another cause.
  EXPECT_EQ(get("/plug/statuslist?type=98").status, 200);
  ctl_->Close();

  // The echo route is tried with a body, to show that a kept route still reads the request and not
  // merely that it exists.
  httptest::RawConn c(addr);
  c.Send("POST /echo HTTP/1.1\r\nHost: " + addr + "\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(c.ReadResponse().body, "hi");
  for (const char* kept : {"/plug/warning", "/plug/status/workers", "/plug/status/dedure/workers",
                           "/plug/status/dedure/chantask", "/plug/status/cron"}) {
    EXPECT_EQ(get(kept).status, 200) << kept;
  }
  // These routes must be gone once ctl_ has closed. Comparing the body as well shows that the
  // dispatcher's own "not found" answers, and not a handler that is left over and reports a 404.
  for (const char* gone : {"/plug/status", "/plug/statuslist", "/plug/do", "/plug/changed",
                           "/sys/cmd", "/sys/reload", "/plug/ctl-api/status", "/plug/logs/"}) {
    auto r = get(gone);
    EXPECT_EQ(r.status, 404) << gone;
    EXPECT_EQ(r.body, "404 page not found\n") << gone;
  }
  // This object was made here and not by the fixture, so the test has to close it to end its
  // listener thread.
  other->Close();
}

// ---- The pages in a browser ----

// Each page is loaded in a frame of one harness page, whose own load (which
// waits for every frame's) copies each frame's document into a section.
TEST_F(PagesTest, StatusPagesRenderInABrowser) {
  const std::string chromium = testsupport::FindChromium();
  ZUB_NEED_PACKAGE(!chromium.empty(), "chromium");
  RegisterTreePlug();
  const std::string plug = testsupport::UniqueName("tree");
  ASSERT_FALSE(
      plgbase::PlgCheckReloadFromJSONStr(R"({"id":")" + plug + R"(","type":"test.ctlpages.tree"})")
          .err);
  fs::create_directories("log");
  // A unique name makes the entry recognisable in the listing even when the directory already
  // holds other logs.
  const std::string logfile = testsupport::UniqueName("pages") + ".log";
  std::ofstream(fs::path("log") / logfile) << "line\n";
  // The browser needs a real socket, so the fixture's plug-in is given an address here. The limits
  // "0/0" mean no limiter, so that loading the harness and its seven frames in one burst is not
  // refused.
  ctl_->ReloadConf(Conf(R"({"addr":"127.0.0.1:0","ratelimit":"0/0","ratelimit-per":"0/0"})"));
  const std::string base = "http://127.0.0.1:" + PortOf(*ctl_);

  const std::vector<std::string> pages = {
      "/plug/statuslist?type=99",
      "/plug/statuslist?type=1",
      "/plug/statuslist",
      "/plug/changed",
      "/plug/" + plug + "/status",
      "/plug/status",
      "/plug/logs/",
  };
  std::string harness = "<!DOCTYPE html><html><body><div id=\"out\"></div>";
  // Position i in pages becomes frame i and then section "p" + i, so the numbers passed to
  // section() below depend on this order. The paths carry no host, which puts the frames on the
  // harness's own origin; a browser does not let a script read contentDocument across origins.
  for (const std::string& p : pages) harness += "<iframe src=\"" + p + "\"></iframe>";
  harness +=
      "<script>window.onload=function(){var fs=document.getElementsByTagName(\"iframe\");"
      "var out=document.getElementById(\"out\");for(var i=0;i<fs.length;i++){"
      "var s=document.createElement(\"section\");s.id=\"p\"+i;var d=fs[i].contentDocument;"
      "s.innerHTML=d&&d.body?d.body.innerHTML:\"no document\";out.appendChild(s);}};"
      "</script></body></html>";
  const std::string route = "/" + testsupport::UniqueName("ctlpages");
  // The handler captures the harness text by reference, so the route has to be withdrawn before
  // this function returns. That is done right after the page has been dumped.
  ASSERT_TRUE(gohttp::HttpHandle(
      route, gohttp::HandlerFunc([&](gohttp::ResponseWriter& w, gohttp::Request&) {
        w.Header().Set("Content-Type", "text/html; charset=utf-8");
        w.Write(harness);
      })));
  const std::string dom = testsupport::DumpDom(chromium, base + route);
  gohttp::UnHandle(route);
  // The sections exist only if the harness's script ran, so their absence stops the test here
  // instead of failing every later check.
  ASSERT_NE(dom.find("<section id=\"p0\">"), std::string::npos) << dom;
  // Cuts out the text between the opening tag of section i and the next closing tag. A missing
  // section gives an empty text, so the searches in it fail with a clear message.
  auto section = [&](size_t i) {
    const std::string open = "<section id=\"p" + std::to_string(i) + "\">";
    size_t at = dom.find(open);
    if (at == std::string::npos) return std::string();
    at += open.size();
    return dom.substr(at, dom.find("</section>", at) - at);
  };

  // Short status: a row per member, built by the page's script.
  EXPECT_NE(section(0).find("<td class=\"title\">runsecs</td>"), std::string::npos) << section(0);
  EXPECT_NE(section(0).find("<td class=\"title\">meminfo</td>"), std::string::npos);
  // Request records: a heading row and a row for the harness's own path.
  EXPECT_NE(section(1).find("<td class=\"title\">head</td>"), std::string::npos) << section(1);
  // The browser asks for the harness before it can ask for the frames, so the harness's own
  // request is already on record when this page is built.
  EXPECT_NE(section(1).find("<td>" + route + "</td>"), std::string::npos);
  // The link page.
  EXPECT_NE(section(2).find("<a href=\"changed\">changed</a>"), std::string::npos) << section(2);
  // The change list with its captions; the plug-in loaded above is a row.
  EXPECT_NE(section(3).find("<td class=\"title title-t\">time</td>"), std::string::npos)
      << section(3);
  EXPECT_NE(section(3).find(plug), std::string::npos);
  // A plug-in's record page shows its values as text, not markup.
  EXPECT_NE(section(4).find("<td class=\"title\">station</td>"), std::string::npos) << section(4);
  // In the dumped markup, text is written with "&lt;" and a real element would appear as "<b>", so
  // this match shows that the value was inserted as text.
  EXPECT_NE(section(4).find("&lt;b&gt;s1&lt;/b&gt;"), std::string::npos);
  // The process status is shown as text.
  EXPECT_NE(section(5).find("\"runsecs\":"), std::string::npos) << section(5);
  // The log directory listing.
  EXPECT_NE(section(6).find(logfile), std::string::npos) << section(6);

  // The log directory outlives the test, so the file is removed to keep later listings as they
  // were.
  fs::remove(fs::path("log") / logfile);
  (void)plgbase::PlgCheckReloadFromJSONStr(R"({"id":")" + plug + R"(","type":"NONE"})");
}

}  // namespace
}  // namespace plgnet
