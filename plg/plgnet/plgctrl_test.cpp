/*
 * Tests the rate limiter by itself and then the control plug-in from its first configuration to
 * its close. Do sends a request straight into the default dispatcher, so limits, records and
 * routes are checked without a socket, while the listener tests connect to the port read from the
 * published variable. The dispatcher, the variables and the current logger are shared by the whole
 * process, so the fixture puts the logger back and closes each plug-in that Make created. The
 * options stop the limiters' clock and shorten the retries, which keeps the counts exact and the
 * waits brief.
 */
#include "plg/plgnet/plgctrl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "goutils/gohttp/listener.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/utils/factory_vars.h"
#include "plg/plgbase/logger_test_util.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/rate_limit_defaults.h"
#include "plg/plgnet/register_plgnet.h"
#include "rt/proc.h"
#include "testsupport/httptest/recorder.h"
#include "testsupport/httptest/server.h"
#include "testsupport/listening.h"
#include "testsupport/wait.h"

namespace plgnet {
namespace {

namespace fs = std::filesystem;

// Records the plug-in's info and warning lines as well.
class LineLogger : public plgbase::testutil::RecordingLogger {
 public:
  void InfoTypefArgs(std::string_view type, std::string_view format, const rt::Args& args,
                     const std::source_location&) override {
    // The listener thread logs while the test thread counts, so both sides take the same lock.
    std::lock_guard lock(mu);
    recs.push_back({std::string(type), utils::kLevelInfo, utils::LogMessage(format, args)});
  }
  void WarnTypefArgs(std::string_view type, std::string_view format, const rt::Args& args,
                     const std::source_location&) override {
    std::lock_guard lock(mu);
    recs.push_back({std::string(type), utils::kLevelWarn, utils::LogMessage(format, args)});
  }
  // Counts the lines that contain the part, not its occurrences: a line that holds it twice adds
  // one.
  int Count(std::string_view part) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& r : recs) n += r.msg.find(part) != std::string::npos;
    return n;
  }
};

std::string Var(const std::string& name) {
  auto v = utils::InvokeFactoryVarFunc(rt::Any(name), rt::Any());
  // The marker keeps an unregistered variable apart from a registered one with an empty value; the
  // tests rely on both cases.
  return v.found ? v.value.AsText() : std::string("<none>");
}

wrapper::SuperValue Conf(std::string_view json) {
  auto [sv, err] = wrapper::NewSVFromBufCache(std::string(json), false);
  EXPECT_FALSE(err) << json;
  return sv;
}

class PlgCtrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_logger_ = utils::CurrILogger();
    logger_ = std::make_shared<LineLogger>();
    utils::SetCurrILogger(logger_);
  }
  void TearDown() override {
    // Closed while the recording logger is still installed, so the closing lines do not reach the
    // saved one. Some tests have closed their plug-in already, so closing twice has to work.
    for (auto& p : plugs_) p->Close();
    utils::SetCurrILogger(saved_logger_);
  }

  // Timings for tests: short retries, and ReloadConf waits (on a condition)
  // until the listener has tried the address. The buckets never refill.
  static PlgCtrlOptions Options() {
    PlgCtrlOptions o;
    o.retry_wait = 20 * rt::kMillisecond;
    o.addr_wait = 20 * rt::kMillisecond;
    o.reload_wait = 60 * rt::kSecond;
    o.io_threads = 1;
    // A clock that stands still never refills a bucket, so a limit with burst n admits exactly n
    // requests, however slow the machine is.
    o.clock = [] { return std::chrono::steady_clock::time_point{}; };
    return o;
  }

  // A plug-in as the host makes it: creator, identifier, OnCreate.
  std::shared_ptr<NetHttpPlgCtrl> Make(const std::string& id, PlgCtrlOptions o = Options()) {
    auto p = std::make_shared<NetHttpPlgCtrl>("", std::move(o));
    p->SetPlugID(id);
    p->OnCreate();
    // Kept here so that TearDown can close the plug-in even when an ASSERT ends the test early.
    plugs_.push_back(p);
    return p;
  }

  static httptest::ResponseRecorder Do(std::string_view target,
                                       const std::map<std::string, std::string>& headers = {}) {
    httptest::ResponseRecorder w;
    auto r = httptest::NewRequest("GET", target);
    r->Host = "127.0.0.1:8610";  // the control routes answer local operators
    for (const auto& [k, v] : headers) r->Header.Set(k, v);
    gohttp::DefaultGoHttpServeMux()->ServeHTTP(w, *r);
    return w;
  }

  // Null means that no record was made for the path, which is itself a result some tests check.
  static PlgCtrlHttpRequestRecPtr Rec(const NetHttpPlgCtrl& p, const std::string& path) {
    auto v = p.ReqList().storeMap.Load(rt::Any(path));
    return v.ok ? v.value.As<PlgCtrlHttpRequestRec>() : nullptr;
  }

  static int PortOf(const NetHttpPlgCtrl& p) {
    std::string port = Var(p.PortVarName());
    // Both the empty and the unregistered case give 0, because std::stoi would throw on either
    // text.
    return port.empty() || port == "<none>" ? 0 : std::stoi(port);
  }

  std::shared_ptr<utils::ILogger> saved_logger_;
  std::shared_ptr<LineLogger> logger_;
  std::vector<std::shared_ptr<NetHttpPlgCtrl>> plugs_;
};

