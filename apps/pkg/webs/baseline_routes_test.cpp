// The baseline routes over real HTTP, with a stand-in line service and the
// day and segment rows on the loopback MariaDB.
#include <gtest/gtest.h>

#include "apps/pkg/webs/webs_test_util.h"
#include "testsupport/httptest/doc_stub.h"

namespace webs {
namespace {

using testutil::Do;
using testutil::Utf8;

// Goes into the plug's settings and also signs the test tokens; the two must agree or the token
// check refuses each request.
constexpr char kKey[] = "line-key";

// The same value is escaped by its place: the space in "d e" is "%20" in the path and "+" in the
// query. "[vrsid]" stands twice in the template, so repeated marks are covered too.
TEST(FillURLTemplateTest, EscapesByPlace) {
  EXPECT_EQ(FillURLTemplate("http://h/l/[vrsid]/x?sys=[sys]&v=[vrsid]",
                            {{"[vrsid]", "a/b?c&d e"}, {"[sys]", "G&R=1"}}),
            "http://h/l/a%2Fb%3Fc%26d%20e/x?sys=G%26R%3D1&v=a%2Fb%3Fc%26d+e");
  // An empty value removes its mark and leaves nothing behind.
  EXPECT_EQ(FillURLTemplate("http://h/[base]", {{"[base]", ""}}), "http://h/");
}

// Gives each test its own tables, a stub for the line service and a route prefix. A test loads the
// plug itself with Conf() and then talks to it through Post().
class BaselineRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUB_NEED_SERVICE(db_.ok, "MariaDB");
    for (const char* t : {"cors_stalst", "cors_algmodule", "cors_line_m"}) {
      testutil::CreateTable(db_, t);
    }
    std::string seg = testutil::ReadFile(std::string(ZUB_TESTDATA_DIR) + "/cors_line_segment.sql");
    // Renames the segment table to the one Conf() leads to. 14 is the length of the text sought,
    // and the loop ends because the replacement does not contain it.
    for (size_t p; (p = seg.find("cors_line_d_00")) != std::string::npos;) {
      seg.replace(p, 14, "seg_00");
    }
    db_.Exec(seg);
    // Each station serves a case: HB01 has two labels, XHB0 holds "HB" but not at its start, and
    // R/1 needs escaping in a URL and has no label.
    db_.Exec(
        "INSERT INTO cors_stalst (fid, fstationid, fposilng, fposilat, fposiheight, flabel) VALUES "
        "('1', 'HB01', 114.5, 30.5, 20, 'xA1,B'), ('2', 'HBX2', 115, 31, 21, 'C'), "
        "('3', 'XHB0', 116, 32, 22, 'A'), ('4', 'R/1', 117, 33, 23, '')");
    base_ = testutil::ServerURL();
    prefix_ = "/" + testsupport::UniqueName("line");
  }
  std::string Conf() const {
    // With a table count of 1 each baseline lands in seg_00, so the tests do not depend on the
    // hash. The station marks stand in the path and in the query to cover both escapings.
    return rt::Sprintf(
        R"({"api-prefix":"%s","datasource-id-host":"%s","token-key":"%s",)"
        R"("line-url":"%s","line-detail-url":"%s","line-table-name":"seg","line-table-num":1})",
        prefix_, db_.id, kKey, stub_.URL("/lines/[vrsid]?sys=[sys]"),
        stub_.URL("/detail/[vrsid]/[base]?rove=[rove]"));
  }
  // The token travels in the query because the check chain does not read it from the body.
  std::string Post(const std::string& route, const std::string& body) {
    TokenPojo p;
    p.Id = "op1";
    return Utf8(Do("POST", base_ + prefix_ + "/" + route + "?token=" + MakeToken(p, kKey),
                   {{"Content-Type", "application/json"}}, body)
                    .Body);
  }

  testutil::TestDatasource db_;
  httptest::DocStub stub_;
  std::string base_, prefix_;
};

