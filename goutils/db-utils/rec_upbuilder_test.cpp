/*
 * Checks the full record builder through the text it produces and the maps it keeps. A table of
 * cases covers the statement forms, each on a fresh builder that is built twice. Separate tests
 * cover the "$now$" replacement, the bulk setters with their faults, the hooks and the ignore
 * lists.
 */
#include "goutils/db-utils/rec_upbuilder.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "rt/fault.h"

namespace dbutils {
namespace {

// The fault message of `fn`, or "" when it raised none.
std::string FaultOf(const std::function<void()>& fn) {
  // Only rt::Fault is turned into text; any other exception passes on to the test. A fault with an
  // empty message would look the same as no fault.
  try {
    fn();
  } catch (const rt::Fault& f) {
    return f.what();
  }
  return "";
}

// One row of the table: fill prepares an empty builder, build makes the statement, and want is its
// exact text. Since build runs twice per case, it must not change the builder in a way that alters
// the second text.
struct StatementCase {
  const char* name;
  std::function<void(RecUpdateUpbuilder&)> fill;
  std::function<std::string(RecUpdateUpbuilder&)> build;
  std::string want;
};

TEST(RecUpdateUpbuilderTest, Statements) {
  // Makes the build step for a given key list. The inner lambda copies only the pointer, so the
  // key text must outlive the cases, as a string literal does.
  auto update = [](const char* keys) {
    return [keys](RecUpdateUpbuilder& b) { return b.BuildUpdate("t", keys); };
  };
  const std::vector<StatementCase> cases = {
      {"update by the new key value", [](auto& b) { b.SetValue("id", 2).SetValue("name", "a"); },
       update("id"), "UPDATE t SET name='a' WHERE id=2"},
      {"a changed key is set while the old value finds the row",
       [](auto& b) { b.SetValue("id", 2).SetValue("name", "a").SetOldValue("id", 1); },
       update("id"), "UPDATE t SET id=2,name='a' WHERE id=1"},
      {"sized kinds keep their literal form",
       [](auto& b) { b.SetValue("id", rt::Any::I32(5)).SetValue("n", 5); }, update("id"),
       "UPDATE t SET n=5 WHERE id='5'"},
      {"a null old key value", [](auto& b) { b.SetValue("a", 1).SetOldValue("id", nullptr); },
       update("id"), "UPDATE t SET a=1 WHERE id IS NULL"},
      {"keys without a value give no statement", [](auto& b) { b.SetValue("a", 1); }, update("id"),
       ""},
      {"only key values and no old ones give no statement", [](auto& b) { b.SetValue("id", 1); },
       update("id"), ""},
      {"keys cut at ';' or ','",
       [](auto& b) { b.SetValue("a", 1).SetValue("b", 2).SetValue("c", 3); }, update("a;b"),
       "UPDATE t SET c=3 WHERE a=1 AND b=2"},
      {"the same with ','", [](auto& b) { b.SetValue("a", 1).SetValue("b", 2).SetValue("c", 3); },
       update("a,b"), "UPDATE t SET c=3 WHERE a=1 AND b=2"},
      {"a list holding ';' is cut at ';' only",
       [](auto& b) { b.SetValue("a", 1).SetValue("b", 2).SetValue("c", 3); }, update("a;b,c"),
       "UPDATE t SET b=2,c=3 WHERE a=1"},
      {"the ignore list is a substring test",
       [](auto& b) {
         // The stored list becomes "xname;b;". It contains "name;" as the tail of "xname;", so
         // name is ignored along with b. The key id has no old value and is not set either, which
         // leaves only c.
         b.SetIgnoreUpdateFields("xname;b");
         b.SetValue("id", 1).SetValue("name", "n").SetValue("b", 2).SetValue("c", 3);
       },
       update("id"), "UPDATE t SET c=3 WHERE id=1"},
      {"everything ignored gives no statement",
       [](auto& b) {
         // The SET part ends up empty for two reasons: a is ignored, and id is a key without an
         // old value. The condition id=1 alone is not enough for a statement.
         b.SetIgnoreUpdateFields("a");
         b.SetValue("id", 1).SetValue("a", 2);
       },
       update("id"), ""},
      {"prefix and suffix around every field",
       [](auto& b) {
         b.FieldPrefix = b.FieldSuffix = "`";
         b.SetValue("id", 1).SetValue("a", "x");
       },
       update("id"), "UPDATE t SET `a`='x' WHERE `id`=1"},
      {"BuildUpdateEx takes the builder's table and keys",
       [](auto& b) {
         b.Uptablename = "u";
         b.KeyFields = "k";
         b.SetValue("k", 1).SetValue("v", 2);
       },
       [](auto& b) { return b.BuildUpdateEx(); }, "UPDATE u SET v=2 WHERE k=1"},
      {"insert of every value not ignored",
       [](auto& b) {
         // Only skip is left out; the null n is still a held value and is written as NULL.
         b.SetIgnoreInsertFields("skip");
         b.SetValue("a", 1).SetValue("b", "x").SetValue("skip", 3).SetValue("n", nullptr);
       },
       [](auto& b) { return b.BuildInsert("t"); }, "INSERT INTO t (a,b,n) VALUES(1,'x',NULL)"},
      {"insert without values", [](auto&) {}, [](auto& b) { return b.BuildInsert("t"); },
       "INSERT INTO t () VALUES()"},
      {"delete over the keys", [](auto& b) { b.SetValue("id", 1).SetValue("a", 2); },
       [](auto& b) { return b.BuildDelete("t", "id"); }, "DELETE FROM t  WHERE id=1"},
      {"delete over every value without keys",
       [](auto& b) { b.SetValue("a", 1).SetValue("n", nullptr).SetOldValue("a", 0); },
       [](auto& b) { return b.BuildDelete("t", ""); }, "DELETE FROM t  WHERE a=0 AND n IS NULL"},
      {"delete without a condition", [](auto&) {}, [](auto& b) { return b.BuildDelete("t", ""); },
       ""},
      {"exists", [](auto& b) { b.SetValue("id", "7"); },
       [](auto& b) { return b.BuildExists("1", "t", "id"); }, "select 1 from t where id='7'"},
      {"exists without a condition", [](auto&) {},
       [](auto& b) { return b.BuildExists("1", "t", "id"); }, "select 1 from t where "},
      {"mssql escaping",
       [](auto& b) {
         // The C++ literal stands for a, one backslash and one quote. With "mssql" only the quote
         // is doubled and the backslash stays single.
         b.DbType = "mssql";
         b.SetValue("id", 1).SetValue("p", "a\\'");
       },
       update("id"), "UPDATE t SET p='a\\''' WHERE id=1"},
      {"mysql escaping for any other dbtype",
       [](auto& b) {
         // The dbtype is compared with its letter case, so "MSSQL" does not select the SQL Server
         // form. Both the backslash and the quote are doubled here.
         b.DbType = "MSSQL";
         b.SetValue("id", 1).SetValue("p", "a\\'");
       },
       update("id"), "UPDATE t SET p='a\\\\''' WHERE id=1"},
  };
  for (const StatementCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new builder per case keeps values, hooks and ignore lists of one case out of the next.
    RecUpdateUpbuilder b = NewRecUpdateUpbuilder();
    c.fill(b);
    const size_t before = b.Count();
    EXPECT_EQ(c.build(b), c.want);
    EXPECT_EQ(c.build(b), c.want) << "a second build from the same builder";
    // An unchanged count, together with the repeated text above, shows that building consumes
    // nothing.
    EXPECT_EQ(b.Count(), static_cast<int>(before));
  }
}

TEST(RecUpdateUpbuilderTest, NowOnlyThroughSetValue) {
  RecUpdateUpbuilder b;
  // The same text goes in through three setters; only the pair given to SetValues must stay plain
  // text.
  b.SetValue("t", "$now$").SetValues("s", "$now$").SetOldValue("o", "$now$");
  ASSERT_EQ(b.Values().at("t").kind(), rt::Kind::kTime);
  EXPECT_EQ(b.Values().at("s"), rt::Any("$now$"));
  EXPECT_EQ(b.OldValues().at("o").kind(), rt::Kind::kTime);
  // The time differs from run to run, so a pattern checks its form only. Field s comes before t
  // because of name order, and its "$now$" is written as an ordinary quoted text.
  EXPECT_TRUE(std::regex_match(
      b.BuildInsert("x"),
      std::regex(R"(INSERT INTO x \(s,t\) VALUES\('\$now\$','\d{4}-\d\d-\d\d \d\d:\d\d:\d\d'\))")))
      << b.BuildInsert("x");
}

TEST(RecUpdateUpbuilderTest, SettersAndFaults) {
  RecUpdateUpbuilder b;
  // Three arguments make an odd count. It is checked before storing, so even the complete pair a,
  // 1 is not kept and the count stays 0.
  EXPECT_EQ(FaultOf([&] { b.SetValues("a", 1, "b"); }), "kv Pairs 长度必须是双数");
  EXPECT_EQ(b.Count(), 0);
  // The first pair has the number 5 as its field and is skipped. That leaves a and b: Count
  // includes the null b, while Exists does not.
  b.SetValues(5, "skipped", "a", 1, "b", nullptr);
  EXPECT_EQ(b.Count(), 2);
  EXPECT_TRUE(b.Exists("a"));
  EXPECT_FALSE(b.Exists("b")) << "a null value does not exist";
  EXPECT_FALSE(b.Exists("c"));

  EXPECT_EQ(FaultOf([&] {
              b.SetFieldsAnsStrValues({"x", "y", "z"}, {"1", "2"});
            }),
            "values长度必须大于或者等于fields长度");
  EXPECT_EQ(FaultOf([&] {
              b.SetFieldsAnsValues({"x", "y"}, {1});
            }),
            "values长度必须大于或者等于fields长度");
  // Both calls above had too few values and stored nothing, not even the pairs that were complete.
  EXPECT_EQ(b.Count(), 2);
  b.SetFieldsAnsStrValues({"x", "y", "z"}, {"1", "2", "3", "surplus"});
  b.SetFieldsAnsValues({"i"}, {rt::Any::I16(4), 9});
  // Two values were held, x, y and z add three and i adds one; "surplus" and 9 have no field and
  // are dropped.
  EXPECT_EQ(b.Count(), 6);
  EXPECT_EQ(b.Values().at("z"), rt::Any("3"));
  EXPECT_EQ(b.Values().at("i"), rt::Any::I16(4));

  // The result counts names, not removals: x, y and nope make 3 although nope is not held. The
  // empty pieces after "y," and after the final ";" do not count.
  EXPECT_EQ(b.RemoveFields("x;y,,nope;"), 3);
  EXPECT_EQ(b.RemoveFields(""), 0);
  b.Remove("z");
  // Of the six values x, y and z are gone, which leaves a, b and i.
  EXPECT_EQ(b.Count(), 3);
  // Gives the old map an entry, so that Clear has something to empty in both maps.
  b.SetOldValue("a", 0);
  b.Clear();
  EXPECT_EQ(b.Count(), 0);
  EXPECT_TRUE(b.OldValues().empty());

  // The filter sees copies and may change them; empty field names are skipped.
  std::vector<std::string> seen;
  b.SetFieldsAnsStrValuesEx({"", "keep", "drop"}, {"0", "v", "w"},
                            [&](std::string& f, std::string& v) {
                              // Recorded before the rename, so seen shows which names reached the
                              // filter: "drop" did, the empty name did not.
                              seen.push_back(f);
                              f = "f_" + f;
                              v += "!";
                              // Compares the name already changed above, hence "f_drop". The pair
                              // "keep", "v" passes and is stored as "f_keep", "v!".
                              return f != "f_drop";
                            });
  EXPECT_EQ(seen, (std::vector<std::string>{"keep", "drop"}));
  EXPECT_EQ(b.Values(), (rt::Map{{"f_keep", "v!"}}));
}

TEST(RecUpdateUpbuilderTest, Hooks) {
  RecUpdateUpbuilder b;
  std::vector<int> kinds;
  b.BeforeBuildFunc = [&](RecUpdateUpbuilder& self, int kind) {
    // The hook must receive the caller's own builder, not a copy.
    EXPECT_EQ(&self, &b);
    kinds.push_back(kind);
    return true;
  };
  // Renames through OnSetValue reach the maps.
  b.OnSetValue = [](std::string& f, rt::Any& v) {
    if (f == "Name") f = "name";
    // The change happens before storing, so q is held as null and later written as NULL.
    if (v == rt::Any("?")) v = nullptr;
  };
  // Raw SQL through OnConvertSQLValueFunc reaches only the text.
  b.OnConvertSQLValueFunc = [](std::string& f, rt::Any& v) {
    // False leaves the other fields to the normal literal form. For stamp the true below puts
    // now() into the text without quotes.
    if (f != "stamp") return false;
    f = "ts";
    v = "now()";
    return true;
  };
  b.SetValue("id", 1).SetValue("Name", "a").SetValue("stamp", 0).SetValue("q", "?");
  EXPECT_EQ(b.Values(), (rt::Map{{"id", 1}, {"name", "a"}, {"stamp", 0}, {"q", nullptr}}));
  EXPECT_EQ(b.BuildUpdate("t", "id"), "UPDATE t SET name='a',q=NULL,ts=now() WHERE id=1");
  EXPECT_EQ(b.BuildInsert("t"), "INSERT INTO t (id,name,q,ts) VALUES(1,'a',NULL,now())");
  // The key is looked up under its stored name, stamp; the hook renames it to ts only while the
  // term is written.
  EXPECT_EQ(b.BuildDelete("t", "stamp"), "DELETE FROM t  WHERE ts=now()");
  // The all-values condition does not use the conversion hook.
  EXPECT_EQ(b.BuildDelete("t", ""),
            "DELETE FROM t  WHERE id=1 AND name='a' AND q IS NULL AND stamp=0");
  EXPECT_EQ(b.BuildExists("1", "t", "id"), "select 1 from t where id=1");
  // One update, one insert and two deletes; BuildExists adds no entry.
  EXPECT_EQ(kinds, (std::vector<int>{1, 2, 3, 3}));
  // The conversions worked on copies, so the map still holds the 0 that was stored.
  EXPECT_EQ(b.Values().at("stamp"), rt::Any(0));
  // A refusing hook leaves nothing to execute.
  b.BeforeBuildFunc = [](RecUpdateUpbuilder&, int) { return false; };
  EXPECT_EQ(b.BuildUpdate("t", "id"), "");
  EXPECT_EQ(b.BuildInsert("t"), "");
  EXPECT_EQ(b.BuildDelete("t", "id"), "");
}

TEST(RecUpdateUpbuilderTest, IgnoreListsGainAFinalSemicolon) {
  RecUpdateUpbuilder b;
  b.SetIgnoreUpdateFields("a;b");
  // The empty list becomes ";", which contains no field name followed by ";", so the INSERT below
  // keeps all four fields.
  b.SetIgnoreInsertFields("");
  b.SetValue("id", 1).SetValue("a", 1).SetValue("b", 2).SetValue("ab", 3);
  // The added ";" lets the last name, b, match as "b;". The field ab is still set, since "a;b;"
  // does not contain "ab;".
  EXPECT_EQ(b.BuildUpdate("t", "id"), "UPDATE t SET ab=3 WHERE id=1");
  EXPECT_EQ(b.BuildInsert("t"), "INSERT INTO t (a,ab,b,id) VALUES(1,3,2,1)");
}

}  // namespace
}  // namespace dbutils
