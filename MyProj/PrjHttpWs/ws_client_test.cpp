#include "MyProj/PrjHttpWs/ws_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MyProj/PrjHttpWs/ws_common.h"
#include "MyProj/PrjHttpWs/ws_test_util.h"
#include "goutils/dnet/io_loops.h"
#include "goutils/utils/multi_group_task.h"
#include "testsupport/httptest/tls_stub.h"
#include "testsupport/log_recorder.h"
#include "testsupport/wait.h"

namespace prjhttpws {
namespace {

using testsupport::WaitUntil;
using testutil::StubWsServer;

// What a client's hooks saw.
struct Seen {
  std::mutex mu;
  std::vector<std::string> recv;
  std::vector<std::string> connectErrs;
  std::vector<std::chrono::steady_clock::time_point> errTimes;
  std::atomic<int> connects{0};
  std::atomic<int> dis{0};
  std::atomic<int> sent{0};
  size_t Errs() {
    std::lock_guard lock(mu);
    return connectErrs.size();
  }
  std::string Err(size_t i) {
    std::lock_guard lock(mu);
    return i < connectErrs.size() ? connectErrs[i] : "";
  }
  size_t Recv() {
    std::lock_guard lock(mu);
    return recv.size();
  }
};

// A client with hooks into `seen`, its loop on a thread of its own.
struct Running {
  std::shared_ptr<WsClient> c;
  std::thread loop;
  Running(const std::shared_ptr<Seen>& seen, const std::string& url, WsClientOptions o = {}) {
    c = NewWsClient(o);
    c->ConfigWsReqUrl(url, "");
    c->SetOnConnect([seen](WsClient&) { seen->connects.fetch_add(1); });
    c->SetOnDis([seen](WsClient&) { seen->dis.fetch_add(1); });
    c->SetOnSent([seen](WsClient&, int, const std::string&) { seen->sent.fetch_add(1); });
    c->SetOnRecv([seen](WsClient&, int, const std::string& b) {
      std::lock_guard lock(seen->mu);
      seen->recv.push_back(b);
    });
    c->SetOnConnectErr([seen](WsClient&, const rt::Error& e) {
      std::lock_guard lock(seen->mu);
      seen->connectErrs.push_back(e.Message());
      seen->errTimes.push_back(std::chrono::steady_clock::now());
    });
    auto cc = c;
    loop = std::thread([cc] {
      cc->CheckStartPingTask();
      cc->Start();
    });
  }
  ~Running() {
    c->Stop();
    loop.join();
  }
};

TEST(WsClient, SendsReceivesAndRedialsAtOnceAfterTheServerCloses) {
  StubWsServer echo(StubWsServer::Mode::kEcho);
  auto seen = std::make_shared<Seen>();
  WsClientOptions o;
  o.retry_interval = 60 * rt::kSecond;  // a failed dial would stall the test
  Running r(seen, echo.Url(), o);
  EXPECT_EQ(r.c->SendMsg(kTextMessage, "x").Message(), "尚未建立连接...") << "before the first connection";
  ASSERT_TRUE(WaitUntil([&] { return r.c->IsConnected(); }));
  EXPECT_EQ(r.c->RemoteAddr(), echo.Url());
  auto mon = std::make_shared<utils::MonitorSpeedSizeRec>();
  auto rmon = std::make_shared<utils::MonitorSpeedSizeRec>();
  r.c->ConfigMonitor(mon, rmon);
  ASSERT_FALSE(r.c->SendMsg(kTextMessage, "hello"));
  ASSERT_TRUE(WaitUntil([&] { return seen->Recv() == 1; }));
  // The send is counted after its write, which the echo may overtake.
  EXPECT_TRUE(WaitUntil([&] { return mon->CurrSize.load() == 5; })) << mon->CurrSize.load();
  EXPECT_EQ(rmon->CurrN.load(), 1);

  echo.DropAll();
  ASSERT_TRUE(WaitUntil([&] { return seen->connects.load() == 2 && r.c->IsConnected(); }));
  EXPECT_EQ(seen->dis.load(), 1);
  EXPECT_NE(r.c->DisMsg().find("]接收出现异常:"), std::string::npos) << r.c->DisMsg();
  EXPECT_EQ(r.c->ConnNum(), 2);
  EXPECT_EQ(seen->Errs(), 0u);

  testsupport::LogRecorder log;
  r.c->Start();  // the loop runs already
  EXPECT_EQ(log.Count(echo.Url() + "已经启动,不要重复开启"), 1);

  r.c->Stop();
  EXPECT_TRUE(r.c->WaitFor(10 * rt::kSecond));
  EXPECT_NE(r.c->DisMsg().find("]停止服务"), std::string::npos) << r.c->DisMsg();
  EXPECT_FALSE(r.c->IsConnected());
}

TEST(WsClient, SilentServerIsCutForMissingPongs) {
  StubWsServer silent(StubWsServer::Mode::kSilent);
  auto seen = std::make_shared<Seen>();
  WsClientOptions o;
  o.ping_interval = rt::kSecond;
  o.check_interval = rt::kSecond;
  o.silence_limit = rt::kSecond;
  o.retry_interval = 60 * rt::kSecond;
  Running r(seen, silent.Url(), o);
  ASSERT_TRUE(WaitUntil([&] { return seen->dis.load() >= 1; }));
  std::string dis = r.c->DisMsg();
  EXPECT_NE(dis.find("]PONG超时断线"), std::string::npos) << dis;
}

TEST(WsClient, AnsweredPingsKeepAnIdleConnection) {
  StubWsServer echo(StubWsServer::Mode::kEcho);
  auto seen = std::make_shared<Seen>();
  WsClientOptions o;
  o.ping_interval = rt::kSecond;
  o.check_interval = rt::kSecond;
  o.silence_limit = 2 * rt::kSecond;
  Running r(seen, echo.Url(), o);
  ASSERT_TRUE(WaitUntil([&] { return r.c->IsConnected(); }));
  auto first = r.c->CurrentConn();
  // Wait until the pongs have moved the last-receive time well past the
  // connection's start: the silence check has then run on a live link.
  rt::Time start = first->LastRecvT();
  ASSERT_TRUE(WaitUntil([&] { return first->LastRecvT().Sub(start) > 3 * rt::kSecond; }));
  EXPECT_EQ(seen->dis.load(), 0);
  EXPECT_EQ(r.c->CurrentConn(), first);
}

TEST(WsClient, FailedDialsWaitTheRetryIntervalAndReportTheirError) {
  // A port with nothing behind it.
  auto l = gohttp::Listen("tcp4", "127.0.0.1:0");
  ASSERT_FALSE(l.err);
  std::string url = "ws://" + l.listener.Addr() + "/ws";
  l.listener = gohttp::Listener();

  auto seen = std::make_shared<Seen>();
  WsClientOptions o;
  o.retry_interval = rt::kSecond;
  Running r(seen, url, o);
  ASSERT_TRUE(WaitUntil([&] { return seen->Errs() >= 2; }));
  {
    std::lock_guard lock(seen->mu);
    EXPECT_GE(seen->errTimes[1] - seen->errTimes[0], std::chrono::milliseconds(1000));
  }
  EXPECT_NE(seen->Err(0).find("dial tcp"), std::string::npos) << seen->Err(0);
  EXPECT_EQ(r.c->RemoteAddr(), "");

  // Reconfigured to an empty URL: "缺少连接参数requrl".
  EXPECT_TRUE(r.c->ConfigWsReqUrl("", ""));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(seen->mu);
    return !seen->connectErrs.empty() && seen->connectErrs.back() == "缺少连接参数requrl";
  }));
}

