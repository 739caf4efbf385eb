/*
 * Drives the shared client through sessions and directly, for the most part against a real Redis.
 * Two cases start a server of their own, because they count its patterns, kill its connections or
 * stop it; others use the common test server with unique channel and user names. Recorders store
 * what the callbacks receive, and the tests poll them with WaitUntil where messages come in
 * through the receive thread. Events raised by CheckStart and Pub are read right after the call,
 * without waiting.
 */
#include "sp/redis/redis_sp_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "dedure/log.h"
#include "plg/plgbase/hub_session.h"
#include "rt/fault.h"
#include "sp/redisclient/client.h"
#include "sp/sputils/sp_base_sub.h"
#include "sp/sputils/sp_client.h"
#include "testsupport/redis_server.h"
#include "testsupport/services.h"
#include "testsupport/wait.h"

namespace redis {
namespace {

using namespace std::chrono_literals;

// What a callback got: (topic, arguments) in arrival order.
class Recorder {
 public:
  Recorder() = default;
  // Orders the callbacks' last writes before the destruction.
  ~Recorder() { std::lock_guard lock(mu_); }
  subpub::SubFunc Fn() {
    // The function keeps a pointer to this recorder, which must therefore outlive the last call.
    return [this](const std::string&, const std::string& topic, const rt::Args& args) {
      std::lock_guard lock(mu_);
      got_.push_back({topic, args});
      return true;
    };
  }
  // Returns a copy, so a test can look at it while callbacks go on appending.
  std::vector<std::pair<std::string, rt::Args>> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }
  // The data messages' payloads, in order.
  std::vector<std::string> Payloads() {
    std::vector<std::string> out;
    for (const auto& [topic, args] : Got()) {
      // Three arguments starting with 0 are the form StartWork publishes. Events such as [5] or
      // [7, text] are shorter and are skipped.
      if (args.size() == 3 && args[0] == rt::Any(0)) out.push_back(args[1].AsBytes());
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, rt::Args>> got_;  // guarded by mu_
};

std::shared_ptr<redisclient::Client> Admin(const std::string& addr) {
  redisclient::Options o;
  o.addr = addr;
  return redisclient::Client::New(o);
}

// NUMPAT covers the whole server, so exact counts need a server that no other test uses.
int64_t NumPat(redisclient::Client& c) { return c.Do({"PUBSUB", "NUMPAT"}).reply.integer; }

// Subscriptions take effect asynchronously, hence the retries. Redis does not store published
// messages, so tries with 0 receivers leave nothing behind and the successful one arrives as a
// single message.
bool PublishUntilHeard(redisclient::Client& c, const std::string& ch, const std::string& payload) {
  return testsupport::WaitUntil([&] { return c.Publish(ch, payload).value >= 1; });
}

// Follows three sessions on one sharing key from the first subscription, through a lost
// connection, to the removal of the client from the registry.
TEST(RedisSpClient, SessionsShareOnePatternSubscription) {
  auto srv = testsupport::RedisServer::Start();
  ZUB_NEED_SERVICE(srv, "redis-server");
  RegisterRedisSpClient();
  auto admin = Admin(srv->Addr());
  std::string conn = "conntype=redis&connstr=" + srv->Addr();

  Recorder r1, r2, r3;
  sputils::SpBaseSub s1("p1"), s2("p2"), s3("p3");
  ASSERT_FALSE(s1.ReloadConfString(conn + "&topic=DATA", r1.Fn()));
  ASSERT_FALSE(s2.ReloadConfString(conn + "&topic=DATA", r2.Fn()));
  ASSERT_FALSE(s3.ReloadConfString(conn + "&topic=OTHER&evt=0", r3.Fn()));
  EXPECT_EQ(RedisSpClients()->Len(), 1u);  // one client for the sharing key
  // Three sessions but two topics: DATA is sent once for s1 and s2, OTHER once for s3.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return NumPat(*admin) == 2; }));

  ASSERT_TRUE(PublishUntilHeard(*admin, "DATA", "x"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return r1.Payloads().size() == 1; }));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return r2.Payloads().size() == 1; }));
  auto got = r1.Got().back();
  EXPECT_EQ(got.first, "DATA");
  EXPECT_EQ(got.second, (rt::Args{0, rt::Any::FromBytes("x"), "DATA"}));
  // The session that started the client subscribed after the start event.
  EXPECT_EQ(r1.Count(), 1u);
  EXPECT_EQ(r3.Count(), 0u);

  // Subscriptions come back after the server drops the connection.
  ASSERT_FALSE(admin->Do({"CLIENT", "KILL", "TYPE", "pubsub"}).err);
  ASSERT_TRUE(PublishUntilHeard(*admin, "DATA", "y"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return r2.Payloads().size() == 2; }));
  EXPECT_EQ(r2.Payloads().back(), "y");

  // The first of two sessions leaving sends nothing; the changes reach the
  // server in order, so when OTHER is gone DATA would be gone too had it
  // been unsubscribed.
  ASSERT_FALSE(s1.Close());
  ASSERT_FALSE(s3.Close());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return NumPat(*admin) == 1; }));
  // One receiver, because the shared client holds a single subscription however many sessions
  // listen.
  EXPECT_EQ(admin->Publish("DATA", "z").value, 1);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return r2.Payloads().size() == 3; }));
  ASSERT_FALSE(s2.Close());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return NumPat(*admin) == 0; }));
  // The last session let go: the client left the registry.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return RedisSpClients()->Len() == 0; }));
}

