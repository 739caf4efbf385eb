#include "MyProj/PrjHttpWs/ws_conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MyProj/PrjHttpWs/ws_test_util.h"
#include "testsupport/wait.h"

namespace prjhttpws {
namespace {

using testsupport::WaitUntil;
using testutil::StubWsServer;
using testutil::WriteLimitsScope;

// The outcomes of frames queued on one connection, in the order their
// callbacks ran, with the largest queued-bytes count seen meanwhile.
struct Outcomes {
  std::mutex mu;
  std::vector<rt::Error> errs;  // guarded by mu
  std::atomic<size_t> peak{0};
  size_t Count() {
    std::lock_guard lock(mu);
    return errs.size();
  }
};

// Queues `n` frames of `size` bytes, all sharing one buffer.
std::shared_ptr<Outcomes> Flood(const WsConnPtr& c, int n, size_t size) {
  auto out = std::make_shared<Outcomes>();
  auto frame = std::make_shared<const std::string>(size, 'f');
  for (int i = 0; i < n; ++i) {
    c->AsyncWriteFrame(kBinaryMessage, frame, [out, c](const rt::Error& err) {
      size_t q = c->QueuedBytes();
      size_t seen = out->peak.load();
      while (q > seen && !out->peak.compare_exchange_weak(seen, q)) {
      }
      std::lock_guard lock(out->mu);
      out->errs.push_back(err);
    });
  }
  return out;
}

// Frames that were written come first; from the first failure on every frame
// fails with that same error.
void ExpectWrittenThenFailedWith(Outcomes& out, const rt::Error& want) {
  std::lock_guard lock(out.mu);
  size_t i = 0;
  while (i < out.errs.size() && !out.errs[i]) ++i;
  ASSERT_LT(i, out.errs.size()) << "no frame failed";
  for (; i < out.errs.size(); ++i) {
    ASSERT_TRUE(out.errs[i] == want) << i << ": " << out.errs[i].Message();
  }
}

TEST(WsConnLimits, PeerThatStopsReadingFailsFramesPastTheBoundAndLosesTheConnection) {
  struct Case {
    const char* name;
    WriteLimits limits;
    const rt::Error& want;
  };
  constexpr size_t kFrame = 256 << 10;
  const Case cases[] = {
      // Far more than the socket buffers take: the queue passes its bound.
      {"bytes", {size_t{1} << 20, 8192, 600 * rt::kSecond}, ErrSendQueueFull()},
      {"frames", {size_t{1} << 30, 16, 600 * rt::kSecond}, ErrSendQueueFull()},
      // A bound never reached: the stalled write misses its deadline.
      {"deadline", {size_t{1} << 30, 8192, 300 * rt::kMillisecond}, ErrSendTimeout()},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    StubWsServer silent(StubWsServer::Mode::kSilent);
    WsConnPtr c;
    {
      WriteLimitsScope limits(tc.limits);
      c = testutil::Dial(silent.Url());
    }
    auto out = Flood(c, 160, kFrame);
    ASSERT_TRUE(WaitUntil([&] { return out->Count() == 160; }));
    ExpectWrittenThenFailedWith(*out, tc.want);
    EXPECT_LE(out->peak.load(), tc.limits.max_bytes);
    // The connection's own high-water mark sees every moment, not only those
    // a callback sampled.
    EXPECT_LE(c->PeakQueuedBytes(), tc.limits.max_bytes);
    EXPECT_GE(c->PeakQueuedBytes(), kFrame);
    EXPECT_EQ(c->QueuedBytes(), 0u);
    // The connection is gone: reads end, later frames fail with the reason.
    EXPECT_TRUE(testutil::ReadFor(c).err);
    EXPECT_TRUE(c->WriteFrame(kTextMessage, "late") == tc.want);
  }
}

TEST(WsConnLimits, ReadingPeerGetsEveryFrameInOrderWithinTheBound) {
  WriteLimitsScope limits({size_t{1} << 20, 8192, 600 * rt::kSecond});
  StubWsServer echo(StubWsServer::Mode::kEcho);
  WsConnPtr c = testutil::Dial(echo.Url());
  // Each frame is written before the next is queued: the queue never holds
  // more than one, whatever their total.
  for (int i = 0; i < 40; ++i) {
    std::string text = std::to_string(i) + std::string(100 << 10, 'r');
    ASSERT_FALSE(c->WriteFrame(kTextMessage, text));
    WsMessage m = testutil::ReadFor(c);
    ASSERT_FALSE(m.err) << m.err.Message();
    ASSERT_EQ(m.data, text);
  }
  // A frame larger than the whole bound is refused at once.
  EXPECT_TRUE(c->WriteFrame(kBinaryMessage, std::string((1 << 20) + 1, 'x')) == ErrSendQueueFull());
  EXPECT_TRUE(testutil::ReadFor(c).err);
}

TEST(WsConnLimits, FrameBytesShareTheValuesBuffer) {
  rt::Any text(std::string(1000, 't'));
  FrameBytes a = FrameBytesOf(text);
  FrameBytes b = FrameBytesOf(text);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->data(), text.AsText().data());
  EXPECT_EQ(a->data(), b->data());
  rt::Any bytes = rt::Any::FromBytes("raw");
  EXPECT_EQ(*FrameBytesOf(bytes), "raw");
  EXPECT_EQ(FrameBytesOf(rt::Any(5)), nullptr);
  EXPECT_TRUE(IsSlowPeerError(ErrSendTimeout()));
  EXPECT_FALSE(IsSlowPeerError(rt::Error::New("发送超时")));  // by identity, not text
}

}  // namespace
}  // namespace prjhttpws
