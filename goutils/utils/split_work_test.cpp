// ForChunks: one piece of work split over the caller and the helper threads.
#include "goutils/utils/detail/split_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace utils::detail {
namespace {

// Several callers at once, more of them than there are helpers: each call
// runs every one of its chunks exactly once and returns only once they have
// all ended.
TEST(ForChunksTest, EveryChunkRunsOnceBeforeTheCallReturns) {
  constexpr int kCallers = 6, kRounds = 50;
  constexpr size_t kChunks = 16;
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        std::vector<std::atomic<int>> runs(kChunks);
        ForChunks(kChunks, [&](size_t c) { runs[c].fetch_add(1); });
        for (auto& n : runs) {
          if (n.load() != 1) wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  int ran = 0;
  ForChunks(1, [&](size_t) { ++ran; });
  ForChunks(0, [&](size_t) { ++ran; });
  EXPECT_EQ(ran, 1);
}

// A chunk that throws: the exception comes out of ForChunks once the chunks
// under way have ended.
TEST(ForChunksTest, AThrowingChunkIsThrownAgainAfterTheOthersEnd) {
  std::atomic<int> inside{0};
  EXPECT_THROW(ForChunks(64,
                         [&](size_t c) {
                           inside.fetch_add(1);
                           if (c == 0) {
                             inside.fetch_sub(1);
                             throw std::runtime_error("chunk 0");
                           }
                           inside.fetch_sub(1);
                         }),
               std::runtime_error);
  EXPECT_EQ(inside.load(), 0);
}

}  // namespace
}  // namespace utils::detail
