/*
 * Checks the decoder by parsing short JSON texts into trees, decoding them into C++ values and
 * comparing the results. Records are described with Boost.Describe so that the decoder can walk
 * their fields, and many fields start with a telling value so that a skipped write can be told
 * from a written one. The tests go from records to lists to ToStdValue, which hands its work to
 * the first two for those targets. Several checks reuse a target, so their expected values depend
 * on the calls before them.
 */
#include "zubsvalue/decoder.h"

#include <gtest/gtest.h>

#include <boost/describe.hpp>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zubsvalue/json_reader.h"
#include "zubsvalue/test_trees.h"

namespace zubsvalue {
namespace {

using namespace zubsvalue::testing;

// The returned reference owns the tree. In calls such as Parse(...).get() the temporary lives
// until the full expression ends, which is long enough for the decoder to use the raw pointer.
ValueRef Parse(std::string_view json) {
  JsonResult r = NewValueFromJson(json, false, false);
  EXPECT_FALSE(r.err) << json;
  return r.value;
}

struct Person {
  std::string Name = "n";
  // Eight bits wide, so that a larger number shows the cut to the field's width.
  int8_t Age = 0;
};
BOOST_DESCRIBE_STRUCT(Person, (), (Name, Age))

struct TwoIds {
  // The two names differ only in case, so the ignore-case flag decides which one the key ID
  // reaches.
  int Id = 0;
  int ID = 0;
};
BOOST_DESCRIBE_STRUCT(TwoIds, (), (Id, ID))

// A private field declared before a public one of the same name but case.
class Guarded {
  int a = 7;

 public:
  int A = 0;
  int Peek() const { return a; }