TEST(RateLimitTest, LimitTexts) {
  // A limiter exists exactly when the parsed rate is not zero: "0/5" and "abc/1" give none, but
  // "-3/4" does. A part that is not wholly a number counts as 0, so "7/8/9" has rate 7 and burst
  // 0.
  struct Case {
    const char* text;
    bool limiter;
    int64_t rate, burst;
  } cases[] = {
      {"2/2", true, 2, 2},   {"100/10", true, 100, 10}, {"0/5", false, 0, 5},
      {"", false, 0, 0},     {"abc/1", false, 0, 1},    {"100", true, 100, 0},
      {"-3/4", true, -3, 4}, {"5/x", true, 5, 0},       {"7/8/9", true, 7, 0},
  };
  for (const Case& c : cases) {
    auto limit = ParseRateLimit(c.text);
    EXPECT_EQ(limit.rate, c.rate) << c.text;
    EXPECT_EQ(limit.burst, c.burst) << c.text;
    EXPECT_EQ(NewRateLimiter(c.text) != nullptr, c.limiter) << c.text;
  }
  // No burst, or a negative rate: every request is refused.
  EXPECT_FALSE(NewRateLimiter("100")->Allow());
  EXPECT_FALSE(NewRateLimiter("-3/4")->Allow());
}

TEST(RateLimitTest, BucketStartsFullAndRefillsUpToBurst) {
  // The clock reads this counter, so the test moves time by assigning to it and never sleeps.
  auto t = std::make_shared<std::atomic<int64_t>>(0);  // milliseconds
  // Two tokens a second with a burst of 3: the first three requests use up the full bucket, and a
  // new token takes 500 ms.
  TokenBucket b(2, 3, [t] {
    return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(t->load());
  });
  EXPECT_TRUE(b.Allow());
  EXPECT_TRUE(b.Allow());
  EXPECT_TRUE(b.Allow());
  EXPECT_FALSE(b.Allow());
  *t = 499;  // 0.998 tokens
  EXPECT_FALSE(b.Allow());
  *t = 500;
  // One more millisecond completes the token. The request refused at 499 ms must not have thrown
  // away the fraction gathered until then.
  EXPECT_TRUE(b.Allow());
  *t = 60000;  // long idle: capped at burst
  // Nearly a minute at two tokens a second would add about 119, but the bucket holds no more than
  // 3.
  EXPECT_DOUBLE_EQ(b.Tokens(), 3);
}

TEST(RateLimitTest, ConcurrentRequestsAdmitExactlyTheBurst) {
  // Time stands still here, so 8 threads making 50 calls each, 400 in all, share the 25 tokens the
  // bucket starts with.
  TokenBucket b(1, 25, [] { return std::chrono::steady_clock::time_point{}; });
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Allow returns a bool, so each admitted call adds 1 to the atomic counter and each refused
      // one adds 0.
      for (int j = 0; j < 50; ++j) admitted += b.Allow();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(admitted.load(), 25);
}

