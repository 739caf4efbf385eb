/*
 * Pins the exact text, blanks included, that SQLBuilder chains and MakeAddFieldSQL produce, so a
 * change to the spacing of one piece shows up here. Further tests follow Whereflag and the group
 * level through Reset, and check that an odd number of pair arguments raises a fault without
 * leaving a half-written statement.
 */
#include "goutils/db-utils/sql_builder.h"

#include <gtest/gtest.h>

#include <string>

#include "goutils/db-utils/sql_maker.h"
#include "rt/fault.h"

namespace dbutils {
namespace {

TEST(SQLBuilderTest, SelectChain) {
  SQLBuilder b = NewSQLBuilder();
  b.Select().Fields({"a", "b"}).From("t").Where().Equal("id", 3).OrderBy().Desc("a").Limit(0, 20);
  EXPECT_EQ(b.String(), "SELECT a,b FROM t WHERE id=3 ORDER BY a DESC LIMIT 0, 20 ");
  EXPECT_EQ(b.Len(), static_cast<int>(b.String().size()));
  EXPECT_EQ(b.Whereflag, 1);

  SQLBuilder c;
  c.SelectDistinctFields({"x"})
      .From("t")
      .LeftJoin("u on u.id=t.id")
      .OrderBy()
      .Ascend("x")
      .Comma()
      .Desc("y");
  // OrderBy ends with a blank and Ascend begins with one, hence the two before x; Ascend's closing
  // blank lands before the comma.
  EXPECT_EQ(c.String(), "SELECT DISTINCT x FROM t LEFT JOIN u on u.id=t.id ORDER BY  x , y DESC");

  SQLBuilder d;
  // Mixes blanks, a tab, an empty piece and a list of line-break characters only; none of them may
  // leave a bare prefix or an extra comma.
  d.SelecFieldsPrefix("t.", {" a, b ,,c\t", "\r\n", "d"}).From("t");
  EXPECT_EQ(d.String(), "SELECT t.a, t.b, t.c, t.d FROM t");

  SQLBuilder u;
  // The pair 7, "skipped" disappears because 7 is no text. A null value is written as NULL both in
  // the SET list and by EqualValues, which does not switch to IS NULL.
  u.Update("t")
      .Set("a", 1, "b", nullptr, 7, "skipped")
      .Where()
      .EqualValues("id", "x", "n", nullptr);
  EXPECT_EQ(u.String(), "UPDATE t  SET a=1,b=NULL WHERE id='x' AND n=NULL");

  SQLBuilder del;
  // Without an action CheckWhere simply writes the missing WHERE, and the condition follows it
  // directly.
  del.Delete("t").CheckWhere().IsNullOrEmpty("a");
  EXPECT_EQ(del.String(), "DELETE FROM t  WHERE (a IS NULL OR a='')");
}

TEST(SQLBuilderTest, ConditionsAndConnectives) {
  struct Case {
    std::function<void(SQLBuilder&)> build;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](auto& b) { b.CheckWhereAnd().Equal("a", 1).CheckWhereAnd().Equal("b", nullptr); },
       " WHERE a=1 AND b IS NULL"},
      {[](auto& b) { b.CheckAnd(); }, ""},
      {[](auto& b) { b.Condi("x AND ").CheckAnd(); }, "x AND  AND "},
      {[](auto& b) { b.NotEqual("a", 1).Or().NotEqual("b", nullptr).Not().EqualAny(); },
       "a<>1 OR b IS NOT NULL NOT  1=1 "},
      {[](auto& b) {
         // Shows each literal form in a comparison: a bare integer, a quoted text, NULL for none
         // and a float with six decimals.
         b.Gt("a", 1).And().GtEq("b", "2").And().Lt("c", nullptr).And().LtEq("d", 1.5);
       },
       "a>1 AND b>='2' AND c<NULL AND d<=1.500000"},
      {[](auto& b) { b.GBegin().IsNull("a").Or().EqualNull("a").GEnd(); },
       "(a IS NULL OR a is null)"},
      {[](auto& b) { b.Between("t", "2024-01-01", rt::Any::I16(3)); },
       "t BETWEEN '2024-01-01' AND '3'"},
      {[](auto& b) { b.BeginWith("name", "o'k%").Or().Contain("name", "a_b\\"); },
       "name LIKE 'o''k%%' OR name LIKE '%a_b\\\\%'"},
      {[](auto& b) {
         // A number, a text and none in one list: each value takes its own form, with none as IS
         // NULL.
         b.EqualFieldMultiOr("a", {1, "x", nullptr});
       },
       "a=1 OR a='x' OR a IS NULL"},
      {[](auto& b) {
         b.EqualFieldMultiOr_Strlist("a", {"1", "it's"});
       },
       "a='1' OR a='it''s'"},
      {[](auto& b) { b.EqualFieldMultiOrStr("a", "x|%NULL%|", "|"); },
       "a='x' OR a is null OR a=''"},
      {[](auto& b) { b.EqualFieldMultiOrStr("a", "", ","); }, "a=''"},
      {[](auto& b) { b.EqualFieldMultiOrStr("a", "x::y", "::"); }, "a='x' OR a='y'"},
      {[](auto& b) {
         b.EqualMultiOr(nullptr, {"a", "b"});
       },
       "a=NULL OR b=NULL"},
      {[](auto& b) {
         // The wildcards come from the value itself.
         b.LikeOr("%x%", {"a", "b"});
       },
       "a like '%x%' OR b like '%x%'"},
      {[](auto& b) { b.AndEqual("a", rt::Any::I32(1)).AddFmt(" LIMIT %d", 5); },
       " AND a='1' LIMIT 5"},
      {[](auto& b) {
         SQLBuilder other;
         other.AddAny("x=1");
         // The second builder's text is followed directly by the pairs, with no separator between
         // them. now() stays a call because WriteSqlValues does not quote its values.
         b.Add(other).WriteSqlValues(",", "=", {"a", "now()", "b", "'q'"});
       },
       "x=1a=now(),b='q'"},
  };
  for (const Case& c : cases) {
    // A fresh builder for each case, so no flag or text carries over from the one before.
    SQLBuilder b;
    c.build(b);
    EXPECT_EQ(b.String(), c.want);
  }
}

