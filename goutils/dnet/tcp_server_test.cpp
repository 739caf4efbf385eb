/*
 * Drives the server over real loopback sockets and compares what its hooks recorded with what raw
 * clients sent and read. StartServer wires the hooks to a shared Seen record, which worker and
 * accept threads fill while the test thread reads it under the mutex. Because events arrive on
 * other threads, tests wait for a recorded condition before they check its consequences. Where it
 * matters which client is which, they wait for ConnCount to rise before opening the next one, so
 * that Conn(i) matches the i-th client. StopAndDrain then ends the server together with its
 * connections.
 */
#include "goutils/dnet/tcp_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "goutils/dnet/io_loops.h"
#include "rt/fault.h"
#include "testsupport/httptest/server.h"
#include "testsupport/wait.h"

namespace dnet {
namespace {

using testsupport::WaitUntil;

// What the hooks of a test server saw.
struct Seen {
  // Guards all the fields below; hooks write them on the accept thread and on hook workers.
  std::mutex mu;
  // Holding the pointers keeps ended connections readable, so tests can still ask for their status
  // and times.
  std::vector<TcpConnPtr> conns;             // in OnConnEvent order
  std::map<uint32_t, std::string> reasons;   // handle → reason, at OnDisEvent
  std::map<uint32_t, std::string> received;  // handle → bytes
  std::vector<std::string> order;            // "conn:<h>" / "dis:<h>" hook order
  std::vector<rt::Error> errs;

  // Null while fewer than i + 1 connections were accepted, so callers wait for ConnCount first.
  TcpConnPtr Conn(size_t i) {
    std::lock_guard lock(mu);
    return i < conns.size() ? conns[i] : nullptr;
  }
  size_t ConnCount() {
    std::lock_guard lock(mu);
    return conns.size();
  }
  // Empty both before the end and for an end without a recorded reason; Ended tells the two apart.
  std::string Reason(uint32_t h) {
    std::lock_guard lock(mu);
    auto it = reasons.find(h);
    return it == reasons.end() ? "" : it->second;
  }
  bool Ended(uint32_t h) {
    std::lock_guard lock(mu);
    // Looks for the key and not the text, so a connection that ended with an empty reason counts
    // as ended.
    return reasons.count(h) > 0;
  }
  std::string Received(uint32_t h) {
    std::lock_guard lock(mu);
    // A handle that has received nothing gets an empty entry here and reads as an empty string.
    return received[h];
  }
};

// A started server on 127.0.0.1 and a port of the system's choice, echoing
// nothing unless `echo` is set.
// The hooks hold `sp`, so a test that fails early leaves no dangling hook.
TcpServerPtr StartServer(const std::shared_ptr<Seen>& sp, bool echo = false,
                         const std::function<void(TcpServer&)>& configure = {}) {
  auto srv = NewTcpServerEx("tcp-test");
  srv->SetAddress("127.0.0.1:0");
  srv->OnConnEvent = [sp, &seen = *sp](const TcpConnPtr& c) {
    std::lock_guard lock(seen.mu);
    seen.conns.push_back(c);
    seen.order.push_back("conn:" + std::to_string(c->GetHandle()));
  };
  srv->OnDisEvent = [sp, &seen = *sp](const TcpConnPtr& c) {
    std::lock_guard lock(seen.mu);
    // Storing the reason, even an empty one, is the signal that Ended and StopAndDrain wait for.
    seen.reasons[c->GetHandle()] = c->GetDisReason();
    seen.order.push_back("dis:" + std::to_string(c->GetHandle()));
  };
  srv->OnRecvBufEvent = [sp, &seen = *sp, echo](const TcpConnPtr& c, std::string bytes) {
    {
      std::lock_guard lock(seen.mu);
      seen.received[c->GetHandle()] += bytes;
    }
    // Sent after the lock is released: a direct send can wait for a slow peer, and the other hooks
    // need the mutex meanwhile.
    if (echo) c->Send(bytes);
  };
  srv->OnErr = [sp, &seen = *sp](TcpServer&, const rt::Error& e) {
    std::lock_guard lock(seen.mu);
    seen.errs.push_back(e);
  };
  // Runs after the default hooks are in place and before Start, so a test can replace a hook while
  // no other thread uses it.
  if (configure) configure(*srv);
  srv->Start();
  // With port 0 the real port is known only once the listener is open, and AddrOf depends on it.
  EXPECT_TRUE(WaitUntil([&] { return srv->ListenPort() > 0; }));
  return srv;
}

// Stops the server and waits until every connection it accepted has run its
// close sequence, so that no hook runs after `seen` is gone.
void StopAndDrain(const TcpServerPtr& srv, Seen& seen) {
  // Stop waits for the accept loop, so conns grows no further and reasons can catch up with it:
  // three accepted connections need three recorded ends. This works only while OnConnEvent and
  // OnDisEvent are the recording hooks from StartServer.
  srv->Stop();
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(seen.mu);
    return seen.reasons.size() == seen.conns.size();
  }));
}

