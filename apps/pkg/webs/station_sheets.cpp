// Station spreadsheets: the two exports (behind the check chain) write a
// workbook into "doc/" and answer its path; the two imports (raw upload
// routes with their own token check) read the uploaded workbook's sheet
// "Sheet1" and write its rows in one transaction, then reload the station
// cache inside it.
#include <cstdio>
#include <unordered_set>

#include "MyProj/PrjHttpUtils/http_rec.h"
#include "MyProj/PrjHttpUtils/resp_helper.h"
#include "apps/pkg/webs/station_records.h"
#include "apps/pkg/webs/xlsx.h"
#include "apps/pkg/webs/zol_webs_plg.h"
#include "dedure/text.h"
#include "dedure/timeconv.h"
#include "goutils/gohttp/multipart.h"
#include "goutils/utils/text.h"
#include "rt/fmt.h"
#include "rt/sync.h"

namespace webs {

namespace {

constexpr int8_t kExportFailLvl = 1;
constexpr int8_t kSyncWarnLvl = 2;
// Upload bytes kept in memory; a larger workbook goes to a temporary file.
constexpr int64_t kUploadMemory = 32 << 20;
// Stored identifiers read to choose between insert and update.
constexpr int64_t kKnownStations = 100000;

constexpr char kImportOK[] = "导入成功";
constexpr char kImportFail[] = "导入失败";
constexpr char kBadTemplate[] = "不可识别的模板";

// The station sheet: export header, import test (contained), required.
struct Column {
  const char* header;
  const char* test;
  bool required;
};
constexpr Column kStationColumns[26] = {
    {"基站名[*必填]", "基站名", true},
    {"数据源(0:基准站,1:星历源)[*必填]", "数据源", true},
    {"坐标类型(1: 地固系XYZ(米),2:经纬度)[*必填]", "坐标类型", true},
    {"x|经度", "x", true},
    {"y|纬度", "y", true},
    {"z|高度", "z", true},
    {"接收机类型", "接收机类型", false},
    {"接收机SN", "接收机SN", false},
    {"天线类型", "天线类型", true},
    {"天线SN", "天线SN", false},
    {"天线高", "天线高", true},
    {"数据格式", "数据格式", true},
    {"标签", "标签", false},
    {"算法标签", "算法标签", false},
    {"备注", "备注", false},
    {"是否参与组网 (1:参与; -1:不参与)", "是否参与组网", true},
    {"是否使用该基站星历数据 (1:参与; -1:不参与)", "是否使用该基站星历数据 ", true},
    {"协议(NTRIP CLIENT[必填条件]:账户,密码,IP,端口,源节点;NTRIP CASTER[必填条件]:端口;TCP "
     "CLIENT[必填条件]:IP,端口;MQTT REDIS[必填条件]:IP,端口,通道)",
     "协议", true},
    {"账户", "账户", false},
    {"密码", "密码", false},
    {"IP", "IP", false},
    {"端口", "端口", false},
    {"源节点", "源节点", false},
    {"GGA", "GGA", false},
    {"通道", "通道", false},
    {"状态(0:启动,-1:停用)[*必填]", "状态", true},
};

// The station export's select, in the sheet's order but for the
// connection (split into columns 18 to 25) and the state (last).
constexpr char kStationExportSelect[] =
    "SELECT fstationid, ftype, 1 AS fpostype, fposix, fposiy, fposiz, frectype, frecsn, fanttype, "
    "fantsn, fanth, fdataformat, flabel, falgmodulelabel, fstate, fremark, fnrtkflag, fephflag, "
    "fconnstring FROM cors_stalst";
const char* const kStationExportColumns[] = {
    "fstationid", "ftype",  "fpostype",        "fposix",  "fposiy",    "fposiz",
    "frectype",   "frecsn", "fanttype",        "fantsn",  "fanth",     "fdataformat",
    "flabel",     "falgmodulelabel", "fremark", "fnrtkflag", "fephflag"};

const char* const kXYZHeaders[] = {"基站名[*必填]", "坐标类型(1: 地固系XYZ(米),2:经纬度)[*必填]",
                                   "X", "Y", "Z", "B", "L", "H"};
constexpr char kXYZExportSelect[] =
    "SELECT fstationid, 1 AS fpostype, fposix, fposiy, fposiz, fposilat, fposilng, fposiheight "
    "FROM cors_stalst";
const char* const kXYZExportColumns[] = {"fstationid", "fpostype", "fposix",   "fposiy",
                                         "fposiz",     "fposilat", "fposilng", "fposiheight"};

std::string ExportPath() {
  return rt::Sprintf("doc/%s_%d.xlsx", dedure::RandKeyString(8), rt::Time::Now().UnixSec());
}

// The row's value of the column as its text ("" for a missing or null one).
std::string Cell(const wrapper::SuperValue& row, const char* col) {
  wrapper::SuperValue v = row.Find(col);
  return v ? v.String() : std::string();
}

// The cell of a sheet row (1-based column), "" beyond its end.
const std::string& At(const std::vector<std::string>& row, size_t col) {
  static const std::string kEmpty;
  return col - 1 < row.size() ? row[col - 1] : kEmpty;
}

}  // namespace

// ---- Exports ----

void PlgZolWebs::onStationInfoExport(prjhttputils::HttpRec& rec, dbutils::DBHelper& h) {
  auto [rows, total, err] =
      getStatioDate(h, kStationExportSelect, rec.QryAsString("stationid", ""),
                    rec.QryAsString("state", ""), rec.QryAsString("label", ""), "",
                    rec.QryAsInt("page", 1), rec.QryAsInt("pagesize", 10000));
  if (err) {
    rec.ResponseJSONValues("code", -1, "msg", "导出失败", "errmsg", err.Message());
    return;
  }
  wrapper::SuperValue sheet = wrapper::NewSVArrayCache(false);
  for (int64_t i = 0; i < rows.Length(); ++i) {
    wrapper::SuperValue row = rows.ValueByIndex(i);
    wrapper::SuperValue out = sheet.AppendObject();
    for (const char* col : kStationExportColumns) out.SetKeyString(col, Cell(row, col));
    ConnParts p = AnalyzeConnectString(Cell(row, "fconnstring"));
    if (p.err) p = ConnParts{};
    out.SetKeyValues("method", p.method, "user", p.user, "password", p.password, "ip", p.ip,
                     "port", p.port, "mountpoint", p.mountpoint, "gga", p.gga, "topic", p.topic);
    out.SetKeyString("fstate", Cell(row, "fstate"));
  }
  std::vector<std::string> headers;
  for (const Column& c : kStationColumns) headers.emplace_back(c.header);
  auto [path, werr] = mkexcel(sheet, ExportPath(), headers);
  if (werr) {
    LogInfoMessage(kExportFailLvl, "日志信息导出异常,err: [%s]", werr.Message());
    rec.ResponseJSONValues("code", -1, "msg", "日志信息导出异常");
    return;
  }
  rec.ResponseJSONValues("code", 0, "path", path);
}

void PlgZolWebs::onStationXYZExport(prjhttputils::HttpRec& rec, dbutils::DBHelper& h) {
  auto [rows, total, err] =
      getStatioDate(h, kXYZExportSelect, rec.QryAsString("stationid", ""),
                    rec.QryAsString("state", ""), rec.QryAsString("label", ""), "",
                    rec.QryAsInt("page", 1), rec.QryAsInt("pagesize", 10000));
  if (err) {
    rec.ResponseJSONValues("code", -1, "msg", "导出失败", "errmsg", err.Message());
    return;
  }
  wrapper::SuperValue sheet = wrapper::NewSVArrayCache(false);
  for (int64_t i = 0; i < rows.Length(); ++i) {
    wrapper::SuperValue row = rows.ValueByIndex(i);
    wrapper::SuperValue out = sheet.AppendObject();
    for (const char* col : kXYZExportColumns) out.SetKeyString(col, Cell(row, col));
  }
  auto [path, werr] = mkexcel(sheet, ExportPath(), {std::begin(kXYZHeaders), std::end(kXYZHeaders)});
  if (werr) {
    LogInfoMessage(kExportFailLvl, "日志信息导出异常,err: [%s]", werr.Message());
    rec.ResponseJSONValues("code", -1, "msg", "日志信息导出异常");
    return;
  }
  rec.ResponseJSONValues("code", 0, "path", path);
}

// ---- Imports ----

namespace {

// Steps shared by both imports: cross-origin headers, OPTIONS, the token,
// the uploaded workbook's sheet. False when the request was answered.
struct Upload {
  XlsxSheet sheet;
};

bool ReadUpload(PlgZolWebs& plug, prjhttputils::HttpRec& rec, gohttp::ResponseWriter& w,
                gohttp::Request& r, size_t columns, Upload& up) {
  prjhttputils::AllowCrossAccessSet(&w);
  if (r.Method == "OPTIONS") return false;
  TokenCheck t = plug.checkTokenv2(r);
  if (t.err) {
    rec.ResponseJSONValues("code", 401, "msg", t.err.Message());
    return false;
  }
  auto [file, form, ferr] = gohttp::FormFile(r, "file", kUploadMemory);
  if (ferr) {
    std::printf("%s\n", ferr.Message().c_str());
    std::fflush(stdout);
    rec.ResponseJSONValues("code", -1, "msg", ferr.Message());
    return false;
  }
  XlsxSource src;
  if (!file->TempPath().empty()) {
    src = XlsxSource::File(file->TempPath());
  } else {
    auto [bytes, rerr] = file->ReadAll();
    src = XlsxSource::Bytes(std::move(bytes));
  }
  up.sheet = ReadXlsxSheet(src, "Sheet1", columns);
  if (up.sheet.err) {
    rec.ResponseJSONValues("code", -1, "msg", "open excel error");
    return false;
  }
  return true;
}

}  // namespace

void PlgZolWebs::onStationInfoImport(gohttp::ResponseWriter& w, gohttp::Request& r) {
  auto rec = prjhttputils::NewHttpRec(&w, &r);
  Upload up;
  if (!ReadUpload(*this, *rec, w, r, 26, up)) return;
  const auto& rows = up.sheet.rows;
  bool header_ok = up.sheet.found && !rows.empty() && rows[0].size() >= 26;
  for (size_t c = 1; header_ok && c <= 26; ++c) {
    header_ok = At(rows[0], c).find(kStationColumns[c - 1].test) != std::string::npos;
  }
  if (!header_ok) {
    rec->ResponseJSONValues("code", -1, "msg", kBadTemplate);
    return;
  }
  auto fail = [&rec](const std::string& errmsg) {
    rec->ResponseJSONValues("code", -1, "msg", kImportFail, "errmsg", errmsg);
  };
  dbutils::DBHelper h = dbutils::NewDBHelperEx(Settings()->datasourceIdHost);
  auto release = rt::MakeScopeGuard([&h] {
    if (h.InTransaction()) (void)h.Rollback();
    (void)h.Close();
  });
  auto [stored, total, serr] =
      getStatioDate(h, "SELECT fstationid FROM cors_stalst", "", "", "", "", 1, kKnownStations);
  if (serr) return fail(serr.Message());
  std::unordered_set<std::string> known;
  for (int64_t i = 0; i < stored.Length(); ++i) {
    known.insert(stored.ValueByIndex(i).StringByName("fstationid", ""));
  }
  if (rt::Error err = h.BeginTrans()) return fail(err.Message());

  for (size_t i = 1; i < rows.size(); ++i) {
    const std::vector<std::string>& row = rows[i];
    const int64_t n = static_cast<int64_t>(i + 1);
    auto cell = [&row](size_t c) -> const std::string& { return At(row, c); };
    bool complete = cell(1).size() == 4;
    for (size_t c = 1; complete && c <= 26; ++c) {
      complete = !kStationColumns[c - 1].required || !cell(c).empty();
    }
    if (!complete) return fail(rt::Sprintf("请检查第%d行数据必填项或基站长度不是四位", n));
    XYZBLH xyz = GetXYZBLH(cell(3), cell(4) + "," + cell(5) + "," + cell(6));
    if (xyz.err) return fail(xyz.err.Message());
    const std::string conn = CreateConnectString(cell(18), cell(21), cell(22), cell(25), cell(19),
                                                 cell(20), cell(23), cell(24));
    const std::string& sid = cell(1);
    auto [same, cerr] = CheckXYZBLHIsChanged(h, sid, xyz.x, xyz.y, xyz.z, xyz.lat, xyz.lng, xyz.h);
    if (!cerr && same == 0) {
      if (rt::Error lerr = AddXYZLog(*rec, h, sid, xyz.x, xyz.y, xyz.z)) return fail(lerr.Message());
    }
    const std::string now = dedure::NowString();
    rt::Args values = {conn,          cell(2),       cell(3),       Round6(xyz.x),
                       Round6(xyz.y), Round6(xyz.z), Round6(xyz.lng), Round6(xyz.lat),
                       Round6(xyz.h), cell(16),      cell(17),      cell(7),
                       cell(8),       cell(9),       cell(10),      cell(11),
                       cell(12),      cell(13),      cell(14),      cell(26),
                       cell(15),      now};
    rt::Error werr;
    if (known.count(sid) == 0) {
      values.insert(values.begin(), {rt::Any(utils::RandHexString(16)), rt::Any(sid)});
      values.push_back(now);
      werr = h.ExecuteEx(
                  "INSERT INTO cors_stalst (fid, fstationid, fconnstring, ftype, fpostype, fposix, "
                  "fposiy, fposiz, fposilng, fposilat, fposiheight, fnrtkflag, fephflag, frectype, "
                  "frecsn, fanttype, fantsn, fanth, fdataformat, flabel, falgmodulelabel, fstate, "
                  "fremark, fuptime, fcreatetime) "
                  "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                  values)
                 .err;
      if (!werr) known.insert(sid);
    } else {
      values.push_back(sid);
      werr = h.ExecuteEx(
                  "UPDATE cors_stalst SET fconnstring=?, ftype=?, fpostype=?, fposix=?, fposiy=?, "
                  "fposiz=?, fposilng=?, fposilat=?, fposiheight=?, fnrtkflag=?, fephflag=?, "
                  "frectype=?, frecsn=?, fanttype=?, fantsn=?, fanth=?, fdataformat=?, flabel=?, "
                  "falgmodulelabel=?, fstate=?, fremark=?, fuptime=? WHERE fstationid=?",
                  values)
                 .err;
    }
    if (werr) return fail(rt::Sprintf("请检查第%d行数据", n));
  }
  if (rt::Error err = GetBaselineStaInfo(h)) {
    LogWarnMessage(kSyncWarnLvl, "subconf:%v", err.Message());
    return fail(err.Message());
  }
  if (rt::Error err = h.Commit()) return fail(err.Message());
  rec->ResponseJSONValues("code", 0, "msg", kImportOK);
}

void PlgZolWebs::onStationXYZImport(gohttp::ResponseWriter& w, gohttp::Request& r) {
  auto rec = prjhttputils::NewHttpRec(&w, &r);
  Upload up;
  if (!ReadUpload(*this, *rec, w, r, 8, up)) return;
  const auto& rows = up.sheet.rows;
  bool header_ok = up.sheet.found && !rows.empty() && rows[0].size() >= 8 &&
                   At(rows[0], 1).find("基站名") != std::string::npos &&
                   At(rows[0], 2).find("坐标类型") != std::string::npos;
  for (size_t c = 3; header_ok && c <= 8; ++c) header_ok = At(rows[0], c) == kXYZHeaders[c - 1];
  if (!header_ok) {
    rec->ResponseJSONValues("code", -1, "msg", kBadTemplate);
    return;
  }
  dbutils::DBHelper h = dbutils::NewDBHelperEx(Settings()->datasourceIdHost);
  auto release = rt::MakeScopeGuard([&h] {
    if (h.InTransaction()) (void)h.Rollback();
    (void)h.Close();
  });
  if (rt::Error err = h.BeginTrans()) {
    rec->ResponseJSONValues("code", -1, "msg", kImportFail, "errmsg", err.Message());
    return;
  }
  for (size_t i = 1; i < rows.size(); ++i) {
    const std::vector<std::string>& row = rows[i];
    const int64_t n = static_cast<int64_t>(i + 1);
    // A row the sheet does not hold, or one without a station, names no
    // row to update: skipped without a statement.
    if (At(row, 1).empty()) continue;
    const std::string& type = At(row, 2);
    XYZBLH xyz;
    if (type == "1") {
      xyz = GetXYZBLH("1", At(row, 3) + "," + At(row, 4) + "," + At(row, 5));
    } else if (type == "2") {
      xyz = GetXYZBLH("2", At(row, 6) + "," + At(row, 7) + "," + At(row, 8));
    }
    if (xyz.err) {
      rec->ResponseJSONValues("code", -1, "msg", "添加失败", "errmsg", xyz.err.Message());
      return;
    }
    auto [cnt, err] = h.ExecuteEx(
        "UPDATE cors_stalst SET fposix=?, fposiy=?, fposiz=?, fposilat=?, fposilng=?, "
        "fposiheight=? WHERE fstationid=?",
        {Round6(xyz.x), Round6(xyz.y), Round6(xyz.z), Round6(xyz.lat), Round6(xyz.lng),
         Round6(xyz.h), At(row, 1)});
    if (err) {
      rec->ResponseJSONValues("code", -1, "msg", rt::Sprintf("请检查第%d行数据", n));
      return;
    }
  }
  if (rt::Error err = GetBaselineStaInfo(h)) {
    LogWarnMessage(kSyncWarnLvl, "subconf:%v", err.Message());
    rec->ResponseJSONValues("code", -1, "msg", kImportFail, "errmsg", err.Message());
    return;
  }
  if (rt::Error err = h.Commit()) {
    rec->ResponseJSONValues("code", -1, "msg", kImportFail, "errmsg", err.Message());
    return;
  }
  rec->ResponseJSONValues("code", 0, "msg", kImportOK);
}

}  // namespace webs
