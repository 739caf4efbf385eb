/*
 * Runs the name checks over accepted and refused samples, comparing whole error messages where the
 * wording matters to callers.
 */
#include "goutils/db-utils/identifier.h"

#include <gtest/gtest.h>

namespace dbutils {
namespace {

TEST(Identifier, NamesAndKeyLists) {
  for (const char* ok : {"t", "`t`", "db.t", "`db`.`t_1`"})
    EXPECT_FALSE(CheckSQLIdentifier(ok)) << ok;
  for (const char* bad : {"", "a b", "a.b.c", "t;x", "`t", "t--"}) {
    EXPECT_EQ(CheckSQLIdentifier(bad).Message(), std::string("非法的SQL名称[") + bad + "]");
  }
  for (const char* ok : {"fid", "F_1", "_x"}) EXPECT_TRUE(IsPlainIdentifier(ok)) << ok;
  for (const char* bad : {"", "`fid`", "db.fid", "f id", "中"}) {
    EXPECT_FALSE(IsPlainIdentifier(bad)) << bad;
  }
  EXPECT_EQ(CheckPlainIdentifier("a=b").Message(), "非法的SQL名称[a=b]");
  EXPECT_FALSE(CheckKeyFieldList(""));
  EXPECT_FALSE(CheckKeyFieldList("a;b;"));
  EXPECT_FALSE(CheckKeyFieldList("a,b"));
  // The ";" makes it the only separator, so "b,c" stays one piece and its comma is refused.
  EXPECT_EQ(CheckKeyFieldList("a;b,c").Message(), "非法的SQL名称[b,c]");
  EXPECT_EQ(SplitKeyFieldList("a,b"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace dbutils
