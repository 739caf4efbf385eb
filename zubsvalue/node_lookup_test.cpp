/*
 * Checks how children are found in small trees by name, path and position. Arrays accept a decimal
 * name as a position, and paths build on that to cross objects and arrays alike. Whatever can't be
 * found gives null, an empty key or the caller's default, not a failure.
 */
#include <gtest/gtest.h>

#include "zubsvalue/node.h"
#include "zubsvalue/test_trees.h"

namespace zubsvalue {
namespace {

using namespace zubsvalue::testing;

// "01" is read as 1, while a plus sign, a blank or a number too large for 64 bits is no position.
// "2" parses but lies one past the end.
TEST(NodeLookupTest, ArrayPositionsByName) {
  ValueRef arr = Array({Int(10), Int(20)});
  struct Case {
    const char* name;
    int64_t want;  // -1: nothing
  } cases[] = {{"0", 10}, {"1", 20},  {"01", 20}, {"2", -1},  {"-1", -1},
               {"x", -1}, {"+1", -1}, {"", -1},   {" 1", -1}, {"99999999999999999999", -1}};
  for (const auto& c : cases) {
    ZubValue* v = arr->ValueByName(c.name);
    if (c.want < 0) {
      EXPECT_EQ(v, nullptr) << c.name;
    } else {
      ASSERT_NE(v, nullptr) << c.name;
      EXPECT_EQ(v->Int(), c.want) << c.name;
    }
    // Find must give the same node, or the same null, as ValueByName.
    EXPECT_EQ(arr->Find(c.name), v);
  }
  EXPECT_EQ(Int(1)->ValueByName("0"), nullptr);  // scalars have no children
}

TEST(NodeLookupTest, PathsWalkObjectsAndArrays) {
  ValueRef root = NewObject(false);
  // This creates the object "a" on the way and the array "b" at the end of the path.
  ValueRef b = root->ForcePath(KindArray, {"a", "b"});
  b->AppendElement(Int(1));
  ValueRef c = NewObject(false);
  c->SetKeyInt("c", 5);
  b->AppendElement(c);

  EXPECT_EQ(root->IntByPath(0, {"a", "b", "1", "c"}), 5);
  EXPECT_EQ(root->ValueByPath({}), root.get());
  EXPECT_EQ(root->ValueByPath({"a", "x"}), nullptr);
  EXPECT_EQ(root->ValueByPath({"a", "b", "2"}), nullptr);
  EXPECT_EQ(root->ValueByPath({"a", "b", "0", "c"}), nullptr);  // through a scalar
  // A path can also come from a vector built at run time.
  std::vector<std::string_view> segs{"a", "b", "0"};
  EXPECT_EQ(root->IntByPath(-1, segs), 1);
}

TEST(NodeLookupTest, PositionsOfObjectsArraysAndScalars) {
  ValueRef obj = NewObject(false);
  obj->SetKeyInt("k", 1);
  obj->SetKeyString("s", "v");
  ValueRef arr = Array({Int(3)});
  ValueRef num = Int(9);

  EXPECT_EQ(obj->Count(), 2);
  EXPECT_EQ(arr->Count(), 1);
  EXPECT_EQ(num->Count(), 0);

  EXPECT_EQ(obj->KeyNameByIndex(1), "s");
  EXPECT_EQ(obj->KeyNameByIndex(2), "");
  EXPECT_EQ(obj->KeyNameByIndex(-1), "");
  // Elements have no key, so this is empty although position 0 exists.
  EXPECT_EQ(arr->KeyNameByIndex(0), "");

  EXPECT_EQ(obj->ValueByIndex(1)->String(), "v");
  EXPECT_EQ(arr->ValueByIndex(0)->Int(), 3);
  EXPECT_EQ(arr->ValueByIndex(1), nullptr);
  EXPECT_EQ(arr->ValueByIndex(-1), nullptr);
  EXPECT_EQ(num->ValueByIndex(0), nullptr);

  ItemRef item = obj->Items(0);
  EXPECT_EQ(item.key, "k");
  EXPECT_EQ(item.value->Int(), 1);
  item = arr->Items(0);
  EXPECT_EQ(item.key, "");
  EXPECT_EQ(item.value->Int(), 3);
  item = num->Items(0);
  EXPECT_EQ(item.key, "");
  EXPECT_EQ(item.value, nullptr);
}

}  // namespace
}  // namespace zubsvalue
