#include "MyProj/PrjHttpWs/proj_ws_svr.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MyProj/PrjHttpWs/proj_ws_svr_conn.h"
#include "MyProj/PrjHttpWs/ws_test_util.h"
#include "testsupport/log_recorder.h"
#include "testsupport/wait.h"

namespace prjhttpws {
namespace {

using testsupport::WaitUntil;
using testutil::Dial;
using testutil::ReadFor;
using testutil::TopicService;

wrapper::SuperValue Parse(const WsMessage& m) {
  EXPECT_FALSE(m.err) << m.err.Message();
  auto [tree, err] = wrapper::NewSVFromBufCache(m.data, false);
  EXPECT_FALSE(err) << m.data;
  return tree;
}

// Sends a command and answers the parsed reply.
wrapper::SuperValue Command(const WsConnPtr& c, const std::string& json) {
  EXPECT_FALSE(c->WriteFrame(kTextMessage, json));
  return Parse(ReadFor(c));
}

TEST(WsHttpService, RelaysToSubscribersEchoesToTheSenderAndAnswersCommands) {
  TopicService ts;
  WsConnPtr a = Dial(ts.Url());
  WsConnPtr b = Dial(ts.Url());
  ASSERT_TRUE(WaitUntil([&] { return ts.svc->Online() == 2; }));

  auto r = Command(a, R"({"__topic":"/cmd","cmd":"subscribe","channels":" a ,, b\t"})");
  EXPECT_EQ(r.AsInt64("code", -1), 0);
  EXPECT_EQ(r.StringByName("channels", ""), " a ,, b\t");
  EXPECT_EQ(r.AsInt64("n", -1), 2);
  EXPECT_FALSE(r.StringByName("client-addr", "").empty());
  EXPECT_FALSE(r.Exists("__topic"));
  EXPECT_EQ(r.KeyNameByIndex(0), "code");
  EXPECT_EQ(r.KeyNameByIndex(3), "client-addr");
  EXPECT_EQ(Command(a, R"({"__topic":"/cmd","cmd":"subscribe","channels":"a"})").AsInt64("n", -1), 0)
      << "a repeated subscription adds nothing";
  EXPECT_EQ(Command(b, R"({"__topic":"/cmd","cmd":"subscribe","channels":"a,__ECHO,unkown"})").AsInt64("n", -1), 3);
  EXPECT_EQ(Command(b, R"({"__topic":"/cmd","cmd":"unsubscribe","channels":"never"})").AsInt64("n", -1), 0);

  // Self-delivery, as indented JSON; b gets it too, once.
  ASSERT_FALSE(a->WriteFrame(kTextMessage, R"({"__topic":"a","x":1})"));
  WsMessage own = ReadFor(a);
  EXPECT_NE(own.data.find("\r\n  "), std::string::npos) << "indented: " << own.data;
  auto t = Parse(own);
  EXPECT_EQ(t.StringByName("__topic", ""), "a");
  EXPECT_EQ(t.AsInt64("x", 0), 1);
  EXPECT_EQ(Parse(ReadFor(b)).AsInt64("x", 0), 1);

  // An unknown command gets no reply; the echo goes to its sender alone.
  ASSERT_FALSE(a->WriteFrame(kTextMessage, R"({"__topic":"/cmd","cmd":"nonsense"})"));
  ASSERT_FALSE(a->WriteFrame(kTextMessage, R"({"__topic":"__ECHO","x":7})"));
  EXPECT_EQ(Parse(ReadFor(a)).AsInt64("x", 0), 7) << "the next frame is the echo, no command reply";

  // No topic, and arrays, go to "unkown"; b's next frame proves the echo
  // above did not reach it.
  ASSERT_FALSE(a->WriteFrame(kTextMessage, R"({"y":2})"));
  EXPECT_EQ(Parse(ReadFor(b)).AsInt64("y", 0), 2);
  ASSERT_FALSE(a->WriteFrame(kTextMessage, R"([1,2,3])"));
  EXPECT_TRUE(Parse(ReadFor(b)).IsArray());

  // Server-side publishing.
  ts.svc->DispatchMessage("a", rt::Any("x\"y"));
  EXPECT_EQ(ReadFor(a).data, R"({"__topic":"a","__msg":"x\"y"})");
  EXPECT_EQ(ReadFor(b).data, R"({"__topic":"a","__msg":"x\"y"})");

