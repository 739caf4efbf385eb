#include "MyProj/PrjHttpWs/ws_conn.h"

#include <gtest/gtest.h>

#include <algorithm>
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
using testutil::TotalWriteLimitScope;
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
    size_t total;  // the bound on all connections together
    const rt::Error& want;
    // Frames reach the queue before the bound is passed (frames on their way
    // to the loop count in the process's bound: a burst of them passes it
    // before any is queued).
    bool queued = true;
  };
  constexpr size_t kFrame = 256 << 10;
  constexpr size_t kTotal = size_t{512} << 20;
  const Case cases[] = {
      // Far more than the socket buffers take: the queue passes its bound.
      {"bytes", {size_t{1} << 20, 8192, 600 * rt::kSecond}, kTotal, ErrSendQueueFull()},
      {"frames", {size_t{1} << 30, 16, 600 * rt::kSecond}, kTotal, ErrSendQueueFull()},
      // The process's bound, which this connection alone passes.
      {"total",
       {size_t{1} << 30, 8192, 600 * rt::kSecond},
       size_t{1} << 20,
       ErrSendQueueFull(),
       false},
      // A bound never reached: the stalled write misses its deadline.
      {"deadline", {size_t{1} << 30, 8192, 300 * rt::kMillisecond}, kTotal, ErrSendTimeout()},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TotalWriteLimitScope total(tc.total);
    const size_t bound = std::min(tc.limits.max_bytes, tc.total);
    StubWsServer silent(StubWsServer::Mode::kSilent);
    WsConnPtr c;
    {
      WriteLimitsScope limits(tc.limits);
      c = testutil::Dial(silent.Url());
    }
    auto out = Flood(c, 160, kFrame);
    ASSERT_TRUE(WaitUntil([&] { return out->Count() == 160; }));
    ExpectWrittenThenFailedWith(*out, tc.want);
    EXPECT_LE(out->peak.load(), bound);
    // The connection's own high-water mark sees every moment, not only those
    // a callback sampled.
    EXPECT_LE(c->PeakQueuedBytes(), bound);
    if (tc.queued) {
      EXPECT_GE(c->PeakQueuedBytes(), kFrame);
    }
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

// Sends frames of `size` bytes to a peer that does not read, one at a time,
// until `queued` bytes wait on the connection (the socket buffers take the
// first ones) or a frame has failed; each frame is written or waiting before
// the next goes.
void QueueUntil(const WsConnPtr& c, const std::shared_ptr<Outcomes>& out, size_t size,
                size_t queued, int& sent) {
  auto frame = std::make_shared<const std::string>(size, 'q');
  auto failed = [&] {
    std::lock_guard lock(out->mu);
    return std::any_of(out->errs.begin(), out->errs.end(), [](const rt::Error& e) { return !!e; });
  };
  while (c->QueuedBytes() < queued && !failed()) {
    c->AsyncWriteFrame(kBinaryMessage, frame, [out](const rt::Error& err) {
      std::lock_guard lock(out->mu);
      out->errs.push_back(err);
    });
    ++sent;
    ASSERT_TRUE(WaitUntil([&] {
      return out->Count() + c->QueuedBytes() / size >= static_cast<size_t>(sent);
    })) << sent
        << " sent, " << out->Count() << " done, " << c->QueuedBytes() << " queued";
  }
}

TEST(WsConnLimits, PastTheProcessBoundTheConnectionHoldingTheMostIsClosed) {
  constexpr size_t kFrame = 1 << 20;
  constexpr size_t kTotal = size_t{16} << 20;
  // What earlier connections of the process held is gone.
  ASSERT_TRUE(WaitUntil([] { return TotalQueuedBytes() == 0; }));
  TotalWriteLimitScope total(kTotal);
  StubWsServer silent(StubWsServer::Mode::kSilent);
  StubWsServer echo(StubWsServer::Mode::kEcho);
  WsConnPtr a, b, reader;
  {
    // Only the process's bound applies.
    WriteLimitsScope limits({size_t{1} << 30, 8192, 600 * rt::kSecond});
    a = testutil::Dial(silent.Url());
    b = testutil::Dial(silent.Url());
    reader = testutil::Dial(echo.Url());
  }
  auto outA = std::make_shared<Outcomes>(), outB = std::make_shared<Outcomes>();
  int sentA = 0, sentB = 0;
  QueueUntil(a, outA, kFrame, 10 * kFrame, sentA);
  ASSERT_EQ(outA->Count() + 10, static_cast<size_t>(sentA));  // none failed
  EXPECT_EQ(TotalQueuedBytes(), 10 * kFrame);

  // B's frames pass the bound: A, which holds the most, is closed and its
  // frames fail, while B's go on waiting.
  QueueUntil(b, outB, kFrame, 8 * kFrame, sentB);
  ASSERT_TRUE(WaitUntil([&] { return outA->Count() == static_cast<size_t>(sentA); }));
  ExpectWrittenThenFailedWith(*outA, ErrSendQueueFull());
  EXPECT_TRUE(testutil::ReadFor(a).err == ErrSendQueueFull());
  {
    std::lock_guard lock(outB->mu);
    for (const rt::Error& e : outB->errs) ASSERT_FALSE(e) << e.Message();
  }
  EXPECT_EQ(b->QueuedBytes(), 8 * kFrame);
  EXPECT_LE(TotalQueuedBytes(), kTotal);

  // A connection that reads gets every frame in order meanwhile.
  for (int i = 0; i < 20; ++i) {
    std::string text = std::to_string(i) + std::string(kFrame / 2, 'r');
    ASSERT_FALSE(reader->WriteFrame(kTextMessage, text));
    WsMessage m = testutil::ReadFor(reader);
    ASSERT_FALSE(m.err) << m.err.Message();
    ASSERT_EQ(m.data, text);
  }

  // B alone past the bound: it holds the most itself, so its frame fails and
  // it goes the same way.
  QueueUntil(b, outB, kFrame, 2 * kTotal, sentB);
  ASSERT_TRUE(WaitUntil([&] { return outB->Count() == static_cast<size_t>(sentB); }));
  ExpectWrittenThenFailedWith(*outB, ErrSendQueueFull());
  EXPECT_TRUE(testutil::ReadFor(b).err == ErrSendQueueFull());
  EXPECT_TRUE(WaitUntil([] { return TotalQueuedBytes() == 0; }));
  ASSERT_FALSE(reader->WriteFrame(kTextMessage, "still"));
  EXPECT_EQ(testutil::ReadFor(reader).data, "still");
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
