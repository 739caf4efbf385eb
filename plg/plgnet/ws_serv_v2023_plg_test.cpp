#include "plg/plgnet/ws_serv_v2023_plg.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "MyProj/PrjHttpWs/ws_test_util.h"
#include "goutils/gohttp/serve_mux.h"
#include "plg/plgbase/logger_test_util.h"
#include "plg/plgbase/plg_msg_list.h"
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

class WsV2023Test : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_logger_ = utils::CurrILogger();
    utils::SetCurrILogger(std::make_shared<plgbase::testutil::RecordingLogger>());
    gohttp::CheckDefaultGoHttpServeMux();
    http_ = std::make_unique<httptest::TestServer>(gohttp::DefaultGoHttpServeMux());
    p_ = std::dynamic_pointer_cast<PlgHttpWsServV2023>(CreatePlgHttpWsServV2023Func({rt::Any("ws1")}).obj);
    if (send_workers_ > 0) p_->SetSendWorkersForTest(send_workers_);
    p_->ReloadConf(Conf(R"({"serviceurl":"/ws23"})"));
  }
  void TearDown() override {
    p_->Close();
    http_.reset();
    utils::SetCurrILogger(saved_logger_);
  }
  prjhttpws::WsConnPtr Dial(const std::string& origin = "") {
    auto d = prjhttpws::DialWebsocket("ws://" + http_->Addr() + "/ws23", origin);
    EXPECT_FALSE(d.err) << d.err.Message();
    return d.conn;
  }
  static wrapper::SuperValue Command(const prjhttpws::WsConnPtr& c, const std::string& cmd,
                                     const std::string& channels) {
    EXPECT_FALSE(c->WriteFrame(prjhttpws::kTextMessage, R"({"__topic":"/cmd","cmd":")" + cmd +
                                                            R"(","channels":")" + channels + "\"}"));
    return Parse(ReadFor(c));
  }
  // Publishes and answers the acknowledgement's "n".
  static int64_t Publish(const prjhttpws::WsConnPtr& c, const std::string& topic, int v) {
    EXPECT_FALSE(c->WriteFrame(prjhttpws::kTextMessage,
                               rt::Sprintf(R"({"__topic":"%s","v":%d})", topic, v)));
    auto ack = Parse(ReadFor(c));
    EXPECT_EQ(ack.StringByName("topic", "?"), topic);
    EXPECT_EQ(ack.AsInt64("code", -1), 0);
    return ack.AsInt64("n", -1);
  }

  int32_t send_workers_ = 0;  // the plug-in's own number when 0
  std::shared_ptr<utils::ILogger> saved_logger_;
  std::unique_ptr<httptest::TestServer> http_;
  std::shared_ptr<PlgHttpWsServV2023> p_;
};

// The plug-in with two send workers, outnumbered by the peers of a test: a
// send task that waited on a peer would hold a worker, and those peers all
// of them.
constexpr int32_t kFewSendWorkers = 2;
class WsV2023FewWorkersTest : public WsV2023Test {
 protected:
  void SetUp() override {
    send_workers_ = kFewSendWorkers;
    WsV2023Test::SetUp();
  }
};