  // After b ends, the online count drops and a still works alone.
  b->Close();
  ASSERT_TRUE(WaitUntil([&] { return ts.svc->Online() == 1; }));
  ASSERT_FALSE(a->WriteFrame(kTextMessage, R"({"__topic":"a","z":3})"));
  EXPECT_EQ(Parse(ReadFor(a)).AsInt64("z", 0), 3);
}

TEST(WsHttpService, BadFramesKeepTheConnectionAndFragmentsArriveWhole) {
  testsupport::LogRecorder log;
  TopicService ts([](WsHttpService& s) { s.LogTypeStr = "wsvc"; });
  testutil::RawWsClient raw(ts.Addr());
  WsConnPtr sub = Dial(ts.Url());
  Command(sub, R"({"__topic":"/cmd","cmd":"subscribe","channels":"f"})");

  raw.Write(std::string("not json ") + std::string(200, 'x'));
  ASSERT_TRUE(log.WaitFor("非法的数据:not json"));
  auto rec = log.Find("非法的数据:not json");
  EXPECT_EQ(rec.type, "wsvc");
  EXPECT_EQ(rec.level, utils::kLevelWarn);
  EXPECT_NE(rec.msg.find(std::string(118, 'x') + "..., from:"), std::string::npos) << rec.msg;

  raw.WriteFragments({R"({"__topic":"f",)", R"("part":)", R"("whole"})"});
  EXPECT_EQ(Parse(ReadFor(sub)).StringByName("part", ""), "whole");

  // Invalid UTF-8 in a text frame ends the connection with 1007.
  raw.Write("{\"__topic\":\"f\",\"bad\":\"\xff\xfe\"}");
  boost::system::error_code ec;
  raw.Read(ec);
  EXPECT_TRUE(ec);
  EXPECT_EQ(raw.CloseCode(), 1007);
}

