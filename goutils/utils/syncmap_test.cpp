#include "goutils/utils/syncmap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace utils {
namespace {

using State = SyncMap::StateForTest;

TEST(UtilsSyncMapTest, NewMapAnswersNothingWithoutBuildingState) {
  SyncMap m;
  EXPECT_FALSE(m.Load("a").ok);
  EXPECT_FALSE(m.LoadAndDelete("a").ok);
  State s = m.GetStateForTest();
  EXPECT_EQ(s.read_keys, 0u);
  EXPECT_FALSE(s.amended);
  EXPECT_FALSE(s.has_dirty);  // a lookup on an unamended map never touches the dirty side
  EXPECT_EQ(s.misses, 0);
}

TEST(UtilsSyncMapTest, NewKeyGoesToDirtyAndOneMissPromotesIt) {
  SyncMap m;
  auto first = m.LoadOrStore("a", 1);
  EXPECT_EQ(first.value, rt::Any(1));
  EXPECT_FALSE(first.ok);
  State s = m.GetStateForTest();
  EXPECT_TRUE(s.amended);
  EXPECT_EQ(s.read_keys, 0u);
  EXPECT_EQ(s.dirty_keys, 1u);

  // The first Load misses the read-only map; the dirty map has one key, so
  // this single miss promotes it.
  auto got = m.Load("a");
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.value, rt::Any(1));
  s = m.GetStateForTest();
  EXPECT_FALSE(s.amended);
  EXPECT_FALSE(s.has_dirty);
  EXPECT_EQ(s.read_keys, 1u);
  EXPECT_EQ(s.misses, 0);

  auto again = m.LoadOrStore("a", 2);
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.value, rt::Any(1));
  EXPECT_EQ(m.GetStateForTest().misses, 0);  // answered from the read-only map
}

TEST(UtilsSyncMapTest, PromotionWaitsForAsManyMissesAsDirtyKeys) {
  SyncMap m;
  for (int i = 0; i < 3; ++i) m.LoadOrStore(i, i * 10);
  EXPECT_EQ(m.GetStateForTest().dirty_keys, 3u);
  m.Load(0);
  m.Load(99);  // an absent key misses too
  State s = m.GetStateForTest();
  EXPECT_EQ(s.misses, 2);
  EXPECT_TRUE(s.amended);
  m.Load(1);
  s = m.GetStateForTest();
  EXPECT_FALSE(s.amended);
  EXPECT_EQ(s.read_keys, 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m.Load(i).value, rt::Any(i * 10));
}

TEST(UtilsSyncMapTest, DeletedReadOnlyKeyIsRevivedWithoutTheLock) {
  SyncMap m;
  m.LoadOrStore("a", 1);
  m.Load("a");  // promote
  auto del = m.LoadAndDelete("a");
  EXPECT_TRUE(del.ok);
  EXPECT_EQ(del.value, rt::Any(1));
  EXPECT_FALSE(m.Load("a").ok);
  EXPECT_FALSE(m.LoadAndDelete("a").ok);
  EXPECT_EQ(m.GetStateForTest().read_keys, 1u);  // stays with no value

  auto revived = m.LoadOrStore("a", 5);
  EXPECT_FALSE(revived.ok);
  EXPECT_EQ(revived.value, rt::Any(5));
  State s = m.GetStateForTest();
  EXPECT_FALSE(s.has_dirty);  // the lock-free path did it
  EXPECT_EQ(m.Load("a").value, rt::Any(5));
}

