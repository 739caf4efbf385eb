#include "dedure/gotask/grouptask/group_task.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <thread>
#include <vector>

#include "dedure/gotask/test_util.h"
#include "rt/fault.h"
#include "rt/fmt.h"
#include "rt/proc.h"
#include "rt/sync.h"

namespace grouptask {
namespace {

using gotask::testutil::CapturedStderrSoFar;
using gotask::testutil::WaitUntil;
using namespace std::chrono_literals;

GroupTaskOptions FastOptions() {
  GroupTaskOptions o;
  o.channel_max_queue_size = 64;
  o.min_work_num = 2;
  o.max_work_num = 8;
  o.free_channel_timeout_secs = 0;  // no sweep unless a test wants one
  o.sweep_tick = 10ms;
  o.pool.check_tick = 10ms;
  o.pool.post_timeout = 50ms;
  return o;
}

// Holds a task until released; tells when it has started.
struct Gate {
  std::shared_ptr<rt::Signal> started = std::make_shared<rt::Signal>();
  std::shared_ptr<rt::Signal> open = std::make_shared<rt::Signal>();
  std::function<void()> Task() {
    return [s = started, o = open] {
      s->Notify();
      o->Wait();
    };
  }
};

// An executor started for the test and stopped at its end. State the tasks
// touch lives in the fixture, so it outlives every task.
class GroupTaskTest : public testing::Test {
 protected:
  void Start(GroupTaskOptions o = FastOptions()) {
    g_ = NewGroupTask(o);
    g_->checkStart();
  }
  void TearDown() override {
    for (auto& gate : gates_) gate.open->Notify();
    if (g_) g_->Stop();
  }
  Gate& NewGate() { return gates_.emplace_back(); }
  // Posts a task that counts its run.
  rt::Error PostCounted(const rt::Any& key) {
    return g_->PostTaskFunc(key, [this] { ran_.fetch_add(1); });
  }

  std::shared_ptr<GroupTask> g_;
  std::deque<Gate> gates_;
  std::atomic<int> ran_{0};
};

TEST_F(GroupTaskTest, KeysKeepPostOrderAndNeverOverlapUnderConcurrentPosters) {
  GroupTaskOptions o = FastOptions();
  o.channel_max_queue_size = 1 << 20;
  Start(o);
  constexpr int kKeys = 3, kPosters = 4, kPerKey = 400;
  struct KeyState {
    std::atomic<int> inside{0};
    std::array<int, kPosters> last{-1, -1, -1, -1};  // touched only by the key's tasks
  };
  std::array<KeyState, kKeys> keys;
  std::atomic<int> overlaps{0}, disorder{0}, done{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kPerKey; ++i) {
        for (int k = 0; k < kKeys; ++k) {
          rt::Error err = g_->PostTaskFunc("key-" + std::to_string(k), [&, p, i, k] {
            KeyState& s = keys[k];
            if (s.inside.exchange(1) != 0) overlaps.fetch_add(1);
            if (s.last[p] >= i) disorder.fetch_add(1);
            s.last[p] = i;
            s.inside.store(0);
            done.fetch_add(1);
          });
          EXPECT_FALSE(err) << err.Message();
        }
      }
    });
  }
  for (auto& t : posters) t.join();
  ASSERT_TRUE(WaitUntil([&] { return done.load() == kKeys * kPosters * kPerKey; }));
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(disorder.load(), 0);
  EXPECT_EQ(g_->TaskCount(), 0);
  EXPECT_EQ(g_->PopCount(), g_->PushCount());
}

