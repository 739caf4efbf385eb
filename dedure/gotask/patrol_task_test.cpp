#include "dedure/gotask/patrol_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "dedure/gotask/test_util.h"
#include "rt/fault.h"
#include "rt/sync.h"

namespace gotask {
namespace {

using testutil::WaitUntil;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A patrol task with a 5 ms tick, stopped when the test ends.
class PatrolTaskTest : public testing::Test {
 protected:
  void SetUp() override {
    PatrolTaskOptions o;
    o.tick = 5ms;
    task_ = NewPatrolTask(o);
    task_->CheckStart();
  }
  void TearDown() override { task_->Stop(); }

  // Records (pass number, name) of every call on the patrol thread.
  patrolcb Logger(std::string name) {
    return [this, name](const rt::Any&, const rt::Args&) {
      std::lock_guard lock(mu_);
      log_.emplace_back(task_->PassCount(), name);
    };
  }
  std::vector<std::pair<uint64_t, std::string>> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // Names called in the latest logged pass, in call order.
  std::vector<std::string> LastPass() {
    auto log = Log();
    std::vector<std::string> out;
    if (log.empty()) return out;
    for (auto& [pass, name] : log) {
      if (pass == log.back().first) out.push_back(name);
    }
    return out;
  }
  bool Called(const std::string& name) {
    for (auto& e : Log()) {
      if (e.second == name) return true;
    }
    return false;
  }

  std::shared_ptr<PatrolTask> task_;
  std::mutex mu_;
  std::vector<std::pair<uint64_t, std::string>> log_;  // guarded by mu_
};

TEST_F(PatrolTaskTest, FirstRunComesOneIntervalAfterTheAdd) {
  std::atomic<int64_t> first_ns{0};
  auto added = SteadyClock::now();
  ASSERT_FALSE(task_->AddTask("a", 60ms,
                              [&](const rt::Any& id, const rt::Args& args) {
                                EXPECT_EQ(id, rt::Any("a"));
                                EXPECT_EQ(args, (rt::Args{1, "two"}));
                                if (first_ns.load() == 0)
                                  first_ns = (SteadyClock::now() - added).count();
                              },
                              {1, "two"}));
  ASSERT_TRUE(WaitUntil([&] { return first_ns.load() != 0; }));
  EXPECT_GE(std::chrono::nanoseconds(first_ns.load()), 60ms);
  task_->Stop();  // before the locals the callback uses go away
}

TEST_F(PatrolTaskTest, IntervalZeroRunsAtEveryPass) {
  ASSERT_FALSE(task_->AddTask("z", rt::Duration::zero(), Logger("z")));
  ASSERT_TRUE(WaitUntil([&] { return Log().size() >= 6; }));
  auto log = Log();
  for (size_t i = 1; i < log.size(); ++i) EXPECT_EQ(log[i].first, log[i - 1].first + 1);
}

// A key is matched by kind and value: an object never matches a text.
class NamedObject : public rt::Object {
 public:
  std::string String() const override { return "k"; }
};

TEST_F(PatrolTaskTest, ReAddKeepsThePlaceAndDeleteKeepsTheOrder) {
  auto object_key = std::make_shared<NamedObject>();
  ASSERT_FALSE(task_->AddTask("x", 0ns, Logger("x")));
  ASSERT_FALSE(task_->AddTask("k", 0ns, Logger("k")));
  ASSERT_FALSE(task_->AddTask(object_key, 0ns, Logger("obj")));
  ASSERT_FALSE(task_->AddTask("w", 0ns, Logger("w")));
  ASSERT_FALSE(task_->AddTask("y", 0ns, Logger("y")));
  std::vector<std::string> pass;  // five calls make a whole pass
  ASSERT_TRUE(WaitUntil([&] { return (pass = LastPass()).size() == 5; }));
  EXPECT_EQ(pass, (std::vector<std::string>{"x", "k", "obj", "w", "y"}));

  ASSERT_FALSE(task_->AddTask("x", 0ns, Logger("x2")));        // new callback, same place
  ASSERT_FALSE(task_->AddTask("w", rt::kHour, Logger("w2")));  // due an hour after its last run
  ASSERT_FALSE(task_->DelTask("k"));                           // the text key only
  ASSERT_FALSE(task_->DelTask("missing"));
  ASSERT_TRUE(WaitUntil([&] { return Called("x2"); }));
  uint64_t changed = task_->PassCount();
  ASSERT_TRUE(WaitUntil([&] { return task_->PassCount() > changed + 3; }));
  task_->Stop();  // leaves between passes, so the last pass logged is whole
  EXPECT_EQ(LastPass(), (std::vector<std::string>{"x2", "obj", "y"}));
  EXPECT_FALSE(Called("w2"));
}

TEST_F(PatrolTaskTest, FaultingItemIsRecordedAndDueAgainNextPass) {
  testutil::FaultRecords records;
  std::mutex mu;
  std::vector<uint64_t> fault_passes;
  ASSERT_FALSE(task_->AddTask("f", 20ms, [&](const rt::Any&, const rt::Args&) {
    {
      std::lock_guard lock(mu);
      fault_passes.push_back(task_->PassCount());
    }
    rt::Panic("patrol item boom");
  }));
  ASSERT_FALSE(task_->AddTask("g", 0ns, Logger("g")));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return fault_passes.size() >= 4;
  }));
  {
    std::lock_guard lock(mu);
    // The interval is four ticks, yet a faulted run leaves the last run
    // unchanged, so the item is due again at once.
    for (size_t i = 1; i < fault_passes.size(); ++i) {
      EXPECT_EQ(fault_passes[i], fault_passes[i - 1] + 1);
    }
  }
  EXPECT_TRUE(WaitUntil([&] { return records.Has("]:patrol item boom"); }));
  EXPECT_TRUE(task_->IsRunning());
  // The other item kept its schedule: once added, it ran in every pass in
  // which the first one faulted (after it in the same pass).
  std::vector<uint64_t> faulted;
  {
    std::lock_guard lock(mu);
    faulted = fault_passes;
  }
  ASSERT_TRUE(WaitUntil([&] {
    auto log = Log();
    return !log.empty() && log.back().first > faulted.back();
  }));
  auto log = Log();
  for (uint64_t pass : faulted) {
    if (pass < log.front().first) continue;  // before the other item was added
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const auto& e) { return e.first == pass; }))
        << "pass " << pass;
  }
  task_->Stop();
}

