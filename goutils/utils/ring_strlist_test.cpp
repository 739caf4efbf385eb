#include "goutils/utils/ring_strlist.h"

#include <gtest/gtest.h>

#include "rt/fault.h"

namespace utils {
namespace {

// A ring of 3 slots after writing "a", "b", "c", "d": slots d, b, c, write
// index 1, ring order b, c, d.
class RingOfThree : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* s : {"a", "b", "c", "d"}) r.WriteVal(s);
  }
  RingStrlist r{3};
};

TEST(RingStrlistTest, NewRingIsEmptySlots) {
  RingStrlist r(3);
  EXPECT_EQ(r.SlotN(), 3);
  EXPECT_EQ(r.Join(","), ",,");
  EXPECT_EQ(r.GetLastWriteIdx(), 2);
  r.WriteVal("a");
  EXPECT_EQ(r.Join(","), ",,a");
  EXPECT_EQ(r.IndexLastWrite("a"), 0);
}

TEST(RingStrlistTest, RingsWithoutSlotsAndNegativeIndexesFault) {
  EXPECT_THROW(RingStrlist(0), rt::Fault);
  RingStrlist r(2);
  EXPECT_THROW(r.MoveWriteIdx(-1), rt::Fault);
  r.MoveWriteIdx(5);
  EXPECT_EQ(r.WriteIdx(), 1);
}

TEST_F(RingOfThree, WritesWrapAndOverwriteTheOldest) {
  EXPECT_EQ(r.Slots(), (std::vector<std::string>{"d", "b", "c"}));
  EXPECT_EQ(r.WriteIdx(), 1);
  EXPECT_EQ(r.Join(","), "b,c,d");
  EXPECT_EQ(r.GetLastWriteIdx(), 0);
  EXPECT_EQ(r.IndexLastWrite("d"), 0);
  EXPECT_EQ(r.IndexLastWrite("c"), 1);
  EXPECT_EQ(r.IndexLastWrite("b"), 2);
  EXPECT_EQ(r.IndexLastWrite("x"), -1);
  EXPECT_EQ(r.Index("c"), 2);
  EXPECT_EQ(r.Index("x"), -1);
}

TEST_F(RingOfThree, CheckWriteMovesAKnownTextAndWritesANewOne) {
  r.CheckWrite("b");  // b is the oldest: only the write index moves
  EXPECT_EQ(r.Slots(), (std::vector<std::string>{"d", "b", "c"}));
  EXPECT_EQ(r.Join(","), "c,d,b");
  r.CheckWrite("e");
  EXPECT_EQ(r.Join(","), "d,b,e") << "the oldest text, c, is overwritten";
  r.CheckWrite("e");
  EXPECT_EQ(r.Join(","), "d,b,e") << "already the newest";
}

// Move2Last and Remove in every position on a ring of 5 slots holding
// 0..4 with write index 2 (ring order 2 3 4 0 1): the other texts keep their
// order, and Remove leaves the slot at the write index empty.
TEST(RingStrlistTest, Move2LastAndRemoveKeepTheRingOrder) {
  struct Case {
    const char* text;
    const char* after_move;
    const char* after_remove;
  };
  const Case cases[] = {
      {"2", "3 4 0 1 2", " 3 4 0 1"},  // the oldest slot (i == w)
      {"1", "2 3 4 0 1", " 2 3 4 0"},  // the newest slot
      {"0", "2 3 4 1 0", " 2 3 4 1"},  // i < w
      {"3", "2 4 0 1 3", " 2 4 0 1"},  // i > w
  };
  for (const Case& c : cases) {
    auto make = [] {
      auto r = std::make_unique<RingStrlist>(5);
      for (const char* s : {"0", "1", "2", "3", "4"}) r->WriteVal(s);
      r->MoveWriteIdx(2);
      return r;
    };
    auto moved = make();
    EXPECT_TRUE(moved->Move2Last(c.text));
    EXPECT_EQ(moved->Join(" "), c.after_move) << c.text;
    EXPECT_EQ(moved->IndexLastWrite(c.text), 0) << c.text;

    auto removed = make();
    EXPECT_TRUE(removed->Remove(c.text));
    EXPECT_EQ(removed->Join(" "), c.after_remove) << c.text;
    EXPECT_EQ(removed->Slots()[static_cast<size_t>(removed->WriteIdx())], "") << c.text;
    removed->WriteVal("n");
    EXPECT_EQ(removed->Index(""), -1) << "the next write fills the emptied slot: " << c.text;
  }
  RingStrlist r(2);
  EXPECT_FALSE(r.Move2Last("x"));
  EXPECT_FALSE(r.Remove("x"));
}

TEST_F(RingOfThree, RemoveThenWriteFillsTheGap) {
  EXPECT_TRUE(r.Remove("c"));
  EXPECT_EQ(r.Join(","), ",b,d");
  r.WriteVal("e");
  EXPECT_EQ(r.Join(","), "b,d,e");
}

TEST_F(RingOfThree, ResetEmptiesSlotsButKeepsTheWriteIndex) {
  r.Reset();
  EXPECT_EQ(r.WriteIdx(), 1);
  EXPECT_EQ(r.Join(","), ",,");
  EXPECT_EQ(r.Index(""), 0);
}

}  // namespace
}  // namespace utils