TEST_F(GroupTaskTest, TaskPostedAsTheJobTakesItsLastTaskStillRuns) {
  Start();
  // Each chain posts its next task the moment the previous one ends, which is
  // when the group's job looks for another task and gives its work count
  // back. Spinning, not sleeping, keeps the post inside that window.
  constexpr int kChains = 4, kRounds = 3000;
  std::array<std::atomic<int>, kChains> finished{};
  std::atomic<int> lost{-1};
  std::vector<std::thread> chains;
  for (int c = 0; c < kChains; ++c) {
    chains.emplace_back([&, c] {
      for (int i = 0; i < kRounds && lost.load() < 0; ++i) {
        EXPECT_FALSE(g_->PostTaskFunc(c, [&, c] { finished[c].fetch_add(1); }));
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (finished[c].load() != i + 1) {
          if (std::chrono::steady_clock::now() > deadline) {
            lost = i;
            return;
          }
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : chains) t.join();
  EXPECT_EQ(lost.load(), -1) << "a task waited for a further post";
}

TEST_F(GroupTaskTest, FullGroupRefusesAndKeepsTheRefusedRecord) {
  GroupTaskOptions o = FastOptions();
  o.channel_max_queue_size = 3;
  Start(o);
  Gate& gate = NewGate();
  ASSERT_FALSE(g_->PostTaskFunc("k", gate.Task()));
  gate.started->Wait();
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(PostCounted("k"));
  rt::Error err = PostCounted("k");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "队列[k]超过堆积数量[3]！");
  std::string status = g_->GroupStatus("k");
  EXPECT_NE(status.find("work: [1], 1/1(max)\ntask: 3 (remain), 1(push fail)\n"), std::string::npos)
      << status;
  EXPECT_NE(status.find("last_push_fail_callstack:"), std::string::npos);
  EXPECT_EQ(g_->TaskCount(), 3);
  EXPECT_EQ(g_->PushFailCount(), 1);
  gate.open->Notify();
  ASSERT_TRUE(WaitUntil([&] { return ran_.load() == 3; }));
  EXPECT_EQ(g_->GroupStatus("unknown"), "NULL");
}

TEST_F(GroupTaskTest, StopRefusesPostsAndRestartRunsWhatWasLeftWithNewLimits) {
  GroupTaskOptions o = FastOptions();
  o.min_work_num = 1;
  o.max_work_num = 1;
  o.channel_max_queue_size = 4;
  Start(o);
  Gate& gate = NewGate();
  ASSERT_FALSE(g_->PostTaskFunc("a", gate.Task()));
  gate.started->Wait();  // the only worker is held
  std::mutex mu;
  std::vector<std::string> a_errors, b_errors;  // guarded by mu
  auto recording = [&](std::vector<std::string>& into) {
    auto rec = std::make_shared<groupTaskRec>();
    rec->Cb = [&](groupTaskRec& r) {
      std::lock_guard lock(mu);
      into.push_back(r.GetError() ? r.GetError().Message() : "");
    };
    return rec;
  };
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(g_->postTask("a", recording(a_errors)));
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(g_->postTask("b", recording(b_errors)));
  // b's job waits in the pool's queue behind the held worker.
  ASSERT_TRUE(WaitUntil([&] { return g_->taskPool()->GetTaskNum() == 1; }));

  auto pool = g_->taskPool();
  std::thread stopper([&] { g_->Stop(); });
  ASSERT_TRUE(WaitUntil([&] { return g_->IsTerminated(); }));
  EXPECT_EQ(PostCounted("c"), ErrPushStopped());
  // The dispatcher has taken the marker and is closing its pool: b's job,
  // still queued there, is dropped rather than run.
  ASSERT_TRUE(WaitUntil([&] { return pool->IsTerminated(); }));
  EXPECT_EQ(ErrPushStopped().Message(), "[停止工作]不能压入任务");
  gate.open->Notify();
  stopper.join();
  EXPECT_EQ(g_->StatusString().rfind("状态:停止\r\n", 0), 0u);
  {
    std::lock_guard lock(mu);
    // a's running job drained its group during the stop, flagging each task.
    EXPECT_EQ(a_errors, (std::vector<std::string>{"[工作停止]请勿执行耗时操作",
                                                  "[工作停止]请勿执行耗时操作"}));
    EXPECT_TRUE(b_errors.empty());  // dropped with the pool, still queued
  }
  EXPECT_EQ(g_->TaskCount(), 2);

  g_->ConfigMinWork(2);
  g_->ConfigMaxWork(3);
  g_->ConfigChannelMaxQueueSize(8);
  g_->checkStart();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return b_errors.size() == 2;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(b_errors, (std::vector<std::string>{"", ""}));
  }
  EXPECT_EQ(g_->taskPool()->WorkMin.load(), 2);
  EXPECT_EQ(g_->taskPool()->WorkMax.load(), 3);
  EXPECT_EQ(g_->StatusString().rfind("状态:开启\r\n", 0), 0u);

  // Group b keeps the queue limit it was made with; new groups take the new one.
  struct Case {
    const char* key;
    int limit;
  } cases[] = {{"b", 4}, {"c", 8}};
  for (const auto& c : cases) {
    Gate& hold = NewGate();
    ASSERT_FALSE(g_->PostTaskFunc(c.key, hold.Task()));
    hold.started->Wait();
    for (int i = 0; i < c.limit; ++i) ASSERT_FALSE(PostCounted(c.key)) << c.key;
    rt::Error err = PostCounted(c.key);
    ASSERT_TRUE(err) << c.key;
    EXPECT_EQ(err.Message(), rt::Sprintf("队列[%s]超过堆积数量[%d]！", c.key, c.limit));
    hold.open->Notify();
  }
  EXPECT_TRUE(WaitUntil([&] { return ran_.load() == 12; }));
}

// The dispatcher is held in a hand-over to a full pool: posts whose hand-over
// times out still report success, and every accepted task runs without a
// further post to its key.
TEST_F(GroupTaskTest, TimedOutHandOversStillRun) {
  GroupTaskOptions o = FastOptions();
  o.min_work_num = 1;
  o.max_work_num = 1;
  o.channel_max_queue_size = 1;  // hand-over queue 1, pool queue 4
  o.timeout = 1ms;
  o.pool.post_timeout = 20ms;
  Start(o);
  Gate& gate = NewGate();
  ASSERT_FALSE(g_->PostTaskFunc("held", gate.Task()));
  gate.started->Wait();
  constexpr int kKeys = 12;
  for (int k = 0; k < kKeys; ++k) {
    rt::Error err = PostCounted("key-" + std::to_string(k));
    EXPECT_FALSE(err) << err.Message();
  }
  ASSERT_TRUE(WaitUntil([&] { return g_->PushFailCount() > 0; }));  // a refused hand-over
  EXPECT_EQ(ran_.load(), 0);
  gate.open->Notify();
  ASSERT_TRUE(WaitUntil([&] { return ran_.load() == kKeys; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ran_.load(), kKeys);  // each exactly once
}

// Stop cannot queue its marker (hand-over queue full, dispatcher held in a
// hand-over to a full pool): the dispatcher still leaves, Stop returns and
// nothing accepted is lost.
TEST_F(GroupTaskTest, StopWhoseMarkerCannotBeQueuedStillEnds) {
  GroupTaskOptions o = FastOptions();
  o.min_work_num = 1;
  o.max_work_num = 1;
  o.channel_max_queue_size = 1;
  o.pool.post_timeout = 10s;  // the dispatcher waits for room in the pool
  o.stop_timeout = 20ms;
  Start(o);
  Gate& gate = NewGate();
  ASSERT_FALSE(g_->PostTaskFunc("held", gate.Task()));
  gate.started->Wait();
  auto pool = g_->taskPool();
  for (int k = 0; k < 4; ++k) {
    ASSERT_FALSE(PostCounted("fill-" + std::to_string(k)));
    ASSERT_TRUE(WaitUntil([&] { return pool->GetTaskNum() == k + 1; }));
  }
  ASSERT_FALSE(PostCounted("waiting"));  // taken by the dispatcher, which now waits
  ASSERT_TRUE(WaitUntil(
      [&] { return g_->StatusString().find("任务投递队列: 0/1\r\n") != std::string::npos; }));
  ASSERT_FALSE(PostCounted("queued"));  // fills the hand-over queue
  testing::internal::CaptureStderr();
  std::thread stopper([&] { g_->Stop(); });
  // The marker's wait runs out before the dispatcher is let go.
  bool timed_out =
      WaitUntil([] { return CapturedStderrSoFar().find("err stop push") != std::string::npos; });
  gate.open->Notify();
  stopper.join();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(timed_out) << err;
  EXPECT_NE(err.find("err stop push"), std::string::npos) << err;
  g_->checkStart();
  ASSERT_TRUE(WaitUntil([&] { return ran_.load() == 6; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ran_.load(), 6);
}

// A live group keeps nothing of a task that has run: what its function
// captured goes with it, not when the group is released.
TEST_F(GroupTaskTest, ALiveGroupKeepsNothingOfTheTasksThatRan) {
  Start();
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> ref = held;
  ASSERT_FALSE(g_->PostTaskFunc("kept", [held] {}));
  held.reset();
  EXPECT_TRUE(WaitUntil([&] { return ref.expired(); }));
  EXPECT_NE(g_->GroupStatus("kept"), "NULL");  // the group is still there
}

TEST_F(GroupTaskTest, IdleGroupIsReleasedAndAPostMakesAFreshOne) {
  GroupTaskOptions o = FastOptions();
  o.channel_max_queue_size = 1;
  o.free_channel_timeout_secs = 0.02;
  o.sweep_tick = 5ms;
  Start(o);
  Gate& gate = NewGate();
  ASSERT_FALSE(g_->PostTaskFunc("s", gate.Task()));
  gate.started->Wait();
  ASSERT_FALSE(PostCounted("s"));
  ASSERT_TRUE(PostCounted("s"));      // refused: the group is full
  std::this_thread::sleep_for(50ms);  // busy groups are never released
  EXPECT_NE(g_->GroupStatus("s").find("task: 1 (remain), 1(push fail)"), std::string::npos);
  gate.open->Notify();
  ASSERT_TRUE(WaitUntil([&] { return ran_.load() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return g_->GroupStatus("s") == "NULL"; }));
  EXPECT_EQ(g_->GroupCount(), 0);
  // The sweep notes what it released just after taking the group out.
  EXPECT_TRUE(WaitUntil([&] {
    return g_->StatusString().find("清理[1]没有使用的通道\r\n") != std::string::npos;
  })) << g_->StatusString();
  EXPECT_TRUE(WaitUntil([&] { return g_->ChannelObjectCount() == 0; }));

  ASSERT_FALSE(PostCounted("s"));
  ASSERT_TRUE(WaitUntil([&] { return ran_.load() == 2; }));
  std::string status = g_->GroupStatus("s");
  if (status != "NULL") {  // unless already swept again
    EXPECT_NE(status.find("task: 0 (remain), 0(push fail)"), std::string::npos) << status;
  }
}

TEST_F(GroupTaskTest, PostsRacingTheSweepAreRefusedOrRunNeverLost) {
  GroupTaskOptions o = FastOptions();
  o.channel_max_queue_size = 1 << 20;
  o.free_channel_timeout_secs = 0.0005;
  o.sweep_tick = 1ms;
  Start(o);
  std::atomic<int> accepted{0}, refused{0}, other{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < 4; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < 300; ++i) {
        rt::Error err = PostCounted("r" + std::to_string((p + i) % 3));
        if (!err) {
          accepted.fetch_add(1);
        } else if (err.Message().find("被标记为不可用,请重新进行压入！") != std::string::npos) {
          refused.fetch_add(1);
        } else {
          other.fetch_add(1);
        }
        if (rt::RandomInt(4) == 0) std::this_thread::sleep_for(std::chrono::microseconds(700));
      }
    });
  }
  for (auto& t : posters) t.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(accepted.load() + refused.load(), 1200);
  ASSERT_TRUE(WaitUntil([&] { return ran_.load() == accepted.load(); }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ran_.load(), accepted.load());
}

TEST_F(GroupTaskTest, FaultingTaskIsRecordedAndTheGroupGoesOn) {
  gotask::testutil::FaultRecords records;
  Start();
  ASSERT_FALSE(g_->PostTaskFunc("f", [] { rt::Panic("group task boom"); }));
  ASSERT_FALSE(PostCounted("f"));
  ASSERT_TRUE(WaitUntil([&] { return ran_.load() == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return records.Has("]:group task boom"); }));
  auto rec = std::make_shared<groupTaskRec>();
  rec->paramFunc = rt::MakeFunc<void(int)>([](int) {});
  rec->Cb = &GroupTask::onTaskFuncNoArgs;
  ASSERT_FALSE(g_->postTask("f", rec));  // a function with arguments faults too
  ASSERT_FALSE(PostCounted("f"));
  ASSERT_TRUE(WaitUntil([&] { return ran_.load() == 2; }));
  EXPECT_TRUE(WaitUntil([&] { return records.Has("the task function takes arguments"); }));
}

TEST_F(GroupTaskTest, GroupWithoutWorkLimitRunsItsTasksTogether) {
  Start();
  g_->SetChannelMaxWorkNum("wide", 0);
  auto first_in = std::make_shared<rt::Signal>();
  auto second_in = std::make_shared<rt::Signal>();
  std::atomic<bool> together{false};
  ASSERT_FALSE(g_->PostTaskFunc("wide", [=, &together] {
    first_in->Notify();
    together = second_in->WaitFor(10s);
  }));
  first_in->Wait();
  ASSERT_FALSE(g_->PostTaskFunc("wide", [=] { second_in->Notify(); }));
  ASSERT_TRUE(WaitUntil([&] { return together.load(); }));
}

TEST(GroupTaskStatusTest, TextsBeforeDuringAndAfterARun) {
  GroupTaskOptions o = FastOptions();
  o.min_work_num = 3;
  o.max_work_num = 3;
  auto g = NewGroupTask(o);
  EXPECT_EQ(g->StatusString(),
            "状态:开启\r\n组数量:0\r\n任务投递队列: 0/0\r\n当前任务:0\r\n任务计数: pushfail:0\r\n"
            "通道对象存活数:0 \r\n尚未执行完成任务组(最多罗列10组):\r\n");
  EXPECT_EQ(g->PostTaskFunc("early", [] {}), ErrPushStopped());
  EXPECT_EQ(g->GroupCount(), 1);  // the group is made before the refusal

  g->checkStart();
  g->SetWarnMsg("careful");
  Gate gate1, gate2;
  std::atomic<int> ran{0};
  ASSERT_FALSE(g->PostTaskFunc("busy-long", gate1.Task()));
  gate1.started->Wait();
  std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(g->PostTaskFunc("busy-short", gate2.Task()));
  gate2.started->Wait();
  ASSERT_FALSE(g->PostTaskFunc("busy-short", [&] { ran++; }));
  ASSERT_FALSE(g->PostTaskFunc("idle", [&] { ran++; }));
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == 1 && g->taskPool()->BusyCnt.load() == 2; }));

  std::string details = g->DetailsEx2(false, 10, "", "");
  EXPECT_EQ(details.rfind("1\r\nid: busy-long\n", 0), 0u) << details;
  EXPECT_NE(details.find("\n\r\n2\r\nid: busy-short\n"), std::string::npos) << details;
  EXPECT_EQ(details.find("id: idle"), std::string::npos);
  EXPECT_EQ(details.find("id: early"), std::string::npos);
  EXPECT_EQ(g->DetailsEx(1).find("busy-short"), std::string::npos);
  std::string all = g->DetailsEx2(true, 0, "", "");
  for (const char* key : {"busy-long", "busy-short", "idle", "early"}) {
    EXPECT_NE(all.find(std::string("id: ") + key + "\n"), std::string::npos) << key;
  }
  EXPECT_EQ(g->DetailsEx2(false, 0, "idle", "").rfind("1\r\nid: idle\n", 0), 0u);
  std::string without = g->DetailsEx2(true, 0, "", "busy");
  EXPECT_EQ(without.find("busy"), std::string::npos) << without;

  std::string status = g->StatusString();
  EXPECT_EQ(status.rfind("状态:开启\r\n组数量:4\r\n线程池: busy/n/min/max:2/3/3/3, chan:0/256, "
                         "terminated:0\r\n任务投递队列: 0/64\r\n当前任务:1\r\n",
                         0),
            0u)
      << status;
  EXPECT_NE(status.find("\r\ncareful\r\n尚未执行完成任务组(最多罗列10组):\r\n1\r\nid: busy-long\n"),
            std::string::npos)
      << status;

  gate1.open->Notify();
  gate2.open->Notify();
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == 2; }));
  EXPECT_TRUE(g->RemoveFixedGroupChannel("idle"));
  EXPECT_FALSE(g->RemoveFixedGroupChannel("idle"));
  EXPECT_EQ(g->GroupCount(), 3);
  g->Stop();
  EXPECT_EQ(g->StatusString().rfind("状态:停止\r\n组数量:3\r\n线程池: busy/n/min/max:0/0/3/3, "
                                    "chan:0/256, terminated:1\r\n",
                                    0),
            0u);
}

