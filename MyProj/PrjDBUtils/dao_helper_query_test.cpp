/*
 * Runs the read calls of DAOHelper against a real table and checks both the rows returned and the
 * SQL text sent. The fixture gives each test its own table and helper; Fill loads numbered rows,
 * and Capture hooks the open connection so that later statements land in sent_. The query tests
 * pass callbacks that supply the count text, the select, the conditions, the order and the page,
 * then compare the joined statement with the expected one. The last test reloads a map of shared
 * records from rows and checks which objects survive.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MyProj/PrjDBUtils/dao_helper.h"
#include "MyProj/PrjDBUtils/dao_test_fixture.h"
#include "goutils/utils/record_fields.h"

namespace prjdbutils {
namespace {

using testutil::Json;

class DAOQueryTest : public testutil::DaoTest {
 protected:
  // A skip or fatal failure inside the base SetUp returns from that function only, so it has to be
  // tested here before a table is made.
  void SetUp() override {
    DaoTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    table_ = MakeTable("FID INT PRIMARY KEY, FName VARCHAR(40) NULL");
    dao_ = NewDAOHelper(ds_);
  }
  // Rows 1..n named "n<i>".
  void Fill(int n) {
    // Ten rows holding 0 to 9. Four copies joined as units, tens, hundreds and thousands give n
    // from 1 to 10000, so Fill cannot make more than 10000 rows. For example 0, 0, 0 and 3 give n
    // = 3001.
    const std::string digits =
        "(SELECT 0 i UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 "
        "UNION ALL SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL "
        "SELECT 9)";
    Exec("INSERT INTO " + table_ + " (fid, fname) SELECT n, CONCAT('n', n) FROM (SELECT " +
         "a.i + b.i*10 + c.i*100 + d.i*1000 + 1 AS n FROM " + digits + " a, " + digits + " b, " +
         digits + " c, " + digits + " d) s WHERE n <= " + std::to_string(n));
  }
  // Records the statements the handle runs from now on.
  void Capture() {
    // Conn() is null until a handle is prepared, so this must come before the hook is set.
    ASSERT_FALSE(dao_->PrepareDBConn());
    dao_->Conn()->OnAfterExecuteSQLFunc = [this](const std::string& sql, const rt::Error&,
                                                 const rt::Args&) { sent_.push_back(sql); };
  }
  std::string table_;
  std::unique_ptr<DAOHelper> dao_;
  // Grows with each hooked statement in the order run; a test that checks several queries has to
  // clear it between them.
  std::vector<std::string> sent_;
};

TEST_F(DAOQueryTest, ListReadsUnderTheRowLimit) {
  // One row more than the limit of 3000 set below, the smallest count that must be refused.
  Fill(3001);
  const std::string all = "SELECT fid, fname FROM " + table_ + " ORDER BY fid";
  auto target = wrapper::NewSVArrayCache(false);
  // Counts the calls to maker, to show that a refused read never asks for its target.
  int made = 0;
  auto maker = [&] {
    ++made;
    return target;
  };
  dao_->MaxPackageRowCount = 3000;
  auto [n, err] = dao_->ListEx(all, maker);
  EXPECT_EQ(err.Message(), "查询数量(3001)超出最大允许打包数量(3000)");
  EXPECT_EQ(n, 0);
  EXPECT_EQ(made, 0);
  EXPECT_EQ(target.Count(), 0);
  // Zero switches the limit off, so the same 3001 rows are now packed.
  dao_->MaxPackageRowCount = 0;
  EXPECT_EQ(dao_->ListEx(all, maker).value, 3001);
  // Index 3000 is the last of the 3001 rows, so the read was not cut short.
  EXPECT_EQ(target.ValueByIndex(3000).AsJSONBytesEx(false, false),
            R"({"fid":3001,"fname":"n3001"})");

  // An object target takes the first row; an array keeps what it held.
  auto obj = wrapper::NewSVObjectCache(false);
  // Matches rows 11 to 15. The result for the object target below is 1, the one record taken, not
  // the 5 rows the statement yields.
  auto five = "SELECT FID, FName FROM " + table_ + " WHERE fid > 10 ORDER BY fid LIMIT 5";
  EXPECT_EQ(dao_->ListEx(five, [&] { return obj; }).value, 1);
  EXPECT_EQ(obj.AsJSONBytesEx(false, false), R"({"fid":11,"fname":"n11"})");
  auto two = Json(R"([1,2])");
  // The result is the size of the array afterwards: the 2 elements already there plus 3 rows give
  // 5.
  EXPECT_EQ(dao_->ListEx("SELECT fid FROM " + table_ + " LIMIT 3", [&] { return two; }).value, 5);
  auto untouched = Json("[]");
  EXPECT_EQ(
      dao_->ListEx("SELECT fid FROM " + table_ + " WHERE 1=0", [&] { return untouched; }).value, 0);
  EXPECT_EQ(untouched.Count(), 0);

  // The pre-process callback renames, replaces and skips.
  auto pre = Json("[]");
  // The callback gets key, value and skip by reference: setting skip leaves fid out of the record,
  // and assigning key stores fname's value under "name".
  auto [pn, perr] = dao_->ListEx(
      "SELECT fid, fname FROM " + table_ + " WHERE fid=2", [&] { return pre; },
      [](const wrapper::SuperValue&, std::string& key, rt::Any& value, const dbutils::RowValues&,
         bool& skip) {
        if (key == "fid") skip = true;
        if (key == "fname") key = "name";
      });
  EXPECT_EQ(pre.AsJSONBytesEx(false, false), R"([{"name":"n2"}])");

  // FirstRecordAsJSON lower-cases whatever the switch says.
  dao_->QueryPackLowerFieldName = false;
  auto first = wrapper::NewSVObjectCache(false);
  // The result here is 5, the rows of the statement, although the target holds only row 11. ListEx
  // answered 1 for the same statement and an object target.
  EXPECT_EQ(dao_->FirstRecordAsJSON(five, [&] { return first; }).value, 5);
  EXPECT_EQ(first.AsJSONBytesEx(false, false), R"({"fid":11,"fname":"n11"})");
  auto upper = Json("[]");
  // With the switch off, the member keeps the spelling used in the SELECT, here upper case.
  dao_->QueryData("SELECT FID FROM " + table_ + " WHERE fid=1", upper);
  EXPECT_EQ(upper.AsJSONBytesEx(false, false), R"([{"FID":1}])");

  std::vector<std::string> errs;
  // Starts as an object but ends as an array of two records, unlike the object passed to ListEx
  // above.
  auto listed = Json("{}");
  EXPECT_TRUE(dao_->List(
      "SELECT fid FROM " + table_ + " WHERE fid<3 ORDER BY fid", [&] { return listed; },
      [&](const rt::Error& e) { errs.push_back(e.Message()); }));
  EXPECT_EQ(listed.AsJSONBytesEx(false, false), R"([{"fid":1},{"fid":2}])");
  dao_->List(
      "SELECT nosuch FROM " + table_, [&] { return listed; },
      [&](const rt::Error& e) { errs.push_back(e.Message()); });
  // Both calls share errs, so a size of 1 shows that the good read did not call the error callback
  // and the bad one called it once.
  EXPECT_EQ(errs.size(), 1u);
}

TEST_F(DAOQueryTest, SingleValuesCountsAndWalks) {
  Fill(3);
  EXPECT_EQ(
      dao_->GetFirstValAsString("SELECT fname FROM " + table_ + " WHERE fid=?", "d", {2}).value,
      "n2");
  // No matching row gives the default without an error. The failing statement below gives its
  // default too, so only err tells the two apart.
  auto none = dao_->GetFirstValAsString("SELECT fname FROM " + table_ + " WHERE fid=9", "d");
  EXPECT_EQ(none.value, "d");
  EXPECT_FALSE(none.err);
  auto bad = dao_->GetFirstValAsInt64("SELECT nosuch FROM " + table_, 7);
  EXPECT_EQ(bad.value, 7);
  EXPECT_TRUE(bad.err);
  EXPECT_EQ(dao_->GetFirstRow("SELECT fid, fname FROM " + table_ + " WHERE fid=3").row.size(), 2u);
  EXPECT_EQ(dao_->RecordCount("SELECT fid FROM " + table_).value, 3);

  // Conn() may be dereferenced because the reads above have already opened a handle. The three
  // outcomes are no error for no row, the given message for a row, and an error when the statement
  // itself fails.
  EXPECT_FALSE(DAOHelper::AssertNoRecord(*dao_->Conn(), "已存在",
                                         "SELECT 1 FROM " + table_ + " WHERE fid=9"));
  EXPECT_EQ(
      DAOHelper::AssertNoRecord(*dao_->Conn(), "已存在", "SELECT 1 FROM " + table_ + " WHERE fid=1")
          .Message(),
      "已存在");
  EXPECT_TRUE(DAOHelper::AssertNoRecord(*dao_->Conn(), "已存在", "SELECT nosuch FROM " + table_));

  std::vector<int64_t> seen;
  // Returning false ends the walk, but the row that did so is counted: seen reaches size 2 on the
  // second row, the walk stops, and n is 2.
  auto [n, err] = dao_->RangeRows("SELECT fid FROM " + table_ + " ORDER BY fid",
                                  [&](const dbutils::RowValues& row, const rt::Error&) {
                                    seen.push_back(row[0].AsInt64(0));
                                    return seen.size() < 2;
                                  });
  EXPECT_EQ(n, 2);
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
  // The index starts at 0, so i < 2 turns false on the third row and the count is 3. Column names
  // arrive as the statement spells them.
  auto [xn, xerr] = dao_->RangeRowsEx("SELECT FID FROM " + table_ + " ORDER BY fid",
                                      [&](int i, const dbutils::RowValues&,
                                          const std::vector<std::string>& cols, const rt::Error&) {
                                        EXPECT_EQ(cols, (std::vector<std::string>{"FID"}));
                                        return i < 2;
                                      });
  EXPECT_EQ(xn, 3);
  // The statement fails before there is a row to hand over, so the null callback is not needed.
  EXPECT_TRUE(dao_->RangeRowsEx("SELECT nosuch FROM " + table_, nullptr).err);
}

TEST_F(DAOQueryTest, QueryOrderbyStatementShapes) {
  Fill(30);
  Capture();
  const std::string count = "SELECT count(*) FROM " + table_;
  auto select = [&](dbutils::SQLBuilder& b) { b.Select().Fields({"fid", "fname"}).From(table_); };
  auto search = [](dbutils::SQLBuilder& b, const std::string& text) { b.Contain("fname", text); };
  auto order = [](dbutils::SQLBuilder& b) { b.OrderBy().Desc("fid"); };

  auto reply = Json("{}");
  // Names containing "2" are n2, n12 and n20 to n29, which makes cnt 12. Sorted downwards they
  // begin 29, 28, 27; posi 1 passes over 29 and num 2 takes 28 and 27.
  auto [n, sql, err] = dao_->QueryOrderby(
      Json(R"({"reqcnt":1,"searchval":"2","posi":1,"num":2})"), reply, [&] { return count; },
      select, search, nullptr, order);
  ASSERT_FALSE(err) << err.Message();
  // The count runs first and gets the same search condition, but neither the order nor the page.
  EXPECT_EQ(sent_, (std::vector<std::string>{
                       count + " WHERE fname LIKE '%2%'",
                       "SELECT fid,fname FROM " + table_ +
                           " WHERE fname LIKE '%2%' ORDER BY fid DESC LIMIT 1, 2 "}));
  EXPECT_EQ(sql, sent_.back());
  EXPECT_EQ(n, 2);
  EXPECT_EQ(reply.AsJSONBytesEx(false, false),
            R"({"cnt":12,"list":[{"fid":28,"fname":"n28"},{"fid":27,"fname":"n27"}]})");

  struct Case {
    std::string req;
    std::string where;  // the list statement after the select text; "" for none
    bool counted;
  };
  // A recid selects by key and drops the count even when reqcnt is 1; its JSON type decides
  // whether the value is quoted. A null recid counts as absent. Without posi and num the page is
  // 0, 20, while an explicit num of 0 is kept. A quote in the search text is doubled, so the text
  // stays inside the literal.
  const std::vector<Case> cases = {
      {R"({"recid":5,"recfield":"fid","reqcnt":1})", " WHERE fid=5 LIMIT 0, 20 ", false},
      {R"({"recid":"5","recfield":"fid"})", " WHERE fid='5' LIMIT 0, 20 ", false},
      {R"({"recid":null,"recfield":"fid","reqcnt":1,"num":0})", " LIMIT 0, 0 ", true},
      {R"({"searchval":"x'; DROP TABLE t; --","posi":3})",
       R"( WHERE fname LIKE '%x''; DROP TABLE t; --%' LIMIT 3, 20 )", false},
      {R"({"posi":9223372036854775807,"num":1})", " LIMIT 9223372036854775807, 1 ", false},
      // A negative offset or count is never sent: a page past the end, with
      // the count (all 30 rows) when asked.
      {R"({"posi":-5,"num":20})", "", false},
      {R"({"reqcnt":1,"posi":0,"num":-3})", "", true},
      {R"({"posi":-9223372036854775808})", "", false},
      {R"({"reqcnt":1,"posi":2,"num":-9223372036854775807})", "", true},
  };
  for (const Case& c : cases) {
    sent_.clear();
    auto r = Json("{}");
    auto [cn, csql, cerr] = dao_->Query(
        Json(c.req), r, [&] { return count; }, select, search, nullptr);
    EXPECT_FALSE(cerr) << c.req << cerr.Message();
    EXPECT_EQ(r.Exists("cnt"), c.counted) << c.req;
    // The reply carries a list array even when no list statement was sent.
    EXPECT_TRUE(r.ValueByName("list").IsArray()) << c.req;
    if (!c.where.empty()) {
      EXPECT_EQ(csql, "SELECT fid,fname FROM " + table_ + c.where) << c.req;
      continue;
    }
    EXPECT_EQ(csql, "") << c.req;
    EXPECT_EQ(cn, 0) << c.req;
    EXPECT_EQ(r.ValueByName("list").Count(), 0) << c.req;
    // With a negative page the count is the only statement that may reach the server.
    EXPECT_EQ(sent_, c.counted ? std::vector<std::string>{count} : std::vector<std::string>{})
        << c.req;
    if (c.counted) {
      EXPECT_EQ(r.AsInt64("cnt", -1), 30) << c.req;
    }
  }

  // A "recfield" that is no plain name runs nothing.
  sent_.clear();
  auto r = Json("{}");
  auto [bn, bsql, berr] = dao_->Query(
      Json(R"({"recid":1,"recfield":"fid=1 or 1"})"), r, [&] { return count; }, select, search,
      nullptr);
  EXPECT_EQ(berr.Message(), "非法的recfield[fid=1 or 1]");
  EXPECT_TRUE(sent_.empty());
  EXPECT_FALSE(r.Exists("list"));
}

TEST_F(DAOQueryTest, QueryCustomJoinsConditions) {
  Fill(10);
  Capture();
  int64_t counted = -1;
  auto target = Json("[]");
  // The shared condition fid<6 goes into both statements, but fid>2 belongs to the select alone.
  // The count is therefore 5 (rows 1 to 5) while the list returns 3 (rows 3 to 5).
  auto [n, sql, err] = dao_->QueryCustom(
      [&] { return "SELECT count(*) FROM " + table_; },
      [&](dbutils::SQLBuilder& b) { b.Select().Fields({"fid"}).From(table_).Where().Gt("fid", 2); },
      [](dbutils::SQLBuilder& c) { c.Lt("fid", 6); },
      [](dbutils::SQLBuilder& b) { b.OrderBy().Ascend("fid"); },
      [] {
        return std::pair{0, 0};
      },
      nullptr, [](std::string& s) { s += " /* hooked */"; }, [&] { return target; },
      [&](int64_t c) { counted = c; });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(counted, 5);
  EXPECT_EQ(sent_.front(), "SELECT count(*) FROM " + table_ + " WHERE fid<6 /* hooked */");
  // The select already has a WHERE, so the condition is joined with AND; the count text has none
  // and gets its own WHERE.
  EXPECT_EQ(sql, "SELECT fid FROM " + table_ + " WHERE fid>2 AND fid<6 ORDER BY  fid  /* hooked */")
      << "no LIMIT for (0, 0)";
  EXPECT_EQ(n, 3);

  // A condition that brings its own WHERE is appended as it is.
  auto t2 = Json("[]");
  auto [pn, psql, perr] = dao_->QueryEx(
      nullptr, [&](dbutils::SQLBuilder& b) { b.Select().Fields({"fid"}).From(table_); },
      [](dbutils::SQLBuilder& c) { c.Where().Equal("fid", 4); },
      [] {
        return std::pair{0, 5};
      },
      nullptr, [&] { return t2; }, nullptr);
  EXPECT_EQ(psql, "SELECT fid FROM " + table_ + " WHERE fid=4 LIMIT 0, 5 ");

  // QueryCustomEx: the hook sees 1 for the count and 0 for the list; a
  // failing count answers the count statement.
  std::vector<int> kinds;
  // The hook runs before the count is sent, so kinds holds the 1; the failure then ends the call
  // before the list, and no 0 follows.
  auto [xn, xsql, xerr] = dao_->QueryCustomEx(
      [] { return std::string("SELECT nosuch"); }, [&] { return "SELECT 1"; }, nullptr,
      [&](std::string&, int k) { kinds.push_back(k); }, [&] { return t2; }, nullptr);
  EXPECT_TRUE(xerr);
  EXPECT_EQ(xsql, "SELECT nosuch");
  EXPECT_EQ(kinds, (std::vector<int>{1}));
}

