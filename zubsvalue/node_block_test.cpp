#include "zubsvalue/node_block.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "zubsvalue/json_reader.h"
#include "zubsvalue/json_writer.h"
#include "zubsvalue/slab.h"

namespace zubsvalue {
namespace {

// Rows enough for several blocks of every size.
std::string Rows(int n, const char* tag) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ',';
    s += R"({"id":")" + std::string(tag) + std::to_string(i) + R"(","pos":[)" +
         std::to_string(i) + R"(.5,"x"],"o":{"k":)" + std::to_string(i) + "}}";
  }
  return s + "]";
}

// A node of a tree read without a slab is a lone node: it records no slab
// and lives as long as anything holds it, also when the rest of its tree
// (and so the rest of its block) is gone, the next trees take their records
// from the pool, and it is dropped on another thread.
TEST(NodeBlockTest, NodesOfAnUnpooledTreeLiveAsLongAsTheyAreHeld) {
  std::vector<ValueRef> kept;
  {
    auto [root, err] = NewValueFromJson(Rows(400, "a"), false, false);
    ASSERT_FALSE(err);
    EXPECT_EQ(root->ValueCache(), nullptr);
    for (int i = 0; i < 400; i += 37) {
      ZubValue* row = root->ValueByIndex(i);
      kept.push_back(row->ValueByName("pos"));
      kept.push_back(row->ValueByName("o"));
    }
    FreeValue(root);  // only clears the root
  }
  // Records freed above are handed out again here; the kept ones must not be.
  for (int round = 0; round < 3; ++round) {
    auto [other, err] = NewValueFromJson(Rows(400, "b"), false, false);
    ASSERT_FALSE(err);
  }
  std::thread([kept = std::move(kept)]() mutable {
    for (size_t j = 0; j < kept.size(); j += 2) {
      const int i = static_cast<int>(j / 2) * 37;
      EXPECT_EQ(Value2Json(kept[j].get(), EscapeStyleUtf8, true),
                "[" + std::to_string(i) + ".5,\"x\"]");
      EXPECT_EQ(kept[j + 1]->IntByName("k", -1), i);
      kept[j + 1]->SetKeyString("k", "changed");  // an ordinary node: it can change
    }
    kept.clear();
  }).join();
  EXPECT_GT(internal::NodeBlocks::IdleRecordsForTest(), 0u);
}

// Children released as a group while one of them is still held elsewhere,
// and a kept child of a kept child: every count stays exact.
TEST(NodeBlockTest, SharedChildrenSurviveTheirParents) {
  auto [a, err] = NewValueFromJson(R"({"x":{"y":{"z":[1,2,3]}},"w":"t"})", false, false);
  ASSERT_FALSE(err);
  ValueRef y = a->ValueByPath({"x", "y"});
  ValueRef z = y->ValueByName("z");
  auto [b, err2] = NewValueFromJson(R"({"q":1})", false, false);
  ASSERT_FALSE(err2);
  b->SetKeyValue("y", y);  // now in two trees
  a = nullptr;
  y = nullptr;
  EXPECT_EQ(Value2Json(b.get(), EscapeStyleUtf8, true), R"({"q":1,"y":{"z":[1,2,3]}})");
  b = nullptr;
  EXPECT_EQ(z->IntByIndex(2, 0), 3);
}

}  // namespace
}  // namespace zubsvalue
