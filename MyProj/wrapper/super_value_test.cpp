/*
 * Exercises the handle type end to end: JSON text, files, native values and existing nodes are
 * turned into handles, and the resulting tree is checked through getters, node pointers or its
 * JSON text. Failed parses are checked by message and by what the target still holds afterwards.
 * The later cases cover lifetime, where copies share one record, Clear empties the node, and a
 * tree outlives its handles while a node reference is held. Several cases call Clear themselves on
 * trees with a value cache, because dropping a handle does not clear anything.
 */
#include "MyProj/wrapper/super_value.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "rt/fault.h"
#include "zubsvalue/json_reader.h"
#include "zubsvalue/json_writer.h"
#include "zubsvalue/node_object.h"
#include "zubsvalue/slab.h"

namespace wrapper {
namespace {

// Writing the whole tree as one text lets a single comparison check kinds, keys and order
// together.
std::string Json(const SuperValue& sv) {
  return zubsvalue::Value2Json(sv.Val(), zubsvalue::EscapeStyleUtf8, true);
}

TEST(SuperValueTest, ParsingConstructorsAndTheirErrors) {
  // The object itself is complete, so the error comes from what follows it; the context starts
  // right after the closing brace and keeps the space.
  auto [sv, err] = NewSVFromBufCache(R"({"a":1} x)", false);
  EXPECT_TRUE(sv.IsNil());
  const zubsvalue::ErrorParseJson* pe = zubsvalue::AsErrorParseJson(err);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Type(), zubsvalue::JsonErrInvalid);
  EXPECT_EQ(pe->Context(), " x");

  // Input of nothing but whitespace is an error, not an empty result, and gives the same message
  // as an unclosed object.
  auto [blank, err2] = NewSVFromBufCache("  \r\n", true);
  EXPECT_TRUE(blank.IsNil());
  EXPECT_EQ(err2.Message(), "解析在数据处发生错误：缺少对象的结束返回符}");

  auto [arr, err3] = NewSVFromBufCache("[1,2]", true);
  ASSERT_FALSE(err3);
  // UseCache and the node's ValueCache are separate facts: a parsed tree can have a cache while
  // its handle answers false, so test the node when the cache matters.
  EXPECT_FALSE(arr.UseCache());  // made from an existing node
  EXPECT_NE(arr.Val()->ValueCache(), nullptr);
  EXPECT_TRUE(NewSVObjectCache(true).UseCache());
  EXPECT_FALSE(NewSVObjectCache(false).UseCache());
  SuperValue pooled_arr = NewSVArrayCache(true);
  EXPECT_TRUE(pooled_arr.IsArray());
  EXPECT_NE(pooled_arr.Val()->ValueCache(), nullptr);
  EXPECT_TRUE(NewSVArrayCache(false).IsArray());
  arr.Clear();
  pooled_arr.Clear();

