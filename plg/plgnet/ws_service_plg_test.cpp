#include "plg/plgnet/ws_service_plg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MyProj/PrjHttpWs/ws_test_util.h"
#include "goutils/dnet/io_loops.h"
#include "goutils/gohttp/request_workers.h"
#include "goutils/gohttp/serve_mux.h"
#include "plg/plgbase/logger_test_util.h"
#include "plg/plgnet/plgctrl_test_util.h"
#include "testsupport/httptest/recorder.h"
#include "testsupport/httptest/server.h"
#include "testsupport/wait.h"

namespace plgnet {
namespace {

using prjhttpws::testutil::ReadFor;
using testutil::Conf;

wrapper::SuperValue Parse(const prjhttpws::WsMessage& m) {
  EXPECT_FALSE(m.err) << m.err.Message();
  auto [sv, err] = wrapper::NewSVFromBufCache(m.data, false);
  EXPECT_FALSE(err) << m.data;
  return sv;
}

class WsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_logger_ = utils::CurrILogger();
    logger_ = std::make_shared<plgbase::testutil::RecordingLogger>();
    utils::SetCurrILogger(logger_);
    gohttp::CheckDefaultGoHttpServeMux();
    http_ = std::make_unique<httptest::TestServer>(gohttp::DefaultGoHttpServeMux());
    p_ = std::dynamic_pointer_cast<PlgHttpWsService>(CreatePlgHttpWsServiceFunc({rt::Any("wsvc")}).obj);
    // The connection event: remember each connection by its session.
    p_->SubscribeChannel("/onconnected", rt::Any("test"),
                         [this](const rt::Any& sender, const std::string&, const rt::Any&,
                                const rt::Any& data, const rt::Any&, bool&) {
                           auto c = sender.As<IWsServiceConn>();
                           EXPECT_EQ(data.AsText(), "onconnect");
                           std::lock_guard lock(mu_);
                           conns_.push_back(c);
                           cv_.notify_all();
                           return true;
                         });
    if (send_workers_ > 0) p_->SetSendWorkersForTest(send_workers_);
    p_->ReloadConf(Conf(R"({"wsurl":"/wsvc-old","serviceurl":"/wsvc"})"));
  }
  void TearDown() override {
    p_->Close();
    http_.reset();
    utils::SetCurrILogger(saved_logger_);
  }
  // A client (no Origin header: every origin is accepted).
  prjhttpws::WsConnPtr Dial(const std::string& query = "") {
    auto d = prjhttpws::DialWebsocket("ws://" + http_->Addr() + "/wsvc" + query, "");
    EXPECT_FALSE(d.err) << d.err.Message();
    return d.conn;
  }
  std::shared_ptr<IWsServiceConn> WaitConn(size_t i) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return conns_.size() > i; });
    return conns_[i];
  }
  static void Write(const prjhttpws::WsConnPtr& c, const std::string& text) {
    ASSERT_FALSE(c->WriteFrame(prjhttpws::kTextMessage, text));
  }

  // Warnings of the plug-in holding the text.
  int Warnings(const std::string& text) const {
    int n = 0;
    for (const auto& r : logger_->Recs()) {
      n += r.type == "wsvc" && r.msg.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
  }

  int32_t send_workers_ = 0;  // the plug-in's own number when 0
  std::shared_ptr<utils::ILogger> saved_logger_;
  std::shared_ptr<plgbase::testutil::RecordingLogger> logger_;
  std::unique_ptr<httptest::TestServer> http_;
  std::shared_ptr<PlgHttpWsService> p_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<IWsServiceConn>> conns_;  // guarded by mu_
};

// The plug-in with two send workers, outnumbered by the peers of a test: a
// send task that waited on a peer would hold a worker, and those peers all
// of them.
constexpr int32_t kFewSendWorkers = 2;
class WsServiceFewWorkersTest : public WsServiceTest {
 protected:
  void SetUp() override {
    send_workers_ = kFewSendWorkers;
    WsServiceTest::SetUp();
  }
};

