// The station routes: add, update, delete and list, and the registration of
// every station route (networkApiAction). Replies carry "code", "msg" and,
// on failure, "errmsg".
#include <utility>

#include "apps/pkg/webs/station_records.h"
#include "apps/pkg/webs/zol_webs_plg.h"
#include "dedure/timeconv.h"
#include "goutils/gohttp/comm.h"
#include "goutils/utils/text.h"
#include "rt/fmt.h"
#include "rt/sync.h"

namespace webs {

namespace {

// Reply texts for the "msg" key, one success and failure pair per kind of action. The update
// handler answers with the add pair.
constexpr char kAddOK[] = "添加成功";
constexpr char kAddFail[] = "添加失败";
constexpr char kDelOK[] = "删除成功";
constexpr char kDelFail[] = "删除失败";
constexpr char kListOK[] = "查询成功";
constexpr char kListFail[] = "查询失败";

// Passed to the station helper's online check for each row of the list reply.
const rt::Duration kOnlineAge = 60 * rt::kSecond;

// CheckFieldIsNan walks this list from the left, so its order decides which missing key the reply
// names. The connection keys (ip, port, topic and so on) are not listed; when absent, they reach
// CreateConnectString as "".
constexpr char kAddRequired[] =
    "stationid,coordinatetype,xyz,type,anttype,anth,dataformat,communicationmethod,nrtkflag,"
    "ephflag,state";
// Unlike an add, an update needs "id" and "rectype" but not "state".
constexpr char kUpdateRequired[] =
    "id,stationid,coordinatetype,xyz,type,rectype,anttype,anth,dataformat,communicationmethod,"
    "nrtkflag,ephflag";

// Returns void so that a handler can reply and leave in one statement, `return Fail(...)`.
void Fail(prjhttputils::HttpRec& rec, const char* msg, const rt::Error& err) {
  rec.ResponseJSONValues("code", -1, "msg", msg, "errmsg", err.Message());
}

// The station fields of an add or update request.
struct StationFields {
  std::string stationid, remark, postype, type, rectype, recsn, anttype, antsn, dataformat, label,
      nrtkflag, ephflag, algmodulelabel, state, connstring;
  double anth = 0;
  // Carries its own `err`; callers must test it before they write any coordinate.
  XYZBLH c;
};

// Reports no error itself: an absent key becomes "", and a coordinate error stays in `c.err` for
// the caller. Both callers run CheckFieldIsNan first, so the required texts are known to be
// non-empty here.
StationFields ReadFields(const wrapper::SuperValue& req) {
  auto text = [&req](std::string_view k) { return req ? req.StringByName(k, "") : std::string(); };
  StationFields f;
  f.stationid = text("stationid");
  f.remark = text("remark");
  f.postype = text("coordinatetype");
  f.type = text("type");
  f.rectype = text("rectype");
  f.recsn = text("recsn");
  f.anttype = text("anttype");
  f.antsn = text("antsn");
  f.dataformat = text("dataformat");
  f.label = text("label");
  f.nrtkflag = text("nrtkflag");
  f.ephflag = text("ephflag");
  f.algmodulelabel = text("algmodulelabel");
  f.state = text("state");
  FloatParse anth = ParseDecimal(text("anth"));
  // An `anth` that is not a decimal number is taken as 0 and does not reject the request.
  f.anth = anth.err ? 0 : anth.v;
  // Needs `postype`, read above. A type other than "1" or "2" gives six zeros and no error.
  f.c = GetXYZBLH(f.postype, text("xyz"));
  // An unknown method yields "", which is stored as it is; the list handler later skips such a
  // row's connection parts.
  f.connstring = CreateConnectString(text("communicationmethod"), text("ip"), text("port"),
                                     text("topic"), text("user"), text("password"),
                                     text("mountpoint"), text("gga"));
  return f;
}

}  // namespace

void PlgZolWebs::networkApiAction() {
  constexpr char kChanges[] = "#token#,#log#,#sync#";
  publishRoute("station/add", kChanges, &PlgZolWebs::OnHttpStationAdd);
  publishRoute("station/delete", kChanges, &PlgZolWebs::OnHttpStationDelete);
  publishRoute("station/update", kChanges, &PlgZolWebs::OnHttpStationUpdate);
  publishRoute("station/list", "#token#", &PlgZolWebs::OnHttpStationList);
  // The upload handlers take the raw response writer and request in place of an HttpRec and a
  // DBHelper, so they are registered through publishUploadRoute.
  publishUploadRoute("station/import/all", &PlgZolWebs::onStationInfoImport);
  publishRoute("station/export/all", kChanges, &PlgZolWebs::onStationInfoExport);
  publishUploadRoute("station/import/xyz", &PlgZolWebs::onStationXYZImport);
  publishRoute("station/export/xyz", kChanges, &PlgZolWebs::onStationXYZExport);
  publishRoute("station/batchupdate/algmodule", "#token#",
               &PlgZolWebs::onStationBatchUpdateAlgMode);
  publishRoute("xyz/log/list", "#token#", &PlgZolWebs::onHttpStationXYZLogList);
  publishRoute("station/getbyarea", "#token#", &PlgZolWebs::onHttpGetStationByArea);
}

void PlgZolWebs::publishUploadRoute(std::string_view route,
                                    void (PlgZolWebs::*handler)(gohttp::ResponseWriter&,
                                                                gohttp::Request&)) {
  plgnet::InnerHttpPtr http = innerHttp();
  // Without an inner HTTP server the route is silently not registered.
  if (!http) return;
  // The registered closure holds only a weak pointer, so a route does not keep the plugin alive.
  // Each request locks it, which keeps the plugin in existence until the handler returns; once the
  // plugin is gone or released, the request gets a 404.
  std::weak_ptr<PlgZolWebs> weak = self();
  http->CheckRegisterApiURI(
      route, gohttp::HandlerFunc([weak, handler](gohttp::ResponseWriter& w, gohttp::Request& r) {
        auto plug = weak.lock();
        if (!plug || plug->IsRelease()) {
          gohttp::NotFound(w, r);
          return;
        }
        ((*plug).*handler)(w, r);
      }));
}

// Logs the coordinates under the user id taken from the request's token. It runs on the caller's
// handle, so the row belongs to the caller's transaction if one is open.
rt::Error PlgZolWebs::AddXYZLog(prjhttputils::HttpRec& rec, dbutils::DBHelper& h,
                                const std::string& station, double x, double y, double z) {
  std::string token = rec.ReqR ? rec.ReqR->Header.Get("token") : std::string();
  // The token is looked up in the header, then the body, then the URL query. A "token" key in the
  // body ends the search even when its text is empty.
  if (token.empty()) {
    if (rec.Req && rec.Req.IsObject() && rec.Req.Exists("token")) {
      token = rec.Req.StringByName("token", "");
    } else {
      token = rec.URLQuery().Get("token");
    }
  }
  TokenPojo pojo;
  // A token that cannot be extracted returns here, before anything is inserted.
  if (rt::Error err = ExtractToken(token, Settings()->tokenKey, pojo)) return err;
  return InsertXYZLog(h, station, pojo.Id, x, y, z);
}

// Validates and parses the whole request before it begins the transaction, then writes the station
// and its first coordinate log row together, so neither exists without the other.
void PlgZolWebs::OnHttpStationAdd(prjhttputils::HttpRec& rec, dbutils::DBHelper& h) {
  if (rt::Error err = CheckFieldIsNan(rec.Req, kAddRequired)) return Fail(rec, kAddFail, err);
  const std::string fid = utils::RandHexString(16);
  StationFields f = ReadFields(rec.Req);
  if (f.c.err) return Fail(rec, kAddFail, f.c.err);
  if (rt::Error err = h.BeginTrans()) return Fail(rec, kAddFail, err);
  // Covers each return below. After a successful Commit no transaction is open and the guard does
  // nothing; after a failed insert or log it rolls back.
  auto rollback = rt::MakeScopeGuard([&h] {
    if (h.InTransaction()) (void)h.Rollback();
  });
  // Taken once, so that `fuptime` and `fcreatetime` of a new station are equal.
  const std::string now = dedure::NowString();
  // The arguments must follow the column order, in which longitude comes before latitude, the
  // reverse of CheckXYZBLHIsChanged. Coordinates go through Round6 (30.1234567 is stored as
  // 30.123457), because the later change check compares rounded values.
  auto [n, err] = h.ExecuteEx(
      "INSERT INTO cors_stalst (fid, fstationid, fconnstring, ftype, fpostype, fposix, fposiy, "
      "fposiz, fposilng, fposilat, fposiheight, fnrtkflag, fephflag, frectype, frecsn, fanttype, "
      "fantsn, fanth, fdataformat, flabel, falgmodulelabel, fstate, fremark, fuptime, fcreatetime) "
      "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      {fid, f.stationid, f.connstring, f.type, f.postype, Round6(f.c.x), Round6(f.c.y),
       Round6(f.c.z), Round6(f.c.lng), Round6(f.c.lat), Round6(f.c.h), f.nrtkflag, f.ephflag,
       f.rectype, f.recsn, f.anttype, f.antsn, Round6(f.anth), f.dataformat, f.label,
       f.algmodulelabel, f.state, f.remark, now, now});
  if (err) return Fail(rec, kAddFail, err);
  if (rt::Error lerr = AddXYZLog(rec, h, f.stationid, f.c.x, f.c.y, f.c.z)) {
    return Fail(rec, kAddFail, lerr);
  }
  if (rt::Error cerr = h.Commit()) return Fail(rec, kAddFail, cerr);
  rec.ResponseJSONValues("code", 0, "msg", kAddOK);
}

