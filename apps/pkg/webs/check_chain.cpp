// The route check chain of the web service and its operation log. In front
// of it stands the JSON route adapter of InnerHttp (OPTIONS answered
// "succ", the body read into rec.Req), so a preflight needs no token.
//
// The chain, per request, with the settings snapshot taken at its start:
//  1. "#token#": the token from the cookie named by "sso.appid" (when that
//     is set and the cookie not empty, and the request is not cross-site:
//     CrossSiteForCookie), else the query parameter "token" (never the
//     body); a cross-site request with its token only in the cookie → 401
//     kCrossSiteCookieToken; none, empty or "sso-invalid" → 401 "无效的TOKEN";
//     one that does not verify → 401 "非法的TOKEN:%s". An accepted token
//     sets "userID" and "userName" of rec.Req (replacing the client's).
//  2. A database handle on "datasource-id-host".
//  3. The handler. A fault leaves the chain here (the route table catches
//     it); the handle is released on every path.
//  4. "#sync#": the station cache is reloaded through the handle; a failure
//     warns "subconf:%v" (level 2) and ends the chain.
//  5. "#line#": "sys/config/changed" with 0 and "StatusUpdate", whatever the
//     handler answered.
//  6. "#log#": a `cors_weblogs` row (op_log.h); a failed insert is the info
//     "操作日志记录异常,err: %s" at level 1.
// Steps 4 to 6 never change the reply.
#include <utility>
#include <vector>

#include "apps/pkg/webs/op_log.h"
#include "apps/pkg/webs/zol_webs_plg.h"
#include "dedure/text.h"
#include "dedure/timeconv.h"
#include "goutils/gohttp/comm.h"
#include "goutils/utils/text.h"
#include "plg/plgbase/sys_notify.h"
#include "plg/plgnet/control_access.h"
#include "rt/fmt.h"
#include "rt/sync.h"

namespace webs {

namespace {

constexpr char kInvalidToken[] = "无效的TOKEN";
constexpr char kSsoInvalid[] = "sso-invalid";
constexpr int8_t kSyncWarnLvl = 2;
constexpr int8_t kLogFailLvl = 1;

}  // namespace

CheckMarks ParseCheckMarks(std::string_view checks) {
  auto has = [checks](std::string_view m) { return checks.find(m) != std::string_view::npos; };
  return {has("#token#"), has("#sync#"), has("#line#"), has("#log#")};
}

bool CrossSiteForCookie(const gohttp::Request& r) {
  if (const plgnet::RequestOrigin origin = plgnet::OriginOf(r); origin.present) {
    if (!origin.ok) return true;
    const plgnet::Authority to = plgnet::ParseAuthority(r.Host);
    return !to.ok || origin.authority.host != to.host;
  }
  if (const std::vector<std::string>* sites = r.Header.Values("Sec-Fetch-Site")) {
    for (const std::string& site : *sites) {
      if (utils::ToLowerText(dedure::Trim(site)) == "cross-site") return true;
    }
  }
  return false;
}

TokenCheck PlgZolWebs::checkTokenEx(const gohttp::Request& r, const WebsSettings& s) {
  std::string token;
  bool cookie_refused = false;
  if (!s.sso.appid.empty()) {
    auto [cookie, err] = r.GetCookie(s.sso.appid);
    if (!err && !cookie.Value.empty()) {
      if (CrossSiteForCookie(r)) {
        cookie_refused = true;
      } else {
        token = cookie.Value;
      }
    }
  }
  if (token.empty()) token = gohttp::ParseQuery(r.Url.RawQuery).Get("token");
  TokenCheck out;
  if (token.empty() && cookie_refused) {
    out.err = rt::Error::New(kCrossSiteCookieToken);
    return out;
  }
  if (token.empty() || token == kSsoInvalid) {
    out.err = rt::Error::New(kInvalidToken);
    return out;
  }
  if (rt::Error err = ExtractToken(token, s.tokenKey, out.pojo)) {
    out.err = rt::Errorf("非法的TOKEN:%s", err.Message());
  }
  return out;
}

plgnet::JSONApiFunc PlgZolWebs::HttpChecks(RouteHandler handler, std::string_view checks) {
  const CheckMarks marks = ParseCheckMarks(checks);
  std::weak_ptr<PlgZolWebs> weak = self();
  return [weak, marks, handler = std::move(handler)](const prjhttputils::HttpRecPtr& rec) {
    auto plug = weak.lock();
    if (!plug || plug->IsRelease()) {  // closed while the route was being withdrawn
      if (rec->RespW && rec->ReqR) gohttp::NotFound(*rec->RespW, *rec->ReqR);
      return;
    }
    plug->runChain(*rec, marks, handler);
  };
}

void PlgZolWebs::runChain(prjhttputils::HttpRec& rec, const CheckMarks& marks,
                          const RouteHandler& handler) {
  WebsSettingsPtr s = Settings();
  if (marks.token) {
    TokenCheck t =
        rec.ReqR ? checkTokenEx(*rec.ReqR, *s) : TokenCheck{{}, rt::Error::New(kInvalidToken)};
    if (t.err) {
      rec.ResponseJSONValues("code", 401, "msg", t.err.Message());
      return;
    }
    if (!rec.Req || !rec.Req.IsObject()) rec.Req = wrapper::NewSVObjectCache(false);
    rec.Req.SetKeyValues("userID", t.pojo.Id, "userName", t.pojo.Id);
  }
  dbutils::DBHelper h = dbutils::NewDBHelperEx(s->datasourceIdHost);
  auto release = rt::MakeScopeGuard([&h] { (void)h.Close(); });
  handler(*this, rec, h);
  if (marks.sync) {
    if (rt::Error err = GetBaselineStaInfo(h)) {
      LogWarnMessage(kSyncWarnLvl, "subconf:%v", err.Message());
      return;
    }
  }
  if (marks.line) {
    plgbase::PubNotify(plgbase::kSysConfigChangedChannel, {rt::Any(0), rt::Any("StatusUpdate")});
  }
  if (marks.log) writeOpLog(rec, h);
}

void PlgZolWebs::writeOpLog(prjhttputils::HttpRec& rec, dbutils::DBHelper& h) {
  const std::string user = rec.QryAsString("userID", "");
  const std::string name = rec.QryAsString("userName", "");
  std::string url = rec.ReqR ? rec.ReqR->RequestURI : std::string();
  if (size_t q = url.find('?'); q != std::string::npos) url.resize(q);
  const std::string msg = OpLogMessage(url, user, name, rec.Req, rec.Resp);
  auto [n, err] =
      h.ExecuteEx(kOpLogInsertSQL, {utils::RandHexString(12), user, msg, dedure::NowString()});
  if (err) LogInfoMessage(kLogFailLvl, "操作日志记录异常,err: %s", err.Message());
}

}  // namespace webs
