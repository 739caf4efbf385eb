/*
 * Checks that concurrent lookups of one key compute its value once, and that an empty value, too
 * small an age or an exception makes the next lookup compute again. Each test takes a fresh key,
 * because entries outlive the test that made them.
 */
#include "apps/pkg/algs/cache_data.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace algs {
namespace {

// Keys no other test of the process uses.
int64_t NewKey() {
  static std::atomic<int64_t> next{1'000'000};
  return next++;
}

TEST(CacheData, ConcurrentCallersComputeOnce) {
  const int64_t key = NewKey();
  std::atomic<int> computed{0};
  std::vector<std::thread> threads;
  std::vector<rt::Any> got(8);
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      CacheLookup look = CheckGetCacheDataOrLock(key, rt::kHour);
      if (look.fill) {
        ++computed;
        look.fill->UpdateCacheAndUnlock(rt::Any("lines"));
        got[i] = rt::Any("lines");
        return;
      }
      got[i] = look.value;
    });
  }
  for (auto& t : threads) t.join();
  // Whichever thread locks the entry first computes; the other seven wait on that lock, then find
  // a value well under an hour old and take it from the lookup.
  EXPECT_EQ(computed.load(), 1);
  for (const rt::Any& v : got) EXPECT_EQ(v, rt::Any("lines"));
}

TEST(CacheData, NoneAgeAndFaultsMakeTheNextCallerCompute) {
  const int64_t key = NewKey();
  {
    CacheLookup look = CheckGetCacheDataOrLock(key, rt::kHour);
    ASSERT_TRUE(look.fill);
    look.fill->UpdateCacheAndUnlock(rt::Any());  // none: not kept
  }
  {
    CacheLookup look = CheckGetCacheDataOrLock(key, rt::kHour);
    ASSERT_TRUE(look.fill);
    look.fill->UpdateCacheAndUnlock(rt::Any(7));
  }
  EXPECT_EQ(CheckGetCacheDataOrLock(key, rt::kHour).value, rt::Any(7));
  EXPECT_FALSE(CheckGetCacheDataOrLock(key, rt::kHour).fill);
  // Older than the age asked for: computed again.
  EXPECT_TRUE(CheckGetCacheDataOrLock(key, rt::Duration(-1)).fill);

  // A fault while computing releases the entry (and keeps no value).
  EXPECT_THROW(
      {
        CacheLookup look = CheckGetCacheDataOrLock(key, rt::Duration(-1));
        ASSERT_TRUE(look.fill);
        throw std::runtime_error("compute failed");
      },
      std::runtime_error);
  // Unwinding destroyed the fill, which stored none, so even an hour's age gives a new fill here.
  // The lookup runs on a second thread to show that the lock was released across threads: had it
  // stayed held, the join below would never return.
  std::atomic<bool> done{false};
  std::thread other([&] {
    CacheLookup look = CheckGetCacheDataOrLock(key, rt::kHour);
    EXPECT_TRUE(look.fill);
    done = true;
  });
  other.join();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace algs
