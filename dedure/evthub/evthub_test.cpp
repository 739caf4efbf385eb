/*
 * Checks callback order, counting and removal on single nodes, then sharing and release of nodes
 * through a hub. The threaded tests assert totals that hold for every interleaving, so they need
 * no timing assumptions.
 */
#include "dedure/evthub/evthub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace evthub {
namespace {

TEST(EvtNodeTest, ExecuteRunsInOrderAndStopsAtN) {
  EvtNode node("n");
  EXPECT_EQ(node.Execute(0), 0);
  std::vector<int> calls;
  for (int i = 1; i <= 3; ++i) {
    node.Add2Evt([&calls, i](const rt::Args& args) {
      calls.push_back(i);
      EXPECT_EQ(args, (rt::Args{"x", 7}));
      return true;
    });
  }
  EXPECT_EQ(node.Execute(0, "x", 7), 3);
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
  calls.clear();
  EXPECT_EQ(node.Execute(2, "x", 7), 2);
  EXPECT_EQ(calls, (std::vector<int>{1, 2})) << "stops before the third";
}

TEST(EvtNodeTest, ExecuteCountsOnlyAcceptingCallbacks) {
  EvtNode node("n");
  // Two of the four callbacks accept. A limit of 1 stops at the second callback, while a limit of
  // 5 is never reached, so all four run and the count is 2.
  for (bool accept : {false, true, false, true}) {
    node.Add2Evt([accept](const rt::Args&) { return accept; });
  }
  EXPECT_EQ(node.Execute(0), 2);
  EXPECT_EQ(node.Execute(1), 1);
  EXPECT_EQ(node.Execute(5), 2);
}

TEST(EvtNodeTest, RemoveKeepsOrderAndUnknownIdsChangeNothing) {
  EvtNode node("n");
  std::vector<int> calls;
  std::vector<int32_t> ids;
  for (int i = 1; i <= 3; ++i) {
    ids.push_back(node.Add2Evt([&calls, i](const rt::Args&) { return calls.push_back(i), true; }));
  }
  EXPECT_TRUE(node.RemoveEvt(ids[1]));
  EXPECT_FALSE(node.RemoveEvt(ids[1]));
  // Identifiers start at 1, so a negative one matches no callback.
  EXPECT_FALSE(node.RemoveEvt(-5));
  EXPECT_EQ(node.Size(), 2u);
  node.Execute(0);
  EXPECT_EQ(calls, (std::vector<int>{1, 3}));
}

TEST(EvtNodeTest, IdentifiersAreUniqueAcrossNodesAndThreads) {
  EvtNode a("a"), b("b");
  std::vector<std::vector<int32_t>> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Threads 1 and 3 add to a, 0 and 2 to b, so each node sees concurrent additions and ends
      // with 400 callbacks. Each thread writes only its own vector in got, which therefore needs
      // no lock.
      EvtNode& node = t % 2 ? a : b;
      for (int i = 0; i < 200; ++i) {
        got[static_cast<size_t>(t)].push_back(node.Add2Evt([](const rt::Args&) { return true; }));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<int32_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), 800u);
  EXPECT_GE(*all.begin(), 1);
  EXPECT_EQ(a.Execute(0) + b.Execute(0), 800);
}

TEST(EvtNodeTest, CallbacksMayChangeTheListWhileItRuns) {
  EvtNode node("n");
  int late_calls = 0;
  int32_t self = 0;
  // self is captured by reference because its identifier is known only once Add2Evt returns. The
  // callback can remove itself while running, as the snapshot being walked still holds it.
  self = node.Add2Evt([&](const rt::Args&) {
    node.RemoveEvt(self);
    node.Add2Evt([&](const rt::Args&) { return ++late_calls, true; });
    return true;
  });
  EXPECT_EQ(node.Execute(0), 1) << "changes take effect from the next call";
  EXPECT_EQ(late_calls, 0);
  // The second run sees only the callback added during the first, so the count is again 1.
  EXPECT_EQ(node.Execute(0), 1);
  EXPECT_EQ(late_calls, 1);
}

TEST(EvtNodeTest, ExecuteRacesChanges) {
  auto node = std::make_shared<EvtNode>("n");
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int i = 0; i < 2000; ++i) {
      int32_t id = node->Add2Evt([](const rt::Args&) { return true; });
      // Callbacks added at odd i are removed at once and those at even i stay, which leaves 1000
      // of the 2000.
      if (i % 2) node->RemoveEvt(id);
    }
    stop = true;
  });
  int32_t last = 0;
  while (!stop) {
    int32_t n = node->Execute(0);
    // Each published list holds every kept callback so far, plus at most the
    // one about to be removed.
    EXPECT_GE(n, last - 1);
    last = n;
  }
  // Joining first makes the final count exact, as no change can still be under way.
  changer.join();
  EXPECT_EQ(node->Execute(0), 1000);
}

TEST(EvtHubTest, NodesAreSharedByNameAndReleasedOnTheLastHolder) {
  EvtHub hub;
  EXPECT_EQ(hub.CheckGetEvtNode("row-proc", false), nullptr);
  EXPECT_EQ(hub.Size(), 0u) << "a lookup without create changes nothing";

  EvtNodePtr first = hub.CheckGetEvtNode("row-proc", true);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetId(), "row-proc");
  EXPECT_EQ(first->RefCount(), 1);
  first->Add2Evt([](const rt::Args&) { return true; });
  EvtNodePtr second = hub.CheckGetEvtNode("row-proc", false);
  EXPECT_EQ(second, first);
  EXPECT_EQ(first->RefCount(), 2);

  // The first release takes the count from 2 to 1 and the node stays; the next takes it to 0 and
  // removes it from the hub.
  EXPECT_FALSE(hub.ReleasesEvtNode("row-proc"));
  EXPECT_TRUE(hub.ReleasesEvtNode("row-proc"));
  EXPECT_FALSE(hub.ReleasesEvtNode("row-proc")) << "gone";
  EXPECT_FALSE(hub.ReleasesEvtNode("never"));
  EXPECT_EQ(hub.CheckGetEvtNode("row-proc", false), nullptr);

  EvtNodePtr fresh = hub.CheckGetEvtNode("row-proc", true);
  // first still keeps the old node alive, so the new one cannot reuse its address and the pointers
  // must differ.
  EXPECT_NE(fresh, first);
  EXPECT_EQ(fresh->Execute(0), 0) << "a new, empty node";
  EXPECT_EQ(fresh->RefCount(), 1);
}

TEST(EvtHubTest, ConcurrentGetAndReleaseLeaveNoNodeBehind) {
  EvtHub hub;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // Every get is paired with a release, so the count can touch 0 many times while other
        // threads take the node again. The local pointer keeps the node valid even after it has
        // left the hub.
        EvtNodePtr n = hub.CheckGetEvtNode("shared", true);
        n->Execute(0);
        hub.ReleasesEvtNode("shared");
      }
    });
  }
  for (auto& th : threads) th.join();
  // Whichever release comes last finds no holder left and removes the node, so the map must end
  // empty.
  EXPECT_EQ(hub.Size(), 0u);
  EXPECT_EQ(hub.CheckGetEvtNode("shared", false), nullptr);
}

TEST(EvtHubTest, DefaultHubIsOneObject) { EXPECT_EQ(&DefaultEvtHub(), &DefaultEvtHub()); }

}  // namespace
}  // namespace evthub
