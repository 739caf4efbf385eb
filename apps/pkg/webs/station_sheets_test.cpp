// Station spreadsheets over real HTTP against the loopback MariaDB: exports
// read back, workbooks uploaded as multipart forms.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>
#include <vector>

#include "apps/pkg/webs/station_records.h"
#include "apps/pkg/webs/webs_test_util.h"
#include "apps/pkg/webs/xlsx.h"
#include "apps/pkg/webs/xlsx_test_util.h"
#include "goutils/gis/geodesy.h"
#include "testsupport/packages.h"

namespace webs {
namespace {

namespace fs = std::filesystem;
using testutil::Do;
using testutil::Utf8;
using H = std::map<std::string, std::string>;
using Row = std::vector<std::string>;

constexpr char kKey[] = "sheet-key";

std::string Token() {
  TokenPojo p;
  p.Id = "op9";
  return MakeToken(p, kKey);
}

const Row kStationHeader = {
    "基站名[*必填]", "数据源(0:基准站,1:星历源)[*必填]", "坐标类型(1: 地固系XYZ(米),2:经纬度)[*必填]",
    "x|经度", "y|纬度", "z|高度", "接收机类型", "接收机SN", "天线类型", "天线SN", "天线高", "数据格式",
    "标签", "算法标签", "备注", "是否参与组网 (1:参与; -1:不参与)",
    "是否使用该基站星历数据 (1:参与; -1:不参与)", "协议", "账户", "密码", "IP", "端口", "源节点", "GGA",
    "通道", "状态(0:启动,-1:停用)[*必填]"};
const Row kXYZHeader = {"基站名", "坐标类型", "X", "Y", "Z", "B", "L", "H"};

Row StationRow(const std::string& id, const std::string& type, const std::string& a,
               const std::string& b, const std::string& c) {
  return {id,  "0",   type, a,   b,   c,    "REC", "SN1", "ANT", "ASN", "1.5", "RTCM3", "l1",
          "",  "rem", "1",  "1", "tcpclient", "",    "",    "10.0.0.5", "9000", "", "", "", "0"};
}

class SheetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUB_NEED_SERVICE(db_.ok, "MariaDB");
    for (const char* t : {"cors_stalst", "cors_weblogs", "cors_xyzlog"}) testutil::CreateTable(db_, t);
    base_ = testutil::ServerURL();
    prefix_ = "/" + testsupport::UniqueName("sheet");
    dir_ = fs::temp_directory_path() / testsupport::UniqueName("sheets");
    fs::create_directories(dir_);
    plug_ = std::make_unique<testutil::LoadedWebs>(
        "webs-sheets", rt::Sprintf(R"({"api-prefix":"%s","datasource-id-host":"%s","token-key":"%s",)"
                                   R"("sso":{"appid":"cors"}})",
                                   prefix_, db_.id, kKey));
  }
  void TearDown() override {
    plug_.reset();
    fs::remove_all(dir_);
    for (const std::string& p : exported_) fs::remove(p);
  }

