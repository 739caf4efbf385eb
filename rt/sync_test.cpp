#include "rt/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "rt/fault.h"

namespace rt {
namespace {

using std::chrono::milliseconds;

TEST(BoundedQueueTest, FifoWithinCapacity) {
  BoundedQueue<int> q(2);
  EXPECT_EQ(q.Capacity(), 2u);
  EXPECT_EQ(q.TryPop(), std::nullopt);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.Push(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_TRUE(q.TryPush(3));
  EXPECT_EQ(q.TryPop(), 2);
  EXPECT_EQ(q.PopFor(milliseconds(20)), 3);
  EXPECT_EQ(q.PopFor(milliseconds(20)), std::nullopt);  // empty: times out
}

TEST(BoundedQueueTest, TimedPushOnFullQueueFailsAndKeepsTheItem) {
  BoundedQueue<std::string> q(1);
  ASSERT_TRUE(q.Push("a"));
  std::string item = "a long text that would be moved from";
  EXPECT_FALSE(q.PushFor(std::move(item), milliseconds(20)));
  EXPECT_EQ(item, "a long text that would be moved from");
  EXPECT_FALSE(q.TryPush(std::move(item)));
  EXPECT_EQ(item, "a long text that would be moved from");
  EXPECT_EQ(q.Size(), 1u);
}

TEST(BoundedQueueTest, CloseWakesBlockedPoppersAndPushers) {
  BoundedQueue<int> empty(1);
  BoundedQueue<int> full(1);
  ASSERT_TRUE(full.Push(0));
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      if (!empty.Pop()) ++woken;
    });
    threads.emplace_back([&] {
      if (!full.Push(1)) ++woken;
    });
  }
  empty.Close();
  full.Close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken, 6);
  EXPECT_TRUE(empty.Closed());
}

TEST(BoundedQueueTest, CloseRefusesPushesButDrains) {
  BoundedQueue<int> q(4);
  q.Push(1);
  q.Push(2);
  q.Close();
  q.Close();
  EXPECT_FALSE(q.Push(3));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.PopFor(milliseconds(20)), 2);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(BoundedQueueTest, ProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 2000;
  BoundedQueue<int> q(8);
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::vector<std::thread> producers, consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      while (auto v = q.Pop()) ++seen[static_cast<size_t>(*v)];
    });
  }
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(q.Push(p * kPerProducer + i));
    });
  }
  for (auto& t : producers) t.join();
  q.Close();
  for (auto& t : consumers) t.join();
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << i;
}

