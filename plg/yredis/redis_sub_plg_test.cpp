/*
 * Tests the subscribing plug-in against live Redis servers, with a Capture plug-in as its output
 * and a direct client as publisher. Because subscribing, unsubscribing and forwarding happen
 * asynchronously, the tests poll: the receiver count that PUBLISH returns shows whether a pattern
 * is in force, Capture shows what was forwarded, and the start and stop entries in the message
 * list show how many receive loops ran. Unique names keep the tests on the shared server apart.
 */
#include "plg/yredis/redis_sub_plg.h"

#include <gtest/gtest.h>

#include "plg/yredis/yredis_test_util.h"
#include "testsupport/redis_server.h"

namespace yredis {
namespace {

using namespace testutil;
using namespace std::chrono_literals;

// extra must be empty or begin with a comma, since it follows the quoted channel list directly.
std::string Conf(const std::string& addr, const std::string& channels, const std::string& extra) {
  return R"({"addr":")" + addr + R"(","sub-channels":")" + channels + "\"" + extra + "}";
}

std::vector<std::string> Patterns(RedisSubPlg& p) {
  // "PubSub(a, b)" back to its names.
  std::string s = p.SubString();
  std::vector<std::string> out;
  if (s == "none") return {"none"};
  // Drops the 7 characters of "PubSub(" and the closing bracket: "PubSub(a, b)" has 12 characters,
  // so 4 remain, "a, b". "PubSub()" leaves an empty text and so an empty vector, which differs
  // from "none", where no subscription exists.
  s = s.substr(7, s.size() - 8);
  for (size_t start = 0; !s.empty();) {
    size_t c = s.find(", ", start);
    out.push_back(s.substr(start, c - start));
    if (c == std::string::npos) break;
    start = c + 2;
  }
  return out;
}

// Publishes until the plug-in's subscription hears it (nothing is kept for
// a subscriber that is not there yet).
bool PublishUntilHeard(redisclient::Client& clt, const std::string& channel, const std::string& msg) {
  // Attempts that return 0 reached nobody, so only the last one is delivered and a single
  // subscriber hears the message once.
  return testsupport::WaitUntil([&] { return clt.Publish(channel, msg).value >= 1; });
}

int CountMsgs(RedisSubPlg& p, const std::string& text) {
  int n = 0;
  p.MsgList()->Range([&](const rt::Args& e) {
    n += !e.empty() && e[0].IsText() && e[0].AsText().find(text) != std::string::npos;
    return true;
  });
  return n;
}

class SubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUB_NEED_SERVICE(!testsupport::RedisAddr().empty(), "Redis");
    addr_ = testsupport::RedisAddr();
    id_ = testsupport::UniqueName("sub");
    out_id_ = testsupport::UniqueName("subout");
    u_ = testsupport::UniqueName("u") + ".";
    out_ = Load<Capture>(out_id_, "test.yredis.capture", "{}");
    direct_ = Direct(addr_);
  }
  void TearDown() override {
    // The subscriber goes first, so its output is still loaded while it shuts down.
    if (!id_.empty()) Unload(id_);
    if (!out_id_.empty()) Unload(out_id_);
  }

  std::string addr_, id_, out_id_, u_;
  std::shared_ptr<Capture> out_;
  std::shared_ptr<redisclient::Client> direct_;
};

TEST_F(SubTest, ChannelListChangesApplyOnTheSubscription) {
  // Without an address no subscription can be opened, so no receive loop starts and the count at
  // the end stays at one.
  EXPECT_EQ(Status(*Load<RedisSubPlg>(id_, "yredis.sub", R"({"sub-channels":"a"})"), "type=1"),
            "none");
  std::string a = u_ + "a.*", b = u_ + "b.*";
  auto p = Load<RedisSubPlg>(id_, "yredis.sub", Conf(addr_, a + ", " + b + ",,", ""));
  ASSERT_TRUE(p);
  // The blank before b stays part of its pattern; empty elements are dropped.
  EXPECT_EQ(Patterns(*p), (std::vector<std::string>{" " + b, a}));

  std::string x = u_ + "x", y = u_ + "y", z = u_ + "z";
  Reload(id_, "yredis.sub", Conf(addr_, x + "," + y, ""));
  EXPECT_EQ(Patterns(*p), (std::vector<std::string>{x, y}));
  // x has to be heard once first; otherwise the 0 expected after its removal would also fit a
  // subscription that never took hold.
  ASSERT_TRUE(PublishUntilHeard(*direct_, x, "1"));
  Reload(id_, "yredis.sub", Conf(addr_, y + "," + z, ""));
  EXPECT_EQ(Patterns(*p), (std::vector<std::string>{y, z}));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return direct_->Publish(x, "2").value == 0; }));
  ASSERT_TRUE(PublishUntilHeard(*direct_, z, "3"));

  Reload(id_, "yredis.sub", Conf(addr_, "", ""));
  // An empty vector, not "none": the subscription remains open without patterns.
  EXPECT_EQ(Patterns(*p), std::vector<std::string>{});
  EXPECT_TRUE(testsupport::WaitUntil([&] { return direct_->Publish(z, "4").value == 0; }));
  // All of it on the one subscription.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return CountMsgs(*p, "sub start...") == 1; }));
  EXPECT_EQ(CountMsgs(*p, "sub stop..."), 0);
}