  // A workbook of text cells (our writer) with the rows after the header.
  std::string Book(const Row& header, const std::vector<Row>& rows) {
    wrapper::SuperValue sv = wrapper::NewSVArrayCache(false);
    for (const Row& r : rows) {
      wrapper::SuperValue o = sv.AppendObject();
      for (size_t i = 0; i < r.size(); ++i) o.SetKeyString(rt::Sprintf("c%d", i), r[i]);
    }
    const std::string path = (dir_ / testsupport::UniqueName("b")).string() + ".xlsx";
    auto [p, err] = mkexcel(sv, path, header);
    EXPECT_FALSE(err) << err.Message();
    return testutil::ReadFile(path);
  }
  // Uploads the bytes as the form field `field`.
  std::string Upload(const std::string& route, const std::string& bytes,
                     const std::string& field = "file", bool token = true, const H& extra = {}) {
    std::string body = "--BND\r\nContent-Disposition: form-data; name=\"" + field +
                       "\"; filename=\"s.xlsx\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                       bytes + "\r\n--BND--\r\n";
    H h{{"Content-Type", "multipart/form-data; boundary=BND"}};
    if (token) h["Cookie"] = "cors=" + Token(), h["token"] = Token();
    for (const auto& [name, value] : extra) h[name] = value;
    return Utf8(Do("POST", base_ + prefix_ + "/" + route, h, body).Body);
  }
  std::string Post(const std::string& route, const std::string& body) {
    H h{{"Cookie", "cors=" + Token()}, {"token", Token()}, {"Content-Type", "application/json"}};
    return Utf8(Do("POST", base_ + prefix_ + "/" + route, h, body).Body);
  }
  // The exported workbook's rows.
  std::vector<Row> Export(const std::string& route, const std::string& body = "{}") {
    auto [reply, err] = wrapper::NewSVFromBufCache(Post(route, body), false);
    EXPECT_EQ(reply.AsInt64("code", -9), 0) << reply.String();
    const std::string path = reply.StringByName("path", "");
    EXPECT_EQ(path.rfind("doc/", 0), 0u) << path;
    exported_.push_back(path);
    XlsxSheet s = ReadXlsxSheet(XlsxSource::File(path), "Sheet1");
    EXPECT_FALSE(s.err);
    EXPECT_TRUE(s.found);
    return s.rows;
  }
  int64_t Count(const std::string& sql, const rt::Args& args = {}) {
    return db_.h.GetFirstValAsInt64(sql, -1, args).value;
  }

  testutil::TestDatasource db_;
  std::string base_, prefix_;
  fs::path dir_;
  std::unique_ptr<testutil::LoadedWebs> plug_;
  std::vector<std::string> exported_;
};

const char kOK[] = R"({"code":0,"msg":"导入成功"})";

TEST_F(SheetsTest, ExportAndImportAgain) {
  ASSERT_EQ(Upload("station/import/all",
                   Book(kStationHeader, {StationRow("S001", "2", "30", "120", "10"),
                                         StationRow("S002", "1", "-2178000.5", "4388000.25", "4069000"),
                                         StationRow("S003", "3", "1", "2", "3")})),
            kOK);
  gis::Ecef e = gis::PosiLatLngH2EcefXyz(30, 120, 10);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cors_stalst WHERE fstationid='S001' AND fposilat=30 AND "
                  "fposilng=120 AND fposiheight=10 AND fposix=? AND fpostype=2",
                  {Round6(e.x)}),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cors_stalst WHERE fstationid='S003' AND fposix=0 AND "
                  "fposilat=0 AND fpostype=3"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cors_xyzlog WHERE fuserid='op9'"), 3);
  EXPECT_EQ(plug_->get()->SiteMap().List("S00", 10).size(), 3u);
  std::vector<Row> rows = Export("station/export/all");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].size(), 26u);
  EXPECT_EQ(rows[0][16], "是否使用该基站星历数据 (1:参与; -1:不参与)");
  std::map<std::string, Row> by;
  for (size_t i = 1; i < rows.size(); ++i) by[rows[i][0]] = rows[i];
  EXPECT_EQ(by["S002"][2], "1");
  EXPECT_EQ(by["S002"][3], "-2178000.5");
  EXPECT_EQ(by["S002"][17], "tcpclient");
  EXPECT_EQ(by["S002"][20], "10.0.0.5");
  EXPECT_EQ(by["S002"][21], "9000");

  // Re-import: only the station whose stored coordinates differ logs a row.
  db_.Exec("UPDATE cors_stalst SET fposiz=fposiz+1 WHERE fstationid='S002'");
  const int64_t logs = Count("SELECT COUNT(*) FROM cors_xyzlog");
  const std::string path = exported_.back();
  EXPECT_EQ(Upload("station/import/all", testutil::ReadFile(path)), kOK);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cors_xyzlog"), logs + 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cors_xyzlog WHERE fstationid='S002'"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cors_stalst"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cors_stalst WHERE fstationid='S002' AND fposiz=4069000"), 1);

  // A station without a connection string still exports 26 cells.
  db_.Exec("UPDATE cors_stalst SET fconnstring='' WHERE fstationid='S003'");
  std::vector<Row> again = Export("station/export/all", R"({"stationid":"S003"})");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1].size(), 26u);
  EXPECT_EQ(again[1][17], "");
  EXPECT_EQ(again[1][25], "0");

  // XYZ: export 8 columns; import updates known stations, skips others.
  std::vector<Row> xyz = Export("station/export/xyz", R"({"stationid":"S00"})");
  ASSERT_EQ(xyz.size(), 4u);
  EXPECT_EQ(xyz[0], (Row{"基站名[*必填]", "坐标类型(1: 地固系XYZ(米),2:经纬度)[*必填]", "X", "Y", "Z", "B", "L", "H"}));
  EXPECT_EQ(Upload("station/import/xyz",
                   Book(kXYZHeader, {{"S001", "2", "", "", "", "31", "121", "11"},
                                     {"NONE", "1", "1", "2", "3"},
                                     {"S003", ""}})),
            kOK);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cors_stalst WHERE fstationid='S001' AND fposilat=31 AND fposilng=121"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cors_stalst WHERE fstationid='NONE'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cors_xyzlog"), logs + 1);  // the XYZ import logs nothing

  // A new identifier on two rows: the second row updates what the first inserted.
  EXPECT_EQ(Upload("station/import/all", Book(kStationHeader, {StationRow("DUP1", "1", "1", "2", "3"),
                                                                StationRow("DUP1", "1", "4", "5", "6")})),
            kOK);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cors_stalst WHERE fstationid='DUP1'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cors_stalst WHERE fstationid='DUP1' AND fposix=4"), 1);

  // An export that matches nothing writes the header row only.
  EXPECT_EQ(Export("station/export/all", R"({"stationid":"nothing"})").size(), 1u);
}

