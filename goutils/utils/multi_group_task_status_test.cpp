// Status texts of the group-keyed scheduler.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "goutils/utils/debug_level.h"
#include "goutils/utils/executor_test_util.h"
#include "goutils/utils/multi_group_task.h"
#include "rt/fmt.h"
#include "rt/sync.h"

namespace utils {
namespace {

using testutil::WaitUntil;
using namespace std::chrono_literals;

// Short ticks let workers react within milliseconds, so the waits in these tests end quickly.
MultiGroupTaskOptions FastOptions() {
  MultiGroupTaskOptions o;
  o.idle_sleep = 5ms;
  o.dispatcher_tick = 5ms;
  o.pool.check_tick = 20ms;
  return o;
}

// A key of a kind that IDText has no case for. Its text of 70 characters is longer than the 64
// that are kept, so both the type prefix and the cut are tested.
class NamedObject : public rt::Object {
 public:
  std::string TypeName() const override { return "*test.Named"; }
  std::string String() const override { return std::string(70, 'o'); }
};

// Texts of a scheduler that was never started (work type 0 keeps posts).
TEST(MultiGroupTaskStatusTest, TextsOfAnIdleScheduler) {
  auto s = NewMultiGroupTask(FastOptions());
  EXPECT_EQ(s->GroupStatus("none"), "NULL");
  EXPECT_EQ(s->GroupSimpleStatus("none"), "NULL");
  EXPECT_FALSE(s->CheckAbnormal());
  // An rt::Error is false when empty, so ASSERT_FALSE on a post means that it was accepted.
  ASSERT_FALSE(s->PostTaskFunc("k", [] {}));
  // The whole line can be compared because nothing runs: the one post stays queued, giving task:1
  // and a push total of 1, with every speed still 0.
  EXPECT_EQ(s->StatusSimpleString(),
            "group:1, workers[0]:0 (10->128), task:1, push:0(s) 1, pop:0(s) 0, pushfail:0");
  std::string group = s->GroupStatus("k");
  // The start time is empty because no task has run, while the activity time is there because
  // Reset stamps it when the group is made.
  EXPECT_TRUE(
      std::regex_match(group, std::regex("id: k\n"
                                         "last_exec_start_t:  \\(0 ms\\)\n"
                                         "last_activity:\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n"
                                         "work: \\[0\\], 0/1\\(max\\)\n"
                                         "task: 1 \\(remain\\), 0\\(push fail\\)\n"
                                         "tagstr:\n")))
      << group;
  EXPECT_EQ(s->StatusString(),
            "状态:开启\r\n"
            "组数量:1\r\n"
            "信号组数量:0, 信号数量:0\r\n"
            "线程池:0 (10->128), type:0\r\n"
            "当前任务:1\r\n"
            "任务计数:push:0(s) 1, pop:0(s) 0, pushfail:0\r\n"
            "通道对象存活数:1 \r\n"
            "尚未执行完成任务组(最多罗列10组):\r\n"
            "1\r\n" +
                group);
  EXPECT_EQ(s->GetChannel("k")->String(),
            R"({"id":"k","current-work-n":0,"max-allow-work-n":1,"remain":1,"push-err-n":0})");
  s->Stop();

  auto s2 = NewMultiGroupTask(FastOptions());
  s2->ConfigWorkType(2);
  // Work type 2 before Start has no run, so the workers part is missing and the channel shows 0/0.
  EXPECT_EQ(s2->StatusSimpleString(),
            "group:0, task:0, cmdpost-chan-size:0/0, push:0(s) 0, pop:0(s) 0, pushfail:0");
  EXPECT_NE(s2->StatusString().find("状态:停止\r\n"), std::string::npos);
  EXPECT_NE(s2->StatusString().find("任务投递队列: 0/0\r\n"), std::string::npos);
  s2->Start();
  // Start does not wait for the pool to fill, so the exact pool text below can be compared only
  // once all 10 minimum workers are there.
  ASSERT_TRUE(WaitUntil([&] { return s2->taskPool()->WorkNum() == 10; }));
  EXPECT_NE(
      s2->StatusString().find("线程池: busy/n/min/max:0/10/10/128, chan:0/16384, terminated:0\r\n"),
      std::string::npos)
      << s2->StatusString();
  EXPECT_NE(s2->StatusString().find("任务投递队列: 0/8192\r\n"), std::string::npos);
  s2->Stop();
}

TEST(MultiGroupTaskStatusTest, GroupKeyTexts) {
  auto s = NewMultiGroupTask(FastOptions());  // never started: posts stay queued
  auto obj = std::make_shared<NamedObject>();
  // One key for each branch of IDText. The 16-bit and uint64 keys fall to the default case and
  // show their type. The key ending in a multi-byte character has it beyond the cut, so 64 plain
  // characters remain. For the object, the prefix takes 12 characters, leaving 52 of its text.
  struct Case {
    rt::Any key;
    std::string text;
  } cases[] = {
      {rt::Any(), "NIL"},
      {rt::Any(-5), "-5"},
      {rt::Any::I8(8), "8"},
      {rt::Any::I32(32), "32"},
      {rt::Any::I64(64), "64"},
      {rt::Any(7u), "7"},
      {rt::Any::U8(9), "9"},
      {rt::Any::U32(33), "33"},
      {rt::Any::I16(16), "int16:16"},
      {rt::Any::U64(65), "uint64:65"},
      {rt::Any(1.5), "1.5"},
      {rt::Any(std::string(70, 'x')), std::string(64, 'x')},
      {rt::Any(std::string(70, 'x') + "中"), std::string(64, 'x')},
      {rt::Any(obj), ("*test.Named:" + std::string(70, 'o')).substr(0, 64)},
  };
  for (const auto& c : cases) {
    // The post is what creates the group for the key, so GetChannel has something to find.
    ASSERT_FALSE(s->PostTaskFunc(c.key, [] {}));
    auto ch = s->GetChannel(c.key);
    ASSERT_NE(ch, nullptr) << c.text;
    EXPECT_EQ(ch->IDText(), c.text);
  }
  // The backlog has grown workers (work type 0 grows before Start too).
  s->Stop();
}

// A busy group's texts: thread, busy time, tag; the simple texts; the
// abnormal check once it is busy for longer than the limit.
TEST(MultiGroupTaskStatusTest, BusyGroupTexts) {
  MultiGroupTaskOptions o = FastOptions();
  // Below the 60 ms the test sleeps, so the group is certain to be over the limit when it is
  // checked.
  o.abnormal_busy = 40ms;
  auto s = NewMultiGroupTask(o);
  s->ConfigMinWork(2).ConfigWorkType(2).Start();
  rt::Signal gate;
  ASSERT_FALSE(s->PostTaskFunc("busy", [&] { gate.Wait(); }));
  // Posting only queues the task. Sleeping before a worker has begun it could leave the busy time
  // under the limit.
  ASSERT_TRUE(WaitUntil([&] {
    return s->GetChannel("busy") && s->GetChannel("busy")->task_current_busy_cnt.load() == 1;
  }));
  s->GetChannel("busy")->SetTagStr("tag-1");
  // Also gives the busy time at least two digits, which the pattern for the simple status asks
  // for.
  std::this_thread::sleep_for(60ms);
  std::string st = s->GroupStatus("busy");
  EXPECT_TRUE(std::regex_search(st, std::regex("^id: busy\nlastgoid:\\d+\n"))) << st;
  EXPECT_TRUE(
      std::regex_search(st, std::regex("last_exec_start_t: \\d{4}-[^\n]+ \\((\\d+) ms\\)\n")))
      << st;
  EXPECT_NE(st.find("work: [1], 1/1(max)\n"), std::string::npos) << st;
  EXPECT_NE(st.find("tagstr:tag-1\n"), std::string::npos);
  EXPECT_EQ(st.find("last_push_callstack"), std::string::npos);  // debug level 0
  // Remain, fail and total are 0/0/1: the task has left the queue, nothing was refused and one
  // push was accepted.
  EXPECT_TRUE(std::regex_match(s->GroupSimpleStatus("busy"),
                               std::regex("work: 1/1\\(max\\), task\\(remain/fail/total\\):0/0/1, "
                                          "goid:[1-9]\\d*\\(\\d{2,} ms\\)")))
      << s->GroupSimpleStatus("busy");
  rt::Error err = s->CheckAbnormal();
  ASSERT_TRUE(err);
  EXPECT_TRUE(std::regex_match(err.Message(), std::regex("\\[busy\\]执行超时\\(\\d+\\)ms")))
      << err.Message();
  EXPECT_NE(s->StatusString().find("尚未执行完成任务组(最多罗列10组):\r\n1\r\nid: busy\n"),
            std::string::npos);
  gate.Notify();
  // Once the task ends, nothing is busy and GetBusyDuration falls to zero, so the check passes
  // again although the last start stamp is still old.
  ASSERT_TRUE(WaitUntil([&] { return !s->CheckAbnormal(); }));
  s->Stop();
}

// DetailsEx2: only busy groups unless asked, longest busy first, at most n;
// search and exclusion texts on the key text.
TEST(MultiGroupTaskStatusTest, DetailsListsBusyGroupsLongestFirst) {
  auto s = NewMultiGroupTask(FastOptions());
  // All 15 tasks block at the same time and each holds a worker, so the maximum has to be above
  // 15.
  s->ConfigMinWork(2).ConfigMaxWork(32).ConfigWorkType(2).Start();
  rt::Signal gate;
  for (int g = 0; g < 15; ++g) {
    // Two digits keep the names apart for the search below: "g1" occurs in g10 to g14 but not in
    // g01.
    std::string key = rt::Sprintf("g%02d", g);
    ASSERT_FALSE(s->PostTaskFunc(key, [&] { gate.Wait(); }));
    // Waiting for each task to begin, then pausing, gives the groups distinct start times in the
    // order of their numbers, so g00 has been busy longest.
    ASSERT_TRUE(WaitUntil([&] {
      auto ch = s->GetChannel(key);
      return ch && ch->task_current_busy_cnt.load() == 1;
    }));
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_FALSE(s->PostTaskFunc("quiet", [] {}));
  // This can reach 0 while 15 tasks are still blocked, so running tasks are not part of the count.
  ASSERT_TRUE(WaitUntil([&] { return s->TaskCnt() == 0; }));

  std::string d = s->DetailsEx2(false, 10, "", "");
  // rfind with position 0 matches at the very start only, so this tests that the list begins with
  // g00.
  EXPECT_EQ(d.rfind("1\r\nid: g00\n", 0), 0u) << d.substr(0, 40);
  EXPECT_NE(d.find("\r\n10\r\nid: g09\n"), std::string::npos);
  // The limit of 10 leaves out the 11th group, although 15 are busy.
  EXPECT_EQ(d.find("\r\n11\r\n"), std::string::npos);
  EXPECT_EQ(d.find("quiet"), std::string::npos);
  EXPECT_EQ(s->Details(false).find("\r\n15\r\nid: g14\n") != std::string::npos, true);
  EXPECT_NE(s->Details(true).find("id: quiet\n"), std::string::npos);  // show all
  // No show-all flag here: the search text alone brings the quiet group in.
  EXPECT_NE(s->DetailsEx2(false, 0, "qui", "").find("id: quiet\n"), std::string::npos);
  // Five groups match "g1" and the exclusion takes away g12, which leaves the four checked below.
  std::string only1 = s->DetailsEx2(false, 0, "g1", "g12");
  EXPECT_EQ(std::count(only1.begin(), only1.end(), '\n') > 0, true);
  for (const char* k : {"g10", "g11", "g13", "g14"})
    EXPECT_NE(only1.find(k), std::string::npos) << k;
  EXPECT_EQ(only1.find("g12"), std::string::npos);
  EXPECT_EQ(only1.find("g00"), std::string::npos);
  EXPECT_EQ(s->DetailsEx(false, 3).find("\r\n4\r\n"), std::string::npos);
  gate.Notify();
  s->Stop();
}

// At debug level 1 posts record their stack and groups made then keep a
// trace of their begins and ends.
TEST(MultiGroupTaskStatusTest, DebugLevelOneTracesGroups) {
  // Set before the scheduler makes any group, because a group gets its trace list when it is
  // constructed.
  SetDebugLevel(1);
  // The level is shared by the whole process. The guard puts it back even when an ASSERT leaves
  // the test early, so later tests run at level 0.
  auto reset = rt::MakeScopeGuard([] { SetDebugLevel(0); });
  auto s = NewMultiGroupTask(FastOptions());
  s->ConfigMinWork(1).ConfigWorkType(2).Start();
  std::atomic<bool> ran{false};
  auto rec = std::make_shared<MultiGroupTaskRec>();
  rec->Cb = [&](MultiGroupTaskRec&) { ran = true; };
  ASSERT_FALSE(s->PostTask("dbg", rec));
  // The run's end is traced just after its count goes back to 0.
  const std::regex end_traced("-\\[\\d+\\]endWork : 1 -> 0 \\(\\d\\)\r\n");
  ASSERT_TRUE(WaitUntil([&] {
    return ran.load() && std::regex_search(s->GetChannel("dbg")->DebugInfo(), end_traced);
  }));
  std::string st = s->GroupStatus("dbg");
  // The record was cleared after its run, so its stack is no longer shown.
  EXPECT_EQ(st.find("last_push_callstack"), std::string::npos);
  // Checks the begin as well: the count goes from 0 to 1 for the single run, and the trace line
  // carries that 1.
  std::string trace = s->GetChannel("dbg")->DebugInfo();
  EXPECT_TRUE(std::regex_search(trace, std::regex("\\+\\[\\d+\\]tryBeginWork :1 \\(\\d\\)\r\n")))
      << trace;

  // A queued task shows the stack of its post.
  rt::Signal gate;
  ASSERT_FALSE(s->PostTaskFunc("dbg", [&] { gate.Wait(); }));
  // The group allows one run at a time, so this task waits behind the blocked one. It is also the
  // last one pushed, so the status shows its stack, which stays until the record is closed after
  // its run.
  ASSERT_FALSE(s->PostTaskFunc("dbg", [] {}));
  st = s->GroupStatus("dbg");
  EXPECT_TRUE(
      std::regex_search(st, std::regex("last_push_callstack:\\[\\d{4}-[^\\]]+\\]thread \\d+")))
      << st;
  // Opened only after the status was taken; before that the second task could run and its stack
  // would be gone.
  gate.Notify();
  s->Stop();
}

}  // namespace
}  // namespace utils