TEST_F(BaselineRoutesTest, ListAndDetail) {
  testutil::LoadedWebs plug("webs-line-list", Conf());
  EXPECT_EQ(Post("baseline", "{}"), R"({"code":-1,"msg":"参数异常","msgerr":"[sys]参数为空"})");
  // With no module in the table the list route succeeds with an empty list.
  EXPECT_EQ(Post("baseline", R"({"sys":"GPS"})"), R"({"code":0,"msg":"Success","list":[]})");

  // Only V/1 and V2 qualify: V3 fails on its state and V4 on its type. Neither has a stub, so
  // asking for one of them would turn the reply into a failure.
  db_.Exec(
      "INSERT INTO cors_algmodule (fid, fcode, falgtype, fstate) VALUES ('1', 'V/1', 'cors', 0), "
      "('2', 'V2', 'cors', 0), ('3', 'V3', 'cors', 1), ('4', 'V4', 'vrs', 0)");
  // The first element carries an old "baselng" that must be replaced and an unknown rover that
  // must get zeros; the second has an empty base.
  stub_.Set("/lines/V%2F1?sys=GPS", 200,
            R"([{"base":"HB01","rove":"NONE","x":1,"baselng":"old"},{"base":"","rove":"R/1"}])");
  // An object reply: the inner object gets the positions, yet the list receives the outer one as a
  // single element.
  stub_.Set("/lines/V2?sys=GPS", 200, R"({"k":{"base":"NONE","rove":"HBX2"}})");
  EXPECT_EQ(
      Post("baseline", R"({"sys":"GPS"})"),
      R"({"code":0,"msg":"Success","list":[)"
      R"({"base":"HB01","rove":"NONE","x":1,"baselng":114.5,"baselat":30.5,"baseh":20,)"
      R"("rovelng":0,"rovelat":0,"roveh":0,"vrsid":"V/1"},)"
      R"({"base":"","rove":"R/1","baselng":0,"baselat":0,"baseh":0,"rovelng":117,"rovelat":33,)"
      R"("roveh":23,"vrsid":"V/1"},)"
      R"({"k":{"base":"NONE","rove":"HBX2","baselng":0,"baselat":0,"baseh":0,"rovelng":115,)"
      R"("rovelat":31,"roveh":21,"vrsid":"V2"}}]})");
  // Both empty shapes, array and object, must add nothing.
  stub_.Set("/lines/V2?sys=GPS", 200, "[]");
  stub_.Set("/lines/V%2F1?sys=GPS", 200, "{}");
  EXPECT_EQ(Post("baseline", R"({"sys":"GPS"})"), R"({"code":0,"msg":"Success","list":[]})");
  // The second module failing drops everything.
  stub_.Set("/lines/V%2F1?sys=GPS", 200, R"([{"base":"HB01","rove":"HBX2"}])");
  // The failure comes as HTTP 200 with code -1 in the body; its "msg" has to reach the client as
  // "msgerr".
  stub_.Set("/lines/V2?sys=GPS", 200, R"({"code":-1,"msg":"down"})");
  EXPECT_EQ(Post("baseline", R"({"sys":"GPS"})"),
            R"({"code":-1,"msg":"基线列表获取失败","msgerr":"down"})");
  // One module, with characters that must not change the URL's shape.
  stub_.Set("/lines/a%2Fb%3Fc%26d?sys=G%26R", 200, R"([{"base":"X","rove":"Y"}])");
  // The stub answers only the escaped URL, while the reply must show the module code unescaped.
  const std::string one = Post("baseline", R"({"sys":"G&R","vrsid":"a/b?c&d"})");
  EXPECT_NE(one.find(R"("vrsid":"a/b?c&d")"), std::string::npos) << one;

  EXPECT_EQ(Post("baseline/detail", R"({"vrsid":"V2","base":"HB01"})"),
            R"({"code":-1,"msg":"参数异常","msgerr":"[rove]参数为空"})");
  // The rover's slash is escaped in the query, as the module's was in the path.
  stub_.Set("/detail/V2/HB01?rove=R%2F1", 200, R"({"any":[1,"two"]})");
  EXPECT_EQ(Post("baseline/detail", R"({"vrsid":"V2","base":"HB01","rove":"R/1"})"),
            R"({"code":0,"msg":"Success","data":{"any":[1,"two"]}})");
  // No stub exists for rover Q. Only the start of the reply is compared, since the rest is the
  // client's own error text.
  const std::string missing = Post("baseline/detail", R"({"vrsid":"V2","base":"HB01","rove":"Q"})");
  EXPECT_NE(missing.find(R"({"code":-1,"msg":"基线详细信息获取失败","msgerr":")"),
            std::string::npos)
      << missing;
}