TEST_F(SheetsTest, ImportFailures) {
  Row bad_x = kStationHeader;
  bad_x[3] = "X|经度";
  Row bad_xyz = kXYZHeader;
  bad_xyz[2] = "x";
  const std::string tmpl = R"({"code":-1,"msg":"不可识别的模板"})";
  EXPECT_EQ(Upload("station/import/all", Book(bad_x, {})), tmpl);
  EXPECT_EQ(Upload("station/import/xyz", Book(bad_xyz, {})), tmpl);
  EXPECT_EQ(Upload("station/import/all", Book({}, {})), tmpl);
  EXPECT_EQ(Upload("station/import/all", Book(Row(kStationHeader.begin(), kStationHeader.end() - 1), {})), tmpl);
  EXPECT_EQ(Upload("station/import/all", "not a workbook"), R"({"code":-1,"msg":"open excel error"})");
  EXPECT_EQ(Upload("station/import/all", "x", "other"), R"({"code":-1,"msg":"http: no such file"})");
  EXPECT_EQ(Upload("station/import/all", Book(kStationHeader, {}), "file", false),
            R"({"code":401,"msg":"无效的TOKEN"})");
  auto options = Do("OPTIONS", base_ + prefix_ + "/station/import/all");
  EXPECT_EQ(options.StatusCode, 200);
  EXPECT_EQ(options.Body, "");
  EXPECT_EQ(options.Header.Get("Access-Control-Allow-Origin"), "*");
  // Only the header: nothing written, still a success.
  EXPECT_EQ(Upload("station/import/all", Book(kStationHeader, {})), kOK);

  // Identifier lengths: 4 ASCII bytes pass, 3, 5 and two Chinese characters fail.
  struct Case {
    std::string id;
    bool ok;
  } ids[] = {{"ABC", false}, {"ABCDE", false}, {"基站", false}, {"ABCD", true}};
  for (const auto& c : ids) {
    std::string reply = Upload("station/import/all", Book(kStationHeader, {StationRow(c.id, "1", "1", "2", "3")}));
    EXPECT_EQ(reply, c.ok ? kOK : R"({"code":-1,"msg":"导入失败","errmsg":"请检查第2行数据必填项或基站长度不是四位"})")
        << c.id;
  }
  ASSERT_EQ(Count("SELECT COUNT(*) FROM cors_stalst"), 1);

  // A failure in row 5 leaves rows 2 to 4 unwritten.
  Row bad_num = StationRow("R005", "1", "1", "2", "3");
  bad_num[15] = "yes";  // not a number for fnrtkflag
  Row short_row = StationRow("R006", "1", "1", "2", "3");
  short_row.resize(25);
  const int64_t logs = Count("SELECT COUNT(*) FROM cors_xyzlog");
  struct Fail {
    Row row5;
    std::string reply;
  } fails[] = {
      {bad_num, R"({"code":-1,"msg":"导入失败","errmsg":"请检查第5行数据"})"},
      {short_row, R"({"code":-1,"msg":"导入失败","errmsg":"请检查第5行数据必填项或基站长度不是四位"})"},
      {StationRow("R007", "1", "1", " 2", "3"),
       R"({"code":-1,"msg":"导入失败","errmsg":"strconv.ParseFloat: parsing \" 2\": invalid syntax"})"},
  };
  for (const auto& f : fails) {
    EXPECT_EQ(Upload("station/import/all",
                     Book(kStationHeader, {StationRow("R002", "1", "1", "2", "3"),
                                           StationRow("ABCD", "1", "9", "9", "9"),
                                           StationRow("R004", "1", "1", "2", "3"), f.row5})),
              f.reply);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM cors_stalst"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM cors_stalst WHERE fposix=9"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM cors_xyzlog"), logs);
  }
  EXPECT_EQ(Upload("station/import/xyz", Book(kXYZHeader, {{"ABCD", "1", "1", "x", "3"}})),
            R"({"code":-1,"msg":"添加失败","errmsg":"strconv.ParseFloat: parsing \"x\": invalid syntax"})");
}