TEST_F(WsV2023Test, FiltersAcknowledgementsAndCommands) {
  auto pub = Dial("http://pub.example");
  auto plus = Dial();
  auto hash = Dial();

  auto r = Command(plus, "subscribe", "a/+, b,,a/+");
  EXPECT_EQ(r.AsInt64("n", -1), 4);
  EXPECT_EQ(r.StringByName("cmd", ""), "subscribe");
  EXPECT_EQ(r.StringByName("client-addr", "?"), "");  // no Origin
  EXPECT_EQ(Command(hash, "subscribe", "a/#").AsInt64("n", -1), 1);
  EXPECT_EQ(Command(pub, "subscribe", "").StringByName("client-addr", ""), "http://pub.example");

  // a/b reaches both filters, a/b/c only a/#; no subscriber: n 0.
  EXPECT_EQ(Publish(pub, "a/b", 1), 2);
  EXPECT_EQ(Publish(pub, "a/b/c", 2), 1);
  EXPECT_EQ(Publish(pub, "t", 3), 0);
  EXPECT_EQ(Parse(ReadFor(plus)).AsInt64("v", 0), 1);
  EXPECT_EQ(Parse(ReadFor(hash)).AsInt64("v", 0), 1);
  auto m = ReadFor(hash);
  EXPECT_EQ(Parse(m).AsInt64("v", 0), 2);
  EXPECT_EQ(Parse(m).StringByName("__topic", ""), "a/b/c");

  // Unsubscribe and subscribe again delivers again.
  r = Command(plus, "unsubscribe", "a/+,zz");
  EXPECT_EQ(r.AsInt64("n", -1), 1);
  EXPECT_EQ(Publish(pub, "a/x", 4), 1);
  EXPECT_EQ(Command(plus, "subscribe", "a/+").AsInt64("n", -1), 1);
  EXPECT_EQ(Publish(pub, "a/x", 5), 2);
  EXPECT_EQ(Parse(ReadFor(plus)).AsInt64("v", 0), 5);

  // "__ECHO" comes back byte for byte; SendKVs of a text goes unchanged.
  const std::string echo = R"({"__topic":"__ECHO",  "k":1})";
  ASSERT_FALSE(plus->WriteFrame(prjhttpws::kTextMessage, echo));
  EXPECT_EQ(ReadFor(plus).data, echo);
  p_->SendKVs("b", {rt::Any("plain text")});
  EXPECT_EQ(ReadFor(plus).data, "plain text");

  // Plug-in subscribers hear client publications with the topic as channel.
  std::promise<std::string> heard;
  p_->SubscribeChannel("z/#", rt::Any("plug"),
                       [&heard](const rt::Any&, const std::string& ch, const rt::Any&, const rt::Any& data,
                                const rt::Any&, bool&) {
                         heard.set_value(ch + "|" + wrapper::NewSVFromBufCache(data.AsText(), false)
                                                        .sv.StringByName("__topic", ""));
                         return true;
                       });
  EXPECT_EQ(Publish(pub, "z/1", 6), 1);
  auto f = heard.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(f.get(), "z/1|z/1");
  EXPECT_TRUE(p_->UnsubscribeChannel("z/#", rt::Any("plug")));

  // Subscriber identifiers: the plug-in's identifier and the connection
  // number (connections are numbered as their handshakes finish).
  int plus_held = 0, hash_held = 0;
  for (const char* id : {"ws11", "ws12", "ws13"}) {
    plus_held += p_->Hub()->UnsubEx(id, "a/+").changed ? 1 : 0;
    hash_held += p_->Hub()->UnsubEx(id, "a/#").changed ? 1 : 0;
  }
  EXPECT_EQ(plus_held, 1);
  EXPECT_EQ(hash_held, 1);
}

TEST_F(WsV2023Test, NonJSONClosesThatConnectionOnly) {
  auto bad = Dial();
  auto good = Dial();
  auto sub = Dial();
  Command(sub, "subscribe", "x");
  ASSERT_FALSE(bad->WriteFrame(prjhttpws::kTextMessage, "not json"));
  EXPECT_TRUE(ReadFor(bad).err);
  EXPECT_EQ(Publish(good, "x", 1), 1);
  EXPECT_EQ(Parse(ReadFor(sub)).AsInt64("v", 0), 1);
}

// Message-list lines holding the text.
int MsgListCount(PlgHttpWsServV2023& p, const std::string& text) {
  auto q = Conf(R"({"type":98})");
  auto ref = p.DoStatusRequestRequest({q.AsAny()}).As<plgbase::MsgListRef>();
  int n = 0;
  if (ref == nullptr) return 0;
  ref->list->Range([&](const rt::Args& e) {
    if (!e.empty() && e[0].IsText() && e[0].AsText().find(text) != std::string::npos) ++n;
    return true;
  });
  return n;
}