TEST_F(SubTest, MessagesReachTheOutputWithTheTrimmedChannel) {
  auto p = Load<RedisSubPlg>(
      id_, "yredis.sub",
      Conf(addr_, u_ + "*", R"(,"ouptput-topic-trimprefix":")" + u_ + R"(gnss/","output":{"id":")" +
                                out_id_ + R"("})"));
  ASSERT_TRUE(p);
  ASSERT_TRUE(PublishUntilHeard(*direct_, u_ + "gnss/st01", std::string("\x01\x02", 2)));
  ASSERT_TRUE(PublishUntilHeard(*direct_, u_ + "other/st01", "z"));
  ASSERT_TRUE(out_->WaitCount(2));
  auto got = out_->Got_();
  // Messages published before the subscription took hold reach nobody, so
  // the first message of each channel arrives once.
  EXPECT_EQ(got[0].topic, "st01");
  EXPECT_EQ(got[0].data, std::string("\x01\x02", 2));
  EXPECT_EQ(got.back().topic, u_ + "other/st01");
  EXPECT_EQ(got.back().data, "z");

  // The receive thread records "st01" before it reads the second message, so it is listed by now.
  // prefix=st selects it and trimprefix=st shortens it to "01".
  std::string list = Status(*p, "type=2&secs=60&json=1&prefix=st&trimprefix=st");
  EXPECT_NE(list.find(R"("id":"01")"), std::string::npos) << list;
  EXPECT_EQ(list.find("other"), std::string::npos) << list;
  EXPECT_EQ(Status(*p, "type=2&secs=0&json=1"), "[]");
  std::string st = Status(*p, "type=99&json=1");
  // The last message is shown as time, untrimmed channel and payload size, here 1 for "z".
  EXPECT_NE(st.find("][" + u_ + "other/st01][1]"), std::string::npos) << st;
}

TEST_F(SubTest, ASlowForwardingIsRecorded) {
  Timings t;
  t.slow_delivery = 20ms;
  // The plug-in copies the timings when it is constructed, so they are set before Load and can be
  // put back right after it.
  SetTimingsForTest(t);
  auto p = Load<RedisSubPlg>(id_, "yredis.sub",
                             Conf(addr_, u_ + "slow", R"(,"output":")" + out_id_ + "\""));
  SetTimingsForTest(Timings());
  ASSERT_TRUE(p);
  // 30 ms in the output exceeds the 20 ms limit, so this delivery must be recorded.
  out_->delay = 30ms;
  ASSERT_TRUE(PublishUntilHeard(*direct_, u_ + "slow", "\xab\x01"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !p->LastWarnDisp().empty(); }));
  EXPECT_NE(p->LastWarnDisp().find("][" + u_ + "slow]分发数据超时耗时:"), std::string::npos);
  // The payload appears in hexadecimal, the bytes AB and 01 as "AB01".
  EXPECT_NE(p->LastWarnDisp().find("(ms), buf:AB01"), std::string::npos) << p->LastWarnDisp();
}

TEST_F(SubTest, AConnectionChangeOpensANewSubscription) {
  auto p = Load<RedisSubPlg>(id_, "yredis.sub", Conf(addr_, u_ + "c", ""));
  ASSERT_TRUE(p);
  ASSERT_TRUE(PublishUntilHeard(*direct_, u_ + "c", "1"));
  Reload(id_, "yredis.sub", Conf(addr_, u_ + "c", R"(,"user":"")"));  // no change: "" as before
  Reload(id_, "yredis.sub", Conf(addr_, u_ + "c", R"(,"readtimeout-ms":"500")"));
  EXPECT_EQ(Patterns(*p), (std::vector<std::string>{u_ + "c"}));
  // Only the changed timeout may end the first loop; the reload with an empty user must leave it
  // running.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return CountMsgs(*p, "sub stop...") == 1; }));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return CountMsgs(*p, "sub start...") == 2; }));
  ASSERT_TRUE(PublishUntilHeard(*direct_, u_ + "c", "2"));
  // One connection check is scheduled per client replacement, the first configuration included.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return CountMsgs(*p, "与Redis建立连接成功") == 2; }));
}

TEST(SubOwnServer, PatternsAreRestoredAfterTheServerDroppedThem) {
  // CLIENT KILL TYPE pubsub cuts every subscriber of a server, so this test starts its own to
  // leave other tests alone.
  auto srv = testsupport::RedisServer::Start();
  ZUB_NEED_SERVICE(srv, "redis-server");
  std::string id = testsupport::UniqueName("subk"), out_id = testsupport::UniqueName("subko");
  auto out = Load<Capture>(out_id, "test.yredis.capture", "{}");
  auto p = Load<RedisSubPlg>(id, "yredis.sub",
                             Conf(srv->Addr(), "k.*", R"(,"output":")" + out_id + "\""));
  ASSERT_TRUE(p);
  auto direct = Direct(srv->Addr());
  ASSERT_TRUE(PublishUntilHeard(*direct, "k.1", "1"));
  ASSERT_FALSE(direct->Do({"CLIENT", "KILL", "TYPE", "pubsub"}).err);
  // Being heard again without any reload shows that the pattern was restored on a new connection.
  ASSERT_TRUE(PublishUntilHeard(*direct, "k.1", "2"));
  ASSERT_TRUE(out->WaitCount(2));
  EXPECT_EQ(out->Got_().back().data, "2");
  Unload(id);
  // Closing the plug-in ended its subscription.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return direct->Publish("k.1", "3").value == 0; }));
  // p still holds the unloaded plug-in, so its message list can be read. The single stop entry
  // shows that the killed connection had not ended the loop.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return CountMsgs(*p, "sub stop...") == 1; }));
  Unload(out_id);
}

}  // namespace
}  // namespace yredis
