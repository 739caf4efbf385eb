// The ENU monitor when its peers are missing, hung or cut off: QuestDB
// missing at start, QuestDB lost while messages flow, QuestDB hung while
// the baseline monitor and the station status share the broker connection,
// MariaDB missing at start.
#include <mqtt/async_client.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/pkg/algs/algs_station_plg.h"
#include "apps/pkg/cors_enu/enu_test_fixture.h"
#include "apps/pkg/cors_line/plg_cors_line.h"
#include "rt/fmt.h"
#include "sp/mqttv5/mqttv5_client.h"
#include "testsupport/tcp_forwarder.h"

namespace cors_enu {
namespace {

using testutil::EnuPlugTest;
using testutil::Message;
using testutil::ReadFile;
using testutil::Solution;

// Whether a dial of the loopback port is taken.
bool Dials(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

class EnuPeersTest : public EnuPlugTest {
 protected:
  void SetUp() override {
    EnuPlugTest::SetUp();
    if (IsSkipped()) return;
    url_ = testsupport::MqttUrl();
    if (url_.empty()) return;
    mqttv5::RegisterMqttV5Client();
    client_ = "conntype=mqtt&connstr=" + url_.substr(url_.find("//") + 2) +
              "&clientid=" + testsupport::UniqueName("enu-peers");
    pub_ = std::make_unique<mqtt::async_client>(url_, testsupport::UniqueName("enu-pub"),
                                                mqtt::create_options(MQTTVERSION_5), nullptr);
    pub_->connect(mqtt::connect_options_builder().mqtt_version(MQTTVERSION_5).finalize())->wait();
  }
  void TearDown() override {
    if (pub_) pub_->disconnect()->wait();
    EnuPlugTest::TearDown();
  }

  static CorsEnuOptions Quick() {
    CorsEnuOptions o = Opts();
    o.flush_interval = 50 * rt::kMillisecond;
    o.writer_interval = 50 * rt::kMillisecond;
    o.connect_retry = 20 * rt::kMillisecond;
    return o;
  }
  // The session settings on the test's shared client, as a JSON text.
  std::string Sub(const std::string& topic) const {
    return "\"" + client_ + "&topic=" + topic + "\"";
  }
  void Publish(const std::string& topic, const std::string& payload) {
    pub_->publish(topic, payload.data(), payload.size(), 1, false)->wait();
  }
  // The solution of a station at 08:00:00 plus `sec` seconds.
  static std::string At(const std::string& station, int sec) {
    return Message({Solution(station, rt::Sprintf("2024-05-01 08:%02d:%02d", sec / 60, sec % 60),
                             "[0.5,0.5,0.5]")});
  }
  int64_t RowsOf(const std::string& station) {
    int64_t n = 0;
    for (const auto& row : qdb_.Rows(table_)) n += row.Str("base") == station ? 1 : 0;
    return n;
  }
  // Publishes the station's first solution until it is stored: the
  // session's broker subscription is then in place.
  bool FirstStored(const std::string& topic, const std::string& station) {
    int polls = 0;
    return testsupport::WaitUntil([&] {
      if (polls++ % 200 == 0) Publish(topic, At(station, 0));
      return RowsOf(station) >= 1;
    });
  }

  std::string url_, client_;
  std::unique_ptr<mqtt::async_client> pub_;
};

// QuestDB away when the plug-in is configured: no subscription yet, the
// state and one warning say so; once QuestDB is back the configuration
// finishes by itself and every solution published from then on is stored.
TEST_F(EnuPeersTest, QuestDbMissingAtStart) {
  ZUB_NEED_SERVICE(!url_.empty(), "Mosquitto");
  const std::string ilp = qdb_.IlpAddr();
  testsupport::TcpForwarder fwd("127.0.0.1", std::stoi(ilp.substr(ilp.rfind(':') + 1)));
  fwd.Cut();
  const std::string topic = testsupport::UniqueName("enu/pos");
  auto p = Configured(
      R"({"questdb-input": ")" + fwd.HostPort() + R"(", "subnotify": )" + Sub(topic) + "}",
      Quick());
  EXPECT_FALSE(p->SubscribedForTest());
  EXPECT_NE(Status(*p, "type=99").find("\"questdb\":\"down since "), std::string::npos)
      << Status(*p, "type=99");
  const std::string name = "questdb sender of " + p->GetPlugID() + ": ";
  EXPECT_EQ(log_->Count(name + "not reachable: dial tcp " + fwd.HostPort()), 1);

  ASSERT_TRUE(fwd.Restore());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return p->SubscribedForTest(); }));
  EXPECT_NE(Status(*p, "type=99").find("\"questdb\":\"up\""), std::string::npos)
      << Status(*p, "type=99");
  EXPECT_EQ(log_->Count(name + "connection back after "), 1);
  ASSERT_TRUE(FirstStored(topic, "QM01"));
  constexpr int kSolutions = 30;
  for (int i = 1; i <= kSolutions; ++i) Publish(topic, At("QM01", i));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return RowsOf("QM01") >= 1 + kSolutions; }))
      << RowsOf("QM01");
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return db_.Int("SELECT COUNT(*) FROM cors_enu_msg_m WHERE fbaseid='QM01' AND fe_ave=0.5") == 1;
  }));
}