TEST(WsClient, TlsToAnUntrustedCertificateFailsAndASilentTlsPeerTimesOut) {
  httptest::TlsStub self_signed(httptest::TlsStub::Mode::kServe);
  std::string wss = "wss" + self_signed.URL().substr(5) + "/ws";
  DialResult d = DialWebsocket(wss, DeriveOrigin(wss));
  ASSERT_TRUE(d.err);
  EXPECT_NE(d.err.Message().find("tls handshake"), std::string::npos) << d.err.Message();
  EXPECT_EQ(self_signed.Handshakes(), 0);

  httptest::TlsStub silent(httptest::TlsStub::Mode::kSilent);
  std::string wss2 = "wss" + silent.URL().substr(5) + "/ws";
  DialResult t = DialWebsocket(wss2, DeriveOrigin(wss2), rt::kSecond);
  ASSERT_TRUE(t.err);
  EXPECT_EQ(t.err.Message(), "tls handshake: i/o timeout");
}

TEST(WsClient, ReconfiguringCutsTheLinkOnlyOnAChange) {
  StubWsServer a(StubWsServer::Mode::kEcho);
  StubWsServer b(StubWsServer::Mode::kEcho);
  auto seen = std::make_shared<Seen>();
  Running r(seen, a.Url());
  ASSERT_TRUE(WaitUntil([&] { return r.c->IsConnected(); }));
  EXPECT_EQ(r.c->GetOriginUrl(), "http://" + a.Addr());
  EXPECT_FALSE(r.c->ConfigWsReqUrl(a.Url(), "")) << "same URL, same derived Origin";
  EXPECT_EQ(seen->dis.load(), 0);
  EXPECT_TRUE(r.c->ConfigWsReqUrl(b.Url(), ""));
  ASSERT_TRUE(WaitUntil([&] { return b.Handshakes() == 1 && r.c->IsConnected(); }));
  EXPECT_NE(r.c->DisMsg().find("]连接参数改变"), std::string::npos);
  EXPECT_TRUE(r.c->ConfigWsReqUrl("wss://h.example:8443/x", ""));
  EXPECT_EQ(r.c->GetOriginUrl(), "https://h.example:8443");
}