TEST(SQLBuilderTest, WhereFlagAndReset) {
  SQLBuilder b;
  int called = 0;
  // No WHERE exists yet, so this call writes it and leaves the action alone. The next CheckWhere
  // finds the flag set, runs the action and appends nothing itself.
  b.CheckWhere([&] { ++called; });
  EXPECT_EQ(b.String(), " WHERE ");
  EXPECT_EQ(called, 0);
  b.Equal("a", 1).CheckWhere([&] { ++called; });
  EXPECT_EQ(b.String(), " WHERE a=1");
  EXPECT_EQ(called, 1);

  // The lower-case "where" is found in the given text, so the next CheckWhereAnd continues with
  // AND.
  b.Reset("select * from t where x=1");
  EXPECT_EQ(b.Whereflag, 1);
  b.CheckWhereAnd().Equal("y", 2);
  EXPECT_EQ(b.String(), "select * from t where x=1 AND y=2");
  b.Reset("select fwhereabouts from t");  // any "where" counts, also inside a name
  EXPECT_EQ(b.Whereflag, 1);
  b.Reset("select a from t");
  EXPECT_EQ(b.Whereflag, 0);
  b.Reset("");
  EXPECT_EQ(b.Whereflag, 0);

  // Two groups opened and one closed leave level 1, which the Reset below keeps although the
  // brackets are gone from the text.
  b.GBegin().GBegin().GEnd();
  EXPECT_EQ(b.GroupLevel(), 1);
  b.Reset("WHERE");
  EXPECT_EQ(b.GroupLevel(), 1);
}

TEST(SQLBuilderTest, OddPairCountsFaultBeforeAppending) {
  SQLBuilder b;
  b.AddAny("UPDATE t");
  // All entries share one builder, so the check after each also proves that nothing has built up
  // from the earlier ones.
  for (auto fn : std::vector<std::function<void()>>{
           [&] { b.Values(",", "=", "a", 1, "b"); }, [&] { b.EqualValues("a"); },
           [&] { b.SetFieldValues("a", 1, "b"); }, [&] { b.Set("a"); },
           [&] { b.WriteSqlValues(",", "=", {"a"}); }}) {
    try {
      fn();
      // Reached only when no fault was raised; it records the failure and lets the remaining
      // entries run.
      ADD_FAILURE() << "no fault";
    } catch (const rt::Fault& f) {
      EXPECT_STREQ(f.what(), "kv Pairs 长度必须是双数");
    }
    EXPECT_EQ(b.String(), "UPDATE t");
  }
}

TEST(SQLBuilderTest, MakeAddFieldSQL) {
  // The default is given as SQL text, so two quote characters arrive as a quoted literal and 0,
  // further down, as a bare number. NULL and AFTER appear only in this first statement, the one
  // that asks for them.
  EXPECT_EQ(MakeAddFieldSQL("t", "c", "varchar(20)", "''", true, "b"),
            "ALTER TABLE t ADD COLUMN c varchar(20) NULL  DEFAULT '' AFTER b;");
  EXPECT_EQ(MakeAddFieldSQL("t", "c", "int", "", false, ""), "ALTER TABLE t ADD COLUMN c int;");
  EXPECT_EQ(MakeAddFieldSQL("t", "c", "int", "0", false, ""),
            "ALTER TABLE t ADD COLUMN c int DEFAULT 0;");
}

}  // namespace
}  // namespace dbutils
