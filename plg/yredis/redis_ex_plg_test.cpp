/*
 * Drives a loaded "yredis.ex" plug-in against a running Redis server, with a second, direct client
 * watching from outside what is published and which subscriptions the server holds. The fixture
 * gives each test its own plug-in id and channel name and unloads the plug-in afterwards.
 * Connecting and the server side of subscriptions run as queued tasks, so the tests call Drain
 * before they judge that state. Effects that cross the network or another thread are polled or
 * waited for instead. The last test starts a server of its own because it cuts connections there.
 */
#include "plg/yredis/redis_ex_plg.h"

#include <gtest/gtest.h>

#include "plg/yredis/yredis_test_util.h"
#include "testsupport/redis_server.h"

namespace yredis {
namespace {

using namespace testutil;
using namespace std::chrono_literals;

// One local subscriber's view: what it was handed, in order.
struct Listener {
  std::shared_ptr<Capture> cap = std::make_shared<Capture>();
  utils::SubscribeCallBack Cb() {
    // The callback holds its own reference to the Capture, so a delivery that arrives after the
    // Listener has gone out of scope still has a valid target.
    auto c = cap;
    return [c](const rt::Any& sender, const std::string& channel, const rt::Any&,
               const rt::Any& data, const rt::Any& tag, bool&) {
      (void)c->DispatchData(channel, sender, data, tag);
      return true;
    };
  }
};

class ExTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUB_NEED_SERVICE(!testsupport::RedisAddr().empty(), "Redis");
    addr_ = testsupport::RedisAddr();
    id_ = testsupport::UniqueName("ex");
    ch_ = testsupport::UniqueName("exch");
    direct_ = Direct(addr_);
  }
  void TearDown() override {
    // The id is empty if SetUp ended before naming it, and after AReleasedPlugInIsFreed, which
    // unloads the plug-in itself.
    if (!id_.empty()) Unload(id_);
  }
  std::shared_ptr<PlgExRedis> LoadEx(const std::string& extra) {
    // `extra` is spliced in behind the address's closing quote, so it must be empty or start with
    // a comma: `,"usecache":"true"` gives `{"addr":"...","usecache":"true"}`.
    auto p = Load<PlgExRedis>(id_, "yredis.ex", R"({"addr":")" + addr_ + "\"" + extra + "}");
    // The client comes from the reconnect task queued by the configuration.
    if (p) Drain(p);
    return p;
  }
  // A direct subscriber of ch_ that is known to the server.
  std::shared_ptr<redisclient::PubSub> Watch() {
    auto sub = direct_->Subscribe({ch_});
    // Redis keeps no published message for later subscribers, so a publish before the server has
    // registered this subscription would be lost and Next would time out.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return NumSub(*direct_, ch_) >= 1; }));
    return sub;
  }
  static std::string Next(redisclient::PubSub& sub) {
    auto m = sub.ReceiveFor(30s);
    return m ? m->payload : "(nothing)";
  }

  std::string addr_, id_, ch_;
  std::shared_ptr<redisclient::Client> direct_;
};

TEST_F(ExTest, SendKVsPayloads) {
  auto p = LoadEx("");
  ASSERT_TRUE(p);
  auto sub = Watch();
  wrapper::SuperValue sv = wrapper::NewSVObjectFromString(R"({"k":[1,"二"]})");
  // The push counter grows by the payload bytes, e.g. 15 for `{"a":1,"b":"x"}`, but by 0 for a
  // value tree, while the send counter grows by the published size in every case. The binary case
  // gives its length because a plain literal would end at the zero byte.
  struct Case {
    rt::Args args;
    std::string published;
    int64_t pushed;  // bytes added to the push counter
  } cases[] = {
      {{rt::Any("abc")}, "abc", 3},
      {{rt::Any::FromBytes(std::string("\0\1", 2))}, std::string("\0\1", 2), 2},
      {{rt::Any("a"), rt::Any(1), rt::Any("b"), rt::Any("x")}, R"({"a":1,"b":"x"})", 15},
      {{}, "{}", 2},
      {{sv.AsAny()}, R"({"k":[1,"二"]})", 0},
  };
  for (const auto& c : cases) {
    const int64_t pushed = p->MonitorPush()->CurrSize.load();
    const int64_t sent = p->MonitorSend()->CurrSize.load();
    EXPECT_FALSE(p->SendKVs(ch_, c.args)) << c.published;
    EXPECT_EQ(Next(*sub), c.published);
    EXPECT_EQ(p->MonitorPush()->CurrSize.load() - pushed, c.pushed) << c.published;
    EXPECT_EQ(p->MonitorSend()->CurrSize.load() - sent,
              static_cast<int64_t>(c.published.size()));
  }
  EXPECT_EQ(p->SendN(), 5u);
  // A lone integer is refused as a payload, though the same type is accepted as the value of a
  // key/value pair above.
  EXPECT_EQ(p->SendKVs(ch_, {rt::Any(5)}).Message(), "未知的数据类型:5");
  EXPECT_EQ(p->SendErrN(), 1u);
  EXPECT_EQ(p->GetPushTopic(60 * rt::kSecond), ch_);
  std::string publst = Status(*p, "type=7");
  EXPECT_EQ(publst.substr(publst.find("publst")), "publst in one minutes\r\n" +
                                                      std::string(39, '=') + ch_);

  // DispatchData hands its data to the same road.
  EXPECT_FALSE(p->DispatchData(ch_, rt::Any(), rt::Any("d"), rt::Any()));
  EXPECT_EQ(Next(*sub), "d");
}

