/*
 * Checks which objects a FreeList reuses, makes or destroys, by counting live instances and maker
 * calls. Both tests read the same static counter, so the first must bring it back to zero for the
 * second to compare it with its own list.
 */
#include "dedure/free_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace dedure {
namespace {

struct Counted {
  static inline std::atomic<int> alive{0};
  Counted() { alive.fetch_add(1); }
  ~Counted() { alive.fetch_sub(1); }
  int value = 0;
};

TEST(FreeListTest, ReusesSparesUpToItsBoundAndDestroysTheRest) {
  int made = 0;
  {
    FreeList<Counted> list(
        [&] {
          ++made;
          return std::make_unique<Counted>();
        },
        2);
    auto a = list.Get();
    auto b = list.Get();
    auto c = list.Get();
    EXPECT_EQ(made, 3);
    Counted* pa = a.get();
    a->value = 7;  // handed back as put: clearing is the caller's job
    list.Put(std::move(a));
    list.Put(std::move(b));
    list.Put(std::move(c));  // beyond the bound: destroyed at once
    list.Put(nullptr);
    EXPECT_EQ(list.SpareCount(), 2u);
    EXPECT_EQ(Counted::alive.load(), 2);
    // Spares come back last in, first out: the list holds a then b, so this call returns b and the
    // next one a.
    auto again = list.Get();
    auto first = list.Get();
    EXPECT_EQ(first.get(), pa);
    EXPECT_EQ(first->value, 7);
    EXPECT_EQ(made, 3);
    list.Put(std::move(again));
  }
  EXPECT_EQ(Counted::alive.load(), 0);
}

TEST(FreeListTest, ThreadsShareOneList) {
  FreeList<Counted> list({}, 8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        auto obj = list.Get();
        obj->value = i;
        list.Put(std::move(obj));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each thread holds one object at a time and a new one is made only when no spare is left, so
  // four threads never need more than four, well within the bound of 8.
  EXPECT_LE(list.SpareCount(), 4u);
  EXPECT_EQ(static_cast<size_t>(Counted::alive.load()), list.SpareCount());
}

}  // namespace
}  // namespace dedure