TEST(WsClient, UrlChangedDuringADialIsDialledAtOnce) {
  StubWsServer a(StubWsServer::Mode::kEcho);
  StubWsServer b(StubWsServer::Mode::kEcho);
  a.HoldHandshakes(true);
  auto seen = std::make_shared<Seen>();
  Running r(seen, a.Url());
  ASSERT_TRUE(WaitUntil([&] { return a.Accepted() == 1; }));  // the dial waits on a
  EXPECT_TRUE(r.c->ConfigWsReqUrl(b.Url(), ""));
  a.HoldHandshakes(false);
  ASSERT_TRUE(WaitUntil([&] { return b.Handshakes() == 1 && r.c->IsConnected(); }))
      << "the dial to the old URL was kept";
  EXPECT_EQ(r.c->RemoteAddr(), b.Url());
  EXPECT_EQ(seen->connects.load(), 1);
  EXPECT_EQ(a.Handshakes(), 1);  // answered, then closed unused
}

TEST(WsClient, ServerThatStopsReadingFailsTheSendCutsTheLinkAndIsRedialled) {
  testsupport::LogRecorder log;
  StubWsServer silent(StubWsServer::Mode::kSilent);
  auto seen = std::make_shared<Seen>();
  // Small limits for every connection of the test, so a frame that reaches
  // a later connection fails soon as well.
  testutil::WriteLimitsScope limits({size_t{1} << 20, 8192, 2 * rt::kSecond});
  Running r(seen, silent.Url());
  ASSERT_TRUE(WaitUntil([&] { return r.c->IsConnected(); }));
  std::atomic<int> failed{0};
  r.c->SetOnSendErr([&failed](WsClient&, int, const std::string&, const rt::Error& e) {
    if (IsSlowPeerError(e)) failed.fetch_add(1);
  });
  // 25 MiB that the server never reads: the frames past the bound fail (no
  // worker waits on the socket meanwhile) and the link is cut. Once it is
  // cut, sends are refused until it is dialled again.
  const std::string frame(256 << 10, 'x');
  int queued = 0;
  for (int i = 0; i < 100; ++i) queued += r.c->SendMsg(kBinaryMessage, frame) ? 0 : 1;
  EXPECT_TRUE(log.WaitFor("发送数据出现异常,断开连接:发送队列已满"));
  // Every queued frame went through the send hook, failed or not.
  EXPECT_TRUE(WaitUntil([&] { return seen->sent.load() == queued; }));
  EXPECT_GT(failed.load(), 0);
  EXPECT_TRUE(WaitUntil([&] { return r.c->ConnNum() >= 2 && r.c->IsConnected(); }));
  EXPECT_NE(r.c->DisMsg().find("]发送数据出现异常:"), std::string::npos) << r.c->DisMsg();
}