// QuestDB lost in mid-run while messages keep coming: one warning and one
// "questDb..." message for the whole outage, however many messages it
// drops, and one line when it is back that counts the rows it dropped (not
// those a reconfiguration dropped before it).
TEST_F(EnuPeersTest, QuestDbLostWhileMessagesFlow) {
  const std::string ilp = qdb_.IlpAddr();
  testsupport::TcpForwarder fwd("127.0.0.1", std::stoi(ilp.substr(ilp.rfind(':') + 1)));
  const std::string conf = R"({"msgshowlvl": 1, "questdb-input": ")" + fwd.HostPort() + "\"}";
  auto p = Configured(conf);
  int sec = 0;
  auto flow = [&](int n) {
    for (int i = 0; i < n; ++i) p->inputData(At("QL01", sec++));
  };
  flow(10);
  ASSERT_TRUE(FlushUntilRows(*p, 10));
  // A reconfiguration replaces the sender with the rows it still held.
  flow(3);
  EXPECT_FALSE(p->ReloadConf(Conf(conf)));
  if (auto q = p->Queue()) queues_.push_back(q);

  fwd.Cut();
  // The forwarder's acceptor may still hold its listening socket for a
  // moment (a poll under way), which takes dials meanwhile.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !Dials(fwd.Port()); }));
  // Nothing is buffered, so the flushes that find the connection gone lose
  // no row.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    p->FlushJob();
    return !p->HasSender();
  }));
  constexpr int kDuring = 50;
  flow(kDuring);
  const std::string name = "questdb sender of " + p->GetPlugID() + ": ";
  EXPECT_EQ(log_->Count(name + "connection lost: write tcp " + fwd.HostPort()), 1);
  EXPECT_EQ(log_->Count(name), 1);
  auto questdb_msgs = [&] {
    int n = 0;
    for (const std::string& m : log_->Of(p->GetPlugID())) n += m.find("questDb") == 0 ? 1 : 0;
    return n;
  };
  EXPECT_EQ(questdb_msgs(), 1);
  EXPECT_NE(Status(*p, "type=99").find("\"questdb\":\"down since "), std::string::npos)
      << Status(*p, "type=99");

  ASSERT_TRUE(fwd.Restore());
  flow(1);
  EXPECT_TRUE(p->HasSender());
  std::vector<std::string> back;
  for (const auto& r : log_->Recs()) {
    if (r.msg.find(name + "connection back after ") == 0) back.push_back(r.msg);
  }
  ASSERT_EQ(back.size(), 1u);
  EXPECT_NE(back[0].find(rt::Sprintf(", %d rows dropped", kDuring)), std::string::npos) << back[0];
  EXPECT_EQ(questdb_msgs(), 1);
  ASSERT_TRUE(FlushUntilRows(*p, 11));
  EXPECT_EQ(RowsOf("QL01"), 11);  // the rows of neither drop came later
}

