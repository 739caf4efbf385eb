// The multi-row update handler and the FireDAC dataset exchange on MariaDB
// over loopback HTTP.
#include <gtest/gtest.h>

#include <cstdio>

#include "dbs/dbs_test_util.h"
#include "dbs/handles.h"

namespace dbs {
namespace {

using testutil::Text;

// Replaces each `from` in `text` and goes on behind the inserted `to`, so a replacement that
// contains `from` is not replaced again. `from` must not be empty: an empty string is found at
// every position and the loop would not end.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Gives each test a fresh three-column table. The tests write "TBL" in configurations, bodies and
// expected replies, and T() puts the real table name there.
class DssFdtTest : public testutil::DbsTest {
 protected:
  void SetUp() override {
    DbsTest::SetUp();
    // A skip in the base SetUp leaves only that function, so this one has to stop by itself before
    // it asks for a table.
    if (IsSkipped()) return;
    table_ = MakeTable("fid INT PRIMARY KEY, fname VARCHAR(64), fblob BLOB");
  }
  std::string T(const std::string& text) { return ReplaceAll(text, "TBL", table_); }
  std::string PostText(const std::string& uri, const std::string& body) {
    return Text(Post(uri, T(body)));
  }
  // One text per row with the cells joined by "|", such as "5|x'y". The order by fid makes the
  // indexes used in the tests stable.
  std::vector<std::string> All() {
    return Rows("select fid, fname from " + table_ + " order by fid");
  }

  std::string table_;
};

TEST_F(DssFdtTest, MultiRowUpdate) {
  // "/d" leaves the table to each item of the request, while "/dt" fixes it in the configuration.
  // The key fields of "/dt" are empty, which is enough for the insert sent to it below.
  Service(T(R"({"/d": {"handle": "dss.update"},
                "/dt": {"handle": "dss.update", "table": "TBL", "keyfields": ""}})"));
  // The row that the first item finds by its old key 1 and moves to key 2.
  Exec("insert into " + table_ + " (fid, fname) values (1, 'a')");

  // A changed key with a generated value; an insert and a delete that finds nothing.
  EXPECT_EQ(PostText("/d", R"({"list": [
      {"id": "u", "__updateTable": "TBL", "__keyFields": "fid",
       "list": [{"__type": "update", "fid": {"oldValue": 1, "newValue": 2}, "fname": "${newid}"}]},
      {"id": "i", "__updateTable": "TBL", "__keyFields": "fid",
       "list": [{"__type": "insert", "fid": 5, "fname": "n", "nocol": 1,
                 "fblob": {"type": "blob", "value": "aGk="}},
                {"__type": "merge", "fid": 6},
                {"__type": "delete", "fid": 99}]},
      {"id": "s", "sql": {"script": "update TBL set fname=:v where fid=@w",
                          "param_use_type": "named", "params": {"v": "x'y", "@w": 5}}}]})"),
            R"({"u":"0/1/0","i":"1/0/0","s":1,"code":0})");
  // Two rows are left: the seeded one, now under key 2, and the inserted 5. The "merge" element
  // left no row 6 and is not in the counts "1/0/0", and neither the unknown member "nocol" nor the
  // delete of 99 made the item fail.
  auto rows = All();
  ASSERT_EQ(rows.size(), 2u);
  // The value put in for "${newid}" cannot be known beforehand, so only the length is compared: 2
  // for "2|" and 24 for the value.
  EXPECT_EQ(rows[0].size(), std::string("2|").size() + 24);
  EXPECT_EQ(rows[1], "5|x'y");
  // "aGk=" is the Base64 text of "hi", so the blob was decoded before it was stored.
  EXPECT_EQ(Str("select fblob from " + table_ + " where fid=5"), "hi");

  // An empty list is a success with nothing to report, but a body without "list" is an error.
  EXPECT_EQ(PostText("/d", R"({"list": []})"), R"({"code":0})");
  EXPECT_EQ(PostText("/d", "{}"), R"({"code":-1,"msg":"提交参数非法:没有指定要更新的数据[list]"})");

