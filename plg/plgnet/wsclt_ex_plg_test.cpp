/*
 * Exercises the bridge over real websocket connections to a local test server, where a
 * PlgHttpWsServ plays the remote service. The fixture starts the plug-in without a url, so each
 * test decides when its client comes into being. Local subscribers record deliveries in a list
 * shared with the hub's tasks, and plain clients dialled to the same service act as the outside
 * world. Since delivery and reconnection are asynchronous, the tests poll or flush before checking
 * results.
 */
#include "plg/plgnet/wsclt_ex_plg.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MyProj/PrjHttpWs/ws_test_util.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/utils/multi_group_task.h"
#include "plg/plgbase/logger_test_util.h"
#include "plg/plgnet/plgctrl_test_util.h"
#include "plg/plgnet/ws_serv_plg.h"
#include "testsupport/httptest/recorder.h"
#include "testsupport/httptest/server.h"
#include "testsupport/wait.h"

namespace plgnet {
namespace {

using prjhttpws::testutil::ReadFor;
using testutil::Conf;

using testsupport::WaitUntil;

// One delivery as a local subscriber saw it; the defaults stand for nothing heard.
struct Heard {
  std::string data;
  bool tree = false;
  bool sender_is_client = false;
  bool tag_is_plug = false;
};

class WsCltExTest : public ::testing::Test {
 protected:
  // The current logger is saved before it is replaced, because TearDown has to put it back for
  // other tests.
  void SetUp() override {
    saved_logger_ = utils::CurrILogger();
    utils::SetCurrILogger(std::make_shared<plgbase::testutil::RecordingLogger>());
    gohttp::CheckDefaultGoHttpServeMux();
    http_ = std::make_unique<httptest::TestServer>(gohttp::DefaultGoHttpServeMux());
    svc_ = std::make_shared<PlgHttpWsServ>("remote");
    svc_->ReloadConf(Conf(R"({"wsurl":"/wsx1"})"));
    p_ = NewProjWsCltExPlug("wsx");
  }
  // The plug-in goes first, so its client stops while the service still exists and does not start
  // redialling. The logger is restored last, so shutdown messages still reach the recorder.
  void TearDown() override {
    p_->OnObjectNotify({}, utils::kObjectNotifyRelease, {});
    svc_->OnObjectNotify({}, utils::kObjectNotifyRelease, {});
    http_.reset();
    utils::SetCurrILogger(saved_logger_);
  }
  std::string Url(const std::string& path) const { return "ws://" + http_->Addr() + path; }
  // A local subscriber recording what it hears.
  void Listen(const std::string& channel) {
    // The subscriber's identity is derived from the channel, "local-b" for "b", so the listeners
    // of one test stay distinct.
    p_->SubscribeChannel(channel, rt::Any("local-" + channel),
                         [this](const rt::Any& sender, const std::string&, const rt::Any&, const rt::Any& data,
                                const rt::Any& tag, bool&) {
                           Heard h;
                           if (auto sv = wrapper::SuperValue::FromAny(data)) {
                             h.tree = true;
                             h.data = sv.AsJSONBytesEx(false, false);
                           } else {
                             // Data that is neither a tree nor a text is recorded as "?", which
                             // fails a comparison with the expected text.
                             h.data = data.IsText() ? data.AsText() : "?";
                           }
                           h.sender_is_client = sender.As<prjhttpws::WsHttpClt>() != nullptr;
                           h.tag_is_plug = tag.AsObject() == p_;
                           // The callback runs on the hub's tasks while the test thread reads the
                           // list.
                           std::lock_guard lock(mu_);
                           heard_.push_back(h);
                           return true;
                         });
  }
  size_t HeardCount() {
    std::lock_guard lock(mu_);
    return heard_.size();
  }
  // Publishes from a plain client on the remote service until a local
  // subscriber has heard it (the forwarded subscription travels meanwhile).
  Heard PublishUntilHeard(const std::string& path, const std::string& frame) {
    auto c = prjhttpws::testutil::Dial(Url(path));
    // The baseline is taken before the first send, so only a new delivery ends the wait. The frame
    // is repeated about every 200 ms, because one sent before the subscription reaches the service
    // is lost. The same frame may therefore be heard more than once: compare contents, not counts.
    const size_t before = HeardCount();
    EXPECT_TRUE(WaitUntil([&] {
      (void)c->WriteFrame(prjhttpws::kTextMessage, frame);
      return WaitUntil([&] { return HeardCount() > before; }, std::chrono::milliseconds(200));
    })) << frame;
    c->Close();
    std::lock_guard lock(mu_);
    return heard_.empty() ? Heard{} : heard_.back();
  }
  // Waits up to 30 seconds for the group SendKVs posts to, after which the error counter and last
  // warning are settled.
  void Flush() {
    EXPECT_TRUE(utils::DefaultWorkers().WaitForFuncDone(rt::Any(std::static_pointer_cast<rt::Object>(p_)),
                                                        30 * rt::kSecond, [] {}));
  }
  std::string Status() {
    httptest::ResponseRecorder w;
    auto r = httptest::NewRequest("GET", "/plug/wsx/status", "");
    // Calls the handler directly, so the request path plays no part in routing.
    p_->OnHttpStatus(NewPlgHttpRec(&w, r.get()));
    return w.Body;
  }