// A burst of pushes reaches every sleeping popper without a further push:
// one popper is woken at a time and passes the wake-up on while items remain
// (each popper here takes one item and leaves). Then the same with poppers
// that wait in short timed turns, timing out in between.
TEST(BoundedQueueTest, BurstsReachEverySleepingPopper) {
  for (bool timed : {false, true}) {
    SCOPED_TRACE(timed);
    constexpr int kPoppers = 8, kRounds = 40;
    BoundedQueue<int> q(kPoppers);
    for (int round = 0; round < kRounds; ++round) {
      std::atomic<int> waiting{0}, taken{0};
      std::vector<std::thread> poppers;
      for (int i = 0; i < kPoppers; ++i) {
        poppers.emplace_back([&] {
          waiting.fetch_add(1);
          std::optional<int> v;
          if (timed) {
            while (!(v = q.PopFor(std::chrono::microseconds(200))) && !q.Closed()) {
            }
          } else {
            v = q.Pop();
          }
          if (v) taken.fetch_add(1);
        });
      }
      while (waiting.load() != kPoppers) std::this_thread::yield();
      for (int i = 0; i < kPoppers; ++i) ASSERT_TRUE(q.Push(i));
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (taken.load() != kPoppers && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      if (taken.load() != kPoppers) q.Close();  // a stranded item: let the poppers go
      for (auto& t : poppers) t.join();
      ASSERT_EQ(taken.load(), kPoppers) << "round " << round;
    }
  }
}

// PushAll through a queue smaller than the batch, waiting for room, while a
// popper takes several at a time: every item arrives once, in order, and a
// pusher waiting behind the batch gets in; after Close PushAll queues
// nothing and PopSomeFor answers 0 once drained.
TEST(BoundedQueueTest, BatchesPassASmallQueueInOrder) {
  BoundedQueue<int> q(3);
  std::vector<int> batch(50);
  for (int i = 0; i < 50; ++i) batch[i] = i;
  size_t queued = 0;
  std::thread pusher([&] { queued = q.PushAll(batch); });
  std::thread single([&] { EXPECT_TRUE(q.Push(100)); });
  std::vector<int> got;
  while (got.size() < 51) {
    std::vector<int> some;
    size_t n = q.PopSomeFor(some, 4, std::chrono::seconds(30));
    ASSERT_GT(n, 0u);
    ASSERT_LE(n, 4u);
    ASSERT_EQ(some.size(), n);
    got.insert(got.end(), some.begin(), some.end());
  }
  pusher.join();
  single.join();
  EXPECT_EQ(queued, 50u);
  std::vector<int> batchPart;
  for (int v : got) {
    if (v != 100) batchPart.push_back(v);
  }
  EXPECT_EQ(batchPart, batch);

  std::vector<int> out;
  EXPECT_EQ(q.PopSomeFor(out, 4, milliseconds(10)), 0u);  // empty: times out
  ASSERT_TRUE(q.Push(7));
  q.Close();
  std::vector<int> more{8, 9};
  EXPECT_EQ(q.PushAll(more), 0u);
  EXPECT_EQ(q.PopSomeFor(out, 4, milliseconds(10)), 1u);
  EXPECT_EQ(out, std::vector<int>{7});
  EXPECT_EQ(q.PopSomeFor(out, 4, std::chrono::seconds(30)), 0u);  // closed and drained
}

TEST(BoundedQueueTest, ZeroCapacityIsAFault) { EXPECT_THROW(BoundedQueue<int>(0), Fault); }

TEST(SignalTest, StaysSetOnceNotified) {
  Signal s;
  EXPECT_FALSE(s.IsSet());
  EXPECT_FALSE(s.WaitFor(milliseconds(20)));
  std::thread t([&] { s.Notify(); });
  s.Wait();
  t.join();
  EXPECT_TRUE(s.IsSet());
  EXPECT_TRUE(s.WaitFor(milliseconds(0)));
}

// Callers that arrive while the creation runs wait for it, however long it
// takes, and then all see it done; it ran once.
TEST(OnceTest, LatecomersWaitForTheSlowCreation) {
  Once once;
  Signal in_make, release;
  std::atomic<int> made{0};
  std::atomic<int> answered{0};
  auto make = [&] {
    made.fetch_add(1);
    in_make.Notify();
    release.Wait();
  };
  std::thread maker([&] {
    EXPECT_TRUE(once.Do(make));
    answered.fetch_add(1);
  });
  in_make.Wait();
  std::vector<std::thread> latecomers;
  std::atomic<int> calling{0};
  for (int i = 0; i < 8; ++i) {
    latecomers.emplace_back([&] {
      calling.fetch_add(1);
      EXPECT_TRUE(once.Do(make));
      answered.fetch_add(1);
    });
  }
  // Every latecomer is calling; none may answer while the creation runs.
  while (calling.load() != 8) std::this_thread::yield();
  EXPECT_EQ(answered.load(), 0);
  EXPECT_FALSE(once.Done());
  release.Notify();
  maker.join();
  for (auto& t : latecomers) t.join();
  EXPECT_EQ(answered.load(), 9);
  EXPECT_EQ(made.load(), 1);
  EXPECT_TRUE(once.Done());
  EXPECT_TRUE(once.Do(make));
  EXPECT_EQ(made.load(), 1);
}

// A creation that raises fails for good: the maker gets the fault, callers
// that waited and later callers answer false, and it is not tried again. A
// call from inside the creation answers false instead of waiting for itself.
TEST(OnceTest, FailedCreationIsFinalAndReentryAnswersFalse) {
  Once once;
  Signal in_make, release;
  std::atomic<int> made{0};
  std::thread maker([&] {
    EXPECT_THROW(once.Do([&] {
      made.fetch_add(1);
      EXPECT_FALSE(once.Do([] {}));  // re-entry on the maker's thread
      in_make.Notify();
      release.Wait();
      Panic("no instance");
    }),
                 Fault);
  });
  in_make.Wait();
  std::atomic<bool> waiter_answer{true};
  std::thread waiter([&] { waiter_answer = once.Do([&] { made.fetch_add(1); }); });
  release.Notify();
  maker.join();
  waiter.join();
  EXPECT_FALSE(waiter_answer.load());
  EXPECT_FALSE(once.Do([&] { made.fetch_add(1); }));
  EXPECT_EQ(made.load(), 1);
  EXPECT_FALSE(once.Done());
}

TEST(WaitGroupTest, WaitsForAllDone) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(milliseconds(0)));  // nothing outstanding
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  wg.Add(5);
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&] {
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done, 5);
  for (auto& t : threads) t.join();

  wg.Add(1);
  EXPECT_FALSE(wg.WaitFor(milliseconds(20)));
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(milliseconds(20)));
}

TEST(WaitGroupTest, NegativeCounterIsAFault) {
  WaitGroup wg;
  wg.Add(1);
  try {
    wg.Add(-2);
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_EQ(f.value().AsText(), "sync: negative WaitGroup counter");
  }
  wg.Done();  // the failed change left the counter at 1
  EXPECT_TRUE(wg.WaitFor(milliseconds(0)));
  EXPECT_THROW(wg.Done(), Fault);
}

TEST(ScopeGuardTest, RunsUnlessDismissed) {
  int runs = 0;
  {
    auto g = MakeScopeGuard([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  {
    ScopeGuard g([&] { ++runs; });
    g.Dismiss();
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace rt