TEST_F(PlgCtrlTest, GlobalLimitRefusesBeforeAnyRecord) {
  auto p = Make("ctl-global");
  p->ReloadConf(Conf(R"({"ratelimit":"2/2","ratelimit-per":"0/0"})"));
  // No route matches "/g/a", so a 404 means that the request passed the limits and reached the
  // dispatcher, and a 503 means that a limit refused it. The other tests read the codes the same
  // way.
  EXPECT_EQ(Do("/g/a").Code, 404);
  EXPECT_EQ(Do("/g/a").Code, 404);
  auto refused = Do("/g/a");
  EXPECT_EQ(refused.Code, 503);
  EXPECT_EQ(refused.Body, "访问接口限流, 请稍后进行尝试!\n");
  EXPECT_EQ(refused.Result().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(p->BlockN(), 1);
  // The third request was refused before the path's record was touched, so the record stays at 2
  // while the plug-in's own count of refusals goes to 1.
  EXPECT_EQ(Rec(*p, "/g/a")->ReqMonitor->CurrN.load(), 2);
  EXPECT_EQ(Do("/g/b").Code, 503);
  // The only request to this path was refused by the global limit, so no record may exist for it.
  EXPECT_EQ(Rec(*p, "/g/b"), nullptr);

  // The same text keeps the empty bucket; a new text gives a full one.
  p->ReloadConf(Conf(R"({"ratelimit":"2/2","ratelimit-per":"0/0"})"));
  EXPECT_EQ(Do("/g/a").Code, 503);
  p->ReloadConf(Conf(R"({"ratelimit":"3/3","ratelimit-per":"0/0"})"));
  EXPECT_EQ(Do("/g/a").Code, 404);
  // No global limiter for these texts.
  for (const char* text : {"0/5", "", "abc/1"}) {
    p->ReloadConf(Conf(std::string(R"({"ratelimit-per":"0/0","ratelimit":")") + text + "\"}"));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Do("/g/a").Code, 404) << text;
  }
  p->ReloadConf(Conf(R"({"ratelimit":"100","ratelimit-per":"0/0"})"));
  // The text "100" has no burst, so its bucket holds nothing and even the first request is
  // refused.
  EXPECT_EQ(Do("/g/a").Code, 503);
}

TEST_F(PlgCtrlTest, PathLimitAndRequestRecords) {
  auto p = Make("ctl-path");
  p->ReloadConf(Conf(R"({"ratelimit":"0/0","ratelimit-per":"1/1"})"));
  EXPECT_EQ(Do("/p/1", {{"Cookie", "token=abc"}, {"Accept", "*/*"}}).Code, 404);
  auto refused = Do("/p/1", {{"Accept", "text/html"}});
  EXPECT_EQ(refused.Code, 503);
  EXPECT_EQ(refused.Body, "接口访问过于频繁\n");
  auto rec = Rec(*p, "/p/1");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Id, "/p/1");
  EXPECT_EQ(rec->BlockN.load(), 1);
  // Unlike the global limit, the path's limit is asked after counting, so the refused request is
  // included: one admitted and one refused make 2.
  EXPECT_EQ(rec->ReqMonitor->CurrN.load(), 2);
  EXPECT_EQ(rec->ReqHead(), "Accept:[*/*]\nCookie:[****]\n");  // the admitted request
  EXPECT_EQ(rec->FromAddr(), "192.0.2.1:1234");
  EXPECT_FALSE(rec->LastReqT().IsZero());
  // "/p/1" has used its only token, yet another path is still admitted.
  EXPECT_EQ(Do("/p/2").Code, 404);  // a bucket of its own

  // The same text keeps the buckets; a new one refills every path.
  p->ReloadConf(Conf(R"({"ratelimit":"0/0","ratelimit-per":"1/1"})"));
  EXPECT_EQ(Do("/p/1").Code, 503);
  p->ReloadConf(Conf(R"({"ratelimit":"0/0","ratelimit-per":"2/2"})"));
  // The burst is now 2, so two requests pass and the third is refused, although the bucket was
  // empty under the old text.
  EXPECT_EQ(Do("/p/1").Code, 404);
  EXPECT_EQ(Do("/p/1").Code, 404);
  EXPECT_EQ(Do("/p/1").Code, 503);
  p->ReloadConf(Conf(R"({"ratelimit":"0/0","ratelimit-per":"0/0"})"));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Do("/p/1").Code, 404);
}

