/*
 * Applies a configuration by copying the current settings snapshot, editing the copy and
 * publishing it whole, then moves the HTTP routes and reloads named resources under the new
 * values. Readers take a snapshot through Settings() and keep it for their whole operation. A
 * resource file that fails or yields nothing arms one delayed download, which registers what it
 * fetched. Release marks the plug-in released before it removes resources, so a download that
 * finishes late finds the mark and registers nothing. Where both are held, resMu_ is taken before
 * mu_.
 */
#include "plg/plgdb/db_base.h"

#include "MyProj/PrjDBUtils/conf_loader.h"
#include "MyProj/PrjHttpUtils/json2table.h"
#include "MyProj/PrjHttpUtils/resp_helper.h"
#include "goutils/utils/default_logger.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/time_wheel.h"
#include "goutils/utils/timefn.h"
#include "plg/plgbase/plg_msg_list.h"
#include "plg/plgdb/db_block.h"

namespace plgdb {

namespace {

constexpr int32_t kWarnListMax = 1024;
constexpr int64_t kDefaultMaxRows = 3000;

// Exact matches only: "True" or " 1" counts as false, so any other text, also an empty one, turns
// the option off.
bool TrueText(std::string_view s) {
  return s == "true" || s == "TRUE" || s == "1" || s == "YES" || s == "yes" || s == "是";
}

}  // namespace

// Starts with an empty snapshot, so Settings() has an object to return before the first
// configuration.
PlgDBBase::PlgDBBase(std::string id)
    : PlgBase(std::move(id)), settings_(std::make_shared<const DBBaseSettings>()) {}

PlgDBBase::~PlgDBBase() = default;

// Needs a shared_ptr to own the object already; calling it from the constructor throws
// std::bad_weak_ptr.
std::shared_ptr<PlgDBBase> PlgDBBase::SelfPtr() {
  return std::static_pointer_cast<PlgDBBase>(shared_from_this());
}

// The lock covers only the pointer copy. The returned snapshot stays valid after a later
// configuration replaces it; call once per operation, as two calls may return different settings.
std::shared_ptr<const DBBaseSettings> PlgDBBase::Settings() const {
  std::lock_guard<std::mutex> lock(settingsMu_);
  return settings_;
}

void PlgDBBase::PublishSettings(std::shared_ptr<const DBBaseSettings> s) {
  std::lock_guard<std::mutex> lock(settingsMu_);
  settings_ = std::move(s);
}

std::shared_ptr<utils::SyncCycleList> PlgDBBase::Warnlst() const {
  std::lock_guard<std::mutex> lock(mu_);
  return warnlst_;
}

// Before the first configuration there is no list and the text is dropped.
void PlgDBBase::PushWarnText(const std::string& text) {
  if (auto list = Warnlst()) list->Push("[" + utils::NowString() + "]" + text);
}

// ---- Configuration -----------------------------------------------------------

rt::Error PlgDBBase::ReloadConf(const wrapper::SuperValue& conf) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Made once, ahead of the hooks so they can already push warnings, and kept by later
    // configurations with its messages.
    if (!warnlst_) warnlst_ = std::make_shared<utils::SyncCycleList>(kWarnListMax);
  }
  if (OnFirstRunFunc && !firstRunFlag_) {
    // Set before the call, so a hook that configures again does not run twice.
    firstRunFlag_ = true;
    OnFirstRunFunc();
  }
  if (OnBeforeReloadConfFunc) OnBeforeReloadConfFunc(conf);
  const std::shared_ptr<const DBBaseSettings> old = Settings();
  // Starting from a copy of the old values is what lets an absent key keep its current setting.
  auto next = std::make_shared<DBBaseSettings>(*old);

  const wrapper::SuperValue ds = conf.ValueByName("datasource");
  if (ds.IsObject() || ds.IsArray()) prjdbutils::LoadDataSourceConfig(ds);

  conf.CheckExistsStrFunc("default-datasource",
                          [&](const std::string& v) { next->default_datasourceid = v; });
  conf.CheckExistsStrFunc("default-datasourceid",
                          [&](const std::string& v) { next->default_datasourceid = v; });
  if (conf.Exists("dbblock-max")) {
    const int64_t n = conf.AsInt64("dbblock-max", 0);
    if (rt::Error err = ResetDBBlockCounter(n)) {
      // A refused count is only logged; the remaining keys are still applied.
      utils::CurrILogger()->WarnTypef(PlugId(), "dbblock-max:%s", err.Message());
    }
  }
  if (conf.Exists("trace-debug")) next->trace_debug = conf.AsInt64("trace-debug", 0);
  // With "api-dbhandler" "/a/" and "api-prefix" "/b/" the result is "/b/"; with neither key the
  // old prefix stays. An empty text is accepted and later withdraws the routes.
  std::string prefix = old->api_dbhandler;
  conf.CheckExistsStrFunc("api-dbhandler", [&](const std::string& v) { prefix = v; });
  conf.CheckExistsStrFunc("api-prefix", [&](const std::string& v) { prefix = v; });
  next->api_dbhandler = prefix;
  conf.CheckStrFunc("dbup_task_key", [&](const std::string& v) { next->dbup_task_key = v; });
  conf.CheckStrFunc("db-res-file", [&](const std::string& v) { next->dbres_file = v; });
  conf.CheckStrFunc("db-res-url", [&](const std::string& v) { next->dbres_url = v; });
  conf.CheckStrFunc("db-res-prefix", [&](const std::string& v) { next->dbres_prefix = v; });
  conf.CheckExistsStrFunc("http-allow-cross-access", [&](const std::string& v) {
    next->http_allow_cross_access = TrueText(v);
  });
  // Applying the same configuration twice does not read the file again, and neither does a change
  // of "db-res-url" alone.
  const bool reload_res =
      next->dbres_file != old->dbres_file || next->dbres_prefix != old->dbres_prefix;

  // Must come before the route change and ReloadDBRes: the latter reads file and prefix from
  // Settings(), and a request on a new route should see the new values.
  PublishSettings(next);
  ChangeApiPrefix(old->api_dbhandler, next->api_dbhandler);

  if (reload_res) {
    // Scoped to the clean-up, because ReloadDBRes locks resMu_ itself and std::mutex is not
    // recursive.
    std::lock_guard<std::mutex> lock(resMu_);
    prjhttpserv::DBResCleanEx(prjhttpserv::kResFromFile, PlugId());
  }
  if (reload_res) ReloadDBRes();
  const wrapper::SuperValue inline_res = conf.ValueByName("dbres");
  if (inline_res.IsObject() || inline_res.IsArray()) {
    std::lock_guard<std::mutex> lock(resMu_);
    prjhttpserv::RegisterDBResListEx(next->dbres_prefix, inline_res, prjhttpserv::kResFromConfig,
                                     PlugId());
  }
  if (OnReloadConfFunc) OnReloadConfFunc(conf);
  // Runs after the hook, so a positive limit set there survives; 0 or less becomes 3000.
  if (DefaultMaxPackageRowCount.load() <= 0) DefaultMaxPackageRowCount.store(kDefaultMaxRows);
  return {};
}