// Read again after a restart: the port is 0 while the server is stopped, and a new listen on port
// 0 may get a different one.
std::string AddrOf(const TcpServerPtr& srv) {
  return "127.0.0.1:" + std::to_string(srv->ListenPort());
}

TEST(TcpServer, EchoesDirectlyAndRunsTheCloseSequenceOnceAfterTheLastRead) {
  auto seen_p = std::make_shared<Seen>();
  Seen& seen = *seen_p;
  auto srv = StartServer(seen_p, /*echo=*/true);
  TcpConnPtr conn;
  {
    // The client lives in this inner scope; leaving it closes the socket, which the server reads
    // as EOF.
    httptest::RawConn c(AddrOf(srv));
    ASSERT_TRUE(WaitUntil([&] { return seen.ConnCount() == 1; }));
    conn = seen.Conn(0);
    EXPECT_EQ(srv->GetOnlineCnt(), 1u);
    EXPECT_EQ(srv->FindConnByHandle(conn->GetHandle()), conn);
    c.Send("hello|");
    EXPECT_EQ(c.ReadUntil("|"), "hello|");
    // With the end mark this is 5001 bytes, so blocks of at most 1024 need at least five reads,
    // and the echo must still come back whole.
    std::string big(5000, 'x');
    big += "|";
    c.Send(big);
    EXPECT_EQ(c.ReadUntil("|").size(), big.size());
    EXPECT_EQ(conn->Status().rfind("状态:在线, 连接时长:", 0), 0u) << conn->Status();
  }
  ASSERT_TRUE(WaitUntil([&] { return seen.Ended(conn->GetHandle()); }));
  EXPECT_EQ(seen.Reason(conn->GetHandle()),
            conn->GetRemoteAddr() + " 处理接受请求时出现了异常: EOF");
  EXPECT_EQ(seen.Received(conn->GetHandle()), "hello|" + std::string(5000, 'x') + "|");
  // No further wait is needed: Finish removes the connection from the map and stores the end time
  // before it calls the hook that made Ended true.
  EXPECT_EQ(srv->GetOnlineCnt(), 0u);
  EXPECT_EQ(srv->FindConnByHandle(conn->GetHandle()), nullptr);
  EXPECT_FALSE(conn->GetDisTime().IsZero());
  std::string status = conn->Status();
  EXPECT_NE(status.find("状态:离线(" + conn->GetRemoteAddr() +
                        " 处理接受请求时出现了异常: EOF), 连接时长:"),
            std::string::npos)
      << status;
  // The echoes sent 6 + 5001 = 5007 bytes, and 5007 / 1024 = 4.889, shown as 4.89 KB. The received
  // figure is not compared, because MonitorFlag is 0 and received bytes are not counted.
  EXPECT_NE(status.find(",sendbytes:4.89 KB , recvbytes:"), std::string::npos) << status;
  conn->Start();  // returns at once: the connection has ended
  StopAndDrain(srv, seen);
  EXPECT_FALSE(srv->GetActive());
}

TEST(TcpServer, ConnectionsAndServerHooksInOrderWithTheConnectionsHookFirst) {
  auto seen_p = std::make_shared<Seen>();
  Seen& seen = *seen_p;
  auto srv = StartServer(seen_p);
  auto c = std::make_unique<httptest::RawConn>(AddrOf(srv));
  ASSERT_TRUE(WaitUntil([&] { return seen.ConnCount() == 1; }));
  auto conn = seen.Conn(0);
  // Attached while the client is still connected, so that the connection's own hook can show the
  // tag is there when it runs.
  conn->SetTagPtr(rt::Any("attached"));
  conn->SetOnDisEvent([seen_p](const TcpConnPtr& cc) {
    std::lock_guard lock(seen_p->mu);
    seen_p->order.push_back("own:" + cc->TagPtr().AsText());
  });
  c.reset();
  // Waiting for Ended would not be enough: the tag is cleared after the server's hook has recorded
  // the end, and only Start waits until that is done.
  conn->Start();  // waits for the end
  std::string h = std::to_string(conn->GetHandle());
  {
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.order, (std::vector<std::string>{"conn:" + h, "own:attached", "dis:" + h}));
  }
  EXPECT_TRUE(conn->TagPtr().IsNone()) << "the attachment is cleared at close";
  StopAndDrain(srv, seen);
}