TEST(PatrolTaskQueueTest, FullCommandQueueTimesOut) {
  PatrolTaskOptions o;
  o.tick = 5ms;
  o.queue_size = 4;
  o.timeout = 20ms;
  auto task = NewPatrolTask(o);
  task->CheckStart();
  rt::Signal entered, gate;
  ASSERT_FALSE(task->AddTask("hold", 0ns, [&](const rt::Any&, const rt::Args&) {
    entered.Notify();
    gate.Wait();
  }));
  auto release = rt::MakeScopeGuard([&] {
    gate.Notify();
    task->Stop();
  });
  entered.Wait();  // the patrol thread is held inside the callback
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(task->DelTask(i));
  rt::Error err = task->DelTask("one too many");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "PatrolTask:push cmd chan timeout!");
}

TEST_F(PatrolTaskTest, OneOffCommandsCallTheirFunction) {
  rt::Signal called10, called11;
  auto cb = rt::MakeFunc<void(const rt::Any&, const rt::Args&)>(
      [&](const rt::Any& id, const rt::Args& args) {
        EXPECT_EQ(id, rt::Any("key"));
        EXPECT_EQ(args, (rt::Args{7}));
        called10.Notify();
      });
  auto fn = rt::MakeFunc<void(const rt::Any&)>([&](const rt::Any& v) {
    EXPECT_EQ(v, rt::Any("value"));
    called11.Notify();
  });
  // Unknown codes and empty commands are ignored.
  ASSERT_FALSE(task_->innerPushCmd({}));
  ASSERT_FALSE(task_->innerPushCmd({99, "x"}));
  ASSERT_FALSE(task_->innerPushCmd({"text code", "x"}));
  ASSERT_FALSE(task_->innerPushCmd({kPatrolCmdCall, "key", cb, rt::Any(rt::List{7})}));
  ASSERT_FALSE(task_->innerPushCmd({kPatrolCmdCallValue, fn, "value"}));
  EXPECT_TRUE(called10.WaitFor(10s));
  EXPECT_TRUE(called11.WaitFor(10s));
  EXPECT_TRUE(task_->IsRunning());
  task_->Stop();
}

