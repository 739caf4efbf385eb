// PlgZolWebs ("plgs.zol.cors.webs"): the management web service that the
// platform's web application calls. It publishes its routes under its
// "api-prefix" through InnerHttp, wraps every route but the sign-on routes
// in the check chain (web token, database handle, station cache reload,
// change notice, operation log), keeps the station cache of `cors_stalst`,
// the users it has seen and the sign-ons under way, and answers its status
// page.
//
//   {"id":"webs","type":"plgs.zol.cors.webs","conf":{
//     "api-prefix":"/api","datasource-id-host":"main","token-key":"<secret>",
//     "sso":{"appid":"cors","aApiPrefixWebUI":"https://app.example/api",
//            "sApiPrefixWebUI":"https://sso.example/ui","sApiPrefixSDK":"https://sso.example/sdk"},
//     "ssoUrl":"https://sso.example/userconf","algs":"plgs.algs.station"}}
//
// Configuration (ReloadConf): the message list, InnerHttp and the "algs"
// reference are made at the first call; then "algs", the InnerHttp keys
// ("api-prefix", "trace-debug", "http-allow-cross-access"), "msgshowlvl"
// (absent: unchanged), and one immutable settings record (WebsSettings)
// replaces the old one whole; then the routes are published (sign-on routes,
// then the families apiSpecial, networkApiAction, apiAction, UserApiAction;
// a route already published at its path stays as it is) and the station
// cache is reloaded ("subconf:%v" at level 2 when that fails, and then
// tried again every 10 s, quietly, until a load succeeds, the plug-in is
// configured again or closed). It never fails.
//
// Route families. A family is a member function that publishes its routes
// with publishRoute (check chain) or publishPlainRoute (adapter only), or
// with innerHttp() for raw upload routes. Each family lives in the file of
// its routes (apiAction publishes the baseline, ENU statistics and VRS
// routes, in that order, from three files).
//
// Status "type": 1 the station cache (entries whose "Fid" holds "fid", at
// most "n"), 97 the display level, 98 the message list, 99 {"msgShowLvl",
// "datasourceIdHost", "datasourceIdLog", "now"}, else the link page. The
// token key is never shown, logged or sent.
//
// Thread safety: the host calls ReloadConf and Close one at a time (confMu_
// serialises them anyway); routes, status queries and the getters run on
// any thread meanwhile. Requests take a settings snapshot (settingsMu_) and
// use only it; the station cache, the user cache and the sign-on table are
// safe for concurrent use; the display level is atomic.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MyProj/PrjHttpClt/json_fetch.h"
#include "MyProj/PrjHttpUtils/http_rec.h"
#include "MyProj/wrapper/interfaces.h"
#include "MyProj/wrapper/super_value.h"
#include "apps/pkg/algs/algs_station_helper.h"
#include "apps/pkg/webs/info_map.h"
#include "apps/pkg/webs/sign_on_table.h"
#include "apps/pkg/webs/station_records.h"
#include "apps/pkg/webs/ssosdk.h"
#include "apps/pkg/webs/web_users.h"
#include "apps/pkg/webs/webtoken.h"
#include "dedure/factory/factory.h"
#include "goutils/db-utils/db_helper.h"
#include "goutils/gohttp/request.h"
#include "goutils/utils/capability.h"
#include "plg/plgbase/capability.h"
#include "plg/plgbase/inner_ex.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgbase/plg_msg_list.h"
#include "plg/plgnet/inner_http.h"
#include "rt/any.h"
#include "rt/error.h"