TEST(TcpServer, SendQueueLimitIsFixedAtAcceptance) {
  auto seen_p = std::make_shared<Seen>();
  Seen& seen = *seen_p;
  auto srv = StartServer(seen_p);
  struct Case {
    // Among the tried values 1025 and 10485760 are the outermost ones kept as given; their
    // neighbours 1024 and 10485761, like zero and negative values, end up as 10240.
    int64_t configured, limit;
  } cases[] = {{1024, 10240}, {0, 10240},           {-1, 10240},
               {1025, 1025},  {10485760, 10485760}, {10485761, 10240}};
  std::vector<std::unique_ptr<httptest::RawConn>> clients;
  for (size_t i = 0; i < std::size(cases); ++i) {
    srv->ConfigMaxSendingQueueSize(cases[i].configured);
    clients.push_back(std::make_unique<httptest::RawConn>(AddrOf(srv)));
    // The limit is read when the connection is made, so the next turn may change the setting only
    // after this client was accepted. The wait also ties Conn(i) to case i.
    ASSERT_TRUE(WaitUntil([&] { return seen.ConnCount() == i + 1; }));
    EXPECT_EQ(seen.Conn(i)->SendQueueLimit(), cases[i].limit) << cases[i].configured;
  }
  StopAndDrain(srv, seen);
}

TEST(TcpServer, QueuedSendsArriveInOrderAndAFullQueueClosesTheSlowPeer) {
  auto seen_p = std::make_shared<Seen>();
  Seen& seen = *seen_p;
  auto srv = StartServer(seen_p, false, [](TcpServer& s) {
    // Send now goes through the queue, so the pieces below are written by the sending workers and
    // not by this thread.
    s.UseQueueSend = true;
    s.ConfigMaxSendingQueueSize(10240);
  });
  httptest::RawConn c(AddrOf(srv));
  ASSERT_TRUE(WaitUntil([&] { return seen.ConnCount() == 1; }));
  auto conn = seen.Conn(0);

  // Drained by the sending workers, in queue order.
  std::string sent;
  for (int i = 0; i < 50; ++i) {
    // A piece has 99 bytes for one-digit numbers and 100 for the rest: 10 * 99 + 40 * 100 = 4990,
    // and 4991 with the end mark. That stays below 10240 even if no worker drains anything in
    // between, so no send here can hit the limit.
    std::string piece = std::to_string(i) + std::string(97, 'a' + i % 26) + ";";
    sent += piece;
    ASSERT_FALSE(conn->Send(piece));
  }
  sent += "|";
  ASSERT_FALSE(conn->Send("|"));
  EXPECT_EQ(c.ReadUntil("|"), sent);
  // The worker counts a block only after writing it, so the client may have read everything before
  // the monitor shows it.
  EXPECT_TRUE(
      WaitUntil([&] { return conn->SendMonitor->CurrSize.load() == int64_t(sent.size()); }));

  // With the workers held off, the queue fills up to its limit exactly.
  srv->PauseSendingForTest(true);
  // 10000 bytes fill nine blocks of 1024 and put 784 into a tenth; the following 240 fill that one
  // up, which gives 10 blocks and 10240 bytes.
  ASSERT_FALSE(conn->PostSendBuffer(std::string(10000, 'q')));
  ASSERT_FALSE(conn->PostSendBuffer(std::string(240, 'r')));
  EXPECT_EQ(conn->GetCacheInfo(), "10, 10240(B)");
  // The queue is exactly at its limit, so nothing of this write is accepted, and the refusal
  // itself closes the connection.
  rt::Error err = conn->PostSendBuffer(std::string(241, 's'));
  EXPECT_EQ(err.Message(), "超过最大允许写入大小[10240], 写入失败!");
  // The close completes although sending is still paused, because it runs through the read chain
  // and needs no sending worker.
  ASSERT_TRUE(WaitUntil([&] { return seen.Ended(conn->GetHandle()); }));
  std::string reason = seen.Reason(conn->GetHandle());
  // The reason begins with the current time in brackets, so the comparison starts at the closing
  // bracket.
  EXPECT_EQ(reason.front(), '[');
  EXPECT_NE(reason.find("]投递发送异常:超过最大允许写入大小[10240], 写入失败!"), std::string::npos)
      << reason;
  EXPECT_TRUE(c.PeerClosed());
  srv->PauseSendingForTest(false);
  StopAndDrain(srv, seen);
}

