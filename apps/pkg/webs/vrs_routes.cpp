// The algorithm (VRS) module routes: list with each module's stations and
// decoded settings, add, update and delete rows of `cors_algmodule`. The
// chain announces every change ("#line#") so the modules loader reloads.
#include <optional>
#include <string>

#include "apps/pkg/cors_tool/fetch.h"
#include "apps/pkg/webs/param_check.h"
#include "apps/pkg/webs/station_records.h"
#include "apps/pkg/webs/zol_webs_plg.h"
#include "dedure/strmap.h"
#include "dedure/timeconv.h"
#include "goutils/utils/paging.h"
#include "goutils/utils/text.h"
#include "rt/fmt.h"

namespace webs {

namespace {

constexpr char kSuccess[] = "Success";
constexpr char kCodeUsed[] = "模块ID已存在";

// Builds the short reply of the add, update and delete handlers and of the failure paths; the
// list's success reply is built apart because it also carries rows and a count.
void Answer(prjhttputils::HttpRec& rec, int code, const char* msg, const std::string& msgerr) {
  rec.ResponseJSONValues("code", code, "msg", msg, "msgerr", msgerr);
}

// The required parameters of an add or update; true when answered.
bool CheckModuleParams(prjhttputils::HttpRec& rec, std::string_view names) {
  // checkParam answers the request itself when it returns true, so the caller must then only
  // return. The second check applies to exactly "cors": such a module also needs vrsnum and nrtk,
  // while maxdis stays optional and "CORS" needs neither.
  if (checkParam(rec, names)) return true;
  return rec.QryAsString("algtype", "") == "cors" && checkParam(rec, "vrsnum,nrtk");
}

// The settings text: all three integers, keys ascending.
std::string ModuleConfig(prjhttputils::HttpRec& rec) {
  // A parameter that was not sent is stored as 0, so a "vrs" module sent without them gets
  // "maxdis=0&nrtk=0&vrsnum=0".
  dedure::StrMap m;
  m["maxdis"] = std::to_string(rec.QryAsInt("maxdis", 0));
  m["nrtk"] = std::to_string(rec.QryAsInt("nrtk", 0));
  m["vrsnum"] = std::to_string(rec.QryAsInt("vrsnum", 0));
  return m.URLFormEncode();
}

// Answers kCodeUsed or the query's error when the code is taken; true when
// answered.
bool CodeTaken(prjhttputils::HttpRec& rec, dbutils::DBHelper& h, const char* fail,
               std::string_view sql, const rt::Args& args) {
  // The statement passed in has to select a column named fcode, since that column is what the
  // check below reads.
  auto [row, err] = cors_tool::sqlGetFirstRow(h, sql, args);
  if (err) {
    Answer(rec, -1, fail, err.Message());
    return true;
  }
  // With no matching row the default "" comes back and the code counts as free. This relies on the
  // searched code not being empty, which the handlers ensure by running CheckModuleParams first.
  if (!row.StringByName("fcode", "").empty()) {
    Answer(rec, -1, fail, kCodeUsed);
    return true;
  }
  return false;
}

}  // namespace

void PlgZolWebs::apiAction() {
  publishBaselineRoutes();
  publishEnuRoutes();
  constexpr char kChanges[] = "#token#,#log#,#line#";
  publishRoute("vrs/service/list", "#token#", &PlgZolWebs::onHttpVrsServiceList);
  publishRoute("vrs/service/add", kChanges, &PlgZolWebs::onHttpVrsServiceAdd);
  publishRoute("vrs/service/updata", kChanges, &PlgZolWebs::onHttpVrsServiceUpdata);
  publishRoute("vrs/service/del", kChanges, &PlgZolWebs::onHttpVrsServiceDel);
}

RowsResult PlgZolWebs::GetVrsService(dbutils::DBHelper& h, const std::string& name,
                                     const std::string& algtype, int64_t page, int64_t pagesize) {
  RowsResult out;
  out.rows = wrapper::NewSVArrayCache(false);
  constexpr char kWhere[] = " FROM `cors_algmodule` WHERE fname LIKE ? AND falgtype LIKE ?";
  // Both filters match by prefix, and an empty filter becomes "%", which accepts any value except
  // NULL. The same arguments serve the row query and the count, in the order of the placeholders
  // in kWhere.
  const rt::Args args{name + "%", algtype + "%"};
  // A page without an offset (below 1, a negative size, past int64) is
  // past the end: no rows, the count as always.
  if (const std::optional<int64_t> offset = utils::PageOffset(page, pagesize)) {
    // The limits are int64 values formatted into the text: page 2 with pagesize 3 gives "LIMIT 3,
    // 3". The cast makes state a text in the reply, and IFNULL turns a NULL region into "".
    auto [rows, err] = cors_tool::sqlGetList(
        h,
        std::string("SELECT fid AS id, fcode AS code, fname AS name, falgtype AS algtype, "
                    "IFNULL(fregion, '') AS region, CAST(fstate AS CHAR) AS state, "
                    "fconfig AS config") +
            kWhere + rt::Sprintf(" LIMIT %d, %d", *offset, pagesize),
        args);
    if (err) {
      out.err = err;
      return out;
    }
    out.rows = rows;
  }
  // Counts with the same condition but no limit, so the total covers all matching modules and not
  // just the page.
  auto [n, cerr] = h.GetFirstValAsInt64(std::string("SELECT COUNT(*)") + kWhere, 0, args);
  if (cerr) {
    out.err = cerr;
    return out;
  }
  out.total = n;
  return out;
}

void PlgZolWebs::onHttpVrsServiceList(prjhttputils::HttpRec& rec, dbutils::DBHelper& h) {
  constexpr char kFail[] = "查询失败";
  auto [rows, total, err] =
      GetVrsService(h, rec.QryAsString("name", ""), rec.QryAsString("algtype", ""),
                    rec.QryAsInt("page", 1), rec.QryAsInt("pagesize", 10));
  if (err) return Answer(rec, -1, kFail, "查询失败:[" + err.Message() + "]");
  for (int64_t i = 0; i < rows.Length(); ++i) {
    // The row refers to the element inside rows, so the keys set or removed here show up in the
    // reply.
    wrapper::SuperValue row = rows.ValueByIndex(i);
    auto [stations, serr] = GetStationsByAlgId(h, row.StringByName("code", ""));
    // One failed station lookup fails the whole list; no partial rows are sent.
    if (serr) return Answer(rec, -1, kFail, serr.Message());
    row.SetKeyString("stations", stations);
    // The comparison is exact although the SQL filter may ignore case: a module stored as "CORS"
    // loses its config here and gets no decoded settings.
    if (row.StringByName("algtype", "") != "cors") {
      row.RemoveKey("config");
      continue;
    }
    QueryMap q = ParseStrictQuery(row.StringByName("config", ""));
    // Settings that do not parse, such as "maxdis=%zz", are no error for the list: the row keeps
    // its raw config and lacks the three decoded keys.
    if (q.err) continue;
    // A key missing from the settings yields an empty text: "vrsnum=2" gives nrtk "", vrsnum "2"
    // and maxdis "".
    row.SetKeyValues("nrtk", q.Get("nrtk"), "vrsnum", q.Get("vrsnum"), "maxdis", q.Get("maxdis"));
  }
  rec.ResponseJSONValues("code", 0, "msg", "查询成功", "msgerr", kSuccess, "list", rows, "allcount",
                         total);
}

void PlgZolWebs::onHttpVrsServiceAdd(prjhttputils::HttpRec& rec, dbutils::DBHelper& h) {
  constexpr char kFail[] = "添加失败";
  if (CheckModuleParams(rec, "algtype,code,state")) return;
  const std::string code = rec.QryAsString("code", "");
  if (CodeTaken(rec, h, kFail, "SELECT fcode FROM `cors_algmodule` WHERE fcode = ?", {code})) {
    return;
  }
  // Taken once so that the update time and the creation time of a new row are identical.
  const std::string now = dedure::NowString();
  // The values follow the column list by position. The identifier is made here as 12 random hex
  // characters; name and region may be absent and are then stored as "".
  auto [n, err] = h.ExecuteEx(
      "INSERT INTO `cors_algmodule` (`fid`, `fcode`, `fname`, `falgtype`, `fconfig`, `fstate`, "
      "`fuptime`, `fcreatetime`, `fregion`) VALUES (?, ?, ?, ?, ?, ?,?,?,?);",
      {utils::RandHexString(12), code, rec.QryAsString("name", ""), rec.QryAsString("algtype", ""),
       ModuleConfig(rec), rec.QryAsInt("state", 0), now, now, rec.QryAsString("region", "")});
  if (err) return Answer(rec, -1, kFail, err.Message());
  Answer(rec, 0, "添加成功", kSuccess);
}

void PlgZolWebs::onHttpVrsServiceUpdata(prjhttputils::HttpRec& rec, dbutils::DBHelper& h) {
  constexpr char kFail[] = "编辑失败";
  if (CheckModuleParams(rec, "id,algtype,code,state")) return;
  const std::string id = rec.QryAsString("id", "");
  const std::string code = rec.QryAsString("code", "");
  // Leaving out the module's own row lets it keep its code; only another module holding that code
  // blocks the edit.
  if (CodeTaken(rec, h, kFail, "SELECT fcode FROM `cors_algmodule` WHERE fid != ? and fcode = ?",
                {id, code})) {
    return;
  }
  // Replaces the whole row except fid and fcreatetime, so a name, region or setting that is not
  // sent is overwritten with "" or 0. The row count is not looked at: an id that matches nothing
  // still answers success.
  auto [n, err] = h.ExecuteEx(
      "UPDATE `cors_algmodule` SET `fcode` = ?, `fname` = ?, `falgtype` = ?, `fconfig` = ?, "
      "`fstate` = ? , `fuptime` = ?  , `fregion` = ? WHERE `fid` = ?;",
      {code, rec.QryAsString("name", ""), rec.QryAsString("algtype", ""), ModuleConfig(rec),
       rec.QryAsInt("state", 0), dedure::NowString(), rec.QryAsString("region", ""), id});
  if (err) return Answer(rec, -1, kFail, err.Message());
  Answer(rec, 0, "编辑成功", kSuccess);
}

void PlgZolWebs::onHttpVrsServiceDel(prjhttputils::HttpRec& rec, dbutils::DBHelper& h) {
  if (checkParam(rec, "id")) return;
  // As with the update, deleting an id that does not exist answers success.
  auto [n, err] =
      h.ExecuteEx("delete from `cors_algmodule` where fid = ?", {rec.QryAsString("id", "")});
  if (err) return Answer(rec, -1, "删除失败", err.Message());
  Answer(rec, 0, "删除成功", kSuccess);
}

}  // namespace webs
