/*
 * Checks the ground rules of a node that the rest of the library builds on. The kinds null, true,
 * false, NaN and Inf each have one shared node that ignores changes, and NewValue answers that
 * very node. Other tests cover what Reset and Clear keep, how an object treats duplicate keys, and
 * how references keep nodes and texts alive after the tree they came from is gone.
 */
#include "zubsvalue/node.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "zubsvalue/json_writer.h"
#include "zubsvalue/slab.h"

namespace zubsvalue {
namespace {

std::string Json(const ValueRef& v) { return Value2Json(v.get(), EscapeStyleUtf8, true); }

TEST(SharedNodeTest, OneReadOnlyNodePerKindThatRefusesChanges) {
  for (ValueType k : {KindNull, KindTrue, KindFalse, KindNaN, KindInf}) {
    ZubValue* shared = SharedValue(k);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(NewValue(k).get(), shared);
    EXPECT_EQ(NewCacheValue(k).get(), shared);
    EXPECT_TRUE(shared->ReadOnly());
    EXPECT_EQ(shared->Type(), k);

    // From here on each kind of change is tried in turn; the node must ignore them silently,
    // because trees elsewhere may hold it.
    shared->Reset(KindObject);
    shared->SetInt(5);
    shared->SetString("x");
    // The argument is picked so that the call asks for a kind other than k: false for the true
    // node, true for the rest. Otherwise an accepted change could go unnoticed.
    shared->SetBool(k != KindTrue);
    shared->set_ext_type(7);
    shared->SetKeyInt("a", 1);
    shared->SetIndexInt(0, 1);
    shared->SetKeyValue("b", NewValue(KindInt));
    shared->AppendElement(NewValue(KindInt));
    EXPECT_TRUE(shared->InsertValue(0, KindInt));  // answered, but added nowhere
    shared->Clear();
    // Freeing must do nothing either, since the checks below still read the node.
    FreeValue(shared);
    EXPECT_EQ(shared->Type(), k);
    EXPECT_EQ(shared->ExtType(), 0);
    EXPECT_EQ(shared->Count(), 0);
    EXPECT_EQ(shared->simpleV(), 0u);
  }
  // An integer has content of its own, so there is no shared node for its kind and the answer is
  // null.
  EXPECT_EQ(SharedValue(KindInt), nullptr);
  EXPECT_EQ(NullValue(), SharedValue(KindNull));
}

TEST(SharedNodeTest, UsableFromManyThreads) {
  // Storing shared nodes touches no count, so trees on many threads can.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        // Alternates between the two ways of making an object, so that both are built and freed
        // while other threads store the same shared nodes.
        ValueRef o = NewObject(i % 2 == 0);
        o->SetKeyBool("t", true);
        o->SetKeyValue("n", NullValue());
        FreeValue(o);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(TrueValue()->ReadOnly());
}

TEST(NodeModelTest, ResetTurnsANodeIntoAnEmptyNodeOfTheKind) {
  ValueRef v = NewValue(KindTrue);
  EXPECT_EQ(v.get(), TrueValue());
  // NewValue(KindTrue) would answer the shared node, so an ordinary true node is obtained by
  // resetting an integer.
  ValueRef t = NewValue(KindInt);
  t->Reset(KindTrue);
  EXPECT_EQ(t->Type(), KindTrue);
  EXPECT_FALSE(t->ReadOnly());

  ValueRef o = NewValue(KindObject);
  // Twenty pairs make the list allocate, so the address taken next is real storage that can be
  // compared after the reset.
  for (int i = 0; i < 20; ++i) o->SetKeyInt(std::to_string(i), i);
  const strkv* storage = o->fobject().strkvs.data();
  o->set_ext_type(3);
  o->Reset(KindObject);
  EXPECT_EQ(o->Count(), 0);
  EXPECT_EQ(o->ExtType(), 0);
  EXPECT_EQ(o->fobject().strkvs.data(), storage);  // storage kept

  ValueRef s = NewValue(KindString);
  s->SetString("abc");
  s->Reset(KindArray);
  EXPECT_EQ(s->Type(), KindArray);
  EXPECT_TRUE(s->payload().empty());
  // Reset to an array leaves room for at least 8 elements, so the first few appends need not
  // allocate.
  EXPECT_GE(s->farr().capacity(), 8u);
}

TEST(NodeModelTest, FloatScalarBytesDoNotDependOnThePreviousKind) {
  ValueRef a = NewValue(KindDouble);
  a->SetDouble(123.456);
  // A double fills all 64 bits and a float only the low 32. Bits of 123.456 left in the upper half
  // would make two equal floats differ, because Equal compares simpleV() as a whole.
  a->Reset(KindFloat);
  a->SetFloat(1.5f);
  ValueRef b = NewValue(KindFloat);
  b->SetFloat(1.5f);
  EXPECT_EQ(a->simpleV(), b->simpleV());
  EXPECT_EQ(a->simpleV() >> 32, 0u);
}

TEST(NodeModelTest, ClearKeepsKindAndScalar) {
  ValueRef i = NewValue(KindInt);
  i->SetInt(7);
  // Clear empties texts and children but not scalars, so 7 survives here; Reset is the call that
  // starts over.
  i->Clear();
  EXPECT_EQ(i->Type(), KindInt);
  EXPECT_EQ(i->Int(), 7);

  ValueRef s = NewValue(KindString);
  s->SetString("abc");
  s->Clear();
  EXPECT_EQ(s->Type(), KindString);
  EXPECT_EQ(s->String(), "");

  ValueRef o = NewValue(KindObject);
  o->SetKeyInt("a", 1);
  o->Clear();
  EXPECT_EQ(o->Type(), KindObject);
  EXPECT_EQ(o->Count(), 0);
}

class VObjectTest : public ::testing::Test {
 protected:
  // An object holding the keys a, b, a (duplicates as a reader keeps them).
  void SetUp() override {
    obj_ = NewValue(KindObject);
    for (auto [k, v] : {std::pair{"a", 1}, {"b", 2}, {"a", 3}}) {
      ValueRef n = NewValue(KindInt);
      n->SetInt(v);
      // AppendPair does not look for the key first, which is how the second "a" gets in;
      // SetKeyValue would have overwritten the first.
      obj_->AppendPair(k, n);
    }
  }
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (const auto& kv : obj_->fobject().strkvs) keys.push_back(kv.K);
    return keys;
  }
  ValueRef obj_;
};

TEST_F(VObjectTest, LookupsFindTheFirstExactMatch) {
  EXPECT_EQ(obj_->fobject().indexByName("a"), 0);
  EXPECT_EQ(obj_->fobject().indexByName("b"), 1);
  // Names are matched with regard to case, and a miss is reported as -1.
  EXPECT_EQ(obj_->fobject().indexByName("A"), -1);
  EXPECT_EQ(obj_->IntByName("a", 0), 1);
  EXPECT_EQ(obj_->fobject().ValueByName("c"), nullptr);
  // Setters look the key up too: they change the first a only.
  obj_->SetKeyInt("a", 10);
  EXPECT_EQ(Json(obj_), R"({"a":10,"b":2,"a":3})");
}

TEST_F(VObjectTest, RemovalKeepsTheOrderOfTheRest) {
  // RemoveKey and ExtractValue of a node are those of its pair list.
  obj_->RemoveKey("a");
  EXPECT_EQ(Keys(), (std::vector<std::string>{"b", "a"}));
  // Only the first "a" went, so the lookup now finds the later one with 3 instead of 1. Removing a
  // duplicated key completely takes one call for each pair.
  EXPECT_EQ(obj_->IntByName("a", 0), 3);
  obj_->RemoveKey("a");
  EXPECT_EQ(Keys(), (std::vector<std::string>{"b"}));
  obj_->RemoveKey("A");
  EXPECT_EQ(Keys(), (std::vector<std::string>{"b"}));
}

TEST_F(VObjectTest, ExtractValueAnswersTheRemovedNode) {
  // The pair leaves the list, but the node lives on through the returned reference.
  ValueRef b = obj_->ExtractValue("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Int(), 2);
  EXPECT_EQ(Keys(), (std::vector<std::string>{"a", "a"}));
  EXPECT_FALSE(obj_->ExtractValue("missing"));
  EXPECT_EQ(Keys(), (std::vector<std::string>{"a", "a"}));
}

TEST(NodeOwnershipTest, ANodeStoredInTwoTreesOutlivesEither) {
  ValueRef child = NewValue(KindString);
  child->SetString("shared");
  ValueRef a = NewObject(false), b = NewObject(true);
  a->SetKeyValue("x", child);
  // b is an object until this call, which turns it into an array with child as its only element.
  b->SetIndexValue(0, child);
  EXPECT_TRUE(child == a->ValueByName("x"));
  EXPECT_TRUE(a->ValueByName("x") == child);
  EXPECT_TRUE(child != nullptr);
  EXPECT_FALSE(ValueRef() != nullptr);
  // With this reference and the tree a dropped, b is the last holder, and the text must still be
  // readable through it.
  child = nullptr;
  a = nullptr;
  EXPECT_EQ(b->StringByIndex(0, "?"), "shared");
  FreeValue(b);
}

TEST(NodeOwnershipTest, CopiesOfATextShareItsStorage) {
  Text t = Text::Copy("hello world");
  ValueRef a = NewValue(KindString), b = NewValue(KindString);
  a->SetString(t);
  // Five characters from offset 6 are "world"; the slice points into the storage of t instead of
  // copying.
  b->SetString(t.Slice(6, 5));
  EXPECT_TRUE(a->payload().SharesStorageWith(b->payload()));
  // Both other holders of the storage go away, so b alone has to keep it alive.
  t = Text();
  a = nullptr;
  EXPECT_EQ(b->String(), "world");
}

}  // namespace
}  // namespace zubsvalue
