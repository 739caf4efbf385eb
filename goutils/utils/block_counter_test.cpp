/*
 * Exercises the slot counter through its public calls: the report and its order, the switch that
 * turns stack recording on, waiting on a full counter, and refused input. The recording switch is
 * shared by the whole process, so a test that depends on it being off sets it first. Slots are
 * taken both with and without a record, to show that the two ways draw on the same count.
 */
#include "goutils/utils/block_counter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "goutils/utils/executor_test_util.h"
#include "goutils/utils/timefn.h"
#include "rt/fmt.h"

namespace utils {
namespace {

TEST(BlockCounterTest, RecordsUsesOldestFirstAndForgetsEndedOnes) {
  auto [counter, err] = NewBlockCounter(32);
  ASSERT_FALSE(err);
  EXPECT_EQ(counter->ConfigID("db")->ID(), "db");
  EXPECT_EQ(counter->UseCnt(), 0);
  EXPECT_EQ(counter->String(), "max:32, block cnt:0\r\n");

  auto first = counter->BeginUse2();
  auto second = counter->BeginUse2();
  counter->BeginUse();  // counted, not recorded
  EXPECT_GT(second->id, first->id);
  first->SetDebugInfo("[10:00:00]:select 1");
  EXPECT_EQ(counter->UseCnt(), 3);

  const std::string s = counter->String();
  // rfind with position 0 matches at the start of the text and nowhere else, so this is a prefix
  // test.
  EXPECT_EQ(s.rfind("max:32, block cnt:3\r\n", 0), 0u) << s;
  const std::string p1 =
      rt::Sprintf("id:%d, start block time:%s, debuginfo:[10:00:00]:select 1, callstack:\r\n",
                  first->id, DateTimeString2(first->beginT));
  const std::string p2 = rt::Sprintf("id:%d, start block time:%s, debuginfo:, callstack:\r\n",
                                     second->id, DateTimeString2(second->beginT));
  const size_t at1 = s.find(p1);
  const size_t at2 = s.find(p2);
  ASSERT_NE(at1, std::string::npos) << s;
  ASSERT_NE(at2, std::string::npos) << s;
  EXPECT_LT(at1, at2);
  EXPECT_NE(s.find(first->CallStack() + "\r\n\r\n"), std::string::npos);
  // The report asked for above, while the counter was still empty, switched recording on, so both
  // uses carry real stacks whatever ran before this test.
  EXPECT_NE(first->CallStack().find("thread "), std::string::npos);

  first->EndUse();
  first->EndUse();  // a second call gives nothing back
  EXPECT_EQ(counter->UseCnt(), 2);
  const std::string after = counter->String();
  EXPECT_EQ(after.rfind("max:32, block cnt:2\r\n", 0), 0u);
  EXPECT_EQ(after.find(p1), std::string::npos);
  EXPECT_NE(after.find(p2), std::string::npos);
  second->EndUse();
  counter->EndUse();
  EXPECT_EQ(counter->String(), "max:32, block cnt:0\r\n");
}

// Stacks cost microseconds a use: they are recorded only once a report has
// been asked for, from then on by every counter.
TEST(BlockCounterTest, StacksAreRecordedOnceAReportWasAskedFor) {
  // An earlier test in the same process may have asked for a report already, which would give the
  // first use below a stack.
  BlockCounter::SetRecordsStacksForTest(false);
  auto [counter, err] = NewBlockCounter(4);
  ASSERT_FALSE(err);
  auto early = counter->BeginUse2();
  EXPECT_EQ(early->CallStack(), kStackNotRecorded);
  const std::string report = counter->String();
  // The report switches recording on for later uses but adds nothing to one already taken, so this
  // use still shows the note.
  EXPECT_NE(report.find(std::string(kStackNotRecorded) + "\r\n\r\n"), std::string::npos) << report;
  EXPECT_TRUE(BlockCounter::RecordsStacks());

  auto [other, oerr] = NewBlockCounter(4);  // a replacement counter records too
  ASSERT_FALSE(oerr);
  auto late = other->BeginUse2();
  EXPECT_EQ(late->CallStack().rfind("thread ", 0), 0u) << late->CallStack();
  early->EndUse();
  late->EndUse();
}

TEST(BlockCounterTest, FullCounterRefusesTryAndMakesBeginUseWait) {
  auto [counter, err] = NewBlockCounter(2);
  ASSERT_FALSE(err);
  ASSERT_TRUE(counter->TryBeginUse());
  // The second and last slot. The first was taken by TryBeginUse and has no item to end it.
  auto held = counter->BeginUse2();
  EXPECT_FALSE(counter->TryBeginUse());

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    counter->BeginUse();
    got.store(true);
  });
  // Gives the waiter time to get past BeginUse if it wrongly did not block; the check after it
  // would then see got set.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got.load());
  held->EndUse();
  ASSERT_TRUE(utils::testutil::WaitUntil([&] { return got.load(); }));
  waiter.join();
  // The slot that was given back went to the waiter, so the count is again two: the one from
  // TryBeginUse and the waiter's own.
  EXPECT_EQ(counter->UseCnt(), 2);
}

TEST(BlockCounterTest, InvalidCountAndExtraGiveBack) {
  EXPECT_TRUE(NewBlockCounter(0).err);
  EXPECT_EQ(NewBlockCounter(0).counter, nullptr);
  auto [counter, err] = NewBlockCounter(1);
  ASSERT_FALSE(err);
  testing::internal::CaptureStderr();
  // Every slot is free here, so the extra token has to be refused: the count stays 0 and does not
  // drop to -1.
  counter->EndUse();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[BUG]"), std::string::npos);
  EXPECT_EQ(counter->UseCnt(), 0);
}

}  // namespace
}  // namespace utils
