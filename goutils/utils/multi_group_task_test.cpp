#include "goutils/utils/multi_group_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "goutils/utils/executor_test_util.h"
#include "rt/fault.h"
#include "rt/sync.h"

namespace utils {
namespace {

using testutil::WaitUntil;
using namespace std::chrono_literals;

MultiGroupTaskOptions FastOptions() {
  MultiGroupTaskOptions o;
  o.idle_sleep = 2ms;
  o.dispatcher_tick = 5ms;
  o.wait_poll = 5ms;
  o.pool.check_tick = 20ms;
  return o;
}

// A started scheduler of the work type with small limits.
std::shared_ptr<MultiGroupTask> Started(uint8_t type, MultiGroupTaskOptions o = FastOptions()) {
  auto s = NewMultiGroupTask(o);
  s->ConfigMinWork(2).ConfigMaxWork(8).ConfigWorkType(type).Start();
  return s;
}

// ---- behaviour shared by the three work types ----

class MultiGroupTaskTypeTest : public testing::TestWithParam<int> {
 protected:
  uint8_t type() const { return static_cast<uint8_t>(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(WorkTypes, MultiGroupTaskTypeTest, testing::Values(0, 1, 2),
                         [](const auto& info) { return "Type" + std::to_string(info.param); });

// Tasks of one key run one after another in post order while other keys go
// on; a key with limit 0 runs several tasks at once.
TEST_P(MultiGroupTaskTypeTest, KeysRunInParallelTasksOfAKeyInOrder) {
  auto s = Started(type());
  rt::Signal gate;
  std::atomic<int> a_second{0}, b_ran{0};
  ASSERT_FALSE(s->PostTaskFunc("A", [&] { gate.Wait(); }));
  ASSERT_FALSE(s->PostTaskFunc("A", [&] { a_second = 1; }));
  ASSERT_FALSE(s->PostTaskFunc("B", [&] { b_ran = 1; }));
  ASSERT_TRUE(WaitUntil([&] { return b_ran.load() == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(a_second.load(), 0) << "the second task of A ran beside the first";
  gate.Notify();
  ASSERT_TRUE(WaitUntil([&] { return a_second.load() == 1; }));

  // Post order within a key, across the convenience posts.
  std::mutex mu;
  std::vector<int> order;
  auto note = [&](int v) {
    std::lock_guard lock(mu);
    order.push_back(v);
  };
  for (int i = 0; i < 50; ++i) {
    rt::Error err;
    switch (i % 4) {
      case 0:
        err = s->PostTaskFunc("K", [&, i] { note(i); });
        break;
      case 1:
        err = s->PostTaskFuncArgs(
            "K", [&](const rt::Args& a) { note(static_cast<int>(a[0].AsInt())); }, {i});
        break;
      case 2:
        err = s->PostTaskArgsEx(
            "K", [&](const rt::Args& a) { note(static_cast<int>(a[0].AsInt())); }, {i});
        break;
      default:
        err = s->PostTaskArgs("K",
                              [&](MultiGroupTaskRec& r) {
                                EXPECT_EQ(r.GetGroupID(), rt::Any("K"));
                                note(static_cast<int>(r.Args[0].AsInt()));
                              },
                              {i});
    }
    ASSERT_FALSE(err) << err.Message();
  }
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return order.size() == 50;
  }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);

  // Limit 0: three blockers of one key run at once.
  s->ConfigChannelMaxWorkNum("U", 0);
  if (type() == 0) {
    // Polling workers only grow past the minimum (2) through the backlog.
    s->ConfigMinWork(3);
    s->Start();
  }
  rt::Signal gate2;
  auto open2 = rt::MakeScopeGuard([&] { gate2.Notify(); });
  std::atomic<int> inside{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(s->PostTaskFunc("U", [&] {
      inside.fetch_add(1);
      gate2.Wait();
    }));
    ASSERT_TRUE(WaitUntil([&] { return inside.load() == i + 1; })) << i;
  }
  gate2.Notify();
  s->Stop();
}

// Stop lets the busy group finish its queue, each remaining task reading the
// stop error, and refuses later posts.
TEST_P(MultiGroupTaskTypeTest, StopFinishesTheBusyGroupWithTheStopError) {
  auto s = Started(type());
  rt::Signal gate;
  std::atomic<int> ran{0}, with_err{0};
  ASSERT_FALSE(s->PostTaskFunc("A", [&] { gate.Wait(); }));
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(s->PostTaskArgs("A", [&](MultiGroupTaskRec& r) {
      ran.fetch_add(1);
      if (r.GetError() == ErrMultiGroupTaskStopping()) with_err.fetch_add(1);
    }));
  }
  ASSERT_TRUE(WaitUntil([&] { return s->TaskCnt() == 3; }));
  std::thread stopper([&] { s->Stop(); });
  ASSERT_TRUE(WaitUntil([&] { return s->IsTerminated(); }));
  rt::Error err = s->PostTaskFunc("A", [] {});
  EXPECT_EQ(err, ErrMultiGroupPushStopped());
  EXPECT_EQ(err.Message(), "[停止工作]不能压入任务");
  gate.Notify();
  stopper.join();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(with_err.load(), 3);
  EXPECT_EQ(ErrMultiGroupTaskStopping().Message(), "[工作停止]请勿执行耗时操作");
  EXPECT_EQ(s->TaskCnt(), 0);
  EXPECT_EQ(s->WorkerNum(), 0);
}

// A task that faults is dumped; the group's next task runs.
TEST_P(MultiGroupTaskTypeTest, FaultingTaskIsDumpedAndTheNextRuns) {
  testutil::TempCwd cwd;
  auto s = Started(type());
  std::atomic<bool> next{false};
  ASSERT_FALSE(s->PostTaskFunc("F", [] { rt::Panic("task boom"); }));
  ASSERT_FALSE(s->PostTaskFunc("F", [&] { next = true; }));
  ASSERT_TRUE(WaitUntil([&] { return next.load(); }));
  EXPECT_EQ(cwd.DumpCount(), 1);
  s->Stop();
}

// Release passes racing with posts (short idle limit): a post is either
// refused as "marked" or its task runs; nothing accepted is lost.
TEST_P(MultiGroupTaskTypeTest, ReleasePassNeverLosesAnAcceptedTask) {
  MultiGroupTaskOptions o = FastOptions();
  o.free_channel_timeout_secs = 0.0005;
  o.idle_sleep = 1ms;
  o.dispatcher_tick = 1ms;
  auto s = Started(type(), o);
  std::atomic<int> accepted{0}, ran{0}, marked{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        rt::Any key = rt::Sprintf("g%d", (t + i) % 3);
        rt::Error err = s->PostTaskFunc(key, [&] { ran.fetch_add(1); });
        if (!err) {
          accepted.fetch_add(1);
        } else {
          EXPECT_EQ(err.Message(), rt::Sprintf("队列[%v]被标记为不可用,请重新进行压入！", key));
          marked.fetch_add(1);
        }
        if (i % 16 == 0) std::this_thread::sleep_for(2ms);  // let groups fall idle
      }
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == accepted.load(); }))
      << "accepted " << accepted.load() << ", ran " << ran.load();
  EXPECT_EQ(accepted.load() + marked.load(), 1200);
  EXPECT_EQ(s->TaskCnt(), 0);
  // Groups were released meanwhile or are released now.
  EXPECT_TRUE(WaitUntil([&] { return !s->LatestCleanupMsg().empty(); }));
  s->Stop();
}

// Owners post under themselves (plug-ins do): a group record the release
// pass pooled keeps neither its key nor a task it refused, so an owner let
// go is freed once its group fell idle.
TEST_P(MultiGroupTaskTypeTest, PooledGroupsKeepNeitherTheirKeyNorARefusedTask) {
  struct Owner : rt::Object {};
  MultiGroupTaskOptions o = FastOptions();
  o.free_channel_timeout_secs = 0.01;
  o.dispatcher_tick = 1ms;
  auto s = Started(type(), o);
  s->ConfigChannelMaxQueueSize(1);
  auto owner = std::make_shared<Owner>();
  auto refused = std::make_shared<Owner>();
  std::weak_ptr<Owner> owner_ref = owner, refused_ref = refused;
  rt::Signal started, gate;
  ASSERT_FALSE(s->PostTaskFunc(rt::Any(owner), [&] {
    started.Notify();
    gate.Wait();
  }));
  ASSERT_TRUE(started.WaitFor(20s));
  ASSERT_FALSE(s->PostTaskFunc(rt::Any(owner), [owner] {}));
  EXPECT_TRUE(s->PostTaskFunc(rt::Any(owner), [refused] {}));  // the queue is full
  owner.reset();
  refused.reset();
  gate.Notify();
  EXPECT_TRUE(WaitUntil([&] { return owner_ref.expired() && refused_ref.expired(); }))
      << "owner held: " << !owner_ref.expired() << ", refused task held: " << !refused_ref.expired();
  EXPECT_EQ(s->ChannelSize(), 0);
  s->Stop();
}

// A live group keeps nothing of a task that has run (what its function
// captured goes with it), also while the group waits to be released.
TEST(MultiGroupTaskTest, ALiveGroupKeepsNothingOfTheTasksThatRan) {
  auto s = Started(2);
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> ref = held;
  ASSERT_FALSE(s->PostTaskFunc("kept", [held] {}));
  held.reset();
  EXPECT_TRUE(WaitUntil([&] { return ref.expired(); }));
  EXPECT_NE(s->GetChannel("kept"), nullptr);  // the group is still there
  s->Stop();
}

// ---- posting rules ----

TEST(MultiGroupTaskTest, FullGroupRefusesAndRunsTheRestInOrder) {
  auto s = Started(2);
  rt::Signal gate;
  ASSERT_FALSE(s->PostTaskFunc("Q", [&] { gate.Wait(); }));
  ASSERT_TRUE(WaitUntil([&] { return s->TaskCnt() == 0; }));  // the blocker was taken
  std::vector<int> order;
  for (int i = 1; i <= 4096; ++i) {
    ASSERT_FALSE(s->PostTaskFunc("Q", [&order, i] { order.push_back(i); })) << i;
  }
  rt::Error err = s->PostTaskFunc("Q", [] {});
  EXPECT_EQ(err.Message(), "队列[Q]超过堆积数量[4096]！");
  EXPECT_EQ(s->PushFailCnt(), 1);
  EXPECT_EQ(s->GetChannel("Q")->push_err_n.load(), 1);
  EXPECT_NE(s->GroupStatus("Q").find("task: 4096 (remain), 1(push fail)\n"), std::string::npos);
  EXPECT_NE(s->GroupStatus("Q").find("last_push_fail_callstack:"), std::string::npos);
  gate.Notify();
  ASSERT_TRUE(WaitUntil(
      [&] { return s->TaskCnt() == 0 && s->GetChannel("Q")->task_current_work_cnt.load() == 0; }));
  ASSERT_EQ(order.size(), 4096u);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(order[i], i + 1);
  s->Stop();
}

// Before Start: work type 2 refuses, types 0 and 1 keep the task for Start.
TEST(MultiGroupTaskTest, PostBeforeStart) {
  for (uint8_t type : {0, 1, 2}) {
    auto s = NewMultiGroupTask(FastOptions());
    s->ConfigMinWork(2);
    if (type != 0) s->ConfigWorkType(type);
    std::atomic<bool> ran{false};
    rt::Error err = s->PostTaskFunc("k", [&] { ran = true; });
    if (type == 2) {
      ASSERT_EQ(err.Message(), "[停止工作]不能压入任务");
      continue;
    }
    // ConfigWorkType stops the new scheduler, so type 1 refuses too until Start.
    if (type == 1) {
      ASSERT_EQ(err, ErrMultiGroupPushStopped());
      continue;
    }
    ASSERT_FALSE(err);
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(ran.load());
    s->Start();
    EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
    s->Stop();
  }
}

TEST(MultiGroupTaskTest, PostTaskFuncAndWait) {
  auto s = Started(2);
  // Behind a 1 s blocker a 100 ms wait gives up, and the function never runs.
  std::atomic<bool> ran{false};
  ASSERT_FALSE(s->PostTaskFunc("W", [] { std::this_thread::sleep_for(1s); }));
  auto start = std::chrono::steady_clock::now();
  auto r = s->PostTaskFuncAndWait("W", 100ms, [&] { ran = true; });
  EXPECT_FALSE(r.ran);
  EXPECT_FALSE(r.err);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  std::atomic<bool> after{false};
  ASSERT_FALSE(s->PostTaskFunc("W", [&] { after = true; }));
  ASSERT_TRUE(WaitUntil([&] { return after.load(); }));
  EXPECT_FALSE(ran.load()) << "an abandoned function ran";

  // A time-out longer than the queue wait: the function ran.
  ASSERT_FALSE(s->PostTaskFunc("W", [] { std::this_thread::sleep_for(50ms); }));
  r = s->PostTaskFuncAndWait("W", 5s, [&] { ran = true; });
  EXPECT_TRUE(r.ran);
  EXPECT_TRUE(ran.load());

  // A function that faults still completes the wait.
  testutil::TempCwd cwd;
  start = std::chrono::steady_clock::now();
  r = s->PostTaskFuncAndWait("W", 20s, [] { rt::Panic("wait boom"); });
  EXPECT_TRUE(r.ran);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(WaitUntil([&] { return cwd.DumpCount() == 1; }));  // written as the fault unwinds

  // A refused post answers its refusal.
  s->Stop();
  r = s->PostTaskFuncAndWait("W", 1s, [] {});
  EXPECT_FALSE(r.ran);
  EXPECT_EQ(r.err, ErrMultiGroupPushStopped());
}

// A group idle for longer than the limit leaves the map at the next pass and
// its record is reused by the next new group.
TEST(MultiGroupTaskTest, IdleGroupIsReleased) {
  MultiGroupTaskOptions o = FastOptions();
  o.free_channel_timeout_secs = 0.05;
  auto s = Started(2, o);
  std::atomic<int> ran{0};
  std::atomic<int32_t> groups_in_run{-1};  // a group with a run under way stays
  ASSERT_FALSE(s->PostTaskFunc("idle", [&] {
    groups_in_run = s->ChannelSize();
    ran.fetch_add(1);
  }));
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == 1; }));
  EXPECT_EQ(groups_in_run.load(), 1);
  // The group leaves the map before the cleanup pools it and writes its
  // message: wait for the message too.
  ASSERT_TRUE(
      WaitUntil([&] { return s->ChannelSize() == 0 && !s->LatestCleanupMsg().empty(); }));
  EXPECT_EQ(s->GroupStatus("idle"), "NULL");
  std::string msg = s->LatestCleanupMsg();
  EXPECT_NE(msg.find("]清理[1]没有使用的通道"), std::string::npos) << msg;
  EXPECT_EQ(msg.substr(0, 1), "[");
  EXPECT_EQ(s->ChannelObjCnt(), 1);  // pooled
  ASSERT_FALSE(s->PostTaskFunc("other", [&] { ran.fetch_add(1); }));
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == 2; }));
  EXPECT_EQ(s->ChannelObjCnt(), 1);  // reused, not made anew
  s->Stop();
}

