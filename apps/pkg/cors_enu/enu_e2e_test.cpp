// The ENU monitor end to end: solutions published on Mosquitto and on Redis
// reach QuestDB and MySQL by the plug-in's own periodic jobs.
#include <mqtt/async_client.h>

#include <atomic>
#include <string>

#include "apps/pkg/cors_enu/enu_test_fixture.h"
#include "apps/pkg/cors_enu/register.h"
#include "dedure/factory/factory.h"
#include "sp/mqttv5/mqttv5_client.h"
#include "sp/redis/redis_sp_client.h"
#include "sp/redisclient/client.h"

namespace cors_enu {
namespace {

using testutil::EnuPlugTest;
using testutil::Message;
using testutil::Solution;

class EnuEndToEnd : public EnuPlugTest {
 protected:
  static CorsEnuOptions Quick() {
    CorsEnuOptions o = Opts();
    o.flush_interval = 50 * rt::kMillisecond;
    o.writer_interval = 50 * rt::kMillisecond;
    return o;
  }
  const std::string msg_ = Message({Solution("E2E1", "2024-05-01 08:30:00", "[0.5,0.5,0.5]")});

  // Publishes with `publish` (every 100 polls) until the solution is in
  // QuestDB and its day row holds the statistics; the subscription is made
  // asynchronously, so the first messages may go unheard.
  bool PublishUntilStored(const std::function<void()>& publish) {
    int polls = 0;
    return testsupport::WaitUntil(
        [&] {
          if (polls++ % 100 == 0) publish();
          return qdb_.RowCount(table_) >= 1 &&
                 db_.Int(
                     "SELECT COUNT(*) FROM cors_enu_msg_m WHERE fbaseid='E2E1' AND "
                     "fe_ave=0.5") == 1;
        },
        std::chrono::seconds(60));
  }
};

TEST_F(EnuEndToEnd, OverMosquitto) {
  const std::string url = testsupport::MqttUrl();
  ZUB_NEED_SERVICE(!url.empty(), "Mosquitto");
  mqttv5::RegisterMqttV5Client();
  const std::string hostport = url.substr(url.find("//") + 2);
  const std::string topic = testsupport::UniqueName("enu/pos");
  auto p = Configured(R"({"subnotify": {"conntype": "mqtt", "connstr": ")" + hostport +
                          R"(", "clientid": ")" + testsupport::UniqueName("enu") +
                          R"(", "topic": ")" + topic + "\"}}",
                      Quick());
  ASSERT_TRUE(p->SubscribedForTest());

  mqtt::async_client pub(url, testsupport::UniqueName("enu-pub"),
                         mqtt::create_options(MQTTVERSION_5), nullptr);
  pub.connect(mqtt::connect_options_builder().mqtt_version(MQTTVERSION_5).finalize())->wait();
  EXPECT_TRUE(
      PublishUntilStored([&] { pub.publish(topic, msg_.data(), msg_.size(), 1, false)->wait(); }));
  pub.disconnect()->wait();
  EXPECT_EQ(qdb_.Rows(table_)[0].Str("base"), "E2E1");
}

TEST_F(EnuEndToEnd, OverRedisByTypeName) {
  const std::string addr = testsupport::RedisAddr();
  ZUB_NEED_SERVICE(!addr.empty(), "Redis");
  redis::RegisterRedisSpClient();
  RegisterCorsEnu();
  const std::string topic = testsupport::UniqueName("enu-pos");
  const std::string id = testsupport::UniqueName("cors-enu");
  // The creator makes the plug-in with the production timings; this test
  // runs its jobs itself.
  auto [obj, err] = factory::CreateInstance("cors.enu", {rt::Any(id)});
  ASSERT_FALSE(err) << err.Message();
  auto p = rt::Any(obj).As<PlgCorsEnu>();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->GetPlugID(), id);
  plugs_.push_back(p);
  ASSERT_FALSE(p->ReloadConf(
      Conf(R"({"subnotify": "conntype=redis&connstr=)" + addr + "&topic=" + topic + "\"}")));
  queues_.push_back(p->Queue());

  redisclient::Options o;
  o.addr = addr;
  auto pub = redisclient::Client::New(o);
  EXPECT_TRUE(PublishUntilStored([&] {
    (void)pub->Publish(topic, msg_);
    p->FlushJob();
    p->RunWriter(rt::Time::Now());
  }));
}

}  // namespace
}  // namespace cors_enu