TEST_F(BaselineRoutesTest, Monitor) {
  testutil::LoadedWebs plug("webs-line-mon", Conf());
  // The module table is still empty, so the IN list has no placeholder and the statement fails;
  // the database's wording is left out of the comparison.
  const std::string no_module = Post("baseline/monitor", R"({"datenow":"2026-03-01","sys":"GPS"})");
  EXPECT_NE(no_module.find(R"({"code":-1,"msg":"基线监测信息获取失败","msgerr":"查询失败:[)"),
            std::string::npos)
      << no_module;

  db_.Exec(
      "INSERT INTO cors_algmodule (fid, fcode, falgtype, fstate) VALUES ('1', 'V1', 'cors', 0)");
  // L5 is dropped by its day, L6 by its module and L4 by its unknown stations, which leaves three.
  // The quote in the first id would break the segment query if the id were pasted into the text
  // instead of bound.
  db_.Exec(
      "INSERT INTO cors_line_m (fid, fbase, frove, fvrsid, ftime) VALUES "
      "('L''1', 'HB01', 'NONE', 'V1', '2026-03-01'), ('L2', 'NONE', 'HBX2', 'V1', '2026-03-01'), "
      "('L3', 'XHB0', 'NONE', 'V1', '2026-03-01'), ('L4', 'NONE', 'NON2', 'V1', '2026-03-01'), "
      "('L5', 'HB01', 'HBX2', 'V1', '2026-03-02'), ('L6', 'HB01', 'HBX2', 'V9', '2026-03-01')");
  // s0 is inserted after s1 but ends earlier, so it shows the ordering by end time. s2 is an empty
  // object and still gives a record, s3 is not JSON and gives none, and s4 has a status for
  // another system only.
  db_.Exec(
      "INSERT INTO seg_00 (fid, fmasterid, fendtime, fdata) VALUES "
      "('s1', 'L''1', '2026-03-01 02:00:00', "
      "'{\"linestatus\":{\"GPS\":\"fixed\"},\"baseline_running_span\":\"1h\",\"satelList\":\"G1\","
      "\"base\":\"HB01\",\"rove\":\"NONE\",\"vrsid\":\"V1\",\"statime\":\"2026-03-01 01:00:00\","
      "\"endtime\":\"2026-03-01 02:00:00\"}'), "
      "('s0', 'L''1', '2026-03-01 01:00:00', '{\"statime\":\"2026-03-01 "
      "00:00:00\",\"base\":\"HB01\"}'), "
      "('s2', 'L''1', '2026-03-01 03:00:00', '{}'), ('s3', 'L''1', '2026-03-01 04:00:00', 'not "
      "json'), "
      "('s4', 'L2', '2026-03-01 05:00:00', '{\"linestatus\":{\"BDS\":\"float\"}}')");
  wrapper::SuperValue all;
  // The extra text goes inside the JSON object, so it has to begin with a comma.
  auto monitor = [&](const std::string& more) {
    auto [v, err] = wrapper::NewSVFromBufCache(
        Post("baseline/monitor", R"({"datenow":"2026-03-01","sys":"GPS")" + more + "}"), false);
    EXPECT_FALSE(err);
    return v;
  };
  all = monitor("");
  EXPECT_EQ(all.AsInt64("allcount", -1), 3) << "L4 has no known station";
  wrapper::SuperValue l = all.Find("list");
  // Three records come from the first baseline (s0, s1, s2) and one from L2 (s4); L3 matches but
  // has no segments.
  ASSERT_EQ(l.Length(), 4) << all.AsJSONBytesEx(false, false);
  EXPECT_EQ(
      l.ValueByIndex(0).AsJSONBytesEx(false, false),
      R"({"status":"","data":{"baseline_running_span":"","main_runing_span":"","satelList":""},)"
      R"("name":"-HB01--2026-03-01","statime":"2026-03-01 00:00:00","endtime":"0001-01-01 00:00:00"})");
  EXPECT_EQ(
      l.ValueByIndex(1).AsJSONBytesEx(false, false),
      R"({"status":"fixed","data":{"baseline_running_span":"1h","main_runing_span":"","satelList":"G1",)"
      R"("linestatus":{"GPS":"fixed"}},"name":"V1-HB01-NONE-2026-03-01",)"
      R"("statime":"2026-03-01 01:00:00","endtime":"2026-03-01 02:00:00"})");
  EXPECT_EQ(
      l.ValueByIndex(2).AsJSONBytesEx(false, false),
      R"({"status":"","data":{"baseline_running_span":"","main_runing_span":"","satelList":""},"name":""})");
  // The default "-" tells a missing key from an empty status.
  EXPECT_EQ(l.ValueByIndex(3).StringByName("status", "-"), "");

  EXPECT_EQ(monitor(R"(,"label":"A")").AsInt64("allcount", -1), 2);  // xA1 of HB01, A of XHB0
  EXPECT_EQ(monitor(R"(,"label":"C")").AsInt64("allcount", -1), 1);  // rover HBX2
  EXPECT_EQ(monitor(R"(,"site":"HB")").AsInt64("allcount", -1), 2);  // not XHB0
  // V9 is not in the module table: a module named in the request is not looked up there.
  EXPECT_EQ(monitor(R"(,"vrsid":"V9")").AsInt64("allcount", -1), 1);
  // Pages that hold no row: a number below 1, a zero or negative size, a page past the end, and
  // products at or beyond the int64 limit. The total must stay 3 in each case.
  for (const char* paging : {R"(,"page":0)", R"(,"pagesize":0)", R"(,"page":9)",
                             R"(,"pagesize":-1)", R"(,"page":9223372036854775807,"pagesize":100)",
                             R"(,"page":2,"pagesize":9223372036854775807)",
                             R"(,"page":3,"pagesize":-9223372036854775807)"}) {
    wrapper::SuperValue p = monitor(paging);
    EXPECT_EQ(p.AsInt64("allcount", -1), 3) << paging;
    EXPECT_EQ(p.Find("list").Length(), 0) << paging;
  }
  // A missing segment table gives no records, not a failure.
  db_.Exec("DROP TABLE seg_00");
  // The baselines come from cors_line_m, so the count stays 3 although their segments can no
  // longer be read.
  EXPECT_EQ(Utf8(monitor("").AsJSONBytesEx(false, false)),
            R"({"code":0,"msg":"Success","list":[],"allcount":3})");
}

}  // namespace
}  // namespace webs