TEST(WsHttpService, RefusesRequestsThatAreNoUpgradeOrLackAValidOrigin) {
  TopicService ts;
  struct Case {
    std::string origin_line;
    bool upgrade;
    int status;
  } cases[] = {
      {"Origin: http://ok.local\r\n", false, 400},
      {"", true, 403},
      {"Origin: null\r\n", true, 403},
      {"Origin: %zz\r\n", true, 403},
  };
  for (const auto& c : cases) {
    httptest::RawConn conn(ts.Addr());
    std::string req = "GET /ws HTTP/1.1\r\nHost: x\r\n" + c.origin_line;
    if (c.upgrade) {
      req += "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    }
    conn.Send(req + "\r\n");
    EXPECT_EQ(conn.ReadResponse().status, c.status) << c.origin_line;
  }
  EXPECT_EQ(ts.svc->Online(), 0);

  // A client that sends its first frame with the upgrade request is served.
  httptest::RawConn early(ts.Addr());
  std::string frame = "\x81\x80\x01\x02\x03\x04";  // masked empty text frame
  early.Send("GET /ws HTTP/1.1\r\nHost: x\r\nOrigin: http://ok.local\r\nConnection: Upgrade\r\n"
             "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" + frame);
  std::string head = early.ReadUntil("\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  ASSERT_TRUE(WaitUntil([&] { return ts.svc->Online() == 1; }));
}

TEST(WsHttpService, PatternMovesAndAttachInfoGoesOnlyToWhoAskedForIt) {
  TopicService ts;
  EXPECT_FALSE(ts.svc->ConfigServiceUrl("/ws"));
  WsConnPtr asker = Dial(ts.Url());
  WsConnPtr plain = Dial(ts.Url());
  WsConnPtr sender = Dial(ts.Url());
  Command(asker, R"({"__topic":"/cmd","cmd":"subscribe","channels":"t","request-attach":1})");
  Command(plain, R"({"__topic":"/cmd","cmd":"subscribe","channels":"t"})");
  ASSERT_FALSE(sender->WriteFrame(kTextMessage, R"({"__topic":"t","info":"x","v":1})"));
  auto got = Parse(ReadFor(asker));
  EXPECT_FALSE(got.StringByPath("info.from-addr", "").empty()) << got.String();
  auto other = Parse(ReadFor(plain));
  EXPECT_EQ(other.StringByName("info", ""), "x") << "the shared tree is not changed";

  // A text published by the service carries no sender: no info.
  ts.svc->DispatchMessage("t", rt::Any("hi"));
  EXPECT_EQ(ReadFor(asker).data, R"({"__topic":"t","__msg":"hi"})");
  ReadFor(plain);

  // Moving the pattern: the old one answers 404, open connections go on.
  EXPECT_TRUE(ts.svc->ConfigServiceUrl("/ws2"));
  EXPECT_EQ(ts.svc->ServiceURL(), "/ws2");
  EXPECT_TRUE(DialWebsocket(ts.Url(), "http://test.local").err);
  EXPECT_FALSE(DialWebsocket("ws://" + ts.Addr() + "/ws2", "http://test.local").err);
  ASSERT_FALSE(sender->WriteFrame(kTextMessage, R"({"__topic":"t","v":2})"));
  EXPECT_EQ(Parse(ReadFor(plain)).AsInt64("v", 0), 2);
  EXPECT_TRUE(ts.svc->ConfigServiceUrl(""));
  EXPECT_TRUE(DialWebsocket("ws://" + ts.Addr() + "/ws2", "http://test.local").err);
}

TEST(WsHttpService, ConcurrentWritersNeverInterleaveAndKeepPerSenderOrder) {
  TopicService ts;
  constexpr int kSenders = 3, kPerSender = 200;
  WsConnPtr recv = Dial(ts.Url());
  Command(recv, R"({"__topic":"/cmd","cmd":"subscribe","channels":"c"})");
  std::vector<WsConnPtr> senders;
  for (int i = 0; i < kSenders; ++i) senders.push_back(Dial(ts.Url()));

  std::atomic<bool> done{false};
  // The receiver asks for echoes, subscriptions and pongs while deliveries
  // arrive: four writers towards it on the server side.
  std::thread noise([&] {
    for (int i = 0; !done.load(); ++i) {
      recv->WriteFrame(kTextMessage, R"({"__topic":"__ECHO","noise":)" + std::to_string(i) + "}");
      recv->WriteFrame(kTextMessage, R"({"__topic":"/cmd","cmd":"subscribe","channels":"n)" +
                                         std::to_string(i % 5) + "\"}");
      recv->WriteFrame(kPingMessage, "");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> writers;
  for (int s = 0; s < kSenders; ++s) {
    // Two threads per sender connection write at once; each thread's own
    // messages must stay in order.
    for (int half = 0; half < 2; ++half) {
      writers.emplace_back([&, s, half] {
        for (int i = 0; i < kPerSender / 2; ++i) {
          senders[s]->WriteFrame(kTextMessage, R"({"__topic":"c","w":")" + std::to_string(s) + "-" +
                                                   std::to_string(half) + R"(","i":)" + std::to_string(i) +
                                                   R"(,"pad":")" + std::string(300, 'p') + "\"}");
        }
      });
    }
  }
  std::map<std::string, int64_t> last;
  int data = 0;
  while (data < kSenders * kPerSender) {
    WsMessage m = ReadFor(recv);
    ASSERT_FALSE(m.err) << m.err.Message();
    auto [tree, err] = wrapper::NewSVFromBufCache(m.data, false);
    ASSERT_FALSE(err) << "a frame that does not parse: " << m.data.substr(0, 200);
    std::string w = tree.StringByName("w", "");
    if (w.empty()) continue;  // an echo or a command reply
    int64_t i = tree.AsInt64("i", -1);
    auto it = last.find(w);
    if (it != last.end()) {
      ASSERT_GT(i, it->second) << "order of " << w;
    }
    last[w] = i;
    ++data;
  }
  done.store(true);
  noise.join();
  for (auto& t : writers) t.join();
  EXPECT_EQ(last.size(), static_cast<size_t>(kSenders * 2));
}

TEST(WsHttpService, SubscribersThatStopReadingAreClosedWhileAReaderGetsEveryMessageInOrder) {
  struct Case {
    const char* name;
    WriteLimits limits;
    size_t total;  // the bound on all connections together
    const char* reason;
    // Messages dispatched before the reader reads them: the reader's queue
    // counts in the process's bound too.
    int window = 320;
  };
  constexpr size_t kTotal = size_t{512} << 20;
  const Case cases[] = {
      {"bound", {size_t{256} << 10, 8192, 600 * rt::kSecond}, kTotal, "发送队列已满"},
      {"deadline", {size_t{1} << 30, 8192, 3 * rt::kSecond}, kTotal, "发送超时"},
      // Non-readers that together pass the process's bound go, holding the
      // most first, while the reader's frames keep coming.
      {"total", {size_t{1} << 30, 8192, 600 * rt::kSecond}, size_t{4} << 20, "发送队列已满", 8},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testutil::TotalWriteLimitScope total(tc.total);
    testsupport::LogRecorder log;
    TopicService ts([](WsHttpService& s) { s.LogTypeStr = "ws-slow"; });
    // The reader's connection keeps the production limits.
    WsConnPtr reader = Dial(ts.Url());
    Command(reader, R"({"__topic":"/cmd","cmd":"subscribe","channels":"big"})");
    // Three subscribers that read their subscription's reply, then stop
    // reading, with receive buffers that take almost nothing in.
    std::vector<std::unique_ptr<testutil::RawWsClient>> idle;
    {
      testutil::WriteLimitsScope limits(tc.limits);
      for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<testutil::RawWsClient>(ts.Addr(), "/ws", 4096));
        idle.back()->Write(R"({"__topic":"/cmd","cmd":"subscribe","channels":"big"})");
        boost::system::error_code ec;
        ASSERT_NE(idle.back()->Read(ec).find("\"n\""), std::string::npos) << ec.message();
      }
    }
    // 20 MiB: far past what the socket buffers of a non-reader take.
    const std::string pad(64 << 10, 'p');
    for (int sent = 0, read = 0; read < 320;) {
      for (; sent < 320 && sent < read + tc.window; ++sent)
        ts.svc->DispatchMessage("big", rt::Any(std::to_string(sent) + ":" + pad));
      WsMessage m = ReadFor(reader);
      ASSERT_FALSE(m.err) << read << ": " << m.err.Message();
      ASSERT_EQ(Parse(m).StringByName("__msg", "").substr(0, std::to_string(read).size() + 1),
                std::to_string(read) + ":");
      ++read;
    }
    ASSERT_TRUE(WaitUntil([&] { return ts.svc->Online() == 1; }));
    EXPECT_TRUE(log.WaitFor(std::string("发送失败,关闭连接:") + tc.reason, 3));
    EXPECT_EQ(log.Find("发送失败,关闭连接:").type, "ws-slow");
    // The reader is still served.
    ts.svc->DispatchMessage("big", rt::Any("last"));
    EXPECT_EQ(Parse(ReadFor(reader)).StringByName("__msg", ""), "last");
  }
}

