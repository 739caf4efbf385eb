/*
 * Exercises the TCP server plug-in with real client connections on the local machine. The fixture
 * starts a plug-in on a port picked by the system and connects clients one at a time, each counted
 * by the server before the test goes on. Results are read back from the clients, from a sink
 * plug-in, from the message list and from the status pages. Hooks and listening run in the
 * background, so list lines and counters are mostly waited for.
 */
#include "plg/plgnet/tcp_svr_plg.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "plg/plgnet/http_clt_test_util.h"
#include "plg/plgnet/tcp_test_util.h"
#include "testsupport/listening.h"
#include "testsupport/wait.h"

namespace plgnet {
namespace {

using testsupport::WaitUntil;
using testutil::Conf;

// Collects the text of the message list's entries; entries without a leading text are skipped.
// Before the first configuration there is no list and the result is empty.
std::vector<std::string> Lines(const PlgNetTCPSvr& p) {
  std::vector<std::string> out;
  if (auto list = p.MsgList()) {
    list->RangeDesc([&](const rt::Args& e) {
      if (!e.empty() && e[0].IsText()) out.push_back(e[0].AsText());
      return true;
    });
  }
  return out;
}

// Counts entries that contain the part, not occurrences, so a part found twice in one line counts
// once.
int CountLines(const PlgNetTCPSvr& p, const std::string& part) {
  int n = 0;
  for (const auto& l : Lines(p)) n += l.find(part) != std::string::npos ? 1 : 0;
  return n;
}

// Strips the 6 characters of the sink's "bytes:" mark and joins the rest, so results do not depend
// on how TCP cut the stream.
std::string Joined(const testutil::Sink& sink) {
  std::string out;
  for (const auto& t : sink.Texts()) out += t.substr(t.rfind("bytes:", 0) == 0 ? 6 : 0);
  return out;
}

// Keeps the plug-in in a member because the helpers need it, and so that TearDown can release it
// whatever the test's outcome.
class TcpSvrPlgTest : public ::testing::Test {
 protected:
  void SetUp() override { testutil::RegisterSinkType(); }
  void TearDown() override {
    if (plug_) plug_->OnObjectNotify(rt::Any(), 1, rt::Any());
  }
  // A plug-in listening on 127.0.0.1 and a port of the system's choice.
  std::shared_ptr<PlgNetTCPSvr> Start(const std::string& id, const std::string& more = "") {
    plug_ = std::make_shared<PlgNetTCPSvr>(id);
    // The extra settings are spliced into an open JSON object, so they must begin with a comma, as
    // in ,"monitor-flag":0.
    plug_->ReloadConf(Conf(R"({"addr":"127.0.0.1:0")" + more + "}"));
    // Port 0 asks the system for a free port, and the real number is known only once listening has
    // begun.
    EXPECT_TRUE(WaitUntil([&] { return Port() > 0; }));
    return plug_;
  }
  // Gives 0 when the server is gone or not yet listening, which lets callers poll it without a
  // null check.
  int Port() const { return plug_->Server() ? plug_->Server()->ListenPort() : 0; }
  // A client, once the server counts it.
  testutil::Conn Connect() {
    // Taken before dialling: the wait below needs the count to rise above it. A client leaving in
    // the meantime would upset this, so tests let departures finish first.
    const uint32_t before = plug_->Server()->GetOnlineCnt();
    testutil::Conn c = testutil::Conn::Dial(Port());
    EXPECT_TRUE(c.Valid());
    EXPECT_TRUE(WaitUntil([&] { return plug_->Server()->GetOnlineCnt() > before; }));
    return c;
  }
  std::shared_ptr<PlgNetTCPSvr> plug_;
};

TEST_F(TcpSvrPlgTest, RelaysBothWaysAndListsReceivedData) {
  auto sink = testutil::LoadSink("tsvr-sink");
  auto p = Start("tsvr-relay", R"(,"output":"tsvr-sink","monitor-recv-flag":2)");
  testutil::Conn a = Connect();
  testutil::Conn b = Connect();

  // Input bytes reach every client; a text is not a byte string.
  EXPECT_FALSE(p->DispatchData("t", rt::Any(), rt::Any::FromBytes("hello"), rt::Any()));
  EXPECT_FALSE(p->DispatchData("t", rt::Any(), rt::Any("text"), rt::Any()));
  EXPECT_FALSE(p->DispatchData("t", rt::Any(), rt::Any::FromBytes("!"), rt::Any()));
  // Exactly 5 + 1 bytes: had the text been sent as well, it would stand between "hello" and "!".
  EXPECT_EQ(a.ReadN(6), "hello!");
  EXPECT_EQ(b.ReadN(6), "hello!");
  wrapper::SuperValue st = p->StatusJSON();
  // Two byte strings were counted; the ignored text and the number of clients do not add to it.
  EXPECT_NE(st.StringByName("input-size", "").find(" 2"), std::string::npos)
      << st.StringByName("input-size", "");
  st.Clear();

  // Client bytes reach the output, in order, and are listed in hexadecimal.
  a.Send("\x01\xAB");
  // Waits for the first client's bytes before the second one sends, since order is kept only
  // within a connection. The 2 bytes here and "xyz" make the 5 expected next.
  ASSERT_TRUE(WaitUntil([&] { return Joined(*sink) == "\x01\xAB"; })) << Joined(*sink);
  for (const char* part : {"x", "y", "z"}) b.Send(part);
  ASSERT_TRUE(WaitUntil([&] { return Joined(*sink).size() == 5; }));
  EXPECT_EQ(Joined(*sink).substr(2), "xyz");
  // Two timestamps are expected: the list puts its own in front of the one that OnRecv writes into
  // the message.
  const std::regex hex(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[127\.0\.0\.1:\d+\]:01AB)");
  int hex_lines = 0;
  for (const auto& l : Lines(*p)) hex_lines += std::regex_match(l, hex) ? 1 : 0;
  EXPECT_EQ(hex_lines, 1);

  // As text.
  p->ReloadConf(Conf(R"({"monitor-recv-flag":1})"));
  a.Send("plain");
  // This configuration has no "addr" or "output", so the server keeps its clients and only the
  // listing format changes.
  ASSERT_TRUE(WaitUntil([&] { return CountLines(*p, "]:plain") == 1; }));

  // A client's end is listed with its reason.
  a.Close();
  EXPECT_TRUE(WaitUntil([&] { return CountLines(*p, "处理接受请求时出现了异常: EOF") == 1; }));
  testutil::Unload("tsvr-sink");
}

TEST_F(TcpSvrPlgTest, SettingsAndAddressChange) {
  auto p = Start("tsvr-settings", R"(,"monitor-flag":0,"sending-max-cache":1024)");
  EXPECT_EQ(p->Server()->MonitorFlag.load(), 0);
  testutil::Conn a = Connect();
  EXPECT_TRUE(WaitUntil([&] { return CountLines(*p, "侦听成功") == 1; }));

  // New connections take the new send-queue limit; "monitor-flag" absent is 1.
  p->ReloadConf(Conf(R"({"sending-max-cache":1024})"));
  // The server was started with 0, so reading 1 shows that the default was applied again.
  EXPECT_EQ(p->Server()->MonitorFlag.load(), 1);
  testutil::Conn b = Connect();
  std::vector<int64_t> limits;
  p->Server()->RangeOnlineList([&](const dnet::TcpConnPtr& c) {
    limits.push_back(c->SendQueueLimit());
    return true;
  });
  // 1024 lies just below the accepted range that starts at 1025, so both connections got the
  // fallback of 10240.
  EXPECT_EQ(limits, (std::vector<int64_t>{10240, 10240}));
  p->ReloadConf(Conf(R"({"sending-max-cache":2048000})"));
  testutil::Conn c = Connect();
  limits.clear();
  p->Server()->RangeOnlineList([&](const dnet::TcpConnPtr& conn) {
    limits.push_back(conn->SendQueueLimit());
    return true;
  });
  // Only the third connection has the new limit; the two accepted earlier keep theirs.
  EXPECT_EQ(limits, (std::vector<int64_t>{10240, 10240, 2048000}));

  // With display level 5 the listening message is no longer listed; a new
  // address disconnects every client.
  EXPECT_EQ(testutil::Status(*p, "type=96&lvl=5").Body, R"({"code":0,"lvl":5})");
  const int old_port = Port();
  p->ReloadConf(Conf(R"({"addr":"0.0.0.0:0"})"));
  EXPECT_TRUE(a.PeerClosed());
  EXPECT_TRUE(b.PeerClosed());
  // Also compares with the old port, because the old listener's number could otherwise satisfy the
  // wait.
  ASSERT_TRUE(WaitUntil([&] { return Port() > 0 && Port() != old_port; }));
  // Connect compares against the current count. If the three old clients were still included,
  // their departure could keep the count from rising above it.
  ASSERT_TRUE(WaitUntil([&] { return p->Server()->GetOnlineCnt() == 0; }));
  testutil::Conn d = Connect();  // accepted: the new listener's hook has run
  // Still the single line from the first start: the new listener's message has level 2 and is
  // hidden at level 5.
  EXPECT_EQ(CountLines(*p, "侦听成功"), 1);
  // One line for each of the three clients from before the move; the fourth stays connected.
  EXPECT_TRUE(WaitUntil([&] { return CountLines(*p, "]:主动请求断线(DisconnectAll)") == 3; }));
}

TEST_F(TcpSvrPlgTest, StatusPages) {
  // Configured without an address, so the server exists and answers settings but does not listen.
  plug_ = std::make_shared<PlgNetTCPSvr>("tsvr-status");
  plug_->ReloadConf(Conf(R"({"monitor-flag":0,"maxonline":7,"timeout-secs":90})"));
  auto& p = *plug_;
  wrapper::SuperValue st = p.StatusJSON();
  std::vector<std::string> keys;
  for (int64_t i = 0; i < st.Length(); ++i) keys.push_back(st.KeyNameByIndex(i));
  // The order matters as well as the names. "input-ex" is absent because no input is configured.
  EXPECT_EQ(keys, (std::vector<std::string>{"plugid", "uuid", "input-size", "addr", "online",
                                            "sending-max-cache", "checktimeout-active", "maxonline",
                                            "active", "output", "lastwarn", "now"}));
  EXPECT_EQ(st.StringByName("active", ""), "false");
  EXPECT_EQ(st.AsInt64("maxonline", 0), 7);
  st.Clear();

  // No client: 503, and the client list turned byte counting on.
  httptest::ResponseRecorder none = testutil::Status(p, "type=1");
  EXPECT_EQ(none.Code, 503);
  EXPECT_EQ(none.Body, "503 none connection!\n");
  EXPECT_EQ(p.Server()->MonitorFlag.load(), 1);

  // No "lvl" is given, so this only reads the level, which starts at 2.
  EXPECT_EQ(testutil::Status(p, "type=96").Body, R"({"code":0,"lvl":2})");
  EXPECT_EQ(testutil::Status(p, "type=97&flag=2").Body, R"({"code":0,"flag":2})");
  EXPECT_EQ(p.MonitorRecvFlag(), 2);
  httptest::ResponseRecorder page = testutil::Status(p, "type=99");
  EXPECT_EQ(page.Result().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.Body.find("opera"), std::string::npos);
  EXPECT_NE(testutil::Status(p, "type=99&json=1").Body.find("\"active\":false"), std::string::npos);
  EXPECT_NE(testutil::Status(p, "").Body.find(
                R"(<div><a href="status?type=1&n=100&searchval=">client-lst</a></div>)"),
            std::string::npos);

  // With a client: one row per connection.
  p.ReloadConf(Conf(R"({"addr":"127.0.0.1:0"})"));
  // The address has now been added to the existing server, which starts it for the first time.
  ASSERT_TRUE(WaitUntil([&] { return Port() > 0; }));
  testutil::Conn a = Connect();
  httptest::ResponseRecorder rows = testutil::Status(p, "type=1&json=1");
  EXPECT_EQ(rows.Code, 200);
  wrapper::SuperValue list = Conf(rows.Body);
  ASSERT_EQ(list.Length(), 1);
  // The client's port is chosen by the system, so only the start of the address is compared.
  EXPECT_EQ(list.ValueByIndex(0).StringByName("from", "").rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(list.ValueByIndex(0).StringByName("cache-size", ""), "0, 0(B)");
  EXPECT_NE(testutil::Status(p, "type=1").Body.find("交互延迟(s)"), std::string::npos);
}

TEST_F(TcpSvrPlgTest, ReleaseDisconnectsFreesThePortAndIgnoresInput) {
  auto p = Start("tsvr-release");
  testutil::Conn a = Connect();
  const int port = Port();
  p->OnObjectNotify(rt::Any(), 1, rt::Any());
  EXPECT_TRUE(p->IsRelease());
  EXPECT_TRUE(a.PeerClosed());
  // The port may be freed a little after the release call returns, hence the wait.
  EXPECT_TRUE(WaitUntil([&] { return !testsupport::ProcessListensOn(port); }));
  EXPECT_EQ(p->Server(), nullptr);
  // With the server gone the bytes are dropped, and the caller still gets no error.
  EXPECT_FALSE(p->DispatchData("t", rt::Any(), rt::Any::FromBytes("late"), rt::Any()));
  // The data is checked before the released state, so a value that is no tree is reported even
  // now.
  EXPECT_EQ(p->OnObjectNotify(rt::Any(), 2, rt::Any(1)).err.Message(), "非法的JSON配置");
  plug_.reset();
}

TEST_F(TcpSvrPlgTest, StatusOutputReportsTheOnlineCount) {
  auto sink = testutil::LoadSink("tsvr-status-sink");
  auto p = Start("tsvr-report", R"(,"status-o":{"id":"tsvr-status-sink","interval":1})");
  testutil::Conn a = Connect();
  // Reports sent before the client was counted may say 0, so the texts are searched until one has
  // both the id and a count of 1.
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& t : sink->Texts()) {
      if (t.find(R"("plugid":"tsvr-report")") != std::string::npos &&
          t.find(R"("online":1)") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  testutil::Unload("tsvr-status-sink");
}

}  // namespace
}  // namespace plgnet
