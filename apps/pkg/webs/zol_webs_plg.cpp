/*
 * Runs the life cycle of the web service plug-in: configuration, route publishing, the station
 * cache and closing. ReloadConf puts the new settings in place, lets the route families register
 * their handlers through publishRoute and publishPlainRoute, and ends in innerWork, which loads
 * the cache. A failed load leaves a periodic job that posts RetryStationCache to the worker pool
 * until one succeeds. ReloadConf, Close and the retry all take confMu_, so none of them overlaps
 * another; settingsMu_ and refsMu_ are held just long enough to copy or replace a pointer or to
 * create the references.
 */
#include "apps/pkg/webs/zol_webs_plg.h"

#include <utility>
#include <vector>

#include "apps/pkg/cors_tool/fetch.h"
#include "dedure/gotask/patrol_task.h"
#include "dedure/timeconv.h"
#include "goutils/gohttp/comm.h"
#include "goutils/utils/multi_group_task.h"
#include "rt/fmt.h"
#include "rt/sync.h"

namespace webs {

namespace {

// The station rows of a cache reload (stations in every state).
constexpr char kStationCacheSQL[] =
    "SELECT fid,fstationid,fposilng,fposilat,fposiheight,flabel,falgmodulelabel FROM `cors_stalst`";

constexpr int8_t kCacheWarnLvl = 2;

bool IsEmptyConf(const wrapper::SuperValue& conf) { return !conf || conf.Val() == nullptr; }

}  // namespace

PlgZolWebs::PlgZolWebs(std::string id, Options options)
    : PlgBase(std::move(id)),
      options_(options),
      msgs_(*this, /*level_variant=*/true),
      settings_(std::make_shared<const WebsSettings>()),
      ticketlst_(options.max_pending_sign_ons) {}

// Needs a shared_ptr that already owns the plug-in, so it cannot be used from the constructor.
std::shared_ptr<PlgZolWebs> PlgZolWebs::self() {
  return std::static_pointer_cast<PlgZolWebs>(shared_from_this());
}

WebsSettingsPtr PlgZolWebs::Settings() const {
  // The copied pointer keeps its record alive for the caller even if a new configuration replaces
  // it meanwhile.
  std::lock_guard<std::mutex> lock(settingsMu_);
  return settings_;
}

plgnet::InnerHttpPtr PlgZolWebs::innerHttp() const {
  std::lock_guard<std::mutex> lock(refsMu_);
  return innerHttp_;
}

// Starts from a fresh record, so a key missing from the new configuration falls back to its
// default here and does not keep its earlier value.
WebsSettingsPtr PlgZolWebs::ParseSettings(const wrapper::SuperValue& conf) {
  auto s = std::make_shared<WebsSettings>();
  s->datasourceIdHost = conf.StringByName("datasource-id-host", "");
  s->datasourceIdLog = conf.StringByName("datasource-id-log", "");
  s->lineUrl = conf.StringByName("line-url", "");
  s->lineDetailUrl = conf.StringByName("line-detail-url", "");
  s->lineTableName = conf.StringByName("line-table-name", "");
  s->lineTableNum = conf.AsInt64("line-table-num", 5);
  s->questdbOutput = conf.StringByName("questdb-output", "");
  s->enuTableName = conf.StringByName("enu-table-name", "");
  s->ssoUrl = conf.StringByName("ssoUrl", "");
  s->tokenKey = conf.StringByName("token-key", "");
  s->sso.appid = conf.StringByPath("sso.appid", "");
  s->sso.ConfigAPrefixWebUI(conf.StringByPath("sso.aApiPrefixWebUI", ""));
  s->sso.ConfigSApiPrefixUrlWebUI(conf.StringByPath("sso.sApiPrefixWebUI", ""));
  s->sso.ConfigSApiPrefixSDK(conf.StringByPath("sso.sApiPrefixSDK", ""));
  return s;
}

rt::Error PlgZolWebs::ReloadConf(const wrapper::SuperValue& conf) {
  if (IsEmptyConf(conf)) return {};
  std::lock_guard<std::mutex> cfg(confMu_);
  plgbase::InnerExPtr algs;
  plgnet::InnerHttpPtr http;
  {
    // The lock ends with this block because the route families below reach innerHttp(), which
    // takes refsMu_ again; holding it through them would deadlock.
    std::lock_guard<std::mutex> lock(refsMu_);
    if (!configured_) {
      configured_ = true;
      // Made here and not in the constructor, as shared_from_this() needs an owner.
      innerHttp_ = plgnet::NewInnerHttp(shared_from_this(), msgs_);
      algs_ = plgbase::NewInnerEx();
    }
    algs = algs_;
    http = innerHttp_;
  }
  msgs_.MakeList();  // made once, with the display level 2
  (void)algs->ReloadConf(conf.Find("algs"));
  (void)http->ReloadConf(conf);
  msgs_.ReadMsgShowLvl(conf);
  WebsSettingsPtr next = ParseSettings(conf);
  {
    std::lock_guard<std::mutex> lock(settingsMu_);
    // After the swap next holds the old record, so if this was its last reference it is destroyed
    // after settingsMu_ is released.
    settings_.swap(next);
  }
  // Everything from here on relies on the settings just stored: a request on a new route reads
  // them, and innerWork opens the database they name.
  ReloadSsoConf();
  apiSpecial();
  networkApiAction();
  apiAction();
  UserApiAction();
  innerWork();
  return {};
}

rt::Error PlgZolWebs::Close() {
  // Waits for a configuration or cache retry in progress. A retry still queued runs later, finds
  // the plug-in released and does nothing.
  std::lock_guard<std::mutex> cfg(confMu_);
  (void)gotask::DefaultPatrolTask().DelTask(rt::Any(CacheRetryKey()));
  cacheRetry_ = false;
  (void)PlgBase::Close();
  // Comes after the base is closed, so a request arriving before its route is withdrawn already
  // sees the release flag and gets a 404. There is no publisher if the plug-in was never
  // configured.
  if (plgnet::InnerHttpPtr http = innerHttp()) http->Release();
  return {};
}

void PlgZolWebs::publishRoute(std::string_view route, std::string_view checks,
                              RouteHandler handler) {
  // Without a publisher, before the first configuration, the route is dropped silently.
  if (plgnet::InnerHttpPtr http = innerHttp()) {
    http->CheckRegisterJSONApi(route, HttpChecks(std::move(handler), checks));
  }
}

void PlgZolWebs::publishPlainRoute(std::string_view route, PlainHandler handler) {
  plgnet::InnerHttpPtr http = innerHttp();
  if (!http) return;
  // The plug-in owns the publisher, which keeps this function; a strong pointer here would close a
  // cycle and the plug-in would never be freed.
  std::weak_ptr<PlgZolWebs> weak = self();
  http->CheckRegisterJSONApi(
      route, [weak, handler = std::move(handler)](const prjhttputils::HttpRecPtr& rec) {
        // The locked pointer keeps the plug-in alive until the handler returns.
        auto plug = weak.lock();
        if (!plug || plug->IsRelease()) {
          if (rec->RespW && rec->ReqR) gohttp::NotFound(*rec->RespW, *rec->ReqR);
          return;
        }
        handler(*plug, *rec);
      });
}

std::shared_ptr<algs::AlgsStationHelper> PlgZolWebs::AlgsHelper() const {
  plgbase::InnerExPtr ref;
  {
    std::lock_guard<std::mutex> lock(refsMu_);
    // Copied under the lock and resolved after it, so the plug-in lookup does not hold up other
    // users of refsMu_.
    ref = algs_;
  }
  if (!ref) return nullptr;
  return std::dynamic_pointer_cast<algs::AlgsStationHelper>(ref->checkGetPlug());
}

// ---- Station cache ----

std::shared_ptr<InfoRec> PlgZolWebs::CheckGetInfo(const std::string& key,
                                                  const InfoLoader& loader) {
  return siteMap_.CheckGetInfo(key, loader);
}

rt::Error PlgZolWebs::GetBaselineStaInfo(dbutils::DBHelper& h) {
  // Held from the query to ApplyRows, so a slower reload cannot overwrite the cache with rows
  // older than those of a later one.
  auto reload = siteMap_.ReloadLock();
  auto [rows, err] = cors_tool::sqlGetList(h, kStationCacheSQL);
  if (err) return rt::Errorf("查询失败:[%s]", err.Message());
  siteMap_.ApplyRows(rows, rt::Time::Now());
  return {};
}

rt::Error PlgZolWebs::LoadStationCache() {
  dbutils::DBHelper h = dbutils::NewDBHelperEx(Settings()->datasourceIdHost);
  // Closes the handle on success and failure alike.
  auto release = rt::MakeScopeGuard([&h] { (void)h.Close(); });
  return GetBaselineStaInfo(h);
}

// Runs with confMu_ held by ReloadConf. The job of the previous configuration is removed first, so
// a new failure leaves one retry job and a success leaves none.
void PlgZolWebs::innerWork() {
  gotask::PatrolTask& patrol = gotask::DefaultPatrolTask();
  (void)patrol.DelTask(rt::Any(CacheRetryKey()));
  cacheRetry_ = false;
  rt::Error err = LoadStationCache();
  if (!err) return;
  LogWarnMessage(kCacheWarnLvl, "subconf:%v", err.Message());
  // The database may be away only for now (missing at start): load again
  // until it answers.
  std::weak_ptr<PlgZolWebs> weak = self();
  // Copied into the job because the job may outlive the plug-in and could not ask it for the key
  // then.
  const std::string key = CacheRetryKey();
  cacheRetry_ = true;
  (void)patrol.AddTask(rt::Any(key), options_.cache_retry,
                       [weak, key](const rt::Any&, const rt::Args&) {
                         (void)utils::DefaultWorkers().PostTaskFunc(rt::Any(key), [weak] {
                           // The tick only queues this work, so a slow database occupies a worker
                           // and not the patrol task.
                           if (auto plug = weak.lock()) plug->RetryStationCache();
                         });
                       });
}

// LoadStationCache answers an error, which is true on failure: the function then returns with the
// job in place, and the next tick tries again. Only a successful load reaches the lines that end
// the retries.
void PlgZolWebs::RetryStationCache() {
  std::lock_guard<std::mutex> cfg(confMu_);
  // Ticks may have queued several tries before the first one that succeeds
  // ends the retries: those after it have nothing left to do.
  if (IsRelease() || !cacheRetry_ || LoadStationCache()) return;
  cacheRetry_ = false;
  (void)gotask::DefaultPatrolTask().DelTask(rt::Any(CacheRetryKey()));
  LogInfoMessage(kCacheWarnLvl, "station cache loaded");
}

// ---- Status ----

rt::Any PlgZolWebs::DoStatusRequestRequest(const rt::Args& args) {
  plgbase::StatusHooks hooks;
  hooks.list_link = true;
  hooks.status = [this](const wrapper::SuperValue& reply) {
    // One snapshot serves both identifiers, so they come from the same configuration.
    WebsSettingsPtr s = Settings();
    reply.SetKeyInt("msgShowLvl", msgs_.MsgShowLvl());
    reply.SetKeyString("datasourceIdHost", s->datasourceIdHost);
    reply.SetKeyString("datasourceIdLog", s->datasourceIdLog);
  };
  hooks.other = [this](int64_t type, const wrapper::SuperValue& query) -> std::optional<rt::Any> {
    // Other types go back to StatusRequest, which answers them itself.
    if (type != 1) return std::nullopt;
    std::vector<std::shared_ptr<InfoRec>> recs =
        siteMap_.List(query.StringByName("fid", ""), query.AsInt64("n", 0));
    wrapper::SuperValue list = wrapper::NewSVArrayCache(true);
    int64_t tid = 0;
    for (const auto& rec : recs) {
      // Cell, data and reload time are read from one snapshot, so a reload running meanwhile
      // cannot mix old and new values in a row.
      std::shared_ptr<const InfoSnap> snap = rec->Snapshot();
      list.AppendObject().SetKeyValues("tid", ++tid, "Fid", rec->Fid, "Cellid", snap->Cellid,
                                       "Data", snap->Data.String(), "LastReloadT",
                                       dedure::DateTimeString(snap->LastReloadT.Local()));
    }
    return list.AsAny();
  };
  return plgbase::StatusRequest(msgs_, args, hooks);
}

factory::CreateResult CreatePlgZolWebsFunc(const rt::Args& args) {
  // The emptiness test must come first, as args[0] exists only when an argument was given; without
  // a text argument the identifier is empty.
  std::string id = !args.empty() && args[0].IsText() ? args[0].AsText() : std::string();
  return {std::make_shared<PlgZolWebs>(std::move(id)), {}};
}

}  // namespace webs