TEST(WsHttpService, PingsAndTheCloseHandshakeAreAnsweredBetweenWholeFrames) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  TopicService ts;
  asio::io_context ioc;
  websocket::stream<asio::ip::tcp::socket> ws(ioc);
  const std::string addr = ts.Addr();
  const size_t colon = addr.rfind(':');
  ws.next_layer().connect({asio::ip::make_address(addr.substr(0, colon)),
                           static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))});
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& r) { r.set("Origin", "http://test.local"); }));
  ws.handshake(addr, "/ws");
  ws.text(true);
  ws.write(
      boost::asio::buffer(std::string(R"({"__topic":"/cmd","cmd":"subscribe","channels":"p"})")));
  boost::beast::flat_buffer buf;
  ws.read(buf);
  buf.consume(buf.size());

  // Messages written from the delivering threads while the client's pings
  // are answered from the connection's loop: every frame arrives whole and
  // in order, every ping gets its pong, and the close handshake completes.
  constexpr int kMessages = 2000;
  int pongs = 0;
  ws.control_callback([&](websocket::frame_type kind, boost::beast::string_view) {
    if (kind == websocket::frame_type::pong) ++pongs;
  });
  struct Outcome {
    std::vector<std::string> texts;
    int pings = 0;
    std::string err;
  };
  auto session = std::async(std::launch::async, [&] {
    Outcome out;
    try {
      for (int i = 0; i < kMessages; ++i) {
        if (i % 50 == 0) {
          ws.ping(websocket::ping_data("p" + std::to_string(i)));
          ++out.pings;
        }
        ws.read(buf);
        out.texts.push_back(boost::beast::buffers_to_string(buf.data()));
        buf.consume(buf.size());
      }
      // An echo comes behind the pongs still queued.
      ws.write(boost::asio::buffer(std::string(R"({"__topic":"__ECHO","last":1})")));
      ws.read(buf);
      out.texts.push_back(boost::beast::buffers_to_string(buf.data()));
      buf.consume(buf.size());
      // Returns once the server's close frame has come (and throws when it
      // does not).
      ws.close(websocket::close_code::normal);
    } catch (const std::exception& e) {
      out.err = e.what();
    }
    return out;
  });
  const std::string pad(2000, 'x');
  for (int i = 0; i < kMessages; ++i)
    ts.svc->DispatchMessage("p", rt::Any(std::to_string(i) + ":" + pad));
  if (session.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ::shutdown(ws.next_layer().native_handle(), SHUT_RDWR);
    FAIL() << "the session did not end";
  }
  Outcome out = session.get();
  ASSERT_EQ(out.err, "");
  ASSERT_EQ(out.texts.size(), static_cast<size_t>(kMessages) + 1);
  EXPECT_EQ(Parse(WsMessage{kTextMessage, out.texts.back(), {}}).AsInt64("last", 0), 1);
  for (int i = 0; i < kMessages; ++i) {
    wrapper::SuperValue t = Parse(WsMessage{kTextMessage, out.texts[i], {}});
    ASSERT_EQ(t.StringByName("__msg", ""), std::to_string(i) + ":" + pad) << i;
  }
  EXPECT_EQ(pongs, out.pings);
  EXPECT_TRUE(WaitUntil([&] { return ts.svc->Online() == 0; }));
}