  std::shared_ptr<utils::ILogger> saved_logger_;
  std::unique_ptr<httptest::TestServer> http_;
  std::shared_ptr<PlgHttpWsServ> svc_;
  std::shared_ptr<ProjWsCltExPlug> p_;
  std::mutex mu_;
  std::vector<Heard> heard_;  // guarded by mu_
};

TEST_F(WsCltExTest, BridgesBothWays) {
  // Before any "url": a publication fails and is counted.
  p_->ReloadConf(Conf(R"({"wssubtag":1})"));
  p_->SendKVs("x", {rt::Any("k"), rt::Any(1)});
  Flush();
  EXPECT_EQ(p_->PubErrN(), 1);
  EXPECT_NE(p_->LastWarn().find("推送异常:WS连接尚未进行创建"), std::string::npos) << p_->LastWarn();

  p_->ReloadConf(Conf(R"({"url":")" + Url("/wsx1") + "\"}"));
  ASSERT_TRUE(WaitUntil([&] { return p_->Client()->IsConnected(); }));
  Listen("b");
  Listen("*");  // never forwarded
  // The list puts a comma after each topic, so "b," means exactly one.
  EXPECT_EQ(p_->Client()->GetSubscribleTopics(), "b,");

  // With "__msg" present the subscriber gets its bare value; the next frame has none and arrives
  // as the tree without "__topic".
  Heard h = PublishUntilHeard("/wsx1", R"({"__topic":"b","__msg":"x"})");
  EXPECT_FALSE(h.tree);
  EXPECT_EQ(h.data, "x");
  EXPECT_TRUE(h.sender_is_client);
  EXPECT_TRUE(h.tag_is_plug);
  h = PublishUntilHeard("/wsx1", R"({"__topic":"b","v":1})");
  EXPECT_TRUE(h.tree);
  EXPECT_EQ(h.data, R"({"v":1})");

