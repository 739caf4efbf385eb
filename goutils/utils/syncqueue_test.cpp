/*
 * Checks the queue's first-in first-out order, limited popping through a callback, walks that flag
 * entries for removal, node reuse, and racing threads. Drain empties a queue into a list and Range
 * builds the ascending list to compare it with, so one comparison proves order and content and
 * leaves the queue empty for the next step. Several callbacks change the queue they are called
 * from, which pins down what a walk may see and remove.
 */
#include "goutils/utils/syncqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace utils {
namespace {

rt::List Drain(SyncQueue& q) {
  rt::List out;
  for (auto it = q.Pop(); it.ok; it = q.Pop()) out.push_back(it.item);
  return out;
}

// Both ends count: Range(1, 3) is 1, 2, 3 and Range(6, 6) a single 6.
rt::List Range(int from, int to) {
  rt::List out;
  for (int i = from; i <= to; ++i) out.emplace_back(i);
  return out;
}

TEST(SyncQueueTest, FifoPeekPopAndReset) {
  SyncQueue q;
  EXPECT_FALSE(q.Peek().ok);
  for (int i : {1, 2, 3}) q.Push(i);
  auto [ok, item] = q.Peek();
  EXPECT_TRUE(ok);
  EXPECT_EQ(item, rt::Any(1));
  EXPECT_EQ(q.Count(), 3);
  EXPECT_EQ(Drain(q), Range(1, 3));
  QueueItem empty = q.Pop();
  EXPECT_FALSE(empty.ok);
  EXPECT_TRUE(empty.item.IsNone());

  for (int i : {4, 5}) q.Push(i);
  q.Reset();
  EXPECT_EQ(q.Count(), 0);
  EXPECT_FALSE(q.Pop().ok);
  q.Push(6);
  EXPECT_EQ(Drain(q), Range(6, 6));
}

TEST(SyncQueueTest, PopTaskArgMaxFuncStopsAtMaxEmptyOrFalse) {
  SyncQueue q;
  for (int i = 1; i <= 5; ++i) q.Push(i);
  rt::List got;
  auto collect = [&](const rt::Any& v) {
    got.push_back(v);
    return true;
  };
  EXPECT_EQ(q.PopTaskArgMaxFunc(2, collect), 2);
  EXPECT_EQ(got, Range(1, 2));
  EXPECT_EQ(q.PopTaskArgMaxFunc(0, collect), 0);
  // Limits of zero and below take nothing, so 3, 4 and 5 stay for the steps below.
  EXPECT_EQ(q.PopTaskArgMaxFunc(-1, collect), 0);
  EXPECT_EQ(q.Count(), 3);

  // The refused item counts in the answer: 3 is popped and 1 returned, which is why 3 is missing
  // from the collected list below.
  EXPECT_EQ(q.PopTaskArgMaxFunc(10, [](const rt::Any&) { return false; }), 1);
  EXPECT_EQ(q.Count(), 2) << "the item refused by the callback stays popped";
  EXPECT_EQ(q.PopTaskArgMaxFunc(10, collect), 2);
  EXPECT_EQ(got, (rt::List{1, 2, 4, 5}));
  EXPECT_EQ(q.PopTaskArgMaxFunc(10, collect), 0);
}

TEST(SyncQueueTest, RangeRemovesFlaggedEntriesAndIgnoresPushesFromTheCallback) {
  SyncQueue q;
  for (int i = 0; i < 6; ++i) q.Push(i);
  std::vector<int32_t> indexes;
  q.Range([&](int32_t i, const rt::Any& item, bool& remove) {
    indexes.push_back(i);
    EXPECT_EQ(item, rt::Any(i));
    remove = i % 2 == 1;
    q.Push(100 + i);  // not part of this walk
    return true;
  });
  EXPECT_EQ(indexes, (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(Drain(q), (rt::List{0, 2, 4, 100, 101, 102, 103, 104, 105}));
}

TEST(SyncQueueTest, RangeStopsAfterFalseAndNeverRemovesAnEntryThatLeft) {
  SyncQueue q;
  for (int i = 1; i <= 4; ++i) q.Push(i);
  int calls = 0;
  q.Range([&](int32_t i, const rt::Any&, bool& remove) {
    ++calls;
    if (i == 0) {
      // The first two entries leave and a new one comes in, very likely on
      // the recycled node of entry 1.
      q.Pop();
      q.Pop();
      q.Push(9);
      return true;
    }
    remove = true;  // entry 2 was popped: nothing to remove
    return false;
  });
  // The second call shows that the walk still visits entry 2 after it was popped. Its flag must
  // then hit nothing: a removal that trusted the node alone could take 9 instead.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Drain(q), (rt::List{3, 4, 9}));
}

TEST(SyncQueueTest, PoppedNodesAreReused) {
  SyncQueue q;
  q.Push(1);
  q.Pop();
  // Read after a pop, so at least one node is spare; the exact counts below hold only while
  // nothing else draws on the pool.
  size_t spare = internal::PooledNodeCountForTest();
  ASSERT_GT(spare, 0u);
  q.Push(2);
  EXPECT_EQ(internal::PooledNodeCountForTest(), spare - 1);
  q.Reset();
  EXPECT_EQ(internal::PooledNodeCountForTest(), spare);
}

TEST(SyncQueueTest, ConcurrentProducersConsumersAndWalkersLoseNothing) {
  SyncQueue q;
  constexpr int kProducers = 4, kPerProducer = 5000;
  std::atomic<int> popped{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&q, p] {
      for (int i = 0; i < kPerProducer; ++i) q.Push(p * kPerProducer + i);
    });
  }
  std::vector<int> seen(kProducers * kPerProducer, 0);
  std::mutex seen_mu;
  auto take = [&](const rt::Any& v) {
    // Both consumers run this callback at the same time, and the counters in the vector are plain
    // ints.
    std::lock_guard lock(seen_mu);
    ++seen[static_cast<size_t>(v.AsInt())];
    ++popped;
    return true;
  };
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&] {
      while (!done || q.Count() > 0) q.PopTaskArgMaxFunc(64, take);
    });
  }
  // A walker that removes the multiples of 7 it sees, racing the consumers.
  threads.emplace_back([&] {
    while (!done) {
      q.Range([&](int32_t, const rt::Any& v, bool& remove) {
        remove = v.AsInt() % 7 == 0;
        return true;
      });
    }
  });
  // The producers fill the first slots of the vector and are joined first, so done is set only
  // after the last push. Set earlier, it could let a consumer find the queue empty and leave while
  // items still arrive.
  for (int p = 0; p < kProducers; ++p) threads[static_cast<size_t>(p)].join();
  done = true;
  for (size_t t = kProducers; t < threads.size(); ++t) threads[t].join();
  // Every item was popped at most once; those never popped were removed by
  // the walker, which only removes multiples of 7.
  for (size_t i = 0; i < seen.size(); ++i) {
    ASSERT_LE(seen[i], 1) << i;
    if (seen[i] == 0) {
      ASSERT_EQ(i % 7, 0u) << i;
    }
  }
  EXPECT_EQ(q.Count(), 0);
}

}  // namespace
}  // namespace utils
