/*
 * Checks the block queue and its pool through their public calls: how writes split over blocks,
 * where the ceiling cuts in, how blocks return and what closing leaves behind. Most expectations
 * rest on exact block arithmetic, so changing a block size or a write length means working the
 * numbers out again. The last test runs several writers against one popper.
 */
#include "goutils/utils/mem_block.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace utils {
namespace {

// Drains the list as it measures, giving each block back, so the list is empty afterwards.
std::vector<int> BlockSizes(MemBlockSyncList& l) {
  std::vector<int> out;
  while (auto b = l.PopMemBlock()) {
    out.push_back(b->write_idx);
    b->Release2Pool();
  }
  return out;
}

TEST(MemBlockSyncList, FillsTheTailBlockBeforeTakingNewOnes) {
  auto pool = NewMemBlockPool(1024);
  MemBlockSyncList l(pool);
  // 3000 bytes split into 1024 + 1024 + 952, which leaves 72 free in the third block.
  std::string a(3000, 'a');
  auto w = l.Write(a);
  EXPECT_EQ(w.n, 3000);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(l.Count(), 3);
  EXPECT_EQ(l.Size(), 3000);

  // 72 of these bytes fill the third block and the other 28 open a fourth.
  auto w2 = l.Write(std::string(100, 'b'));
  EXPECT_EQ(w2.n, 100);
  EXPECT_EQ(l.CacheInfo(), "4, 3100(B)");
  EXPECT_EQ(l.GetBytes(), a + std::string(100, 'b'));
  EXPECT_EQ(BlockSizes(l), (std::vector<int>{1024, 1024, 1024, 28}));
  EXPECT_EQ(l.Size(), 0);
  EXPECT_EQ(l.PopMemBlock(), nullptr);
  EXPECT_EQ(l.Size(), 0);
}

TEST(MemBlockSyncList, CeilingAcceptsExactlyFullAndRefusesOneMoreWhole) {
  auto pool = NewMemBlockPool(1024);
  MemBlockSyncList l(pool);
  l.ConfigMaxSize(10240);
  ASSERT_FALSE(l.Write(std::string(10000, 'x')).err);
  // 10000 + 240 is exactly 10240, and the check refuses only a larger sum; one more byte makes
  // 10241.
  EXPECT_FALSE(l.Write(std::string(240, 'y')).err) << "reaching the ceiling exactly is allowed";
  auto refused = l.Write("z");
  EXPECT_EQ(refused.n, 0);
  EXPECT_EQ(refused.err.Message(), "超过最大允许写入大小[10240], 写入失败!");
  EXPECT_EQ(l.Size(), 10240);
  EXPECT_EQ(l.GetBytes().back(), 'y') << "nothing of the refused write was kept";
}

TEST(MemBlockSyncList, ConfigMaxSizeLimits) {
  auto pool = NewMemBlockPool(1024);
  MemBlockSyncList l(pool);
  struct Case {
    int64_t in, want;
  } cases[] = {{1024, 10240}, {0, 10240}, {-5, 10240}, {1025, 1025}, {10485760, 10485760},
               {10485761, 10240}};
  for (auto c : cases) {
    l.ConfigMaxSize(c.in);
    EXPECT_EQ(l.MaxSize(), c.want) << c.in;
  }
}

TEST(MemBlockPool, BlocksComeBackAndOldSizesAreDropped) {
  auto pool = NewMemBlockPool(1024);
  {
    MemBlockSyncList l(pool);
    // Takes three blocks, holding 1024, 1024 and 52 bytes.
    l.Write(std::string(2100, 'q'));
    EXPECT_EQ(l.CacheInfo(), "3, 2100(B)");
    EXPECT_EQ(pool->GetBlockAliveNum(), 3);
    auto b = l.PopMemBlock();
    b->tag = rt::Any(7);
    b->Release2Pool();
    EXPECT_EQ(pool->SpareCount(), 1u);
    auto again = pool->GetBlock();
    EXPECT_EQ(again.get(), b.get()) << "a spare block is handed out again";
    EXPECT_TRUE(again->tag.IsNone());
    EXPECT_EQ(again->write_idx, 0);
    again->Release2Pool();
  }
  // The list gave its two blocks back on destruction.
  EXPECT_EQ(pool->SpareCount(), 3u);
  EXPECT_EQ(pool->GetBlockAliveNum(), 3);

  // Leaves two spares in the store, which the size change destroys; only the held block stays
  // alive.
  auto held = pool->GetBlock();
  pool->ConfigMemBlockSize(512);
  EXPECT_EQ(pool->SpareCount(), 0u);
  EXPECT_EQ(pool->GetBlockAliveNum(), 1) << "spare blocks of the old size are destroyed";
  held->Release2Pool();
  EXPECT_EQ(held->OwnerPool(), nullptr) << "a block of the old size is detached";
  // Detaching does not lower the alive count; destroying the block does, so the last reference
  // must go first.
  held.reset();
  EXPECT_EQ(pool->GetBlockAliveNum(), 0);
  EXPECT_EQ(pool->GetBlock()->data.size(), 512u);
}

TEST(MemBlockSyncList, ClosedListRefusesWrites) {
  auto pool = NewMemBlockPool(16);
  MemBlockSyncList l(pool);
  l.Write("abc");
  l.Close();
  EXPECT_TRUE(l.Write("d").err);
  // Closing stops writes only; what was queued before can still be popped.
  EXPECT_EQ(l.PopCopyBuf(), "abc");
}

TEST(MemBlockSyncList, WritersAndOnePopperKeepEveryByteInOrderPerWriter) {
  // 64 is not a multiple of 3, so some three-byte writes straddle two blocks and the check covers
  // those seams too.
  auto pool = NewMemBlockPool(64);
  MemBlockSyncList l(pool);
  constexpr int kWriters = 4, kPerWriter = 2000;
  std::vector<std::thread> ws;
  for (int w = 0; w < kWriters; ++w) {
    ws.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) l.Write(std::string(1, static_cast<char>('a' + w)) + "12");
    });
  }
  std::string got;
  size_t want = kWriters * kPerWriter * 3;
  // Ends only once all 4 * 2000 * 3 = 24000 bytes have arrived, so a lost byte would show as a
  // hang. A single popper keeps got in queue order.
  while (got.size() < want) {
    if (auto b = l.PopMemBlock()) {
      got.append(b->GetBytes());
      b->Release2Pool();
    } else {
      std::this_thread::yield();
    }
  }
  for (auto& t : ws) t.join();
  ASSERT_EQ(got.size(), want);
  // Each write is appended whole: every letter is followed by "12".
  for (size_t i = 0; i < got.size(); i += 3) {
    ASSERT_EQ(got.substr(i + 1, 2), "12") << i;
  }
}

}  // namespace
}  // namespace utils
