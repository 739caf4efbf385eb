/*
 * Covers loading JSON into a node that already exists and writing a node out as text. A load
 * clears the node first, then parses one value into it, so the old content is gone even when the
 * input is blank or broken. A slab root keeps its slab across loads, and output is added to the
 * caller's string.
 */
#include <gtest/gtest.h>

#include <string>

#include "zubsvalue/json_reader.h"
#include "zubsvalue/node.h"
#include "zubsvalue/slab.h"
#include "zubsvalue/test_trees.h"

namespace zubsvalue {
namespace {

using namespace zubsvalue::testing;

TEST(NodeCodecTest, LoadFromJson) {
  ValueRef arr = Array({Int(1)});
  EXPECT_FALSE(arr->LoadFromJson(" \t\r\n", false));
  EXPECT_EQ(arr->Type(), KindArray);  // cleared, kind kept
  EXPECT_EQ(arr->Count(), 0);
  EXPECT_FALSE(arr->LoadFromJson("", false));

  ValueRef n = Int(1);
  EXPECT_FALSE(n->LoadFromJson("  true garbage", false));  // text after the value is ignored
  EXPECT_EQ(n->Type(), KindTrue);
  EXPECT_FALSE(n->ReadOnly());

  ValueRef obj = NewValue(KindObject);
  EXPECT_FALSE(obj->LoadFromJson(R"( {"a":[1,2],"b":"x"} tail)", false));
  EXPECT_EQ(obj->ValueByName("a")->Count(), 2);
  EXPECT_EQ(obj->StringByName("b", ""), "x");

  // The input ends where the value of "b" should start. The error names the object's end, and "a",
  // read before it, stays in the node.
  rt::Error err = obj->LoadFromJson(R"({"a":1,"b":)", false);
  EXPECT_EQ(AsErrorParseJson(err)->Type(), JsonErrObjectEnd);
  EXPECT_EQ(obj->Count(), 1);  // as far as the reader came
}

TEST(NodeCodecTest, ReloadingAPooledRootReusesItsSlab) {
  ValueRef root = NewCacheValue(KindObject);
  ValueCache* slab = root->ValueCache();
  ASSERT_NE(slab, nullptr);
  const std::string doc = R"({"list":[1,2,3,4,5,6,7,8,9,10],"o":{"k":"v"}})";
  ASSERT_FALSE(root->LoadFromJson(doc, false));
  // Capacity is taken after the first load has sized the slab, so growth in the 20 reloads would
  // show as a difference.
  const size_t capacity = slab->Capacity();
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(root->LoadFromJson(doc, false));
  EXPECT_EQ(root->ValueCache(), slab);
  EXPECT_EQ(slab->Capacity(), capacity);  // the same records every time
  EXPECT_EQ(root->ValueByName("list")->IntByIndex(9, 0), 10);
  FreeValue(root);
}

TEST(NodeCodecTest, ToJsonAppends) {
  ValueRef obj = NewValue(KindObject);
  obj->SetKeyString("k", "\xC3\xA9");
  std::string out = ">";
  obj->ToJson(false, EscapeStyleAscii, true, out);
  EXPECT_EQ(out, ">{\"k\":\"\\u00E9\"}");
  std::string indented;
  obj->ToJson(true, EscapeStyleUtf8, true, indented);
  // Indented text uses two spaces and CRLF line ends.
  EXPECT_EQ(indented, "{\r\n  \"k\":\"\xC3\xA9\"\r\n}");
}

}  // namespace
}  // namespace zubsvalue
