/*
 * Exercises copying, merging, comparing and walking of value trees. Most tests parse small JSON
 * texts, run one operation and compare the tree, written back as JSON, with an expected text.
 * Where it matters whether a node is shared, kept or copied, they compare node pointers or text
 * storage instead, since equal JSON cannot show that. Handles taken before an operation let a test
 * look at a node after its tree has changed or its slab has been released.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zubsvalue/json_reader.h"
#include "zubsvalue/json_writer.h"
#include "zubsvalue/node.h"
#include "zubsvalue/slab.h"
#include "zubsvalue/test_trees.h"

namespace zubsvalue {
namespace {

using namespace zubsvalue::testing;

// One set of writer settings serves the whole file, so expected texts can be compared character
// for character.
std::string Json(const ZubValue* v) { return Value2Json(v, EscapeStyleUtf8, true); }
std::string Json(const ValueRef& v) { return Json(v.get()); }

// A parse error fails the test without stopping it; the input text in the message tells which
// table row was at fault.
ValueRef Parse(std::string_view text) {
  auto [v, err] = NewValueFromJson(text, false, false);
  EXPECT_FALSE(err) << text << ": " << err.Message();
  return v;
}

// ---- Copies ----

TEST(NodeTreeTest, CloneKeepsTrueFalseNaNInfNodesItself) {
  ValueRef obj = NewObject(false);
  obj->SetKeyValue("shared", TrueValue());
  ValueRef priv = Ordinary(KindTrue);
  obj->SetKeyValue("private", priv);
  ValueRef nan = Ordinary(KindNaN);
  obj->SetKeyValue("nan", nan);
  obj->SetKeyValue("inf", InfValue());
  ValueRef null = Ordinary(KindNull);
  obj->SetKeyValue("null", null);
  obj->SetKeyString("s", "text");

  // Both ways of cloning must keep and copy the same nodes; only the origin of the copied records
  // differs.
  for (bool slab : {false, true}) {
    ValueRef copy = obj->Clone(slab);
    EXPECT_NE(copy.get(), obj.get());
    EXPECT_EQ(copy->ValueByName("shared"), TrueValue());
    EXPECT_EQ(copy->ValueByName("private"), priv.get());
    EXPECT_EQ(copy->ValueByName("nan"), nan.get());
    EXPECT_EQ(copy->ValueByName("inf"), InfValue());
    EXPECT_NE(copy->ValueByName("null"), null.get());  // a null node is copied
    EXPECT_EQ(copy->ValueByName("null")->Type(), KindNull);
    // Texts are shared, not copied.
    EXPECT_TRUE(copy->ValueByName("s")->payload().SharesStorageWith(
        obj->ValueByName("s")->payload()));
    EXPECT_EQ(copy->ValueCache() != nullptr, slab);
    // Releasing the first copy must leave the kept nodes intact, because obj still holds them and
    // the second pass looks for the same pointers.
    FreeValue(copy);
  }
  // A node copies keep is answered itself and takes no slab.
  EXPECT_EQ(priv->Clone(true).get(), priv.get());
  // Had the clone taken a slab, its root would record it; the answered node is priv, so it must
  // show none.
  EXPECT_EQ(priv->ValueCache(), nullptr);
}

TEST(NodeTreeTest, PooledCloneIsReleasedAsAWhole) {
  ValueRef src = Parse(R"({"a":[1,2,{"b":"c"}],"d":2.5})");
  ValueRef copy = src->Clone(true);
  // Without this the check for null after FreeValue would also pass for a copy that never had a
  // slab.
  ASSERT_NE(copy->ValueCache(), nullptr);
  EXPECT_TRUE(Equal(copy.get(), src.get()));
  FreeValue(copy);
  // The handle still counts as a reference, so the slab does not hand this record out again and it
  // can be read after the release.
  EXPECT_EQ(copy->ValueCache(), nullptr);
  EXPECT_EQ(Json(src), R"({"a":[1,2,{"b":"c"}],"d":2.5})");
}

TEST(NodeTreeTest, CloneCopiesBytes) {
  ValueRef bin = Bytes(KindBinary, "\x01\x02\x03", 7);
  ValueRef copy = bin->clone(nullptr);
  EXPECT_EQ(copy->ExtType(), 7);
  EXPECT_EQ(copy->Binary(), "\x01\x02\x03");
  // Writing to the copy shows whether the two nodes are independent: the source must still read
  // its three bytes.
  copy->SetBinary("zz", true);
  EXPECT_EQ(bin->Binary(), "\x01\x02\x03");
  EXPECT_FALSE(copy->payload().SharesStorageWith(bin->payload()));
}

TEST(NodeTreeTest, CopyFromAndAddFrom) {
  ValueRef obj = Parse(R"({"x":1,"y":2})");
  ValueRef arr = Parse(R"([1,"a",{"k":true}])");
  // The target takes over the kind as well as the content, so the object's old pairs are gone.
  obj->CopyFrom(arr.get(), nullptr);
  EXPECT_EQ(obj->Type(), KindArray);
  EXPECT_EQ(Json(obj), R"([1,"a",{"k":true}])");
  EXPECT_NE(obj->ValueByIndex(2), arr->ValueByIndex(2));  // deep

  ValueRef n = Int(5);
  // The source node is a temporary that ends with this statement, so n must not depend on it
  // afterwards.
  n->CopyFrom(Str("s").get(), nullptr);
  EXPECT_EQ(Json(n), R"("s")");
  TrueValue()->CopyFrom(n.get(), nullptr);  // the shared nodes refuse
  EXPECT_EQ(TrueValue()->Type(), KindTrue);

  // CopyFrom of a node's own child.
  ValueRef parent = Parse(R"({"c":{"d":[1,2]}})");
  // The source hangs below the node being overwritten, so its content has to survive until the
  // parent's old content is replaced.
  parent->CopyFrom(parent->ValueByName("c"), nullptr);
  EXPECT_EQ(Json(parent), R"({"d":[1,2]})");

  ValueRef dst = Parse(R"({"a":0})");
  // Pairs are appended without looking for an equal key, which is why "a" appears twice in the
  // result, the old pair first.
  dst->AddFrom(Parse(R"({"a":1,"b":2})").get(), nullptr);
  EXPECT_EQ(Json(dst), R"({"a":0,"a":1,"b":2})");
  ValueRef list = Parse("[1]");
  list->AddFrom(list.get(), nullptr);  // added to itself: doubled once
  EXPECT_EQ(Json(list), "[1,1]");
  list->AddFrom(dst.get(), nullptr);  // other pairings add nothing
  EXPECT_EQ(Json(list), "[1,1]");
}

// ---- Merging ----

struct MergeCase {
  // dst and src are JSON texts of the two trees; want is the text of dst after the merge.
  const char* dst;
  const char* src;
  // From 0 up the number is cast to MergeOp and answered for every path. The row with 7 expects
  // the same result as MergeOpKeep.
  int answer;  // -1: no callback
  const char* want;
};

TEST(NodeTreeTest, MergeWith) {
  // Without a callback, two scalars under one key become an array, objects merge pair by pair, and
  // an array gains the source elements it did not hold before the merge. So [1] with [1,2,2,3]
  // drops the 1 but takes both 2s, as neither was there at the start. In the next row 1.0 counts
  // as equal to the existing 1, and only "x" is added.
  const MergeCase cases[] = {
      {"{}", R"({"x":1,"y":{"z":2}})", -1, R"({"x":1,"y":{"z":2}})"},
      {R"({"a":1})", R"({"a":2})", -1, R"({"a":[1,2]})"},
      {R"({"a":1})", R"({"a":2})", MergeOpReplace, R"({"a":2})"},
      {R"({"a":1})", R"({"a":2})", MergeOpKeep, R"({"a":1})"},
      {R"({"a":1})", R"({"a":2})", 7, R"({"a":1})"},
      {R"({"a":{"b":1},"c":1})", R"({"a":{"d":2},"c":3,"e":4})", -1,
       R"({"a":{"b":1,"d":2},"c":[1,3],"e":4})"},
      {R"({"a":{"b":1}})", R"({"a":[5]})", -1, R"({"a":{"b":1}})"},  // an array has no pairs
      {"[1]", "[1,2,2,3]", -1, "[1,2,2,3]"},
      {"[1,{\"a\":1}]", "[{\"a\":1},1.0,\"x\"]", -1, "[1,{\"a\":1},\"x\"]"},
      {"{}", "[1]", -1, "{}"},
      {"[1]", "{\"a\":1}", -1, "[1]"},
      {R"({"a":true})", R"({"a":false})", -1, R"({"a":true})"},  // a shared node stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dst) + " <- " + c.src);
    ValueRef dst = Parse(c.dst);
    ValueRef src = Parse(c.src);
    MergeFunc fn;
    // For -1 the function stays empty, which is how a merge without a callback is asked for.
    if (c.answer >= 0) {
      fn = [&](std::string_view, ZubValue*, ZubValue*) { return static_cast<MergeOp>(c.answer); };
    }
    dst->MergeWith(src.get(), fn);
    EXPECT_EQ(Json(dst), c.want);
  }
  ValueRef dst = Parse(R"({"a":1})");
  // A null source is accepted and leaves the target as it was.
  dst->MergeWith(nullptr, nullptr);
  EXPECT_EQ(Json(dst), R"({"a":1})");
}

TEST(NodeTreeTest, MergeCopiesAndKeyPaths) {
  ValueRef dst = Parse(R"({"a":{"b":1},"c":2})");
  ValueRef src = Parse(R"({"a":{"b":3},"c":4,"n":{"m":5}})");
  std::vector<std::string> paths;
  dst->MergeWith(src.get(), [&](std::string_view path, ZubValue* d, ZubValue* s) {
    paths.emplace_back(path);
    return MergeOpMerge;
  });
  // The callback is asked only for keys present on both sides. Answering MergeOpMerge for "a"
  // leads on to "a/b"; "n" exists only in the source and is added without a question.
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/b", "c"}));
  EXPECT_EQ(Json(dst), R"({"a":{"b":[1,3]},"c":[2,4],"n":{"m":5}})");
  // What was added is a copy.
  dst->ValueByName("n")->SetKeyInt("m", 9);
  EXPECT_EQ(src->ValueByPath({"n", "m"})->Int(), 5);
  // Replacing resets the old node in place: a holder of it sees null.
  ValueRef old = dst->ValueByName("c");
  dst->MergeWith(Parse(R"({"c":"new"})").get(),
                 [](std::string_view, ZubValue*, ZubValue*) { return MergeOpReplace; });
  EXPECT_EQ(old->Type(), KindNull);
  // The key now leads to a different node from the one held in old.
  EXPECT_EQ(Json(dst->ValueByName("c")), R"("new")");
}

TEST(NodeTreeTest, MergeNeverMakesANodeHoldItself) {
  // An ordinary true node becomes the array of its old and the new value;
  // it cannot be its own first element.
  ValueRef dst = NewObject(false);
  // Ordinary matters here: a shared true node would stay unchanged, as the last row of the merge
  // table shows. Cloning an ordinary true node answers the node itself, so an array built in place
  // from such a clone would contain itself.
  dst->SetKeyValue("a", Ordinary(KindTrue));
  ValueRef src = Parse(R"({"a":2})");
  dst->MergeWith(src.get(), nullptr);
  EXPECT_EQ(Json(dst), R"({"a":[true,2]})");
  ZubValue* a = dst->ValueByName("a");
  EXPECT_NE(a->ValueByIndex(0), a);
  // A tree merged into itself.
  ValueRef self = NewObject(false);
  self->SetKeyValue("t", Ordinary(KindTrue));
  self->SetKeyInt("i", 1);
  // Each pair is at once the old and the new value, so true becomes [true,true] and 1 becomes
  // [1,1].
  self->MergeWith(self.get(), nullptr);
  EXPECT_EQ(Json(self), R"({"t":[true,true],"i":[1,1]})");
}

// ---- Equality ----

TEST(NodeTreeTest, EqualAcrossKinds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Numbers compare by value across kinds, but a date-time never matches an integer here. Plain
  // strings compare exactly, while a plain and an escaped one ignore case. Pair order counts in
  // objects, and for binary nodes the ext type does not matter but the kind does.
  const struct {
    ValueRef a, b;
    bool eq;
  } cases[] = {
      {Parse("[1]"), Parse("[1,2]"), false},
      {Parse("[1,2]"), Parse("[1]"), false},
      {Int(1), Dbl(1.0), true},
      {Flt(0.5f), Dbl(0.5), true},
      {Int(1), DateTimeNanos(1), false},
      {Dbl(nan), Flt(std::bit_cast<float>(0x7FC00000u)), false},  // a NaN equals nothing across kinds
      {Dbl(nan), Dbl(nan), true},                                  // same bits, same kind
      {Ordinary(KindNaN), NaNValue(), true},
      {Str("A"), Escaped("a"), true},
      {Str("\xC3\x89t\xC3\xA9"), Escaped("\\u00e9T\\u00c9"), true},  // case folding beyond ASCII
      {Str("A"), Str("a"), false},
      {Escaped("\\n"), Escaped("\\u000a"), false},  // same kind: stored texts
      {Parse(R"({"a":1,"b":2})"), Parse(R"({"b":2,"a":1})"), false},
      {Parse(R"({"a":1,"b":[true,null]})"), Parse(R"({"a":1.0,"b":[true,null]})"), true},
      {Bytes(KindBinary, "ab", 7), Bytes(KindBinary, "ab", 0), true},
      {Bytes(KindBinary, "ab"), Bytes(KindExt, "ab"), false},
      {Str("1"), Int(1), false},
      {Ordinary(KindNull), NullValue(), true},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i++);
    // Comparing resolves escaped texts in place, which changes the rule for
    // a second comparison.
    const bool escaped = c.a->Type() == KindEscapedString || c.b->Type() == KindEscapedString;
    EXPECT_EQ(Equal(c.a.get(), c.b.get()), c.eq);
    if (!escaped) {
      // Swapped operands check that equality is symmetric, and the member form is covered too.
      EXPECT_EQ(c.b->Equal(c.a.get()), c.eq);
    }
  }
  EXPECT_TRUE(Equal(nullptr, nullptr));
  // A node of kind null is still a node and differs from a missing one.
  EXPECT_FALSE(Equal(NullValue(), nullptr));
  // Comparing resolves an escaped text in place.
  ValueRef e = Escaped("x\\ty");
  EXPECT_TRUE(Equal(Str("X\tY").get(), e.get()));
  EXPECT_EQ(e->Type(), KindString);
}

// ---- Walks ----

TEST(NodeTreeTest, VisitSeesAppendedEntries) {
  ValueRef arr = Parse("[1,2]");
  std::vector<int64_t> seen;
  arr->Visit([&](std::string_view key, ZubValue* v) {
    EXPECT_TRUE(key.empty());
    seen.push_back(v->Int());
    // The bound ends the walk: visiting 1 and 2 appends 11 and 12, and by then seen holds more
    // than two entries, so nothing further is added.
    if (seen.size() <= 2) arr->AppendElement(Int(10 + v->Int()));
    return true;
  });
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 11, 12}));

  ValueRef obj = Parse(R"({"a":1,"b":2})");
  std::vector<std::string> keys;
  obj->Visit([&](std::string_view key, ZubValue*) {
    keys.emplace_back(key);
    // Growing the pair list moves the keys; the one passed stays valid.
    for (int i = 0; i < 20 && keys.size() == 1; ++i) obj->SetKeyInt("k" + std::to_string(i), i);
    EXPECT_FALSE(key.empty());
    return keys.size() < 3;
  });
  // Seeing "k0" proves that pairs added during the walk are visited; answering false at the third
  // key stops it before the other added ones.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "k0"}));

  int calls = 0;
  obj->Visit([&](std::string_view, ZubValue*) { return ++calls, false; });
  EXPECT_EQ(calls, 1);
  // A scalar has no entries, so the callback is not run and the count stays at 1.
  Int(3)->Visit([&](std::string_view, ZubValue*) { return ++calls, true; });
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zubsvalue