  // A failing third item: rolled back in a transaction, kept without one.
  const std::string three = R"x({"list": [
      {"id": "a", "__updateTable": "TBL", "list": [{"__type": "insert", "fid": 10}]},
      {"id": "b", "__updateTable": "TBL", "list": [{"__type": "insert", "fid": 11}]},
      {"id": "c", "sql": "insert into no_such_table values (1)"}]})x";
  auto failed = Post("/d", T(three));
  // The replies of the first two items keep their counts although the rollback takes the rows away
  // again, so "code" has to be read before the counts mean anything.
  EXPECT_EQ(failed.StringByName("a", ""), "1/0/0");
  EXPECT_EQ(failed.StringByName("b", ""), "1/0/0");
  EXPECT_EQ(failed.AsInt64("code", 0), -1);
  EXPECT_EQ(Int("select count(*) from " + table_ + " where fid>=10"), 0);
  // The same keys 10 and 11 can be inserted again only because the first run was rolled back.
  // Without a transaction both rows stay when the third item fails, hence the count of 2 below.
  EXPECT_EQ(Post("/d?withtrans=0", T(three)).AsInt64("code", 0), -1);
  EXPECT_EQ(Int("select count(*) from " + table_ + " where fid>=10"), 2);

  // Request table names must be plain; bad Base64 ends the item.
  EXPECT_EQ(PostText("/d", R"({"list": [{"__updateTable": "TBL where'x",
                                         "list": [{"__type": "insert", "fid": 20}]}]})"),
            T(R"({"code":-1,"msg":"表名非法:TBL where'x"})"));
  // A key field list is checked as names too. This error comes without any counts for item "k",
  // while the bad Base64 below still reports "0/0/0" for its item.
  EXPECT_EQ(
      PostText("/d", R"({"list": [{"id": "k", "__updateTable": "TBL", "__keyFields": "fid or 1",
                                         "list": [{"__type": "delete", "fid": 5}]}]})"),
      R"({"code":-1,"msg":"非法的SQL名称[fid or 1]"})");
  EXPECT_EQ(
      PostText("/d", R"({"list": [{"id": "k", "__updateTable": "TBL", "list": [
                                {"__type": "insert", "fid": 21, "fblob": {"type": "blob", "value": "%%"}}]}]})"),
      R"({"k":"0/0/0","code":-1,"msg":"BASE64解码异常:illegal base64 data at input byte 0"})");
  // A configured table wins over "__updateTable".
  EXPECT_EQ(PostText("/dt", R"({"list": [{"id": "c", "__updateTable": "elsewhere",
                                          "list": [{"__type": "insert", "fid": 30}]}]})"),
            R"({"c":"1/0/0","code":0})");
  // Shows that the row went into the configured table and not merely that the reply claims it.
  EXPECT_EQ(Int("select count(*) from " + table_ + " where fid=30"), 1);
}

// Rows of fixed cells for the type table.
class FakeRows : public dbutils::IRows {
 public:
  FakeRows(std::vector<dbutils::ColumnDesc> cols, std::vector<rt::List> rows)
      : cols_(std::move(cols)), rows_(std::move(rows)) {}
  const std::vector<dbutils::ColumnDesc>& Columns() const override { return cols_; }
  // Starts before the first row, so the first call moves to index 0. With no rows that is 0 < 0,
  // and the result is false at once.
  bool Next() override { return ++at_ < static_cast<int>(rows_.size()); }
  rt::Error ReadRow(rt::List& values) override {
    // Needs a Next() that returned true before it; the index is not checked here.
    values = rows_[at_];
    return {};
  }
  rt::Error Err() const override { return {}; }
  rt::Error Close() override { return {}; }

 private:
  std::vector<dbutils::ColumnDesc> cols_;
  std::vector<rt::List> rows_;
  int at_ = -1;
};