  // The fallback to a new object is only for text that fails to parse; a valid scalar such as "s"
  // is kept as a string.
  EXPECT_EQ(Json(NewSVObjectFromBufIfErrThenNewCache("not json", true)), "{}");
  SuperValue str = NewSVObjectFromBufIfErrThenNewCache(R"("s")", false);
  EXPECT_TRUE(str.IsString());
  EXPECT_EQ(str.String(), "s");
}

// The fault carries the reader's own message inside a fixed wrapper, so a change to either text
// breaks this comparison.
TEST(SuperValueTest, NewSVObjectFromStringFaultsWithTheReaderText) {
  EXPECT_EQ(Json(NewSVObjectFromString(R"({"a":[true]})")), R"({"a":[true]})");
  try {
    NewSVObjectFromString("{");
    FAIL() << "no fault";
  } catch (const rt::Fault& f) {
    EXPECT_EQ(std::string(f.what()), "解析{异常:解析在数据处发生错误：缺少对象的结束返回符}");
  }
}

TEST(SuperValueTest, NewSVFromNativeValues) {
  // A number is not a source for a handle, and the error quotes the value; an empty Any is refused
  // the same way and printed as <nil>.
  auto [five, e1] = NewSVFrom(rt::Any(5), false);
  EXPECT_TRUE(five.IsNil());
  EXPECT_EQ(e1.Message(), "未知的数据:5");
  EXPECT_EQ(NewSVFrom(rt::Any(), false).err.Message(), "未知的数据:<nil>");

  EXPECT_EQ(Json(NewSVFrom(rt::Any("[1]"), false).sv), "[1]");
  EXPECT_EQ(Json(NewSVFrom(rt::Any::FromBytes(R"({"b":2})"), true).sv), R"({"b":2})");
  EXPECT_TRUE(NewSVFrom(rt::Any("{"), false).err);

  SuperValue base = NewSVObjectFromString(R"({"k":1})");
  // The second argument decides between sharing and cloning. With false the same handle comes
  // back; with true, setting k to 2 in the copy leaves the base at 1.
  const rt::Any as = base.AsAny();
  SuperValue same = NewSVFrom(as, false).sv;
  EXPECT_TRUE(same == base);  // the same handle: a change shows in both
  SuperValue copy = NewSVFrom(as, true).sv;
  EXPECT_TRUE(copy.UseCache());
  copy.Val()->SetKeyInt("k", 2);
  EXPECT_EQ(base.AsInt64("k", 0), 1);
  copy.Clear();
  // A nil handle passes through without an error, so a nil result alone does not mean failure.
  auto [nil, e2] = NewSVFrom(SuperValue(), true);
  EXPECT_TRUE(nil.IsNil());
  EXPECT_FALSE(e2);

  // A bare node follows the same rule: false wraps that very node, true builds another one with a
  // cache.
  zubsvalue::ValueRef node = zubsvalue::NewValue(zubsvalue::KindArray);
  SuperValue wrapped = NewSVFrom(zubsvalue::NodeAny(node), false).sv;
  EXPECT_EQ(wrapped.Val(), node.get());
  SuperValue cloned = NewSVFrom(zubsvalue::NodeAny(node), true).sv;
  EXPECT_NE(cloned.Val(), node.get());
  EXPECT_NE(cloned.Val()->ValueCache(), nullptr);
  cloned.Clear();
}

TEST(SuperValueTest, JsonParserFromByteCopiesIntoTheNode) {
  // Parsing replaces both content and kind: the object holding "old" becomes an array.
  SuperValue sv = NewSVObjectCache(true);
  sv.Val()->SetKeyInt("old", 1);
  ASSERT_FALSE(sv.JsonParserFromByte("[1]"));
  EXPECT_EQ(Json(sv), "[1]");

  // A failed parse must leave the earlier content untouched.
  SuperValue obj = NewSVObjectFromString(R"({"keep":true})");
  EXPECT_TRUE(obj.JsonParserFromByte("{"));
  EXPECT_EQ(Json(obj), R"({"keep":true})");

  // The texts are the handle's own: the caller may reuse the buffer.
  std::string body = R"({"name":"station-01","list":["abc","a\nb"]})";
  ASSERT_FALSE(sv.JsonParserFromByte(body));
  body.assign(body.size(), '#');
  EXPECT_EQ(sv.StringByName("name", ""), "station-01");
  EXPECT_EQ(sv.ValueByName("list").AsStringByIndex(0, ""), "abc");

  ASSERT_FALSE(obj.JsonParserFromByte2(R"({"x":"y"})", true, false));
  EXPECT_EQ(Json(obj), R"({"x":"y"})");
  sv.Clear();
}

TEST(SuperValueTest, FilesOfJson) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/wrapper_sv_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string good = dir + "/conf.json";
  { std::ofstream(good) << R"({"port":8080})"; }
  auto [sv, err] = NewSVFromFile(good);
  ASSERT_FALSE(err);
  EXPECT_EQ(sv.AsInt64("port", 0), 8080);
  auto [pooled, err2] = NewSVFromFileCache(good, true);
  ASSERT_FALSE(err2);
  EXPECT_NE(pooled.Val()->ValueCache(), nullptr);
  pooled.Clear();

  const std::string missing = dir + "/missing.json";
  EXPECT_EQ(NewSVFromFile(missing).err.Message(),
            "open " + missing + ": no such file or directory");
  // The failed read comes first to show that the same handle can still be filled afterwards.
  SuperValue target = NewSVObjectCache(false);
  EXPECT_EQ(target.JsonParserFromFile(missing).Message(),
            "open " + missing + ": no such file or directory");
  ASSERT_FALSE(target.JsonParserFromFile(good));
  EXPECT_EQ(target.AsInt64("port", 0), 8080);
  // rmdir removes only an empty directory, so the file goes first.
  std::remove(good.c_str());
  rmdir(dir.c_str());
}

