/*
 * Runs the publishing plug-in against a live Redis server and checks what arrives on the channel.
 * SetUp has a separate client subscribe to a uniquely named channel before the plug-in is loaded.
 * Each test then publishes through Pub or DispatchData and compares the return value, what the
 * Outcome object was told and, where a message is expected, what Next receives. TearDown unloads
 * the plug-in unless id_ is empty.
 */
#include "plg/yredis/redis_pub_plg.h"

#include <gtest/gtest.h>

#include "plg/yredis/yredis_test_util.h"

namespace yredis {
namespace {

using namespace testutil;
using namespace std::chrono_literals;

// extra is pasted in front of the closing brace, so it must be empty or begin with a comma:
// ,"pub-sync":"false" gives {"addr":"...","pub-sync":"false"}.
std::string Conf(const std::string& extra) {
  return R"({"addr":")" + testsupport::RedisAddr() + "\"" + extra + "}";
}

// Publishes data, then takes what a subscriber of the channel received.
class PubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUB_NEED_SERVICE(!testsupport::RedisAddr().empty(), "Redis");
    id_ = testsupport::UniqueName("pub");
    ch_ = testsupport::UniqueName("pubch");
    direct_ = Direct(testsupport::RedisAddr());
    sub_ = direct_->Subscribe({ch_});
    // Redis keeps nothing for absent subscribers, so a publish made before the server counts this
    // one would be lost.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return NumSub(*direct_, ch_) == 1; }));
  }
  void TearDown() override {
    if (!id_.empty()) Unload(id_);
  }
  // A timeout becomes a visible text, so a missing message fails the comparison instead of
  // dereferencing null.
  std::string Next() {
    auto m = sub_->ReceiveFor(30s);
    return m ? m->payload : "(nothing)";
  }

  std::string id_, ch_;
  std::shared_ptr<redisclient::Client> direct_;
  std::shared_ptr<redisclient::PubSub> sub_;
};

TEST_F(PubTest, SynchronousPublishesBytesAndTellsTheDataObject) {
  auto p = Load<RedisPubPlg>(id_, "yredis.pub", Conf(""));
  ASSERT_TRUE(p);
  auto ok = std::make_shared<Outcome>("abc");
  EXPECT_EQ(p->Pub(ch_, 0, {rt::Any(ok)}), 1);
  EXPECT_EQ(ok->Told(), "");  // told before Pub answered
  EXPECT_EQ(Next(), "abc");
  // The explicit length keeps the leading NUL byte, which would otherwise end the string at once.
  EXPECT_FALSE(p->DispatchData(ch_, rt::Any(), rt::Any::FromBytes(std::string("\0\xff", 2)),
                               rt::Any()));
  EXPECT_EQ(Next(), std::string("\0\xff", 2));
  EXPECT_FALSE(p->DispatchData(ch_, rt::Any(), rt::Any("text"), rt::Any()));
  EXPECT_EQ(Next(), "text");

  struct Case {
    rt::Args args;
    std::string err;
  } cases[] = {{{rt::Any(5)}, "未知的数据"}, {{rt::Any()}, "数据为nil"}, {{}, "数据为nil"}};
  // Pub answers only -1 for a bad argument, so err merely labels the failing case; the text for 5
  // is checked through DispatchData below.
  for (const auto& c : cases) EXPECT_EQ(p->Pub(ch_, 0, c.args), -1) << c.err;
  EXPECT_EQ(p->DispatchData(ch_, rt::Any(), rt::Any(5), rt::Any()).Message(), "未知的数据");

  // The topic is listed by status type 2 within its window only.
  EXPECT_NE(Status(*p, "type=2&secs=60&json=1").find("\"id\":\"" + ch_ + "\""), std::string::npos);
  // A window of zero seconds lists nothing, although the channel was used a moment ago.
  EXPECT_EQ(Status(*p, "type=2&secs=0&json=1"), "[]");
  std::string st = Status(*p, "type=99&json=1");
  EXPECT_NE(st.find("\"pub-sync\":true"), std::string::npos) << st;
  EXPECT_NE(st.find("\"redis-addr\":\"" + testsupport::RedisAddr()), std::string::npos) << st;
  EXPECT_EQ(Status(*p, ""), "<div><a href=\"status?type=99\">status</a></div>"
                            "<div><a href=\"status?type=98&n=100&searchval=\">msglist</a></div>");
}

