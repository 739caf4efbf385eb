/*
 * Builds trees through the SuperValue setters and compares the resulting JSON text, and in places
 * the node kinds or pointers, since equal text can hide a different kind or a copied node. Two
 * rules recur: a handle refers to a node shared with its tree, so writes through one show in the
 * other, and a write on a read-only or missing node changes nothing. The fixture gives each test
 * its own empty object and array and sets the local zone that the date texts depend on.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/describe.hpp>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "MyProj/wrapper/super_value.h"
#include "dedure/strmap.h"
#include "rt/fault.h"
#include "zubsvalue/json_writer.h"
#include "zubsvalue/node.h"

namespace wrapper {
namespace {

// The text is compact and keeps pair order, so a changed order fails a comparison too.
std::string Json(const SuperValue& sv) {
  return zubsvalue::Value2Json(sv.Val(), zubsvalue::EscapeStyleUtf8, true);
}

SuperValue Tree(std::string_view json) { return NewSVObjectFromString(json); }

// The null pointer member leaves no key: From gives
// {"u":3,"s":"txt","hidden":[1],"scores":{"a":1}}.
struct Row {
  uint16_t u = 3;
  std::string s = "txt";
  std::vector<int> hidden{1};
  std::map<std::string, int> scores{{"a", 1}};
  std::shared_ptr<int> none;
};
// Conversion finds the members through this description; a member left out of it would not be
// seen.
BOOST_DESCRIBE_STRUCT(Row, (), (u, s, hidden, scores, none))

class Secret {
 public:
  int64_t id = 1;

 private:
  // Both private members are described, yet From stores ratio and leaves list out.
  std::vector<int> list{1};
  float ratio = 0.5f;

  BOOST_DESCRIBE_CLASS(Secret, (), (id), (), (list, ratio))
};

class SVWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  SuperValue obj = NewSVObjectCache(false);
  SuperValue arr = NewSVArrayCache(false);
};

// The keyed and positional tables side by side: the same value under a key
// and at a position.
TEST_F(SVWriteTest, KeyAndIndexTablesDiffer) {
  // A time of 1.9 seconds tells the tables apart: 1 under a key, 1900 milliseconds at a position.
  const rt::Time t = rt::Time::Unix(1, 900000000).UTC();
  const std::vector<uint8_t> bytes{'a', 'b'};
  // nullptr stores no key, so "none" is absent from the text below; at a position it becomes an
  // empty text.
  obj.SetKeyValue("t", t).SetKeyValue("f", 0.1f).SetKeyValue("none", nullptr);
  obj.SetKeyValue("bytes", bytes).SetKeyValue("m", rt::Map{{"k", 1}});
  obj.SetKeyValue("u", std::numeric_limits<uint64_t>::max()).SetKeyValue("b", true);
  // A pointer to the time does not go the way of the time itself: t gives 1, tp a date in
  // milliseconds.
  obj.SetKeyValue("lit", "x").SetKeyValue("rt", rt::Any(0.1f)).SetKeyValue("tp", &t);
  // "6162" is the hex form of the bytes 'a' and 'b', which a position would store as the text
  // "ab".
  EXPECT_EQ(Json(obj), R"({"t":1,"f":0.10000000149011612,"bytes":"6162","m":{"k":1},"u":-1,)"
                       R"("b":true,"lit":"x","rt":0.10000000149011612,"tp":"/Date(1900)/"})");
  EXPECT_EQ(obj.Val()->ValueByName("f")->Type(), zubsvalue::KindDouble);
  EXPECT_EQ(obj.Val()->ValueByName("bytes")->Type(), zubsvalue::KindBinary);
  EXPECT_EQ(obj.Val()->ValueByName("b"), zubsvalue::TrueValue());

  // Position -1 appends. The four empty texts expected below come from nullptr, the map, the empty
  // Any and the Row, none of which the positional table encodes.
  arr.SetIndexValue(-1, t).ArrayAppendValue(0.1f).ArrayAppendValue(nullptr);
  arr.ArrayAppendValue(bytes).ArrayAppendValue(rt::Map{{"k", 1}});
  arr.ArrayAppendValue(uint64_t{7}).ArrayAppendValue(rt::Any::FromBytes("ab"));
  arr.ArrayAppendValue(rt::Any()).ArrayAppendValue(Row{});
  EXPECT_EQ(Json(arr), R"(["/Date(1900)/",0.10000000149011612,"","ab","",7,"ab","",""])");
  EXPECT_EQ(arr.Val()->ValueByIndex(1)->Type(), zubsvalue::KindFloat);
  EXPECT_EQ(arr.Val()->ValueByIndex(0)->Type(), zubsvalue::KindDateTime);

  // A key on an array is a position; a name turns it into an object.
  SuperValue three = Tree("[1,2,3]");
  three.SetKeyValue("1", "x");
  EXPECT_EQ(Json(three), R"([1,"x",3])");
  // The name is no position, so the array turns into an object and its elements are lost.
  three.SetKeyValue("a", 5);
  EXPECT_EQ(Json(three), R"({"a":5})");
}

TEST_F(SVWriteTest, AHandleIsStoredAsTheVeryNode) {
  SuperValue child = Tree(R"({"x":1})");
  obj.SetKeyValue("c", child);
  // The handle without a node adds no element, so the length below is 1.
  arr.ArrayAppendValue(child).ArrayAppendValue(SuperValue());
  obj.SetKeyValue("any", child.AsAny());
  // Written after the handle was stored, yet seen in both places, as they link one node.
  child.SetKeyInt("y", 2);
  EXPECT_EQ(Json(obj), R"({"c":{"x":1,"y":2},"any":{"x":1,"y":2}})");
  obj.Find("c").SetKeyInt("z", 3);
  EXPECT_EQ(Json(child), R"({"x":1,"y":2,"z":3})");
  EXPECT_EQ(arr.Length(), 1);
  EXPECT_EQ(arr.Val()->ValueByIndex(0), child.Val());

  // Inside containers handed to the encoder a handle is linked too.
  obj.SetKeyValue("list", rt::List{child.AsAny()});
  obj.SetKeyValue("vec", std::vector<SuperValue>{child});
  EXPECT_EQ(obj.Val()->ValueByPath({"list", "0"}), child.Val());
  EXPECT_EQ(obj.Val()->ValueByPath({"vec", "0"}), child.Val());
}

TEST_F(SVWriteTest, SetKeyValuesPairsAndFaults) {
  // 5 is no text key, so the pair (5, "x") is passed over.
  obj.SetKeyValues(5, "x", "k", 1, std::string("s"), rt::Any("v"), rt::Any("a"), 2.5);
  EXPECT_EQ(Json(obj), R"({"k":1,"s":"v","a":2.5})");

  SuperValue before = obj.CloneCache(false);
  // Three arguments do not pair up, and the fault comes before "p" is stored.
  EXPECT_THROW(obj.SetKeyValues(rt::Args{"p", 1, "q"}), rt::Fault);
  EXPECT_EQ(Json(obj), Json(before));
  try {
    obj.SetKeyValues(rt::Args{"p"});
  } catch (const rt::Fault& f) {
    EXPECT_STREQ(f.what(), "kv Pairs 长度必须是双数");
  }
  obj.SetKeyValues(rt::Args{1, "skipped", "r", rt::Map{{"z", true}}});
  EXPECT_EQ(Json(obj.Find("r")), R"({"z":true})");
  EXPECT_EQ(obj.Length(), 4);
}

TEST_F(SVWriteTest, CheckSetValueComparesExactNativeTypes) {
  obj.SetKeyValues("s", "same", "i", 5, "d", 2.5, "b", false);
  // True means that the value differed and was stored.
  EXPECT_FALSE(obj.CheckSetValue("s", "same"));
  EXPECT_TRUE(obj.CheckSetValue("s", "other"));
  EXPECT_TRUE(obj.CheckSetValue("i", 5));  // an int is not the int64_t the field reads as
  EXPECT_FALSE(obj.CheckSetValue("i", int64_t{5}));
  EXPECT_FALSE(obj.CheckSetValue("i", rt::Any(5)));
  EXPECT_FALSE(obj.CheckSetValue("d", 2.5));
  EXPECT_TRUE(obj.CheckSetValue("d", 2.5f));
  EXPECT_FALSE(obj.CheckSetValue("b", false));
  // A missing key reads as none, which equals nullptr, so there is nothing to store.
  EXPECT_FALSE(obj.CheckSetValue("missing", nullptr));
  EXPECT_TRUE(obj.CheckSetValue("t", rt::Time::Unix(9, 0)));
  EXPECT_TRUE(obj.CheckSetValue("t", rt::Time::Unix(9, 0)));  // stored as seconds
  EXPECT_TRUE(obj.CheckSetValue("bin", rt::Any::FromBytes("x")));
  EXPECT_TRUE(obj.CheckSetValue("bin", rt::Any::FromBytes("x")));
}

TEST_F(SVWriteTest, DefaultsIncrementsAndDateTexts) {
  // A key that holds null exists, so the default 1 is not put there.
  obj.SetKeyValue("n", Tree("null"));
  obj.CheckSetDefaultVal("n", 1);
  obj.CheckSetDefaultVal("new", 1);
  EXPECT_EQ(Json(obj), R"({"n":null,"new":1})");

  obj.SetKeyString("hex", "0x10");
  obj.IncIntValue("hex", 2);
  obj.IncIntValue("fresh", 2);
  obj.SetKeyInt("max", std::numeric_limits<int64_t>::max());
  obj.IncIntValue("max", 1);
  EXPECT_EQ(obj.AsInt64("hex", 0), 18);
  EXPECT_EQ(obj.AsInt64("fresh", 0), 2);
  EXPECT_EQ(obj.AsInt64("max", 0), std::numeric_limits<int64_t>::min());

  obj.SetKeyInt("zero", 0);
  obj.ChangeValueAsDateTimeString("zero");
  obj.ChangeValueAsDateTimeString("gone");
  EXPECT_EQ(obj.StringByName("zero", "?"), "1970-01-01 08:00:00");
  EXPECT_TRUE(obj.Find("gone").IsString());
  EXPECT_EQ(obj.StringByName("gone", "?"), "");
}

TEST_F(SVWriteTest, PathSettersAndForcing) {
  SuperValue sv = Tree(R"({"a":5,"o":{"x":1},"list":[1],"txt":"t"})");
  // The 5 under "a" gives way to an object; next the object under "o" gives way to 7.
  sv.SetString("a.b", "s");
  sv.SetInt("o", 7);
  sv.SetDouble("p.q.r", 1.5);
  sv.SetFloat("fl", 0.5f);
  EXPECT_EQ(Json(sv), R"({"a":{"b":"s"},"o":7,"list":[1],"txt":"t","p":{"q":{"r":1.5}},"fl":0.5})");
  EXPECT_EQ(Json(sv.ForceArrayByPath("list")), "[1]");
  // A text gives way to an empty array, while the array above is kept.
  EXPECT_EQ(Json(sv.ForceArrayByPath("txt")), "[]");
  EXPECT_EQ(Json(sv.ForceByName("a.b")), "{}");  // one key, not a path
  EXPECT_TRUE(sv.Exists("a.b"));

  // SetPathValue stores through the encoder's SetValue: a time is a day count.
  sv.SetPathValue("when", rt::Time::Date(2023, 3, 15, 6, 0, 0, 0, rt::Zone::Local()));
  // 2023-03-15 is 45000 days after 1899-12-30, and 06:00 is a quarter of a day.
  EXPECT_DOUBLE_EQ(sv.Float64ByPath("when", 0), 45000.25);
  sv.SetPathValue("rec", Row{});
  EXPECT_EQ(Json(sv.Find("rec")), R"({"u":3,"s":"txt","hidden":[1],"scores":{"a":1}})");

  SuperValue src = Tree(R"({"deep":[1,{"k":2}]})");
  sv.SetKeyRecord("copy.here", src);
  // The copy was deep: writing 9 into src must not show in sv.
  src.Find("deep").SetIndexValue(0, 9);
  EXPECT_EQ(Json(sv.ValueByPath("copy.here")), R"({"deep":[1,{"k":2}]})");
}

// A handle on one of the shared nodes (true, false, null, NaN, Inf): a path
// forced there belongs to no tree and lives only as long as the setter
// holds it; nothing changes, neither the shared node nor the tree.
TEST_F(SVWriteTest, WritesOnASharedNodeChangeNothing) {
  for (const char* literal : {"true", "false", "null", "NaN", "Inf"}) {
    SCOPED_TRACE(literal);
    const std::string text = std::string(R"({"b":)") + literal + "}";
    auto [sv, err] = NewSVFromBufCache(text, false);
    ASSERT_FALSE(err);
    const SuperValue b = sv.Find("b");
    // If the literal did not parse to a shared node, the checks below would prove nothing.
    ASSERT_TRUE(b.Val()->ReadOnly());
    const std::string before = Json(sv);
    // The writers cover short and long paths, whole structs and maps, appending and forcing; a
    // comparison of the tree's text after the last one catches a change made by any of them.
    b.SetString("x", "v");
    b.SetInt("x.y", 1);
    b.SetDouble("x", 1.5);
    b.SetFloat("x.y.z", 0.5f);
    b.SetPathValue("x", Row{});
    b.SetPathValue("x.y", rt::Map{{"k", rt::List{1, "t"}}});
    b.SetKeyRecord("x.y", Tree(R"({"deep":[1,{"k":2}]})"));
    b.SetKeyValues("k", 1, "m", std::map<std::string, int>{{"a", 1}}, "r", Row{});
    b.SetIndexValue(0, "t").ArrayAppendValue(Row{});
    b.From(rt::Map{{"a", 1}});
    b.From(Row{});
    b.IncIntValue("n", 2);
    b.AppendObject().SetKeyInt("x", 1);
    b.ForceArrayByPath("l.m").ArrayAppendValue(1);
    EXPECT_EQ(Json(sv), before);
    EXPECT_TRUE(b.Val()->ReadOnly());
  }
}

TEST_F(SVWriteTest, AppendRemoveReset) {
  SuperValue sv = Tree(R"({"a":1})");
  // Appending turns the object into an array, so "a" is lost.
  SuperValue added = sv.AppendObject();
  added.SetKeyInt("x", 1);
  EXPECT_EQ(Json(sv), R"([{"x":1}])");

  EXPECT_FALSE(sv.AppendObjectFromByte(R"({"y":[2]})"));
  auto [parsed, err] = sv.AppendObjectFromByteEx("[3]");
  ASSERT_FALSE(err);
  // The handle is on the node inside the tree, so the 4 shows up there as [3,4].
  parsed.ArrayAppendValue(4);
  EXPECT_TRUE(sv.AppendObjectFromByte("{bad"));
  EXPECT_EQ(Json(sv), R"([{"x":1},{"y":[2]},[3,4]])");
  sv.RemoveIndex(0);
  EXPECT_EQ(sv.Length(), 2);

  SuperValue o = Tree(R"({"a":1,"b":2,"a":3})");
  // Of the two pairs named "a" the first goes and the second stays.
  o.RemoveKey("a");
  EXPECT_EQ(Json(o), R"({"b":2,"a":3})");
  o.Reset();
  EXPECT_EQ(Json(o), "{}");
  SuperValue s = Tree(R"("text")");
  s.Reset();
  EXPECT_TRUE(s.IsString());
  EXPECT_EQ(s.String(), "");
}

TEST_F(SVWriteTest, FromFillsTheNode) {
  obj.From(Row{});
  EXPECT_EQ(Json(obj), R"({"u":3,"s":"txt","hidden":[1],"scores":{"a":1}})");
  SuperValue secret = NewSVObjectCache(false);
  secret.From(std::make_shared<Secret>());
  EXPECT_EQ(Json(secret), R"({"id":1,"ratio":0.5})");
  EXPECT_EQ(secret.Val()->ValueByName("ratio")->Type(), zubsvalue::KindFloat);

  SuperValue m = NewSVObjectCache(false);
  // A map with integer keys is not taken up, so the node stays empty.
  m.From(std::map<int, int>{{1, 2}});
  m.From(5);  // a signed integer is none of From's kinds
  EXPECT_EQ(Json(m), "{}");
  // Maps add to one another, while the scalars and the list further down replace what is there.
  m.From(rt::Map{{"a", rt::List{1}}});
  m.From(dedure::StrMap{{"s", "v"}});
  m.From(std::map<std::string, std::string>{{"t", "w"}});
  EXPECT_EQ(Json(m), R"({"a":[1],"s":"v","t":"w"})");
  m.From(uint8_t{9});
  EXPECT_EQ(Json(m), "9");
  m.From("text");
  EXPECT_EQ(Json(m), R"("text")");
  m.From(rt::List{1, "x"});
  EXPECT_EQ(Json(m), R"([1,"x"])");

  SuperValue p = NewSVObjectCache(false);
  const rt::Map pm{{"p", 1}};
  const rt::List pl{1};
  p.From(&pm);
  p.From(&pl);  // a list behind a pointer is not walked
  EXPECT_EQ(Json(p), R"({"p":1})");
}

TEST_F(SVWriteTest, JsonTextAndFiles) {
  SuperValue sv = Tree(R"({"中":[1,"é"]})");
  EXPECT_EQ(sv.AsJSONBytes(true), R"({"\u4E2D":[1,"\u00E9"]})");
  EXPECT_EQ(sv.AsJSONString(false), "{\r\n  \"中\":[\r\n    1,\r\n    \"é\"\r\n  ]\r\n}");
  EXPECT_EQ(sv.AsJSONBytesEx(false, false), R"({"中":[1,"é"]})");
  EXPECT_EQ(SuperValue().AsJSONBytes(true), "");

  // mkdtemp writes the name over the six X, so the array must be writable.
  char dir_template[] = "/tmp/sv_write_testXXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string file = dir + "/out.json";
  ASSERT_FALSE(Value2File(sv.Val(), file, true, true, false));
  auto [bytes, rerr] = zubsvalue::ReadFile(file);
  ASSERT_FALSE(rerr);
  EXPECT_EQ(bytes,
            "\xEF\xBB\xBF"
            R"({"\u4E2D":[1,"\u00E9"]})");
  // Writing a shorter text to the same file shows that the old one, byte order mark included, is
  // cut off.
  ASSERT_FALSE(sv.SaveFile(file, false));
  EXPECT_EQ(zubsvalue::ReadFile(file).data, R"({"中":[1,"é"]})");
  ASSERT_FALSE(sv.SaveFile2(file, false, true));
  EXPECT_EQ(zubsvalue::ReadFile(file).data, R"({"\u4E2D":[1,"\u00E9"]})");

  const std::string missing = dir + "/no/such.json";
  EXPECT_EQ(sv.SaveFile(missing, true).Message(),
            "open " + missing + ": no such file or directory");
  // rmdir needs an empty directory, so the file goes first.
  std::remove(file.c_str());
  rmdir(dir.c_str());
}

TEST_F(SVWriteTest, WritesWithoutANodeDoNothing) {
  SuperValue none;
  // A cleared handle has lost its node and must act like one that never had any.
  SuperValue cleared = NewSVObjectCache(false);
  cleared.Clear();
  for (const SuperValue& sv : {none, cleared}) {
    sv.SetKeyValues("a", 1).SetIndexValue(0, 1);
    sv.SetString("a.b", "x");
    sv.From(rt::Map{{"a", 1}});
    EXPECT_FALSE(sv.ForceByPath("a"));
    EXPECT_FALSE(sv.AppendObject());
    // No error is reported although nothing could be stored.
    EXPECT_FALSE(sv.AppendObjectFromByte("{}"));
    EXPECT_EQ(sv.Val(), nullptr);
  }
}

}  // namespace
}  // namespace wrapper