TEST(SuperValueTest, AliveCountFollowsHandleRecords) {
  SuperValue root = NewSVObjectFromString(R"({"a":{"b":1},"c":[1,2]})");
  // The root's own record is already in this number, so the checks below measure only the handles
  // made after it.
  const int32_t before = SVAliveCount();
  {
    SuperValue a = root.Find("a");
    SuperValue b = root.ValueByPath("a.b");
    SuperValue c1 = root.ValueByName("c").ValueByIndex(1);  // the temporary comes and goes
    EXPECT_EQ(SVAliveCount(), before + 3);
    SuperValue copy = a;  // a copy shares the record
    EXPECT_EQ(SVAliveCount(), before + 3);
    EXPECT_EQ(root.AsInt64("missing", 0), 0);  // plain getters make no handle
    EXPECT_EQ(SVAliveCount(), before + 3);
  }
  EXPECT_EQ(SVAliveCount(), before);
  // Clear empties the tree but keeps the record, so the count does not drop while root is in
  // scope.
  root.Clear();
  EXPECT_EQ(SVAliveCount(), before);
}

TEST(SuperValueTest, ClearReleasesOnceAndIsSeenByCopies) {
  SuperValue root = NewSVObjectCache(true);
  root.Val()->SetKeyInt("n", 1);
  SuperValue child_holder = root.Find("n");
  SuperValue copy = root;
  root.Clear();
  // After Clear the node is null yet the handle is not nil, so code that needs a node must check
  // Val.
  EXPECT_EQ(copy.Val(), nullptr);  // the record is shared
  EXPECT_FALSE(copy.IsNil());
  root.Clear();  // twice: nothing more
  copy.Clear();
  // A handle on a child only empties that child.
  SuperValue tree = NewSVObjectFromString(R"({"o":{"x":1},"y":2})");
  tree.Find("o").Clear();
  EXPECT_EQ(Json(tree), R"({"o":{},"y":2})");
  // Dropping handles never clears the tree.
  zubsvalue::ValueRef node = tree.ValRef();
  tree = SuperValue();
  EXPECT_EQ(zubsvalue::Value2Json(node.get(), zubsvalue::EscapeStyleUtf8, true),
            R"({"o":{},"y":2})");
}

TEST(SuperValueTest, NullAndEmptyHandlesAreSafe) {
  // A default handle and one made from a null node must answer alike for every call in the loop.
  for (const SuperValue& sv : {SuperValue(), NewSVFromVal(nullptr)}) {
    EXPECT_EQ(sv.Val(), nullptr);
    EXPECT_FALSE(sv.UseCache());
    EXPECT_TRUE(sv.Find("a").IsNil());
    EXPECT_TRUE(sv.ValueByPath("a.b").IsNil());
    // Unlike Find and ValueByPath, a failed index lookup gives a handle that is not nil but has no
    // node.
    EXPECT_EQ(sv.ValueByIndex(0).Val(), nullptr);
    EXPECT_FALSE(sv.ValueByIndex(0).IsNil());
    EXPECT_EQ(sv.AsInt64("a", 7), 7);
    EXPECT_EQ(sv.Int(), 0);
    EXPECT_EQ(sv.String(), "");
    EXPECT_EQ(sv.StringByName("a", "d"), "d");
    EXPECT_EQ(sv.Length(), 0);
    EXPECT_TRUE(sv.AsStringList(false).empty());
    EXPECT_TRUE(sv.AsVar().IsNone());
    EXPECT_FALSE(sv.CheckFunc("a", [](const rt::Any&) {}));
    // The text is parsed even with no node to fill, so valid input gives no error and malformed
    // input still does.
    EXPECT_FALSE(sv.JsonParserFromByte("[1]"));
    EXPECT_TRUE(sv.JsonParserFromByte("["));
    sv.Clear();
  }
  EXPECT_FALSE(NewSVFromVal(nullptr).IsNil());
  EXPECT_TRUE(SuperValue::FromAny(rt::Any(3)).IsNil());
  EXPECT_TRUE(SuperValue().AsAny().IsNone());
}

}  // namespace
}  // namespace wrapper