// A server frame read off raw bytes (unmasked); false while `in` holds no
// whole frame.
struct RawFrame {
  int op = 0;
  std::string payload;
};
bool TakeFrame(std::string& in, RawFrame& f) {
  auto b = [&in](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(in[i])); };
  if (in.size() < 2) return false;
  uint64_t len = b(1) & 0x7f;
  size_t at = 2;
  if (len == 126) {
    if (in.size() < 4) return false;
    len = b(2) << 8 | b(3);
    at = 4;
  } else if (len == 127) {
    if (in.size() < 10) return false;
    len = 0;
    for (size_t i = 2; i < 10; ++i) len = len << 8 | b(i);
    at = 10;
  }
  if (in.size() < at + len) return false;
  f.op = static_cast<int>(b(0) & 0x0f);
  f.payload = in.substr(at, len);
  in.erase(0, at + len);
  return true;
}

// A client frame of fewer than 126 bytes, masked with a zero key.
std::string MaskedFrame(int op, const std::string& payload) {
  std::string f;
  f += static_cast<char>(0x80 | op);
  f += static_cast<char>(0x80 | payload.size());
  f.append(4, '\0');
  return f + payload;
}

TEST(WsHttpService, NoFrameFollowsTheServersCloseFrame) {
  namespace asio = boost::asio;
  TopicService ts;
  const std::string addr = ts.Addr();
  const size_t colon = addr.rfind(':');
  const asio::ip::tcp::endpoint ep(asio::ip::make_address(addr.substr(0, colon)),
                                   static_cast<unsigned short>(std::stoi(addr.substr(colon + 1))));
  // Messages go out from the delivering threads all through each client's
  // close handshake, at most a few hundred ahead of what it has read.
  std::atomic<bool> active{false};
  std::atomic<int64_t> sent{0}, got{0};
  std::jthread dispatcher([&](std::stop_token stop) {
    const rt::Any msg(std::string(64, 'x'));
    while (!stop.stop_requested()) {
      if (!active || sent - got > 256) {
        std::this_thread::yield();
        continue;
      }
      ts.svc->DispatchMessage("p", msg);
      ++sent;
    }
  });
  asio::io_context ioc;
  for (int round = 0; round < 20; ++round) {
    asio::ip::tcp::socket s(ioc);
    s.connect(ep);
    timeval limit{30, 0};  // a server that never ends the stream fails the test
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    asio::write(s, asio::buffer(std::string(
                       "GET /ws HTTP/1.1\r\nHost: test.local\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\nOrigin: http://test.local\r\n\r\n")));
    std::string in;
    boost::system::error_code ec;
    auto more = [&] {
      char buf[16384];
      size_t n = s.read_some(asio::buffer(buf), ec);
      in.append(buf, n);
      return !ec;
    };
    while (in.find("\r\n\r\n") == std::string::npos) ASSERT_TRUE(more()) << ec.message();
    ASSERT_EQ(in.rfind("HTTP/1.1 101", 0), 0u) << in;
    in.erase(0, in.find("\r\n\r\n") + 4);
    asio::write(
        s, asio::buffer(MaskedFrame(1, R"({"__topic":"/cmd","cmd":"subscribe","channels":"p"})")));
    RawFrame f;
    while (!TakeFrame(in, f)) ASSERT_TRUE(more()) << ec.message();
    ASSERT_NE(f.payload.find("\"code\""), std::string::npos) << f.payload;
    sent = 0;
    got = 0;
    active = true;
    for (int data = 0; data < 20;) {
      while (!TakeFrame(in, f)) ASSERT_TRUE(more()) << ec.message();
      ASSERT_EQ(f.op, 1);
      ++data;
      ++got;
    }
    asio::write(s, asio::buffer(MaskedFrame(8, std::string("\x03\xe8", 2))));
    // Everything up to the end of the stream: the server's close frame comes
    // last, whole, with nothing behind it.
    while (more()) {
    }
    active = false;
    ASSERT_EQ(ec, asio::error::eof) << ec.message();
    int closes = 0;
    size_t after_close = 0;
    while (TakeFrame(in, f)) {
      if (closes > 0) ++after_close;
      if (f.op == 8) ++closes;
    }
    EXPECT_EQ(closes, 1) << "round " << round;
    EXPECT_EQ(after_close, 0u) << "round " << round;
    EXPECT_EQ(in.size(), 0u) << "round " << round;
  }
  dispatcher.request_stop();
  dispatcher.join();
  EXPECT_TRUE(WaitUntil([&] { return ts.svc->Online() == 0; }));
}