TEST(TcpServer, OnlineLimitClosesTheOldestForANewcomer) {
  auto seen_p = std::make_shared<Seen>();
  Seen& seen = *seen_p;
  auto srv = StartServer(seen_p);
  ASSERT_TRUE(srv->SetMaxOnline(2));
  EXPECT_FALSE(srv->SetMaxOnline(2));
  httptest::RawConn c1(AddrOf(srv));
  // Waiting after each client fixes the order of acceptance, which decides who counts as the
  // oldest.
  ASSERT_TRUE(WaitUntil([&] { return seen.ConnCount() == 1; }));
  httptest::RawConn c2(AddrOf(srv));
  ASSERT_TRUE(WaitUntil([&] { return seen.ConnCount() == 2; }));
  httptest::RawConn c3(AddrOf(srv));
  ASSERT_TRUE(WaitUntil([&] { return seen.ConnCount() == 3; }));
  auto first = seen.Conn(0);
  ASSERT_TRUE(WaitUntil([&] { return seen.Ended(first->GetHandle()); }));
  // The third arrival exceeds the limit of 2 by one, so only the first connection has to go.
  EXPECT_EQ(seen.Reason(first->GetHandle()), "新的连接进入, 请求断开先接入的连接");
  EXPECT_TRUE(c1.PeerClosed());
  EXPECT_FALSE(seen.Conn(1)->IsClosing());
  EXPECT_TRUE(WaitUntil([&] { return srv->GetOnlineCnt() == 2; }));

  // Still accepting; with a limit of 1 each newcomer closes its predecessor.
  srv->SetMaxOnline(1);
  // The second and third connections are still online, so both must go before the count can reach
  // 1 with the newcomer open.
  httptest::RawConn c4(AddrOf(srv));
  ASSERT_TRUE(WaitUntil([&] { return seen.ConnCount() == 4; }));
  EXPECT_TRUE(WaitUntil([&] { return srv->GetOnlineCnt() == 1; }));
  EXPECT_FALSE(seen.Conn(3)->IsClosing());
  StopAndDrain(srv, seen);
}

TEST(TcpServer, IdleConnectionsAreKickedOnlyOnceACheckPeriodIsSet) {
  auto seen_p = std::make_shared<Seen>();
  Seen& seen = *seen_p;
  auto srv = StartServer(seen_p);
  EXPECT_TRUE(srv->ConfigKickTimeOut(1));
  EXPECT_FALSE(srv->ConfigKickTimeOut(1));
  EXPECT_EQ(srv->GetCheckTimeoutInterval(), rt::Duration(0)) << "half of 1 s is no period";
  EXPECT_EQ(srv->GetActiveTimeOutInterval(), rt::kSecond);

  httptest::RawConn c(AddrOf(srv));
  ASSERT_TRUE(WaitUntil([&] { return seen.ConnCount() == 1; }));
  auto conn = seen.Conn(0);
  // The time-out of 1 s had no effect without a period; setting one on the running server is what
  // starts the kicking.
  EXPECT_TRUE(srv->ConfigCheckTimeoutInterval(1));
  EXPECT_FALSE(srv->ConfigCheckTimeoutInterval(1));
  ASSERT_TRUE(WaitUntil([&] { return seen.Ended(conn->GetHandle()); }));
  std::string reason = seen.Reason(conn->GetHandle());
  std::string head = conn->GetRemoteAddr() + " 超时";
  ASSERT_EQ(reason.rfind(head, 0), 0u) << reason;
  // The number follows the head directly, and stoi stops at the first character that is not a
  // digit.
  int secs = std::stoi(reason.substr(head.size()));
  // The idle time is expected to exceed the time-out of 1 in whole seconds, so 2 is the smallest
  // number to be reported.
  EXPECT_GE(secs, 2);
  EXPECT_NE(reason.find("秒，未进行数据交互,请求断开连接"), std::string::npos);
  // The only accepted connection has already ended, so there is nothing to drain.
  srv->Stop();

  // This server is never started; the settings alone are checked. 10 s gives a period of 10 / 2 =
  // 5 s, and 20 s would give 10 s but finds a period already set.
  auto fresh = NewTcpServerEx("tcp-kick");
  EXPECT_TRUE(fresh->ConfigKickTimeOut(10));
  EXPECT_EQ(fresh->GetCheckTimeoutInterval(), 5 * rt::kSecond);
  EXPECT_TRUE(fresh->ConfigKickTimeOut(20));
  EXPECT_EQ(fresh->GetCheckTimeoutInterval(), 5 * rt::kSecond)
      << "a later time-out keeps the period";
}

