/*
 * Stores C++ values into small value trees through the encoder's entry points and checks what
 * arrived. Each test starts from a fresh object node, encodes into it or into nodes of its own,
 * then compares the tree's JSON text. Where that text would look the same for two outcomes, the
 * test also checks the node's kind or its address. The sample types declared first cover field
 * access, nesting, distinct integer types and self-encoding. Several tests reuse one node across
 * steps, so the order of their statements matters.
 */
#include "zubsvalue/encoder.h"

#include <gtest/gtest.h>

#include <boost/describe.hpp>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ZubCommonLib/tdatetime.h"
#include "zubsvalue/json_writer.h"
#include "zubsvalue/node_object.h"
#include "zubsvalue/slab.h"

namespace zubsvalue {
namespace {

std::string Json(const ZubValue* n) { return Value2Json(n, EscapeStyleUtf8, true); }

// Fields of mixed access, declared in this order: A b c T P U.
class Mixed {
 public:
  Mixed() = default;
  int64_t A = 1;

 private:
  // Private but a text, which is a scalar kind, so it is stored; the private vector below is not
  // scalar and is left out.
  std::string b = "x";
  std::vector<int> c{1, 2};

 public:
  rt::Time T = rt::Time::Unix(2, 0);
  std::shared_ptr<Mixed> P;
  uint16_t U = 7;

  // The macro groups members by access, while the test expects A, b, T, U. The stored order
  // therefore has to follow the declaration, not this list; a new field must be added to the right
  // group here.
  BOOST_DESCRIBE_CLASS(Mixed, (), (A, T, P, U), (), (b, c))
};

// Not one of the exact types, so Encode falls through to EncodeKind and stores nothing; as a field
// or map entry it is an integer kind and gives 3.
enum class Color : int32_t { kRed = 3 };

struct Inner {
  Color color = Color::kRed;
  rt::Duration wait = rt::kSecond;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (color, wait))

struct Outer {
  std::string name;
  Inner inner;
  std::vector<Inner> list;
  std::map<std::string, double> scores;
  std::optional<int> maybe;
  std::unique_ptr<int> owned;
  std::shared_ptr<rt::Time> when;
  char fixed[4] = "abc";  // a fixed-length array: left out
  // 0.5 is exact in binary, so float and double print alike; only the node's kind shows that the
  // float stayed a float.
  float ratio = 0.5f;
};
BOOST_DESCRIBE_STRUCT(Outer, (), (name, inner, list, scores, maybe, owned, when, fixed, ratio))

// A value that encodes itself.
struct Stamp {
  int64_t v;
  // The factor of ten shows that the number came through this method: Stamp{4} must read back as
  // 40, not 4.
  void EncodeToZubValue(ZubValue* n) const { n->SetInt(v * 10); }
};

class TimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In the POSIX form the sign counts westward, so CST-8 is eight hours ahead of UTC, with no
    // daylight saving. The setting is process-wide and stays in place after the test.
    setenv("TZ", "CST-8", 1);
    tzset();
  }
};

class EncoderTest : public TimeZoneTest {
 protected:
  ValueRef root = NewObject(false);
};

TEST_F(EncoderTest, RecordKeepsDeclarationOrderAndThePublicRule) {
  SetValue(root.get(), Mixed{});
  // Six fields less two: c is private and not scalar, P is an empty pointer.
  ASSERT_EQ(root->Count(), 4);
  const char* keys[] = {"A", "b", "T", "U"};
  const ValueType kinds[] = {KindInt, KindString, KindDateTime, KindInt};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(root->KeyNameByIndex(i), keys[i]);
    EXPECT_EQ(root->ValueByIndex(i)->Type(), kinds[i]);
  }
  // Unix(2, 0) is two seconds after 1970, written as 2000 milliseconds.
  EXPECT_EQ(Json(root.get()), R"({"A":1,"b":"x","T":"/Date(2000)/","U":7})");
}

TEST_F(EncoderTest, NestedRecordsWalkByKind) {
  Outer o;
  o.name = "n";
  o.list.resize(1);
  o.scores["s"] = 1.5;
  o.owned = std::make_unique<int>(4);
  SetKeyvalue(root.get(), "o", o, nullptr);
  // The empty maybe and when leave no member at all, not a null, and neither does the character
  // array fixed.
  EXPECT_EQ(Json(root.get()),
            R"({"o":{"name":"n","inner":{"color":3,"wait":1000000000},)"
            R"("list":[{"color":3,"wait":1000000000}],"scores":{"s":1.5},"owned":4,)"
            R"("ratio":0.5}})");
  EXPECT_EQ(root->ValueByPath({"o", "ratio"})->Type(), KindFloat);

  o.maybe = 9;
  o.when = std::make_shared<rt::Time>(rt::Time::Unix(1, 0));
  // SetValue resets the root first, so the record's fields now sit directly in it and the earlier
  // "o" is gone.
  SetValue(root.get(), o);
  EXPECT_EQ(root->IntByName("maybe", 0), 9);
  EXPECT_EQ(root->ValueByName("when")->Type(), KindDateTime);
}