TEST(DefaultGroupTaskTest, RefusesThe8193rdQueuedTask) {
  std::atomic<int> ok{0};
  std::thread a([&] { ok += checkDefaultWorkers() ? 1 : 0; });
  std::thread b([&] { ok += checkDefaultWorkers() ? 1 : 0; });
  a.join();
  b.join();
  EXPECT_EQ(ok.load(), 2);
  GroupTask& g = DefaultGroupTask();
  EXPECT_EQ(&g, &DefaultGroupTask());
  EXPECT_NE(g.taskPool()->Status().find("/20/128, chan:0/32768"), std::string::npos)
      << g.taskPool()->Status();

  Gate gate;
  auto ran = std::make_shared<std::atomic<int>>(0);
  ASSERT_FALSE(g.PostTaskFunc("limit-test", gate.Task()));
  gate.started->Wait();
  for (int i = 0; i < 8192; ++i) {
    ASSERT_FALSE(g.PostTaskFunc("limit-test", [ran] { ran->fetch_add(1); }));
  }
  rt::Error err = g.PostTaskFunc("limit-test", [ran] { ran->fetch_add(1); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "队列[limit-test]超过堆积数量[8192]！");
  gate.open->Notify();
  EXPECT_TRUE(WaitUntil([&] { return ran->load() == 8192; }));
}

}  // namespace
}  // namespace grouptask