// Runs FdtDocument over fixed cells, without a database. The two rows pair each column type with a
// missing cell or with a cell whose text does or does not parse.
TEST(FdtTypeTest, TypeTableOverMetadata) {
  FakeRows rows({{"b", "BOOL", 1},
                 {"d", "DECIMAL", 0},
                 {"i", "INT", 0},
                 {"t", "TEXT", 0},
                 {"v", "VARCHAR", 0},
                 {"w", "VARCHAR", 8}},
                {{rt::Any::FromBytes("\x01"), rt::Any::FromBytes("abc"), rt::Any::FromBytes("12"),
                  rt::Any(), rt::Any(), rt::Any("x")},
                 {rt::Any(), rt::Any::FromBytes("12.50"), rt::Any(int64_t{7}),
                  rt::Any::FromBytes("m"), rt::Any::FromBytes("v"), rt::Any()}});
  // Column "v" reports length 0 and gets the default size 100, while "w" keeps its 8. "abc" is no
  // number and gives 0, "12.50" gives 12.5, and missing cells become false, 0 or an empty text
  // according to the column.
  EXPECT_EQ(FdtDocument(rows, 100),
            R"({"FDBS":{"Manager":{"TableList":[{"class":"Table","ColumnList":[)"
            R"({"class":"Column","Name":"b","DataType":"Boolean"},)"
            R"({"class":"Column","Name":"d","DataType":"BCD"},)"
            R"({"class":"Column","Name":"i","DataType":"Int32"},)"
            R"({"class":"Column","Name":"t","DataType":"WideMemo"},)"
            R"({"class":"Column","Name":"v","DataType":"AnsiString","Size":100},)"
            R"({"class":"Column","Name":"w","DataType":"AnsiString","Size":8}],)"
            R"("ConstraintList":[],"ViewList":[],"RowList":[)"
            R"({"RowID":0,"Original":{"b":true,"d":0,"i":12,"t":"","v":"","w":"x"}},)"
            R"({"RowID":1,"Original":{"b":false,"d":12.5,"i":7,"t":"m","v":"v","w":""}}]}],)"
            R"("RelationList":[],"UpdatesJournal":{"Changes":[]}}}})");
}