TEST(TcpServer, DirectSendsCountAndKeepTheFirstReason) {
  auto seen_p = std::make_shared<Seen>();
  Seen& seen = *seen_p;
  // A hook that holds its connection until released keeps a closing
  // connection in the online map.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> held{false};
  auto srv = StartServer(seen_p, false, [gate, &held](TcpServer& s) {
    // Replaces the recording hook and keeps its worker busy until the gate opens; held tells the
    // test that the hook has been entered.
    s.OnRecvBufEvent = [gate, &held](const TcpConnPtr&, std::string) {
      held.store(true);
      while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
  });
  httptest::RawConn c1(AddrOf(srv));
  ASSERT_TRUE(WaitUntil([&] { return seen.ConnCount() == 1; }));
  httptest::RawConn c2(AddrOf(srv));
  ASSERT_TRUE(WaitUntil([&] { return seen.ConnCount() == 2; }));
  httptest::RawConn c3(AddrOf(srv));
  ASSERT_TRUE(WaitUntil([&] { return seen.ConnCount() == 3; }));
  auto closing = seen.Conn(1);
  c2.Send("hold");
  // Once the hook runs, Finish cannot start before it returns, so the connection stays in the map
  // while it is closing.
  ASSERT_TRUE(WaitUntil([&] { return held.load(); }));
  closing->RequestDisconnect("第一个原因");
  // The handle is still found, but the reason recorded by the first request has to survive this
  // one.
  srv->RequestDisByHandle(closing->GetHandle(), "第二个原因");
  EXPECT_FALSE(srv->RequestDisByHandle(0, "无此连接"));

  std::string before = srv->GetSendStatus();
  auto r = closing->DirectlySendBuffer("x");
  EXPECT_EQ(r.err, ErrConnClosing());
  EXPECT_EQ(r.err.Message(), "连接已经关闭");
  EXPECT_EQ(srv->GetSendStatus(), before) << "nothing is counted for a closing connection";

  // Three connections are online. The held one is closing and refuses the send, which is the one
  // failure; the other two get the bytes.
  EXPECT_EQ(srv->Send2All("all|"), 1);
  EXPECT_EQ(c1.ReadUntil("|"), "all|");
  EXPECT_EQ(c3.ReadUntil("|"), "all|");
  // Only the two real writes were counted, each as begun and finished, and none is in progress.
  EXPECT_EQ(srv->GetSendStatus(), "2/2 r:0");

  // Opened before the general disconnect, so that the held hook can return and its connection can
  // run its close sequence.
  gate->store(true);
  srv->DisconnectAll();
  ASSERT_TRUE(WaitUntil([&] { return seen.Ended(closing->GetHandle()); }));
  // DisconnectAll came after the first request and must not overwrite its reason, while the first
  // client gets the general one.
  EXPECT_EQ(seen.Reason(closing->GetHandle()), "第一个原因");
  ASSERT_TRUE(WaitUntil([&] { return seen.Ended(seen.Conn(0)->GetHandle()); }));
  EXPECT_EQ(seen.Reason(seen.Conn(0)->GetHandle()), "主动请求断线(DisconnectAll)");
  StopAndDrain(srv, seen);
}

// Holds every network I/O loop with a task of its own until released.
class IoLoopsHeld {
 public:
  IoLoopsHeld() {
    auto& loops = DefaultIoLoops();
    for (int i = 0; i < loops.Size(); ++i) {
      // Each task blocks the loop it runs on; held_ counts the tasks that are blocking at the
      // moment.
      boost::asio::post(loops.Next(), [this] {
        std::unique_lock lock(mu_);
        ++held_;
        // Wakes the constructor to check the count. The wait that follows gives up the mutex, so
        // that the tasks of the other loops can get in.
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
        --held_;
        cv_.notify_all();
      });
    }
    std::unique_lock lock(mu_);
    // When the loops are not all held in time, all_ becomes false and the test ends at its first
    // assertion instead of hanging.
    all_ = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return held_ == loops.Size(); });
  }
  ~IoLoopsHeld() { Release(); }
  bool All() const { return all_; }
  // Waits until the last task has left, because the tasks use this object's mutex and condition
  // variable. A second call finds held_ at 0 and returns at once, so the destructor may repeat an
  // explicit release.
  void Release() {
    std::unique_lock lock(mu_);
    released_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return held_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
  bool all_ = false;
};