TEST_F(ExTest, PubRoads) {
  auto p = LoadEx(R"(,"usecache":"true")");
  ASSERT_TRUE(p);
  auto sub = Watch();
  auto o = std::make_shared<Outcome>("queued");
  EXPECT_EQ(p->Pub(ch_, 0, {rt::Any(o)}), 1);
  // With the cache on, the return value 1 may only mean queued; the real outcome is told to the
  // data object from a send worker, hence the wait.
  EXPECT_EQ(o->WaitTold(), "");
  EXPECT_EQ(Next(*sub), "queued");
  EXPECT_EQ(Status(*p, "type=99").find("cache-wks") != std::string::npos, true);

  // With the cache off, Pub publishes on the caller's thread, so the failures below show in its
  // own return value.
  Reload(id_, "yredis.ex", R"({"usecache":"false"})");
  auto bad = std::make_shared<Outcome>("");
  EXPECT_EQ(p->Pub(ch_, 0, {rt::Any(5)}), -1);
  EXPECT_EQ(p->Pub(ch_, 0, {}), -1);
  EXPECT_EQ(p->SendErrN(), 2u);

  // Without a client ("do" action 1 drops it until a reconnect).
  httptest::ResponseRecorder w;
  auto r = httptest::NewRequest("GET", "/plug/x/do?action=1", "");
  p->OnHttpDo(plgnet::NewPlgHttpRec(&w, r.get()));
  EXPECT_EQ(w.Body, "ok");
  Drain(p);
  auto none = std::make_shared<Outcome>("x");
  EXPECT_EQ(p->Pub(ch_, 0, {rt::Any(none)}), -1);
  // Read without waiting, since on this road the object has been told before Pub returns.
  EXPECT_EQ(none->Told(), "尚未建立连接");
  EXPECT_EQ(p->SendKVs(ch_, {rt::Any("x")}).Message(), "Redis连接尚未进行创建");
  EXPECT_EQ(p->SetValue("k", rt::Any("v")).Message(), "尚未建立连接!");
  EXPECT_NE(p->LastWarnRedis().find("][" + ch_ + "]推送数据异常:Redis连接尚未进行创建"),
            std::string::npos);
  // Status type 4 reconnects.
  EXPECT_EQ(Status(*p, "type=4"), "ok");
  // The reconnect is a queued task; without draining, Pub could still find no client. The watcher
  // `sub` belongs to the direct client and is untouched by it.
  Drain(p);
  EXPECT_EQ(p->Pub(ch_, 0, {rt::Any("back")}), 1);
  EXPECT_EQ(Next(*sub), "back");
}

TEST_F(ExTest, PoolSizeThatIsNoNumberCountsAsTheDefault) {
  auto p = Load<PlgExRedis>(id_, "yredis.ex", R"({"pool-size":"abc"})");
  ASSERT_TRUE(p);
  // "abc" counts as 50, which equals the default, so nothing changes and the workers keep their
  // initial maximum of 5. The 8 below is a change and becomes the maximum.
  EXPECT_EQ(p->SendWorkersMax(), 5);
  Reload(id_, "yredis.ex", R"({"pool-size":"8"})");
  EXPECT_EQ(p->SendWorkersMax(), 8);
}