utils::ValueResult PlgDBBase::OnObjectNotify(const rt::Any& sender, int code, const rt::Any& data) {
  if (code == utils::kObjectNotifyConfigure) {
    wrapper::SuperValue conf = wrapper::SuperValue::FromAny(data);
    // The current settings stay untouched in this case.
    if (conf.IsNil()) return {rt::Any(), rt::Error::New("非法的JSON配置")};
    return {rt::Any(), ReloadConf(conf)};
  }
  if (code == utils::kObjectNotifyRelease) Release();
  return {};
}

void PlgDBBase::Release() {
  if (OnReleaseFunc) OnReleaseFunc();
  CancelURLReload();
  const std::string prefix = GetApiPrefix();
  plgnet::RouteSetPtr routes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set before the clean-up under resMu_. RegisterDBResItem and the URL reload test this flag
    // while holding resMu_, so they either register before the clean-up, which removes the entry,
    // or see the flag and stop.
    released_ = true;
    routes = routes_;
    resHandler_ = nullptr;
    reloadHandler_ = nullptr;
  }
  if (routes) routes->WithdrawAll();
  if (!prefix.empty() && OnUnRegisterDBHandlerApiFunc) OnUnRegisterDBHandlerApiFunc(prefix);
  {
    std::lock_guard<std::mutex> lock(resMu_);
    prjhttpserv::DBResClean(PlugId());
  }
  (void)PlgBase::Close();
}