TEST_F(WsServiceTest, ProtocolWithLiveClients) {
  EXPECT_EQ(p_->ServiceUrl(), "/wsvc");  // "serviceurl" wins
  auto a = Dial();
  WaitConn(0);  // connection events may overlap: a's is first only once seen
  auto b = Dial("?channels=t1,%20t2");
  WaitConn(1);
  // The URL's channels are subscribed already: the same again adds none.
  Write(b, R"({"__topic":"/cmd","cmd":"subscribe","channels":"t1,t2"})");
  EXPECT_EQ(Parse(ReadFor(b)).AsInt64("n", -1), 0);

  Write(a, R"({"__topic":"/cmd","cmd":"subscribe","channels":"a, b,,a"})");
  auto r = Parse(ReadFor(a));
  EXPECT_EQ(r.AsInt64("n", -1), 2);
  EXPECT_EQ(r.StringByName("channels", ""), "a, b,,a");
  EXPECT_FALSE(r.StringByName("client-addr", "").empty());
  Write(a, R"({"__topic":"/cmd","cmd":"subscribe","channels":"a,b"})");
  EXPECT_EQ(Parse(ReadFor(a)).AsInt64("n", -1), 0);

  // b subscribed t1 and t2 through the URL; a frame from a reaches b only.
  Write(a, R"({"__topic":"t2","v":1})");
  auto got = ReadFor(b);
  EXPECT_EQ(Parse(got).AsInt64("v", 0), 1);
  EXPECT_NE(got.data.find('\n'), std::string::npos);  // indented

  // "__ECHO" back to the sender only; not JSON and binary: kept open.
  Write(b, "not json");
  ASSERT_FALSE(b->WriteFrame(prjhttpws::kBinaryMessage, "{}"));
  Write(b, R"({"__topic":"__ECHO","k":"x"})");
  EXPECT_EQ(Parse(ReadFor(b)).StringByName("k", ""), "x");

  // A plug-in hears frames without a topic under "unkown".
  std::promise<std::string> unknown;
  p_->SubscribeChannel("unkown", rt::Any("test-unkown"),
                       [&unknown](const rt::Any& sender, const std::string&, const rt::Any&,
                                  const rt::Any& data, const rt::Any&, bool&) {
                         EXPECT_NE(sender.As<IWsServiceConn>(), nullptr);
                         unknown.set_value(wrapper::SuperValue::FromAny(data).StringByName("q", ""));
                         return true;
                       });
  Write(a, R"({"q":"z"})");
  auto fut = unknown.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(fut.get(), "z");

  // SendKVs on a topic and on one session; DispatchData of a text sends nothing.
  EXPECT_FALSE(p_->DispatchData("a", rt::Any(), rt::Any("text"), rt::Any()));
  p_->SendKVs("a", {rt::Any("a"), rt::Any(1)});
  got = ReadFor(a);
  EXPECT_EQ(Parse(got).StringByName("__topic", ""), "a");
  EXPECT_LT(got.data.find("__topic"), got.data.find("\"a\""));
  auto bconn = WaitConn(1);
  p_->SendKVs(bconn->GetSessionID(), {rt::Any("only"), rt::Any("b")});
  EXPECT_EQ(Parse(ReadFor(b)).StringByName("only", ""), "b");

  // Unsubscribe.
  Write(a, R"({"__topic":"/cmd","cmd":"unsubscribe","channels":"a,zz"})");
  r = Parse(ReadFor(a));
  EXPECT_EQ(r.AsInt64("n", -1), 1);
  EXPECT_EQ(r.StringByName("client-addr", "none"), "none");
}

TEST_F(WsServiceTest, ConnectionEventAnswersAndCuts) {
  auto a = Dial();
  auto ca = WaitConn(0);
  EXPECT_NE(ca->Request(), nullptr);
  EXPECT_EQ(ca->SendKVS({}).Message(), "没有需要发送的数据");
  EXPECT_EQ(ca->SendV(rt::Any(int64_t{5})).Message(), "未知的发送数据:5");
  ASSERT_FALSE(ca->SendKVS({rt::Any("hello"), rt::Any(1)}));
  EXPECT_EQ(Parse(ReadFor(a)).AsInt64("hello", 0), 1);
  ca->RequestDis();
  // The connection ends (the refusal frame may come first).
  for (;;) {
    auto m = ReadFor(a);
    if (m.err) break;
  }
}

TEST_F(WsServiceTest, ManyPublishersOnOneTopicAllDelivered) {
  constexpr int kClients = 4;
  constexpr int kFrames = 50;
  std::vector<prjhttpws::WsConnPtr> cs;
  for (int i = 0; i < kClients; i++) {
    cs.push_back(Dial());
    Write(cs.back(), R"({"__topic":"/cmd","cmd":"subscribe","channels":"all"})");
    EXPECT_EQ(Parse(ReadFor(cs.back())).AsInt64("n", -1), 1);
  }
  std::vector<std::thread> ts;
  for (int i = 0; i < kClients; i++) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < kFrames; k++) {
        Write(cs[i], rt::Sprintf(R"({"__topic":"all","from":%d,"k":%d})", i, k));
      }
    });
  }
  for (auto& t : ts) t.join();
  // Every client gets every frame, each sender's in order.
  for (int i = 0; i < kClients; i++) {
    std::map<int64_t, int64_t> next;
    for (int n = 0; n < kClients * kFrames; n++) {
      auto sv = Parse(ReadFor(cs[i]));
      const int64_t from = sv.AsInt64("from", -1);
      EXPECT_EQ(sv.AsInt64("k", -1), next[from]++) << "client " << i << " from " << from;
    }
  }
}

