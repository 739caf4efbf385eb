// The baseline routes: the line service's baselines of the VRS modules with
// their stations' positions from the station cache, one baseline's detail,
// and a day's monitored baselines with their status segments.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/pkg/cors_tool/fetch.h"
#include "apps/pkg/cors_tool/text_funcs.h"
#include "apps/pkg/webs/param_check.h"
#include "apps/pkg/webs/zol_webs_plg.h"
#include "dedure/strmap.h"
#include "dedure/timeconv.h"
#include "goutils/utils/paging.h"

namespace webs {

namespace {

constexpr int8_t kQueryFailLvl = 1;
constexpr char kCorsModules[] =
    "SELECT fcode FROM `cors_algmodule` WHERE falgtype = 'cors' and fstate = 0";

// A path segment: letters, digits and "-_.~" stay, every other byte is
// "%" and two upper-case hexadecimal digits.
std::string PathSegmentEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned so that c >> 4 stays within 0 to 15 for bytes above 127 too.
  // "/" is 0x2F and becomes "%2F"; a multi-byte UTF-8 character becomes one escape per byte.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Copies the template in one pass from left to right, putting in the escaped value wherever a mark
// starts. Inserted text is not scanned again, so a value that itself reads "[sys]" stays literal.
// When two marks match at the same place, the earlier one in `values` wins.
std::string FillURLTemplate(std::string_view tmpl,
                            const std::vector<std::pair<std::string, std::string>>& values) {
  // The position is one in the template, not in the output, so a "?" inside a value cannot move
  // the border between path and query. Without a "?" it is npos, and each mark gets the path
  // escaping.
  const size_t query = tmpl.find('?');
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    bool filled = false;
    for (const auto& [mark, value] : values) {
      if (tmpl.compare(i, mark.size(), mark) != 0) continue;
      out += i < query ? PathSegmentEscape(value) : dedure::QueryEscape(value);
      i += mark.size();
      filled = true;
      break;
    }
    if (!filled) out += tmpl[i++];
  }
  return out;
}

// The three routes carry only the token mark, so the check chain neither reloads the station
// cache, nor sends a notification, nor writes an operation log row for them.
void PlgZolWebs::publishBaselineRoutes() {
  publishRoute("baseline", "#token#", &PlgZolWebs::onHttpBaseline);
  publishRoute("baseline/detail", "#token#", &PlgZolWebs::onHttpBaselineDetail);
  publishRoute("baseline/monitor", "#token#", &PlgZolWebs::onHttpBaselineMonitor);
}

// The station's cached data, or an empty value when the id is empty, the cache holds no data for
// it, or the data serialises to "{}". Callers use the truth of the result as "this station is
// known".
wrapper::SuperValue PlgZolWebs::knownStation(const std::string& id) {
  if (id.empty()) return {};
  auto snap = CheckGetInfo(id, EmptyInfo)->Snapshot();
  if (!snap->Data || snap->Data.AsJSONBytesEx(false, false) == "{}") return {};
  return snap->Data;
}

// Fetches one module's baselines and writes the positions of both stations and the module code
// into each object element of the reply. ValueByIndex walks the members of an object reply as
// well, so for {"k":{"base":...}} the inner object is filled in. Elements that are not objects
// stay as they came, and on a fetch error the result is returned untouched.
prjhttpclt::TreeResult PlgZolWebs::GetBaseline(const std::string& tmpl, const std::string& sys,
                                               const std::string& vrsid) {
  prjhttpclt::TreeResult r =
      cors_tool::GetUrlAsJsonEx(FillURLTemplate(tmpl, {{"[vrsid]", vrsid}, {"[sys]", sys}}));
  if (r.err) return r;
  auto position = [](const wrapper::SuperValue& el, const wrapper::SuperValue& sta, const char* lng,
                     const char* lat, const char* h) {
    if (!sta) return;
    el.SetKeyValues(lng, sta.AsFloat64("fposilng", 0), lat, sta.AsFloat64("fposilat", 0), h,
                    sta.AsFloat64("fposiheight", 0));
  };
  if (!r.tree || !(r.tree.IsArray() || r.tree.IsObject())) return r;
  for (int64_t i = 0; i < r.tree.Length(); ++i) {
    wrapper::SuperValue el = r.tree.ValueByIndex(i);
    if (!el || !el.IsObject()) continue;
    // The zeros go in first because position() writes nothing for an unknown station: the fields
    // then still exist, and a "baselng" sent by the line service does not survive.
    el.SetKeyValues("baselng", 0, "baselat", 0, "baseh", 0);
    position(el, knownStation(el.StringByName("base", "")), "baselng", "baselat", "baseh");
    el.SetKeyValues("rovelng", 0, "rovelat", 0, "roveh", 0, "vrsid", vrsid);
    position(el, knownStation(el.StringByName("rove", "")), "rovelng", "rovelat", "roveh");
  }
  return r;
}

namespace {

// Adds a line-service reply to the list: an array's elements, a non-empty
// object as one element.
void AddReply(const wrapper::SuperValue& list, const wrapper::SuperValue& reply) {
  // An object is added whole, not member by member: {"k":{...}} becomes one list element. Null,
  // "[]" and "{}" add nothing.
  if (!reply) return;
  if (reply.IsArray()) {
    for (int64_t i = 0; i < reply.Length(); ++i) list.ArrayAppendValue(reply.ValueByIndex(i));
  } else if (reply.IsObject() && reply.Length() > 0) {
    list.ArrayAppendValue(reply);
  }
}

}  // namespace

// The codes of the "cors" modules in service; false when the query failed
// and the request has been answered.
bool PlgZolWebs::corsModuleCodes(prjhttputils::HttpRec& rec, dbutils::DBHelper& h,
                                 std::vector<std::string>& codes) {
  // Codes are appended to what the vector already holds. A query without rows still returns true,
  // and the callers then differ: the list route answers with an empty list, the monitor route with
  // a failure.
  auto [rows, err] = cors_tool::sqlGetList(h, kCorsModules);
  if (err) {
    LogInfoMessage(kQueryFailLvl, "查询异常,err: [%s]", err.Message());
    rec.ResponseJSONValues("code", -1, "msg", "查询异常");
    return false;
  }
  for (int64_t i = 0; i < rows.Length(); ++i) {
    codes.push_back(rows.ValueByIndex(i).StringByName("fcode", ""));
  }
  return true;
}

// Asks the line service for one module after another and joins the replies into one list. A given
// "vrsid" is used as it is, without a look at the module table.
void PlgZolWebs::onHttpBaseline(prjhttputils::HttpRec& rec, dbutils::DBHelper& h) {
  if (checkParam(rec, "sys")) return;
  const std::string sys = rec.QryAsString("sys", "");
  const std::string vrsid = rec.QryAsString("vrsid", "");
  std::vector<std::string> codes;
  if (!vrsid.empty()) {
    codes.push_back(vrsid);
  } else if (!corsModuleCodes(rec, h, codes)) {
    return;
  }
  const std::string tmpl = Settings()->lineUrl;
  wrapper::SuperValue list = wrapper::NewSVArrayCache(false);
  for (const std::string& code : codes) {
    prjhttpclt::TreeResult r = GetBaseline(tmpl, sys, code);
    // The first failing module ends the request and drops what earlier modules gave, so a client
    // does not take a partial list for a full one.
    if (r.err) {
      return rec.ResponseJSONValues("code", -1, "msg", "基线列表获取失败", "msgerr",
                                    r.err.Message());
    }
    AddReply(list, r.tree);
  }
  rec.ResponseJSONValues("code", 0, "msg", "Success", "list", list);
}

// Passes the line service's reply through under "data" without adding positions, unlike the list
// route.
void PlgZolWebs::onHttpBaselineDetail(prjhttputils::HttpRec& rec, dbutils::DBHelper&) {
  if (checkParam(rec, "vrsid,base,rove")) return;
  const std::string url =
      FillURLTemplate(Settings()->lineDetailUrl, {{"[vrsid]", rec.QryAsString("vrsid", "")},
                                                  {"[base]", rec.QryAsString("base", "")},
                                                  {"[rove]", rec.QryAsString("rove", "")}});
  prjhttpclt::TreeResult r = cors_tool::GetUrlAsJsonEx(url);
  if (r.err) {
    return rec.ResponseJSONValues("code", -1, "msg", "基线详细信息获取失败", "msgerr",
                                  r.err.Message());
  }
  rec.ResponseJSONValues("code", 0, "msg", "Success", "data", r.tree);
}

// Finds a day's baselines in two stages. The statement narrows by module, site prefix and day; the
// label is tested in memory, because it belongs to the cached stations and not to the baseline
// row. Paging therefore has to come after the label test and cannot be a LIMIT in the statement.
RowsResult PlgZolWebs::GetBaselineSta2(dbutils::DBHelper& h, const std::vector<std::string>& codes,
                                       const std::string& site, const std::string& day,
                                       const std::string& label, int64_t page, int64_t pagesize) {
  RowsResult out;
  out.rows = wrapper::NewSVArrayCache(false);
  std::string marks;
  rt::Args args;
  // Three codes give "?,?,?". The arguments must follow the order of the placeholders: the codes,
  // the site twice (base, then rover), the day.
  for (const std::string& c : codes) {
    marks += marks.empty() ? "?" : ",?";
    args.emplace_back(c);
  }
  // The site is matched as a prefix: "HB" finds HB01 but not XHB0. An empty site becomes "%" and
  // does not narrow by name.
  args.emplace_back(site + "%");
  args.emplace_back(site + "%");
  args.emplace_back(day);
  // With no code the statement is malformed and fails: there is no module.
  auto [rows, err] = cors_tool::sqlGetList(
      h,
      "SELECT fid, fbase, frove, fvrsid FROM `cors_line_m` WHERE fvrsid IN (" + marks +
          ") AND (fbase LIKE ? OR frove LIKE ?) AND ftime = ?",
      args);
  if (err) {
    out.err = rt::Errorf("查询失败:[%s]", err.Message());
    return out;
  }
  // Cuts the station's labels at the commas and looks for the wanted text inside each piece, so
  // "A" matches "xA1,B" through "xA1". An empty label is found in any piece, even in an empty
  // label list, and so accepts each known station.
  auto has_label = [&label](const wrapper::SuperValue& sta) {
    const std::string labels = sta.StringByName("flabel", "");
    size_t start = 0;
    while (true) {
      size_t end = labels.find(',', start);
      if (end == std::string::npos) end = labels.size();
      if (std::string_view(labels).substr(start, end - start).find(label) != std::string::npos) {
        return true;
      }
      if (end == labels.size()) return false;
      start = end + 1;
    }
  };
  // The kept row numbered n (from 1) is on the page when offset < n and
  // n − offset ≤ pagesize, neither bound formed; a page without an offset
  // (below 1, a negative size, past int64) holds none.
  const std::optional<int64_t> offset = utils::PageOffset(page, pagesize);
  int64_t kept = 0;
  for (int64_t i = 0; i < rows.Length(); ++i) {
    wrapper::SuperValue row = rows.ValueByIndex(i);
    wrapper::SuperValue base = knownStation(row.StringByName("fbase", ""));
    wrapper::SuperValue rove = knownStation(row.StringByName("frove", ""));
    // One matching station is enough. A row whose two stations are both unknown is dropped even
    // without a label filter.
    if (!((base && has_label(base)) || (rove && has_label(rove)))) continue;
    // Counted before the page test, so the total covers the matching rows of all pages and stays
    // right when the page asked for is empty.
    ++kept;
    // With an offset of 10 and a size of 10, the 11th kept row gives 1 and is taken, the 20th
    // gives 10 and is taken, the 21st gives 11 and is not. Subtracting avoids offset + pagesize,
    // which could overflow.
    if (offset && kept > *offset && kept - *offset <= pagesize) out.rows.ArrayAppendValue(row);
  }
  out.total = kept;
  return out;
}

// Turns one stored segment into the record the client gets. "status" is the entry of "linestatus"
// for the requested system: {"GPS":"fixed"} gives "fixed" for GPS and an empty text for another
// system. The whole "linestatus" is also passed on under "data".
wrapper::SuperValue PlgZolWebs::GetBaselineMonitorData(const wrapper::SuperValue& seg,
                                                       const std::string& sys) {
  wrapper::SuperValue rec = wrapper::NewSVObjectCache(false);
  wrapper::SuperValue status = seg.Find("linestatus");
  rec.SetKeyString("status", status && status.IsObject() ? status.StringByName(sys, "") : "");
  wrapper::SuperValue d = wrapper::NewSVObjectCache(false);
  d.SetKeyValues("baseline_running_span", seg.StringByName("baseline_running_span", ""),
                 "main_runing_span", seg.StringByName("main_runing_span", ""), "satelList",
                 seg.StringByName("satelList", ""));
  if (status) d.SetKeyValue("linestatus", status);
  rec.SetKeyValue("data", d);
  rec.SetKeyString("name", "");
  const rt::Time sta = seg.AsDateTime("statime", rt::Time());
  // Without a start time the name stays empty and both time keys are left out; a missing end time
  // alone is written as the zero time.
  if (!sta.IsZero()) {
    const rt::Time end = seg.AsDateTime("endtime", rt::Time());
    // The layout is the reference date of Go-style formatting and prints year, month and day, as
    // in "V1-HB01-NONE-2026-03-01". A missing part leaves its hyphens: "-HB01--2026-03-01".
    rec.SetKeyString("name", seg.StringByName("vrsid", "") + "-" + seg.StringByName("base", "") +
                                 "-" + seg.StringByName("rove", "") + "-" +
                                 sta.Format("2006-01-02"));
    rec.SetKeyValues("statime", dedure::DateTimeString(sta), "endtime",
                     dedure::DateTimeString(end));
  }
  return rec;
}

// Flattens the segments of the given baselines into one list: row order first, then end time
// within a row. The list can be longer or shorter than the page, since paging counts baselines and
// not segments.
wrapper::SuperValue PlgZolWebs::GetBaselineMonitor(dbutils::DBHelper& h,
                                                   const wrapper::SuperValue& rows,
                                                   const std::string& sys) {
  const WebsSettingsPtr s = Settings();
  wrapper::SuperValue list = wrapper::NewSVArrayCache(false);
  for (int64_t i = 0; i < rows.Length(); ++i) {
    wrapper::SuperValue row = rows.ValueByIndex(i);
    const std::string fid = row.StringByName("fid", "");
    if (fid.empty()) continue;
    // The segment table follows from module, base and rover joined by "_". Changing their order or
    // the separator would send the lookup to another table.
    const std::string table = cors_tool::SMakeHashID(s->lineTableName,
                                                     row.StringByName("fvrsid", "") + "_" +
                                                         row.StringByName("fbase", "") + "_" +
                                                         row.StringByName("frove", ""),
                                                     2, s->lineTableNum);
    // The table name is the service's own text; the row's id is bound.
    auto [segs, err] = cors_tool::sqlGetList(
        h, "SELECT fdata FROM `" + table + "` WHERE fmasterid = ? ORDER BY fendtime", {fid});
    // A failed lookup, such as a missing table, skips this baseline only; the others still deliver
    // their segments.
    if (err) continue;
    for (int64_t j = 0; j < segs.Length(); ++j) {
      wrapper::SuperValue seg = segs.ValueByIndex(j);
      if (!seg.Exists("fdata")) continue;
      auto [doc, perr] = wrapper::NewSVFromBufCache(seg.StringByName("fdata", ""), false);
      // Text that does not parse is skipped, while an empty object still gives a record with empty
      // fields.
      if (perr || !doc || !doc.IsObject()) continue;
      list.ArrayAppendValue(GetBaselineMonitorData(doc, sys));
    }
  }
  return list;
}

// Answers with one page of baselines turned into segment records, and with "allcount", the number
// of matching baselines. Site and label default to empty, which means no filter.
void PlgZolWebs::onHttpBaselineMonitor(prjhttputils::HttpRec& rec, dbutils::DBHelper& h) {
  if (checkParam(rec, "datenow,sys")) return;
  std::vector<std::string> codes;
  const std::string vrsid = rec.QryAsString("vrsid", "");
  if (!vrsid.empty()) {
    codes.push_back(vrsid);
  } else if (!corsModuleCodes(rec, h, codes)) {
    return;
  }
  const std::string sys = rec.QryAsString("sys", "");
  // The names bind to the members of RowsResult by position, so reordering that struct changes
  // what they mean.
  auto [rows, total, err] = GetBaselineSta2(
      h, codes, rec.QryAsString("site", ""), rec.QryAsString("datenow", ""),
      rec.QryAsString("label", ""), rec.QryAsInt("page", 1), rec.QryAsInt("pagesize", 10));
  if (err) {
    return rec.ResponseJSONValues("code", -1, "msg", "基线监测信息获取失败", "msgerr",
                                  err.Message());
  }
  rec.ResponseJSONValues("code", 0, "msg", "Success", "list", GetBaselineMonitor(h, rows, sys),
                         "allcount", total);
}

}  // namespace webs