// ---- Resources ---------------------------------------------------------------

wrapper::SuperValue PlgDBBase::GetDBResConf(std::string_view id) const {
  return prjhttpserv::GetDBRes(Settings()->dbres_prefix + std::string(id));
}

std::unique_ptr<prjdbutils::DAOHelper> PlgDBBase::NewDAOHelper(std::string_view datasource) const {
  std::string ds(datasource);
  if (ds.empty()) ds = Settings()->default_datasourceid;
  auto dao = prjdbutils::NewDAOHelper(ds);
  dao->QueryPackLowerFieldName = true;
  return dao;
}

// Unlike NewDAOHelper, leaves the field-name option as the library set it.
std::unique_ptr<prjdbutils::DAOHelper> PlgDBBase::NewDAOHelperEx(std::string_view datasource,
                                                                 std::string_view dbname) const {
  std::string ds(datasource);
  if (ds.empty()) ds = Settings()->default_datasourceid;
  return prjdbutils::NewDAOHelperEx(ds, dbname);
}

std::unique_ptr<prjdbutils::DAOHelper> PlgDBBase::DoNewDAOHelper(const std::string& datasource,
                                                                 const std::string& dbname,
                                                                 const rt::Args& args) const {
  // The hook gets the datasource as passed, possibly empty; the default is filled in only by the
  // two fallbacks.
  if (OnNewDAOHelperFunc) return OnNewDAOHelperFunc(datasource, dbname, args);
  if (!dbname.empty()) return NewDAOHelperEx(datasource, dbname);
  return NewDAOHelper(datasource);
}

void PlgDBBase::RegisterDBResItem(std::string_view id, const wrapper::SuperValue& res) {
  if (!res.IsObject()) {
    utils::CurrILogger()->WarnTypef(PlugId(), "[%s]资源配置非法", std::string(id));
    return;
  }
  std::lock_guard<std::mutex> lock(resMu_);
  {
    std::lock_guard<std::mutex> rlock(mu_);
    if (released_) return;
  }
  prjhttpserv::RegisterDBResEx(Settings()->dbres_prefix + std::string(id), res,
                               prjhttpserv::kResFromConfig, PlugId());
}

ResLoadResult PlgDBBase::ReloadDBRes() {
  const std::shared_ptr<const DBBaseSettings> s = Settings();
  ResLoadResult r;
  {
    std::lock_guard<std::mutex> lock(resMu_);
    r = prjhttpserv::RegisterDBResFromFile(s->dbres_prefix, s->dbres_file,
                                           prjhttpserv::kResFromFile, PlugId());
  }
  // The caller gets the file load's result, not that of the download, which runs later.
  if (r.err || r.n == 0) ScheduleURLReload();
  return r;
}

ResLoadResult PlgDBBase::ReloadDBResFromURL() {
  const std::shared_ptr<const DBBaseSettings> s = Settings();
  // Downloads without holding resMu_, so a slow transfer does not block other registrations or
  // release.
  if (rt::Error err = prjhttpserv::DownResFromServ(s->dbres_url, s->dbres_file)) return {0, err};
  std::lock_guard<std::mutex> lock(resMu_);
  {
    std::lock_guard<std::mutex> rlock(mu_);
    if (released_) return {0, rt::Errorf("[%s]已经释放", PlugId())};
  }
  return prjhttpserv::RegisterDBResFromFile(s->dbres_prefix, s->dbres_file,
                                            prjhttpserv::kResFromFile, PlugId());
}