TEST(MultiGroupTaskTest, ChannelLimitsApplyAtOnceAndNegativeCountsAsOne) {
  auto s = Started(2);
  rt::Signal gate;
  ASSERT_FALSE(s->PostTaskFunc("L", [&] { gate.Wait(); }));
  ASSERT_TRUE(WaitUntil([&] { return s->GetChannel("L") != nullptr; }));
  s->ConfigChannelMaxWorkNum("L", 3);
  EXPECT_EQ(s->GetChannel("L")->work_max_cnt.load(), 3);
  s->ConfigChannelMaxWorkNum("L", -4);
  EXPECT_EQ(s->GetChannel("L")->work_max_cnt.load(), 1);
  s->ConfigChannelMaxWorkNum("N", -1);
  ASSERT_FALSE(s->PostTaskFunc("N", [] {}));
  EXPECT_EQ(s->GetChannel("N")->work_max_cnt.load(), 1);
  gate.Notify();
  s->Stop();
}

// The shared instance: made once however many threads ask, with its own
// settings; then reconfigured as the plug-in host does at start.
TEST(MultiGroupTaskTest, DefaultWorkers) {
  std::vector<std::thread> callers;
  std::set<MultiGroupTask*> seen;
  std::mutex mu;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      MultiGroupTask* p = &DefaultWorkers();
      std::lock_guard lock(mu);
      seen.insert(p);
    });
  }
  for (auto& c : callers) c.join();
  ASSERT_EQ(seen.size(), 1u);
  MultiGroupTask& w = DefaultWorkers();
  // The settings it was made with (this test reconfigures it further down,
  // so only its first run in a process sees them).
  static bool first_run = true;
  if (std::exchange(first_run, false)) {
    EXPECT_EQ(w.GetWorkType(), 1);
    EXPECT_EQ(w.MinWork(), 20);
    EXPECT_EQ(w.MaxWork(), 128);
    EXPECT_EQ(w.GetChannelMaxQueueSize(), 8192);
  }
  EXPECT_EQ(w.FreeChannelTimeoutSecs(), 120);
  EXPECT_FALSE(w.IsTerminated());

  w.ConfigMinWork(2).ConfigMaxWork(128).ConfigChannelMaxQueueSize(8192);
  w.FixedWorker = 1;
  w.ConfigWorkType(2).Start();
  EXPECT_EQ(w.GetWorkType(), 2);
  std::atomic<bool> ran{false};
  ASSERT_FALSE(w.PostTaskFunc("app", [&] { ran = true; }));
  ASSERT_TRUE(WaitUntil([&] { return ran.load(); }));
  EXPECT_NE(w.StatusSimpleString().find(", workers[2]:busy/n/min/max:"), std::string::npos);
  EXPECT_EQ(w.taskPool()->WorkMin.load(), 2);
  EXPECT_EQ(w.taskPool()->WorkMax.load(), 128);
  EXPECT_EQ(w.taskPool()->QueueCapacity(), 4u * 8192u);
}

}  // namespace
}  // namespace utils