TEST(TcpServer, DirectSendsWriteOnTheCallersThreadWithoutTheIoLoops) {
  auto seen_p = std::make_shared<Seen>();
  Seen& seen = *seen_p;
  auto srv = StartServer(seen_p);
  httptest::RawConn c(AddrOf(srv));
  ASSERT_TRUE(WaitUntil([&] { return seen.ConnCount() == 1; }));
  auto conn = seen.Conn(0);
  // Hooks write this way while the loops are busy handing them events: a
  // write that needed a loop would wait here until the loops are let go.
  IoLoopsHeld held;
  ASSERT_TRUE(held.All());
  std::string big(4 << 20, 'x');
  big += '|';
  TcpServerClientConnection::SendResult r;
  std::atomic<bool> done{false};
  // The write gets its own thread because this one has to read: 4 MiB and the end mark may not fit
  // into the socket buffers, and the write would then wait for the reader.
  std::thread writer([&] {
    r = conn->DirectlySendBuffer(big);
    done.store(true);
  });
  size_t got = c.ReadUntil("|").size();
  // Taken while the loops are still held; a write that finished only after the release would prove
  // nothing.
  bool doneWhileHeld = WaitUntil([&] { return done.load(); });
  held.Release();
  if (!doneWhileHeld) conn->RequestDisconnect("测试结束");  // ends a write still waiting
  writer.join();
  EXPECT_TRUE(doneWhileHeld);
  EXPECT_EQ(got, big.size());
  // The result is read after the join, so the writer no longer touches it.
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.n, static_cast<int64_t>(big.size()));
  EXPECT_EQ(srv->GetSendStatus(), "1/1 r:0");
  StopAndDrain(srv, seen);
}

TEST(TcpServer, AClosedConnectionHandsNoMoreOfWhatThePeerSentToTheHook) {
  auto seen_p = std::make_shared<Seen>();
  Seen& seen = *seen_p;
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    // Number of hook calls so far; the test expects it to stay at 1.
    int calls = 0;
    bool go = false;
  };
  auto hold = std::make_shared<Hold>();
  auto srv = StartServer(seen_p, false, [hold, seen_p](TcpServer& s) {
    s.OnRecvBufEvent = [hold, seen_p](const TcpConnPtr& c, std::string bytes) {
      {
        std::lock_guard lock(seen_p->mu);
        seen_p->received[c->GetHandle()] += bytes;
      }
      std::unique_lock lock(hold->mu);
      // A second call would mean that bytes were handed on after the close. It has already added
      // them to the record, so returning here makes the size check fail instead of blocking the
      // worker.
      if (++hold->calls > 1) return;
      hold->cv.notify_all();
      hold->cv.wait(lock, [&] { return hold->go; });
      // Closing from inside the hook comes before the next read is armed, so that read meets a
      // connection already closed.
      c->RequestDisconnect("测试关闭");
    };
  });
  httptest::RawConn c(AddrOf(srv));
  ASSERT_TRUE(WaitUntil([&] { return seen.ConnCount() == 1; }));
  auto conn = seen.Conn(0);
  c.Send("a");
  {
    std::unique_lock lock(hold->mu);
    // Waiting for the first call makes the single byte a block of its own; the later bytes cannot
    // join it.
    ASSERT_TRUE(
        hold->cv.wait_for(lock, std::chrono::seconds(30), [&] { return hold->calls == 1; }));
  }
  // While the hook runs, more arrives; the hook then closes the connection.
  c.Send(std::string(8192, 'b'));
  {
    std::lock_guard lock(hold->mu);
    hold->go = true;
  }
  hold->cv.notify_all();
  ASSERT_TRUE(WaitUntil([&] { return seen.Ended(conn->GetHandle()); }));
  EXPECT_EQ(seen.Reason(conn->GetHandle()), "测试关闭");
  // Only the "a" may be recorded; any of the 8192 later bytes would raise the size above 1.
  EXPECT_EQ(seen.Received(conn->GetHandle()).size(), 1u) << "bytes read after the close";
  EXPECT_TRUE(c.PeerClosed());
  StopAndDrain(srv, seen);
}

