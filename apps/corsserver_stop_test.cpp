// The shipped server stopped by the service manager's signals: SIGTERM lets
// it write what it holds for its peers (an ENU solution received just before
// reaches QuestDB, its day statistics MariaDB) and end with status 0; SIGHUP
// is ignored; a stop that does not end within its bound, or a second signal,
// ends the process at once with status 1, saying why.
#include <gtest/gtest.h>
#include <mqtt/async_client.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "apps/pkg/cors_tool/cors_test_util.h"
#include "apps/server_process_test_util.h"
#include "testsupport/httptest/server.h"
#include "testsupport/questdb/standin.h"
#include "testsupport/services.h"
#include "testsupport/wait.h"

namespace {

namespace fs = std::filesystem;
using apps::testutil::MakeTempDir;
using apps::testutil::ReadText;
using apps::testutil::ServerProcess;

constexpr char kConfs[] =
    R"({"good": {"B": 8, "C": 8, "E": 8, "G": 8, "J": 8, "CGRE": "8,8,8,8,8"},
        "warn": {"B": 10, "C": 10, "E": 10, "G": 10, "J": 10, "CGRE": "10,10,10,10,10"}})";

// A server with the control plug-in, a datasource on the test's database and
// the ENU monitor subscribed to a topic of the test's own on Mosquitto,
// writing to the QuestDB stand-in.
class ServerStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUB_NEED_SERVICE(db_.ok, "MariaDB");
    mqtt_url_ = testsupport::MqttUrl();
    ZUB_NEED_SERVICE(!mqtt_url_.empty(), "Mosquitto");
    db_.Exec(ReadText(fs::path(ZUB_TESTDATA_DIR) / "cors_enu_msg_m.sql"));
    dir_ = MakeTempDir();
    auto s = testsupport::MySql();
    const std::string hostport = mqtt_url_.substr(mqtt_url_.find("//") + 2);
    fs::create_directories(dir_ / "plugs");
    std::ofstream(dir_ / "plugs" / "all.json")
        << R"([{"id":"ctrl","type":"net.http.plgctrl","conf":{"addr":"127.0.0.1:0"}},
      {"id":"ds","type":"db.datasource","conf":{"datasource":[{"id":"host","connstring":")"
        << cors_tool::testutil::Dsn(*s, db_.id) << R"(","drivername":"mysql","dbtype":"mysql"}]}},
      {"id":"enu","type":"cors.enu","conf":{"datasource-id-host":"host","questdb-input":")"
        << qdb_.IlpAddr() << R"(","questdb-output":")" << qdb_.HttpAddr() << R"(","table-name":")"
        << table_ << R"(","confs":)" << kConfs << R"(,"subnotify":{"conntype":"mqtt","connstr":")"
        << hostport << R"(","clientid":")" << testsupport::UniqueName("stop-enu")
        << R"(","topic":")" << topic_ << R"("}}}])";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Publishes the solution until the server has taken it (its day row is
  // there); the subscription is made asynchronously, so the first messages
  // may go unheard.
  bool PublishUntilTaken(ServerProcess& srv) {
    mqtt::async_client pub(mqtt_url_, testsupport::UniqueName("stop-pub"),
                           mqtt::create_options(MQTTVERSION_5), nullptr);
    pub.connect(mqtt::connect_options_builder().mqtt_version(MQTTVERSION_5).finalize())->wait();
    const std::string msg =
        R"({"list":[{"type":"ppp_status","base":"STOP1","time":"2024-05-01 08:30:00","pos":{"dENU":[0.5,0.5,0.5]}}]})";
    int polls = 0;
    const bool taken = srv.WaitFor([&] {
      if (polls++ % 25 == 0) pub.publish(topic_, msg.data(), msg.size(), 1, false)->wait();
      return db_.Int("SELECT COUNT(*) FROM cors_enu_msg_m WHERE fbaseid='STOP1'") >= 1;
    });
    pub.disconnect()->wait();
    return taken;
  }

  cors_tool::testutil::TestDatasource db_;
  questdbtest::QuestDbStandIn qdb_;
  std::string mqtt_url_;
  const std::string table_ = testsupport::UniqueName("stopenu");
  const std::string topic_ = testsupport::UniqueName("stop/pos");
  fs::path dir_;
};

TEST_F(ServerStopTest, SigtermWritesWhatTheServerHoldsAndEndsWithStatusZero) {
  ServerProcess srv(dir_, {});
  ASSERT_TRUE(PublishUntilTaken(srv)) << srv.All();
  // Rows wait in the sender's buffer for its 30 s flush; statistics for the
  // 30 s writer.
  srv.Signal(SIGHUP);
  srv.Signal(SIGTERM);
  ASSERT_TRUE(srv.WaitExit()) << srv.All();
  EXPECT_EQ(srv.ExitCode(), 0) << srv.All();
  EXPECT_NE(srv.Err().find("收到信号SIGTERM, 开始停止(最长30秒)\n"), std::string::npos)
      << srv.All();
  EXPECT_NE(srv.Err().find("停止完成\n"), std::string::npos) << srv.All();
  EXPECT_EQ(srv.All().find("SIGHUP"), std::string::npos) << srv.All();
  ASSERT_GE(qdb_.RowCount(table_), 1) << srv.All();
  EXPECT_EQ(qdb_.Rows(table_)[0].Str("base"), "STOP1");
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM cors_enu_msg_m WHERE fbaseid='STOP1' AND fe_ave=0.5"), 1)
      << srv.All();
}

// The day row locked by the test holds the stop's last statement back: the
// bound passes, or a second signal comes first.
TEST_F(ServerStopTest, AStopCutShortEndsAtOnceWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    bool second_signal;
    std::string why;
  } cases[] = {
      {{"-stop-secs=1"}, false, "停止超过1秒未完成, 立即退出\n"},
      {{}, true, "停止时再次收到信号SIGTERM, 立即退出\n"},
  };
  for (const Case& c : cases) {
    db_.Exec("DELETE FROM cors_enu_msg_m");
    ServerProcess srv(dir_, c.args);
    ASSERT_TRUE(PublishUntilTaken(srv)) << srv.All();
    dbutils::DBHelper lock = dbutils::NewDBHelperEx(db_.id);
    ASSERT_FALSE(lock.BeginTrans());
    ASSERT_FALSE(
        lock.Execute("SELECT fid FROM cors_enu_msg_m WHERE fbaseid='STOP1' FOR UPDATE").err);
    srv.Signal(SIGTERM);
    if (c.second_signal) {
      ASSERT_TRUE(srv.WaitFor([&] { return srv.Err().find("开始停止") != std::string::npos; }))
          << srv.All();
      srv.Signal(SIGTERM);
    }
    ASSERT_TRUE(srv.WaitExit()) << srv.All();
    EXPECT_EQ(srv.ExitCode(), 1) << srv.All();
    EXPECT_NE(srv.Err().find(c.why), std::string::npos) << srv.All();
    EXPECT_EQ(srv.Err().find("停止完成"), std::string::npos) << srv.All();
    (void)lock.Rollback();
    lock.Close();
  }
}

}  // namespace
