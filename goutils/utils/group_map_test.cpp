/*
 * Tests ordering, filtering, list search and group creation of the group maps. Plain values check
 * the numeric and text rules, while Ranked objects bring their own order and search answer. The
 * last test also races threads on a key's first use, which should yield one shared group.
 */
#include "goutils/utils/group_map.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rt/fault.h"

namespace utils {
namespace {

// A value that orders itself by rank and passes a search equal to its tag.
class Ranked : public rt::Object, public ICompareLess, public ISearchVal {
 public:
  Ranked(int rank, std::string tag) : rank(rank), tag(std::move(tag)) {}
  // Claims to sort before anything that is not a Ranked, which lets the table below show the
  // negation when just the second operand offers an order.
  bool CompareLess(const rt::Any& other) const override {
    auto o = other.As<Ranked>();
    return o ? rank < o->rank : true;
  }
  bool SearchVal(const rt::Any& search) const override { return search == rt::Any(tag); }
  int rank;
  std::string tag;
};

TEST(GroupMapTest, CompareLessTriesCapabilityThenNumberThenText) {
  auto low = std::make_shared<Ranked>(1, "x");
  auto high = std::make_shared<Ranked>(2, "x");
  // An int32 is not among the kinds compared as numbers, so 3 and 10 meet as text and "3" is not
  // before "10". Unparsable "abc" counts as 0, and 3 < 0 is false.
  const struct {
    const char* name;
    rt::Any a, b;
    bool want;
  } cases[] = {
      {"int vs numeric text", 3, "10", true},
      {"texts compare as text", "3", "10", false},
      {"int64 vs int", rt::Any::I64(-5), 2, true},
      {"int vs unparsable text reads 0", 3, "abc", false},
      {"int32 falls to text", rt::Any::I32(3), rt::Any::I32(10), false},
      {"float64", 1.5, "2.25", true},
      {"float32 narrows the other", 0.1f, 0.1, false},
      {"first offers it", low, high, true},
      {"first offers it, reversed", high, low, false},
      {"only second offers it", 5, low, false},  // !low.CompareLess(5) = !true
      {"bools as text", false, true, true},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareLess(c.a, c.b), c.want) << c.name;
}

TEST(GroupMapTest, FilterAndSortKeepsSearchedValuesInOrder) {
  GSyncMapGroup g;
  EXPECT_EQ(SyncMapLength(g.storeMap), 0);
  EXPECT_TRUE(g.FilterAndSort(rt::Any()).empty());

  // Values are stored out of step with their keys, so the result 1, 2, 3 can come just from
  // sorting the values.
  g.Store("a", 3);
  g.Store("b", 1);
  g.Store("c", 2);
  EXPECT_EQ(g.FilterAndSort(rt::Any()), (rt::List{1, 2, 3}));
  // Values without SearchVal pass any search.
  EXPECT_EQ(g.FilterAndSort("zzz"), (rt::List{1, 2, 3}));

  GSyncMapGroup objs;
  auto r1 = std::make_shared<Ranked>(1, "keep");
  auto r2 = std::make_shared<Ranked>(2, "drop");
  auto r3 = std::make_shared<Ranked>(3, "keep");
  // Stored as ranks 3, 1, 2; searching "keep" drops rank 2 and the sort puts r1 before r3.
  objs.Store(1, r3);
  objs.Store(2, r1);
  objs.Store(3, r2);
  EXPECT_EQ(objs.FilterAndSort("keep"), (rt::List{r1, r3}));
  EXPECT_EQ(objs.FilterAndSort(rt::Any()), (rt::List{r1, r2, r3}));
}

TEST(GroupMapTest, FilterAndSortRangeStopsAfterFirstFalse) {
  GSyncMapGroup g;
  // Stores 10, 9, 8, 7, 6, which sort to 6 through 10, so index 0 must bring 6 and index 1 must
  // bring 7.
  for (int i = 0; i < 5; ++i) g.Store(i, 10 - i);
  std::vector<std::pair<int64_t, rt::Any>> calls;
  g.FilterAndSortRange(rt::Any(), [&](int64_t i, const rt::Any& v) {
    calls.emplace_back(i, v);
    // True at index 0 and false at index 1: the second call is still recorded, the third is not
    // made.
    return i < 1;
  });
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::pair<int64_t, rt::Any>{0, 6}));
  EXPECT_EQ(calls[1], (std::pair<int64_t, rt::Any>{1, 7}));
}

TEST(GroupMapTest, SliceIndexUsesDeepEquality) {
  // In the "kind matters" row the int32 1 at position 0 is passed over, and the plain int 1 at
  // position 1 matches.
  const struct {
    const char* name;
    rt::List list;
    rt::Any v;
    int64_t want;
  } cases[] = {
      {"first of duplicates", {"a", "b", "b"}, "b", 1},
      {"empty list", {}, "a", -1},
      {"texts vs number", {"1", "2"}, 1, -1},
      {"kind matters", {rt::Any::I32(1), 1}, 1, 1},
      {"nested list", {rt::List{1, 2}, rt::List{1, 3}}, rt::List{1, 3}, 1},
      {"map", {rt::Map{{"k", 1}}}, rt::Map{{"k", 1}}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(SliceIndex(c.list, c.v), c.want) << c.name;
}

TEST(GroupMapTest, CheckGetGroupMakesOneGroupPerKey) {
  GSyncMap gm;
  auto a = gm.CheckGetGroup("plugs");
  ASSERT_NE(a, nullptr);
  a->Store("x", 1);
  EXPECT_EQ(gm.CheckGetGroup("plugs"), a);
  EXPECT_NE(gm.CheckGetGroup("other"), a);

  // Racing first uses all get the stored group.
  for (int round = 0; round < 20; ++round) {
    // A key can be raced just once, on its first use, so each round takes a new one.
    std::string key = "race" + std::to_string(round);
    std::vector<GSyncMapGroupPtr> got(4);
    std::vector<std::thread> threads;
    // Each thread writes its own slot, and t is captured by value because the loop changes it; the
    // slots are read after the joins.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { got[t] = gm.CheckGetGroup(key); });
    for (auto& th : threads) th.join();
    for (int t = 1; t < 4; ++t) EXPECT_EQ(got[t], got[0]);
  }

  // Writes past CheckGetGroup straight into the map, the way to get a non-group under a key.
  gm.storeMap.Store("bad", 1);
  EXPECT_THROW(gm.CheckGetGroup("bad"), rt::Fault);

  EXPECT_EQ(&DefaultGSyncMap(), &DefaultGSyncMap());
}

}  // namespace
}  // namespace utils
