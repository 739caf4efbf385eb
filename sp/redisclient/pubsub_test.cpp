#include "sp/redisclient/pubsub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "sp/redisclient/client.h"
#include "testsupport/log_recorder.h"
#include "testsupport/redis_server.h"
#include "testsupport/services.h"
#include "testsupport/wait.h"

namespace redisclient {
namespace {

using namespace std::chrono_literals;

Options Opt(const std::function<void(Options&)>& set) {
  Options o;
  set(o);
  return o;
}

// Publishes until a subscriber hears it: the publications that reached
// nobody are lost, so exactly one message arrives.
bool PublishUntilHeard(Client& clt, const std::string& channel, const std::string& payload) {
  return testsupport::WaitUntil([&] { return clt.Publish(channel, payload).value >= 1; });
}

// Publishes until nobody hears it any more, and takes from `sub` the
// publications it still heard meanwhile.
bool PublishUntilUnheard(Client& clt, PubSub& sub, const std::string& channel) {
  int64_t heard = 0;
  bool gone = testsupport::WaitUntil([&] {
    int64_t n = clt.Publish(channel, "gone").value;
    heard += n;
    return n == 0;
  });
  for (; heard > 0; --heard) {
    auto m = sub.ReceiveFor(std::chrono::seconds(30));
    if (!m || m->payload != "gone") return false;
  }
  return gone;
}

void ExpectMessage(PubSub& sub, const Message& want) {
  auto got = sub.ReceiveFor(30s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->channel, want.channel);
  EXPECT_EQ(got->pattern, want.pattern);
  EXPECT_EQ(got->payload, want.payload);
}

TEST(PubSub, ChannelsAndPatterns) {
  ZUB_NEED_SERVICE(!testsupport::RedisAddr().empty(), "Redis");
  auto clt = Client::New(Opt([&](Options& o) { o.addr = testsupport::RedisAddr(); }));
  std::string ch = testsupport::UniqueName("ps");
  std::string pre = testsupport::UniqueName("ps");
  std::string bin("a\0\xff", 3);

  auto sub = clt->Subscribe({ch});
  ASSERT_TRUE(PublishUntilHeard(*clt, ch, bin));
  ExpectMessage(*sub, {ch, "", bin});

  ASSERT_FALSE(sub->PSubscribe({pre + ":*"}));
  EXPECT_EQ(sub->String(), "PubSub(" + ch + ", " + pre + ":*)");
  ASSERT_TRUE(PublishUntilHeard(*clt, pre + ":x", "p"));
  ExpectMessage(*sub, {pre + ":x", pre + ":*", "p"});

  ASSERT_FALSE(sub->Unsubscribe({ch}));
  EXPECT_TRUE(PublishUntilUnheard(*clt, *sub, ch));
  ASSERT_FALSE(sub->PUnsubscribe({}));  // every pattern
  EXPECT_TRUE(PublishUntilUnheard(*clt, *sub, pre + ":x"));
  // Subscribing again after everything was dropped.
  ASSERT_FALSE(sub->Subscribe({ch}));
  ASSERT_TRUE(PublishUntilHeard(*clt, ch, "again"));
  ExpectMessage(*sub, {ch, "", "again"});
}

// Each loss of the subscription's connection is one warning in the log
// and each return one line, however many dials fail in between.
TEST(PubSub, RestoredAfterKillAndRestartWithAuth) {
  auto srv = testsupport::RedisServer::Start({"--requirepass", "pw"});
  ZUB_NEED_SERVICE(srv, "redis-server");
  testsupport::LogRecorder log;
  const std::string name = "redis subscription " + srv->Addr() + ": ";
  auto clt = Client::New(Opt([&](Options& o) {
    o.addr = srv->Addr();
    o.password = "pw";
  }));
  auto sub = clt->PSubscribe({});
  ASSERT_FALSE(sub->PSubscribe({"DATA"}));
  ASSERT_TRUE(PublishUntilHeard(*clt, "DATA", "1"));
  ExpectMessage(*sub, {"DATA", "DATA", "1"});

  ASSERT_FALSE(clt->Do({"CLIENT", "KILL", "TYPE", "pubsub"}).err);
  ASSERT_TRUE(PublishUntilHeard(*clt, "DATA", "2"));
  ExpectMessage(*sub, {"DATA", "DATA", "2"});

  ASSERT_TRUE(log.WaitFor(name + "connection back after "));
  EXPECT_EQ(log.Count(name + "connection lost: "), 1);

  ASSERT_TRUE(srv->Restart());
  ASSERT_TRUE(PublishUntilHeard(*clt, "DATA", "3"));
  ExpectMessage(*sub, {"DATA", "DATA", "3"});
  ASSERT_TRUE(log.WaitFor(name + "connection back after ", 2));
  EXPECT_EQ(log.Count(name + "connection lost: "), 2);
  EXPECT_EQ(log.Count(name + "not reachable: "), 0);
}

TEST(PubSub, CloseEndsTheStream) {
  ZUB_NEED_SERVICE(!testsupport::RedisAddr().empty(), "Redis");
  auto clt = Client::New(Opt([&](Options& o) { o.addr = testsupport::RedisAddr(); }));
  auto sub = clt->PSubscribe({testsupport::UniqueName("ps")});
  std::optional<Message> got = Message{};
  std::thread reader([&] { got = sub->Receive(); });
  EXPECT_FALSE(sub->Close());
  reader.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(sub->Close(), ErrClosed());
  EXPECT_EQ(sub->PSubscribe({"x"}), ErrClosed());

  // Closing the client closes its subscriptions; later ones start closed.
  auto other = clt->Subscribe({testsupport::UniqueName("ps")});
  EXPECT_FALSE(clt->Close());
  EXPECT_TRUE(other->Closed());
  EXPECT_FALSE(other->Receive().has_value());
  EXPECT_TRUE(clt->PSubscribe({"x"})->Closed());
}

TEST(PubSub, CloseWhileTheServerIsUnreachable) {
  // Dialling, failing and pausing before the next attempt: Close ends it.
  auto clt = Client::New(Opt([&](Options& o) {
    o.addr = "127.0.0.1:1";
    o.min_retry_backoff = 60s;
  }));
  auto sub = clt->PSubscribe({"DATA"});
  EXPECT_FALSE(sub->ReceiveFor(10ms).has_value());
  EXPECT_FALSE(sub->Close());
}

}  // namespace
}  // namespace redisclient