// A faulting command callback, or a command lacking its elements, ends the
// thread after it is recorded; the items wait for the next CheckStart.
TEST_F(PatrolTaskTest, FaultingCommandEndsTheThreadUntilRestarted) {
  testutil::FaultRecords records;
  auto faulting =
      rt::MakeFunc<void(const rt::Any&)>([](const rt::Any&) { rt::Panic("command boom"); });
  struct Case {
    const char* name;
    rt::Args cmd;
    const char* recorded;
  } cases[] = {
      {"faulting 11", {kPatrolCmdCallValue, faulting, 1}, "]:command boom"},
      {"short 0", {kPatrolCmdAdd, "k"}, "command 0 needs 5 elements"},
      {"bad interval", {kPatrolCmdAdd, "k", "1s", nullptr, nullptr}, "is string, not"},
      {"short 11", {kPatrolCmdCallValue}, "command 11 needs 3 elements"},
  };
  ASSERT_FALSE(task_->AddTask("a", 0ns, Logger("a")));
  for (const auto& c : cases) {
    ASSERT_TRUE(WaitUntil([&] { return task_->IsRunning(); })) << c.name;
    ASSERT_FALSE(task_->innerPushCmd(c.cmd)) << c.name;
    ASSERT_TRUE(WaitUntil([&] { return !task_->IsRunning(); })) << c.name;
    EXPECT_TRUE(WaitUntil([&] { return records.Has(c.recorded); })) << c.name;
    size_t calls = Log().size();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(Log().size(), calls) << c.name << ": nothing runs while stopped";
    task_->CheckStart();
    EXPECT_TRUE(WaitUntil([&] { return Log().size() > calls; })) << c.name;
  }
  task_->Stop();
}

TEST_F(PatrolTaskTest, StopAndStartAgainKeepsItemsAndQueuedCommands) {
  ASSERT_FALSE(task_->AddTask("a", 0ns, Logger("a")));
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(WaitUntil([&] { return Called("a"); }));
    task_->Stop();
    EXPECT_FALSE(task_->IsRunning());
    {
      std::lock_guard lock(mu_);
      log_.clear();
    }
    ASSERT_FALSE(task_->AddTask("b" + std::to_string(round), rt::kHour, Logger("never")));
    task_->CheckStart();
  }
  ASSERT_TRUE(WaitUntil([&] { return Called("a"); }));
  EXPECT_FALSE(Called("never"));
}

TEST(DefaultPatrolTaskTest, MadeOnceAndStarted) {
  std::atomic<int> ok{0};
  std::thread a([&] { ok += checkDefaultPatrol() ? 1 : 0; });
  std::thread b([&] { ok += checkDefaultPatrol() ? 1 : 0; });
  a.join();
  b.join();
  EXPECT_EQ(ok.load(), 2);
  PatrolTask& task = DefaultPatrolTask();
  EXPECT_EQ(&task, &DefaultPatrolTask());
  EXPECT_TRUE(task.IsRunning());
  rt::Signal ran;
  ASSERT_FALSE(
      task.AddTask("default-test", 0ns, [&](const rt::Any&, const rt::Args&) { ran.Notify(); }));
  EXPECT_TRUE(ran.WaitFor(10s));
  ASSERT_FALSE(task.DelTask("default-test"));
  // The item may run once more until the delete is processed; wait for that.
  auto processed = std::make_shared<rt::Signal>();
  ASSERT_FALSE(task.innerPushCmd(
      {kPatrolCmdCallValue,
       rt::MakeFunc<void(const rt::Any&)>([processed](const rt::Any&) { processed->Notify(); }),
       nullptr}));
  EXPECT_TRUE(processed->WaitFor(10s));
}

}  // namespace
}  // namespace gotask
