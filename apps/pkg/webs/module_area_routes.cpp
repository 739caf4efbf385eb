// The station routes that complete the register: one algorithm module
// assigned to a set of stations (with the module's region) in one
// transaction, the coordinate change log in pages, and the stations of the
// cache lying inside a drawn polygon.
#include <cstdint>
#include <limits>
#include <string>

#include "apps/pkg/jixgwregion/region_cover.h"
#include "apps/pkg/s2cellutils/s2cells.h"
#include "apps/pkg/webs/param_check.h"
#include "apps/pkg/webs/station_records.h"
#include "apps/pkg/webs/zol_webs_plg.h"
#include "rt/sync.h"

namespace webs {

namespace {

constexpr char kUpdateOK[] = "修改成功";
constexpr char kUpdateFail[] = "修改失败";
constexpr char kQueryOK[] = "查询成功";
constexpr char kQueryFail[] = "查询失败";

// The aliases are the column names of the rows replied as "list". The name, time and page filters
// are passed separately to getChangedXYZDate.
constexpr char kXYZLogSelect[] =
    "SELECT fid AS id, fstationid AS name, fuserid AS user, fx AS x, fy AS y, fz AS z, "
    "ftime AS uptime FROM cors_xyzlog";

// Returns void so that a handler can reply and leave in one statement, `return Fail(...)`.
void Fail(prjhttputils::HttpRec& rec, const char* msg, const rt::Error& err) {
  rec.ResponseJSONValues("code", -1, "msg", msg, "errmsg", err.Message());
}

// A request without a parsed body reads as empty text, or as the default in BodyInt.
std::string BodyText(const prjhttputils::HttpRec& rec, std::string_view key) {
  return rec.Req ? rec.Req.StringByName(key, "") : std::string();
}

int64_t BodyInt(const prjhttputils::HttpRec& rec, std::string_view key, int64_t def) {
  return rec.Req ? rec.Req.Int64ByName(key, def) : def;
}

}  // namespace

// Only "code" is required; "region" and "stations" are passed on as empty text when absent. It is
// checked before the transaction begins, so a bad request starts none.
void PlgZolWebs::onStationBatchUpdateAlgMode(prjhttputils::HttpRec& rec, dbutils::DBHelper& h) {
  if (rt::Error err = CheckFieldIsNan(rec.Req, "code")) return Fail(rec, kUpdateFail, err);
  const std::string code = BodyText(rec, "code");
  const std::string region = BodyText(rec, "region");
  const std::string stations = BodyText(rec, "stations");
  if (rt::Error err = h.BeginTrans()) return Fail(rec, kUpdateFail, err);
  // Covers each early return below, so a failure in a later step also undoes the earlier ones. Its
  // own error is dropped, since the reply already carries the first failure.
  auto rollback = rt::MakeScopeGuard([&h] {
    if (h.InTransaction()) (void)h.Rollback();
  });
  if (rt::Error err = DeleteAlgModuleByModule(h, code)) return Fail(rec, kUpdateFail, err);
  if (rt::Error err = AddAlgModuleByStations(h, code, stations)) return Fail(rec, kUpdateFail, err);
  if (rt::Error err = UpdateRegionByID(h, code, region)) return Fail(rec, kUpdateFail, err);
  if (rt::Error err = h.Commit()) return Fail(rec, kUpdateFail, err);
  rec.ResponseJSONValues("code", 0, "msg", kUpdateOK);
}

void PlgZolWebs::onHttpStationXYZLogList(prjhttputils::HttpRec& rec, dbutils::DBHelper& h) {
  // A true result ends the handler with no reply written here; checkTimeParam gets `rec` for that.
  if (checkTimeParam(rec, "starttime,endtime")) return;
  auto [rows, total, err] = getChangedXYZDate(
      h, kXYZLogSelect, BodyText(rec, "name"), BodyText(rec, "starttime"), BodyText(rec, "endtime"),
      BodyInt(rec, "page", 1), BodyInt(rec, "pagesize", 100000));
  if (err) return Fail(rec, kQueryFail, err);
  rec.ResponseJSONValues("code", 0, "msg", kQueryOK, "list", rows, "allcount", total);
}

// Joins the names of the matching stations with commas, in the ascending order List gives; no
// match gives an empty string.
std::string PlgZolWebs::GetStationByArea(std::string_view region) const {
  const s2cellutils::Loop loop = jixgwregion::S2LoopFromLngLatStr(region, ",");
  std::string names;
  // The empty text is contained in every name and the limit is the largest int64_t, so the whole
  // cache is walked.
  for (const auto& rec : siteMap_.List("", std::numeric_limits<int64_t>::max())) {
    const auto snap = rec->Snapshot();
    // A station without a position has no cell: it lies nowhere.
    if (snap->Cellid == 0) continue;
    // The cast restores the unsigned cell number; cells on the upper S2 faces are negative as
    // stored. The point tested is the centre of the leaf cell, not the row's own coordinates.
    const auto centre = s2cellutils::CellCenter(static_cast<s2cellutils::CellID>(snap->Cellid));
    if (!centre || !loop.Contains(centre->lat, centre->lng)) continue;
    if (!names.empty()) names += ',';
    names += rec->Fid;
  }
  return names;
}

// Answers from the cache alone, so a position changed in the table counts only after a reload. An
// area without stations is still a success, with empty "stations".
void PlgZolWebs::onHttpGetStationByArea(prjhttputils::HttpRec& rec, dbutils::DBHelper&) {
  if (rt::Error err = CheckFieldIsNan(rec.Req, "region")) return Fail(rec, kQueryFail, err);
  rec.ResponseJSONValues("code", 0, "msg", kQueryOK, "stations",
                         GetStationByArea(BodyText(rec, "region")));
}

}  // namespace webs