TEST_F(PubTest, QueuedPublishesKeepTheirOrderPerTopic) {
  auto p = Load<RedisPubPlg>(id_, "yredis.pub", Conf(R"(,"pub-sync":"false")"));
  ASSERT_TRUE(p);
  std::vector<std::shared_ptr<Outcome>> outs;
  for (int i = 0; i < 200; ++i) {
    outs.push_back(std::make_shared<Outcome>(std::to_string(i)));
    ASSERT_EQ(p->Pub(ch_, 0, {rt::Any(outs.back())}), 1);
  }
  for (int i = 0; i < 200; ++i) ASSERT_EQ(Next(), std::to_string(i));
  // The outcome is told from a worker, so it has to be waited for, unlike in the synchronous test.
  for (auto& o : outs) EXPECT_EQ(o->WaitTold(), "");
}

TEST_F(PubTest, WithoutAnAddressNothingIsPublished) {
  auto p = Load<RedisPubPlg>(id_, "yredis.pub", R"({"pub-sync":""})");
  ASSERT_TRUE(p);
  auto o = std::make_shared<Outcome>("x");
  EXPECT_EQ(p->Pub(ch_, 0, {rt::Any(o)}), -1);
  EXPECT_EQ(o->Told(), "尚未建立连接");
  EXPECT_EQ(p->DispatchData(ch_, rt::Any(), rt::Any("x"), rt::Any()).Message(), "尚未建立连接");
}

TEST_F(PubTest, OnlyAChangedConnectionReplacesTheClient) {
  auto p = Load<RedisPubPlg>(id_, "yredis.pub", Conf(""));
  ASSERT_TRUE(p);
  auto pings = [&] {
    int n = 0;
    p->MsgList()->Range([&](const rt::Args& e) {
      n += !e.empty() && e[0].IsText() && e[0].AsText().find("与Redis建立连接成功") != std::string::npos;
      return true;
    });
    return n;
  };
  ASSERT_TRUE(testsupport::WaitUntil([&] { return pings() == 1; }));
  EXPECT_NE(p->LastPing().find("Reids(" + testsupport::RedisAddr() + ") PING succ"),
            std::string::npos);
  auto first = p->Inner()->CheckGetClt();

  Reload(id_, "yredis.pub", Conf(R"(,"readtimeout-ms":"200")"));
  auto second = p->Inner()->CheckGetClt();
  EXPECT_NE(first, second);
  EXPECT_EQ(second->options().read_timeout, 200ms);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return pings() == 2; }));

  // Repeating the same settings must keep the client, pointer for pointer.
  Reload(id_, "yredis.pub", Conf(R"(,"readtimeout-ms":"200")"));
  EXPECT_EQ(p->Inner()->CheckGetClt(), second);
}

TEST_F(PubTest, CloseStopsPublishing) {
  auto p = Load<RedisPubPlg>(id_, "yredis.pub", Conf(R"(,"pub-sync":"false")"));
  ASSERT_TRUE(p);
  Unload(id_);
  // An empty id_ keeps TearDown from unloading a second time; p still holds the closed object.
  id_.clear();
  auto o = std::make_shared<Outcome>("x");
  // Even with queued publishing the refusal is immediate: -1 is returned and the outcome is
  // already there without waiting.
  EXPECT_EQ(p->Pub(ch_, 0, {rt::Any(o)}), -1);
  EXPECT_EQ(o->Told(), "尚未建立连接");
}

}  // namespace
}  // namespace yredis