TEST_F(EncoderTest, TimeIsADayCountForSetValueAndADateTimeElsewhere) {
  const rt::Time t = rt::Time::Date(2023, 3, 15, 6, 0, 0, 0, rt::Zone::Local());
  SetValue(root.get(), t);
  EXPECT_EQ(root->Type(), KindDouble);
  // Day 45000 counted from 1899-12-30 is 2023-03-15, and 06:00 local time adds a quarter of a day.
  EXPECT_DOUBLE_EQ(root->Double(), 45000.25);
  SetValue(root.get(), rt::Time());
  EXPECT_EQ(root->Double(), 0);

  ValueRef obj = NewObject(false);
  SetKeyvalue(obj.get(), "t", t, nullptr);
  SetIndexvalue(obj.get(), -1, &t, nullptr);  // an object becomes an array first
  EXPECT_EQ(obj->Type(), KindArray);
  EXPECT_EQ(obj->ValueByIndex(0)->Type(), KindDateTime);
  EXPECT_EQ(obj->ValueByIndex(0)->GoTime().UnixNano(), t.UnixNano());
}

TEST_F(EncoderTest, ExactTypeTableAcrossTheThreeTargets) {
  const std::vector<uint8_t> bytes{'a', 0, 'b'};
  SetValue(root.get(), bytes);
  EXPECT_EQ(root->Type(), KindBinary);
  // The explicit length 3 is needed: built from the literal alone, the view would end at the NUL
  // after "a".
  EXPECT_EQ(root->Binary(), std::string_view("a\0b", 3));

  ValueRef arr = NewValue(KindArray);
  // All 64 bits set read as -1 in the signed integer node, hence the two leading -1 in the
  // expected text.
  SetIndexvalue(arr.get(), -1, std::numeric_limits<uint64_t>::max(), nullptr);
  SetIndexvalue(arr.get(), -1, rt::Any::U64(std::numeric_limits<uint64_t>::max()), nullptr);
  // The nearest float to 0.1, widened for printing, gives 0.10000000149011612.
  SetIndexvalue(arr.get(), -1, 0.1f, nullptr);
  SetIndexvalue(arr.get(), -1, rt::Any(0.1f), nullptr);
  SetIndexvalue(arr.get(), -1, true, nullptr);
  SetIndexvalue(arr.get(), -1, "lit", nullptr);
  SetIndexvalue(arr.get(), -1, std::vector<std::string>{"p", "q"}, nullptr);
  SetIndexvalue(arr.get(), -1, std::map<std::string, int64_t>{{"k", 2}}, nullptr);
  EXPECT_EQ(Json(arr.get()),
            R"([-1,-1,0.10000000149011612,0.10000000149011612,true,"lit",["p","q"],{"k":2}])");
  EXPECT_EQ(arr->ValueByIndex(2)->Type(), KindFloat);
  EXPECT_EQ(arr->ValueByIndex(3)->Type(), KindFloat);
  EXPECT_EQ(arr->ValueByIndex(4), TrueValue());  // the shared node, by reference

  SetValue(arr.get(), false);
  EXPECT_EQ(arr->Type(), KindFalse);
  // A writable node shows that SetValue changed the node's own kind instead of putting the shared
  // false node in its place.
  EXPECT_FALSE(arr->ReadOnly());
}

TEST_F(EncoderTest, NothingAndPointers) {
  const std::string text = "t";
  const std::string* text_ptr = &text;
  int five = 5;
  int* five_ptr = &five;
  int* empty = nullptr;
  SetKeyvalue(root.get(), "none", nullptr, nullptr);
  SetKeyvalue(root.get(), "any", rt::Any(), nullptr);
  SetKeyvalue(root.get(), "text_ptr", text_ptr, nullptr);  // a pointer to a text: nothing
  SetKeyvalue(root.get(), "ptr_ptr", &five_ptr, nullptr);  // a pointer to a pointer: nothing
  SetKeyvalue(root.get(), "empty", empty, nullptr);
  SetKeyvalue(root.get(), "dur", rt::kSecond, nullptr);  // a distinct integer type
  SetKeyvalue(root.get(), "color", Color::kRed, nullptr);
  SetKeyvalue(root.get(), "any_dur", rt::Any(rt::kSecond), nullptr);
  SetKeyvalue(root.get(), "five", five_ptr, nullptr);
  EXPECT_EQ(Json(root.get()), R"({"five":5})");

  ValueRef arr = NewValue(KindArray);
  // Empty pointers act differently by target: Null() adds an element at an index but nothing under
  // a key. The bare nullptr two lines below takes the "nothing" branch instead, so the array stays
  // at two elements.
  SetIndexvalue(arr.get(), 0, empty, nullptr);
  SetIndexvalue(arr.get(), 1, std::optional<double>(), nullptr);
  SetIndexvalue(arr.get(), 2, nullptr, nullptr);  // nothing: no element
  EXPECT_EQ(Json(arr.get()), "[null,null]");
}

