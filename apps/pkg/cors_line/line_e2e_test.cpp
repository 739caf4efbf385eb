// The baseline monitor end to end: status messages published with
// mosquitto_pub reach MySQL through a plug-in made by its type name.
#include <cstdlib>
#include <string>

#include "apps/pkg/cors_line/line_test_fixture.h"
#include "apps/pkg/cors_line/register.h"
#include "dedure/factory/factory.h"
#include "sp/mqttv5/mqttv5_client.h"

namespace cors_line {
namespace {

using testutil::LinePlugTest;
using testutil::Payload;

TEST_F(LinePlugTest, MessagesOverMosquittoReachTheTables) {
  const std::string url = testsupport::MqttUrl();
  ZUB_NEED_SERVICE(!url.empty(), "Mosquitto");
  mqttv5::RegisterMqttV5Client();
  RegisterCorsLine();
  const std::string port = url.substr(url.rfind(':') + 1);
  // The VRS id is what follows the topic's first "_".
  std::string prefix = testsupport::UniqueName("LINE");
  for (char& c : prefix) c = c == '_' ? 'x' : c;
  const std::string topic = prefix + "_VRS01";
  const std::string id = testsupport::UniqueName("cors-line");
  auto [obj, err] = factory::CreateInstance("cors.line", {rt::Any(id)});
  ASSERT_FALSE(err) << err.Message();
  auto p = rt::Any(obj).As<PlgCorsLine>();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->GetPlugID(), id);
  plugs_.push_back(p);
  ASSERT_FALSE(p->ReloadConf(Conf(R"({"subnotify": "conntype=mqtt&connstr=127.0.0.1:)" + port +
                                  "&clientid=" + id + "&topic=" + topic + "\"}")));
  Track(*p);
  ASSERT_TRUE(p->SubscribedForTest());

  const std::string cmd = "mosquitto_pub -V mqttv5 -h 127.0.0.1 -p " + port + " -t '" + topic +
                          "' -m '" + Payload("A001", "B002", "2024-05-01 08:00:01", 5) + "'";
  // Publish until the session's subscription is in place and a message came.
  bool got = false;
  for (int i = 0; i < 60 && !got; ++i) {
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    got =
        testsupport::WaitUntil([&] { return p->LineCount() == 1; }, std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(got);
  const std::string key = "VRS01_A001_B002";
  auto day = p->FindDay(key + "_2024-05-01");
  ASSERT_TRUE(day);
  const std::string fid = FkeyOf(day);
  EXPECT_TRUE(WaitInt("SELECT COUNT(*) FROM cors_line_m WHERE fid='" + fid +
                          "' AND fbase='A001' AND frove='B002' AND fvrsid='VRS01'",
                      1));
  EXPECT_TRUE(WaitInt(
      "SELECT COUNT(*) FROM " + Seg(key) + " WHERE fid='" + key + "' AND fmasterid='" + fid + "'",
      1));
}

// An item whose topic filter MQTT 5 forbids beside one whose filter is good,
// both on one shared client: the bad one is refused on its own message list
// and never reaches the broker, which therefore keeps the connection, and the
// good one gets every message.
TEST_F(LinePlugTest, InvalidFilterBesideValidOneCostsNothing) {
  const std::string url = testsupport::MqttUrl();
  ZUB_NEED_SERVICE(!url.empty(), "Mosquitto");
  mqttv5::RegisterMqttV5Client();
  const std::string port = url.substr(url.rfind(':') + 1);
  std::string prefix = testsupport::UniqueName("line");
  for (char& c : prefix) c = c == '_' ? 'x' : c;
  const std::string client =
      "conntype=mqtt&connstr=127.0.0.1:" + port + "&clientid=" + testsupport::UniqueName("cl");
  auto good = Configured(R"({"subnotify": ")" + client + "&topic=" + prefix + "/%23\"}");
  auto bad = Configured(R"({"subnotify": ")" + client + "&topic=LINE_%23\"}");
  ASSERT_TRUE(good->SubscribedForTest());
  bool refused = false;
  for (const std::string& m : Msgs(*bad)) {
    refused = refused || m.find("subconf:invalid topic filter \"LINE_#\"") != std::string::npos;
  }
  EXPECT_TRUE(refused);

  auto pub = [&](const std::string& vrs, const std::string& rove) {
    const std::string cmd = "mosquitto_pub -V mqttv5 -h 127.0.0.1 -p " + port + " -t '" + prefix +
                            "/LINE_" + vrs + "' -m '" +
                            Payload("A001", rove, "2024-05-01 08:00:01", 5) + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  };
  // Publish until the good session's subscription is in place.
  bool got = false;
  for (int i = 0; i < 60 && !got; ++i) {
    pub("V0", "R0");
    got = testsupport::WaitUntil([&] { return good->LineCount() == 1; },
                                 std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(got);
  constexpr int kLines = 30;
  for (int i = 1; i <= kLines; ++i) pub("V" + std::to_string(i), "R" + std::to_string(i));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return good->LineCount() == kLines + 1; }))
      << good->LineCount();
  EXPECT_EQ(bad->LineCount(), 0);
  dedure::StrMap m;
  m.URLFormDecode(client);
  auto ref = mqttv5::MqttV5Clients()->CheckGetRef(sputils::SharingKey(m));
  EXPECT_EQ(static_cast<mqttv5::MqttV5Client*>(ref->GetObject().get())->ConnectN(), 1);
  ref->ReleaseRef();
}

}  // namespace
}  // namespace cors_line