namespace webs {

inline constexpr char kWebsType[] = "plgs.zol.cors.webs";

// The settings of one configuration. Immutable once published: a request
// takes the current record and uses it to the end.
struct WebsSettings {
  std::string datasourceIdHost;  // "datasource-id-host": every database handle
  std::string datasourceIdLog;   // "datasource-id-log": only shown on the status page
  std::string lineUrl;           // "line-url"
  std::string lineDetailUrl;     // "line-detail-url"
  std::string lineTableName;     // "line-table-name"
  int64_t lineTableNum = 5;      // "line-table-num"
  std::string questdbOutput;     // "questdb-output"
  std::string enuTableName;      // "enu-table-name"
  std::string ssoUrl;            // "ssoUrl": the user configuration document
  std::string tokenKey;          // "token-key": secret; empty issues and accepts no token
  SsoClient sso;                 // "sso": appid and the three prefixes
};
using WebsSettingsPtr = std::shared_ptr<const WebsSettings>;

class PlgZolWebs;

// A route handler behind the check chain: the request record and the
// route's database handle (opened on "datasource-id-host" on first use,
// released by the chain). It answers on the record.
using RouteHandler =
    std::function<void(PlgZolWebs& plug, prjhttputils::HttpRec& rec, dbutils::DBHelper& h)>;
// The URL of a template with each placeholder replaced by its value,
// escaped as a path segment before the template's first "?" and as a query
// component after it.
std::string FillURLTemplate(std::string_view tmpl,
                            const std::vector<std::pair<std::string, std::string>>& values);

// A handler behind the JSON route adapter alone (the sign-on routes).
using PlainHandler = std::function<void(PlgZolWebs& plug, prjhttputils::HttpRec& rec)>;

// The markers of a check string ("#token#", "#sync#", "#line#", "#log#",
// each anywhere in the text; anything else is ignored).
struct CheckMarks {
  bool token = false;
  bool sync = false;
  bool line = false;
  bool log = false;
};
CheckMarks ParseCheckMarks(std::string_view checks);

// The caller's token (checkTokenEx): the decoded record, or the refusal
// message of the 401 reply ("无效的TOKEN", "非法的TOKEN:<decoder error>" or,
// for a cookie token of a cross-site request, kCrossSiteCookieToken).
inline constexpr char kCrossSiteCookieToken[] = "跨站请求不接受Cookie中的TOKEN";

// Whether a request comes from a page of another site, for the token
// cookie: an Origin whose host differs from the Host header's ("null", and
// more than one Origin, never match; ports are not compared, so a front end
// on another port of the same host is of this site), or, without Origin,
// "Sec-Fetch-Site: cross-site" (a link or an image of another site).
bool CrossSiteForCookie(const gohttp::Request& r);

struct TokenCheck {
  TokenPojo pojo;
  rt::Error err;
};

class PlgZolWebs : public plgbase::PlgBase,
                   public wrapper::IReloadConf,
                   public utils::ICloser,
                   public plgbase::IStatusRequest {
 public:
  struct Options {
    size_t max_pending_sign_ons = kMaxPendingSignOns;
    // Pause between loads of the station cache after a failed one.
    rt::Duration cache_retry = 10 * rt::kSecond;
  };

  explicit PlgZolWebs(std::string id, Options options);
  explicit PlgZolWebs(std::string id = "") : PlgZolWebs(std::move(id), Options{}) {}

  std::string TypeName() const override { return "*webs.PlgZolWebs"; }

  // Applies the configuration (above); a call without one changes nothing.
  // Always succeeds.
  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // Closes the base (close functions, release flag), then withdraws every
  // route. Always succeeds.
  rt::Error Close() override;
  rt::Any DoStatusRequestRequest(const rt::Args& args) override;

  // ---- Settings and messages ----
  // The settings in force (an empty record before the first configuration).
  WebsSettingsPtr Settings() const;
  plgbase::PlgMsgList& Msgs() { return msgs_; }
  // Kept and logged only at or above the display level ("msgshowlvl").
  template <class... T>
  void LogInfoMessage(int8_t lvl, utils::LogFormat f, T&&... args) {
    msgs_.LogInfoMessage(lvl, f, std::forward<T>(args)...);
  }
  template <class... T>
  void LogWarnMessage(int8_t lvl, utils::LogFormat f, T&&... args) {
    msgs_.LogWarnMessage(lvl, f, std::forward<T>(args)...);
  }

  // ---- Station cache ----
  // The entry of the station, made by the loader when missing.
  std::shared_ptr<InfoRec> CheckGetInfo(const std::string& key,
                                        const InfoLoader& loader = EmptyInfo);
  // Reloads the whole cache from `cors_stalst` through the handle (one
  // reload at a time); "查询失败:[%s]" with the query error leaves it as it
  // was.
  rt::Error GetBaselineStaInfo(dbutils::DBHelper& h);
  const StationCache& SiteMap() const { return siteMap_; }

  // ---- Other plug-ins and users ----
  // The algorithm-station plug-in named by "algs"; null when none is named,
  // none has that identifier, or it is of another kind.
  std::shared_ptr<algs::AlgsStationHelper> AlgsHelper() const;
  // The cached user of the identifier, made when missing.
  std::shared_ptr<WebUser> GetUser(const std::string& id) { return lstUser_.GetUser(id); }

  // ---- Check chain (check_chain.cpp) ----
  // The route function of one route: the chain of the check string around
  // the handler. Holds the plug-in weakly.
  plgnet::JSONApiFunc HttpChecks(RouteHandler handler, std::string_view checks);
  // Finds the caller's token (the cookie named by "sso.appid", when that is
  // set and the cookie not empty; else the query parameter "token") and
  // decodes it with the token key of `s`. The browser sends the cookie with
  // links and forms of other sites too, so a cross-site request
  // (CrossSiteForCookie) is judged by the query parameter alone, and one
  // that carries its token only in the cookie is refused.
  static TokenCheck checkTokenEx(const gohttp::Request& r, const WebsSettings& s);
  TokenCheck checkTokenv2(const gohttp::Request& r) const { return checkTokenEx(r, *Settings()); }

  // ---- Stations (station_routes.cpp) ----
  // Writes a `cors_xyzlog` row for the user of the request's token: the
  // header "token", else the body member "token" when the body has one, else
  // the query parameter (never the cookie). A token that does not decode
  // answers its error and writes nothing.
  rt::Error AddXYZLog(prjhttputils::HttpRec& rec, dbutils::DBHelper& h, const std::string& station,
                      double x, double y, double z);
  // The names of the cached stations whose cell centre lies inside the
  // polygon of the text ("lng lat" points separated by ","), joined by ","
  // in the cache's order; stations without a position are never inside.
  std::string GetStationByArea(std::string_view region) const;

 protected:
  // ---- Publishing (under "api-prefix" through innerHttp) ----
  // The route behind the JSON route adapter and the check chain.
  void publishRoute(std::string_view route, std::string_view checks, RouteHandler handler);
  // The route behind the JSON route adapter alone.
  void publishPlainRoute(std::string_view route, PlainHandler handler);
  // The publisher itself (raw upload routes); null before the first
  // configuration.
  plgnet::InnerHttpPtr innerHttp() const;

  // ---- Route families, in publishing order ----
  void ReloadSsoConf();     // "sso/status", "sso/login", "sso/ticket/valid"
  void apiSpecial();        // configuration lists
  void networkApiAction();  // stations, imports and exports, coordinate log
  void apiAction();         // baselines, ENU statistics, VRS services
  void UserApiAction();     // "sys/user/config", "sys/user/loginout", "sys/user/info"

 private:
  std::shared_ptr<PlgZolWebs> self();
  static WebsSettingsPtr ParseSettings(const wrapper::SuperValue& conf);
  // Loads the station cache at configuration; after a failure the retry
  // job loads it again until a load succeeds.
  void innerWork();
  // One load of the station cache on a handle of its own; answers its
  // error.
  rt::Error LoadStationCache();
  void RetryStationCache();
  std::string CacheRetryKey() const { return PlugId() + "-stacache"; }
  // The chain for one request (check_chain.cpp).
  void runChain(prjhttputils::HttpRec& rec, const CheckMarks& marks, const RouteHandler& handler);
  void writeOpLog(prjhttputils::HttpRec& rec, dbutils::DBHelper& h);

  // ---- Sign-on (sso_routes.cpp) ----
  void onHttpSsoStatus(prjhttputils::HttpRec& rec);
  void onHttpSsoLogin(prjhttputils::HttpRec& rec);
  void onHttpSsoTicketValid(prjhttputils::HttpRec& rec);
  struct TokenText {
    std::string token;
    rt::Error err;
  };
  // The first cookie named by "sso.appid"; an error when that is empty or
  // no such cookie came.
  static TokenText getToken(const gohttp::Request& r, const WebsSettings& s);
  struct UserResult {
    std::shared_ptr<WebUser> user;
    rt::Error err;
  };
  UserResult getUserFromToken(const std::string& token, const WebsSettings& s);

  // ---- User routes (user_routes.cpp) ----
  void onHttpWuzUserConfig(prjhttputils::HttpRec& rec, dbutils::DBHelper& h);
  void onHttpWuzUserLoginOut(prjhttputils::HttpRec& rec, dbutils::DBHelper& h);
  void onHttpWuzUserInfo(prjhttputils::HttpRec& rec, dbutils::DBHelper& h);

  // ---- Station routes (station_routes.cpp) ----
  void OnHttpStationAdd(prjhttputils::HttpRec& rec, dbutils::DBHelper& h);
  void OnHttpStationUpdate(prjhttputils::HttpRec& rec, dbutils::DBHelper& h);
  void OnHttpStationDelete(prjhttputils::HttpRec& rec, dbutils::DBHelper& h);
  void OnHttpStationList(prjhttputils::HttpRec& rec, dbutils::DBHelper& h);

  // ---- Front-end configuration lists (conf_lists.cpp) ----
  // Sets one key of the configuration answer.
  using ConfSetter = std::function<void(std::string_view key, const wrapper::SuperValue& v)>;
  // The active entries of `cors_websconf` (JSON entries that do not parse
  // are left out and logged); the query's error.
  rt::Error GetFixedConf(dbutils::DBHelper& h, ConfSetter set);
  // The active modules, those of type "cors", and the distinct station
  // labels; the first query error, with nothing set.
  rt::Error GetDynamicConf(dbutils::DBHelper& h, ConfSetter set);
  void onHttpDataCenterConf(prjhttputils::HttpRec& rec, dbutils::DBHelper& h);
  void onHttpAlgModuleList(prjhttputils::HttpRec& rec, dbutils::DBHelper& h);

  // ---- VRS modules (vrs_routes.cpp) ----
  // One page of `cors_algmodule` whose name and type begin with the texts
  // (bound with "%" appended: NULL never matches) and the count of all
  // matching rows; values as texts, a NULL region as "".
  RowsResult GetVrsService(dbutils::DBHelper& h, const std::string& name,
                           const std::string& algtype, int64_t page, int64_t pagesize);
  void onHttpVrsServiceList(prjhttputils::HttpRec& rec, dbutils::DBHelper& h);
  void onHttpVrsServiceAdd(prjhttputils::HttpRec& rec, dbutils::DBHelper& h);
  void onHttpVrsServiceUpdata(prjhttputils::HttpRec& rec, dbutils::DBHelper& h);
  void onHttpVrsServiceDel(prjhttputils::HttpRec& rec, dbutils::DBHelper& h);
  // ---- Baselines (baseline_routes.cpp) ----
  // The line service's list of one module, each element completed with the
  // positions of its known base and rover stations (0 when unknown) and
  // "vrsid"; the fetch error.
  prjhttpclt::TreeResult GetBaseline(const std::string& tmpl, const std::string& sys,
                                     const std::string& vrsid);
  // The day rows of the modules on the page after the site and label
  // filters, and the number of rows that passed them; "查询失败:[%s]".
  RowsResult GetBaselineSta2(dbutils::DBHelper& h, const std::vector<std::string>& codes,
                             const std::string& site, const std::string& day,
                             const std::string& label, int64_t page, int64_t pagesize);
  // The monitor records of the segments of the day rows (a row whose
  // segment query fails gives none).
  wrapper::SuperValue GetBaselineMonitor(dbutils::DBHelper& h, const wrapper::SuperValue& rows,
                                         const std::string& sys);
  // One monitor record of a segment document.
  static wrapper::SuperValue GetBaselineMonitorData(const wrapper::SuperValue& seg,
                                                    const std::string& sys);
  void onHttpBaseline(prjhttputils::HttpRec& rec, dbutils::DBHelper& h);
  void onHttpBaselineDetail(prjhttputils::HttpRec& rec, dbutils::DBHelper& h);
  void onHttpBaselineMonitor(prjhttputils::HttpRec& rec, dbutils::DBHelper& h);
  // The cached row of a known station; none for an unknown one (the lookup
  // adds an empty entry).
  wrapper::SuperValue knownStation(const std::string& id);
  bool corsModuleCodes(prjhttputils::HttpRec& rec, dbutils::DBHelper& h,
                       std::vector<std::string>& codes);

  // ---- ENU statistics (enu_routes.cpp) ----
  // The page of the statistics template (placeholders filled with the
  // service's own texts) and the count of all matching rows;
  // "查询失败:[%s]" on a query error.
  RowsResult GetBaseEnuSta(dbutils::DBHelper& h, std::string_view tmpl, std::string_view fields,
                           const std::string& day, double e, double n, double u, int64_t page,
                           int64_t pagesize);
  // One analysis record of a QuestDB row (columns found by name, else 0).
  static wrapper::SuperValue EnuAnalysisRecord(const wrapper::SuperValue& row,
                                               const std::map<std::string, int64_t>& cols);
  void onHttpBaseEnuStatistics(prjhttputils::HttpRec& rec, dbutils::DBHelper& h);
  void onHttpBaseEnuStatisticsExport(prjhttputils::HttpRec& rec, dbutils::DBHelper& h);
  void onHttpBaseEnuAnalysis(prjhttputils::HttpRec& rec, dbutils::DBHelper& h);

  // The parts of apiAction: the baseline routes, then the ENU statistics
  // routes (the VRS routes follow them).
  void publishBaselineRoutes();
  void publishEnuRoutes();

  // ---- Module assignment, coordinate log, area (module_area_routes.cpp) ----
  void onStationBatchUpdateAlgMode(prjhttputils::HttpRec& rec, dbutils::DBHelper& h);
  void onHttpStationXYZLogList(prjhttputils::HttpRec& rec, dbutils::DBHelper& h);
  void onHttpGetStationByArea(prjhttputils::HttpRec& rec, dbutils::DBHelper& h);

  // ---- Station spreadsheets (station_sheets.cpp) ----
  void onStationInfoExport(prjhttputils::HttpRec& rec, dbutils::DBHelper& h);
  void onStationXYZExport(prjhttputils::HttpRec& rec, dbutils::DBHelper& h);
  void onStationInfoImport(gohttp::ResponseWriter& w, gohttp::Request& r);
  void onStationXYZImport(gohttp::ResponseWriter& w, gohttp::Request& r);
  // The raw upload route of an import under "api-prefix".
  void publishUploadRoute(std::string_view route,
                          void (PlgZolWebs::*handler)(gohttp::ResponseWriter&, gohttp::Request&));

  const Options options_;
  plgbase::PlgMsgList msgs_;

  std::mutex confMu_;               // serialises ReloadConf and Close
  bool configured_ = false;         // guarded by confMu_
  bool cacheRetry_ = false;         // station cache retries pending; guarded by confMu_
  mutable std::mutex refsMu_;       // guards algs_ and innerHttp_
  plgbase::InnerExPtr algs_;        // made at the first configuration, then kept
  plgnet::InnerHttpPtr innerHttp_;  // made at the first configuration, then kept

  mutable std::mutex settingsMu_;  // guards settings_
  WebsSettingsPtr settings_;       // never null

  StationCache siteMap_;
  WebUsers lstUser_;
  SignOnTable ticketlst_;
};

// The creator registered under "plgs.zol.cors.webs": an unconfigured
// plug-in; a text first argument becomes its identifier. Never fails.
factory::CreateResult CreatePlgZolWebsFunc(const rt::Args& args);

}  // namespace webs