TEST(RedisSpClient, PubAndItsEvents) {
  ZUB_NEED_SERVICE(!testsupport::RedisAddr().empty(), "Redis");
  std::string ch = testsupport::UniqueName("sp");
  auto clt = RedisSpClient::New("connstr=" + testsupport::RedisAddr());
  Recorder ev;
  // Subscribed on the router itself, which works before the start, so the start event is recorded
  // too.
  clt->Router()->SubN("t", "evt/notify", ev.Fn());
  clt->Router()->SubN("t", "evt/notifyext", ev.Fn());

  EXPECT_EQ(clt->Ping(), dedure::ErrInvalidObject());
  EXPECT_EQ(clt->Pub(ch, 0, {"x"}), -1);  // before the start
  // The failed Ping raises no event, so the one counted here comes from Pub.
  ASSERT_EQ(ev.Count(), 1u);
  auto [topic, args] = ev.Got()[0];
  EXPECT_EQ(topic, "evt/notify");
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], rt::Any(7));
  EXPECT_EQ(args[1].AsError().Message(), "pub:" + ch + ", err:redis is nil");

  ASSERT_FALSE(clt->CheckStart());
  EXPECT_EQ(ev.Got()[1].second, (rt::Args{5}));
  EXPECT_FALSE(clt->CheckStart());  // once
  EXPECT_EQ(ev.Count(), 2u);
  EXPECT_FALSE(clt->Ping());

  EXPECT_EQ(clt->Pub(ch, 0, {"nobody"}), 0);
  // The publish succeeded although nobody listened, so the event is 9 with the payload length:
  // "nobody" has 6 bytes.
  EXPECT_EQ(ev.Got()[2].second, (rt::Args{9, int64_t{6}, rt::Any::FromBytes("nobody"), ch}));
  auto admin = Admin(testsupport::RedisAddr());
  auto listener = admin->Subscribe({ch});
  // The listener's subscription may not have reached the server yet; Pub answers 0 until it has.
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return clt->Pub(ch, 0, {rt::Any::FromBytes("heard")}) == 1; }));
  EXPECT_EQ(listener->ReceiveFor(30s)->payload, "heard");
  size_t n = ev.Count();
  EXPECT_EQ(clt->Pub(ch, 0, {42}), -1);  // not a payload
  EXPECT_EQ(clt->Pub(ch, 0, {}), -1);
  // Rejected payloads leave no event, unlike a missing client.
  EXPECT_EQ(ev.Count(), n);

  EXPECT_FALSE(clt->Close());
  EXPECT_TRUE(clt->WaitDoneFor(30s));
  // Can be read without polling, because StartWork sets this text before it signals its end, and
  // Close has already shut out further pings.
  EXPECT_NE(clt->GetStatus({}).find("]终止工作"), std::string::npos) << clt->GetStatus({});
  EXPECT_EQ(clt->Pub(ch, 0, {"x"}), -1);
  EXPECT_EQ(ev.Got().back().second[1].AsError().Message(), "pub:" + ch + ", err:redis is nil");
  EXPECT_EQ(clt->CheckStart(), plgbase::ErrClosedPipe());
}

// Stops the server under a started client, so that the dial error travels from the connection pool
// through Publish into the event.
TEST(RedisSpClient, PublishFailureIsAnEvent) {
  auto srv = testsupport::RedisServer::Start();
  ZUB_NEED_SERVICE(srv, "redis-server");
  auto clt = RedisSpClient::New("connstr=" + srv->Addr());
  Recorder ev;
  clt->Router()->SubN("t", "evt/notify", ev.Fn());
  ASSERT_FALSE(clt->CheckStart());
  srv->Stop();
  EXPECT_EQ(clt->Pub("DATA", 0, {"x"}), 0);
  auto last = ev.Got().back().second;
  EXPECT_EQ(last[0], rt::Any(7));
  // Finding the text at position 0 makes this a prefix test; the rest of the dial error is left
  // open.
  EXPECT_EQ(last[1].AsError().Message().rfind("pub:DATA, err:redis: dial " + srv->Addr(), 0), 0u)
      << last[1].AsError().Message();
  clt->Close();
}