TEST_F(EncoderTest, SharedNodesAndAbsentParentsAreLeftAlone) {
  // The entry points test ReadOnly() before anything else. Shared nodes are linked into many
  // trees, so a write that got through would change every one of them.
  SetValue(NullValue(), rt::Map{{"a", 1}});
  SetKeyvalue(TrueValue(), "a", 1, nullptr);
  SetIndexvalue(FalseValue(), 0, 1, nullptr);
  SetValue<int>(nullptr, 1);
  EXPECT_EQ(NullValue()->Type(), KindNull);
  EXPECT_EQ(TrueValue()->Count(), 0);
  EXPECT_EQ(FalseValue()->Type(), KindFalse);
}

TEST_F(EncoderTest, WalkedMapsByKeyKind) {
  const std::map<int, std::string> by_int{{-1, "x"}, {7, "y"}};
  SetValue(root.get(), by_int);
  EXPECT_EQ(Json(root.get()), R"({"-1":"x","7":"y"})");

  const std::map<bool, int> by_bool{{true, 1}};
  // Starting from a non-object makes the expected {} meaningful: Take(KindObject) ran although no
  // entry could be stored.
  root->Reset(KindInt);
  SetValue(root.get(), by_bool);
  EXPECT_EQ(Json(root.get()), "{}");
  ValueRef obj = NewObject(false);
  SetKeyvalue(obj.get(), "b", by_bool, nullptr);
  // With an unusable key type EncodeMap returns before Take for a key target, so no empty child
  // appears; an index target has no such exit and gets {}.
  EXPECT_EQ(obj->Count(), 0);
  ValueRef arr = NewValue(KindArray);
  SetIndexvalue(arr.get(), -1, by_bool, nullptr);
  EXPECT_EQ(Json(arr.get()), "[{}]");

  // An empty walked map: node unchanged, no child, a null element; an empty
  // map of the table gives an empty object.
  const std::unordered_map<uint8_t, int> empty;
  root->SetInt(3);
  SetValue(root.get(), empty);
  EXPECT_EQ(root->Int(), 3);
  SetKeyvalue(obj.get(), "e", empty, nullptr);
  SetKeyvalue(obj.get(), "m", rt::Map{}, nullptr);
  EXPECT_EQ(Json(obj.get()), R"({"m":{}})");
  SetIndexvalue(arr.get(), -1, empty, nullptr);
  EXPECT_EQ(Json(arr.get()), "[{},null]");

  // Unsigned keys, pointer keys, non-text values by kind.
  const std::string k = "pk";
  SetValue(root.get(), std::map<const std::string*, bool>{{&k, true}});
  EXPECT_EQ(Json(root.get()), R"({"pk":true})");
  // As a key the largest unsigned value keeps its unsigned decimal text, whereas the same number
  // stored as a value would read -1.
  SetValue(root.get(),
           std::map<uint64_t, Color>{{std::numeric_limits<uint64_t>::max(), Color::kRed}});
  EXPECT_EQ(Json(root.get()), R"({"18446744073709551615":3})");
}

TEST_F(EncoderTest, ContainersOfTheTableAreFilledInPlaceExceptBySetValue) {
  ASSERT_FALSE(root->LoadFromJson(R"({"list":[7,8,9],"m":{"a":0,"b":2}})", false));
  // The one-element list writes index 0 and never shortens the child, so 8 and 9 survive; the map
  // likewise replaces "a" and keeps "b".
  SetKeyvalue(root.get(), "list", rt::List{1}, nullptr);
  SetKeyvalue(root.get(), "m", rt::Map{{"a", 1}}, nullptr);
  EXPECT_EQ(Json(root.get()), R"({"list":[1,8,9],"m":{"a":1,"b":2}})");
  // Walked containers merge the same way.
  SetKeyvalue(root.get(), "list", std::vector<int>{5}, nullptr);
  EXPECT_EQ(Json(root->ValueByName("list")), "[5,8,9]");

  SetValue(root->ValueByName("list"), rt::List{1});
  EXPECT_EQ(Json(root->ValueByName("list")), "[1]");
}

