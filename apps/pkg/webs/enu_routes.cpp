// The ENU statistics routes: a day's stations whose mean offsets exceed the
// thresholds (as a page, or as a spreadsheet of that page), and one
// station's position solutions between two days from QuestDB.
#include <cctype>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/pkg/cors_tool/fetch.h"
#include "apps/pkg/cors_tool/time_text.h"
#include "apps/pkg/webs/param_check.h"
#include "apps/pkg/webs/xlsx.h"
#include "apps/pkg/webs/zol_webs_plg.h"
#include "dedure/strmap.h"
#include "dedure/timeconv.h"
#include "goutils/utils/paging.h"
#include "goutils/utils/text.h"
#include "rt/fmt.h"
#include "rt/num.h"

namespace webs {

namespace {

constexpr int8_t kExportFailLvl = 1;
constexpr char kEnuFields[] =
    "fbaseid,ftime,fe_ave,fn_ave,fu_ave,fe_rms,fn_rms,fu_rms,fe_95,fn_95,fu_95";
constexpr char kEnuTemplate[] =
    "SELECT [field] FROM `cors_enu_msg_m` where ftime ='[time]' and (abs(fe_ave)>[e] or "
    "abs(fn_ave)>[n] or abs(fu_ave)>[u]) ORDER BY fbaseid LIMIT [offset],[rows]";

std::string ReplaceAll(std::string text, std::string_view mark, std::string_view value) {
  for (size_t p = 0; (p = text.find(mark, p)) != std::string::npos; p += value.size()) {
    text.replace(p, mark.size(), value);
  }
  return text;
}

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The text without its first match of `\sLIMIT\s.*$`.
std::string CutLimit(const std::string& sql) {
  for (size_t p = sql.find("LIMIT"); p != std::string::npos; p = sql.find("LIMIT", p + 1)) {
    if (p > 0 && IsSpace(sql[p - 1]) && p + 5 < sql.size() && IsSpace(sql[p + 5])) {
      return sql.substr(0, p - 1);
    }
  }
  return sql;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number: an optional sign, digits with an optional "." among
// or around them ("2", "0.5", ".5", "2."), and optionally an exponent ("e"
// or "E", an optional sign, digits).
bool IsDecimalText(std::string_view t) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < t.size() && IsDigit(t[i])) ++i;
    return i > from;
  };
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  bool mantissa = digits();
  if (i < t.size() && t[i] == '.') {
    ++i;
    mantissa = digits() || mantissa;
  }
  if (!mantissa) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// A threshold, from the query, else the body: absent, empty, blank or a
// JSON null gives 0; any other value must be a finite decimal number
// (blanks around it dropped), else none.
std::optional<double> ReadThreshold(prjhttputils::HttpRec& rec, const char* key) {
  std::string text = rec.URLQuery().Get(key);
  if (text.empty() && !rec.Req.IsNil()) {
    const wrapper::SuperValue v = rec.Req.ValueByPath(key);
    if (v.Val() != nullptr && v.Val()->Type() != zubsvalue::KindNull) text = v.String();
  }
  std::string_view t = text;
  while (!t.empty() && IsSpace(t.front())) t.remove_prefix(1);
  while (!t.empty() && IsSpace(t.back())) t.remove_suffix(1);
  if (t.empty()) return 0.0;
  if (!IsDecimalText(t)) return std::nullopt;
  // Well formed, it fails only beyond the float range (an infinity).
  const rt::FloatResult f = rt::ParseFloat(t);
  if (f.err || !std::isfinite(f.value)) return std::nullopt;
  return f.value;
}

// The statistics parameters; false when "time" is not a time (answered).
struct EnuParams {
  std::string day;
  double e = 0, n = 0, u = 0;
  int64_t page = 1, pagesize = 10;
};
bool ReadEnuParams(prjhttputils::HttpRec& rec, EnuParams& p) {
  const rt::Time t = rec.QryAsDateTime("time", rt::Time());
  if (t.IsZero()) {
    rec.ResponseJSONValues("code", -1, "msg", "参数异常", "msgerr", "时间格式不正确");
    return false;
  }
  p.day = t.Format("2006-01-02") + " 00:00:00";
  // The thresholds are written into the statement as numbers: a value that
  // is none (NaN, an infinity, "0x10", "1,2") is refused, not read as 0.
  const std::pair<const char*, double*> thresholds[] = {{"ez", &p.e}, {"nz", &p.n}, {"uz", &p.u}};
  for (const auto& [key, value] : thresholds) {
    const std::optional<double> v = ReadThreshold(rec, key);
    if (!v) {
      rec.ResponseJSONValues("code", -1, "msg", "参数异常", "msgerr",
                             rt::Sprintf("[%s]参数不是有限数值", key));
      return false;
    }
    *value = *v;
  }
  p.page = rec.QryAsInt("page", 1);
  p.pagesize = rec.QryAsInt("pagesize", 10);
  return true;
}

std::vector<std::string> EnuHeaders() {
  std::vector<std::string> out;
  std::string_view f = kEnuFields;
  for (size_t start = 0; start <= f.size();) {
    size_t end = f.find(',', start);
    if (end == std::string_view::npos) end = f.size();
    out.emplace_back(f.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

void PlgZolWebs::publishEnuRoutes() {
  publishRoute("base/enu/statistics", "#token#", &PlgZolWebs::onHttpBaseEnuStatistics);
  publishRoute("base/enu/analysis", "#token#", &PlgZolWebs::onHttpBaseEnuAnalysis);
  publishRoute("base/enu/statistics/export", "#token#", &PlgZolWebs::onHttpBaseEnuStatisticsExport);
}

RowsResult PlgZolWebs::GetBaseEnuSta(dbutils::DBHelper& h, std::string_view tmpl,
                                     std::string_view fields, const std::string& day, double e,
                                     double n, double u, int64_t page, int64_t pagesize) {
  RowsResult out;
  out.rows = wrapper::NewSVArrayCache(false);
  // Every value is the service's own text: the numbers it parsed and the
  // day it formatted.
  std::string sql = ReplaceAll(std::string(tmpl), "[time]", day);
  sql = ReplaceAll(sql, "[e]", rt::Sprintf("%0.3f", e));
  sql = ReplaceAll(sql, "[n]", rt::Sprintf("%0.3f", n));
  sql = ReplaceAll(sql, "[u]", rt::Sprintf("%0.3f", u));
  // A page without an offset (below 1, a negative size, past int64) is
  // past the end: the count alone runs.
  const std::optional<int64_t> offset = utils::PageOffset(page, pagesize);
  sql = ReplaceAll(sql, "[offset]", std::to_string(offset.value_or(0)));
  sql = ReplaceAll(sql, "[rows]", std::to_string(pagesize));
  if (offset) {
    auto [rows, err] = cors_tool::sqlGetList(h, ReplaceAll(sql, "[field]", fields));
    if (err) {
      out.err = rt::Errorf("查询失败:[%s]", err.Message());
      return out;
    }
    out.rows = rows;
  }
  auto [count, cerr] =
      cors_tool::sqlGetFirstRow(h, CutLimit(ReplaceAll(sql, "[field]", "COUNT(1) as fsum")));
  if (cerr) {
    out.err = rt::Errorf("查询失败:[%s]", cerr.Message());
    return out;
  }
  out.total = count.Int64ByName("fsum", 0);
  return out;
}

void PlgZolWebs::onHttpBaseEnuStatistics(prjhttputils::HttpRec& rec, dbutils::DBHelper& h) {
  EnuParams p;
  if (!ReadEnuParams(rec, p)) return;
  auto [rows, total, err] =
      GetBaseEnuSta(h, kEnuTemplate, kEnuFields, p.day, p.e, p.n, p.u, p.page, p.pagesize);
  if (err) {
    return rec.ResponseJSONValues("code", -1, "msg", "基站坐标分析统计数据获取失败", "msgerr",
                                  err.Message());
  }
  rec.ResponseJSONValues("code", 0, "msg", "Success", "list", rows, "allcount", total);
}

void PlgZolWebs::onHttpBaseEnuStatisticsExport(prjhttputils::HttpRec& rec, dbutils::DBHelper& h) {
  EnuParams p;
  if (!ReadEnuParams(rec, p)) return;
  auto fail = [&](const rt::Error& err) {
    LogInfoMessage(kExportFailLvl, "日志信息导出异常,err: [%s]", err.Message());
    rec.ResponseJSONValues("code", -1, "msg", "日志信息导出异常");
  };
  auto [rows, total, err] =
      GetBaseEnuSta(h, kEnuTemplate, kEnuFields, p.day, p.e, p.n, p.u, p.page, p.pagesize);
  if (err) return fail(err);
  const std::string path =
      rt::Sprintf("doc/%s_%d.xlsx", utils::RandKeyString(8), rt::Time::Now().UnixSec());
  auto [written, werr] = mkexcel(rows, path, EnuHeaders());
  if (werr) return fail(werr);
  rec.ResponseJSONValues("code", 0, "path", written);
}

wrapper::SuperValue PlgZolWebs::EnuAnalysisRecord(const wrapper::SuperValue& row,
                                                  const std::map<std::string, int64_t>& cols) {
  auto col = [&](const char* name) {
    auto it = cols.find(name);
    return row.AsStringByIndex(it == cols.end() ? 0 : it->second, "");
  };
  wrapper::SuperValue r = wrapper::NewSVObjectCache(false);
  r.SetKeyString("fsite", col("name"));
  const std::string pos = col("pos");
  auto [doc, perr] = wrapper::NewSVFromBufCache(pos, false);
  if (perr || !doc) {
    // Not JSON: the text as stored and no positions.
    r.SetKeyValues("fpos", pos, "refx", "", "xest", "");
  } else {
    auto indented = [&doc](const char* key) {
      wrapper::SuperValue v = doc.Find(key);
      return v ? v.String() : std::string();
    };
    r.SetKeyValues("fpos", doc.String(), "refx", indented("refxblh"), "xest", indented("xestblh"));
  }
  r.SetKeyValues("status", col("status"), "fsummy", col("sysnum"), "ftime",
                 dedure::DateTimeString(cors_tool::timeStringToTime(col("time"))));
  return r;
}

void PlgZolWebs::onHttpBaseEnuAnalysis(prjhttputils::HttpRec& rec, dbutils::DBHelper&) {
  constexpr char kFail[] = "基站坐标分析数据获取失败";
  if (checkParam(rec, "name") || checkTimeParam(rec, "starttime,endtime")) return;
  const std::string name = rec.QryAsString("name", "");
  const std::string start =
      rec.QryAsDateTime("starttime", rt::Time()).Format("2006-01-02") + ":00:00:00";
  const std::string end =
      cors_tool::timeTimeToStringYMDEnd2(rec.QryAsDateTime("endtime", rt::Time()));
  const WebsSettingsPtr s = Settings();
  const std::string query = rt::Sprintf(
      "SELECT base AS name, pos, sat_sys AS status, summy AS sysnum, time FROM %s WHERE "
      "timestamp > to_timestamp('%s', 'yyyy-MM-dd:HH:mm:ss') AND timestamp < "
      "to_timestamp('%s', 'yyyy-MM-dd:HH:mm:ss') AND base = '%s'",
      s->enuTableName, start, end, ReplaceAll(name, "'", "''"));
  prjhttpclt::TreeResult r = cors_tool::GetUrlAsJsonEx("http://" + s->questdbOutput +
                                                       "/exec?query=" + dedure::QueryEscape(query));
  if (r.err) return rec.ResponseJSONValues("code", -1, "msg", kFail, "msgerr", r.err.Message());
  wrapper::SuperValue list = wrapper::NewSVArrayCache(false);
  {
    // QuestDB's answer is dropped before the reply is written: a day of
    // solutions is tens of megabytes in each form.
    const wrapper::SuperValue tree = std::move(r.tree);
    wrapper::SuperValue columns = tree ? tree.Find("columns") : wrapper::SuperValue();
    wrapper::SuperValue dataset = tree ? tree.Find("dataset") : wrapper::SuperValue();
    if (!columns || !dataset) return rec.ResponseJSONValues("code", -1, "msg", kFail);
    std::map<std::string, int64_t> cols;
    for (int64_t i = 0; i < columns.Length(); ++i) {
      cols.emplace(columns.ValueByIndex(i).StringByName("name", ""), i);
    }
    for (int64_t i = 0; i < dataset.Length(); ++i) {
      wrapper::SuperValue row = dataset.ValueByIndex(i);
      if (row && row.IsArray()) list.ArrayAppendValue(EnuAnalysisRecord(row, cols));
    }
  }
  rec.ResponseJSONValues("code", 0, "msg", "Success", "list", list);
}

}  // namespace webs