void PlgZolWebs::OnHttpStationUpdate(prjhttputils::HttpRec& rec, dbutils::DBHelper& h) {
  if (rt::Error err = CheckFieldIsNan(rec.Req, kUpdateRequired)) return Fail(rec, kAddFail, err);
  const std::string id = rec.Req.StringByName("id", "");
  StationFields f = ReadFields(rec.Req);
  if (f.c.err) return Fail(rec, kAddFail, f.c.err);
  // Must run before the UPDATE: afterwards the row would already hold the new coordinates and the
  // count could not show a move. `same` is the number of rows with this station name and these
  // coordinates.
  auto [same, cerr] =
      CheckXYZBLHIsChanged(h, f.stationid, f.c.x, f.c.y, f.c.z, f.c.lat, f.c.lng, f.c.h);
  if (cerr) return Fail(rec, kAddFail, cerr);
  // Writes every listed column, so an optional key absent from the request, such as "recsn",
  // replaces the stored value with "". `fcreatetime` is not listed and keeps its value.
  auto [n, err] = h.ExecuteEx(
      "UPDATE cors_stalst SET fstationid=?, fconnstring=?, ftype=?, fpostype=?, fposix=?, "
      "fposiy=?, fposiz=?, fposilng=?, fposilat=?, fposiheight=?, fnrtkflag=?, fephflag=?, "
      "frectype=?, frecsn=?, fanttype=?, fantsn=?, fanth=?, fdataformat=?, flabel=?, "
      "falgmodulelabel=?, fstate=?, fremark=?, fuptime=? WHERE fid=?",
      {f.stationid, f.connstring, f.type, f.postype, Round6(f.c.x), Round6(f.c.y), Round6(f.c.z),
       Round6(f.c.lng), Round6(f.c.lat), Round6(f.c.h), f.nrtkflag, f.ephflag, f.rectype, f.recsn,
       f.anttype, f.antsn, Round6(f.anth), f.dataformat, f.label, f.algmodulelabel, f.state,
       f.remark, dedure::NowString(), id});
  if (err) return Fail(rec, kAddFail, err);
  // Zero matches mean new coordinates, or a station name that had no row with them, and only then
  // is a log row added. Saving a station with unchanged name and position adds none.
  if (same == 0) {
    if (rt::Error lerr = AddXYZLog(rec, h, f.stationid, f.c.x, f.c.y, f.c.z)) {
      return Fail(rec, kAddFail, lerr);
    }
  }
  rec.ResponseJSONValues("code", 0, "msg", kAddOK);
}