TEST_F(EncoderTest, ListElementsFollowEveryPointerLevel) {
  int five = 5;
  int* five_ptr = &five;
  // StoreElement calls itself for each pointer level, so int** reaches 5 here, while Encode on a
  // pointer to a pointer would store nothing.
  const std::vector<int**> twice{nullptr, &five_ptr};
  SetValue(root.get(), twice);
  EXPECT_EQ(Json(root.get()), "[null,5]");
  EXPECT_EQ(root->ValueByIndex(0)->Type(), KindNull);

  // The index advances even when an element stores nothing. 5 goes to index 1 of an empty array
  // and "s" to index 3 of a one-element array; both lie past the end and append, so no gaps
  // appear.
  SetValue(root.get(), rt::List{rt::Any(), 5, rt::Any(rt::kSecond), "s"});
  EXPECT_EQ(Json(root.get()), R"([5,"s"])");
  SetValue(root.get(), std::vector<std::optional<std::string>>{std::nullopt, "a"});
  EXPECT_EQ(Json(root.get()), R"([null,"a"])");
}

TEST_F(EncoderTest, DistinctTypesAreStoredOnlyAsFieldsAndMapValues) {
  SetKeyvalue(root.get(), "c", Color::kRed, nullptr);
  EXPECT_EQ(root->Count(), 0);
  // This map type is not in the exact table, so it is walked and its entries go through
  // _fillMapItem2ZubValue, which accepts the enumeration refused directly above.
  SetKeyvalue(root.get(), "m", std::map<std::string, Color>{{"c", Color::kRed}}, nullptr);
  SetKeyvalue(root.get(), "r", Inner{}, nullptr);
  EXPECT_EQ(Json(root.get()), R"({"m":{"c":3},"r":{"color":3,"wait":1000000000}})");
}

TEST_F(EncoderTest, NodesByPointerAreLinkedAndByValueShallowCopied) {
  ValueRef child = NewObject(false);
  child->SetKeyInt("x", 1);
  SetKeyvalue(root.get(), "ptr", child, nullptr);
  SetKeyvalue(root.get(), "val", *child, nullptr);
  EXPECT_EQ(root->ValueByName("ptr"), child.get());
  ZubValue* copy = root->ValueByName("val");
  EXPECT_NE(copy, child.get());
  EXPECT_EQ(copy->ValueByName("x"), child->ValueByName("x"));  // children shared

  // Storing by index turns the root object into an array, so "ptr" and "val" are gone and the
  // linked node is element 0.
  SetIndexvalue(root.get(), -1, NodeAny(child), nullptr);
  EXPECT_EQ(root->ValueByIndex(0), child.get());

  ValueRef target = NewValue(KindInt);
  // The same pointer that the key and index forms link is copied by SetValue, so the "x" nodes
  // must differ.
  SetValue(target.get(), child.get());  // a deep copy
  EXPECT_EQ(Json(target.get()), R"({"x":1})");
  EXPECT_NE(target->ValueByName("x"), child->ValueByName("x"));

  ValueRef d = NewValue(KindDateTime);
  // An instant before 1970 with odd nanoseconds, -4999999993 in all, would expose a copy that
  // rounded to milliseconds or lost the sign.
  d->SetTime(rt::Time::Unix(-5, 7));
  SetIndexvalue(root.get(), -1, *d, nullptr);
  EXPECT_EQ(root->ValueByIndex(1)->GoTime().UnixNano(), d->GoTime().UnixNano());
}

TEST_F(EncoderTest, MarshalersFillTheirTarget) {
  SetKeyvalue(root.get(), "s", Stamp{4}, nullptr);
  SetKeyvalue(root.get(), "f", std::map<std::string, Stamp>{{"in", Stamp{1}}}, nullptr);
  EXPECT_EQ(Json(root.get()), R"({"s":40,"f":{"in":10}})");

  // Inside rt::Any the static type is lost, so the method alone is not enough: the object must
  // also derive from ZubValueMarshaler to be found at run time.
  struct AnyStamp : rt::Object, ZubValueMarshaler {
    void EncodeToZubValue(ZubValue* n) const override { n->SetString("self"); }
  };
  SetValue(root.get(), rt::Any(std::make_shared<AnyStamp>()));
  EXPECT_EQ(root->String(), "self");
}

TEST_F(EncoderTest, NewNodesComeFromTheGivenSlab) {
  ValueRef pooled = NewCacheValue(KindObject);
  ValueCache* slab = pooled->ValueCache();
  ASSERT_NE(slab, nullptr);
  const size_t before = slab->Capacity();
  std::vector<int64_t> many(64, 1);
  // No slab is passed here: SetValue takes it from the node and hands it down to the nested list,
  // whose 64 elements are enough to make the slab grow.
  SetValue(pooled.get(), rt::Map{{"a", rt::List(many.begin(), many.end())}});
  EXPECT_GT(slab->Capacity(), before);
  EXPECT_EQ(pooled->ValueByName("a")->Count(), 64);
  FreeValue(pooled);
}

}  // namespace
}  // namespace zubsvalue