// Decodes with the base64 program of the system, so the encoder of the handler is checked against
// something other than itself. When the program cannot be started the result is empty and the
// comparison in the test fails.
std::string Base64Decode(const std::string& text) {
  testutil::TempDir dir;
  dir.Write("in.txt", text);
  FILE* p = ::popen(("base64 -d " + dir.Dir() + "in.txt").c_str(), "r");
  std::string out;
  char buf[4096];
  // Appends by the count read and not as a C string, so zero bytes in the decoded data survive.
  for (size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (p) ::pclose(p);
  return out;
}

// Goes the whole round: query a table into a document, send edited rows back as a delta, and look
// at the table afterwards.
TEST_F(DssFdtTest, FireDacQueryAndUpdate) {
  const std::string fx = MakeTable(
      "fi INT PRIMARY KEY, fb BIGINT, fd DECIMAL(10,2), fv VARCHAR(20), ft TEXT, fdt DATETIME");
  // The second row is NULL in all but its key, to show what the document writes for NULL in each
  // column type.
  Exec("insert into " + fx +
       " values (1, 9000000000, 12.50, '中文', 'memo', '2024-01-02 03:04:05'), "
       "(2, NULL, NULL, NULL, NULL, NULL)");
  Service(R"({"/fq": {"handle": "fdt.query", "tracesql": 1}, "/fu": {"handle": "fdt.update"}})");
  const std::string sql = "select * from " + fx + " order by fi";
  // "base64": 0 asks for the document as plain text, which can be compared directly.
  auto plain = Post("/fq", R"({"base64": 0, "sql": ")" + sql + R"("})");
  EXPECT_EQ(plain.StringByName("trace", ""), sql + "\n");
  const std::string doc = plain.StringByName("data", "");
  EXPECT_EQ(
      doc,
      R"({"FDBS":{"Manager":{"TableList":[{"class":"Table","ColumnList":[)"
      R"({"class":"Column","Name":"fi","DataType":"Int32"},)"
      R"({"class":"Column","Name":"fb","DataType":"Int64"},)"
      R"({"class":"Column","Name":"fd","DataType":"BCD"},)"
      R"({"class":"Column","Name":"fv","DataType":"AnsiString","Size":20},)"
      R"({"class":"Column","Name":"ft","DataType":"WideMemo"},)"
      R"({"class":"Column","Name":"fdt","DataType":"AnsiString","Size":255}],)"
      R"("ConstraintList":[],"ViewList":[],"RowList":[)"
      R"({"RowID":0,"Original":{"fi":1,"fb":9000000000,"fd":12.5,"fv":"中文","ft":"memo","fdt":"2024-01-02 03:04:05"}},)"
      R"({"RowID":1,"Original":{"fi":2,"fb":0,"fd":0,"fv":"","ft":"","fdt":""}}]}],)"
      R"("RelationList":[],"UpdatesJournal":{"Changes":[]}}}})");
  // Without "base64" the same document comes encoded.
  EXPECT_EQ(Base64Decode(Post("/fq", R"({"sql": ")" + sql + R"("})").StringByName("data", "")),
            doc);
  EXPECT_EQ(
      Text(Post("/fq", R"({"sql": "select nosuch"})")).find(R"("code":-1)") != std::string::npos,
      true);

  // Edited rows back as a delta: one changed, one added, one removed.
  auto parsed = wrapper::NewSVObjectFromString(doc);
  // The "Original" object is cut out of the document just received, so the delta carries old
  // values exactly as the query wrote them.
  const std::string orig1 = Text(parsed.ValueByPath("FDBS.Manager.TableList")
                                     .ValueByIndex(0)
                                     .ValueByName("RowList")
                                     .ValueByIndex(0)
                                     .ValueByName("Original"));
  // Four rows but an expected "upcnt" of 3: the "Unchanged" one is not applied. "nocol" is no
  // column of the table and does not stop the update of "fv".
  const std::string delta = R"([{"RowState": "Modified", "Original": )" + orig1 +
                            R"(, "Current": {"fv": "改", "nocol": 1}},
         {"RowState": "Inserted", "Current": {"fi": 3, "fd": 1.5, "fv": "n"}},
         {"RowState": "Deleted", "Original": {"fi": 2}},
         {"RowState": "Unchanged", "Original": {"fi": 1}}])";
  EXPECT_EQ(Text(Post("/fu", R"({"list": [{"uptable": ")" + fx + R"(", "keyfields": "fi",
                                            "delta": )" +
                                 delta + "}]}")),
            R"({"code":0,"upcnt":3})");
  // Row 1 has the new "fv" and still its 12.50, row 2 is gone and row 3 is new.
  EXPECT_EQ(Rows("select fi, fd, fv from " + fx + " order by fi"),
            (std::vector<std::string>{"1|12.50|改", "3|1.50|n"}));

  // A failing second item rolls the first back.
  auto failed = Post("/fu", R"({"list": {"one": {"uptable": ")" + fx + R"(", "delta":
                                   "[{\"RowState\": \"Inserted\", \"Current\": {\"fi\": 10}}]"},
                                 "two": {"uptable": "no such", "delta": []}}})");
  EXPECT_EQ(Text(failed), R"({"code":-1,"msg":"更新[two]出现异常:表名非法:no such"})");
  EXPECT_EQ(Int("select count(*) from " + fx + " where fi=10"), 0);

  // Key lists: ";" splits only at ";", else ",".
  struct Keys {
    std::string keys;
    int64_t upcnt;
  };
  // "fi,fv;x" is split at ";" into "fi,fv" and "x", neither of which is a column, so nothing is
  // deleted and the count is 0.
  for (const Keys& k : {Keys{"fi;fv", 1}, Keys{"fi,fv", 1}, Keys{"fi,fv;x", 0}}) {
    // Puts row 50 back for each round, since the first two key lists delete it.
    Exec("replace into " + fx + " (fi, fv) values (50, 'k')");
    auto r =
        Post("/fu",
             R"({"list": [{"uptable": ")" + fx + R"(", "keyfields": ")" + k.keys +
                 R"(", "delta": [{"RowState": "Deleted", "Original": {"fi": 50, "fv": "k"}}]}]})");
    // The default of -1 keeps a reply without "upcnt" apart from a count of 0.
    EXPECT_EQ(r.AsInt64("upcnt", -1), k.upcnt) << k.keys;
  }
  // One row object in place of a list of rows changes nothing.
  EXPECT_EQ(Text(Post("/fu", R"({"list": [{"uptable": ")" + fx + R"(", "keyfields": "fi",
                                 "delta": {"RowState": "Deleted", "Original": {"fi": 1}}}]})")),
            R"({"code":0,"upcnt":0})");
  EXPECT_EQ(Text(Post("/fu", R"({"list": []})")), R"({"code":-1,"msg":"没有需要更新的数据"})");
}

}  // namespace
}  // namespace dbs