TEST(TcpServer, ADirectSendWaitingForAPeerThatDoesNotReadEndsWhenTheConnectionCloses) {
  auto seen_p = std::make_shared<Seen>();
  Seen& seen = *seen_p;
  auto srv = StartServer(seen_p);
  httptest::RawConn c(AddrOf(srv));  // never reads
  ASSERT_TRUE(WaitUntil([&] { return seen.ConnCount() == 1; }));
  auto conn = seen.Conn(0);
  std::atomic<bool> done{false};
  TcpServerClientConnection::SendResult r;
  std::thread writer([&] {
    r = conn->DirectlySendBuffer(std::string(64 << 20, 'x'));  // more than the socket buffers take
    done.store(true);
  });
  // One send begun and none finished shows that the writer is inside the write, so the close below
  // meets a send in progress.
  ASSERT_TRUE(WaitUntil([&] { return srv->GetSendStatus() == "0/1 r:1"; }));
  conn->RequestDisconnect("测试关闭");
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  writer.join();
  // A write cut short is an error as a whole, even if part of the bytes had already gone out.
  EXPECT_TRUE(r.err);
  // The failed send counts as finished too, so nothing is left in progress.
  EXPECT_EQ(srv->GetSendStatus(), "1/1 r:0");
  ASSERT_TRUE(WaitUntil([&] { return seen.Ended(conn->GetHandle()); }));
  // The request recorded its reason before it shut the socket down, so the text of the failed
  // write is dropped.
  EXPECT_EQ(seen.Reason(conn->GetHandle()), "测试关闭");
  StopAndDrain(srv, seen);
}

TEST(TcpServer, RangeOnlineListStopsAtTheFirstFalseInHandleOrder) {
  auto seen_p = std::make_shared<Seen>();
  Seen& seen = *seen_p;
  auto srv = StartServer(seen_p);
  // With nobody online the function is not called and the answer is 0.
  EXPECT_EQ(srv->RangeOnlineList([](const TcpConnPtr&) { return true; }), 0);
  std::vector<std::unique_ptr<httptest::RawConn>> cs;
  for (int i = 0; i < 4; ++i) cs.push_back(std::make_unique<httptest::RawConn>(AddrOf(srv)));
  // The clients connect without waiting in between, because the checks below compare handles and
  // not clients.
  ASSERT_TRUE(WaitUntil([&] { return srv->GetOnlineCnt() == 4; }));
  std::vector<uint32_t> handles;
  int n = srv->RangeOnlineList([&](const TcpConnPtr& c) {
    handles.push_back(c->GetHandle());
    // The calls see sizes 1, 2 and 3 and answer true, true and false: three connections are
    // visited, two answers count, and the fourth is not reached.
    return handles.size() < 3;
  });
  EXPECT_EQ(n, 2);
  ASSERT_EQ(handles.size(), 3u);
  EXPECT_LT(handles[0], handles[1]);
  EXPECT_LT(handles[1], handles[2]);
  StopAndDrain(srv, seen);
}