// The imports check the token themselves: a page of another site that
// posts a workbook with the signed-on operator's cookie writes nothing.
TEST_F(SheetsTest, ImportsTakeNoCookieTokenFromOtherSites) {
  const H evil{{"Origin", "http://evil.example"}};
  const std::string refused = R"({"code":401,"msg":"跨站请求不接受Cookie中的TOKEN"})";
  EXPECT_EQ(
      Upload("station/import/all", Book(kStationHeader, {StationRow("EVIL", "1", "1", "2", "3")}),
             "file", true, evil),
      refused);
  EXPECT_EQ(Upload("station/import/xyz", Book(kXYZHeader, {{"EVIL", "1", "1", "2", "3"}}), "file",
                   true, {{"Sec-Fetch-Site", "cross-site"}}),
            refused);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cors_stalst"), 0);
  // A front end on another port of this host, and a token in the query.
  EXPECT_EQ(
      Upload("station/import/all", Book(kStationHeader, {StationRow("PORT", "1", "1", "2", "3")}),
             "file", true, {{"Origin", "http://127.0.0.1:8080"}}),
      kOK);
  EXPECT_EQ(
      Upload("station/import/all?token=" + Token(),
             Book(kStationHeader, {StationRow("QURY", "1", "1", "2", "3")}), "file", true, evil),
      kOK);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cors_stalst"), 2);
}

