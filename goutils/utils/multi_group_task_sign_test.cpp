// Signal groups of the group-keyed scheduler, and WaitForFuncDone.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "goutils/utils/executor_test_util.h"
#include "goutils/utils/multi_group_task.h"
#include "rt/fault.h"
#include "rt/sync.h"

namespace utils {
namespace {

using testutil::WaitUntil;
using namespace std::chrono_literals;

std::shared_ptr<MultiGroupTask> Started() {
  MultiGroupTaskOptions o;
  o.dispatcher_tick = 5ms;
  o.wait_poll = 5ms;
  auto s = NewMultiGroupTask(o);
  s->ConfigMinWork(2).ConfigMaxWork(8).ConfigWorkType(2).Start();
  return s;
}

// One trigger reaches every signal of the group with its arguments; the
// completion follows with the count.
TEST(MultiGroupTaskSignTest, TriggerFansOutThenCompletes) {
  auto s = Started();
  std::mutex mu;
  std::vector<std::string> calls;
  for (const char* id : {"s1", "s2", "s3"}) {
    ASSERT_TRUE(s->SignRegister(id, "G", [&, id = std::string(id)](const rt::Args& args) {
      std::lock_guard lock(mu);
      calls.push_back(id + ":" + args[0].AsText() + std::to_string(args[1].AsInt()));
    }));
  }
  EXPECT_FALSE(s->SignRegister("s1", "other", [](const rt::Args&) {}));  // id taken
  EXPECT_EQ(s->SignCount(), 3);
  EXPECT_EQ(s->SignGroupCount(), 1);

  rt::Signal done;
  std::atomic<int> count{-100};
  std::atomic<size_t> calls_at_done{0};
  ASSERT_TRUE(s->SignTrigger("G",
                             [&](const rt::Any& groupid, int n) {
                               EXPECT_EQ(groupid, rt::Any("G"));
                               {
                                 std::lock_guard lock(mu);
                                 calls_at_done = calls.size();
                               }
                               count = n;
                               done.Notify();
                             },
                             {"x", 7}));
  ASSERT_TRUE(done.WaitFor(10s));
  EXPECT_EQ(count.load(), 3);
  EXPECT_EQ(calls_at_done.load(), 3u);
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"s1:x7", "s2:x7", "s3:x7"}));
  EXPECT_FALSE(s->SignTrigger("nope", nullptr));
  s->Stop();
}

// With the group key allowed two runs, a trigger that finds the previous
// execution still running gives -1 and calls nothing.
TEST(MultiGroupTaskSignTest, OverlappingExecutionAnswersMinusOne) {
  auto s = Started();
  s->ConfigChannelMaxWorkNum("G2", 2);
  rt::Signal gate;
  std::atomic<int> cb_calls{0};
  ASSERT_TRUE(s->SignRegister("only", "G2", [&](const rt::Args&) {
    cb_calls.fetch_add(1);
    gate.Wait();
  }));
  std::atomic<int> first{-100}, second{-100};
  ASSERT_TRUE(s->SignTrigger("G2", [&](const rt::Any&, int n) { first = n; }));
  ASSERT_TRUE(WaitUntil([&] { return cb_calls.load() == 1; }));
  ASSERT_TRUE(s->SignTrigger("G2", [&](const rt::Any&, int n) { second = n; }));
  ASSERT_TRUE(WaitUntil([&] { return second.load() != -100; }));
  EXPECT_EQ(second.load(), -1);
  gate.Notify();
  ASSERT_TRUE(WaitUntil([&] { return first.load() != -100; }));
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(cb_calls.load(), 1);
  s->Stop();
}

TEST(MultiGroupTaskSignTest, UnregisterAndEmptyGroups) {
  auto s = Started();
  ASSERT_TRUE(s->SignRegister("a", "keep", [](const rt::Args&) {}));
  ASSERT_TRUE(s->SignRegister("b", "drop", [](const rt::Args&) {}));
  EXPECT_FALSE(s->SignUnRegister("none"));
  // Default flag 1: the emptied group stays until CleanUseless.
  EXPECT_TRUE(s->SignUnRegister("a"));
  EXPECT_EQ(s->SignCount(), 1);
  EXPECT_EQ(s->SignGroupCount(), 2);
  s->CleanUseless();
  EXPECT_EQ(s->SignGroupCount(), 1);
  // Flag 0: removed with its last signal.
  s->config_remove_flag = 0;
  EXPECT_TRUE(s->SignUnRegister("b"));
  EXPECT_EQ(s->SignGroupCount(), 0);
  EXPECT_EQ(s->SignCount(), 0);
  // Counts show in the status text.
  ASSERT_TRUE(s->SignRegister("c", "gone", [](const rt::Args&) {}));
  EXPECT_NE(s->StatusString().find("信号组数量:1, 信号数量:1\r\n"), std::string::npos);
  s->Stop();
}

TEST(MultiGroupTaskSignTest, ReleasingTwiceIsAFault) {
  auto rec = std::make_shared<MultiGroupTaskSignRec>();
  rec->releaseflag = 1;
  rec->Release();
  EXPECT_EQ(rec->releaseflag.load(), 0);
  try {
    rec->Release();
    FAIL() << "no fault";
  } catch (const rt::Fault& f) {
    EXPECT_STREQ(f.what(), "[BUG]多次归还");
  }
}

TEST(MultiGroupTaskSignTest, WaitForFuncDone) {
  auto s = Started();
  std::atomic<bool> ran{false};
  EXPECT_TRUE(s->WaitForFuncDone("w", 5s, [&] { ran = true; }));
  EXPECT_TRUE(ran.load());
  // A function that faults never counts down: false after the time-out.
  testutil::TempCwd cwd;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s->WaitForFuncDone("w", 50ms, [] { rt::Panic("wait boom"); }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  // A refused post is not reported either.
  s->Stop();
  EXPECT_FALSE(s->WaitForFuncDone("w", 30ms, [] {}));
}

}  // namespace
}  // namespace utils
