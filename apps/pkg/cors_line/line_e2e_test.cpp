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

}  // namespace
}  // namespace cors_line