TEST(WsClient, SendOutcomesItsGroupRefusesStillRunTheHooksOffTheLoop) {
  testsupport::LogRecorder log;
  StubWsServer silent(StubWsServer::Mode::kSilent);
  // At most 64 frames wait on a connection; no deadline and no silence cut
  // comes within the test.
  testutil::WriteLimitsScope limits({size_t{1} << 30, 64, 600 * rt::kSecond});
  auto workers = utils::NewMultiGroupTask();
  workers->ConfigWorkType(2).ConfigMinWork(1).ConfigMaxWork(4);
  workers->Start();
  auto seen = std::make_shared<Seen>();
  WsClientOptions o;
  o.workers = workers;
  o.ping_interval = o.check_interval = o.silence_limit = 600 * rt::kSecond;
  {
    Running r(seen, silent.Url(), o);
    ASSERT_TRUE(WaitUntil([&] { return r.c->IsConnected(); }));
    std::atomic<int> full{0}, onLoop{0};
    r.c->SetOnSendErr([&](WsClient&, int, const std::string&, const rt::Error& e) {
      if (dnet::OnIoLoopThread()) onLoop.fetch_add(1);
      if (e == ErrSendQueueFull()) full.fetch_add(1);
    });
    // 32 MiB the server never reads: most of it stays queued.
    constexpr int kFrames = 32;
    const std::string frame(1 << 20, 'x');
    for (int i = 0; i < kFrames; ++i) ASSERT_FALSE(r.c->SendMsg(kBinaryMessage, frame));
    const WsConnPtr conn = r.c->CurrentConn()->Conn();
    ASSERT_TRUE(WaitUntil([&] { return conn->QueuedBytes() > (size_t{16} << 20); }));
    // The client's group refuses every outcome from now on; frames queued
    // past the frame bound then fail all that wait.
    workers->Terminate();
    for (int i = 0; i < 64; ++i) conn->AsyncWriteFrame(kBinaryMessage, "past the bound", nullptr);
    // Every frame went through the send hook, those that failed through
    // the error hook first, none on an I/O loop.
    EXPECT_TRUE(WaitUntil([&] { return seen->sent.load() == kFrames; })) << seen->sent.load();
    EXPECT_GT(full.load(), 0);
    EXPECT_EQ(onLoop.load(), 0);
    EXPECT_TRUE(log.WaitFor("发送数据出现异常,断开连接:发送队列已满"));
    EXPECT_NE(r.c->DisMsg().find("]发送数据出现异常:发送队列已满"), std::string::npos)
        << r.c->DisMsg();
  }
  workers->Stop();
}

TEST(WsCommon, OriginDerivationAndFrameFunctionsWithoutConnection) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {{"ws://h:9000/a/b", "http://h:9000"},
               {"wss://h/a", "https://h"},
               {"ws://h", "http://h"},
               {"h:1/x", "http://h:1"}};
  for (auto c : cases) EXPECT_EQ(DeriveOrigin(c.url), c.origin) << c.url;
  EXPECT_EQ(SendWsMessage(nullptr, kTextMessage, "x").Message(), "尚未建立连接");
  EXPECT_EQ(ReceiveMessage(nullptr).err.Message(), "尚未建立连接");
  EXPECT_TRUE(ParseWsUrl("http://h/x").err);
  auto u = ParseWsUrl("wss://[::1]:8443?q=1");
  ASSERT_FALSE(u.err);
  EXPECT_EQ(u.url.host, "::1");
  EXPECT_EQ(u.url.port, "8443");
  EXPECT_EQ(u.url.target, "/?q=1");
  EXPECT_EQ(u.url.authority, "[::1]:8443");
}

TEST(WsConnEx, OverlappingWritesAreRefused) {
  StubWsServer echo(StubWsServer::Mode::kEcho);
  DialResult d = DialWebsocket(echo.Url(), "http://x");
  ASSERT_FALSE(d.err);
  auto ex = std::make_shared<WsConnEx>(d.conn);
  // Many threads at once: every write either succeeds or is refused whole.
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        rt::Error e = ex->SendWsMessage(kTextMessage, std::string(4000, 'w'));
        if (!e) {
          ok.fetch_add(1);
        } else {
          EXPECT_EQ(e.Message(), "发送失败,多线程重入!");
          refused.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load() + refused.load(), 400);
  for (int i = 0; i < ok.load(); ++i) {
    WsMessage m = testutil::ReadFor(d.conn);
    ASSERT_FALSE(m.err);
    ASSERT_EQ(m.data, std::string(4000, 'w'));
  }
  EXPECT_FALSE(ex->CheckTimeOut(60 * rt::kSecond));
  ex->Close();
}

}  // namespace
}  // namespace prjhttpws
