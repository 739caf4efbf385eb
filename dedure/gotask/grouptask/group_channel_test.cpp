/*
 * Drives groupTaskChannel and groupTaskRec directly, with no dispatcher or pool, so each test
 * plays both poster and worker. A test makes its group through NewChannel, then pushes, pops or
 * takes work and reads the counters and texts back. Errors and refusals are compared by their
 * exact text, so a changed format fails here. The last test runs a record's callback once normally
 * and once with a fault, to pin when its fields are cleared.
 */
#include "dedure/gotask/grouptask/group_channel.h"

#include <gtest/gtest.h>

#include "dedure/gotask/test_util.h"
#include "rt/fault.h"

namespace grouptask {
namespace {

// Each group gets its own object counter and a work limit of 1, so tests share no state and a
// second job is refused.
std::shared_ptr<groupTaskChannel> NewChannel(rt::Any key, int32_t max_queue = 4) {
  return std::make_shared<groupTaskChannel>(std::move(key), max_queue, 1,
                                            std::make_shared<std::atomic<int32_t>>(0));
}

class Named : public rt::Object {
 public:
  std::string TypeName() const override { return "*demo.Plug"; }
  std::string String() const override { return "plug-1"; }
};

TEST(GroupChannelTest, IDTextByKeyKind) {
  struct Case {
    rt::Any key;
    std::string want;
  } cases[] = {
      {rt::Any(), "NIL"},
      {"abc", "abc"},
      {42, "42"},
      {rt::Any::I8(-7), "-7"},
      {rt::Any::U64(18446744073709551615ull), "18446744073709551615"},
      {2.5, "2.5"},
      {std::string(70, 'x'), std::string(64, 'x')},
      {std::string(70, '\xe4'), std::string(64, '\xe4')},  // invalid bytes count one each
      {true, "bool:true"},
      {std::make_shared<Named>(), "*demo.Plug:plug-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(NewChannel(c.key)->IDText(), c.want) << c.want;
}

TEST(GroupChannelTest, StringShowsWorkQueueAndRefusals) {
  auto ch = NewChannel("group-key", 1);
  EXPECT_EQ(ch->String(),
            "{\"id\":\"group-key\",\"current-work-n\":\"0/1\",\"remain\":0,\"push-err-n\":0}");
  ASSERT_FALSE(ch->push(std::make_shared<groupTaskRec>()));
  // The limit is 1 and the first record still waits, so this push is refused.
  rt::Error err = ch->push(std::make_shared<groupTaskRec>());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "队列[group-key]超过堆积数量[1]！");
  // Taking work only counts a job and pops nothing, so the next text shows "1/1" with remain still
  // 1.
  ASSERT_TRUE(ch->tryTakeWork());
  EXPECT_FALSE(ch->tryTakeWork());  // one job at a time
  EXPECT_EQ(ch->String(),
            "{\"id\":\"group-key\",\"current-work-n\":\"1/1\",\"remain\":1,\"push-err-n\":1}");
  // This text cuts the id to 32 characters, where IDText allows 64. The 41 compared are 7 for the
  // opening, 32 for the id and 2 for the closing quote and comma.
  EXPECT_EQ(NewChannel(std::string(40, 'k'))->String().substr(0, 41),
            "{\"id\":\"" + std::string(32, 'k') + "\",");
}

TEST(GroupChannelTest, QueueIsFirstInFirstOut) {
  auto ch = NewChannel("q", 8);
  for (int i = 0; i < 3; ++i) {
    auto rec = std::make_shared<groupTaskRec>();
    rec->arg = i;
    ASSERT_FALSE(ch->push(rec));
  }
  EXPECT_EQ(ch->queue_size.load(), 3);
  for (int i = 0; i < 3; ++i) {
    auto rec = ch->pop();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->arg, rt::Any(i));
  }
  EXPECT_EQ(ch->pop(), nullptr);
  EXPECT_EQ(ch->queue_size.load(), 0);
  // Counts accepted pushes over the group's life; pops do not lower it.
  EXPECT_EQ(ch->push_cnt.load(), 3u);
}

TEST(GroupChannelTest, CleanupTakesOnlyIdleGroupsAndThenRefusesPushes) {
  auto busy = NewChannel("busy");
  ASSERT_TRUE(busy->tryTakeWork());
  auto queued = NewChannel("queued");
  ASSERT_FALSE(queued->push(std::make_shared<groupTaskRec>()));
  auto fixed = NewChannel("fixed");
  fixed->fixed = 1;
  auto idle = NewChannel("idle");
  EXPECT_FALSE(idle->checkTryCleanup(3600));  // not idle long enough
  // The call that returns true also marks the group released, so it is more than a query.
  ASSERT_TRUE(gotask::testutil::WaitUntil([&] { return idle->checkTryCleanup(0.001); }));
  // With a limit of 0 idle time protects nobody: each group stays for one reason alone, a running
  // job, a waiting task or the fixed flag.
  for (auto* ch : {busy.get(), queued.get(), fixed.get()}) {
    EXPECT_FALSE(ch->checkTryCleanup(0)) << ch->IDText();
  }
  EXPECT_EQ(idle->closeflag.load(), 1);
  rt::Error err = idle->push(std::make_shared<groupTaskRec>());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "队列[idle]被标记为不可用,请重新进行压入！");
  EXPECT_EQ(idle->push_err_n.load(), 1);
}

TEST(GroupChannelTest, StatusStringLines) {
  setenv("TZ", "CST-8", 1);
  tzset();
  auto ch = NewChannel("st", 1);
  auto ok = std::make_shared<groupTaskRec>();
  ok->SetCallStack("poster stack");
  ASSERT_FALSE(ch->push(ok));
  auto refused = std::make_shared<groupTaskRec>();
  ASSERT_TRUE(ch->push(refused));
  ch->SetTagStr("tag");
  std::string s = ch->StatusString();
  // A search limited to position 0 is a prefix test. Before any job starts there is no lastgoid
  // line and the start time is blank.
  EXPECT_EQ(s.rfind("id: st\nlast_exec_start_t:  (0 ms)\nlast_activity:", 0), 0u) << s;
  EXPECT_NE(s.find("\nwork: [0], 0/1(max)\ntask: 1 (remain), 1(push fail)\ntagstr:tag\n"
                   "last_push_fail_callstack:\nlast_push_callstack:poster stack\n"),
            std::string::npos)
      << s;
  ch->markExecStart(77);
  EXPECT_NE(ch->StatusString().find("id: st\nlastgoid:77\nlast_exec_start_t: 20"),
            std::string::npos);
}

TEST(GroupTaskRecTest, CallBackClearsTheRecordUnlessItFaults) {
  gotask::testutil::FaultRecords records;
  auto rec = std::make_shared<groupTaskRec>();
  rec->groupID = "g";
  rec->Args = {1, 2};
  rec->err = rt::Error::New("e");
  rec->SetCallStack("stack");
  int calls = 0;
  rec->Cb = [&](groupTaskRec& r) {
    ++calls;
    // The fields are still set here, because clearing waits until the callback has returned.
    EXPECT_EQ(r.GetGroupID(), rt::Any("g"));
    EXPECT_EQ(r.GetError().Message(), "e");
  };
  rec->CallBack();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(rec->GetGroupID().IsNone());
  EXPECT_TRUE(rec->Args.empty());
  EXPECT_FALSE(rec->GetError());
  EXPECT_FALSE(rec->Cb);
  EXPECT_EQ(rec->CallStack(), "");

  rec->groupID = "g";
  rec->Cb = [](groupTaskRec&) { rt::Panic("record boom"); };
  // The fault does not escape CallBack, but it skips the clearing, so Close has to empty the
  // record below.
  rec->CallBack();
  EXPECT_EQ(rec->GetGroupID(), rt::Any("g"));  // left as it was
  EXPECT_TRUE(rec->Cb);
  EXPECT_TRUE(records.Has("]:record boom"));
  rec->Close();
  EXPECT_TRUE(rec->GetGroupID().IsNone());
  EXPECT_FALSE(rec->Cb);
}

}  // namespace
}  // namespace grouptask
