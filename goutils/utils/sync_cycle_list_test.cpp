/*
 * Checks trimming, walking, removal and time stamps through the public methods, then lets four
 * threads push at once. Firsts reduces a list to the first value of each entry, so an expected
 * state reads as a short list. Several tests push rising integers, which makes a lost or misplaced
 * entry easy to see.
 */
#include "goutils/utils/sync_cycle_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <thread>
#include <vector>

namespace utils {
namespace {

// The first value of each entry, in walk order.
rt::List Firsts(const SyncCycleList& l, bool desc = false) {
  rt::List out;
  auto take = [&](const rt::Args& e) {
    // An entry without values still takes a place in the result, as an empty value.
    out.push_back(e.empty() ? rt::Any() : e.front());
    return true;
  };
  desc ? l.RangeDesc(take) : l.Range(take);
  return out;
}

TEST(SyncCycleListTest, MaximumKeepsTheNewestAndReportsTheRemoved) {
  SyncCycleList l(3);
  std::vector<rt::Args> removed;
  l.OnRemoveEvent = [&](const rt::Args& e) { removed.push_back(e); };
  // Pushes 4 and 5 each exceed the maximum by one, so 1 and then 2 are removed and reported.
  for (int i = 1; i <= 5; ++i) l.Push(i);
  EXPECT_EQ(l.Count(), 3);
  EXPECT_EQ(Firsts(l), (rt::List{3, 4, 5}));
  EXPECT_EQ(Firsts(l, true), (rt::List{5, 4, 3}));
  EXPECT_EQ(removed, (std::vector<rt::Args>{{1}, {2}}));
}

TEST(SyncCycleListTest, NoMaximumKeepsAllAndLoweringTrimsAtTheNextPush) {
  for (int32_t max : {0, -1}) {
    SyncCycleList l(max);
    for (int i = 1; i <= 5; ++i) l.Push(i);
    EXPECT_EQ(l.Count(), 5) << max;
  }
  SyncCycleList l(0);
  for (int i = 1; i <= 5; ++i) l.Push(i);
  EXPECT_EQ(&l.ConfigMaxSize(2), &l);
  EXPECT_EQ(l.Count(), 5) << "nothing is dropped at once";
  // The count reaches 6 against a maximum of 2, so this single push removes four entries.
  l.Push(6);
  EXPECT_EQ(Firsts(l), (rt::List{5, 6}));
}

TEST(SyncCycleListTest, WalksCountCallsAndStopAfterFalse) {
  SyncCycleList l;
  int calls = 0;
  EXPECT_EQ(l.RangeDesc([&](const rt::Args&) { return ++calls, true; }), 0);
  EXPECT_EQ(calls, 0);

  for (int i = 1; i <= 4; ++i) l.Push(i);
  // The call that answers false is counted: 1 passes and 2 stops the walk, giving 2. Newest first,
  // 4 stops it at once, giving 1.
  EXPECT_EQ(l.Range([&](const rt::Args& e) { return e.front() != rt::Any(2); }), 2);
  EXPECT_EQ(l.RangeDesc([&](const rt::Args& e) { return e.front() != rt::Any(4); }), 1);
}

TEST(SyncCycleListTest, WalkSeesASnapshotWhileTheCallbackChangesTheList) {
  SyncCycleList l;
  for (int i = 1; i <= 3; ++i) l.Push(i);
  rt::List seen;
  // Each call drops the oldest entry and pushes the walked value plus 10. The list becomes 2, 3,
  // 11, then 3, 11, 12, then 11, 12, 13, while the walk still sees 1, 2, 3.
  l.Range([&](const rt::Args& e) {
    seen.push_back(e.front());
    l.RemoveFirst();
    l.Push(10 + e.front().AsInt());
    return true;
  });
  EXPECT_EQ(seen, (rt::List{1, 2, 3}));
  EXPECT_EQ(Firsts(l), (rt::List{11, 12, 13}));
}

TEST(SyncCycleListTest, PeekRemoveAndClear) {
  SyncCycleList l;
  EXPECT_FALSE(l.PeekFirst().ok);
  EXPECT_FALSE(l.RemoveFirst().ok);
  EXPECT_EQ(l.Clear(), 0);

  l.Push("a", 1);
  l.Push();  // an entry without values
  l.Push("c");
  l.Push("d");
  CycleEntry first = l.PeekFirst();
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.args, (rt::Args{"a", 1}));
  EXPECT_EQ(l.Count(), 4);

  std::vector<size_t> sizes;
  l.Range([&](const rt::Args& e) { return sizes.push_back(e.size()), true; });
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 0, 1, 1}));

  EXPECT_EQ(l.RemoveFirst().args, (rt::Args{"a", 1}));
  EXPECT_EQ(l.Clear(), 3);
  EXPECT_EQ(l.Count(), 0);
}

TEST(SyncCycleListTest, LogMsgStampsTheLocalTime) {
  // The zone stays set for the rest of the process. The pattern below checks the form of the
  // stamp, not its hour.
  setenv("TZ", "CST-8", 1);
  tzset();
  SyncCycleList l(10);
  l.LogMsg("started %s", "x");
  l.LogMsg("100%");
  rt::List texts = Firsts(l);
  ASSERT_EQ(texts.size(), 2u);
  const std::regex stamp(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\]started x)");
  EXPECT_TRUE(std::regex_match(texts[0].AsText(), stamp)) << texts[0].AsText();
  EXPECT_NE(texts[1].AsText().find("]100%!(NOVERB)"), std::string::npos) << texts[1].AsText();
}

TEST(SyncCycleListTest, ConcurrentPushesEndAtOrBelowTheMaximum) {
  SyncCycleList l(16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&l, t] {
      for (int i = 0; i < 2000; ++i) {
        l.Push(t, i);
        l.RangeDesc([](const rt::Args&) { return false; });
      }
    });
  }
  for (auto& th : threads) th.join();
  // Two threads may both see 17 entries and each remove one, leaving 15, so the test checks bounds
  // instead of exactly 16.
  EXPECT_LE(l.Count(), 16);
  EXPECT_GE(l.Count(), 1);
  EXPECT_EQ(l.Count(), static_cast<int32_t>(Firsts(l).size()));
}

}  // namespace
}  // namespace utils