TEST(TcpServer, ABlockedOrFaultingHookHoldsBackOnlyItsOwnPeer) {
  auto seen_p = std::make_shared<Seen>();
  Seen& seen = *seen_p;
  std::mutex gate;
  std::condition_variable cv;
  bool open = false;
  auto srv = StartServer(seen_p, false, [&](TcpServer& s) {
    // The hook refers to locals of this test, so all connections must have ended before the test
    // returns; StopAndDrain at the end sees to that.
    s.OnRecvBufEvent = [&](const TcpConnPtr& c, std::string bytes) {
      {
        std::lock_guard lock(seen.mu);
        seen.received[c->GetHandle()] += bytes;
      }
      if (bytes.find("block") != std::string::npos) {
        std::unique_lock lock(gate);
        cv.wait(lock, [&] { return open; });
      }
      // Thrown after the bytes were recorded and before the echo, so the faulty client gets
      // nothing back.
      if (bytes.find("fault") != std::string::npos) rt::Panic("hook fault for the test");
      c->Send(bytes);
    };
  });
  httptest::RawConn blocked(AddrOf(srv));
  ASSERT_TRUE(WaitUntil([&] { return seen.ConnCount() == 1; }));
  auto blockedConn = seen.Conn(0);
  blocked.Send("block|");
  ASSERT_TRUE(WaitUntil([&] { return seen.Received(blockedConn->GetHandle()) == "block|"; }));
  // Sent while the hook is blocked, so these bytes wait in the socket until it returns.
  blocked.Send("after|");

  httptest::RawConn other(AddrOf(srv));
  ASSERT_TRUE(WaitUntil([&] { return seen.ConnCount() == 2; }));
  other.Send("ping|");
  // The full round trip shows that the second connection is served while the first one's hook is
  // still waiting.
  EXPECT_EQ(other.ReadUntil("|"), "ping|");
  EXPECT_EQ(seen.Received(blockedConn->GetHandle()), "block|")
      << "the next read waits for the hook";

  httptest::RawConn faulty(AddrOf(srv));
  ASSERT_TRUE(WaitUntil([&] { return seen.ConnCount() == 3; }));
  auto faultyConn = seen.Conn(2);
  faulty.Send("fault|");
  ASSERT_TRUE(WaitUntil([&] { return seen.Ended(faultyConn->GetHandle()); }));
  EXPECT_EQ(seen.Reason(faultyConn->GetHandle()), "") << "a hook fault records no reason";
  EXPECT_TRUE(faulty.PeerClosed());

  {
    std::lock_guard lock(gate);
    // Set under the mutex the hook waits with, so the change cannot fall between its check and its
    // wait and be missed.
    open = true;
  }
  cv.notify_all();
  // The blocked echo comes first, then the bytes that had waited, so the delay has changed neither
  // content nor order.
  EXPECT_EQ(blocked.ReadUntil("after|"), "block|after|");
  other.Send("pong|");
  // The fault on the third connection has left this one working.
  EXPECT_EQ(other.ReadUntil("|"), "pong|");
  StopAndDrain(srv, seen);
}

TEST(TcpServer, StopWithoutListenerReturnsAndRestartListensAgain) {
  auto seen_p = std::make_shared<Seen>();
  Seen& seen = *seen_p;
  // A port that cannot be listened on twice.
  auto taken_p = std::make_shared<Seen>();
  Seen& taken = *taken_p;
  auto holder = StartServer(taken_p);
  auto srv = NewTcpServerEx("tcp-retry");
  // Takes the port the first server is listening on, so the listen fails and the error hook is
  // called.
  srv->SetAddress(AddrOf(holder));
  srv->OnErr = [&seen](TcpServer&, const rt::Error& e) {
    std::lock_guard lock(seen.mu);
    seen.errs.push_back(e);
  };
  srv->Start();
  // Waits for the failed listen, so that Stop is tried on a started server without a listener.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(seen.mu);
    return !seen.errs.empty();
  }));
  srv->Stop();
  EXPECT_FALSE(srv->GetActive());
  // Nothing of the server holds it once stopped: dropping it ends its
  // sending workers, so an owner that replaces servers leaks no threads.
  std::weak_ptr<TcpServer> dropped = srv;
  // Drops the test's only strong reference; the weak pointer then shows whether anything else
  // still holds the server.
  srv.reset();
  EXPECT_TRUE(WaitUntil([&] { return dropped.expired(); }));
  StopAndDrain(holder, taken);

  // Stop then Start: the same server listens again, workers not multiplied.
  auto again_p = std::make_shared<Seen>();
  Seen& again = *again_p;
  auto s2 = StartServer(again_p, /*echo=*/true);
  s2->Stop();
  s2->Start();
  // Stop has set the port back to 0, so the address can be asked for only after the new listen.
  ASSERT_TRUE(WaitUntil([&] { return s2->ListenPort() > 0; }));
  httptest::RawConn c(AddrOf(s2));
  c.Send("again|");
  EXPECT_EQ(c.ReadUntil("|"), "again|");
  // The status has to settle at the lower bound of 10 workers although the server was started
  // twice.
  EXPECT_TRUE(WaitUntil([&] { return s2->SendingWorkersStatus() == "worker:10|10|500"; }))
      << s2->SendingWorkersStatus();
  StopAndDrain(s2, again);
}

}  // namespace
}  // namespace dnet
