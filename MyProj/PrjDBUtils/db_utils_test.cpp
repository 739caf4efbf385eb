/*
 * Runs the row readers and record writers against real tables on MariaDB. Each test creates its
 * own table through the fixture, which drops it afterwards. Within a test the steps build on each
 * other: later expectations count on rows left by earlier calls, including calls that failed
 * halfway, so reordering them changes the results.
 */
#include "MyProj/PrjDBUtils/db_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MyProj/PrjDBUtils/dao_test_fixture.h"

namespace prjdbutils {
namespace {

using testutil::Json;

class DBUtilsTest : public testutil::DaoTest {};

TEST_F(DBUtilsTest, RowsIntoTrees) {
  const std::string t = MakeTable(
      "FID INT PRIMARY KEY, FName VARCHAR(20) NULL, FBit BIT(1) NULL, "
      "FBin VARBINARY(4) NULL, FAt DATETIME(3) NULL");
  // The FBin value '10' is two bytes long, so it must come out as text, unlike the single byte of
  // the BIT(1) column.
  Exec("INSERT INTO " + t +
       " VALUES (1, 'a', b'1', '10', '2024-01-02 12:00:00.500'), (2, NULL, b'0', NULL, NULL), "
       "(3, 'c', NULL, NULL, '2024-01-02 12:00:00')");
  auto list = Json("[]");
  ASSERT_FALSE(QuerySQL(h_, "SELECT * FROM " + t + " ORDER BY fid", list, true));
  // Row 2 shows only fid and fbit because its other cells are NULL, and the half second prints as
  // .5 while a whole second has no fraction. The keys are lower-cased although the columns are
  // declared in mixed case.
  EXPECT_EQ(list.AsJSONBytesEx(false, false),
            R"([{"fid":1,"fname":"a","fbit":true,"fbin":"10","fat":"2024-01-02 12:00:00.5"},)"
            R"({"fid":2,"fbit":false},{"fid":3,"fname":"c","fat":"2024-01-02 12:00:00"}])");
  // One object: later rows replace, their NULL cells leave what was set.
  auto merged = Json("{}");
  // With `lower` false the keys keep the spelling of the select list, hence FID and FName.
  ASSERT_FALSE(
      QuerySQL(h_, "SELECT FID, FName FROM " + t + " WHERE fid < 3 ORDER BY fid", merged, false));
  EXPECT_EQ(merged.AsJSONBytesEx(false, false), R"({"FID":2,"FName":"a"})");
  EXPECT_TRUE(QuerySQL(h_, "SELECT nosuch FROM " + t, merged, false));

  std::vector<int64_t> numbers;
  ASSERT_FALSE(QuerySQLRange(h_, "SELECT fid FROM " + t + " ORDER BY fid",
                             [&](int64_t n, const dbutils::RowValues& row, const rt::Error& err) {
                               EXPECT_FALSE(err);
                               // Packs row number and fid into one value: row 1 with fid 1 gives
                               // 101, row 2 with fid 2 gives 202. Returning false at row 2 means
                               // the third row is never handed over, though the table has one.
                               numbers.push_back(n * 100 + row[0].AsInt64(0));
                               return n < 2;
                             }));
  EXPECT_EQ(numbers, (std::vector<int64_t>{101, 202})) << "stopped after row 2";

  struct Case {
    std::string sql;
    rt::Any want;
  };
  // Covers no row, a NULL cell, a zero bit, two-byte binary and a plain integer. The last case
  // selects two columns, which cannot be read as one value and so gives none without an error.
  const std::vector<Case> cases = {
      {"SELECT fname FROM " + t + " WHERE fid=9", rt::Any("")},
      {"SELECT fname FROM " + t + " WHERE fid=2", rt::Any("")},
      {"SELECT fbit FROM " + t + " WHERE fid=2", rt::Any(false)},
      {"SELECT fbin FROM " + t + " WHERE fid=1", rt::Any("10")},
      {"SELECT fid FROM " + t + " WHERE fid=3", rt::Any::I64(3)},
      {"SELECT fid, fname FROM " + t + " WHERE fid=3", rt::Any()},
  };
  for (const Case& c : cases) {
    auto [v, err] = QueryFirstVal1(h_, c.sql);
    EXPECT_FALSE(err) << c.sql;
    EXPECT_EQ(v, c.want) << c.sql;
  }
  EXPECT_TRUE(QueryFirstVal1(h_, "SELECT nosuch").err);
}

TEST_F(DBUtilsTest, JsonRecordsIntoTables) {
  const std::string t = MakeTable(
      "FID INT AUTO_INCREMENT PRIMARY KEY, FNAME VARCHAR(20) NULL, "
      "FNOTE VARCHAR(20) DEFAULT 'd'");
  // Object members by "newValue", then "value"; "null" and null as NULL;
  // members naming no column left out.
  ASSERT_FALSE(Insert2DB(h_, Json(R"({"fid":1,"fname":{"newValue":"a","value":"b"},"fx":1})"), t));
  ASSERT_FALSE(Insert2DB(h_,
                         Json(R"([{"fid":2,"fname":"null"},{"fid":3,"fname":null,)"
                              R"("fnote":{"value":"v"}}])"),
                         t));
  // fid 4 is inserted before fid 1 collides with the existing primary key, so row 4 must still
  // appear in the check below.
  auto dup = Insert2DB(h_, Json(R"([{"fid":4},{"fid":1}])"), t);
  EXPECT_TRUE(dup) << "the second record fails";
  // Row 1 holds a, not b, because "newValue" wins over "value". The d entries are the column
  // default, used where the record had no fnote.
  EXPECT_EQ(Rows("SELECT * FROM " + t + " ORDER BY fid"),
            (std::vector<std::string>{"1|a|d", "2|NULL|d", "3|NULL|v", "4|NULL|d"}));

  auto [n, err] = Update2DBEx(h_,
                              Json(R"([{"fid":1,"fname":"upd"},{"fid":5,"fname":"new"},)"
                                   R"({"fname":"nokey"},{"fid":2,"__type":"delete"},)"
                                   R"({"nocolumn":1},{"fid":3,"fnote":"x","__type":"update"}])"),
                              t, "fid");
  ASSERT_FALSE(err) << err.Message();
  // One row each for updating 1, inserting 5, inserting the record without a key, deleting 2 and
  // updating 3; the record with only "nocolumn" adds nothing.
  EXPECT_EQ(n, 5);
  // The record without a key gets fid 6 from AUTO_INCREMENT, following the explicit 5 inserted
  // just before it.
  EXPECT_EQ(Rows("SELECT fid, fname, fnote FROM " + t + " ORDER BY fid"),
            (std::vector<std::string>{"1|upd|d", "3|NULL|x", "4|NULL|d", "5|new|d", "6|nokey|d"}))
      << "a record without a key value is inserted";

  auto [fn, ferr] = Update2DBEx(
      h_, Json(R"([{"fid":10,"__type":"insert"},{"fid":10,"__type":"insert"}])"), t, "fid");
  // The count covers the first insert even though the second fails on the same key, so a caller
  // can get a nonzero count together with an error.
  EXPECT_EQ(fn, 1);
  EXPECT_TRUE(ferr);
}

TEST_F(DBUtilsTest, DatasetDeltaRows) {
  const std::string t = MakeTable("FID INT PRIMARY KEY, FName VARCHAR(20) NULL, FCode INT NULL");
  auto [cols, cerr] = h_.GetColumns(t);
  ASSERT_FALSE(cerr);
  // One builder, configured once, serves every delta below, which also checks that no values leak
  // from one row to the next.
  dbutils::RecUpbuilderEx b;
  b.ConfigUptable(t);
  b.ConfigKeyFields("FID");
  struct Case {
    std::string row;
    int64_t n;
  };
  // The first four steps write one row each. The last four lack an object their state needs or
  // have an unknown state, and must give 0 without an error.
  const std::vector<Case> steps = {
      {R"({"RowState":"Inserted","Current":{"FID":1,"FName":"a","FCode":7,"nocol":1}})", 1},
      {R"({"RowState":"Inserted","Current":{"FID":2,"FName":"b"}})", 1},
      {R"({"RowState":"Modified","Original":{"FID":1,"FName":"a"},"Current":{"FName":"a2"}})", 1},
      // The same builder: the second UPDATE sets only its own columns.
      {R"({"RowState":"Modified","Original":{"FID":2},"Current":{"FCode":9}})", 1},
      {R"({"RowState":"Modified","Current":{"FCode":9}})", 0},
      {R"({"RowState":"Deleted"})", 0},
      {R"({"RowState":"Unknown","Original":{"FID":1}})", 0},
      {R"({"RowState":"Inserted","Current":null})", 0},
  };
  for (const Case& c : steps) {
    auto [n, err] = UpdateDelta2DB(h_, cols, b, Json(c.row));
    EXPECT_FALSE(err) << c.row << err.Message();
    EXPECT_EQ(n, c.n) << c.row;
  }
  // Row 1 keeps FCode 7 because its change named only FName; row 2 keeps b because its change
  // named only FCode.
  EXPECT_EQ(Rows("SELECT * FROM " + t + " ORDER BY fid"),
            (std::vector<std::string>{"1|a2|7", "2|b|9"}));
  // Kept apart from the steps so that both rows can be checked before one is removed. The key in
  // "Original" is enough to delete.
  auto [dn, derr] =
      UpdateDelta2DB(h_, cols, b, Json(R"({"RowState":"Deleted","Original":{"FID":1}})"));
  EXPECT_EQ(dn, 1);
  EXPECT_EQ(Rows("SELECT fid FROM " + t), (std::vector<std::string>{"2"}));
}

}  // namespace
}  // namespace prjdbutils
