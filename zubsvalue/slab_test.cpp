#include "zubsvalue/slab.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "zubsvalue/json_reader.h"

namespace zubsvalue {
namespace {

TEST(SlabTest, ChildrenMadeThroughTheRootComeFromItsSlab) {
  ValueRef root = NewCacheValue(KindObject);
  ValueCache* slab = root->ValueCache();
  ASSERT_NE(slab, nullptr);
  ValueRef child = root->SetKeyInt("a", 1);
  EXPECT_EQ(child->ValueCache(), nullptr);  // only the root records the slab
  // Children of a non-root node are made alone even inside a slab tree.
  ValueRef inner = root->SetKey("o", KindObject);
  inner->SetKeyInt("x", 1);
  FreeValue(root);
}

TEST(SlabTest, NodesKeepTheirAddressAndContentWhileTheSlabGrows) {
  ValueRef root = NewCacheValue(KindArray);
  ValueCache* slab = root->ValueCache();
  const size_t first_capacity = slab->Capacity();
  // The pool may hand out a slab that grew before: take more than it holds.
  const int n = static_cast<int>(first_capacity) + 8;
  std::vector<ZubValue*> nodes;
  for (int i = 0; i < n; ++i) nodes.push_back(root->SetIndexInt(-1, i).get());
  EXPECT_GT(slab->Capacity(), first_capacity);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(root->ValueByIndex(i), nodes[static_cast<size_t>(i)]);
    EXPECT_EQ(nodes[static_cast<size_t>(i)]->Int(), i);
  }
  FreeValue(root);
}

TEST(SlabTest, ClearOfTheRootHandsTheOtherRecordsOutAgain) {
  ValueRef root = NewCacheValue(KindObject);
  ValueCache* slab = root->ValueCache();
  ZubValue* first_child = root->SetKeyInt("a", 1).get();
  for (int i = 0; i < 19; ++i) root->SetKeyInt("k" + std::to_string(i), i);
  root->Clear();
  EXPECT_EQ(root->Count(), 0);
  EXPECT_EQ(root->ValueCache(), slab);
  // The record after the root is the next one handed out.
  EXPECT_EQ(root->SetKeyString("b", "x").get(), first_child);
  FreeValue(root);
}

TEST(SlabTest, FreeValueReturnsTheSlabToThePool) {
  ValueRef root = NewCacheValue(KindObject);
  ValueCache* slab = root->ValueCache();
  root->SetKeyInt("a", 1);
  FreeValue(root);
  EXPECT_EQ(root->ValueCache(), nullptr);
  EXPECT_EQ(root->Count(), 0);
  FreeValue(root);     // twice: only cleared again
  FreeValue(nullptr);  // absent: nothing
  ValueRef lone = NewValue(KindInt);
  lone->SetInt(3);
  FreeValue(lone);  // not a root: only cleared
  EXPECT_EQ(lone->Int(), 3);
  // The slab waits in the pool; this thread's next take gets it back.
  ValueRef again = NewCacheValue(KindArray);
  EXPECT_EQ(again->ValueCache(), slab);
  FreeValue(again);
}

// One slab of a large tree waits in the pool whole, so reading such trees
// over and over does not make their records again; a second one gives the
// excess back.
TEST(SlabTest, OneLargeSlabStaysWholeInThePool) {
  constexpr size_t kNodes = 200000;  // beyond what every slab keeps
  auto big = [] {
    ValueRef root = NewCacheValue(KindArray);
    ValueCache* slab = root->ValueCache();
    for (size_t i = 0; i < kNodes; ++i) root->AppendElement(slab->getValue(KindInt));
    return root;
  };
  ValueRef a = big();
  ValueRef b = big();
  const size_t grown = a->ValueCache()->Capacity();
  ASSERT_GT(grown, kNodes);
  FreeValue(a);
  FreeValue(b);
  // The pool hands out the slab returned last first.
  ValueRef second = NewCacheValue(KindObject);
  ValueRef first = NewCacheValue(KindObject);
  EXPECT_LT(second->ValueCache()->Capacity(), kNodes) << "the second large slab is trimmed";
  EXPECT_EQ(first->ValueCache()->Capacity(), grown) << "the first stays whole";
  FreeValue(second);
  FreeValue(first);
}

// The texts of a read tree share the reader's block and go back together
// when the tree is freed; a text kept from it stays readable (and the block
// goes with the last of them, under the leak checker).
TEST(SlabTest, TextsKeptFromAFreedTreeStayReadable) {
  JsonResult r = NewValueFromJson(R"(["alpha","beta",{"k":"gamma"},"delta"])", true, false);
  ASSERT_FALSE(r.err);
  Text beta = r.value->ValueByIndex(1)->payload();
  ValueRef third = r.value->ValueByIndex(2);  // a node held from outside
  ASSERT_TRUE(beta.SharesStorageWith(r.value->ValueByIndex(3)->payload()));
  FreeValue(r.value);
  EXPECT_EQ(beta.view(), "beta");
  EXPECT_EQ(third->ValueByName("k")->payload().view(), "gamma");
  r.value = nullptr;
}

TEST(SlabTest, ANodeReferencedFromAnotherTreeIsNotRecycled) {
  ValueRef root = NewCacheValue(KindObject);
  ValueRef kept = root->SetKeyString("name", "still here");
  ValueRef other = NewObject(false);
  other->SetKeyValue("borrowed", kept);
  kept = nullptr;
  FreeValue(root);

  // Reuse the slab for a new tree with many nodes.
  ValueRef next = NewCacheValue(KindArray);
  for (int i = 0; i < 50; ++i) next->SetIndexString(-1, "new");
  for (int i = 0; i < 50; ++i) EXPECT_NE(next->ValueByIndex(i), other->ValueByName("borrowed"));
  EXPECT_EQ(other->StringByName("borrowed", "?"), "still here");
  FreeValue(next);
}

TEST(SlabTest, ARootDroppedWithoutFreeValueReturnsItsSlab) {
  ValueCache* slab;
  {
    ValueRef root = NewCacheValue(KindObject);
    slab = root->ValueCache();
    root->SetKeyInt("a", 1);
  }
  ValueRef again = NewCacheValue(KindObject);
  EXPECT_EQ(again->ValueCache(), slab);
  EXPECT_EQ(again->Count(), 0);
  FreeValue(again);
}

// A small slab released on a thread waits for that thread's next take; when
// the thread ends it joins the pool instead of being lost with the thread.
TEST(SlabTest, ASmallSlabReleasedOnAThreadThatEndsJoinsThePool) {
  ValueRef held = NewCacheValue(KindObject);  // this thread's own slab is busy
  ValueCache* theirs = nullptr;
  std::thread t([&theirs] {
    JsonResult r = NewValueFromJson(R"({"a":[1,2,"x"]})", true, false);
    ASSERT_FALSE(r.err);
    theirs = r.value->ValueCache();
    FreeValue(r.value);
    ValueRef again = NewCacheValue(KindArray);
    EXPECT_EQ(again->ValueCache(), theirs) << "the same thread takes its slab back first";
    FreeValue(again);
  });
  t.join();
  ValueRef next = NewCacheValue(KindArray);
  EXPECT_EQ(next->ValueCache(), theirs);
  FreeValue(next);
  FreeValue(held);
}

TEST(SlabTest, GetValueWithoutASlabMakesALoneOrdinaryNode) {
  ValueRef t = GetValueFrom(nullptr, KindTrue);
  EXPECT_EQ(t->Type(), KindTrue);
  EXPECT_FALSE(t->ReadOnly());
  EXPECT_EQ(t->ValueCache(), nullptr);
  ValueRef o = GetValueFrom(nullptr, KindObject);
  EXPECT_EQ(o->fobject().strkvs.capacity(), 0u);
}

}  // namespace
}  // namespace zubsvalue