// Shows that a start succeeds without a reachable server and that the trouble appears in the
// status text once the ping thread has run.
TEST(RedisSpClient, PingStatus) {
  RedisSpClient::Options fast;
  fast.first_ping = 1ms;
  fast.ping_step = 1ms;
  fast.ping_interval = 1ms;
  auto down = RedisSpClient::New("connstr=127.0.0.1:1", fast);
  ASSERT_FALSE(down->CheckStart());
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return down->GetStatus({}).find("]Ping err:redis: dial") != std::string::npos; }));
  down->Close();

  ZUB_NEED_SERVICE(!testsupport::RedisAddr().empty(), "Redis");
  auto up = RedisSpClient::New("connstr=" + testsupport::RedisAddr());  // production timings
  ASSERT_FALSE(up->CheckStart());
  // The first PING goes about 100 ms after the start.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return up->GetStatus({}).find("]Ping ok") != std::string::npos; }));
  up->Close();
}

TEST(RedisSpClient, StartFailure) {
  // The port "x" is not a number, so ParseAddr fails before a Redis client is made. Escaping keeps
  // the address intact inside the URL form key.
  auto clt = RedisSpClient::New("connstr=" + dedure::QueryEscape("h:x"));
  Recorder ev;
  clt->Router()->SubN("t", "evt/notify", ev.Fn());
  rt::Error err = clt->CheckStart();
  ASSERT_TRUE(err);
  EXPECT_NE(clt->GetStatus({}).find("]初始化RedisClient异常:" + err.Message()), std::string::npos);
  EXPECT_EQ(ev.Got().back().second, (rt::Args{7, err.Message()}));
  EXPECT_FALSE(clt->CheckStart());  // started all the same
  // The failed start left cm_ null, so Pub finds no client even though the start counts as done.
  EXPECT_EQ(clt->Pub("DATA", 0, {"x"}), -1);
  clt->Close();
}

TEST(RedisSpClient, CredentialsWildcardsAndFaults) {
  ZUB_NEED_SERVICE(!testsupport::RedisAddr().empty(), "Redis");
  auto admin = Admin(testsupport::RedisAddr());
  std::string user = testsupport::UniqueName("user");
  // The user needs channel rights (&*) as well as command rights, or its subscriptions and
  // publishes would be refused.
  ASSERT_FALSE(admin->Do({"ACL", "SETUSER", user, "on", ">pw", "~*", "&*", "+@all"}).err);
  std::string key = "connstr=" + testsupport::RedisAddr() + "&user=" + user;

  auto wrong = RedisSpClient::New(key + "&pass=nope");
  // The start does not log in, so the wrong password first shows in the ping status.
  ASSERT_FALSE(wrong->CheckStart());
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return wrong->GetStatus({}).find("]Ping err:WRONGPASS") != std::string::npos; }));
  wrong->Close();

  auto clt = RedisSpClient::New(key + "&pass=pw");
  ASSERT_FALSE(clt->CheckStart());
  std::string pre = testsupport::UniqueName("sp");
  Recorder r;
  bool thrown = false;
  // The first delivery panics on purpose; the later ones can be recorded only if the receive loop
  // survives it.
  clt->Sub("s", pre + "*",
           [&](const std::string& id, const std::string& topic, const rt::Args& args) -> bool {
             if (!thrown) {
               thrown = true;
               rt::Panic("callback fault");
             }
             return r.Fn()(id, topic, args);
           });
  // "<pre>*" is a Redis pattern matching "<pre>X", but the session's filter
  // matches only the channel named "<pre>*" itself.
  ASSERT_TRUE(PublishUntilHeard(*admin, pre + "*", "boom"));  // the faulting delivery
  ASSERT_TRUE(PublishUntilHeard(*admin, pre + "X", "wildcard"));
  ASSERT_TRUE(PublishUntilHeard(*admin, pre + "*", "exact"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return r.Count() == 1; }));
  // Messages arrive in publishing order, so a wrongly delivered "wildcard" would stand before
  // "exact" and fail the comparison.
  EXPECT_EQ(r.Payloads(), std::vector<std::string>{"exact"});

  EXPECT_TRUE(clt->Unsub("s", pre + "*"));
  // Unsub does not wait for the server, so this publishes until no receiver is left.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return admin->Publish(pre + "*", "-").value == 0; }));
  clt->Close();
  // The user would otherwise stay behind on the common server.
  admin->Do({"ACL", "DELUSER", user});
}

}  // namespace
}  // namespace redis
