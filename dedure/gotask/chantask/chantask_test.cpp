/*
 * Exercises single queues and the hub with live threads. Several tests park a queue's thread in a
 * task that waits on a signal, which makes the number of waiting tasks exact, and then check
 * counters, time-outs and stops. The hub tests add reference counting, status lines and racing
 * holders.
 */
#include "dedure/gotask/chantask/chantask.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "dedure/panic_record.h"
#include "rt/fault.h"
#include "rt/sync.h"

namespace chantask {
namespace {

namespace fs = std::filesystem;

// Short timings so that the failure paths take milliseconds.
constexpr ChanTaskOptions kFast{std::chrono::milliseconds(50), std::chrono::milliseconds(50)};

TEST(ChanTaskTest, TasksRunInPushOrderWithTheirArguments) {
  // Room for 16 with 100 pushes: the loop may have to wait for the thread to make room, within the
  // default one-second time-out.
  auto q = ChanTask::Start(16);
  std::mutex mu;
  std::vector<rt::Args> seen;
  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(q->PushTask(
        [&](const rt::Args& a) {
          std::lock_guard lock(mu);
          seen.push_back(a);
        },
        i, "x"));
  }
  // Stop joins the queue's thread, so `seen` can be read below without the mutex.
  q->Stop();
  EXPECT_TRUE(q->IsTerminated());
  ASSERT_EQ(seen.size(), 100u) << "every task queued before Stop has run";
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], (rt::Args{i, "x"}));
  EXPECT_EQ(q->PushCount(), 100);
  EXPECT_EQ(q->PopCount(), 100);
  EXPECT_EQ(q->Remain(), 0);
  EXPECT_EQ(q->StatusString(), "100-100=0, fail:0");
}

TEST(ChanTaskTest, FullQueueTimesOutAndCountsTheFailure) {
  auto q = ChanTask::Start(4, kFast);
  rt::Signal release, started;
  ASSERT_FALSE(q->PushTask([&](const rt::Args&) {
    started.Notify();
    release.Wait();
  }));
  // The first task must have been taken before the queue is filled; otherwise it would hold one of
  // the 4 places and the last push of the loop would time out.
  started.Wait();
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(q->PushTask([](const rt::Args&) {}));
  rt::Error err = q->PushTask([](const rt::Args&) {});
  EXPECT_EQ(err, ErrPushTimeout());
  EXPECT_EQ(err.Message(), "ChanTask->PushTask timeout");
  // One running and four waiting tasks make 5 pushes, 1 take and 4 remaining. The refused sixth
  // shows only in the fail count.
  EXPECT_EQ(q->StatusString(), "5-1=4, fail:1");
  release.Notify();
  q->Stop();
  // The stop marker adds to neither counter, so both end at 5.
  EXPECT_EQ(q->StatusString(), "5-5=0, fail:1");
}

TEST(ChanTaskTest, StopWithoutRoomClosesTheQueueAndStillDrainsIt) {
  auto q = ChanTask::Start(2, kFast);
  rt::Signal release, started;
  std::atomic<int> ran{0};
  ASSERT_FALSE(q->PushTask([&](const rt::Args&) {
    started.Notify();
    release.Wait();
  }));
  started.Wait();
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(q->PushTask([&](const rt::Args&) { ++ran; }));
  // The marker finds no room within 50 ms; the thread is let go meanwhile.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release.Notify();
  });
  // The thread is blocked and both places are taken, so the marker gives up after 50 ms and the
  // queue is closed. Once released at about 100 ms, the thread still takes the two waiting tasks
  // before it ends.
  q->Stop();
  releaser.join();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(q->PushTask([](const rt::Args&) {}), ErrPushStopped()) << "no push after Stop";
  q->Stop();  // a second Stop returns at once
}

TEST(ChanTaskTest, StopFromATaskOfTheQueueDoesNotWaitForItself) {
  auto q = ChanTask::Start(8);
  // Shared with the tasks: the queue's thread may outlive this test's frame.
  auto pushed = std::make_shared<rt::Signal>();
  auto done = std::make_shared<rt::Signal>();
  auto after = std::make_shared<std::atomic<int>>(0);
  // A weak pointer, because a strong one would form a cycle: the queue would own the task and the
  // task the queue. Waiting on `pushed` delays the self-stop until the other tasks are queued, as
  // a closed queue takes no more.
  ASSERT_FALSE(q->PushTask([pushed, q_weak = std::weak_ptr<ChanTask>(q)](const rt::Args&) {
    pushed->Wait();
    if (auto self = q_weak.lock()) self->Stop();
  }));
  ASSERT_FALSE(q->PushTask([after](const rt::Args&) { ++*after; }));
  ASSERT_FALSE(q->PushTask([done](const rt::Args&) { done->Notify(); }));
  pushed->Notify();
  // Another Stop could not wait for the drain, since the self-stop detached the thread; the last
  // task's signal marks its end instead.
  EXPECT_TRUE(done->WaitFor(rt::kSecond * 10)) << "queued tasks still run after the self-stop";
  EXPECT_EQ(after->load(), 1);
  EXPECT_TRUE(q->IsTerminated());
  EXPECT_EQ(q->PushTask([](const rt::Args&) {}), ErrPushStopped());
}