void PlgDBBase::ScheduleURLReload() {
  // A weak pointer, so the pending timer does not keep the plug-in alive.
  std::weak_ptr<PlgDBBase> weak = SelfPtr();
  const std::string id = PlugId();
  // Called before mu_ is taken, since it locks mu_ itself.
  CancelURLReload();
  std::lock_guard<std::mutex> lock(mu_);
  if (released_) return;
  // The handle is stored under mu_, which the callback also needs before it clears the handle; a
  // timer firing at once therefore cannot have its 0 overwritten by a stale handle.
  reloadTimer_ =
      utils::AfterExecute(rt::Any("plgdb.res.reload:" + id), Options.res_reload_delay, [weak, id] {
        auto self = weak.lock();
        if (!self || self->IsRelease()) return;
        {
          std::lock_guard<std::mutex> l(self->mu_);
          self->reloadTimer_ = 0;
        }
        // One attempt per schedule: a failure is logged and does not arm the timer again.
        auto [n, err] = self->ReloadDBResFromURL();
        if (err) {
          utils::CurrILogger()->WarnTypef(id, "加载资源异常:%s", err.Message());
        } else {
          utils::CurrILogger()->InfoTypef(id, "加载资源成功[%d]", n);
        }
      });
}

void PlgDBBase::CancelURLReload() {
  uint32_t handle = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Swapping under the lock hands the handle to one caller only, and the removal then runs
    // without mu_.
    std::swap(handle, reloadTimer_);
  }
  if (handle != 0) utils::DefaultTimeWheel().RemoveByHandle(handle);
}

// ---- Status page -------------------------------------------------------------

void PlgDBBase::WriteStatusPage(prjhttputils::HttpRec& rec) {
  if (rec.RespW == nullptr) return;
  const int64_t type = rec.QryAsInt("type", 0);
  const std::shared_ptr<const DBBaseSettings> s = Settings();
  switch (type) {
    case 99: {
      wrapper::SuperValue status = wrapper::NewSVObjectCache(false);
      status.SetKeyValues("allow-cross", s->http_allow_cross_access, "default-datasource",
                          s->default_datasourceid, "api-prefix", s->api_dbhandler);
      // The queue's state appears under the task key itself, and only when updates are queued.
      if (!s->dbup_task_key.empty()) {
        status.SetKeyValue(s->dbup_task_key,
                           utils::DefaultWorkers().GroupSimpleStatus(rt::Any(s->dbup_task_key)));
      }
      prjhttputils::JSON2TableRec(*rec.RespW, "", status.AsJSONBytes(true));
      return;
    }
    case 1:
      rec.ResponseText(DBBlockStatusText());
      return;
    case 2:
      if (auto list = Warnlst()) {
        prjhttputils::ResponseCycleList(*rec.RespW, *list, rec.QryAsString("searchval", ""),
                                        rec.QryAsInt("n", 0));
      } else {
        prjhttputils::ResponseBodyHtml(*rec.RespW, "");
      }
      return;
    // Also reached without a "type", which reads as 0.
    default:
      prjhttputils::ResponseBodyHtml(
          *rec.RespW, plgbase::StatusLinkPage({{"status?type=99", "status"},
                                               {"status?type=1", "dbblock-status"},
                                               {"status?type=2&n=100&searchval=", "warnlist"}}));
      return;
  }
}

plgnet::HttpOpResult PlgDBBase::OnHttpStatus(const plgnet::PlgHttpRecPtr& rec) {
  WriteStatusPage(*rec);
  return {};
}

plgnet::HttpOpResult PlgDBBase::OnHttpDo(const plgnet::PlgHttpRecPtr& rec) {
  ActionResult r = DoAction(*rec);
  return {rt::Any(), r.code, std::move(r.err)};
}

// A missing or non-text first argument gives an empty identifier, not an error. Creation through
// make_shared is what SelfPtr relies on.
factory::CreateResult CreatePlgDBBaseFunc(const rt::Args& args) {
  std::string id = !args.empty() && args[0].IsText() ? args[0].AsText() : std::string();
  return {std::make_shared<PlgDBBase>(std::move(id)), {}};
}

}  // namespace plgdb
