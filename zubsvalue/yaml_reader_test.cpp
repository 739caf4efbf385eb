#include "zubsvalue/yaml_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "rt/fmt.h"
#include "zubsvalue/json_writer.h"
#include "zubsvalue/slab.h"

namespace zubsvalue {
namespace {

struct Read {
  ValueRef node;
  rt::Error err;
};

Read Yaml(std::string_view text) {
  ValueRef n = NewValue(KindObject);
  rt::Error err = n->LoadFromYaml(text);
  return {n, err};
}

std::string Json(const ZubValue* n) { return Value2Json(n, EscapeStyleUtf8, true); }

TEST(YamlReaderTest, LinesReadIntoTrees) {
  struct Case {
    std::string text;
    std::string json;
  } cases[] = {
      {"a: 1\nb: x", R"({"a":1,"b":"x"})"},
      {"a:\n  b: 1\nc: 2", R"({"a":{"b":1},"c":2})"},
      {"a:\n  - 1\n  - 2", R"({"a":[1,2]})"},
      {"- a: 1\n  b: 2\n- c: 3", R"([{"a":1,"b":2},{"c":3}])"},
      {"- a\n- b\n- \n  - c", R"(["a","b",["c"]])"},
      {"k: 'x y'", R"({"k":"'x y'"})"},
      {"k: yes\nn: null\nt: ~", R"({"k":"yes","n":"null","t":"~"})"},
      {"k: [1, 2]\nm: {a: 1}", R"({"k":"","m":""})"},
      {"k: v # note\nj: v#note", R"({"k":"v","j":"v#note"})"},
      {"# comment\n\ntime: 12:30\nurl: http://x/y", R"({"time":"12:30","url":"http://x/y"})"},
      {"a:b", R"({"a:b":{}})"},
      {"t: true\nf: false\nx: inf\nneg: -2.5e1", R"({"t":true,"f":false,"x":+Inf,"neg":-25})"},
      {"k: v\n  - w", R"({"k":"v w"})"},             // a list line under a scalar continues it
      {"a: 1\n\tk: v", "{\"a\":1,\"\\tk\":\"v\"}"},  // a tab ends the indentation, stays
      // Anchors, aliases and merges.
      {"base: &b\n  x: 1\nobj:\n  <<: *b\n  y: 2", R"({"base":{"x":1},"obj":{"x":1,"y":2}})"},
      {"base: &b\n  x: 1\nobj:\n  x: 5\n  <<: *b", R"({"base":{"x":1},"obj":{"x":5,"x":1}})"},
      {"a: &v 5\nb: *v\nc:\n  - *v", R"({"a":5,"b":5,"c":[5]})"},
      {"k: *missing", R"({"k":"*missing"})"},
      // A block anchor on a later key at any level.
      {"a: 1\nl1: &l1\n  x: 1\nl2: *l1", R"({"a":1,"l1":{"x":1},"l2":{"x":1}})"},
      {"a: 1\nb: &b\n  x: 1\nobj:\n  <<: *b\n  y: 2", R"({"a":1,"b":{"x":1},"obj":{"x":1,"y":2}})"},
      {"o:\n  p: 1\n  q: &q\n    - 2\n  r: *q", R"({"o":{"p":1,"q":[2],"r":[2]}})"},
      // A dedent to a column no open line used stays in the caller's node.
      {"a:\n    b: 1\n  c: 2\nd: 3", R"({"a":{"b":1},"c":2,"d":3})"},
      // Blank lines with CR LF ends are skipped like any blank line.
      {"a: 1\r\n  \r\n\r\nb:\r\n  - x\r\n", R"({"a":1,"b":["x"]})"},
  };
  for (const Case& c : cases) {
    Read r = Yaml(c.text);
    EXPECT_FALSE(r.err) << c.text << ": " << r.err.Message();
    EXPECT_EQ(Json(r.node.get()), c.json) << c.text;
  }
  // Every number is a 64-bit float.
  EXPECT_EQ(Yaml("a: 1").node->ValueByName("a")->Type(), KindDouble);
  // A repeated key reuses its entry, also in an object of many keys.
  EXPECT_EQ(Json(Yaml("a: 1\na: 2").node.get()), R"({"a":2})");
  std::string many;
  for (int i = 0; i < 300; ++i) many += rt::Sprintf("k%d: %d\n", i % 200, i);
  Read r = Yaml(many);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.node->Count(), 200);
  EXPECT_EQ(r.node->KeyNameByIndex(150), "k150");
  EXPECT_EQ(r.node->IntByName("k10", 0), 210);
  EXPECT_EQ(r.node->IntByName("k150", 0), 150);
}

TEST(YamlReaderTest, FailuresNameTheLine) {
  struct Case {
    std::string text;
    std::string err;
    std::string kept;  // what the node holds afterwards
  } cases[] = {
      {"x: 1\na:b", "无效的Yaml格式：a:b", R"({"x":1})"},
      // A dash at the key's own column would replace the object holding
      // that key; it is refused instead.
      {"a:\n- 1", "无效的Yaml格式： 1", R"({"a":{}})"},
      {"- 1\n-5", "无效的Yaml格式：5", "[1]"},
      {"a:\n  b: 1\n  : c", "无效的Yaml格式：: c", R"({"a":{"b":1}})"},
      {"a: 1\n  b: 2\ncc", "无效的Yaml格式：cc", R"({"a":{"b":2}})"},
      {"x:\n  <<:", "无效的Yaml格式：<<:", R"({"x":{}})"},
      {"- : v", "无效的Yaml格式： : v", R"([""])"},
  };
  for (const Case& c : cases) {
    Read r = Yaml(c.text);
    EXPECT_EQ(r.err.Message(), c.err) << c.text;
    EXPECT_EQ(Json(r.node.get()), c.kept) << c.text;
  }
}

// Each level holds two aliases of the level before, so 24 levels would copy
// about 2^25 nodes: the read fails once the copies pass their bound, in
// every form an alias takes; a few aliases of a small anchor stay fine.
TEST(YamlReaderTest, AliasExpansionIsBounded) {
  struct Form {
    const char* name;
    const char* two;  // the two alias lines of level %d (of level %d - 1)
  } forms[] = {
      {"keys", "    a: *l%d\n    b: *l%d\n"},
      {"list items", "    - *l%d\n    - *l%d\n"},
      {"merges", "    <<: *l%d\n    <<: *l%d\n"},
  };
  for (const Form& f : forms) {
    // An anchor with nothing after it is registered when its line is deeper
    // than the one before: each level opens a key of its own first.
    std::string doc = "l0: &l0\n  x: 1\n  y: 2\n";
    for (int i = 1; i <= 24; ++i) {
      doc += rt::Sprintf("k%d:\n  v: &l%d\n", i, i) + rt::Sprintf(f.two, i - 1, i - 1);
    }
    Read r = Yaml(doc);
    EXPECT_EQ(r.err.Message().rfind("无效的Yaml格式：", 0), 0u)
        << f.name << ": " << r.err.Message();
    EXPECT_NE(r.err.Message().find("别名展开的"), std::string::npos) << f.name;
  }
  std::string fine = "base: &b\n  x: 1\n";
  for (int i = 0; i < 200; ++i) fine += rt::Sprintf("k%d: *b\n", i);
  Read ok = Yaml(fine);
  EXPECT_FALSE(ok.err) << ok.err.Message();
  EXPECT_EQ(ok.node->Count(), 201);
}

// What the copies hold counts in bytes too: aliases of one long key stay
// far below the node bound but not below the byte bound.
TEST(YamlReaderTest, AliasBytesAreBounded) {
  std::string doc = "big: &b\n  " + std::string(60000, 'k') + ": 1\n";
  for (int i = 0; i < 1000; ++i) doc += rt::Sprintf("a%d: *b\n", i);
  Read r = Yaml(doc);
  EXPECT_EQ(r.err.Message().rfind("无效的Yaml格式：a", 0), 0u) << r.err.Message();
  EXPECT_NE(r.err.Message().find("(别名展开的数据超过"), std::string::npos) << r.err.Message();
  EXPECT_LT(r.node->Count(), 200);
}

// The bounds belong to one read: a document whose aliases copy many nodes
// reads the same every time the pooled parser serves it.
TEST(YamlReaderTest, EachReadHasBoundsOfItsOwn) {
  std::string doc = "l0: &l0\n  x: 1\n  y: 2\n";
  for (int i = 1; i <= 12; ++i) {
    doc += rt::Sprintf("k%d:\n  v: &l%d\n    a: *l%d\n    b: *l%d\n", i, i, i - 1, i - 1);
  }
  std::string first;
  for (int n = 0; n < 6; ++n) {
    Read r = Yaml(doc);
    ASSERT_FALSE(r.err) << "read " << n << ": " << r.err.Message();
    if (n == 0) first = Json(r.node.get());
    EXPECT_EQ(Json(r.node.get()), first);
  }
}

TEST(YamlReaderTest, LoadStartsFromTheFirstContent) {
  // Blank input: no error, the node cleared.
  ValueRef arr = NewValue(KindArray);
  arr->AppendElement(NewValue(KindObject));
  EXPECT_FALSE(arr->LoadFromYaml(" \r\n\t\n"));
  EXPECT_EQ(arr->Count(), 0);
  // A leading dash after blank lines makes the node an array.
  ValueRef obj = NewValue(KindObject);
  EXPECT_FALSE(obj->LoadFromYaml("\n\n- a\n- b\nc"));  // "c" is too short to count
  EXPECT_EQ(Json(obj.get()), R"(["a","b"])");
  // A shared node stays as it is, but the text is still checked.
  EXPECT_EQ(NullValue()->LoadFromYaml("x: 1\nyy").Message(), "无效的Yaml格式：yy");
  EXPECT_EQ(NullValue()->Type(), KindNull);
  // A pooled root takes its nodes from its slab.
  ValueRef root = NewCacheValue(KindObject);
  EXPECT_FALSE(root->LoadFromYaml("a:\n  b: 1\nc:\n  - 2"));
  EXPECT_EQ(Json(root.get()), R"({"a":{"b":1},"c":[2]})");
  FreeValue(root);
}

}  // namespace
}  // namespace zubsvalue
