/*
 * Exercises the TCP client plug-in against real local listeners, with a sink plug-in collecting
 * what it outputs. Each test builds the plug-in through the fixture, gives it a JSON configuration
 * with the listener's address, accepts the dial, and then checks both ends of the connection.
 * Dialling, relaying and disconnecting happen in the background, so the tests wait on an
 * observable effect, such as a counter or a disconnect reason, before they compare. The fixture
 * keeps the plug-in so that it can be released when a test ends early.
 */
#include "plg/plgnet/tcp_clt_plg.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "goutils/utils/factory_vars.h"
#include "plg/plgnet/http_clt_test_util.h"
#include "plg/plgnet/tcp_test_util.h"
#include "testsupport/log_recorder.h"
#include "testsupport/wait.h"

namespace plgnet {
namespace {

using testsupport::WaitUntil;
using testutil::Conf;

// Bytes the sink got, joined.
std::string Joined(const testutil::Sink& sink) {
  // The sink marks byte strings with a leading "bytes:", whose 6 characters are cut off here;
  // "bytes:abc" gives "abc". Other texts are joined whole.
  std::string out;
  for (const auto& t : sink.Texts()) out += t.substr(t.rfind("bytes:", 0) == 0 ? 6 : 0);
  return out;
}

// Owns the plug-in under test. The sink type is registered before each test, because a
// configuration names its output by the id of a loaded plug-in.
class TcpCltPlgTest : public ::testing::Test {
 protected:
  void SetUp() override { testutil::RegisterSinkType(); }
  void TearDown() override {
    // Code 1 releases the plug-in. The test's listeners are already destroyed by now, so without
    // it the client could go on redialling a closed port.
    if (plug_) plug_->OnObjectNotify(rt::Any(), 1, rt::Any());
  }
  std::shared_ptr<PlgNetTcpClt> New(const std::string& id) {
    TcpCltPlgOptions o;
    // Short delays keep the tests quick: the text after a connection and a redial each wait only
    // 50 ms.
    o.after_connect_delay = 50 * rt::kMillisecond;
    o.client.retry_interval = 50 * rt::kMillisecond;
    plug_ = std::make_shared<PlgNetTcpClt>(id, o);
    return plug_;
  }
  std::shared_ptr<PlgNetTcpClt> plug_;
};

TEST_F(TcpCltPlgTest, ConfigurationAnswersWhetherTheAddressChanged) {
  testutil::Listener l;
  auto p = New("tclt-conf");
  // Without a "remoteaddr" there is no address to change, so the answer is the unchanged error.
  // The client object exists afterwards all the same, but is not active.
  EXPECT_EQ(p->ReloadConf(Conf(R"({"debug-mode":1})")), utils::UnChangedErr());
  ASSERT_TRUE(p->Client());
  EXPECT_FALSE(p->Client()->Active());

  // The port is known only at run time, so it is registered as a variable; the name between the $$
  // marks in the address is replaced by it. The client must then report the listener's real
  // address.
  utils::RegisterFactoryVar(rt::Any(std::string("tclt-test-port")),
                            rt::Any(std::to_string(l.Port())));
  const wrapper::SuperValue conf = Conf(R"({"remoteaddr":"127.0.0.1:$$tclt-test-port$$"})");
  EXPECT_FALSE(p->ReloadConf(conf));
  EXPECT_EQ(p->Client()->GetRemoteAddr(), l.Addr());
  testutil::Conn c = l.Accept();
  ASSERT_TRUE(c.Valid());
  // The same configuration a second time resolves to the same address, which again answers the
  // unchanged error.
  EXPECT_EQ(p->ReloadConf(conf), utils::UnChangedErr());
  EXPECT_EQ(p->OnObjectNotify(rt::Any(), 2, rt::Any(1)).err.Message(), "非法的JSON配置");
}

TEST_F(TcpCltPlgTest, RelaysBothWaysAndSendsTheTextAfterEachConnection) {
  testutil::Listener l;
  auto sink = testutil::LoadSink("tclt-sink");
  auto p = New("tclt-relay");
  ASSERT_FALSE(p->ReloadConf(Conf(rt::Sprintf(
      R"({"remoteaddr":"%s","output":"tclt-sink","send-queue":1,"afterconnected":{"str":"hello"}})",
      l.Addr()))));
  testutil::Conn c = l.Accept();
  ASSERT_TRUE(c.Valid());
  EXPECT_EQ(c.ReadN(5), "hello");

  // Server to output, in order.
  c.Send("abc");
  c.Send("\x01\x02");
  // TCP keeps no message borders, so the two sends may arrive as one piece or several. The test
  // waits for 3 + 2 = 5 bytes and compares the joined result.
  ASSERT_TRUE(WaitUntil([&] { return Joined(*sink).size() >= 5; }));
  EXPECT_EQ(Joined(*sink), "abc\x01\x02");

  // Plug-ins to server: bytes as they are, pairs as indented JSON.
  EXPECT_FALSE(p->DispatchData("t", rt::Any(), rt::Any::FromBytes("raw"), rt::Any()));
  EXPECT_FALSE(p->SendKVs("t", {rt::Any("a"), rt::Any(1)}));
  EXPECT_EQ(c.ReadN(3), "raw");
  EXPECT_EQ(c.ReadUntil("}"), "{\r\n  \"a\":1\r\n}");
  // A lone value must be bytes; a lone text is refused. More values are taken as key and value in
  // turn, so three of them fail as an odd count.
  EXPECT_EQ(p->SendKVs("t", {rt::Any("text")}).Message(), "未知的发送数据:text");
  EXPECT_EQ(p->SendKVs("t", {rt::Any("a"), rt::Any(1), rt::Any("b")}).Message(),
            "kv Pairs 长度必须是双数");

  // The server ends the connection: the client dials again and the text
  // follows the new connection too.
  c.Close();
  testutil::Conn c2 = l.Accept();
  ASSERT_TRUE(c2.Valid());
  EXPECT_EQ(c2.ReadN(5), "hello");
  EXPECT_TRUE(WaitUntil([&] { return p->ConnN() == 2; }));
  EXPECT_NE(p->LastDis().find("]EOF"), std::string::npos) << p->LastDis();

  wrapper::SuperValue st = p->StatusJSON();
  EXPECT_EQ(st.KeyNameByIndex(0), "plugid");
  EXPECT_EQ(st.StringByName("remote-addr", ""), l.Addr());
  EXPECT_EQ(st.AsInt64("send-queue", -1), 1);
  EXPECT_EQ(st.StringByName("send-afterconnected-str", ""), "hello");
  EXPECT_EQ(st.AsInt64("conn-n", -1), 2);
  st.Clear();
  testutil::Unload("tclt-sink");
}

TEST_F(TcpCltPlgTest, AddressChangeAndDisconnectedSends) {
  testsupport::LogRecorder log;
  testutil::Listener a;
  // Held by pointer so that this listener can be destroyed in the middle of the test.
  auto b = std::make_unique<testutil::Listener>();
  auto p = New("tclt-move");
  // The client is made by the first configuration, so a send before it answers an error rather
  // than being dropped.
  EXPECT_EQ(p->SendKVs("t", {rt::Any::FromBytes("x")}).Message(), "WS连接尚未进行创建");
  ASSERT_FALSE(p->ReloadConf(Conf(rt::Sprintf(R"({"remoteaddr":"%s","debug-mode":1})", a.Addr()))));
  testutil::Conn ca = a.Accept();
  ASSERT_TRUE(ca.Valid());
  ASSERT_TRUE(WaitUntil([&] { return p->ConnN() == 1; }));

  ASSERT_FALSE(p->ReloadConf(Conf(rt::Sprintf(R"({"remoteaddr":"%s","debug-mode":1})", b->Addr()))));
  testutil::Conn cb = b->Accept();
  ASSERT_TRUE(cb.Valid());
  // Moving to the new address must close the old connection and record the configuration change as
  // the reason.
  EXPECT_TRUE(ca.PeerClosed());
  EXPECT_TRUE(WaitUntil([&] { return p->LastDis().find("]配置改变") != std::string::npos; }))
      << p->LastDis();
  EXPECT_TRUE(log.WaitFor("连接服务器成功!", 2));

  // Nothing listens any more (b is gone too, so the client's redials there
  // end at once): a send fails, is logged, and answers no error.
  std::string nowhere;
  {
    // Borrows a port from the system and gives it back at the end of the block, which leaves an
    // address where a dial is refused.
    testutil::Listener gone;
    nowhere = gone.Addr();
  }
  cb.Close();
  b.reset();
  ASSERT_FALSE(
      p->ReloadConf(Conf(rt::Sprintf(R"({"remoteaddr":"%s","debug-mode":1})", nowhere))));
  ASSERT_TRUE(WaitUntil([&] {
    return p->LastDis().find("]连接失败:dial tcp " + nowhere + ":") != std::string::npos;
  })) << p->LastDis() << ", connections " << p->ConnN() << ", "
      << p->StatusJSON().AsJSONBytesEx(false, false);
  EXPECT_FALSE(p->DispatchData("t", rt::Any(), rt::Any::FromBytes("\x01\xAB\x02"), rt::Any()));
  // The log line carries the length and the bytes in hexadecimal: 01 AB 02 is listed as
  // [3]:01AB02.
  EXPECT_EQ(log.Count("发送数据异常[3]:01AB02, err:connection is not connected"), 1);
  EXPECT_EQ(log.Find("发送数据异常").type, "tclt-move");
}

TEST_F(TcpCltPlgTest, StatusPagesAndRelease) {
  testutil::Listener l;
  auto p = New("tclt-status");
  ASSERT_FALSE(p->ReloadConf(Conf(rt::Sprintf(R"({"remoteaddr":"%s"})", l.Addr()))));
  testutil::Conn c = l.Accept();
  ASSERT_TRUE(c.Valid());
  ASSERT_TRUE(WaitUntil([&] { return p->ConnN() == 1; }));

  httptest::ResponseRecorder w = testutil::Status(*p, "type=99&json=1");
  EXPECT_EQ(w.Result().Get("Content-Type"), "application/json");
  EXPECT_NE(w.Body.find("\r\n  \"conn-n\":1,\r\n"), std::string::npos) << w.Body;
  EXPECT_NE(w.Body.find("\"lastdis\":"), std::string::npos) << w.Body;
  EXPECT_EQ(testutil::Status(*p, "type=1&json=1").Body, "[]");
  httptest::ResponseRecorder empty = testutil::Status(*p, "type=98");
  EXPECT_EQ(empty.Code, 200);
  EXPECT_EQ(empty.Body, "");
  EXPECT_NE(testutil::Status(*p, "").Body.find(R"(<a href="status?type=99">status</a>)"),
            std::string::npos);
  EXPECT_NE(testutil::Status(*p, "type=99").Body.find("conn-n"), std::string::npos);

  p->OnObjectNotify(rt::Any(), 1, rt::Any());
  EXPECT_TRUE(c.PeerClosed());
  EXPECT_FALSE(p->Client()->Active());
  EXPECT_EQ(p->Client()->DisReason(), "STOP");
  // Unlike the send before the first configuration, a send after release is ignored without an
  // error.
  EXPECT_FALSE(p->SendKVs("t", {rt::Any::FromBytes("late")}));
  EXPECT_FALSE(l.Accept(200).Valid());  // no more dials
  // Leaves nothing for TearDown, which would otherwise send the release code a second time.
  plug_.reset();
}

}  // namespace
}  // namespace plgnet