// A record type with a load flag.
class Station : public rt::Object {
 public:
  std::string TypeName() const override { return "Station"; }
  int32_t fid = 0;
  std::string fname;
  // The reload statement below selects only fid and fname, so no column fills this member.
  int32_t loaded = 0;
};

class StationRec : public Station, public utils::IRecordFields {
 public:
  const utils::RecordFieldTable& RecordFields() const override {
    // Built once on the first call and never deleted, so the returned reference stays valid until
    // the process ends.
    static const auto* table = new utils::RecordFieldTable{
        utils::MakeRecordField<Station>("fid", &Station::fid),
        utils::MakeRecordField<Station>("fname", &Station::fname),
        utils::MakeRecordField<Station>("loaded", &Station::loaded, {{"type", "loadflag"}}),
    };
    return *table;
  }
};

TEST_F(DAOQueryTest, ReloadPojoListMapDropsWhatNoRowReached) {
  Exec("INSERT INTO " + table_ + " VALUES (2, 'two'), (4, 'four')");
  utils::GSyncMapGroup map;
  // Holds its own references to the first records, so the test can compare identity after the map
  // has dropped or kept them.
  std::vector<std::shared_ptr<StationRec>> old;
  for (int id : {1, 2, 3}) {
    auto s = std::make_shared<StationRec>();
    s->fid = id;
    s->fname = "old";
    old.push_back(s);
    // Stored under int64_t, the type that the key callback yields for a row.
    map.Set(int64_t{id}, rt::Any(std::static_pointer_cast<rt::Object>(s)));
  }
  auto make = [] {
    return rt::Any(std::static_pointer_cast<rt::Object>(std::make_shared<StationRec>()));
  };
  auto key = [](const dbutils::RowValues& row) { return rt::Any(row[0].AsInt64(0)); };
  // The map holds 1, 2, 3 and the table 2, 4. Keys 1 and 3 go, 2 keeps its object, and 4 gets a
  // new one from make.
  ASSERT_FALSE(dao_->ReloadPojoListMap("SELECT fid, fname FROM " + table_, make, key, map));
  EXPECT_EQ(map.Count(), 2);
  EXPECT_FALSE(map.Contain(int64_t{1}));
  EXPECT_EQ(map.Get(int64_t{2}, {}).As<StationRec>(), old[1]) << "kept and updated in place";
  EXPECT_EQ(old[1]->fname, "two");
  EXPECT_EQ(map.Get(int64_t{4}, {}).As<StationRec>()->fname, "four");

  EXPECT_TRUE(dao_->ReloadPojoListMap("SELECT nosuch FROM " + table_, make, key, map));
  EXPECT_EQ(map.Count(), 2) << "a failed read removes nothing";
}

}  // namespace
}  // namespace prjdbutils