class ChanTaskFaultTest : public testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps test processes running side by side out of each other's directory.
    dir_ = fs::temp_directory_path() / ("chantask-" + std::to_string(getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ChanTaskFaultTest, AFaultingTaskIsRecordedAndTheQueueGoesOn) {
  // Keeps whatever is printed during the faults out of the test's own output.
  testing::internal::CaptureStdout();
  dedure::EnablePanicRecordFile(dir_.string());
  auto q = ChanTask::Start(8);
  std::atomic<int> ran{0};
  ASSERT_FALSE(q->PushTask([](const rt::Args&) { rt::Panic("task fault"); }));
  ASSERT_FALSE(q->PushTask(ChanTaskFunc()));  // an empty function faults too
  ASSERT_FALSE(q->PushTask([&](const rt::Args&) { ++ran; }));
  q->Stop();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ran.load(), 1);
  // Faulting tasks count as taken, because the counter goes up before the task runs.
  EXPECT_EQ(q->PopCount(), 3);
  size_t records = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (e.path().filename().string().find("-dump-") != std::string::npos) ++records;
  }
  EXPECT_EQ(records, 2u);
}

TEST(ChanTaskHubTest, HoldersShareOneQueueAndTheLastReleaseStopsIt) {
  ChanTaskHub hub(kFast);
  auto [q1, n1] = hub.CheckGetChanTask("pub", 1024);
  auto [q2, n2] = hub.CheckGetChanTask("pub", 8);
  EXPECT_EQ(q1, q2);
  EXPECT_EQ(n1, 1);
  EXPECT_EQ(n2, 2);
  EXPECT_EQ(q1->RefCount(), 2);

  std::atomic<int> ran{0};
  rt::Signal release;
  // Holds the thread so that the 20 tasks below pile up. With room for only 8, the pushes beyond
  // that would time out after 50 ms.
  ASSERT_FALSE(q1->PushTask([&](const rt::Args&) { release.Wait(); }));
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(q2->PushTask([&](const rt::Args&) { ++ran; }))
        << "room for 1024 although the second holder asked for 8";
  }

  EXPECT_FALSE(hub.ReleaseChanTask("pub"));
  EXPECT_FALSE(q1->IsTerminated());
  // Must come before the last release, which joins the queue's thread and would otherwise wait on
  // the blocked task without end.
  release.Notify();
  EXPECT_TRUE(hub.ReleaseChanTask("pub"));
  EXPECT_TRUE(q1->IsTerminated());
  EXPECT_EQ(ran.load(), 20) << "the release returns after the queued tasks ran";
  EXPECT_FALSE(hub.ReleaseChanTask("pub")) << "unknown by now";
  EXPECT_FALSE(hub.ReleaseChanTask("never"));

  auto [fresh, n3] = hub.CheckGetChanTask("pub", 4);
  // q1 is still held here, so its address cannot have been reused for the new queue.
  EXPECT_NE(fresh, q1);
  EXPECT_EQ(n3, 1);
  EXPECT_EQ(fresh->StatusString(), "0-0=0, fail:0");
  EXPECT_FALSE(fresh->IsTerminated());
}

TEST(ChanTaskHubTest, StatusDetailsListsBusyQueuesOrAllSortedByName) {
  ChanTaskHub hub(kFast);
  rt::Signal release, started;
  auto busy = hub.CheckGetChanTask("b-busy", 8).task;
  hub.CheckGetChanTask("c-idle", 8);
  hub.CheckGetChanTask("a-idle", 8);
  hub.CheckGetChanTask("a-idle", 8);
  ASSERT_FALSE(busy->PushTask([&](const rt::Args&) {
    started.Notify();
    release.Wait();
  }));
  started.Wait();
  ASSERT_FALSE(busy->PushTask([](const rt::Args&) {}));
  ASSERT_FALSE(busy->PushTask([](const rt::Args&) {}));

  // Three pushes less the one running task leave 2. Idle queues have nothing remaining and appear
  // only in mode 1, where the twice-taken one shows 2 holders.
  EXPECT_EQ(hub.StatusDetails(0), "b-busy(1) 3-1=2");
  EXPECT_EQ(hub.StatusDetails(1), "a-idle(2) 0-0=0\nb-busy(1) 3-1=2\nc-idle(1) 0-0=0");
  release.Notify();
}

TEST(ChanTaskHubTest, ConcurrentHoldersNeverPushToAStoppedQueue) {
  // Pushes wait for room as long as a loaded machine may need: only a
  // stopped queue may refuse them here.
  ChanTaskHub hub(ChanTaskOptions{std::chrono::seconds(20), std::chrono::milliseconds(50)});
  std::atomic<int> pushed{0}, ran{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Holders come and go, so the name may pass through many queues during the 4 x 200 = 800
      // rounds.
      for (int i = 0; i < 200; ++i) {
        ChanTaskPtr q = hub.CheckGetChanTask("shared", 16).task;
        rt::Error err = q->PushTask([&](const rt::Args&) { ++ran; });
        EXPECT_FALSE(err) << err.Message();
        if (!err) ++pushed;
        q.reset();  // holders drop their reference before releasing the name
        hub.ReleaseChanTask("shared");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(pushed.load(), 800);
  // By the joins every holder has released, so no queue is left in the hub and each one has been
  // drained.
  EXPECT_EQ(ran.load(), 800) << "each last release waited for the queued tasks";
  EXPECT_EQ(hub.StatusDetails(1), "");
}

TEST(ChanTaskHubTest, DefaultHubIsOneObject) {
  EXPECT_EQ(&DefaultChanTaskHub(), &DefaultChanTaskHub());
}

}  // namespace
}  // namespace chantask
