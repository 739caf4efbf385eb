/*
 * Checks that chained calls build one JSON text, with AddEscapeStr escaping quotes and non-ASCII
 * characters, and that Bytes matches String.
 */
#include "goutils/utils/json_builder.h"

#include <gtest/gtest.h>

namespace {

TEST(UtilsJSONBuilderTest, ChainsAndEscapesFully) {
  utils::JSONBuilder b;
  b.ObjectBegin().Add("a", 1).Spliter().AddEscapeStr("n", "中\"").ObjectEnd();
  EXPECT_EQ(b.String(), R"({"a":1,"n":"\u4E2D\""})");
  EXPECT_EQ(b.Bytes(), b.String());
  EXPECT_EQ(utils::NewJSONBuilder().AddObject("k", "v").String(), R"({"k":"v"})");
}

}  // namespace
