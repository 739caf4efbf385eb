/*
 * Checks the light record builder by comparing whole statements as text. The cases follow one
 * builder through configuration, stored values, builds and Clear, and then cover how key names are
 * matched and how key lists are cut.
 */
#include "goutils/db-utils/rec_upbuilder_ex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dbutils {
namespace {

TEST(RecUpbuilderExTest, StatementsWithKeysAndOriginals) {
  RecUpbuilderEx b = NewRecUpbuilderEx();
  b.ConfigUptable("t");
  b.ConfigKeyFields("id");
  b.SetCurrent("id", 1);
  b.SetCurrent("name", "a");
  b.SetOrignal("id", 1);
  const std::string update = b.BuildUpdate();
  EXPECT_EQ(update, "UPDATE t SET id=1,name='a' WHERE id=1");
  const std::string insert = b.BuildInsert();
  EXPECT_EQ(insert, "INSERT INTO t (id,name) VALUES(1,'a')");
  EXPECT_EQ(b.BuildDel(), "DELETE FROM t WHERE id=1");
  // Each build answers a text of its own: the buffers' reuse changes none.
  EXPECT_EQ(update, "UPDATE t SET id=1,name='a' WHERE id=1");
  EXPECT_EQ(insert, "INSERT INTO t (id,name) VALUES(1,'a')");

  // A null original value gives "=NULL" (no row matches), not IS NULL.
  b.SetOrignal("id", nullptr);
  // Prefix and suffix are applied during the build, so they also wrap names stored before they
  // were set.
  b.FieldPrefix = b.FieldSuffix = "`";
  EXPECT_EQ(b.BuildDel(), "DELETE FROM t WHERE `id`=NULL");

  // Only the values go: the table, the key list and the backquotes still shape the statements
  // below.
  b.Clear();
  EXPECT_EQ(b.BuildUpdate(), "");
  EXPECT_EQ(b.BuildDel(), "");
  EXPECT_EQ(b.BuildInsert(), "INSERT INTO t () VALUES()");
  b.SetOrignal("id", 2);
  EXPECT_EQ(b.BuildUpdate(), "") << "no current values";
  EXPECT_EQ(b.BuildDel(), "DELETE FROM t WHERE `id`=2");
}

TEST(RecUpbuilderExTest, KeyLookupIsExactWhileIsKeyFieldIgnoresCase) {
  RecUpbuilderEx b;
  b.ConfigUptable("t");
  b.ConfigKeyFields("ID");
  b.SetCurrent("id", 1);
  // The original is stored under "id" while the key is "ID", so the exact lookup finds no
  // condition and both builds answer the empty text.
  b.SetOrignal("id", 1);
  EXPECT_TRUE(b.IsKeyField("id"));
  EXPECT_FALSE(b.IsKeyField("name"));
  EXPECT_EQ(b.BuildUpdate(), "");
  EXPECT_EQ(b.BuildDel(), "");
}

TEST(RecUpbuilderExTest, KeyListSplitting) {
  RecUpbuilderEx b;
  // The text holds ";", so the comma stays inside "b,c", and the final ";" leaves an empty last
  // piece.
  b.ConfigKeyFields("a;b,c;");
  EXPECT_EQ(b.KeyFields(), (std::vector<std::string>{"a", "b,c", ""}));
  b.ConfigKeyFields("a, b");
  EXPECT_EQ(b.KeyFields(), (std::vector<std::string>{"a", " b"}));
  b.ConfigKeyFields("");
  EXPECT_TRUE(b.KeyFields().empty());

  b.ConfigUptable("t");
  b.ConfigKeyFields("a;b");
  b.SetCurrent("c", 3);
  // Stored b first, yet the condition names a first, as the key list does.
  b.SetOrignal("b", "x");
  b.SetOrignal("a", 1);
  EXPECT_EQ(b.BuildUpdate(), "UPDATE t SET c=3 WHERE a=1 AND b='x'");
}

}  // namespace
}  // namespace dbutils