  // Stands inside the class because the description has to name the private member a; the last
  // list holds the private fields.
  BOOST_DESCRIBE_CLASS(Guarded, (), (A), (), (a))
};

// The fixed underlying type makes every 8-bit value valid for the enumeration, even one without an
// enumerator such as 2.
enum class Level : uint8_t { kLow = 1 };

// Reads itself: the node's text twice.
struct Twice {
  std::string text;
  // Having this member is enough for DecodeInto to choose it ahead of its other branches; no base
  // class is needed.
  void DecodeFromZubValue(const ZubValue* n) { text = n->StringDef({}) + n->StringDef({}); }
};

struct Wide {
  bool On = false;
  uint16_t U = 0;
  char C = 0;
  Level L = Level::kLow;
  rt::Duration D{};
  float F = 0;
  double G = 0;
  rt::Time T;
  Person P;
  std::vector<int32_t> Ints;
  Twice Self;
  // From here on the fields have types that reach the last branch of DecodeInto, which stores
  // nothing. Opt, Map and Fixed start with values other than those in the JSON, so a write would
  // show.
  std::optional<int> Opt = 5;
  std::map<std::string, int> Map{{"k", 1}};
  int Fixed[2] = {1, 2};
  int* Ptr = nullptr;
};
BOOST_DESCRIBE_STRUCT(Wide, (), (On, U, C, L, D, F, G, T, P, Ints, Self, Opt, Map, Fixed, Ptr))

TEST(DecoderTest, RecordFieldsByNameAndKind) {
  ValueRef n = Parse(R"({"name":"x","Age":300})");
  Person p;
  decode2reflectFromzubValue(p, n.get(), false);
  // 300 is 256 + 44, and the low 8 bits are kept.
  EXPECT_EQ(p.Age, 44);  // 300 cut to 8 bits
  EXPECT_EQ(p.Name, "n");
  decode2reflectFromzubValue(p, n.get(), true);
  EXPECT_EQ(p.Name, "x");

  TwoIds ids;
  decode2reflectFromzubValue(ids, Parse(R"({"ID":3})").get(), false);
  EXPECT_EQ(ids.Id, 0);
  EXPECT_EQ(ids.ID, 3);
  // Clears the 3 left in ID by the exact match, which would otherwise hide where the next call
  // writes.
  ids = {};
  decode2reflectFromzubValue(ids, Parse(R"({"ID":3})").get(), true);
  EXPECT_EQ(ids.Id, 3);  // the first field in declaration order
  EXPECT_EQ(ids.ID, 0);

  decode2reflectFromzubValue(p, Parse(R"({"Age":1,"Age":2})").get(), false);
  EXPECT_EQ(p.Age, 2);
  // Values convert across kinds: the number 12 is read as text, and a text that is no number gives
  // the default 0, which replaces the earlier 2.
  decode2reflectFromzubValue(p, Parse(R"({"Name":12,"Age":"abc"})").get(), false);
  EXPECT_EQ(p.Name, "12");
  EXPECT_EQ(p.Age, 0);

  // A non-public field uses up the key and is never written.
  Guarded g;
  decode2reflectFromzubValue(g, Parse(R"({"a":1,"A":2})").get(), false);
  EXPECT_EQ(g.A, 2);
  EXPECT_EQ(g.Peek(), 7);
  // With case folding the key A meets the private a first and is used up there, so the public A
  // keeps the 2 from the call before.
  decode2reflectFromzubValue(g, Parse(R"({"A":3})").get(), true);
  EXPECT_EQ(g.A, 2);

  // Arrays and scalars name no field.
  decode2reflectFromzubValue(p, Parse(R"([1,2])").get(), false);
  EXPECT_EQ(p.Name, "12");
}

TEST(DecoderTest, FieldsOfEveryServedKind) {
  ValueRef n = Parse(R"({"On":true,"U":-1,"C":65,"L":258,"D":1500,"F":0.1,"G":2.5,
      "T":"/Date(1000)/","P":{"Age":9},"Ints":[1,2],"Self":"ab",
      "Opt":1,"Map":{"k":2},"Fixed":[9,9],"Ptr":1})");
  Wide w;
  // The JSON for P names only Age, so this text survives only if the nested record is decoded in
  // place.
  w.P.Name = "kept";
  decode2reflectFromzubValue(w, n.get(), false);
  EXPECT_TRUE(w.On);
  // -1 has all bits set, and the low 16 of them read as unsigned give 65535.
  EXPECT_EQ(w.U, 65535);
  EXPECT_EQ(w.C, 'A');
  EXPECT_EQ(static_cast<int>(w.L), 2);  // 258 cut to the underlying 8 bits
  EXPECT_EQ(w.D.count(), 1500);
  // The number is read as a double and then rounded to float, which gives the same value as the
  // literal 0.1f.
  EXPECT_EQ(w.F, 0.1f);
  EXPECT_EQ(w.G, 2.5);
  EXPECT_EQ(w.T.UnixSec(), 1000);  // a short count is seconds
  EXPECT_EQ(w.P.Age, 9);
  EXPECT_EQ(w.P.Name, "kept");
  EXPECT_EQ(w.Ints, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(w.Self.text, "abab");
  // Pointers, optionals, maps and fixed arrays keep their values.
  EXPECT_EQ(w.Opt, 5);
  EXPECT_EQ(w.Map.at("k"), 1);
  EXPECT_EQ(w.Fixed[0], 1);
  EXPECT_EQ(w.Ptr, nullptr);
}

TEST(DecoderTest, ListsAreSizedByTheirCapacity) {
  ValueRef three = Parse("[1,2,3]");
  std::vector<int> none;
  EXPECT_TRUE(decodeArray2reflect(none, three.get(), false));
  EXPECT_EQ(none, (std::vector<int>{1, 2, 3}));

  std::string big = "[";
  for (int i = 0; i < 1000; ++i) big += (i ? "," : "") + std::to_string(i);
  ValueRef thousand = Parse(big + "]");
  std::vector<int> ten(10, -1);
  // The request to shrink is not binding, so the next line makes sure the capacity really is 10
  // before the growth path is tested.
  ten.shrink_to_fit();
  ASSERT_EQ(ten.capacity(), 10u);
  // The capacity of 10 is below 1000, so the list grows from 10 to 266, 522, 778 and at last 1000.
  // Each growth may move the storage, which is why the decoder takes a new iterator after it.
  EXPECT_TRUE(decodeArray2reflect(ten, thousand.get(), false));
  ASSERT_EQ(ten.size(), 1000u);
  EXPECT_EQ(ten[999], 999);
  std::vector<int> steps(10);
  EXPECT_EQ(growSliceValue(steps, 1000).size(), 266u);  // at most 256 at a time
  EXPECT_EQ(growSliceValue(steps, 100).size(), 266u);

  std::vector<int> five{1, 2, 3, 4, 5};
  // One element fits the capacity, so the list is cut to one and that element is overwritten.
  EXPECT_TRUE(decodeArray2reflect(five, Parse("[7]").get(), false));
  EXPECT_EQ(five, std::vector<int>{7});

  // An element type the decoder does not serve: false, the list sized.
  std::vector<std::map<std::string, int>> maps;
  EXPECT_FALSE(decodeArray2reflect(maps, Parse(R"([{"a":1}])").get(), false));
  EXPECT_EQ(maps.size(), 1u);
  std::vector<std::map<std::string, int>> two;
  two.reserve(2);
  // Five elements exceed the capacity of 2, so the list is first sized to 2; the unserved element
  // type then returns before any growth towards 5.
  EXPECT_FALSE(decodeArray2reflect(two, Parse("[{},{},{},{},{}]").get(), false));
  EXPECT_EQ(two.size(), 2u);

  // Not an array, or an empty one: false, unchanged.
  std::vector<int> kept{4};
  EXPECT_FALSE(decodeArray2reflect(kept, Parse("[]").get(), false));
  EXPECT_FALSE(decodeArray2reflect(kept, Parse(R"({"a":1})").get(), false));
  EXPECT_EQ(kept, std::vector<int>{4});

  // Kept record elements are converted in place; deques and lists count
  // their size as capacity; bools go through std::vector<bool>'s proxies.
  std::deque<Person> people(2);
  people[0].Name = "first";
  // The size of 2 counts as capacity, so both people are kept and one is added. The first node
  // names only Age, which leaves "first" in place.
  EXPECT_TRUE(
      decodeArray2reflect(people, Parse(R"([{"Age":1},{"Name":"b"},{"Age":3}])").get(), false));
  ASSERT_EQ(people.size(), 3u);
  EXPECT_EQ(people[0].Name, "first");
  EXPECT_EQ(people[0].Age, 1);
  EXPECT_EQ(people[2].Age, 3);
  std::list<std::vector<std::string>> nested;
  EXPECT_TRUE(decodeArray2reflect(nested, Parse(R"([["a"],[1,true]])").get(), false));
  EXPECT_EQ(nested.back(), (std::vector<std::string>{"1", "true"}));
  std::vector<bool> flags;
  EXPECT_TRUE(decodeArray2reflect(flags, Parse("[true,0,1]").get(), false));
  EXPECT_EQ(flags, (std::vector<bool>{true, false, true}));
}

TEST(DecoderTest, ToStdValueServesItsTargets) {
  ValueRef text = Parse(R"("70000")");
  int16_t i16 = 0;
  EXPECT_TRUE(ToStdValue(text.get(), &i16, false));
  // 70000 - 65536 = 4464, the low 16 bits of the number read from the text.
  EXPECT_EQ(i16, 4464);
  EXPECT_FALSE(ToStdValue(text.get(), int64_t{0}, false));  // by value
  EXPECT_FALSE(ToStdValue(text.get(), static_cast<int*>(nullptr), false));
  EXPECT_FALSE(ToStdValue(nullptr, &i16, false));
  std::string s;
  EXPECT_TRUE(ToStdValue(text.get(), &s, false));
  EXPECT_EQ(s, "70000");
  double d = 0;
  EXPECT_TRUE(ToStdValue(text.get(), &d, false));
  EXPECT_EQ(d, 70000);
  bool b = true;
  EXPECT_TRUE(ToStdValue(Parse("0").get(), &b, false));
  EXPECT_FALSE(b);
  rt::Time t;
  EXPECT_TRUE(ToStdValue(Parse(R"("/Date(2000)/")").get(), &t, false));
  EXPECT_EQ(t.UnixSec(), 2000);

  ValueRef obj = Parse(R"({"a":1,"b":[1,{"c":null}],"f":1.5,"s":"x"})");
  // JSON has no way to write NaN, so the fifth pair is added by hand; the map below then holds
  // only the other four.
  obj->SetKeyValue("n", NaNValue());
  rt::Map m;
  EXPECT_TRUE(ToStdValue(obj.get(), &m, false));
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(m.at("a"), rt::Any::I64(1));
  EXPECT_EQ(m.at("b"), rt::Any(rt::List{rt::Any::I64(1), rt::Any(rt::Map{{"c", rt::Any()}})}));
  EXPECT_EQ(m.at("f"), rt::Any(1.5));
  EXPECT_EQ(m.count("n"), 0u);
  // The kind of the node is checked before the first write, so a refused target keeps its entries.
  rt::Map untouched{{"z", 1}};
  EXPECT_FALSE(ToStdValue(Parse("[1]").get(), &untouched, false));
  EXPECT_EQ(untouched.size(), 1u);
  std::map<std::string, std::string> texts;
  EXPECT_TRUE(ToStdValue(obj.get(), &texts, false));
  EXPECT_EQ(texts.at("a"), "1");

  ValueRef arr = Parse(R"([1,"x",null])");
  arr->AppendElement(InfValue());
  rt::List l;
  EXPECT_TRUE(ToStdValue(arr.get(), &l, false));
  EXPECT_EQ(l, (rt::List{rt::Any::I64(1), rt::Any("x"), rt::Any()}));
  std::vector<std::string> strs{"old"};
  EXPECT_TRUE(ToStdValue(arr.get(), &strs, false));
  // One old text plus four elements: a list of texts takes Inf and null too, while the rt::List
  // above leaves Inf out.
  EXPECT_EQ(strs.size(), 5u);  // appended
  EXPECT_FALSE(ToStdValue(obj.get(), &strs, false));

  // Byte strings: appended through a pointer, copied over a span.
  ValueRef bin = Bytes(KindBinary, "abcde");
  std::vector<uint8_t> bytes{'>'};
  EXPECT_TRUE(ToStdValue(bin.get(), &bytes, false));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), ">abcde");
  // Bytes are added at the end of the target, so the earlier ones must go first.
  bytes.clear();
  EXPECT_TRUE(ToStdValue(Bytes(KindExt, "\x05xy").get(), &bytes, false));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "xy");  // without the type byte
  uint8_t two[2] = {0, 0};
  // The span holds two bytes and the node five; the shorter length decides, so the rest is left
  // out and the call still answers true.
  EXPECT_TRUE(ToStdValue(bin.get(), std::span<uint8_t>(two), false));
  EXPECT_EQ(two[0], 'a');
  EXPECT_EQ(two[1], 'b');
  std::optional<rt::Any> native = NodeToNative(bin.get());
  EXPECT_EQ(native->AsBytes(), "abcde");

  // Records, lists and self-decoding types through pointers.
  Person p;
  EXPECT_TRUE(ToStdValue(Parse(R"({"age":5})").get(), &p, true));
  EXPECT_EQ(p.Age, 5);
  // The record decoder returns nothing, so ToStdValue checks for an object itself in order to
  // answer false.
  EXPECT_FALSE(ToStdValue(Parse("[1]").get(), &p, true));
  std::deque<int> dq;
  EXPECT_TRUE(ToStdValue(Parse("[4,5]").get(), &dq, false));
  EXPECT_EQ(dq.size(), 2u);
  Twice tw;
  EXPECT_TRUE(ToStdValue(Parse("3").get(), &tw, false));
  EXPECT_EQ(tw.text, "33");
}

}  // namespace
}  // namespace zubsvalue
