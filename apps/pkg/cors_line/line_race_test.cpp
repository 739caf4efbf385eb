// Passes racing the message path (run under ThreadSanitizer too): a record
// changed while a pass writes it is written again by the next pass, and no
// pass writes a half-updated record.
#include <atomic>
#include <string>
#include <thread>

#include "apps/pkg/cors_line/line_test_fixture.h"
#include "rt/fmt.h"

namespace cors_line {
namespace {

using testutil::LinePlugTest;
using testutil::Payload;

TEST_F(LinePlugTest, PassesRacingMessagesLoseNoChange) {
  auto p = Configured();
  constexpr int kLines = 12;
  constexpr int kMessages = 1200;
  auto rove = [](int i) { return "R" + std::to_string(i); };
  // The records exist first: the race is between changes and writes.
  for (int i = 0; i < kLines; ++i) {
    p->inputData(Payload("A", rove(i), "2024-05-01 08:00:00", 5), "LINE_V1");
  }
  ASSERT_TRUE(Settle(*p));

  std::atomic<bool> done{false};
  std::thread messages([&] {
    for (int n = 0; n < kMessages; ++n) {
      const int secs = 1 + n / kLines;
      const int gps = (n / 5) % 3 == 0 ? 5 : (n / 5) % 3 == 1 ? 4 : 2;
      p->inputData(Payload("A", rove(n % kLines),
                           rt::Sprintf("2024-05-01 08:%02d:%02d", secs / 60, secs % 60), gps),
                   "LINE_V1");
    }
    done.store(true);
  });
  // Each pass's statements run before the next pass: the queue orders no
  // two statements that its workers run at once.
  while (!done.load()) {
    p->RunStaPass();
    p->RunLinePass();
    ASSERT_TRUE(Settle(*p));
  }
  messages.join();
  ASSERT_TRUE(Settle(*p));
  p->RunStaPass();
  p->RunLinePass();
  ASSERT_TRUE(Settle(*p));
  for (int i = 0; i < kLines; ++i) {
    const std::string key = "V1_A_" + rove(i);
    auto day = p->FindDay(key + "_2024-05-01");
    auto seg = p->FindLine(key);
    ASSERT_TRUE(day && seg) << key;
    EXPECT_EQ(db_.Str("SELECT fdata FROM cors_line_m WHERE fid='" + FkeyOf(day) + "'"), DataOf(day))
        << key;
    EXPECT_EQ(db_.Str("SELECT fdata FROM " + Seg(key) + " WHERE fid='" + key + "'"), DataOf(seg))
        << key;
  }
}

}  // namespace
}  // namespace cors_line