TEST(UtilsSyncMapTest, NewKeyAfterDeletionExpungesAndLaterStoreUnexpunges) {
  SyncMap m;
  m.LoadOrStore("a", 1);
  m.Load("a");  // promote
  m.LoadAndDelete("a");

  m.LoadOrStore("b", 2);  // builds the dirty map without the deleted "a"
  State s = m.GetStateForTest();
  EXPECT_TRUE(s.amended);
  EXPECT_EQ(s.dirty_keys, 1u);
  EXPECT_EQ(s.read_keys, 1u);
  EXPECT_FALSE(m.Load("a").ok);

  auto back = m.LoadOrStore("a", 7);
  EXPECT_FALSE(back.ok);
  EXPECT_EQ(back.value, rt::Any(7));
  EXPECT_EQ(m.GetStateForTest().dirty_keys, 2u);
  EXPECT_EQ(m.Load("a").value, rt::Any(7));  // in the read-only map: no miss

  // Two keys in the dirty map: the second miss promotes it, with both keys.
  EXPECT_EQ(m.Load("b").value, rt::Any(2));
  EXPECT_TRUE(m.GetStateForTest().amended);
  m.Load("b");
  s = m.GetStateForTest();
  EXPECT_FALSE(s.amended);
  EXPECT_EQ(s.read_keys, 2u);
  EXPECT_EQ(m.LoadAndDelete("b").value, rt::Any(2));
  EXPECT_FALSE(m.Load("b").ok);
}

TEST(UtilsSyncMapTest, KeysFollowTheKindRule) {
  SyncMap m;
  m.LoadOrStore(1, "int");
  EXPECT_FALSE(m.Load(rt::Any::I32(1)).ok);
  EXPECT_FALSE(m.Load("1").ok);
  EXPECT_TRUE(m.LoadOrStore(rt::Any::I32(1), "i32").value == rt::Any("i32"));
  EXPECT_EQ(m.Load(1).value, rt::Any("int"));
}

// Run under ThreadSanitizer too: racing LoadOrStore on shared keys stores
// exactly one value per key, while loads and deletes run beside them.
TEST(UtilsSyncMapTest, ConcurrentLoadOrStoreStoresOncePerKey) {
  SyncMap m;
  constexpr int kThreads = 8;
  constexpr int kKeys = 200;
  std::atomic<int> stored{0};
  std::vector<std::vector<rt::Any>> seen(kThreads, std::vector<rt::Any>(kKeys));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        auto r = m.LoadOrStore(k, t);
        if (!r.ok) stored.fetch_add(1);
        seen[t][k] = r.value;
        m.Load(k);
        m.Load(kKeys + k);  // misses drive promotions meanwhile
      }
    });
  }
  std::thread deleter([&] {
    for (int k = 0; k < kKeys; ++k) m.LoadAndDelete(-1 - k);  // absent keys
  });
  for (auto& th : threads) th.join();
  deleter.join();

  EXPECT_EQ(stored.load(), kKeys);
  for (int k = 0; k < kKeys; ++k) {
    auto got = m.Load(k);
    ASSERT_TRUE(got.ok);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t][k], got.value) << "key " << k;
  }
}

TEST(UtilsSyncMapTest, ConcurrentDeleteAndStoreAgreeOnOneOwner) {
  // Each round: one key is deleted by several threads at once; exactly one
  // gets the value back.
  SyncMap m;
  for (int round = 0; round < 50; ++round) {
    m.LoadOrStore("k", round);
    m.Load("k");
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        if (m.LoadAndDelete("k").ok) winners.fetch_add(1);
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(winners.load(), 1);
  }
}

// Stores, loads and deletes racing on a few keys, with promotions and
// expunges in between: every answer belongs to the key asked for (run under
// AddressSanitizer and ThreadSanitizer, this also checks that replaced maps
// and deleted values are freed only once nobody uses them).
TEST(UtilsSyncMapTest, ChurnKeepsValuesWithTheirKeys) {
  SyncMap m;
  constexpr int kKeys = 8;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        int k = (i * 7 + t) % kKeys;
        auto check = [&](const SyncMap::Result& r) {
          if (r.ok && r.value.AsInt() / 1000 != k) wrong.fetch_add(1);
        };
        switch ((i + t) % 3) {
          case 0:
            check(m.LoadOrStore(k, k * 1000 + t));
            break;
          case 1:
            check(m.Load(k));
            break;
          default:
            check(m.LoadAndDelete(k));
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  for (int k = 0; k < kKeys; ++k) {
    auto r = m.Load(k);
    if (r.ok) {
      EXPECT_EQ(r.value.AsInt() / 1000, k);
    }
  }
}

}  // namespace
}  // namespace utils
