/*
 * Runs the load plug-in against a PlgHttpWsServ reached through an in-process HTTP server, so
 * connecting, publishing and receiving take the full websocket path. The tests enter by
 * ReloadConf, OnObjectNotify and the HTTP handlers, then read the shared counters. As clients run
 * on detached threads, a test waits on the shared wait group before it checks final counts, and
 * TearDown waits again before the service goes away.
 */
#include "plg/plgnet/wsclt_test_plg.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "goutils/gohttp/serve_mux.h"
#include "plg/plgbase/logger_test_util.h"
#include "plg/plgnet/plgctrl_test_util.h"
#include "plg/plgnet/ws_serv_plg.h"
#include "testsupport/httptest/recorder.h"
#include "testsupport/httptest/server.h"

namespace plgnet {
namespace {

using testutil::Conf;

class WsCltLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The current logger belongs to the whole process, so it is kept here and put back in
    // TearDown.
    saved_logger_ = utils::CurrILogger();
    utils::SetCurrILogger(std::make_shared<plgbase::testutil::RecordingLogger>());
    gohttp::CheckDefaultGoHttpServeMux();
    http_ = std::make_unique<httptest::TestServer>(gohttp::DefaultGoHttpServeMux());
    svc_ = std::make_shared<PlgHttpWsServ>("load-remote");
    svc_->ReloadConf(Conf(R"({"wsurl":"/wsload"})"));
    p_ = std::dynamic_pointer_cast<ProjWsCltTestPlug>(CreateProjWsCltTestPlugFunc({rt::Any("load")}).obj);
  }
  void TearDown() override {
    // Every client has stopped and its threads have ended.
    EXPECT_TRUE(p_->Shared()->threads.WaitFor(std::chrono::seconds(60)));
    // Released after the wait above, so the clients are done with the service, and before the
    // server that carries it is destroyed.
    svc_->OnObjectNotify({}, utils::kObjectNotifyRelease, {});
    http_.reset();
    utils::SetCurrILogger(saved_logger_);
  }
  std::string Url() const { return "ws://" + http_->Addr() + "/wsload"; }
  // Calls the handler directly with a recorder, without going through the server, and returns the
  // body.
  std::string Do(const std::string& query) {
    httptest::ResponseRecorder w;
    auto r = httptest::NewRequest("GET", "/plug/load/do?" + query, "");
    p_->OnHttpDo(NewPlgHttpRec(&w, r.get()));
    return w.Body;
  }

  std::shared_ptr<utils::ILogger> saved_logger_;
  std::unique_ptr<httptest::TestServer> http_;
  std::shared_ptr<PlgHttpWsServ> svc_;
  std::shared_ptr<ProjWsCltTestPlug> p_;
};

// With a single topic both clients subscribe to what both publish, so the receive monitor has to
// move as well as the send monitor.
TEST_F(WsCltLoadTest, ShortTestRunsAndStopsEveryClient) {
  // A test with its own "url" on a plug-in without one.
  auto err = p_->ReloadConf(Conf(R"({"do":{"url":")" + Url() +
                                 R"(","client-n":2,"topic-n":1,"data-n":8,"secs":1,"sleepms":20}})"));
  EXPECT_FALSE(err);
  EXPECT_EQ(p_->Shared()->start_n.load(), 2);
  // Stops the test on a timeout, because the counts below are final only when the threads have
  // ended.
  ASSERT_TRUE(p_->Shared()->threads.WaitFor(std::chrono::seconds(60)));
  EXPECT_EQ(p_->Shared()->stop_n.load(), 2);
  EXPECT_EQ(p_->Shared()->online_n.load(), 0);
  EXPECT_GT(p_->Shared()->monitor_send->CurrN.load(), 0);
  EXPECT_GT(p_->Shared()->monitor_recv->CurrN.load(), 0);

  httptest::ResponseRecorder w;
  auto r = httptest::NewRequest("GET", "/plug/load/status", "");
  p_->OnHttpStatus(NewPlgHttpRec(&w, r.get()));
  // "secs" 1 was kept as the duration and appears on the page as "1s".
  EXPECT_NE(w.Body.find("1s"), std::string::npos) << w.Body;
}

TEST_F(WsCltLoadTest, ParametersAndRefusals) {
  EXPECT_EQ(p_->ReloadConf(Conf(R"({"do":{"client-n":1}})")).Message(), "缺少url");
  EXPECT_NE(Do("action=1&client-n=1").find("\"code\":0"), std::string::npos);
  // The action answers code 0 even without a URL, so start_n is what shows that no client was
  // started.
  EXPECT_EQ(p_->Shared()->start_n.load(), 0);
  EXPECT_NE(Do("action=2").find("开始测试"), std::string::npos);  // help page

  // "client-n" 0 starts nothing; a topic count below 1 and a negative length
  // still give working publishers.
  p_->ReloadConf(Conf(R"({"url":")" + Url() + R"(","do":{"client-n":0}})"));
  EXPECT_EQ(p_->Shared()->start_n.load(), 0);
  // The request has no "url", so it runs against the one stored by the configuration just above.
  // The topic count 0 becomes 1 and the length -5 becomes 0.
  EXPECT_NE(Do("action=1&client-n=1&topic-n=0&data-n=-5&secs=1&sleepms=10").find("\"code\":0"),
            std::string::npos);
  EXPECT_EQ(p_->Shared()->start_n.load(), 1);
  ASSERT_TRUE(p_->Shared()->threads.WaitFor(std::chrono::seconds(60)));
  EXPECT_EQ(p_->Shared()->stop_n.load(), 1);
  // A plain number is not a value tree, so ReloadConf is not reached.
  EXPECT_EQ(p_->OnObjectNotify({}, utils::kObjectNotifyConfigure, rt::Any(1)).err.Message(),
            "非法的JSON配置");
}

// The monitors a configuration adds to the process's monitor centre leave it
// with the release.
TEST_F(WsCltLoadTest, ReleaseTakesItsMonitorsOutOfTheCentre) {
  // The centre is shared by the process, so the test compares with the count found here and not
  // with a fixed number.
  const int64_t before = utils::DefaultMonitorCenter().Count();
  // Without "do" no client starts; the configuration just adds the send and receive monitors,
  // hence the 2.
  p_->ReloadConf(Conf(R"({"url":")" + Url() + R"("})"));
  EXPECT_EQ(utils::DefaultMonitorCenter().Count(), before + 2);
  p_->OnObjectNotify({}, utils::kObjectNotifyRelease, {});
  EXPECT_EQ(utils::DefaultMonitorCenter().Count(), before);
}

}  // namespace
}  // namespace plgnet