TEST_F(PlgCtrlTest, DefaultsComeFromTheProcessTexts) {
  const std::string n = plgbase::DefaultRateLimitN(), per = plgbase::DefaultRateLimitNPer();
  plgbase::SetDefaultRateLimitN("1/1");
  plgbase::SetDefaultRateLimitNPer("0/0");
  auto p = Make("ctl-defaults");
  p->ReloadConf(Conf("{}"));
  // The configuration has been read by now, so the process-wide defaults are put back before any
  // check, and later tests see them unchanged.
  plgbase::SetDefaultRateLimitN(n);
  plgbase::SetDefaultRateLimitNPer(per);
  EXPECT_EQ(p->RateLimitN(), "1/1");
  EXPECT_EQ(Do("/d").Code, 404);
  EXPECT_EQ(Do("/d").Code, 503);
  // No caption was configured, hence the empty brackets at the start of the line.
  EXPECT_EQ(logger_->Count("[]缺少addr配置, 无法启动服务"), 1);
}

TEST_F(PlgCtrlTest, PathRecordsAreBounded) {
  PlgCtrlOptions o = Options();
  o.max_path_records = 3;
  auto p = Make("ctl-bounded", o);
  p->ReloadConf(Conf(R"({"ratelimit":"0/0","ratelimit-per":"0/0"})"));
  for (int i = 0; i < 10; ++i) Do("/b/" + std::to_string(i));
  // The limit is 3, so "/b/0" to "/b/2" get records of their own and the other seven paths share
  // one: 3 + 1 = 4 entries, with 7 requests on the shared record.
  EXPECT_EQ(p->ReqList().storeMap.Size(), 4u);
  EXPECT_EQ(Rec(*p, kOtherPathsRecord)->ReqMonitor->CurrN.load(), 7);
  EXPECT_NE(Rec(*p, "/b/0"), nullptr);
  // A path that already has a record keeps using it when the list is full, so its count goes from
  // 1 to 2.
  Do("/b/0");
  EXPECT_EQ(Rec(*p, "/b/0")->ReqMonitor->CurrN.load(), 2);
}

