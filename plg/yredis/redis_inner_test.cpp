/*
 * Checks the holder in three settings: without a server, against a shared Redis server whose
 * address testsupport supplies, and against a separate server started for the script test. Tests
 * without a server use port 1 or an empty address, and rely on client creation contacting nothing.
 * Within a test one holder is carried through, so later checks depend on the state left by earlier
 * calls. Names used in shared places come from UniqueName so that runs do not collide.
 */
#include "plg/yredis/redis_inner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "dedure/factory/factory.h"
#include "testsupport/redis_server.h"
#include "testsupport/services.h"
#include "testsupport/wait.h"

namespace yredis {
namespace {

using namespace std::chrono_literals;

// Each `want` is the result of all steps so far, not of its own text: the pool size 5 that comes
// from "abc" is still expected in the step after it. Reordering steps changes the expectations.
TEST(RedisInner, ReloadConfDetectsChanges) {
  RedisInner r;
  EXPECT_FALSE(r.ReloadConf(wrapper::SuperValue()));
  EXPECT_FALSE(r.Options().has_value());
  EXPECT_EQ(r.StatusString(), "未配置");
  EXPECT_EQ(r.ConnString(), "");

  std::string var = testsupport::UniqueName("redis_pass");
  factory::RegisterVar(var, "from-var");
  struct Step {
    std::string conf;
    bool changed;
    RedisOpt want;
  } steps[] = {
      {R"({})", false, {}},  // options made empty: nothing differs
      {R"({"addr":"h:1"})", true, {"h:1", "", "", 0, 0ms, 0ms}},
      {R"({"addr":"h:1"})", false, {"h:1", "", "", 0, 0ms, 0ms}},
      {R"({"readtimeout-ms":"200"})", true, {"h:1", "", "", 0, 200ms, 0ms}},
      // Time-outs are read every time: absent means 0 again.
      {R"({"writetimeout-ms":"x"})", true, {"h:1", "", "", 0, 0ms, 0ms}},
      {R"({"pool-size":"abc"})", true, {"h:1", "", "", 5, 0ms, 0ms}},
      {R"({"pool-size":"","addr":""})", false, {"h:1", "", "", 5, 0ms, 0ms}},
      {R"({"pool-size":"20","user":"u"})", true, {"h:1", "u", "", 20, 0ms, 0ms}},
      {R"({"pass":"$$)" + var + R"($$"})", true, {"h:1", "u", "from-var", 20, 0ms, 0ms}},
      {R"({"user":""})", true, {"h:1", "", "from-var", 20, 0ms, 0ms}},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(r.ReloadConf(wrapper::NewSVObjectFromString(s.conf)), s.changed) << s.conf;
    ASSERT_TRUE(r.Options().has_value());
    EXPECT_EQ(*r.Options(), s.want) << s.conf;
  }

  // Differs from the last step in all three values; the repeated call then differs in none.
  EXPECT_TRUE(r.Config("h:2", "u", ""));
  EXPECT_FALSE(r.Config("h:2", "u", ""));
  EXPECT_EQ(r.RedisAddr(), "h:2");
}

TEST(RedisInner, TextsNeverShowThePassword) {
  RedisInner r;
  r.Config("", "u", "");
  EXPECT_EQ(r.StatusString(), "连接信息尚未进行配置");
  EXPECT_EQ(r.ConnString(), "u@");
  r.Config("h:1", "u", "secret");
  EXPECT_EQ(r.ConnString(), "u:****@h:1");
  EXPECT_EQ(r.StatusString(), "尚未创建连接到服务器");
  // The mask depends on the password alone, so it appears with an empty user too.
  r.Config("h:1", "", "secret");
  EXPECT_EQ(r.ConnString(), ":****@h:1");
  r.Config("h:1", "u", "");
  EXPECT_EQ(r.ConnString(), "u@h:1");

  // Nothing listens on port 1: the failure is recorded and shown after the
  // connection text.
  r.Config("127.0.0.1:1", "u", "secret");
  // Creates the client on demand; that succeeds without a server, so the error comes from the SET
  // itself.
  rt::Error err = r.SetKeyValue("k", "v", rt::Duration::zero());
  ASSERT_TRUE(err);
  std::string last = r.LastErr();
  // The 19 characters of date and time plus two brackets put the text at offset 21.
  EXPECT_EQ(last.find("Set fail:" + err.Message()), 21u) << last;  // after "[date time]"
  EXPECT_EQ(r.StatusString(), "u:****@127.0.0.1:1," + last);
  EXPECT_EQ(r.StatusString().find("secret"), std::string::npos);
  EXPECT_EQ(r.StringByName("k", "def"), "def");
  EXPECT_NE(r.LastErr().find("Get fail:"), std::string::npos);
  EXPECT_TRUE(r.GetKeys("*").empty());
}

// Options exist but hold no address, so CheckInit does not create a client and the commands take
// their no-client branch.
TEST(RedisInner, WithoutAClient) {
  RedisInner r;
  r.ReloadConf(wrapper::NewSVObjectFromString(R"({"user":"u"})"));
  EXPECT_EQ(r.CheckGetClt(), nullptr);  // no address
  EXPECT_EQ(r.Ping(), ErrNoConnection());
  EXPECT_EQ(r.NewPSubscribe({"DATA"}), nullptr);
  // SetKeyValue tries to create a client first, so its error names the missing configuration and
  // not the missing connection.
  EXPECT_EQ(r.SetKeyValue("k", "v", rt::Duration::zero()), ErrNotConfigured());
  EXPECT_NE(r.LastErr().find("]Set fail:服务器尚未进行配置"), std::string::npos);
  EXPECT_EQ(r.StringByName("k", "def"), "def");
  EXPECT_NE(r.LastErr().find("]Get fail:服务器尚未进行配置"), std::string::npos);

  auto lpop = r.LPop("k");
  EXPECT_EQ(lpop.value, "0");
  EXPECT_EQ(lpop.err, ErrNoConnection());
  EXPECT_EQ(r.RPop("k").value, "0");
  EXPECT_EQ(r.HStringByName("k", "f").err, redisclient::ErrClosed());
  EXPECT_EQ(r.HIntByName("k", "f").err, redisclient::ErrClosed());
  for (rt::Error e :
       {r.HSet("k", "f", "v").err, r.HDel("k", "f").err, r.HIncrby("k", "f", 1).err,
        r.HIncrbyIf("k", "f", 1, 2).err, r.SAdd("k", {"a"}).err, r.SDel("k", {"a"}).err,
        r.SIsMember("k", "a").err, r.SLen("k").err, r.GetSetMemberList("k").err, r.SPop("k").err,
        r.LLen("k").err, r.LPush("k", "v").err, r.RPush("k", "v").err, r.LRem("k", "v").err,
        r.LIsMember("k", "v").err}) {
    EXPECT_EQ(e, ErrNoConnection());
  }
}

TEST(RedisInner, Commands) {
  ZUB_NEED_SERVICE(!testsupport::RedisAddr().empty(), "Redis");
  RedisInner r;
  r.Config(testsupport::RedisAddr(), "", "");
  std::string k = testsupport::UniqueName("yr");

  // Must come before Ping: SetKeyValue creates the client, while Ping only uses one that exists.
  EXPECT_FALSE(r.SetKeyValue(k + ":s", "v", 60s));
  EXPECT_FALSE(r.Ping());
  EXPECT_EQ(r.StringByName(k + ":s", "def"), "v");
  EXPECT_EQ(r.StringByName(k + ":absent", "def"), "");  // absent is no failure
  EXPECT_EQ(r.LastErr(), "");
  EXPECT_EQ(r.GetKeys(k + ":*"), std::vector<std::string>{k + ":s"});
  EXPECT_EQ(r.StatusString(), "@" + testsupport::RedisAddr() + ",");

  // HSET answers the number of fields newly added, hence 1; the increment below then gives 12 + 3
  // = 15.
  EXPECT_EQ(r.HSet(k + ":h", "n", "12").value, 1);
  EXPECT_EQ(r.HIntByName(k + ":h", "n").value, 12);
  EXPECT_EQ(r.HIncrby(k + ":h", "n", 3).value, 15);
  EXPECT_EQ(r.HSet(k + ":h", "t", "abc").value, 1);
  auto t = r.HIntByName(k + ":h", "t");
  EXPECT_EQ(t.value, 0);
  EXPECT_FALSE(t.err);
  EXPECT_EQ(r.HStringByName(k + ":h", "t").value, "abc");
  EXPECT_EQ(r.HStringByName(k + ":h", "none").err, redisclient::ErrNil());
  EXPECT_EQ(r.HDel(k + ":h", "t").value, 1);

  EXPECT_EQ(r.SAdd(k + ":set", {"a", "b"}).value, 2);
  EXPECT_TRUE(r.SIsMember(k + ":set", "a").value);
  EXPECT_EQ(r.SLen(k + ":set").value, 2);
  EXPECT_EQ(r.GetSetMemberList(k + ":set").value.size(), 2u);
  // Leaves "b" as the sole member, which makes the otherwise random SPOP predictable.
  EXPECT_EQ(r.SDel(k + ":set", {"a"}).value, 1);
  EXPECT_EQ(r.SPop(k + ":set").value, "b");

  // The list grows as b, then a b, then a b a, so removing every "a" later answers 2 and leaves b
  // for LPop.
  EXPECT_EQ(r.RPush(k + ":l", "b").value, 1);
  EXPECT_EQ(r.LPush(k + ":l", "a").value, 2);
  EXPECT_EQ(r.RPush(k + ":l", "a").value, 3);
  EXPECT_EQ(r.LLen(k + ":l").value, 3);
  EXPECT_TRUE(r.LIsMember(k + ":l", "b").value);
  EXPECT_FALSE(r.LIsMember(k + ":l", "c").value);
  EXPECT_FALSE(r.LIsMember(k + ":l", rt::Any::FromBytes("b")).value);  // not a text
  EXPECT_EQ(r.LRem(k + ":l", "a").value, 2);
  EXPECT_EQ(r.LPop(k + ":l").value, "b");
  EXPECT_EQ(r.RPop(k + ":l").err, redisclient::ErrNil());

  auto sub = r.NewPSubscribe({k + ":ch"});
  ASSERT_NE(sub, nullptr);
  auto clt = r.CheckGetClt();
  // Publishing repeats until the server counts a receiver, since the subscription may not be
  // registered at the first attempt.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return clt->Publish(k + ":ch", "m").value >= 1; }));
  auto m = sub->ReceiveFor(30s);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->payload, "m");