TEST(WsHttpService, OneMessageIsHeldOnceForAllItsSubscribers) {
  TopicService ts;
  // Subscribers whose connections keep the frames handed to them.
  std::vector<std::shared_ptr<testutil::RecordingWsConn>> rec;
  std::vector<WsSvrConnPtr> subs;
  for (int i = 0; i < 4; ++i) {
    rec.push_back(std::make_shared<testutil::RecordingWsConn>());
    subs.push_back(std::make_shared<WsSvrConn>(ts.svc, rec.back(), nullptr));
    ASSERT_EQ(subs.back()->SubscribleChannel("s"), 1);
  }
  WsConnPtr sender = Dial(ts.Url());
  const std::string pad(64 << 10, 'p');
  struct Case {
    const char* name;
    std::function<void()> publish;
  };
  const Case cases[] = {
      {"a client's message",
       [&] {
         ASSERT_FALSE(sender->WriteFrame(kTextMessage, R"({"__topic":"s","pad":")" + pad + "\"}"));
       }},
      {"the service's text", [&] { ts.svc->DispatchMessage("s", rt::Any(pad)); }},
  };
  size_t n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.publish();
    ++n;
    for (const auto& r : rec) ASSERT_TRUE(WaitUntil([&] { return r->Count() == n; }));
    const FrameBytes first = rec[0]->Bytes()[n - 1];
    EXPECT_GT(first->size(), pad.size());
    for (const auto& r : rec)
      EXPECT_EQ(r->Bytes()[n - 1].get(), first.get()) << "a copy per subscriber";
  }
  for (const auto& c : subs) c->UnsubscribleChannel("s");
  for (const auto& r : rec) r->Complete({});
}