// QuestDB restarted while the plug-in idles with its connection open: the
// row whose send finds the connection closed loses neither its buffer nor
// any row after it, and the outage's lines count no row dropped.
TEST_F(EnuPeersTest, QuestDbRestartLosesNoRow) {
  CorsEnuOptions o = Opts();
  o.sender.buffer_size = 2048;  // a send every few rows
  auto p = Configured(R"({"msgshowlvl": 1})", o);
  int sec = 0;
  auto flow = [&](int n) {
    for (int i = 0; i < n; ++i) p->inputData(At("QR01", sec++));
  };
  flow(5);
  ASSERT_TRUE(FlushUntilRows(*p, 5));
  qdb_.DropConnections();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return p->SenderPeerGoneForTest(); }));
  constexpr int kAfter = 40;  // several buffers
  flow(kAfter);
  ASSERT_TRUE(FlushUntilRows(*p, 5 + kAfter)) << qdb_.RowCount(table_);
  EXPECT_EQ(RowsOf("QR01"), 5 + kAfter);
  EXPECT_EQ(qdb_.Connections(), 2);
  const std::string name = "questdb sender of " + p->GetPlugID() + ": ";
  EXPECT_EQ(log_->Count(name + "connection lost: write tcp " + qdb_.IlpAddr() +
                        ": connection closed by peer"),
            1);
  std::vector<std::string> back;
  for (const auto& r : log_->Recs()) {
    if (r.msg.find(name + "connection back after ") == 0) back.push_back(r.msg);
  }
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].find("rows dropped"), std::string::npos) << back[0];
}

// QuestDB hung (the stand-in paused) while the ENU session waits on it: the
// baseline monitor's and the station status's sessions on the same
// connection go on; once QuestDB answers, every solution is stored.
TEST_F(EnuPeersTest, HungQuestDbHoldsOnlyTheEnuSession) {
  ZUB_NEED_SERVICE(!url_.empty(), "Mosquitto");
  db_.Exec(ReadFile(std::string(ZUB_TESTDATA_DIR) + "/cors_line_m.sql"));
  db_.Exec(ReadFile(std::string(ZUB_TESTDATA_DIR) + "/cors_line_segment.sql"));
  const std::string enu_topic = testsupport::UniqueName("enu/pos");
  std::string line_prefix = testsupport::UniqueName("line");
  for (char& c : line_prefix) c = c == '_' ? 'x' : c;
  const std::string sta_topic = testsupport::UniqueName("sta");

  auto enu = Configured(R"({"subnotify": )" + Sub(enu_topic) + "}", Quick());
  ASSERT_TRUE(enu->SubscribedForTest());
  auto line = std::make_shared<cors_line::PlgCorsLine>(testsupport::UniqueName("cors-line"));
  wrapper::SuperValue line_conf = wrapper::NewSVObjectCache(false);
  line_conf.SetKeyValues("datasource-id-host", db_.id, "table-name", "cors_line_d", "table-num", 1);
  line_conf.SetKeyValue("confs", testutil::Json(R"({"good": {"G": 5}, "warn": {"G": 3}})"));
  line_conf.Merge(testutil::Json(R"({"subnotify": )" + Sub(line_prefix + "/%23") + "}"));
  ASSERT_FALSE(line->ReloadConf(line_conf));
  auto algs = std::make_shared<algs::AlgsStationPlg>(testsupport::UniqueName("algs"));
  ASSERT_FALSE(algs->ReloadConf(testutil::Json(R"({"statusSub": )" + Sub(sta_topic) + "}")));

  auto baseline = [&](int i) {
    Publish(line_prefix + "/LINE_V" + std::to_string(i),
            R"({"base":"A001","rove":"R)" + std::to_string(i) +
                R"(","time_c":"2024-05-01 08:00:01","bs_satellites":[]})");
  };
  auto station = [&](int i) {
    Publish(sta_topic, R"({"stationId":"S)" + std::to_string(i) + R"(","rtcmT":1714550400})");
  };
  // Every session's broker subscription in place.
  ASSERT_TRUE(FirstStored(enu_topic, "HQ00"));
  int polls = 0;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    if (polls++ % 200 == 0) {
      baseline(0);
      station(0);
    }
    return line->LineCount() >= 1 && algs->StationCount() >= 1;
  }));

  qdb_.Pause();
  // A new station's first solution replays its day from QuestDB: the ENU
  // session waits for the answer, its later solutions queue behind.
  Publish(enu_topic, At("HQ01", 0));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return qdb_.HeldRequests() == 1; }));
  constexpr int kEach = 20;
  for (int i = 1; i <= kEach; ++i) {
    Publish(enu_topic, At("HQ01", i));
    baseline(i);
    station(i);
  }
  EXPECT_TRUE(testsupport::WaitUntil([&] { return line->LineCount() == 1 + kEach; }))
      << line->LineCount();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return algs->StationCount() == 1 + kEach; }))
      << algs->StationCount();
  EXPECT_EQ(qdb_.HeldRequests(), 1);  // the ENU session is still waiting

  qdb_.Resume();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return RowsOf("HQ01") == 1 + kEach; }))
      << RowsOf("HQ01");
  line->Close();
  algs->Close();
}