TEST_F(PlgCtrlTest, ListensOnPortZeroAndMovesWithTheAddress) {
  auto p = Make("ctl-listen");
  p->ReloadConf(Conf(R"({"addr":":0","caption":"控制","ratelimit":"0/0","ratelimit-per":"0/0"})"));
  // The port can be read at once because ReloadConf waits for the attempt, and onListen publishes
  // the bound port before it marks the address as tried.
  const int port1 = PortOf(*p);
  ASSERT_GT(port1, 0);
  EXPECT_EQ(Var("localhttp"), "http://127.0.0.1:" + std::to_string(port1));
  EXPECT_EQ(logger_->Count("[控制]启动成功:0.0.0.0:" + std::to_string(port1)), 1);
  {
    httptest::RawConn c("127.0.0.1:" + std::to_string(port1));
    c.Send("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c.ReadResponse();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  // The same address again keeps the listener and the port it bound.
  p->ReloadConf(Conf(R"({"addr":":0"})"));
  // The configured texts are compared, and ":0" equals ":0", so the listener stays. Comparing with
  // the bound port would have moved it on each reload.
  EXPECT_EQ(PortOf(*p), port1);
  // A changed address closes the old listener and serves the new one.
  p->ReloadConf(Conf(R"({"addr":"127.0.0.1:0"})"));
  const int port2 = PortOf(*p);
  ASSERT_GT(port2, 0);
  ASSERT_NE(port2, port1);
  {
    httptest::RawConn c("127.0.0.1:" + std::to_string(port2));
    c.Send("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.ReadResponse().status, 404);
  }
  EXPECT_FALSE(testsupport::ProcessListensOn(port1));  // the old listener is closed
  EXPECT_TRUE(testsupport::ProcessListensOn(port2));
  p->Close();
  // Checked with no wait in between, so Close must not return before the listener thread has
  // cleared its flag.
  EXPECT_FALSE(p->ListenerRunning());
  EXPECT_FALSE(testsupport::ProcessListensOn(port2));
  // The two later configurations gave no caption, so the first one must still be in use. The move
  // to the new address logs a different line, which leaves exactly one from the close.
  EXPECT_EQ(logger_->Count("[控制]关闭, 停止服务:http: Server closed"), 1);
}

TEST_F(PlgCtrlTest, BusyOrBadAddressRetriesWithoutCrash) {
  // A real listener holds the port, so the plug-in's attempts to bind it fail until the listener
  // is dropped below.
  auto [busy, err] = gohttp::Listen("tcp4", "127.0.0.1:0");
  ASSERT_FALSE(err);
  const std::string addr = "127.0.0.1:" + std::to_string(busy.Port());
  auto p = Make("ctl-busy");
  p->ReloadConf(Conf(R"({"addr":")" + addr + R"(","caption":"c"})"));
  // Two failure lines show that the loop went round again after the first failure; a single line
  // would not prove a retry.
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return logger_->Count("[c]服务启动失败, 10秒后重试!") >= 2; }));
  EXPECT_TRUE(p->ListenerRunning());
  busy = gohttp::Listener();  // frees the port: the next attempt listens
  ASSERT_TRUE(testsupport::WaitUntil([&] { return logger_->Count("[c]启动成功:" + addr) == 1; }));

  auto q = Make("ctl-bad");
  // Without a colon the split finds no port, so the variable is empty and the local address ends
  // right after its colon.
  q->ReloadConf(Conf(R"({"addr":"8080","caption":"bad"})"));
  EXPECT_EQ(Var(q->PortVarName()), "");
  EXPECT_EQ(Var("localhttp"), "http://127.0.0.1:");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return logger_->Count("[bad]服务启动失败") >= 2; }));
}

TEST_F(PlgCtrlTest, AddressFromTheCommandLine) {
  const auto saved = rt::ProcessArgs();
  // The arguments are replaced only while the configuration is read, and they are restored before
  // the checks so that a failure cannot leave them changed.
  rt::SetProcessArgsForTest({"prog", "-debug-mode=1", "-cmd-addr=127.0.0.1:0"});
  auto p = Make("ctl-flag");
  p->ReloadConf(Conf(R"({"ratelimit":"0/0","ratelimit-per":"0/0"})"));
  rt::SetProcessArgsForTest(saved);
  EXPECT_EQ(p->Addr(), "127.0.0.1:0");
  EXPECT_EQ(Var("startup.cmd-addr"), "127.0.0.1:0");
  EXPECT_GT(PortOf(*p), 0);
  EXPECT_EQ(logger_->Count("缺少addr配置"), 0);
  p->Close();
  // The variable belongs to the process and would keep the address from this test, while the host
  // test below expects it to be empty.
  utils::RegisterFactoryVarFunc(
      "startup.cmd-addr", [](const rt::Any&, const rt::Args&) { return rt::Any(std::string()); });
}