// The send monitor counts each delivered frame once with its bytes, whether
// the socket took it whole on the delivering thread or the loop wrote the
// rest of it (a frame past any send buffer).
TEST(WsHttpService, TheSendMonitorCountsEveryDeliveredFrameOnce) {
  TopicService ts;
  auto sent = std::make_shared<utils::MonitorSpeedSizeRec>();
  ts.svc->ConfigMonitor(sent, std::make_shared<utils::MonitorSpeedSizeRec>());
  WsConnPtr sub = Dial(ts.Url());
  Command(sub, R"({"__topic":"/cmd","cmd":"subscribe","channels":"m"})");
  int64_t bytes = 0;
  for (size_t size : {size_t{10}, size_t{12} << 20, size_t{10}}) {
    ts.svc->DispatchMessage("m", rt::Any(std::string(size, 'm')));
    WsMessage m = ReadFor(sub);
    ASSERT_FALSE(m.err) << m.err.Message();
    ASSERT_GT(m.data.size(), size);
    bytes += static_cast<int64_t>(m.data.size());
  }
  ASSERT_TRUE(WaitUntil([&] { return sent->CurrN.load() >= 3; }));
  EXPECT_EQ(sent->CurrN.load(), 3);
  EXPECT_EQ(sent->CurrSize.load(), bytes);
}

TEST(WsSvrConn, SendVSendsTextsTreesAndBytesAndRefusesOtherValues) {
  std::atomic<WsSvrConn*> seen{nullptr};
  std::shared_ptr<WsSvrConn> held;
  std::mutex mu;
  TopicService ts([&](WsHttpService& s) {
    s.OnWsConnected = [&](WsHttpService&, const WsSvrConnPtr& c) {
      std::lock_guard lock(mu);
      held = c;
      seen.store(c.get());
      return true;
    };
  });
  WsConnPtr c = Dial(ts.Url());
  ASSERT_TRUE(WaitUntil([&] { return seen.load() != nullptr; }));
  std::shared_ptr<WsSvrConn> conn;
  {
    std::lock_guard lock(mu);
    conn = held;
  }
  EXPECT_TRUE(conn->Request() != nullptr);
  EXPECT_FALSE(conn->SendV(rt::Any("plain")));
  EXPECT_EQ(ReadFor(c).data, "plain");
  EXPECT_FALSE(conn->SendV(rt::Any::FromBytes("raw")));
  EXPECT_EQ(ReadFor(c).data, "raw");
  EXPECT_FALSE(conn->SendKVS("k", 1, "s", "v"));
  auto t = Parse(ReadFor(c));
  EXPECT_EQ(t.AsInt64("k", 0), 1);
  EXPECT_EQ(t.StringByName("s", ""), "v");
  EXPECT_EQ(conn->SendV(rt::Any(5)).Message(), "未知的发送数据:5");
  EXPECT_EQ(conn->SendKVS().Message(), "没有需要发送的数据");

  // A connection refused by the hook is ended at once.
  TopicService refusing([](WsHttpService& s) {
    s.OnWsConnected = [](WsHttpService&, const WsSvrConnPtr&) { return false; };
  });
  WsConnPtr r = Dial(refusing.Url());
  EXPECT_TRUE(ReadFor(r).err);
  EXPECT_TRUE(WaitUntil([&] { return refusing.svc->Online() == 0; }));
}

}  // namespace
}  // namespace prjhttpws