// A workbook that inflates past what one import may take (its shared
// strings one byte past a part's bound; each part and the total are
// covered in xlsx_test.cpp), or whose part would cost far more to read than
// its size (one tag of millions of attributes), is refused as unreadable
// before any statement runs.
TEST_F(SheetsTest, WorkbookBombsAreRefused) {
  using testutil::BookParts;
  using testutil::InlineRow;
  const std::string head = InlineRow(1, kXYZHeader);
  const std::string row = InlineRow(2, {"B001", "1", "1", "2", "3"});
  db_.Exec("INSERT INTO cors_stalst (fid, fstationid, fposix) VALUES ('b1', 'B001', 5)");
  // Each bomb is made when its turn comes: a few KiB zipped, 64 MiB inflated.
  const std::vector<std::pair<std::string, std::function<std::string()>>> bombs = {
      {"a shared string one byte past a part's bound",
       [&] {
         const std::string bulk((64 << 20) + 1, ' ');
         return testutil::Zip(BookParts(head + row, "<sst><si><t>" + bulk + "</t></si></sst>"));
       }},
      // Within the part's bound, but each a='' would be kept as 32 bytes:
      // some 512 MiB for the one tag.
      {"the sheet's tag in the workbook part with 16 M attributes",
       [&] {
         testutil::Parts parts = BookParts(head + row);
         std::string& wb = parts[0].second;
         const size_t at = wb.find("/>");
         std::string attrs;
         attrs.reserve((64 << 20) - wb.size());
         while (attrs.size() + 4 <= (64 << 20) - wb.size()) attrs += "a=''";
         wb.insert(at, attrs);
         return testutil::Zip(parts);
       }},
  };
  for (const auto& [name, make] : bombs) {
    EXPECT_EQ(Upload("station/import/xyz", make()), R"({"code":-1,"msg":"open excel error"})")
        << name;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cors_stalst WHERE fposix=5"), 1);
  // The same workbook without the bulk imports.
  EXPECT_EQ(Upload("station/import/xyz", testutil::Zip(BookParts(head + row))), kOK);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cors_stalst WHERE fstationid='B001' AND fposix=1"), 1);
}

// The XYZ import skips rows the sheet does not hold and rows without a
// station: no statement touches a row stored with an empty identifier, and
// a row far down costs nothing.
TEST_F(SheetsTest, XYZImportSkipsRowsWithoutStation) {
  using testutil::InlineRow;
  db_.Exec(
      "INSERT INTO cors_stalst (fid, fstationid, fposix) VALUES ('e1', '', 5), ('k1', 'K001', 5)");
  const std::string sheet = InlineRow(1, kXYZHeader) + InlineRow(2, {"K001", "1", "7", "8", "9"}) +
                            InlineRow(4, {"", "1", "x", "y", "z"}) +
                            InlineRow(1048576, {"", "2", "", "", "", "1", "2", "3"});
  EXPECT_EQ(Upload("station/import/xyz", testutil::Zip(testutil::BookParts(sheet))), kOK);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cors_stalst WHERE fstationid='' AND fposix=5"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cors_stalst WHERE fstationid='K001' AND fposix=7"), 1);
}

TEST_F(SheetsTest, OpenpyxlWorkbookImports) {
  ZUB_NEED_PACKAGE(std::system("/usr/bin/python3 -c 'import openpyxl' 2>/dev/null") == 0,
                   "python3-openpyxl");
  // Numeric cells, shared strings and a sheet named "SHEET1" after another.
  std::string script = R"(
import sys, openpyxl
wb = openpyxl.Workbook()
wb.active.title = "notes"
ws = wb.create_sheet("SHEET1")
ws.append(open(sys.argv[2], encoding="utf-8").read().split("\n"))
ws.append(["N001", 0, 2, 30, 120, 10, None, None, "ANT", None, 1.5, "RTCM3", None, None, None, 1, -1, "mqtt", "u", "p", "h", 1883, None, None, "t/x", 0])
wb.save(sys.argv[1])
)";
  const fs::path py = dir_ / "w.py", book = dir_ / "w.xlsx";
  std::ofstream(py) << script;
  std::string header;
  for (const auto& h : kStationHeader) header += (header.empty() ? "" : "\n") + h;
  std::ofstream(dir_ / "header.txt") << header;
  ASSERT_EQ(std::system(("/usr/bin/python3 " + py.string() + " " + book.string() + " " +
                         (dir_ / "header.txt").string()).c_str()),
            0);
  EXPECT_EQ(Upload("station/import/all", testutil::ReadFile(book.string())), kOK);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cors_stalst WHERE fstationid='N001' AND fposilat=30 AND "
                  "fposilng=120 AND fephflag=-1 AND fanth=1.5 AND "
                  "fconnstring='connstr=h%3A1883&conntype=mqtt&pass=p&topic=t%2Fx&user=u'"),
            1);
}

}  // namespace
}  // namespace webs