TEST_F(PlgCtrlTest, WebRootServedWithdrawnAndReplaced) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/plgctrl_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path base = tmpl;
  fs::create_directories(base / "a" / "sub");
  fs::create_directories(base / "b");
  std::ofstream(base / "a" / "index.html") << "<p>a</p>";
  std::ofstream(base / "b" / "index.html") << "<p>b</p>";
  std::ofstream(base / "b" / "x.txt") << "x";

  auto p = Make("ctl-web");
  const std::string conf_a =
      R"({"ratelimit":"0/0","ratelimit-per":"0/0","webrootpath":")" + (base / "a").string() + "\"}";
  p->ReloadConf(Conf(conf_a));
  EXPECT_EQ(Do("/").Body, "<p>a</p>");
  // The directory exists but has no index page, so the file handler must refuse it and not list
  // its contents.
  EXPECT_EQ(Do("/sub/").Body, "404 not found\n");  // no listings
  EXPECT_EQ(Do("/x.txt").Code, 404);
  p->ReloadConf(Conf(R"({"ratelimit":"0/0","ratelimit-per":"0/0"})"));  // absent: kept
  EXPECT_EQ(Do("/").Body, "<p>a</p>");
  p->ReloadConf(Conf(R"({"webrootpath":")" + (base / "b").string() + "\"}"));
  EXPECT_EQ(Do("/").Body, "<p>b</p>");
  EXPECT_EQ(Do("/x.txt").Body, "x");
  // A member that is present but empty withdraws the web root, unlike an absent one, which leaves
  // it as it was.
  p->ReloadConf(Conf(R"({"webrootpath":""})"));
  auto w = Do("/x.txt");
  EXPECT_EQ(w.Code, 404);
  // This is the dispatcher's text; the file handler says "404 not found". It shows that the route
  // is gone, not that a file was missing.
  EXPECT_EQ(w.Body, "404 page not found\n");
  EXPECT_EQ(gohttp::DefaultGoHttpServeMux()->Match("/").handler, nullptr);
  fs::remove_all(base);
}

TEST_F(PlgCtrlTest, CloseWithdrawsRoutesAndMonitorsButKeepsTheHook) {
  auto p = Make("ctl-close");
  p->ReloadConf(Conf(R"({"addr":"127.0.0.1:0","ratelimit":"1/1","ratelimit-per":"0/0"})"));
  auto mux = gohttp::DefaultGoHttpServeMux();
  const int64_t monitors = utils::DefaultMonitorCenter().Count();
  // Does two jobs: it creates the path's monitor, which the next check counts, and it uses the
  // single token of the "1/1" limit, which the last check depends on.
  EXPECT_EQ(Do("/plug/statuslist?type=98").Code, 200);
  EXPECT_EQ(utils::DefaultMonitorCenter().Count(), monitors + 1);
  p->Close();
  // Another pattern might still match this path after the close, so the test compares the pattern
  // and does not expect an empty match.
  EXPECT_NE(mux->Match("/plug/status").pattern, "/plug/status");
  EXPECT_EQ(mux->Match("/plug/status/workers").pattern, "/plug/status/workers");
  EXPECT_EQ(utils::DefaultMonitorCenter().Count(), monitors);
  EXPECT_TRUE(p->IsRelease());
  EXPECT_FALSE(p->ListenerRunning());
  // The token was spent before the close and the clock stands still, so a 503 here shows that the
  // closed plug-in's global limit is still being asked.
  EXPECT_EQ(Do("/plug/status").Code, 503);  // the hook still governs
}

TEST_F(PlgCtrlTest, LoadedThroughTheHost) {
  // The type name in the JSON below can be resolved only after this registration.
  RegisterPlgNet();
  EXPECT_EQ(Var("startup.cmd-addr"), "");
  auto r = plgbase::PlgCheckReloadFromJSONStr(
      R"({"id":"ctl-host","type":"net.http.plgctrl",)"
      R"("conf":{"addr":"127.0.0.1:0","ratelimit":"0/0","ratelimit-per":"0/0"}})");
  ASSERT_FALSE(r.err) << r.err.Message();
  // This pointer keeps the object alive after the host has dropped it, so its state can still be
  // checked at the end.
  auto p = std::dynamic_pointer_cast<NetHttpPlgCtrl>(r.obj);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetPlugID(), "ctl-host");
  const int port = PortOf(*p);
  ASSERT_GT(port, 0);
  httptest::RawConn c("127.0.0.1:" + std::to_string(port));
  c.Send("GET /host-x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().status, 404);
  // Loading the same identifier with the type "NONE" unloads the plug-in, and by the time the call
  // returns the listener must have stopped.
  auto gone = plgbase::PlgCheckReloadFromJSONStr(R"({"id":"ctl-host","type":"NONE"})");
  EXPECT_FALSE(gone.err);
  EXPECT_TRUE(p->IsRelease());
  EXPECT_FALSE(p->ListenerRunning());
}

}  // namespace
}  // namespace plgnet