  r.Close();
  EXPECT_TRUE(sub->Closed());  // the subscription went with the client
  EXPECT_EQ(r.Ping(), ErrNoConnection());
  EXPECT_EQ(r.StatusString(), "尚未创建连接到服务器");
  clt->Del({k + ":s", k + ":h"});
}

TEST(RedisInner, ConditionalIncrement) {
  // SCRIPT FLUSH would disturb others on the shared server.
  auto srv = testsupport::RedisServer::Start();
  ZUB_NEED_SERVICE(srv, "redis-server");
  RedisInner r;
  r.Config(srv->Addr(), "", "");
  // HIncrbyIf does not create a client, so one must exist before the loop.
  auto clt = r.CheckGetClt();
  ASSERT_NE(clt, nullptr);

  // The last row shows that the comparison is signed: -3 - 4 = -7 is not above 0, so the increment
  // is applied.
  struct Case {
    const char* field;
    const char* start;  // nullptr: absent
    int64_t incr, max, want;
    const char* after;
  } cases[] = {
      {"f1", "5", 3, 7, 0, "5"},         // would pass the maximum
      {"f2", "5", 2, 7, 7, "7"},         // reaching it is allowed
      {"f3", nullptr, 10, 7, 10, "10"},  // an absent field is not compared
      {"f4", "-3", -4, 0, -7, "-7"},
  };
  for (const auto& c : cases) {
    if (c.start) clt->HSet("h", c.field, c.start);
    auto [v, err] = r.HIncrbyIf("h", c.field, c.incr, c.max);
    EXPECT_FALSE(err) << c.field << ": " << err.Message();
    EXPECT_EQ(v, c.want) << c.field;
    EXPECT_EQ(clt->HGet("h", c.field).value, c.after) << c.field;
  }

  // The server forgets the script: one call fails, the next loads it again.
  ASSERT_FALSE(clt->Do({"SCRIPT", "FLUSH"}).err);
  auto failed = r.HIncrbyIf("h", "f5", 1, 10);
  EXPECT_EQ(failed.value, 0);
  EXPECT_EQ(failed.err.Message().rfind("NOSCRIPT", 0), 0u) << failed.err.Message();
  // A result of 1 also shows that the failed call added nothing.
  EXPECT_EQ(r.HIncrbyIf("h", "f5", 1, 10).value, 1);

  // A failing run (not a number) also forgets the digest.
  clt->HSet("h", "bad", "x");
  // "x" has no numeric value, so the script skips the comparison and HINCRBY itself refuses the
  // field.
  EXPECT_TRUE(r.HIncrbyIf("h", "bad", 1, 10).err);
  ASSERT_FALSE(clt->Do({"SCRIPT", "FLUSH"}).err);
  // Had the old digest been kept, this call would fail with NOSCRIPT after the flush; loading
  // afresh gives 1 + 1 = 2.
  EXPECT_EQ(r.HIncrbyIf("h", "f5", 1, 10).value, 2);
}

TEST(RedisInner, BusyFlagExcludesCreationAndScriptLoad) {
  RedisInner r;
  r.Config("127.0.0.1:1", "", "");
  r.CheckNewClt();
  auto first = r.CheckGetClt();
  ASSERT_NE(first, nullptr);

  ASSERT_TRUE(r.SetBusyForTest(true));  // as if a script load were under way
  r.CheckNewClt();
  EXPECT_EQ(r.CheckGetClt(), first);  // nothing created
  // No digest is known yet, so the call needs the flag and fails before contacting the server.
  auto busy = r.HIncrbyIf("k", "f", 1, 2);
  EXPECT_EQ(busy.value, 0);
  EXPECT_EQ(busy.err.Message(), "脚本尚未完成创建, 请稍后调用");
  // Without this every thread below would find the flag taken and leave `first` in place.
  ASSERT_TRUE(r.SetBusyForTest(false));

  // Many at once: the holder always ends with one working client.
  std::vector<std::thread> ts;
  // The flag is free at the start, so at least one thread creates a client; how many do depends on
  // timing, and the others return after their wait.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { r.CheckNewClt(); });
  for (auto& t : ts) t.join();
  auto clt = r.CheckGetClt();
  ASSERT_NE(clt, nullptr);
  EXPECT_NE(clt, first);
  EXPECT_EQ(first->Ping(), redisclient::ErrClosed());  // the replaced one was closed
}

}  // namespace
}  // namespace yredis
