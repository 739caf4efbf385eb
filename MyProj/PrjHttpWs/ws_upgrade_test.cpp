/*
 * Drives a real upgrade from client to handler: a test server routes /raw to an echo handler, and
 * the client sends two texts and reads each one back. The handler's callback records what it saw
 * in a shared Seen, which the test inspects after the echoes and again after closing.
 */
#include "MyProj/PrjHttpWs/ws_upgrade.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "MyProj/PrjHttpWs/ws_common.h"
#include "MyProj/PrjHttpWs/ws_test_util.h"
#include "goutils/dnet/io_loops.h"
#include "goutils/gohttp/serve_mux.h"
#include "testsupport/httptest/server.h"
#include "testsupport/wait.h"

namespace prjhttpws {
namespace {

// A handler of its own, as the websocket service plug-ins write one: the
// taken-over connection reaches `done` off the I/O loops, where the blocking
// frame functions may run for the connection's life.
class EchoHandler : public gohttp::Handler {
 public:
  void ServeHTTP(gohttp::ResponseWriter& w, gohttp::Request& r) override {
    // The lambda holds the state and not `this`, so the echo loop can outlive the handler object
    // without a dangling pointer.
    auto seen = seen_;
    UpgradeWebsocket(w, r, [seen](UpgradedConn up) {
      if (up.err) return;
      seen->offLoop.store(!dnet::OnIoLoopThread());
      {
        std::lock_guard lock(seen->mu);
        seen->target = up.request->RequestURI;
      }
      // Runs until a read or a write reports an error; the client's Close ends it through the
      // read, and only then is `ended` set.
      for (;;) {
        WsMessage m = ReceiveMessage(up.conn);
        if (m.err) break;
        if (SendWsMessage(up.conn, m.type, "echo:" + m.data)) break;
      }
      seen->ended.store(true);
    });
  }
  struct Seen {
    std::atomic<bool> offLoop{false};
    std::atomic<bool> ended{false};
    std::mutex mu;
    std::string target;  // guarded by mu
  };
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::string TypeName() const override { return "*test.EchoHandler"; }
};

TEST(UpgradeWebsocket, HandsTheConnectionOverOffTheLoopsForBlockingFrameFunctions) {
  auto mux = std::make_shared<gohttp::GoHttpServeMux>("");
  auto h = std::make_shared<EchoHandler>();
  ASSERT_TRUE(mux->RegisterHandler("/raw", h));
  httptest::TestServer http(mux);

  WsConnPtr c = testutil::Dial("ws://" + http.Addr() + "/raw?x=1");
  for (const char* text : {"one", "two"}) {
    ASSERT_FALSE(c->WriteFrame(kTextMessage, text));
    WsMessage m = testutil::ReadFor(c);
    ASSERT_FALSE(m.err) << m.err.Message();
    EXPECT_EQ(m.type, kTextMessage);
    EXPECT_EQ(m.data, std::string("echo:") + text);
  }
  // No wait is needed: the flag and the target are stored before the first echo is sent, and both
  // echoes have arrived.
  EXPECT_TRUE(h->seen_->offLoop.load());
  {
    std::lock_guard lock(h->seen_->mu);
    EXPECT_EQ(h->seen_->target, "/raw?x=1");
  }
  c->Close();
  // The worker notices the close in its own time, so this has to be polled.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return h->seen_->ended.load(); }));
}

}  // namespace
}  // namespace prjhttpws