  // Outward: a plain client subscribed to "c" gets SendKVs and DispatchData.
  auto sub = prjhttpws::testutil::Dial(Url("/wsx1"));
  ASSERT_FALSE(sub->WriteFrame(prjhttpws::kTextMessage, R"({"__topic":"/cmd","cmd":"subscribe","channels":"c"})"));
  // Waiting for the reply to the command ensures the subscription is in place before anything is
  // published on "c"; otherwise the message could be missed.
  ASSERT_FALSE(ReadFor(sub).err);
  p_->SendKVs("c", {rt::Any("k"), rt::Any(1)});
  auto m = ReadFor(sub);
  auto [sv, err] = wrapper::NewSVFromBufCache(m.data, false);
  ASSERT_FALSE(err) << m.data;
  EXPECT_EQ(sv.AsInt64("k", 0), 1);
  EXPECT_EQ(sv.StringByName("__topic", ""), "c");
  // A single tree is published as it stands, not as name and value pairs.
  p_->DispatchData("c", rt::Any(), Conf(R"({"v":2})").AsAny(), rt::Any());
  EXPECT_EQ(wrapper::NewSVFromBufCache(ReadFor(sub).data, false).sv.AsInt64("v", 0), 2);
  sub->Close();

  // The action cuts the connection; the client dials again at once.
  httptest::ResponseRecorder w;
  auto r = httptest::NewRequest("GET", "/plug/wsx/do?action=1", "");
  p_->OnHttpDo(NewPlgHttpRec(&w, r.get()));
  EXPECT_NE(w.Body.find("\"code\":0"), std::string::npos) << w.Body;
  // IsConnected alone could still be reporting the old connection; a count of 2 proves that a
  // second one was made.
  ASSERT_TRUE(WaitUntil([&] { return p_->ConnN() >= 2 && p_->Client()->IsConnected(); }));
  EXPECT_NE(Status().find("HttpDo请求断线!"), std::string::npos);

  // A new "url" keeps the topics: the new service relays "b" too.
  auto svc2 = std::make_shared<PlgHttpWsServ>("remote2");
  svc2->ReloadConf(Conf(R"({"wsurl":"/wsx2"})"));
  p_->ReloadConf(Conf(R"({"url":")" + Url("/wsx2") + "\"}"));
  // Nothing subscribes to "b" again here, so hearing "y" shows that the client carried its topics
  // over to the new address.
  h = PublishUntilHeard("/wsx2", R"({"__topic":"b","__msg":"y"})");
  EXPECT_EQ(h.data, "y");
  // TearDown does not know this second service, so it is released here.
  svc2->OnObjectNotify({}, utils::kObjectNotifyRelease, {});
}

TEST_F(WsCltExTest, SubscriptionsFollowLocalCounts) {
  // Made before the client: stays local.
  Listen("early");
  p_->ReloadConf(Conf(R"({"url":")" + Url("/wsx1") + "\"}"));
  // Creating the client does not replay subscriptions the hub already holds.
  EXPECT_EQ(p_->Client()->GetSubscribleTopics(), "");
  // Two local subscribers of "a": one topic; the last one leaving removes it.
  p_->SubscribeChannel("a", rt::Any("s1"), [](auto&&...) { return true; });
  p_->SubscribeChannel("a", rt::Any("s2"), [](auto&&...) { return true; });
  // The local count for "a" runs 1, 2, 1, 0, and the remote topic disappears only at 0.
  EXPECT_EQ(p_->Client()->GetSubscribleTopics(), "a,");
  EXPECT_TRUE(p_->UnsubscribeChannel("a", rt::Any("s1")));
  EXPECT_EQ(p_->Client()->GetSubscribleTopics(), "a,");
  EXPECT_TRUE(p_->UnsubscribeChannel("a", rt::Any("s2")));
  EXPECT_EQ(p_->Client()->GetSubscribleTopics(), "");
  // "wssubtag" 0: not forwarded.
  p_->ReloadConf(Conf(R"({"wssubtag":0})"));
  // The subscription still exists in the local hub; the hook just returns before reaching the
  // client.
  p_->SubscribeChannel("z", rt::Any("s3"), [](auto&&...) { return true; });
  EXPECT_EQ(p_->Client()->GetSubscribleTopics(), "");
  EXPECT_EQ(p_->OnObjectNotify({}, utils::kObjectNotifyConfigure, rt::Any(1)).err.Message(),
            "非法的JSON配置");
}

}  // namespace
}  // namespace plgnet