TEST_F(ExTest, OneServerSubscriptionForAllLocalSubscribers) {
  auto p = LoadEx("");
  ASSERT_TRUE(p);
  Listener a, b, all;
  p->DataEx()->SubscribeAllChannel(rt::Any("all"), all.Cb());
  p->SubscribeChannel(ch_, rt::Any("a"), a.Cb());
  // Waiting here fixes the order: b joins after a's announcement, so b's first entry is its own.
  ASSERT_TRUE(a.cap->WaitCount(1));
  p->SubscribeChannel(ch_, rt::Any("b"), b.Cb());
  ASSERT_TRUE(b.cap->WaitCount(1));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return NumSub(*direct_, ch_) == 1; }));
  // The announcements: the new subscriber as sender, no data, tag 1.
  for (const auto& g : {a.cap->Got_()[0], b.cap->Got_()[0]}) {
    EXPECT_EQ(g.tag, rt::Any(1));
    EXPECT_TRUE(g.data.empty());
  }
  EXPECT_EQ(b.cap->Got_()[0].sender, rt::Any("b"));
  EXPECT_EQ(Status(*p, "type=6"), "PubSub(" + ch_ + ")");
  EXPECT_NE(Status(*p, "type=1").find("1: [" + ch_ + "][start:"), std::string::npos);

  // A message reaches the channel's and the all-channel subscribers.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return direct_->Publish(ch_, "abcd").value >= 1; }));
  // The publish loop stops at the first publish that reached a receiver, so exactly one message
  // follows the announcements and sits at index 2.
  ASSERT_TRUE(a.cap->WaitCount(3));  // two announcements and the message
  EXPECT_EQ(a.cap->Got_()[2].data, "abcd");
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    for (const auto& g : all.cap->Got_()) {
      if (g.data == "abcd") return true;
    }
    return false;
  }));
  // The [4] is the payload length of "abcd".
  EXPECT_NE(p->LastRecv().find("][" + ch_ + "][4]"), std::string::npos) << p->LastRecv();

  EXPECT_TRUE(p->UnsubscribeChannel(ch_, rt::Any("a")));
  // Server unsubscriptions are queued, so without the drain the next check could pass merely
  // because the task had not run yet.
  Drain(p);
  EXPECT_EQ(NumSub(*direct_, ch_), 1);
  EXPECT_TRUE(p->UnsubscribeChannel(ch_, rt::Any("b")));
  Drain(p);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return NumSub(*direct_, ch_) == 0; }));
  EXPECT_EQ(p->GetSubscribeCount(), 0);
}

TEST_F(ExTest, SubscriptionBeforeAnAddressIsAnnouncedAsFailed) {
  auto p = Load<PlgExRedis>(id_, "yredis.ex", "{}");
  ASSERT_TRUE(p);
  Listener a;
  p->SubscribeChannel(ch_, rt::Any("a"), a.Cb());
  ASSERT_TRUE(a.cap->WaitCount(1));
  // A failed subscription is still announced, so the subscriber learns of it through tag 0.
  EXPECT_EQ(a.cap->Got_()[0].tag, rt::Any(0));
  EXPECT_NE(Status(*p, "type=3").find("]尚未分配redisclt"), std::string::npos);
  // Not remembered: the reconnect of a later address subscribes nothing.
  Reload(id_, "yredis.ex", R"({"addr":")" + addr_ + "\"}");
  Drain(p);
  EXPECT_EQ(p->GetSubscribeCount(), 0);
  EXPECT_EQ(NumSub(*direct_, ch_), 0);
}

TEST_F(ExTest, ASlowDeliveryIsRecordedWithThePayload) {
  Timings t;
  t.slow_delivery = 20ms;
  // The limit must be in place before loading, because the plug-in keeps its timings in a const
  // member. Restoring the defaults right after leaves this instance at 20 ms, which the 30 ms
  // listener exceeds.
  SetTimingsForTest(t);
  auto p = LoadEx("");
  SetTimingsForTest(Timings());
  ASSERT_TRUE(p);
  Listener slow;
  slow.cap->delay = 30ms;
  p->SubscribeChannel(ch_, rt::Any("s"), slow.Cb());
  ASSERT_TRUE(slow.cap->WaitCount(1));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return direct_->Publish(ch_, "\x0f\xa0").value >= 1; }));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !p->LastWarnDisp().empty(); }));
  EXPECT_NE(p->LastWarnDisp().find("][" + ch_ + "]分发数据超时耗时:"), std::string::npos);
  // Each byte is written as two upper-case hex digits, so 0x0f keeps its leading zero.
  EXPECT_NE(p->LastWarnDisp().find("(ms), buf:0FA0"), std::string::npos) << p->LastWarnDisp();
}

