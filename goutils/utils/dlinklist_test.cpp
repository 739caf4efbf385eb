/*
 * Pins down the behaviour of the doubly linked list and its node pool as seen through the names in
 * utils. The list tests follow nodes through insertion, cursor walks, callback walks and removal,
 * checking links and sentinels on the way. The pool tests follow a node's poolflag from direct or
 * in use to returned, and compare spare counts before and after. Pool state is shared by the whole
 * process, so those tests measure changes in the count and do not expect fixed totals.
 */
#include "goutils/utils/dlinklist.h"

#include <gtest/gtest.h>

#include "dedure/dlinklist.h"
#include "rt/fault.h"

namespace utils {
namespace {

// Each int becomes an rt::Any, so the result compares directly with what List() returns.
rt::List Ints(std::initializer_list<int> v) {
  rt::List out;
  for (int i : v) out.emplace_back(i);
  return out;
}

// A list holding nodes a, b, c (values "a", "b", "c").
class ThreeNodes : public testing::Test {
 protected:
  // The member initialisers have already made a, b and c when this runs. The list shares the nodes
  // with the fixture, so tests can compare returned pointers by identity.
  void SetUp() override {
    for (const DLinkNodePtr& n : {a, b, c}) l.Append(n);
  }
  DLinklist l;
  DLinkNodePtr a = std::make_shared<DLinkNode>(rt::Any("a"));
  DLinkNodePtr b = std::make_shared<DLinkNode>(rt::Any("b"));
  DLinkNodePtr c = std::make_shared<DLinkNode>(rt::Any("c"));
};

TEST(DLinklistTest, NewListIsEmptyAndItsCursorStaysOnTheSentinels) {
  DLinklist l;
  EXPECT_EQ(l.Count(), 0);
  EXPECT_EQ(l.First(), nullptr);
  EXPECT_TRUE(l.List().empty());
  EXPECT_TRUE(l.Nodes().empty());
  EXPECT_EQ(l.Cursor(), l.Head());
  // The sentinels are real nodes with values and tags of their own, yet the count and the listings
  // above leave them out.
  EXPECT_EQ(l.Head()->Value, rt::Any("fixHead"));
  EXPECT_EQ(l.Head()->tag(), 255);
  EXPECT_EQ(l.Tail()->Value, rt::Any("fixTail"));
  EXPECT_EQ(l.Tail()->tag(), 254);
  EXPECT_EQ(l.Head()->Next(), l.Tail());

  int calls = 0;
  // The comma expression counts the call and then answers true, so a visit to a sentinel would
  // show in both the answer and calls.
  EXPECT_EQ(l.Range([&](const rt::Any&) { return ++calls, true; }), 0);
  EXPECT_EQ(l.RangeEx([&](int32_t, const rt::Any&, bool&) { return ++calls, true; }), 0);
  EXPECT_EQ(calls, 0);

  // With no elements, one step takes the cursor straight from the head sentinel to the tail
  // sentinel, and the null answer marks the end.
  EXPECT_EQ(l.FetchNext(), nullptr);
  EXPECT_EQ(l.Cursor(), l.Tail());
  EXPECT_EQ(l.FetchPre(), nullptr);
  EXPECT_EQ(l.Cursor(), l.Head());
  EXPECT_EQ(l.SeekLast(), nullptr);
  EXPECT_EQ(l.Cursor(), l.Tail());
  EXPECT_EQ(l.SeekFirst(), nullptr);
  EXPECT_EQ(l.Cursor(), l.Head());
  EXPECT_EQ(l.RemoveFirst(), nullptr);
  EXPECT_EQ(l.RemoveLast(), nullptr);
}

TEST(DLinklistTest, InsertAppendAndEndRemovalsKeepOrderAndLinks) {
  DLinklist l;
  l.AppendValue(2);
  l.AppendValue(3);
  auto one = std::make_shared<DLinkNode>(rt::Any(1));
  // Putting 1 in front of 2 and 3 gives 1, 2, 3, and the node's predecessor is then the head
  // sentinel.
  l.InsertToFirst(one);
  EXPECT_EQ(l.List(), Ints({1, 2, 3}));
  EXPECT_EQ(l.Count(), 3);
  EXPECT_EQ(one->owner(), &l);
  EXPECT_EQ(one->Pre(), l.Head());
  EXPECT_EQ(l.Nodes().back()->Next(), l.Tail());
  EXPECT_EQ(l.Nodes().back()->poolflag(), DLinkNode::kDirect);
  EXPECT_EQ(l.Cursor(), l.Head()) << "insertions leave the cursor alone";

  DLinkNodePtr first = l.RemoveFirst();
  EXPECT_EQ(first, one);
  EXPECT_EQ(first->Value, rt::Any(1)) << "a removed node keeps its value";
  EXPECT_FALSE(first->linked());
  EXPECT_EQ(first->Next(), nullptr);
  EXPECT_EQ(first->owner(), &l) << "removal leaves the owner";
  DLinkNodePtr last = l.RemoveLast();
  EXPECT_EQ(last->Value, rt::Any(3));
  EXPECT_EQ(l.List(), Ints({2}));
  // With only 2 left, two steps from either sentinel must reach the other, which proves the links
  // in both directions.
  EXPECT_EQ(l.Head()->Next()->Next(), l.Tail());
  EXPECT_EQ(l.Tail()->Pre()->Pre(), l.Head());

  // A removed node can be linked again, here at the front.
  l.InsertToFirst(last);
  EXPECT_EQ(l.List(), Ints({3, 2}));
}

TEST(DLinklistTest, InsertingALinkedNodeOrASentinelFaults) {
  DLinklist l, other;
  auto n = std::make_shared<DLinkNode>(rt::Any(1));
  l.Append(n);
  EXPECT_THROW(other.Append(n), rt::Fault);
  EXPECT_THROW(l.InsertToFirst(n), rt::Fault);
  EXPECT_THROW(other.Append(l.Head()), rt::Fault);
  EXPECT_THROW(other.Append(nullptr), rt::Fault);
  // A refused insertion must leave both lists as they were: n stays in l and nothing reaches
  // other.
  EXPECT_EQ(l.Count(), 1);
  EXPECT_EQ(other.Count(), 0);
}

TEST_F(ThreeNodes, RemoveRefusesNodesItDoesNotHold) {
  DLinklist other;
  auto foreign = std::make_shared<DLinkNode>(rt::Any("x"));
  other.Append(foreign);

  EXPECT_TRUE(l.Remove(b));
  EXPECT_FALSE(l.Remove(b)) << "already removed";
  // Being linked is not enough: the node must belong to the list asked to remove it.
  EXPECT_FALSE(l.Remove(foreign)) << "node of another list";
  EXPECT_FALSE(l.Remove(l.Head()));
  EXPECT_FALSE(l.Remove(l.Tail()));
  EXPECT_FALSE(l.Remove(other.Head()));
  EXPECT_FALSE(l.Remove(nullptr));
  EXPECT_EQ(l.List(), (rt::List{"a", "c"}));
  EXPECT_EQ(other.Count(), 1);
  EXPECT_TRUE(foreign->linked());
}

TEST_F(ThreeNodes, RemovingTheCursorNodeMovesTheCursorToItsSuccessor) {
  EXPECT_EQ(l.SeekFirst(), a);
  EXPECT_EQ(l.FetchNext(), b);
  EXPECT_TRUE(l.Remove(b));
  // The cursor already stands on c, so the next FetchNext steps past it. A walk that removes its
  // current node has to look at Cursor() first, or it misses the successor.
  EXPECT_EQ(l.Cursor(), c);
  EXPECT_EQ(l.FetchNext(), nullptr) << "c is last";
  EXPECT_EQ(l.Cursor(), l.Tail());

  EXPECT_EQ(l.SeekLast(), c);
  EXPECT_TRUE(l.Remove(c));
  EXPECT_EQ(l.Cursor(), l.Tail());
  // b and c are gone, so one step back from the tail sentinel lands on a.
  EXPECT_EQ(l.FetchPre(), a);
  EXPECT_EQ(l.RemoveFirst(), a);
  EXPECT_EQ(l.Cursor(), l.Tail()) << "RemoveFirst of the cursor node moves it on too";
}

TEST_F(ThreeNodes, CursorWalksBothWays) {
  std::vector<DLinkNodePtr> seen;
  // The position lives in the list itself, so a second cursor walk started inside this loop would
  // disturb it.
  for (auto n = l.SeekFirst(); n; n = l.FetchNext()) seen.push_back(n);
  EXPECT_EQ(seen, (std::vector<DLinkNodePtr>{a, b, c}));
  EXPECT_EQ(l.Cursor(), l.Tail());
  EXPECT_EQ(l.FetchPre(), c);
  EXPECT_EQ(l.FetchPre(), b);
  EXPECT_EQ(l.FetchPre(), a);
  EXPECT_EQ(l.FetchPre(), nullptr);
  EXPECT_EQ(l.Cursor(), l.Head());
  EXPECT_EQ(l.FetchNext(), a) << "from the head sentinel the walk starts at the first node";

  DLinklist fresh;
  fresh.AppendValue(7);
  // A new list's cursor rests on the head sentinel, so the first FetchNext yields the first node
  // without SeekFirst.
  EXPECT_EQ(fresh.FetchNext()->Value, rt::Any(7));
}

TEST(DLinklistTest, RangeVisitsEveryNodeAndCountsTrueAnswers) {
  DLinklist l;
  for (int i : {1, 2, 3}) l.AppendValue(i);
  rt::List seen;
  // The callback's answer is only counted and does not stop the walk: 2 alone gives true, so n is
  // 1 although three values are seen.
  int32_t n = l.Range([&](const rt::Any& v) {
    seen.push_back(v);
    return v == rt::Any(2);
  });
  EXPECT_EQ(n, 1);
  EXPECT_EQ(seen, Ints({1, 2, 3}));
}

TEST_F(ThreeNodes, RangeExRemovesFlaggedNodesAndStopsOnFalse) {
  std::vector<int32_t> indexes;
  std::vector<DLinkNodePtr> removed;
  int32_t n = l.RangeEx(
      [&](int32_t i, const rt::Any& v, bool& remove) {
        indexes.push_back(i);
        if (v == rt::Any("b")) {
          remove = true;
          // Stopping does not cancel the removal flagged just before: b still leaves the list and
          // reaches the removal callback, while c is not visited.
          return false;
        }
        return true;
      },
      [&](const DLinkNodePtr& node) { removed.push_back(node); });
  EXPECT_EQ(n, 1);
  EXPECT_EQ(indexes, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(removed, std::vector<DLinkNodePtr>{b});
  EXPECT_EQ(l.List(), (rt::List{"a", "c"}));
}

TEST_F(ThreeNodes, RangeExToTheEndAnswersTheNodeCount) {
  // Removing every other node while walking, without a removal callback.
  int32_t n = l.RangeEx([](int32_t i, const rt::Any&, bool& remove) {
    // The index counts visited nodes and does not shift after a removal: a at 0 and c at 2 go, b
    // at 1 stays.
    remove = i % 2 == 0;
    return true;
  });
  // Removed nodes are included in the answer, so it is 3 although one node remains.
  EXPECT_EQ(n, 3);
  EXPECT_EQ(l.List(), rt::List{"b"});
  EXPECT_EQ(l.Count(), 1);
}

TEST(DLinkNodePoolTest, OnlyPooledNodesInUseReturnAndNeverTwice) {
  DLinkNodePtr pooled = TakePooledNode(rt::Any(5));
  EXPECT_EQ(pooled->poolflag(), DLinkNode::kInUse);
  EXPECT_EQ(pooled->Value, rt::Any(5));
  size_t before = internal::PooledNodeCountForTest();

  auto direct = std::make_shared<DLinkNode>(rt::Any(1));
  EXPECT_FALSE(RecyclePooledNode(direct));
  EXPECT_EQ(direct->poolflag(), DLinkNode::kDirect);

  DLinklist l;
  l.Append(pooled);
  EXPECT_FALSE(RecyclePooledNode(pooled)) << "a linked node stays out of the pool";
  // The node has to be unlinked before the pool accepts it.
  l.Remove(pooled);

  EXPECT_TRUE(RecyclePooledNode(pooled));
  EXPECT_TRUE(pooled->Value.IsNone());
  EXPECT_EQ(pooled->poolflag(), DLinkNode::kInPool);
  EXPECT_FALSE(RecyclePooledNode(pooled)) << "already returned";
  // An upper bound only, because a full pool lets the returned node go and the count then stays
  // the same.
  EXPECT_LE(internal::PooledNodeCountForTest(), before + 1);
}

TEST(DLinkNodePoolTest, Release2PoolOnlyTakesNodesInUseAndOnlyOnce) {
  auto direct = std::make_shared<DLinkNode>(rt::Any("v"));
  direct->release2Pool();
  EXPECT_EQ(direct->poolflag(), DLinkNode::kDirect);
  EXPECT_EQ(direct->Value, rt::Any("v")) << "a node made directly keeps its value";

  DLinkNodePtr pooled = TakePooledNode(rt::Any(5));
  DLinklist l;
  l.Append(pooled);
  pooled->release2Pool();
  EXPECT_EQ(pooled->poolflag(), DLinkNode::kInUse) << "a linked node stays out of the pool";
  l.Remove(pooled);

  size_t before = internal::PooledNodeCountForTest();
  pooled->release2Pool();
  EXPECT_EQ(pooled->poolflag(), DLinkNode::kInPool);
  EXPECT_TRUE(pooled->Value.IsNone());
  EXPECT_EQ(internal::PooledNodeCountForTest(), before + 1);
  pooled->release2Pool();
  EXPECT_EQ(internal::PooledNodeCountForTest(), before + 1) << "the second call adds nothing";
  // The test still holds pooled, so an equal pointer means the node was reused and not that a new
  // one got the same address.
  EXPECT_EQ(TakePooledNode(rt::Any(6)), pooled) << "the pool hands the node out again";
}

TEST(DLinkNodePoolTest, PoolIsSeparateFromTheBaseRuntimePool) {
  // Recycling a node of either package grows only that package's pool.
  DLinkNodePtr u = TakePooledNode(rt::Any(1));
  dedure::DLinkNodePtr d = dedure::TakePooledNode(rt::Any(2));
  // Both counts are read after the two takes, since taking a node can itself lower a pool's spare
  // count.
  size_t mine = internal::PooledNodeCountForTest();
  size_t theirs = dedure::internal::PooledNodeCountForTest();
  EXPECT_TRUE(RecyclePooledNode(u));
  EXPECT_EQ(internal::PooledNodeCountForTest(), mine + 1);
  EXPECT_EQ(dedure::internal::PooledNodeCountForTest(), theirs);
  EXPECT_TRUE(dedure::RecyclePooledNode(d));
  EXPECT_EQ(internal::PooledNodeCountForTest(), mine + 1);
  EXPECT_EQ(dedure::internal::PooledNodeCountForTest(), theirs + 1);
}

TEST(DLinklistTest, LongListIsDestroyedWithoutRecursion) {
  auto l = std::make_unique<DLinklist>();
  // If freeing one node freed the next in turn, a chain this long would nest about a million
  // destructor calls and could exhaust the stack.
  for (int i = 0; i < 1'000'000; ++i) l->AppendValue(i);
  DLinkNodePtr kept = l->First();
  l.reset();
  // Destroying the list also unlinks a node that someone else still holds, and the node keeps its
  // value.
  EXPECT_FALSE(kept->linked());
  EXPECT_EQ(kept->Value, rt::Any(0));
}

}  // namespace
}  // namespace utils
