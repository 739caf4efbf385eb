/*
 * Exercises the calls that change a node: scalar setters, setters by key and by position,
 * insertion, removal and forced paths. Each test builds a small tree, changes it, then compares
 * its JSON text or the address of a child. The address matters because it tells a child reset in
 * place from one replaced by another node. The read-only nodes that TrueValue(), FalseValue() and
 * NullValue() answer are the recurring special case: a tree can hold them, but a setter has to put
 * another node in their place instead of changing them.
 */
#include <gtest/gtest.h>

#include "zubsvalue/json_writer.h"
#include "zubsvalue/node.h"
#include "zubsvalue/slab.h"
#include "zubsvalue/test_trees.h"

namespace zubsvalue {
namespace {

using namespace zubsvalue::testing;

std::string Json(const ZubValue* v) { return Value2Json(v, EscapeStyleUtf8, true); }
std::string Json(const ValueRef& v) { return Json(v.get()); }

ValueRef ArrayOfNames(std::initializer_list<const char*> names) {
  ValueRef arr = NewValue(KindArray);
  for (const char* n : names) arr->AppendElement(Str(n));
  return arr;
}

TEST(NodeSetTest, ScalarSettersResetOtherKinds) {
  ValueRef v = NewValue(KindObject);
  // The pair is there to be lost: after SetInt the count must be 0, so a setter drops children
  // along with the old kind.
  v->SetKeyInt("a", 1);
  v->SetInt(5);
  EXPECT_EQ(v->Type(), KindInt);
  EXPECT_EQ(v->Count(), 0);
  v->SetString("s");
  EXPECT_EQ(Json(v), "\"s\"");
  // Starting from an escaped text shows that SetString also sets the kind; were the old kind kept,
  // the new text would be read as escapes.
  ValueRef e = Escaped("\\n");
  e->SetString("x");
  EXPECT_EQ(e->Type(), KindString);
  v->SetFloat(0.5f);
  EXPECT_EQ(Json(v), "0.5");
  v->SetDouble(0.25);
  EXPECT_EQ(Json(v), "0.25");
  // The node changes its own kind here, so it has KindTrue without being the shared true node, and
  // it stays writable.
  v->SetBool(true);
  EXPECT_EQ(v->Type(), KindTrue);
  EXPECT_FALSE(v->ReadOnly());
}

TEST(NodeSetTest, SetKeyCachedFindsCreatesOrResets) {
  ValueRef obj = NewObject(false);
  obj->SetKeyValue("shared", TrueValue());
  obj->SetKeyInt("int", 5);
  obj->SetKeyString("text", "t");

  // The child is the shared true node. Resetting it would change every tree that holds it, so a
  // new integer node takes its place under the key, and the check on TrueValue() below proves the
  // shared one kept its kind.
  ValueRef fresh = obj->SetKeyCached("shared", KindInt, nullptr);
  EXPECT_NE(fresh.get(), TrueValue());
  EXPECT_EQ(fresh->Type(), KindInt);
  EXPECT_EQ(obj->ValueByName("shared"), fresh.get());
  EXPECT_EQ(TrueValue()->Type(), KindTrue);

  // A shared node of the very kind asked for is replaced too.
  obj->SetKeyValue("n", NullValue());
  // NewValue(KindNull) would answer the shared node, but SetKey has to hand out a node the caller
  // can write to, so an ordinary null node is stored.
  ValueRef null_child = obj->SetKey("n", KindNull);
  EXPECT_NE(null_child.get(), NullValue());
  EXPECT_FALSE(null_child->ReadOnly());

  ZubValue* int_node = obj->ValueByName("int");
  // An ordinary child that already has the kind asked for comes back untouched, so asking for a
  // key twice loses nothing.
  EXPECT_EQ(obj->SetKey("int", KindInt).get(), int_node);
  EXPECT_EQ(int_node->Int(), 5);  // content kept

  ZubValue* text_node = obj->ValueByName("text");
  EXPECT_EQ(obj->SetKey("text", KindArray).get(), text_node);  // reset in place
  EXPECT_EQ(text_node->Type(), KindArray);

  ValueRef added = obj->SetKey("new", KindDouble);
  // A missing key is added after the existing pairs, hence the look at the last index.
  EXPECT_EQ(obj->KeyNameByIndex(obj->Count() - 1), "new");
  EXPECT_EQ(added->Double(), 0);
}

TEST(NodeSetTest, SetKeyCachedOnArraysAndScalars) {
  ValueRef arr = Array({Int(1), Int(2)});
  // On an array the key is read as a position. With two elements "3" lies past the end, so the new
  // element lands at index 2 and no gap is filled.
  ValueRef third = arr->SetKey("3", KindInt);  // beyond the end: appended
  EXPECT_EQ(arr->Count(), 3);
  EXPECT_EQ(arr->ValueByIndex(2), third.get());
  // Position 0 exists, so 1 becomes 9; the element appended above still has its initial 0, which
  // gives [9,2,0].
  arr->SetKeyInt("0", 9);
  EXPECT_EQ(Json(arr), "[9,2,0]");
  arr->SetKeyInt("-2", 4);  // negative positions append as well
  EXPECT_EQ(Json(arr), "[9,2,0,4]");

  // All four elements are dropped by the change of kind; only the new pair remains.
  arr->SetKeyInt("-1", 1);  // -1 is no position: the array becomes an object
  EXPECT_EQ(Json(arr), R"({"-1":1})");

  ValueRef num = Int(5);
  // A scalar cannot hold children, so it becomes an object first and its 5 is lost.
  num->SetKeyString("k", "v");
  EXPECT_EQ(Json(num), R"({"k":"v"})");
}

TEST(NodeSetTest, SetIndexCachedSteps) {
  ValueRef arr = NewValue(KindArray);
  // Shared, ordinary and shared again: each of the steps below needs one of these starting points.
  arr->AppendElement(TrueValue());
  arr->AppendElement(Int(7));
  arr->AppendElement(NullValue());

  // Unlike SetKey, which replaces a shared null even when null is asked for, SetIndex keeps a
  // shared node whose kind already fits.
  EXPECT_EQ(arr->SetIndex(0, KindTrue).get(), TrueValue());    // same kind: unchanged
  EXPECT_EQ(arr->SetIndex(0, KindFalse).get(), FalseValue());  // shared replaced by shared
  ValueRef i = arr->SetIndex(2, KindInt);                      // shared replaced by a new node
  EXPECT_FALSE(i->ReadOnly());
  ZubValue* seven = arr->ValueByIndex(1);
  EXPECT_EQ(arr->SetIndex(1, KindString).get(), seven);  // reset in place
  // As an index, -1 appends, whereas the key "-1" turns an array into an object.
  EXPECT_EQ(arr->SetIndex(-1, KindInt)->Type(), KindInt);
  EXPECT_EQ(arr->Count(), 4);
  EXPECT_EQ(Json(arr), R"([false,"",0,0])");

  ValueRef obj = NewObject(false);
  obj->SetKeyInt("a", 1);
  // The pair "a" goes with the old kind, and index 5 of the now empty array just appends, so the
  // result is [3] with no filler.
  obj->SetIndexInt(5, 3);  // an object becomes an array
  EXPECT_EQ(Json(obj), "[3]");
}

TEST(NodeSetTest, SetKeyBoolStoresTheSharedNodeSetIndexBoolAnOrdinaryOne) {
  ValueRef obj = NewObject(false);
  // The child stored is the read-only node, so a caller that fetches it cannot change it in place;
  // it has to set the key again.
  obj->SetKeyBool("b", true);
  EXPECT_EQ(obj->ValueByName("b"), TrueValue());
  EXPECT_TRUE(obj->ValueByName("b")->ReadOnly());

  ValueRef arr = NewValue(KindArray);
  // Index 0 of an empty array is past the end, so this appends, and the new element is a writable
  // node of its own.
  arr->SetIndexBool(0, true);
  ZubValue* appended = arr->ValueByIndex(0);
  EXPECT_EQ(appended->Type(), KindTrue);
  EXPECT_FALSE(appended->ReadOnly());
  arr->SetIndexBool(0, false);  // an ordinary element is reset in place
  EXPECT_EQ(arr->ValueByIndex(0), appended);
  EXPECT_EQ(appended->Type(), KindFalse);
  // Puts a read-only node at index 0 so that the next call cannot reset in place and must take the
  // other branch.
  arr->SetIndexValue(0, TrueValue());
  arr->SetIndexBool(0, false);  // a shared element is replaced by the shared node
  EXPECT_EQ(arr->ValueByIndex(0), FalseValue());
}

TEST(NodeSetTest, SetKeyValueAndSetIndexValueStoreTheNodeItself) {
  ValueRef child = Int(1);
  ValueRef obj = NewObject(false);
  obj->SetKeyValue("a", child);
  // Storing under an existing key replaces the value in its pair; a second pair would make the
  // count 2.
  obj->SetKeyValue("a", child);
  EXPECT_EQ(obj->Count(), 1);
  EXPECT_EQ(obj->ValueByName("a"), child.get());
  // A null pointer is stored as the shared null node, so the key is present and a lookup finds a
  // node.
  obj->SetKeyValue("b", nullptr);
  EXPECT_EQ(obj->ValueByName("b"), NullValue());

  ValueRef arr = Array({Int(1), Int(2)});
  arr->SetKeyValue("1", child);  // a position on an array
  EXPECT_EQ(arr->ValueByIndex(1), child.get());
  // Both 7 and -1 lie outside the array, so both append in call order: [1,1] grows to [1,1,3] and
  // then [1,1,3,4].
  arr->SetIndexValue(7, Int(3));
  arr->SetIndexValue(-1, Int(4));
  EXPECT_EQ(Json(arr), "[1,1,3,4]");
  ValueRef text = Str("x");
  // The text becomes an array, and the same child now hangs in three trees at once.
  text->SetIndexValue(0, child);
  EXPECT_EQ(Json(text), "[1]");
}

TEST(NodeSetTest, InsertValuePositions) {
  // Insertion clamps its position: -5 acts as 0 and 9 acts as the end. This differs from the
  // setters, where a negative index appends.
  struct Case {
    int64_t pos;
    const char* want;
  } cases[] = {{-5, R"([0,"a","b"])"},
               {0, R"([0,"a","b"])"},
               {1, R"(["a",0,"b"])"},
               {2, R"(["a","b",0])"},
               {9, R"(["a","b",0])"}};
  for (const auto& c : cases) {
    ValueRef arr = ArrayOfNames({"a", "b"});
    ValueRef made = arr->InsertValue(c.pos, KindInt);
    EXPECT_EQ(Json(arr), c.want) << c.pos;
    EXPECT_EQ(made->Type(), KindInt);
  }
  ValueRef arr = NewValue(KindArray);
  EXPECT_EQ(arr->Append(KindNull).get(), NullValue());  // kinds 10 to 14: the shared node
  ValueRef root = NewCacheValue(KindArray);
  EXPECT_FALSE(root->Append(KindObject)->ReadOnly());
  // The root came from NewCacheValue, so it is handed back explicitly once the test is done with
  // it.
  FreeValue(root);
}

TEST(NodeSetTest, RemoveIndexAtTheEdges) {
  // Removal does not clamp: 3 and -1 name nothing among three children and leave them alone. On an
  // object the position counts pairs in stored order.
  struct Case {
    int64_t pos;
    const char* array_after;
    const char* object_after;
  } cases[] = {
      {0, R"(["b","c"])", R"({"b":2,"c":3})"},
      {1, R"(["a","c"])", R"({"a":1,"c":3})"},
      {2, R"(["a","b"])", R"({"a":1,"b":2})"},
      {3, R"(["a","b","c"])", R"({"a":1,"b":2,"c":3})"},
      {-1, R"(["a","b","c"])", R"({"a":1,"b":2,"c":3})"},
  };
  for (const auto& c : cases) {
    ValueRef arr = ArrayOfNames({"a", "b", "c"});
    arr->RemoveIndex(c.pos);
    EXPECT_EQ(Json(arr), c.array_after) << c.pos;
    ValueRef obj = NewObject(false);
    obj->SetKeyInt("a", 1);
    obj->SetKeyInt("b", 2);
    obj->SetKeyInt("c", 3);
    obj->RemoveIndex(c.pos);
    EXPECT_EQ(Json(obj), c.object_after) << c.pos;
  }
  // A scalar has nothing to remove, so removal leaves its value alone and extraction answers an
  // empty reference.
  ValueRef num = Int(1);
  num->RemoveIndex(0);
  num->RemoveKey("a");
  EXPECT_FALSE(num->ExtractValue("a"));
  EXPECT_EQ(Json(num), "1");
}

TEST(NodeSetTest, ForcePath) {
  ValueRef obj = NewObject(false);
  // Missing segments before the last become objects; only the last one gets the kind asked for,
  // here a double that starts at 0.
  ValueRef c = obj->ForcePath(KindDouble, {"a", "b", "c"});
  EXPECT_EQ(Json(obj), R"({"a":{"b":{"c":0}}})");
  EXPECT_EQ(obj->ValueByPath({"a", "b", "c"}), c.get());
  EXPECT_EQ(obj->ForcePath(KindDouble, {"a", "b", "c"}).get(), c.get());  // found again
  // An empty path leads to the starting node itself.
  EXPECT_EQ(obj->ForcePath(KindInt, {}).get(), obj.get());

  ValueRef scalar = NewObject(false);
  scalar->SetKeyInt("a", 5);
  ZubValue* a = scalar->ValueByName("a");
  scalar->ForcePath(KindInt, {"a", "x"});
  EXPECT_EQ(scalar->ValueByName("a"), a);  // the integer node became an object
  EXPECT_EQ(Json(scalar), R"({"a":{"x":0}})");

  ValueRef with_array = NewObject(false);
  with_array->SetKeyValue("a", Array({Int(1), Int(2)}));
  // "x" is no position, so the array becomes an object, loses 1 and 2, and the rest of the path is
  // built below it.
  with_array->ForcePath(KindInt, {"a", "x", "c"});
  EXPECT_EQ(Json(with_array), R"({"a":{"x":{"c":0}}})");

  ValueRef positions = NewObject(false);
  positions->SetKeyValue("a", Array({Int(1), Int(2)}));
  positions->ForcePath(KindInt, {"a", "1", "c"});  // element 1 reset to an object
  positions->ForcePath(KindInt, {"a", "5", "d"});  // beyond the end: appended
  positions->ForcePath(KindString, {"a", "0"});    // last segment: a position
  // Traced from [1,2]: "1" turns the second element into {"c":0}, "5" appends {"d":0} as the
  // third, and "0" resets the first to an empty string.
  EXPECT_EQ(Json(positions), R"({"a":["",{"c":0},{"d":0}]})");
  positions->ForcePath(KindInt, {"a", "-1", "e"});  // a negative number is a name
  EXPECT_EQ(Json(positions), R"({"a":{"-1":{"e":0}}})");

  ValueRef top = Int(3);
  // The starting node follows the same rule as those below it: the integer 3 becomes an object.
  top->ForcePath(KindInt, {"p", "q"});
  EXPECT_EQ(Json(top), R"({"p":{"q":0}})");
}

TEST(NodeSetTest, ForcePathOverASharedNodeBuildsADetachedTree) {
  // The shared null node cannot take children, yet the caller still gets a writable leaf. Nothing
  // is attached to the shared node, as its count of 0 below shows.
  ValueRef leaf = NullValue()->ForcePath(KindInt, {"a", "b"});
  ASSERT_TRUE(leaf);
  EXPECT_EQ(leaf->Type(), KindInt);
  leaf->SetInt(4);
  EXPECT_EQ(leaf->Int(), 4);
  EXPECT_EQ(NullValue()->Count(), 0);
  EXPECT_EQ(NullValue()->Type(), KindNull);
}

TEST(NodeSetTest, TypedChildSetters) {
  ValueRef obj = NewObject(false);
  obj->SetKeyString("s", "x");
  obj->SetKeyInt("i", -3);
  obj->SetKeyFloat("f", 0.5f);
  obj->SetKeyDouble("d", 2.25);
  // Times are written as milliseconds since 1970, so this one gives /Date(1500)/; a time before
  // 1970 keeps its minus sign, as in the array below.
  obj->SetKeyTime("t", rt::Time::UnixMilli(1500));
  EXPECT_EQ(Json(obj), R"({"s":"x","i":-3,"f":0.5,"d":2.25,"t":"/Date(1500)/"})");
  ValueRef arr = NewValue(KindArray);
  arr->SetIndexString(0, "x");
  arr->SetIndexInt(1, -3);
  arr->SetIndexFloat(2, 0.5f);
  arr->SetIndexDouble(3, 2.25);
  arr->SetIndexTime(4, rt::Time::UnixMilli(-1500));
  // The calls above each used an index equal to the current count and so appended; this one hits
  // an existing element and turns the text "x" into 8.
  arr->SetIndexInt(0, 8);
  EXPECT_EQ(Json(arr), R"([8,-3,0.5,2.25,"/Date(-1500)/"])");
}

}  // namespace
}  // namespace zubsvalue
