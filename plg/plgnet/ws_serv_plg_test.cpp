/*
 * Checks how the websocket plug-in takes, moves and gives up its pattern, with real connections
 * and with lookups in the process route table. A server over that table carries the websocket
 * dials, while plain status codes are asked in process. Routes and monitors live in process-wide
 * places, so the tests use patterns of their own and release what they publish.
 */
#include "plg/plgnet/ws_serv_plg.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "MyProj/PrjHttpWs/ws_test_util.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/utils/monitor.h"
#include "plg/plgnet/plgctrl_test_util.h"
#include "testsupport/httptest/recorder.h"
#include "testsupport/httptest/server.h"

namespace plgnet {
namespace {

using prjhttpws::testutil::Dial;
using prjhttpws::testutil::ReadFor;
using testutil::Conf;

class WsServPlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes sure the process table exists before the server takes it; a pattern configured without
    // one would only wait.
    gohttp::CheckDefaultGoHttpServeMux();
    http_ = std::make_unique<httptest::TestServer>(gohttp::DefaultGoHttpServeMux());
  }
  std::string Url(const std::string& pattern) const { return "ws://" + http_->Addr() + pattern; }
  static int GetCode(const std::string& target) {
    httptest::ResponseRecorder w;
    auto r = httptest::NewRequest("GET", target, "");
    gohttp::DefaultGoHttpServeMux()->ServeHTTP(w, *r);
    return w.Code;
  }
  // Waits for the answer with its count of 1, so the subscription is in force before the test goes
  // on and sends a message on the topic. An ASSERT in here leaves the helper, not the calling
  // test.
  static void Subscribe(const prjhttpws::WsConnPtr& c, const std::string& topic) {
    ASSERT_FALSE(
        c->WriteFrame(prjhttpws::kTextMessage,
                      R"({"__topic":"/cmd","cmd":"subscribe","channels":")" + topic + "\"}"));
    auto m = ReadFor(c);
    ASSERT_FALSE(m.err);
    EXPECT_NE(m.data.find("\"n\":1"), std::string::npos) << m.data;
  }
  std::unique_ptr<httptest::TestServer> http_;
};

TEST_F(WsServPlgTest, ConfiguresMovesAndReleases) {
  auto [obj, err] = CreatePlgHttpWsServFunc({rt::Any("wss-1")});
  auto p = std::dynamic_pointer_cast<PlgHttpWsServ>(obj);
  ASSERT_NE(p, nullptr);
  // Without "wsurl": the service exists, nothing is published.
  p->ReloadConf(Conf("{}"));
  ASSERT_NE(p->Service(), nullptr);
  EXPECT_EQ(p->WsUrl(), "");
  {
    httptest::ResponseRecorder w;
    auto r = httptest::NewRequest("GET", "/plug/wss-1/status", "");
    p->OnHttpStatus(NewPlgHttpRec(&w, r.get()));
    EXPECT_NE(w.Body.find("online"), std::string::npos);
  }

  p->ReloadConf(Conf(R"({"wsurl":"/wsp1"})"));
  auto a = Dial(Url("/wsp1"));
  auto b = Dial(Url("/wsp1"));
  Subscribe(a, "t");
  Subscribe(b, "t");

  // Moving the pattern: the old one answers 404, old connections relay on.
  p->ReloadConf(Conf(R"({"wsurl":"/wsp2"})"));
  EXPECT_EQ(GetCode("/wsp1"), 404);
  auto c = Dial(Url("/wsp2"));
  Subscribe(c, "t");
  // "" changes nothing.
  p->ReloadConf(Conf(R"({"wsurl":""})"));
  EXPECT_EQ(p->WsUrl(), "/wsp2");

  // Release withdraws the pattern; the open connections still relay.
  p->OnObjectNotify({}, utils::kObjectNotifyRelease, {});
  EXPECT_EQ(GetCode("/wsp2"), 404);
  // Connections a and b came in by /wsp1 and c by /wsp2, yet one message from a reaches all three,
  // the sender included: they share one service, whose relaying doesn't depend on a published
  // pattern.
  ASSERT_FALSE(a->WriteFrame(prjhttpws::kTextMessage, R"({"__topic":"t","v":1})"));
  for (const auto& conn : {a, b, c}) {
    auto m = ReadFor(conn);
    ASSERT_FALSE(m.err);
    EXPECT_NE(m.data.find("\"v\":1"), std::string::npos) << m.data;
  }
  for (const auto& conn : {a, b, c}) conn->Close();
  EXPECT_EQ(p->OnObjectNotify({}, utils::kObjectNotifyConfigure, rt::Any(1)).err.Message(),
            "非法的JSON配置");
}

// Items loaded and released again and again leave no monitor behind.
TEST_F(WsServPlgTest, ReleaseRemovesItsMonitors) {
  auto cycle = [](int i) {
    auto p = std::make_shared<PlgHttpWsServ>("wss-mon" + std::to_string(i));
    // No wsurl is needed here, since the first configuration makes the two monitors in any case.
    p->ReloadConf(Conf("{}"));
    p->OnObjectNotify({}, utils::kObjectNotifyRelease, {});
  };
  cycle(0);  // what the first service makes for the process stays
  // Counted after one warm-up cycle. If release left its two monitors behind, the 20 cycles would
  // add 40.
  const int64_t before = utils::DefaultMonitorCenter().Count();
  for (int i = 1; i <= 20; ++i) cycle(i);
  EXPECT_EQ(utils::DefaultMonitorCenter().Count(), before);
}

TEST_F(WsServPlgTest, TakenPatternStaysWithItsOwner) {
  auto first = std::make_shared<PlgHttpWsServ>("wss-2");
  first->ReloadConf(Conf(R"({"wsurl":"/wsdup"})"));
  auto second = std::make_shared<PlgHttpWsServ>("wss-3");
  second->ReloadConf(Conf(R"({"wsurl":"/wsdup"})"));
  // The second moves away and is released: the first keeps its pattern.
  second->ReloadConf(Conf(R"({"wsurl":"/wsdup2"})"));
  second->OnObjectNotify({}, utils::kObjectNotifyRelease, {});
  auto c = Dial(Url("/wsdup"));
  Subscribe(c, "x");
  c->Close();
  // A third that found the pattern taken takes it with the same "wsurl"
  // once the first has let go.
  auto third = std::make_shared<PlgHttpWsServ>("wss-4");
  // The first still holds the pattern, so this one only remembers it as its current wsurl. That
  // makes the second call below an unchanged value, which takes the retry branch in ReloadConf.
  third->ReloadConf(Conf(R"({"wsurl":"/wsdup"})"));
  auto mux = gohttp::DefaultGoHttpServeMux();
  EXPECT_EQ(mux->Match("/wsdup").handler, first->Service()->UpgradeHandler());
  first->OnObjectNotify({}, utils::kObjectNotifyRelease, {});
  third->ReloadConf(Conf(R"({"wsurl":"/wsdup"})"));
  EXPECT_EQ(mux->Match("/wsdup").handler, third->Service()->UpgradeHandler());
  third->OnObjectNotify({}, utils::kObjectNotifyRelease, {});
  EXPECT_EQ(mux->Match("/wsdup").handler, nullptr);
}

}  // namespace
}  // namespace plgnet