TEST_F(WsV2023FewWorkersTest,
       SubscribersThatStopReadingAreClosedWithTheReasonAndOthersGetEverythingInOrder) {
  struct Case {
    const char* name;
    prjhttpws::WriteLimits limits;
    const char* reason;
  };
  const Case cases[] = {
      {"bound", {size_t{256} << 10, 8192, 600 * rt::kSecond}, "发送队列已满"},
      {"deadline", {size_t{1} << 30, 8192, 3 * rt::kSecond}, "发送超时"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The reader's connection keeps the production limits.
    auto reader = Dial();
    Command(reader, "subscribe", "big/#,v/#");
    // Subscribers that read their subscription's reply, then stop reading,
    // with receive buffers that take almost nothing in; three times as many
    // as the send workers.
    constexpr int kIdle = 3 * kFewSendWorkers;
    std::vector<std::unique_ptr<prjhttpws::testutil::RawWsClient>> idle;
    {
      prjhttpws::testutil::WriteLimitsScope limits(tc.limits);
      for (int i = 0; i < kIdle; ++i) {
        idle.push_back(
            std::make_unique<prjhttpws::testutil::RawWsClient>(http_->Addr(), "/ws23", 4096));
        idle.back()->Write(R"({"__topic":"/cmd","cmd":"subscribe","channels":"idle/#,big/#"})");
        boost::system::error_code ec;
        ASSERT_NE(idle.back()->Read(ec).find("\"n\""), std::string::npos) << ec.message();
      }
    }
    const int before = MsgListCount(*p_, "发送失败,关闭连接:");
    // 20 MiB for the non-readers alone, then 20 MiB for everyone: each far
    // past what the socket buffers of a non-reader take. The reader's
    // deliveries come behind the non-readers' in the workers' queue.
    const std::string pad(64 << 10, 'p');
    for (int i = 0; i < 320; ++i) p_->SendKVs("idle/x", {rt::Any(pad)});
    for (int i = 0; i < 320; ++i) p_->SendKVs("big/x", {rt::Any(std::to_string(i) + ":" + pad)});
    p_->SendKVs("v/x", {rt::Any("v")});
    for (int i = 0; i < 320; ++i) {
      auto m = ReadFor(reader);
      ASSERT_FALSE(m.err) << i << ": " << m.err.Message();
      ASSERT_EQ(m.data.substr(0, std::to_string(i).size() + 1), std::to_string(i) + ":");
    }
    EXPECT_EQ(ReadFor(reader).data, "v");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return p_->Online() == 1; }));
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return MsgListCount(*p_, std::string("发送失败,关闭连接:") + tc.reason) == kIdle; }));
    EXPECT_EQ(MsgListCount(*p_, "发送失败,关闭连接:"), before + kIdle);

    reader->Close();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return p_->Online() == 0; }));
  }
}

TEST_F(WsV2023Test, EchoesNeverReadCloseTheConnectionOncePastTheBound) {
  constexpr size_t kBound = size_t{1} << 20;
  prjhttpws::testutil::WriteLimitsScope limits({kBound, 8192, 600 * rt::kSecond});
  prjhttpws::testutil::RawWsClient flood(http_->Addr(), "/ws23", 4096);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return p_->Online() == 1; }));
  const auto conns = p_->ConnsForTest();
  ASSERT_EQ(conns.size(), 1u);
  const prjhttpws::WsConnPtr server = conns[0];
  // 16 MiB of echoes, none read: the server closes the connection, after
  // which the writes fail.
  const std::string frame = R"({"__topic":"__ECHO","d":")" + std::string(256 << 10, 'e') + "\"}";
  for (int i = 0; i < 64 && flood.TryWrite(frame); ++i) {
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return p_->Online() == 0; }));
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return MsgListCount(*p_, "发送失败,关闭连接:发送队列已满") == 1; }));
  // What waited on the connection never passed the bound; the echo that
  // was refused found it nearly full.
  EXPECT_LE(server->PeakQueuedBytes(), kBound);
  EXPECT_GT(server->PeakQueuedBytes(), kBound - frame.size());
  // The other connections are served.
  auto c = Dial();
  EXPECT_EQ(Command(c, "subscribe", "a").AsInt64("n", -1), 1);
}

TEST_F(WsV2023Test, StatusAndRelease) {
  EXPECT_EQ(p_->DoStatusRequestRequest({}).AsError().Message(), "非法的参数");
  auto q = Conf(R"({"type":"98"})");
  EXPECT_NE(p_->DoStatusRequestRequest({q.AsAny()}).As<plgbase::MsgListRef>(), nullptr);
  q = Conf(R"({"type":"99"})");
  EXPECT_FALSE(wrapper::SuperValue::FromAny(p_->DoStatusRequestRequest({q.AsAny()}))
                   .StringByName("now", "")
                   .empty());
  auto page = p_->DoStatusRequestRequest({rt::Any("x")});
  EXPECT_NE(page.AsBytes().find("status?type=1&n=100&searchval="), std::string::npos);

  auto c = Dial();
  Command(c, "subscribe", "x");
  p_->Close();
  EXPECT_TRUE(ReadFor(c).err);  // closed at release
  httptest::ResponseRecorder w;
  auto r = httptest::NewRequest("GET", "/ws23", "");
  gohttp::DefaultGoHttpServeMux()->ServeHTTP(w, *r);
  EXPECT_EQ(w.Code, 404);
}

}  // namespace
}  // namespace plgnet