void PlgZolWebs::OnHttpStationDelete(prjhttputils::HttpRec& rec, dbutils::DBHelper& h) {
  if (rt::Error err = CheckFieldIsNan(rec.Req, "id")) return Fail(rec, kDelFail, err);
  // Removes the station row only; its `cors_xyzlog` rows stay. The affected-row count `n` is not
  // examined.
  auto [n, err] =
      h.ExecuteEx("DELETE FROM cors_stalst WHERE fid=?", {rec.Req.StringByName("id", "")});
  if (err) return Fail(rec, kDelFail, err);
  rec.ResponseJSONValues("code", 0, "msg", kDelOK);
}

void PlgZolWebs::OnHttpStationList(prjhttputils::HttpRec& rec, dbutils::DBHelper& h) {
  const std::string station = rec.QryAsString("stationid", "");
  const std::string state = rec.QryAsString("state", "");
  const std::string label = rec.QryAsString("label", "");
  const std::string module = rec.QryAsString("algmodule", "");
  // A request without paging parameters gets the first 10000 stations.
  const int64_t page = rec.QryAsInt("page", 1);
  const int64_t pagesize = rec.QryAsInt("pagesize", 10000);
  auto [rows, total, err] =
      getStatioDate(h, kStationListSelect, station, state, label, module, page, pagesize);
  if (err) return Fail(rec, kListFail, err);
  // Fetched once for the whole page; if there is no helper, every named station is reported
  // offline.
  std::shared_ptr<algs::AlgsStationHelper> algs = AlgsHelper();
  for (int64_t i = 0; i < rows.Length(); ++i) {
    // The reply sends `rows`, so the loop relies on ValueByIndex handing out the element itself
    // for the added keys to appear. The column aliases in `kStationListSelect` must include
    // "stationid" and "connstring", which are read here.
    wrapper::SuperValue row = rows.ValueByIndex(i);
    const std::string sid = row.StringByName("stationid", "");
    if (!sid.empty()) {
      const bool online = algs && algs->GetStationIsOnline(sid, kOnlineAge);
      // 0 means online and -1 offline. A row without a station name gets no "online" key.
      row.SetKeyInt("online", online ? 0 : -1);
    }
    const std::string cs = row.StringByName("connstring", "");
    if (!cs.empty()) {
      ConnParts p = AnalyzeConnectString(cs);
      // A single stored text that does not parse fails the whole list, not just its row.
      if (p.err) return Fail(rec, kListFail, p.err);
      row.SetKeyValues("communicationmethod", p.method, "user", p.user, "password", p.password,
                       "ip", p.ip, "port", p.port, "mountpoint", p.mountpoint, "gga", p.gga,
                       "topic", p.topic);
    }
  }
  // `total` counts all rows that match the filters, so it can exceed the length of `list`.
  rec.ResponseJSONValues("code", 0, "msg", kListOK, "total", total, "list", rows);
}

}  // namespace webs
