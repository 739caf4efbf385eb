/*
 * Runs a real TcpClt against an echoing TcpServer on loopback and checks dialling, redialling,
 * disconnect reasons and retries. Peer supplies the server side, NewClient builds a client whose
 * hooks record into a shared Events, and the test thread polls both with WaitUntil, since the
 * hooks run on other threads. Where a redial has to come at once, the client gets a retry interval
 * of 60 s, so that a detour through the retry wait shows up as a timeout.
 */
#include "goutils/dnet/tcp_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "goutils/dnet/tcp_server.h"
#include "goutils/gohttp/listener.h"
#include "testsupport/wait.h"

namespace dnet {
namespace {

using testsupport::WaitUntil;

// The peer: a TcpServer echoing what it receives, keeping its connections.
struct Peer {
  TcpServerPtr srv = NewTcpServerEx("tcpclt-peer");
  std::mutex mu;
  std::vector<TcpConnPtr> conns;  // guarded by mu
  std::atomic<int> ended{0};

  // Port 0 lets the system choose a free port. The listener opens on the server's accept thread,
  // so the constructor waits until ListenPort is above 0; before that Addr would give port 0.
  Peer() {
    srv->SetAddress("127.0.0.1:0");
    srv->OnConnEvent = [this](const TcpConnPtr& c) {
      std::lock_guard lock(mu);
      conns.push_back(c);
    };
    srv->OnRecvBufEvent = [](const TcpConnPtr& c, std::string b) { c->Send(b); };
    srv->OnDisEvent = [this](const TcpConnPtr&) { ended.fetch_add(1); };
    srv->Start();
    EXPECT_TRUE(WaitUntil([&] { return srv->ListenPort() > 0; }));
  }
  // The hooks capture this, so a disconnect event arriving late would touch destroyed members.
  // After Stop the destructor therefore waits until the connections recorded by OnConnEvent are
  // matched by as many OnDisEvent calls.
  ~Peer() {
    srv->Stop();
    WaitUntil([&] {
      std::lock_guard lock(mu);
      return ended.load() == static_cast<int>(conns.size());
    });
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(srv->ListenPort()); }
  size_t Count() {
    std::lock_guard lock(mu);
    return conns.size();
  }
  TcpConnPtr Last() {
    std::lock_guard lock(mu);
    return conns.empty() ? nullptr : conns.back();
  }
};

// What a client's hooks saw.
struct Events {
  std::mutex mu;
  std::string received;
  int connected = 0;
  int disconnected = 0;
  std::vector<std::string> fails;
  std::string Received() {
    std::lock_guard lock(mu);
    return received;
  }
  int Connected() {
    std::lock_guard lock(mu);
    return connected;
  }
  int Disconnected() {
    std::lock_guard lock(mu);
    return disconnected;
  }
  size_t Fails() {
    std::lock_guard lock(mu);
    return fails.size();
  }
};

// The hooks hold ev by shared_ptr, so the record lives as long as the client that writes to it.
// Hooks and monitors are in place before the caller can call Start, as TcpClt requires.
std::shared_ptr<TcpClt> NewClient(const std::shared_ptr<Events>& ev, rt::Duration retry = rt::kSecond) {
  auto c = std::make_shared<TcpClt>(TcpCltOptions{retry});
  c->AfterRecvBuf = [ev](TcpClt&, std::string b) {
    std::lock_guard lock(ev->mu);
    ev->received += b;
  };
  c->AfterConnected = [ev](TcpClt&) {
    std::lock_guard lock(ev->mu);
    ++ev->connected;
  };
  c->AfterDisconnected = [ev](TcpClt&) {
    std::lock_guard lock(ev->mu);
    ++ev->disconnected;
  };
  c->ConnectedFail = [ev](TcpClt&, const rt::Error& e) {
    std::lock_guard lock(ev->mu);
    ev->fails.push_back(e.Message());
  };
  c->RecvMonitor = std::make_shared<utils::MonitorSpeedSizeRec>();
  c->SendMonitor = std::make_shared<utils::MonitorSpeedSizeRec>();
  return c;
}

TEST(TcpClt, WritesReadsAndRedialsAtOnceWhenThePeerCloses) {
  Peer peer;
  auto ev = std::make_shared<Events>();
  auto c = NewClient(ev, 60 * rt::kSecond);  // a failed dial would stall the test
  auto w0 = c->Write("x");
  EXPECT_EQ(w0.n, -1);
  EXPECT_EQ(w0.err.Message(), "connection is not connected");

  c->SetAddress(peer.Addr());
  EXPECT_FALSE(c->SetAddress(peer.Addr()));
  c->Start();
  c->Start();  // a second Start does nothing
  ASSERT_TRUE(WaitUntil([&] { return c->Connected(); }));
  EXPECT_FALSE(c->CheckRecvTimeOut(10 * rt::kSecond)) << "young connections are never timed out";
  auto w = c->Write("hello|");
  // Six bytes, "hello|"; the peer echoes them once, so both monitors must also show 6 below.
  EXPECT_EQ(w.n, 6);
  ASSERT_TRUE(WaitUntil([&] { return ev->Received() == "hello|"; }));
  EXPECT_EQ(c->SendMonitor->CurrSize.load(), 6);
  EXPECT_EQ(c->RecvMonitor->CurrSize.load(), 6);

  ASSERT_TRUE(WaitUntil([&] { return peer.Count() == 1; }));
  peer.Last()->RequestDisconnect("peer closes");
  ASSERT_TRUE(WaitUntil([&] { return ev->Disconnected() == 1; }));
  // The peer's close ends the client's read, and that end of stream becomes the recorded reason.
  EXPECT_EQ(c->DisReason(), "EOF");
  ASSERT_TRUE(WaitUntil([&] { return peer.Count() == 2 && c->Connected(); }))
      << "a lost connection is dialled again at once";
  EXPECT_EQ(ev->Fails(), 0u);

  c->Write("again|");
  ASSERT_TRUE(WaitUntil([&] { return ev->Received() == "hello|again|"; }));
  c->Stop();
  EXPECT_FALSE(c->Active());
  EXPECT_EQ(c->DisReason(), "STOP");
  // One for the peer's close and one for STOP. No wait is needed, because Stop returns only after
  // the loop has ended.
  EXPECT_EQ(ev->Disconnected(), 2);
  c->Stop();  // a stopped client ignores Stop
}

TEST(TcpClt, RequestedReasonStaysAndTheNewAddressWaitsForTheNextDial) {
  Peer a, b;
  auto ev = std::make_shared<Events>();
  auto c = NewClient(ev);
  c->SetAddress(a.Addr());
  c->Start();
  ASSERT_TRUE(WaitUntil([&] { return c->Connected(); }));
  EXPECT_TRUE(c->SetAddress(b.Addr()));
  c->Write("still-a|");
  ASSERT_TRUE(WaitUntil([&] { return ev->Received() == "still-a|"; })) << "the connection stays up";
  EXPECT_EQ(b.Count(), 0u);

  c->RequestDisconnect("owner says so");
  ASSERT_TRUE(WaitUntil([&] { return b.Count() == 1 && c->Connected(); }));
  // The shutdown also breaks the loop's read, but that later error must not replace the owner's
  // reason, nor may the new connection clear it.
  EXPECT_EQ(c->DisReason(), "owner says so");
  c->Stop();
  c->RequestDisconnect("while stopped");
  EXPECT_EQ(c->DisReason(), "STOP") << "a disconnect request while disconnected changes nothing";
}

TEST(TcpClt, AddressChangedDuringADialIsDialledAtOnce) {
  Peer a, b;
  auto ev = std::make_shared<Events>();
  auto c = NewClient(ev, 60 * rt::kSecond);  // a wait for the retry would stall the test
  std::atomic<int> asked{0};
  // The owner moves the client while its first dial (to a) is under way.
  c->BeforeConnect = [&asked, &b](TcpClt& self) {
    // Only the first call, which finds 0, moves the client; the dial to b passes through here as
    // well and finds 1. The request comes before any connection exists, so it has to take effect
    // on the dial in progress.
    if (asked.fetch_add(1) == 0) {
      self.SetAddress(b.Addr());
      self.RequestDisconnect("moved");
    }
    return true;
  };
  c->SetAddress(a.Addr());
  c->Start();
  ASSERT_TRUE(WaitUntil([&] { return b.Count() == 1 && c->Connected(); }))
      << "the dial to the old address was kept";
  // The connection to a must not reach AfterConnected, so the count is 1 although two dials were
  // made.
  EXPECT_EQ(ev->Connected(), 1);
  EXPECT_EQ(asked.load(), 2);
  // The old address saw a connection that was closed unused.
  EXPECT_TRUE(WaitUntil([&] { return a.Count() == 1 && a.ended.load() == 1; }));
  c->Write("at-b|");
  ASSERT_TRUE(WaitUntil([&] { return ev->Received() == "at-b|"; }));
  c->Stop();
}

TEST(TcpClt, RefusedDialsAreReportedAtTheRetryPace) {
  // A port that was just free: nothing listens there.
  auto l = gohttp::Listen("tcp4", "127.0.0.1:0");
  ASSERT_FALSE(l.err);
  std::string addr = l.listener.Addr();
  l.listener = gohttp::Listener();

  auto ev = std::make_shared<Events>();
  auto c = NewClient(ev, rt::kSecond);
  c->SetAddress(addr);
  c->Start();
  ASSERT_TRUE(WaitUntil([&] { return ev->Fails() >= 2; }));
  {
    std::lock_guard lock(ev->mu);
    EXPECT_NE(ev->fails[0].find("dial tcp " + addr), std::string::npos) << ev->fails[0];
  }
  EXPECT_EQ(ev->Connected(), 0);
  c->Stop();
  EXPECT_FALSE(c->Active());

  // No address: no dial, no failure report.
  auto ev2 = std::make_shared<Events>();
  auto idle = NewClient(ev2, rt::kSecond);
  std::atomic<int> asked{0};
  idle->BeforeConnect = [&asked](TcpClt&) {
    asked.fetch_add(1);
    return true;
  };
  idle->Start();
  EXPECT_TRUE(idle->Active());
  idle->Stop();
  EXPECT_EQ(ev2->Fails(), 0u);
  EXPECT_EQ(asked.load(), 0) << "an empty address is not dialled";
}

TEST(TcpClt, BeforeConnectVetoesADial) {
  Peer peer;
  auto ev = std::make_shared<Events>();
  auto c = NewClient(ev, rt::kSecond);
  std::atomic<int> asked{0};
  // fetch_add answers the old count: the first call tests 0 >= 1 and vetoes, the second tests 1 >=
  // 1 and lets the dial go ahead.
  c->BeforeConnect = [&asked](TcpClt&) { return asked.fetch_add(1) >= 1; };  // the first is refused
  c->SetAddress(peer.Addr());
  c->Start();
  ASSERT_TRUE(WaitUntil([&] { return c->Connected(); }));
  EXPECT_GE(asked.load(), 2);
  // A veto is not a failed dial, so ConnectedFail stays silent.
  EXPECT_EQ(ev->Fails(), 0u);
  c->Stop();
}

}  // namespace
}  // namespace dnet