TEST_F(WsServiceFewWorkersTest,
       SubscribersThatStopReadingAreClosedWithTheReasonAndOthersGetEverythingInOrder) {
  // The reader's connection keeps the production limits.
  auto reader = Dial("?channels=big");
  WaitConn(0);
  // Subscribers that never read, with receive buffers that take almost
  // nothing in; three times as many as the send workers.
  constexpr int kIdle = 3 * kFewSendWorkers;
  std::vector<std::unique_ptr<prjhttpws::testutil::RawWsClient>> idle;
  {
    prjhttpws::testutil::WriteLimitsScope limits({size_t{256} << 10, 8192, 600 * rt::kSecond});
    for (int i = 0; i < kIdle; ++i) {
      idle.push_back(std::make_unique<prjhttpws::testutil::RawWsClient>(
          http_->Addr(), "/wsvc?channels=idle,big", 4096));
      WaitConn(i + 1);
    }
  }
  // 20 MiB of trees for the non-readers alone, then 20 MiB for everyone,
  // each tree written once for all its subscribers: each far past what the
  // socket buffers of a non-reader take. The reader's deliveries come
  // behind the non-readers' in the workers' queue.
  const std::string pad(64 << 10, 'p');
  for (int i = 0; i < 320; ++i) p_->SendKVs("idle", {rt::Any("pad"), rt::Any(pad)});
  for (int i = 0; i < 320; ++i)
    p_->SendKVs("big", {rt::Any("i"), rt::Any(i), rt::Any("pad"), rt::Any(pad)});
  for (int i = 0; i < 320; ++i) {
    auto m = ReadFor(reader);
    ASSERT_FALSE(m.err) << i << ": " << m.err.Message();
    ASSERT_EQ(Parse(m).AsInt64("i", -1), i);
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return p_->Online() == 1; }));
  EXPECT_TRUE(
      testsupport::WaitUntil([&] { return Warnings("发送失败,关闭连接:发送队列已满") == kIdle; }));
  p_->SendKVs("big", {rt::Any("i"), rt::Any(-7)});
  EXPECT_EQ(Parse(ReadFor(reader)).AsInt64("i", 0), -7);
}

TEST_F(WsServiceTest, ADispatchedTreeIsWrittenOnceForAllItsSubscribers) {
  // Subscribers whose connections keep the frames handed to them.
  std::vector<std::shared_ptr<prjhttpws::testutil::RecordingWsConn>> rec;
  std::vector<std::shared_ptr<WsServiceConn>> subs;
  for (int i = 0; i < 4; ++i) {
    rec.push_back(std::make_shared<prjhttpws::testutil::RecordingWsConn>());
    subs.push_back(std::make_shared<WsServiceConn>(p_, rec.back(), nullptr));
    ASSERT_EQ(subs.back()->SubscribleChannel("s"), 1);
  }
  auto client = Dial();
  WaitConn(0);
  const std::string pad(64 << 10, 'p');
  struct Case {
    const char* name;
    std::function<void()> dispatch;
  };
  const Case cases[] = {
      {"SendKVs",
       [&] {
         p_->SendKVs("s", {rt::Any("pad"), rt::Any(pad)});
       }},
      {"a client's frame", [&] { Write(client, R"({"__topic":"s","pad":")" + pad + "\"}"); }},
  };
  size_t n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.dispatch();
    ++n;
    for (const auto& r : rec) ASSERT_TRUE(testsupport::WaitUntil([&] { return r->Count() == n; }));
    const prjhttpws::FrameBytes first = rec[0]->Bytes()[n - 1];
    EXPECT_GT(first->size(), pad.size());
    for (const auto& r : rec)
      EXPECT_EQ(r->Bytes()[n - 1].get(), first.get()) << "a copy per subscriber";
  }
  for (const auto& c : subs) c->UnsubscribleChannel("s");
  for (const auto& r : rec) r->Complete({});
}

TEST_F(WsServiceTest, AFailedWriteIsLoggedOnceForItsConnection) {
  struct Case {
    const char* name;
    rt::Error err;
    const char* warning;
  };
  const Case cases[] = {
      {"reset", rt::Error::New("connection reset by peer"),
       "发送Websocket数据异常:connection reset by peer"},
      {"bound", prjhttpws::ErrSendQueueFull(), "]发送失败,关闭连接:发送队列已满"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto rec = std::make_shared<prjhttpws::testutil::RecordingWsConn>();
    auto conn = std::make_shared<WsServiceConn>(p_, rec, nullptr);
    for (int i = 0; i < 50; ++i) ASSERT_FALSE(conn->SendV(rt::Any("frame " + std::to_string(i))));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return rec->Count() == 50; }));
    // The write of the first frame fails; the connection fails the frames
    // queued behind it with the same error.
    rec->Complete(tc.err);
    // Every warning those failures posted has been written.
    auto hooks = dnet::HookWorkers();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return hooks->Queued() == 0 && hooks->Busy() == 0; }));
    EXPECT_EQ(Warnings(tc.warning), 1);
  }
}

TEST_F(WsServiceTest, ReleaseWithdrawsAndCloses) {
  auto a = Dial();
  WaitConn(0);
  p_->Close();
  auto m = ReadFor(a);
  EXPECT_TRUE(m.err);
  httptest::ResponseRecorder w;
  auto r = httptest::NewRequest("GET", "/wsvc", "");
  gohttp::DefaultGoHttpServeMux()->ServeHTTP(w, *r);
  EXPECT_EQ(w.Code, 404);
}

}  // namespace
}  // namespace plgnet
