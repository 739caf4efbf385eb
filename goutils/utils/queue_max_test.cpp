/*
 * Checks QueueMax by what it returns, where its cursor stands and what it reports on removal. The
 * fixture owns one queue whose OnRemoveFunc appends to a list, so a test can compare the items
 * that left with those PeekAll still shows. Where no such record is needed, a test builds a local
 * queue instead.
 */
#include "goutils/utils/queue_max.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "rt/fmt.h"

namespace utils {
namespace {

// A queue that records every item OnRemoveFunc is told of.
class QueueMaxTest : public testing::Test {
 protected:
  // Replaces the fixture's queue, so a reference from an earlier call dangles; removed_ is not
  // cleared.
  QueueMax& Make(int64_t bound) {
    q_ = std::make_unique<QueueMax>(bound);
    q_->OnRemoveFunc = [this](QueueMax& q, const rt::Any& item) {
      EXPECT_EQ(&q, q_.get());
      removed_.push_back(item);
    };
    return *q_;
  }
  static void PushAll(QueueMax& q, const rt::List& items) {
    for (const rt::Any& v : items) q.Push(v);
  }

  // Destroyed after removed_, which relies on ~QueueMax not calling OnRemoveFunc.
  std::unique_ptr<QueueMax> q_;
  rt::List removed_;
};

TEST_F(QueueMaxTest, PushDropsTheOldestWhenFullAndPopTellsOfItsItem) {
  QueueMax& q = Make(2);
  PushAll(q, {"a", "b", "c"});
  EXPECT_EQ(q.PeekAll(), (rt::List{"b", "c"}));
  EXPECT_EQ(removed_, rt::List{"a"});

  QueueItem it = q.Pop();
  EXPECT_TRUE(it.ok);
  EXPECT_EQ(it.item, rt::Any("b"));
  EXPECT_EQ(removed_, (rt::List{"a", "b"}));
  EXPECT_EQ(q.Count(), 1);

  q.Pop();
  // The pop above took "c"; clearing the record leaves it to show only what the empty pop reports.
  removed_.clear();
  QueueItem none = q.Pop();
  EXPECT_FALSE(none.ok);
  EXPECT_TRUE(none.item.IsNone());
  EXPECT_TRUE(removed_.empty()) << "an empty pop tells nobody";
}

TEST_F(QueueMaxTest, BoundZeroKeepsTheNewestAndNegativeBoundKeepsAll) {
  QueueMax& zero = Make(0);
  // Bound 0 still lets one item in: when "b" comes, the count of 1 is not below 0, so "a" is
  // dropped and "b" appended.
  PushAll(zero, {"a", "b"});
  EXPECT_EQ(zero.PeekAll(), rt::List{"b"});

  QueueMax unbounded(-1);
  for (int i = 0; i < 100; ++i) unbounded.Push(i);
  EXPECT_EQ(unbounded.Count(), 100);
  EXPECT_EQ(unbounded.GetMaxQueueSize(), -1);
}

TEST_F(QueueMaxTest, LoweringTheBoundDropsOneItemPerPush) {
  QueueMax& q = Make(5);
  PushAll(q, {1, 2, 3, 4, 5});
  EXPECT_EQ(&q.ConfigMaxQueueSize(2), &q);
  EXPECT_EQ(q.Count(), 5) << "nothing is dropped at once";
  // 5 items against a bound of 2: the push drops 1 and adds 6, so the count stays at 5.
  q.Push(6);
  EXPECT_EQ(q.PeekAll(), (rt::List{2, 3, 4, 5, 6}));
  EXPECT_EQ(removed_, rt::List{1});
}

TEST_F(QueueMaxTest, CursorWalksFromTheNewestBack) {
  QueueMax& q = Make(-1);
  EXPECT_FALSE(q.Peek().ok);
  EXPECT_EQ(q.dlist().Cursor(), q.dlist().Head());
  EXPECT_TRUE(q.FetchLast().IsNone());
  EXPECT_EQ(q.dlist().Cursor(), q.dlist().Tail());

  PushAll(q, {"a", "b", "c"});
  rt::List seen{q.FetchLast()};
  for (rt::Any v = q.FetchPre(); !v.IsNone(); v = q.FetchPre()) seen.push_back(v);
  EXPECT_EQ(seen, (rt::List{"c", "b", "a"}));
  EXPECT_EQ(q.dlist().Cursor(), q.dlist().Head());
  EXPECT_TRUE(q.FetchPre().IsNone());

  QueueItem oldest = q.Peek();
  EXPECT_EQ(oldest.item, rt::Any("a"));
  EXPECT_EQ(q.dlist().Cursor()->Value, rt::Any("a"));
}

TEST_F(QueueMaxTest, PeekAllLeavesTheQueueAndRangeRemovesFlaggedItems) {
  QueueMax& q = Make(-1);
  EXPECT_TRUE(q.PeekAll().empty());
  PushAll(q, {"a", "b", "c"});
  EXPECT_EQ(q.PeekLast(), (rt::List{"a", "b", "c"}));
  EXPECT_EQ(q.Count(), 3);
  EXPECT_TRUE(removed_.empty());

  q.Range([](int32_t, const rt::Any& item, bool& remove) {
    remove = item == rt::Any("b");
    return true;
  });
  EXPECT_EQ(q.PeekAll(), (rt::List{"a", "c"}));
  EXPECT_EQ(removed_, rt::List{"b"});
  EXPECT_EQ(q.Count(), 2);
}

TEST_F(QueueMaxTest, CheckMatchNComparesTheNewestPairs) {
  struct Case {
    rt::List items;
    int32_t n;
    bool want;
    int want_calls;
  };
  // n items make at most n - 1 calls. For x b b b, n = 3 compares two equal pairs, while n = 4
  // reaches (x, b) on its third call and fails there.
  const std::vector<Case> cases = {
      {{"x", "b", "b", "b"}, 3, true, 2},  {{"a", "a", "b"}, 3, false, 1},
      {{"a", "a", "b"}, 1, false, 0},      {{"a", "a", "b"}, 4, false, 0},
      {{"x", "b", "b", "b"}, 4, false, 3},
  };
  for (const Case& c : cases) {
    QueueMax q(-1);
    PushAll(q, c.items);
    int calls = 0;
    bool got = q.CheckMatchN(c.n, [&](const rt::Any& older, const rt::Any& newer) {
      ++calls;
      return older == newer;
    });
    EXPECT_EQ(got, c.want) << rt::ToString(c.items) << " n=" << c.n;
    EXPECT_EQ(calls, c.want_calls) << rt::ToString(c.items) << " n=" << c.n;
  }
}

TEST_F(QueueMaxTest, NodesComeFromAndReturnToThePool) {
  QueueMax& q = Make(1);
  q.Push(1);
  EXPECT_EQ(q.dlist().First()->poolflag(), DLinkNode::kInUse);
  // With 3 spare nodes the push takes one and gives one back, leaving 3. With none spare it needs
  // a new node, and the dropped one makes the pool 1; that result requires taking the node before
  // dropping the old one.
  size_t spare = internal::PooledNodeCountForTest();
  q.Push(2);  // takes a node, drops one
  EXPECT_EQ(internal::PooledNodeCountForTest(), spare == 0 ? 1u : spare);
}

}  // namespace
}  // namespace utils