// A figure for the operator (not asserted; run with
// --gtest_also_run_disabled_tests): how late station status messages on the
// ENU monitor's broker connection arrive while QuestDB hangs for 30 s.
TEST_F(EnuPeersTest, DISABLED_StationStatusDelayDuringHungQuestDb) {
  ZUB_NEED_SERVICE(!url_.empty(), "Mosquitto");
  using Clock = std::chrono::steady_clock;
  const std::string enu_topic = testsupport::UniqueName("enu/pos");
  const std::string sta_topic = testsupport::UniqueName("sta");
  auto enu = Configured(R"({"subnotify": )" + Sub(enu_topic) + "}", Quick());
  std::mutex mu;
  std::vector<double> delays;  // guarded by mu
  sputils::SpBaseSub watch("watch");
  ASSERT_FALSE(watch.ReloadConfString(
      client_ + "&evt=0&topic=" + sta_topic,
      [&](const std::string&, const std::string&, const rt::Args& a) {
        const int64_t sent = std::stoll(a[1].AsBytes());
        std::lock_guard<std::mutex> lock(mu);
        delays.push_back((Clock::now().time_since_epoch().count() - sent) / 1e9);
        return true;
      }));
  ASSERT_TRUE(FirstStored(enu_topic, "FG00"));
  auto status = [&] {
    Publish(sta_topic, std::to_string(Clock::now().time_since_epoch().count()));
  };
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    status();
    std::lock_guard<std::mutex> lock(mu);
    return !delays.empty();
  }));
  {
    std::lock_guard<std::mutex> lock(mu);
    delays.clear();
  }
  qdb_.Pause();
  Publish(enu_topic, At("FG01", 0));
  const auto end = Clock::now() + std::chrono::seconds(30);
  for (int i = 1; Clock::now() < end; ++i) {
    Publish(enu_topic, At("FG01", i % 3600));
    status();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  qdb_.Resume();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return watch.Queued() == 0; }));
  std::lock_guard<std::mutex> lock(mu);
  double max = 0, sum = 0;
  for (double d : delays) {
    max = std::max(max, d);
    sum += d;
  }
  std::printf(
      "station status during a 30 s QuestDB hang: %zu messages, delay mean %.4f s, "
      "max %.4f s\n",
      delays.size(), delays.empty() ? 0 : sum / delays.size(), max);
  watch.Close();
}

// MariaDB away when the plug-in starts: the day records stay unresolved
// and the state and one warning say so; once MariaDB is back the writer
// makes the day's row with what was gathered, and later solutions are
// written too.
TEST_F(EnuPeersTest, MariaDbMissingAtStart) {
  cors_tool::testutil::CutDatasource cut(db_);
  ASSERT_FALSE(cut.id.empty());
  auto p = Configured(R"({"datasource-id-host": ")" + cut.id + "\"}");
  p->inputData(At("MM01", 0));
  p->inputData(At("MM01", 1));
  ASSERT_TRUE(Loaded(*p));
  auto rec = p->FindRecord("MM01_2024-05-01");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->WheChange.load(), -1);
  p->RunWriter(rt::Time::Now());
  EXPECT_EQ(rec->WheChange.load(), -1);
  EXPECT_NE(Status(*p, "type=99").find("\"mysql\":\"down since "), std::string::npos)
      << Status(*p, "type=99");
  EXPECT_EQ(log_->Count(cut.log_name + "not reachable: "), 1);

  ASSERT_TRUE(cut.fwd.Restore());
  p->RunWriter(rt::Time::Now());
  EXPECT_EQ(rec->WheChange.load(), 0);
  EXPECT_NE(Status(*p, "type=99").find("\"mysql\":\"up\""), std::string::npos)
      << Status(*p, "type=99");
  EXPECT_EQ(log_->Count(cut.log_name + "connection back after "), 1);
  auto day_rows = [&](const std::string& cond) {
    return db_.Int("SELECT COUNT(*) FROM cors_enu_msg_m WHERE fbaseid='MM01' AND " + cond);
  };
  ASSERT_TRUE(testsupport::WaitUntil([&] { return day_rows("fe_ave=0.5") == 1; }));
  p->inputData(Message({Solution("MM01", "2024-05-01 08:00:02", "[2,2,2]")}));
  p->RunWriter(rt::Time::Now());
  EXPECT_TRUE(testsupport::WaitUntil([&] { return day_rows("fe_ave=1") == 1; }));
}

}  // namespace
}  // namespace cors_enu
