/*
 * Runs the SuperValue operations over many children on small JSON trees and compares the outcome
 * as JSON text, return counts and node addresses. Trees are built by Tree and printed by Json, so
 * a check covers field order as well as values. The fixture sets a fixed local zone before each
 * test, which the time checks rely on to tell local from UTC readings. Several tests go on with a
 * tree that earlier lines changed, so the order of statements inside a test matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "MyProj/wrapper/super_value.h"
#include "MyProj/wrapper/sv_convert.h"
#include "dedure/strmap.h"
#include "zubsvalue/json_writer.h"
#include "zubsvalue/node.h"

namespace wrapper {
namespace {

// The text is compact and follows the stored order of the fields, so a field that moves to the end
// changes the expectation.
std::string Json(const SuperValue& sv) {
  return zubsvalue::Value2Json(sv.Val(), zubsvalue::EscapeStyleUtf8, true);
}

SuperValue Tree(std::string_view json) { return NewSVObjectFromString(json); }

class SVCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In a POSIX TZ text the offset is what is added to local time to get UTC, so "CST-8" runs 8
    // hours ahead of UTC. tzset must follow for the C library to take up the new value.
    setenv("TZ", "CST-8", 1);
    tzset();
  }
};

TEST_F(SVCopyTest, CopyFromByKindOfSource) {
  SuperValue dst = Tree(R"({"x":1,"y":2})");
  // An array source drops x and y instead of adding to them.
  EXPECT_EQ(dst.CopyFrom(Tree(R"([1,{"a":2},"s"])")), 3);
  EXPECT_EQ(Json(dst), R"([1,{"a":2},"s"])");

  SuperValue obj = Tree(R"({"a":1,"b":0})");
  // Both source keys count, though b was there already and is overwritten.
  EXPECT_EQ(obj.CopyFromCache(Tree(R"({"b":2,"c":3})"), true), 2);
  EXPECT_EQ(Json(obj), R"({"a":1,"b":2,"c":3})");
  EXPECT_EQ(obj.CopyFrom(Tree("7")), 0);
  EXPECT_EQ(obj.CopyFrom(SuperValue()), 0);

  SuperValue self = Tree(R"([1,2])");
  // Source and target are one node, which works because the children are collected before the node
  // is cleared.
  EXPECT_EQ(self.CopyFrom(self), 2);
  EXPECT_EQ(Json(self), "[1,2]");

  // Key a exists and keeps 1; d alone is copied and counted.
  EXPECT_EQ(obj.CopyFromIfNotExists(Tree(R"({"a":9,"d":3})")), 1);
  EXPECT_EQ(Json(obj), R"({"a":1,"b":2,"c":3,"d":3})");
}

TEST_F(SVCopyTest, CloneIsIndependentCopyFromRefShares) {
  SuperValue src = Tree(R"({"o":{"v":1}})");
  SuperValue clone = src.Clone();
  EXPECT_TRUE(clone.UseCache());
  EXPECT_FALSE(src.CloneCache(false).UseCache());
  SuperValue ref = NewSVObjectCache(false);
  EXPECT_EQ(ref.CopyFromRef(src), 1);
  // Changes the source after both copies: the clone still reads 1, the sharing copy reads 2.
  src.Find("o").SetKeyInt("v", 2);
  EXPECT_EQ(clone.Int64ByPath("o.v", 0), 1);
  EXPECT_EQ(ref.Int64ByPath("o.v", 0), 2);
  EXPECT_EQ(ref.CopyFromRef(SuperValue()), 0);
  EXPECT_TRUE(SuperValue().Clone().IsNil());
  clone.Clear();
}

TEST_F(SVCopyTest, MergeAndMergeWith) {
  SuperValue dst = Tree(R"({"a":{"y":2},"b":[2],"c":0})");
  // Objects merge key by key, so y stays beside x; the array b is replaced, and c, absent from the
  // source, is left alone.
  dst.Merge(Tree(R"({"a":{"x":1},"b":[1]})"));
  EXPECT_EQ(Json(dst), R"({"a":{"y":2,"x":1},"b":[1],"c":0})");

  std::vector<std::string> paths;
  SuperValue keep = Tree(R"({"a":{"k":1},"b":1})");
  keep.MergeWith(Tree(R"({"a":{"k":2},"b":2,"n":3})"),
                 [&paths](std::string_view path, const SuperValue& here, const SuperValue& src) {
                   paths.emplace_back(path);
                   EXPECT_TRUE(here && src);
                   return here.IsObject() ? MergeOpMerge : MergeOp{7};  // 7 keeps
                 });
  EXPECT_EQ(Json(keep), R"({"a":{"k":1},"b":1,"n":3})");
  // Nested paths come with '/', unlike the dotted paths of the getters. Field n exists in the
  // source alone, so it is added without asking the callback.
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/k", "b"}));
}

TEST_F(SVCopyTest, StrMapsAndUrlText) {
  SuperValue sv = NewSVObjectCache(false);
  EXPECT_EQ(sv.CopyFromStrMap(dedure::StrMap{{"k", "v"}}), 1);
  // Four keys are set: a, b, c without a value, and d, whose malformed escape leaves an empty
  // text. The piece "=z" has no key and is skipped.
  EXPECT_EQ(sv.CopyFromURLString("a=1&b=x%20y&=z&c&d=%zz"), 4);
  EXPECT_EQ(Json(sv), R"({"k":"v","a":"1","b":"x y","c":"","d":""})");

  dedure::StrMap out;
  EXPECT_EQ(Tree(R"({"n":1,"o":{"x":2},"s":"t"})").Write2StrMap(out), 3);
  EXPECT_EQ(*out.Find("n"), "1");
  // A nested object arrives indented with CRLF line ends, while Json prints the compact form.
  EXPECT_EQ(*out.Find("o"), "{\r\n  \"x\":2\r\n}");
  EXPECT_EQ(*out.Find("s"), "t");
}

TEST_F(SVCopyTest, FieldListsCopyRenameRemove) {
  SuperValue src = Tree(R"({"id":7,"name":"n","x":0})");
  SuperValue dst = NewSVObjectCache(false);
  // id is taken as fid and name under its own name; the unknown name, the blank item and the empty
  // last piece add nothing.
  EXPECT_EQ(dst.CopyFromByFields(src, " fid =id;name;missing; \t;"), 2);
  EXPECT_EQ(Json(dst), R"({"fid":7,"name":"n"})");
  EXPECT_EQ(dst.Val()->ValueByName("fid"), src.Val()->ValueByName("id"));  // no copy

  EXPECT_EQ(dst.RenameByFields(" fid =id"), 1);
  // The renamed field is appended and the old pair removed, so id now follows name.
  EXPECT_EQ(Json(dst), R"({"name":"n","id":7})");
  EXPECT_EQ(dst.RenameByFields("x=y"), 0);
  // Renaming a field to itself counts, and the next check shows that the field is still there.
  EXPECT_EQ(dst.RenameByFields("name=name"), 1);
  EXPECT_EQ(Json(dst), R"({"name":"n","id":7})");

  SuperValue rm = Tree(R"({"a":1,"b":2,"d":4})");
  // a, b and the absent c are counted; the empty pieces are not.
  EXPECT_EQ(rm.RemoveFields("a,,b;c;"), 3);
  EXPECT_EQ(Json(rm), R"({"d":4})");
  EXPECT_EQ(rm.RemoveFields(""), 0);
  EXPECT_EQ(SuperValue().RemoveFields("a"), 0);
}

TEST_F(SVCopyTest, RangeFieldsAndEmptinessChecks) {
  SuperValue sv = Tree(R"({"userid":1,"id":2,"other":3})");
  std::vector<std::string> seen;
  // The list holds "id", so userid must not be visited although it contains that text.
  EXPECT_EQ(sv.RangeFields("id",
                           [&seen](const std::string& k, const SuperValue&) {
                             seen.push_back(k);
                             return true;
                           }),
            1);
  EXPECT_EQ(seen, std::vector<std::string>{"id"});
  // The first matching field stops the walk, and that call is part of the count.
  EXPECT_EQ(
      sv.RangeFields("userid;id;", [](const std::string&, const SuperValue&) { return false; }), 1);
  EXPECT_EQ(sv.RangeFields("", [](const std::string&, const SuperValue&) { return true; }), 0);

  struct Case {
    const char* json;
    const char* names;
    bool one_empty;
    bool all_empty;
  };
  // In the fourth row the closing ';' makes three pieces for two filled fields, so one counts as
  // empty. In the fifth, a is empty, b is missing and c is not listed, so both answers are true.
  const Case cases[] = {
      {R"({"a":"x","b":""})", "a;b", true, false},
      {R"({"a":"x"})", "a;b", true, false},
      {R"({"a":"x","b":"y"})", "a;b", false, false},
      {R"({"a":"x","b":"y"})", "a;b;", true, false},
      {R"({"a":"","c":"x"})", "a;b", true, true},
      {R"({"b":"y"})", "a;b", true, false},
      {"{}", "a;b", true, true},
  };
  for (const Case& c : cases) {
    SuperValue t = Tree(c.json);
    EXPECT_EQ(t.IfOneOfFieldsIsEmpty(c.names), c.one_empty) << c.json << " " << c.names;
    EXPECT_EQ(t.IfAllFieldsIsEmpty(c.names), c.all_empty) << c.json << " " << c.names;
  }
}

TEST_F(SVCopyTest, RangeAndSortAndRange) {
  SuperValue sv = Tree(R"({"c":3,"a":1,"b":2,"d":4})");
  // b sits at index 2 in stored order, and the index is what a stopped walk returns.
  EXPECT_EQ(sv.Range([](const std::string& k, const SuperValue&) { return k != "b"; }), 2);
  EXPECT_EQ(sv.Range([](const std::string&, const SuperValue&) { return true; }), 4);
  EXPECT_EQ(Tree("{}").Range([](const std::string&, const SuperValue&) { return false; }), 0);
  int calls = 0;
  // A number has no children, so the callback must not run.
  EXPECT_EQ(
      Tree("5").Range([&calls](const std::string&, const SuperValue&) { return ++calls > 0; }), 0);
  EXPECT_EQ(calls, 0);

  // Children appended by the callback are visited too.
  SuperValue grow = Tree("[1]");
  // 1 appends 2, 2 appends 3, and 3 appends nothing, so the walk ends after three children.
  EXPECT_EQ(grow.Range([&grow](const std::string&, const SuperValue& v) {
    if (v.Int() < 3) grow.ArrayAppendValue(v.Int() + 1);
    return true;
  }),
            3);

  std::vector<std::string> visited;
  // The filter removes d and the rest sorts to a, b, c; the visitor records b before it stops, so
  // c is not seen.
  sv.SortAndRange([](const std::string& k, const SuperValue&) { return k != "d"; },
                  [](const std::string& a, const SuperValue&, const std::string& b,
                     const SuperValue&) { return a < b; },
                  [&visited](const std::string& k, const SuperValue&) {
                    visited.push_back(k);
                    return k != "b";
                  });
  EXPECT_EQ(visited, (std::vector<std::string>{"a", "b"}));

  // An ordering that is no ordering still visits every entry once.
  visited.clear();
  sv.SortAndRange(
      nullptr,
      [](const std::string&, const SuperValue&, const std::string&, const SuperValue&) {
        return true;
      },
      [&visited](const std::string& k, const SuperValue&) {
        visited.push_back(k);
        return true;
      });
  EXPECT_EQ(visited.size(), 4u);
}

TEST_F(SVCopyTest, FindByChildComparesByTheValueType) {
  SuperValue list = Tree(R"([{"id":4},{"id":"5","t":"2024-03-05 07:08:09"},{"d":{"e":true}}])");
  // The integer finds the text "5", since the node is read as a number when the value is one.
  EXPECT_EQ(list.FindByChild("id", int64_t{5}).Val(), list.Val()->ValueByIndex(1));
  EXPECT_EQ(list.FindByChild("id", "5").Val(), list.Val()->ValueByIndex(1));
  EXPECT_EQ(list.FindByChild("id", rt::Any(4)).Val(), list.Val()->ValueByIndex(0));
  EXPECT_EQ(list.FindByChild("d.e", true).Val(), list.Val()->ValueByIndex(2));
  // The third child has no id, and a missing node is what none matches.
  EXPECT_EQ(list.FindByChild("id", nullptr).Val(), list.Val()->ValueByIndex(2));
  EXPECT_TRUE(list.FindByChild("id", 6).IsNil());
  // A vector is no kind the comparison knows, so it matches nothing.
  EXPECT_TRUE(list.FindByChild("id", std::vector<int>{5}).IsNil());

  // A time matches only in the same zone: texts are read in UTC here.
  const rt::Time utc = rt::Time::Date(2024, 3, 5, 7, 8, 9, 0, rt::Zone::UTC());
  EXPECT_EQ(list.FindByChild("t", utc).Val(), list.Val()->ValueByIndex(1));
  // The same instant in the local zone does not match, as the zone takes part in the comparison.
  EXPECT_TRUE(list.FindByChild("t", utc.Local()).IsNil());

  EXPECT_EQ(list.FindByChild("d", Tree(R"({"e":true})")).Val(), list.Val()->ValueByIndex(2));
  EXPECT_TRUE(list.FindByChild("d", SuperValue()).IsNil());

  zubsvalue::ValueRef dt = zubsvalue::NewValue(zubsvalue::KindDateTime);
  // 172800 seconds are two days after 1970. The time passes through a day count in floating point,
  // so a difference of up to a millisecond is accepted.
  dt->SetTime(rt::Time::Unix(172800, 0));
  const rt::Time read = zubvalueToDateTime(dt.get(), rt::Time());  // through the day count
  EXPECT_LE(std::abs(read.Sub(rt::Time::Unix(172800, 0)).count()), rt::kMillisecond.count());
  EXPECT_EQ(read.zone().kind, rt::ZoneKind::kLocal);
  // An integer node has no time reading in comparisons, so the default comes back and not five
  // seconds after 1970.
  EXPECT_EQ(zubvalueToDateTime(Tree("5").Val(), rt::Time::Unix(1, 0)), rt::Time::Unix(1, 0));
}

}  // namespace
}  // namespace wrapper