TEST_F(ExTest, StatusBeforeTraffic) {
  auto p = Load<PlgExRedis>(id_, "yredis.ex", "{}");
  ASSERT_TRUE(p);
  std::string s97 = Status(*p, "type=97");
  // Compares the text up to the last comma only; the final field is left out.
  EXPECT_EQ(s97.substr(0, s97.rfind(',') + 1), "0,-62135596800,");
  std::string s7 = Status(*p, "type=7");
  EXPECT_EQ(s7.substr(s7.find("\r\n") + 2), "publst in one minutes\r\n" + std::string(39, '='));
  EXPECT_EQ(Status(*p, "type=6"), "none");
  EXPECT_EQ(Status(*p, "type=5"), "");
  EXPECT_EQ(Status(*p, "type=1"), "");
  EXPECT_NE(Status(*p, "").find("<div><a href=\"status?type=7\">publst</a></div>"),
            std::string::npos);
  // Configuration through the host's notification needs a value tree.
  EXPECT_EQ(p->OnObjectNotify(rt::Any(), 2, rt::Any("{}")).err.Message(), "非法的JSON配置");
}

// A released plug-in is freed once its last task has run: its work does not
// keep it for as long as a scheduler group lives after its last task.
TEST_F(ExTest, AReleasedPlugInIsFreed) {
  std::weak_ptr<PlgExRedis> ref;
  {
    auto p = LoadEx(R"(,"pool-size":3)");
    ASSERT_TRUE(p);
    ref = p;
  }
  Unload(id_);
  // Keeps TearDown from unloading the same plug-in a second time.
  id_.clear();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ref.expired(); }));
}

TEST_F(ExTest, ValueMap) {
  auto p = LoadEx("");
  ASSERT_TRUE(p);
  const std::string key = testsupport::UniqueName("exkey");
  EXPECT_FALSE(p->SetValue(key, rt::Any("v1")));
  auto got = p->GetValue(key);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.value, rt::Any("v1"));
  auto rm = p->RemoveValue(key);
  EXPECT_FALSE(rm.err);
  EXPECT_TRUE(rm.removed);
  // Removing a missing key is no error and merely reports removed as false, whereas getting one is
  // an error and leaves a warning.
  rm = p->RemoveValue(key);
  EXPECT_FALSE(rm.err);
  EXPECT_FALSE(rm.removed);
  got = p->GetValue(key);
  EXPECT_TRUE(got.err);
  EXPECT_NE(p->LastWarnRedis().find("]GET " + key + " err:"), std::string::npos);
}

TEST(ExOwnServer, ReconnectSubscribesTheChannelsAgain) {
  auto srv = testsupport::RedisServer::Start();
  ZUB_NEED_SERVICE(srv, "redis-server");
  std::string id = testsupport::UniqueName("exk");
  auto p = Load<PlgExRedis>(id, "yredis.ex", R"({"addr":")" + srv->Addr() + "\"}");
  ASSERT_TRUE(p);
  Drain(p);
  auto direct = Direct(srv->Addr());
  Listener a;
  p->SubscribeChannel("c", rt::Any("a"), a.Cb());
  ASSERT_TRUE(a.cap->WaitCount(1));
  // Holding the old client keeps its address from being reused, so the comparison after the
  // reconnect is meaningful.
  auto first = p->Client();
  EXPECT_EQ(Status(*p, "type=4"), "ok");
  Drain(p);
  EXPECT_NE(p->Client(), first);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return NumSub(*direct, "c") == 1; }));
  // Cuts every subscriber connection on the server. The publish below reports a receiver only once
  // the plug-in's subscription is back.
  ASSERT_FALSE(direct->Do({"CLIENT", "KILL", "TYPE", "pubsub"}).err);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return direct->Publish("c", "m").value >= 1; }));
  // One announcement plus the message: neither the reconnect nor the restored connection announces
  // the channel again, or "m" would not be at index 1.
  ASSERT_TRUE(a.cap->WaitCount(2));
  EXPECT_EQ(a.cap->Got_()[1].data, "m");
  Unload(id);
  // Unloading ends the server subscription even though the local subscriber never unsubscribed.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return NumSub(*direct, "c") == 0; }));
}

}  // namespace
}  // namespace yredis
