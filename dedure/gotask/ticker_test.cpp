#include "dedure/gotask/ticker.h"

#include <gtest/gtest.h>

namespace gotask {
namespace {

using namespace std::chrono_literals;

TEST(TickerTest, KeepsAtMostOneTickPending) {
  auto t0 = Ticker::Clock::time_point{} + 1h;
  Ticker tick(100ms, t0);
  EXPECT_EQ(tick.WaitTime(t0 + 30ms), 70ms);
  EXPECT_FALSE(tick.TakeDue(t0 + 99ms));
  EXPECT_TRUE(tick.TakeDue(t0 + 100ms));
  EXPECT_FALSE(tick.TakeDue(t0 + 150ms));  // taken already
  EXPECT_EQ(tick.Next(), t0 + 200ms);
  // Busy across three ticks: one is delivered, the rest are dropped, and the
  // grid is kept.
  EXPECT_EQ(tick.WaitTime(t0 + 450ms), 0ms);
  EXPECT_TRUE(tick.TakeDue(t0 + 450ms));
  EXPECT_FALSE(tick.TakeDue(t0 + 499ms));
  EXPECT_EQ(tick.Next(), t0 + 500ms);
  EXPECT_TRUE(tick.TakeDue(t0 + 500ms));
}

TEST(TickerTest, NonPositivePeriodIsAFault) {
  EXPECT_THROW(Ticker(0ms), rt::Fault);
  EXPECT_THROW(Ticker(-1ms), rt::Fault);
}

}  // namespace
}  // namespace gotask
