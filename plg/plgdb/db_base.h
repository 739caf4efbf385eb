// PlgDBBase ("db.base"): the generic database API plug-in. From its
// configuration it registers datasources and names a default one, sets the
// process-wide database block counter ("dbblock-max"), loads named DB
// resources (JSON definitions of queries, updates and statements) into the
// process-wide resource registry, and serves them over HTTP under its API
// prefix P:
//
//   P + resource + "/list" | "/get" | "/update" | "/exupdate" |
//       "/batchupdate" | "/add" | "/del" | "/exec"     the resource route
//   P + "sys/res/reload"                              download and reload
//
// Configuration keys ("present": read whenever the key exists, also empty;
// "non-empty": read only when its text is not empty; absent keys keep the
// current value):
//   "datasource"               array or object of datasource items, loaded as
//                              they stand (no placeholders, a text loads
//                              nothing)
//   "default-datasource", "default-datasourceid"   present; the latter wins
//   "dbblock-max"              present; a new block counter of that many
//                              slots (below 1: refused with a warning)
//   "trace-debug"              present; 1 traces every request into the
//                              message list (secrets masked)
//   "api-dbhandler", "api-prefix"   present; P, the latter wins; a P ending
//                              in "/" serves every path below it
//   "dbup_task_key"            non-empty; changing actions run one at a time
//                              on DefaultWorkers under this key
//   "db-res-file", "db-res-url", "db-res-prefix"   non-empty; the resource
//                              file, the URL it is downloaded from 1 s after
//                              a file load that yields nothing, and the
//                              prefix of every resource name registered
//   "http-allow-cross-access"  present; cross-origin headers on every reply
//   "dbres"                    inline resources (array or object of entries)
//
//   auto [obj, err] = factory::CreateInstance("db.base", {"db-1"});
//   std::dynamic_pointer_cast<wrapper::IReloadConf>(obj)->ReloadConf(conf);
//   ...   // the host releases it with OnObjectNotify code 1
//
// Resource entries and file documents are described in
// MyProj/PrjHttpServ/dbcomm_service.h; file resources are registered with
// type 0, inline ones with type 1, both with the plug-in identifier as group
// and names prefixed with "db-res-prefix".
//
// The function-valued members are hooks for plug-ins that embed PlgDBBase;
// this system sets none, and each is skipped when unset. They are set before
// the first configuration and not changed afterwards.
//
// The routes are published when the route table takes them; while the
// process has none they wait, with a warning in the message list and the
// log, and are published as soon as it is made, whatever the order in which
// plug-ins load.
//
// Thread safety: configuration and release run on the host's thread for the
// item; routes run on request threads and queued actions on DefaultWorkers;
// the URL reload runs on the default time wheel's executor. Settings that
// requests read are one immutable snapshot replaced per configuration
// (Settings()); the route records and the release flag are guarded by mu_.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "MyProj/PrjDBUtils/dao_helper.h"
#include "MyProj/PrjHttpServ/dbcomm_service.h"
#include "MyProj/PrjHttpUtils/http_rec.h"
#include "MyProj/wrapper/interfaces.h"
#include "dedure/factory/factory.h"
#include "goutils/gohttp/request.h"
#include "goutils/gohttp/response_writer.h"
#include "goutils/utils/capability.h"
#include "goutils/utils/sync_cycle_list.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgdb/db_request.h"
#include "plg/plgnet/plg_http_rec.h"
#include "plg/plgnet/route_set.h"
#include "rt/error.h"
#include "rt/fmt.h"
#include "rt/time.h"

namespace plgdb {

// The settings requests read, replaced as a whole by each configuration.
struct DBBaseSettings {
  std::string dbres_file;
  std::string dbres_url;
  std::string dbres_prefix;
  std::string api_dbhandler;  // P
  std::string dbup_task_key;
  std::string default_datasourceid;
  bool http_allow_cross_access = false;
  int64_t trace_debug = 0;
};

// Time seams; the defaults are the production values.
struct DBBaseOptions {
  // How long a request waits for its action on the update queue.
  rt::Duration queue_wait = 30 * rt::kSecond;
  // Delay of the URL reload after a file load that yields nothing.
  rt::Duration res_reload_delay = 1 * rt::kSecond;
};

// An action's outcome: code 0 and no error is success.
struct ActionResult {
  int64_t code = 0;
  rt::Error err;
};

// The outcome of a resource load: resources registered and the error.
using ResLoadResult = prjhttpserv::RegisterResult;

class PlgDBBase : public plgbase::PlgBase,
                  public wrapper::IReloadConf,
                  public utils::IObjectNotify,
                  public plgnet::IHttpStatus,
                  public plgnet::IHttpDo {
 public:
  using ApiFunc = std::function<void(const PlgDBRequestPtr& req)>;
  using CheckFunc = std::function<bool(const PlgDBRequestPtr& req)>;

  explicit PlgDBBase(std::string id);
  ~PlgDBBase() override;

  std::string TypeName() const override { return "*plgdb.PlgDBBase"; }

  // ---- Hooks of embedding plug-ins ----
  std::function<void(const std::string& prefix)> OnRegisterDBHandlerApiFunc;
  std::function<void(const std::string& prefix)> OnUnRegisterDBHandlerApiFunc;
  std::function<void(const wrapper::SuperValue& conf)> OnBeforeReloadConfFunc;
  std::function<void(const wrapper::SuperValue& conf)> OnReloadConfFunc;
  std::function<void()> OnReleaseFunc;
  std::function<void()> OnFirstRunFunc;
  std::function<std::unique_ptr<prjdbutils::DAOHelper>(
      const std::string& datasource, const std::string& dbname, const rt::Args& args)>
      OnNewDAOHelperFunc;
  std::function<void(PlgDBRequest& req)> OnInitialReqFunc;
  std::function<void(PlgDBRequest& req)> OnBeforeRequestFunc;
  std::function<void(PlgDBUpdateParam& param, const wrapper::SuperValue& data, int uptype)>
      OnAfterUpdateFunc;
  std::function<void(PlgDBUpdateParam& param)> OnBeforeUpdateRequestFunc;
  std::function<bool(PlgDBQryParam& param)> OnBeforeQryRequestFunc;

  // Most rows a query packs into a reply; 3000 after every configuration
  // that finds it 0 or less.
  std::atomic<int64_t> DefaultMaxPackageRowCount{0};
  // Set before the first configuration.
  DBBaseOptions Options;

  // ---- Plug-in operations ----
  // Applies the configuration (keys above). Always succeeds.
  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // Code 2 configures with a SuperValue (else the error "非法的JSON配置");
  // code 1 releases: routes withdrawn, this plug-in's resources removed,
  // a pending URL reload cancelled. Datasources and the block counter stay.
  utils::ValueResult OnObjectNotify(const rt::Any& sender, int code, const rt::Any& data) override;
  // The status page by the request's "type": 99 the settings, 1 the block
  // counter, 2 the message list ("n", "searchval"), else the link page.
  void WriteStatusPage(prjhttputils::HttpRec& rec);
  // The "do" action: runs the "$sql" of the resource "exec_resid" on
  // "datasource" in one transaction, request values bound as parameters.
  // Answers code 503 and an error for a missing "datasource" or statement
  // (the caller replies it); otherwise it has replied itself (code 0).
  ActionResult DoAction(prjhttputils::HttpRec& rec);
  // The control API's "/plug/<id>/status" and "/plug/<id>/do" (or
  // "/plug/do?id="): WriteStatusPage and DoAction.
  plgnet::HttpOpResult OnHttpStatus(const plgnet::PlgHttpRecPtr& rec) override;
  plgnet::HttpOpResult OnHttpDo(const plgnet::PlgHttpRecPtr& rec) override;

  // ---- Settings and resources ----
  std::shared_ptr<const DBBaseSettings> Settings() const;
  std::string GetApiPrefix() const { return Settings()->api_dbhandler; }
  // The resource registered under the resource prefix + id, or the null
  // handle. Read only.
  wrapper::SuperValue GetDBResConf(std::string_view id) const;
  // A data-access object on the datasource (the default one when empty):
  // connection id the datasource, lower-case columns, 20000 rows at most.
  std::unique_ptr<prjdbutils::DAOHelper> NewDAOHelper(std::string_view datasource) const;
  // The library's NewDAOHelperEx on the datasource (the default when empty).
  std::unique_ptr<prjdbutils::DAOHelper> NewDAOHelperEx(std::string_view datasource,
                                                        std::string_view dbname) const;
  // OnNewDAOHelperFunc's, else NewDAOHelperEx with a database name, else
  // NewDAOHelper.
  std::unique_ptr<prjdbutils::DAOHelper> DoNewDAOHelper(const std::string& datasource,
                                                        const std::string& dbname,
                                                        const rt::Args& args) const;
  // Registers one resource like the inline ones; without an object the
  // warning "[%s]资源配置非法".
  void RegisterDBResItem(std::string_view id, const wrapper::SuperValue& res);
  // Registers the resource file; when that fails or yields nothing, the URL
  // reload follows after Options.res_reload_delay (once; a pending one is
  // replaced).
  ResLoadResult ReloadDBRes();
  // Downloads "db-res-url" into "db-res-file" and registers it; nothing is
  // registered after release.
  ResLoadResult ReloadDBResFromURL();
  // Pushes "[" + now + "]" + the formatted text into the message list.
  template <class... T>
  void PushWarnlist(std::string_view format, T&&... args) {
    PushWarnText(rt::Sprintf(format, std::forward<T>(args)...));
  }
  void PushWarnText(const std::string& text);
  // The message list (null before the first configuration).
  std::shared_ptr<utils::SyncCycleList> Warnlst() const;

  // ---- API registration (embedding plug-ins) ----
  // Publishes the handler at the pattern under the name: nothing when the
  // name already has that pattern and the route table took it; otherwise the
  // name's old pattern is withdrawn first. An empty pattern only withdraws.
  // Without a route table the routes wait for it (plgnet::RouteSet).
  void CheckRegisterApi(const std::string& name, const std::string& pattern,
                        gohttp::HandlerPtr handler);
  void CheckRegisterApiEx(const std::string& pattern, gohttp::HandlerPtr handler);
  // P + name.
  void CheckRegisterApiURI(const std::string& name, gohttp::HandlerPtr handler);
  // P + name with a request record made per request (OnInitialReqFunc is
  // called on it first).
  void CheckRegisterApiURIEx(const std::string& name, ApiFunc fn);
  void UnRegisterAPI(const std::string& name);
  // P + name serving the resource with the action; the check function
  // decides (and replies itself when it refuses).
  void CheckRegisterDBHandler(const std::string& name, const std::string& resid,
                              const std::string& action, CheckFunc check);

  // ---- Routes (db_routes.cpp) ----
  // A record for the exchange: reply escaping by the debug level, the
  // cross-origin headers when on, the body read (an object, else an empty
  // one), the before-reply hook, the trace when "trace-debug" is 1.
  PlgDBRequestPtr NewPlgDBRequest(gohttp::ResponseWriter* w, gohttp::Request* r);
  // The resource route P.
  void OnHttpDBHandler(gohttp::ResponseWriter& w, gohttp::Request& r);
  // The reload route P + "sys/res/reload".
  void OnHttpResReloadHandler(gohttp::ResponseWriter& w, gohttp::Request& r);
  // Parses "<resource>/<action>" and runs it.
  void InnerDBHandlerEx(std::string_view path, const PlgDBRequestPtr& req);
  // Runs the action (on the update queue when there is one and the action
  // is not a query) and replies.
  void InnerDBHandler(std::string_view action, const PlgDBRequestPtr& req);
  // Runs fn on the update queue and waits; on time-out replies the
  // time-out error through the record. False when it timed out.
  bool InnerHttpDBQueue(const PlgDBRequestPtr& req, std::function<void()> fn);

  ActionResult OnHttpRequestList(const PlgDBRequestPtr& req);
  ActionResult OnHttpDBResUpdateOne(const PlgDBRequestPtr& req);
  ActionResult OnHttpDBResExUpdateOne(const PlgDBRequestPtr& req);
  ActionResult OnHttpDBResBatchUpdate(const PlgDBRequestPtr& req);
  ActionResult OnHttpDBResInsertOne(const PlgDBRequestPtr& req);
  ActionResult OnHttpDBResDelOne(const PlgDBRequestPtr& req);
  ActionResult OnHttpDBResExec(const PlgDBRequestPtr& req);

  // ---- Actions ----
  // "/exec": the statement of the resource's "$exec" (or "__resstep")
  // definition with the arguments filled in (db_exec.cpp).
  ActionResult DBResExec(PlgDBExecParam& param);
  // "/list" and "/get": the resource's "$sel" query (db_res_query.cpp).
  ActionResult DBResQryList(PlgDBQryParam& param);
  // The writes of the resource's "$update" definition (db_res_update.cpp).
  // checkReadDBRes is their shared preparation: the resource, datasource,
  // data-access object with its after-update hooks, the definition, its
  // check rules and settings into the param.
  ActionResult checkReadDBRes(PlgDBUpdateParam& param);
  // False when the request's BeforeUpdate refuses; then the plug-in's
  // OnBeforeUpdateRequestFunc is told.
  bool innerBeforeUpdate(PlgDBUpdateParam& param);
  ActionResult DBResUpdateOne(PlgDBUpdateParam& param);
  ActionResult DBResExUpdateOne(PlgDBUpdateParam& param);
  ActionResult DBResBatchUpdate(PlgDBUpdateParam& param);
  ActionResult DBResInsertOne(PlgDBUpdateParam& param);
  ActionResult DBResDelOne(PlgDBUpdateParam& param);
  // Statements always run on the caller's thread.
  void PostASyncExec() {}

  // The statement of a definition (a text, or "sql-" + driver, else "sql")
  // with the arguments filled in by the value rule, then its process
  // variables from `lookup`, in one pass (a refused fill: the error).
  static dbutils::SqlFill innerGetDBResSQL(const wrapper::SuperValue& def,
                                           const wrapper::SuperValue& args,
                                           const std::string& drivername,
                                           const ParamLookup& lookup);

 private:
  std::shared_ptr<PlgDBBase> SelfPtr();
  // The plug-in's routes, made on first use. REQUIRES: mu_ held.
  plgnet::RouteSetPtr RoutesLocked();
  void PublishSettings(std::shared_ptr<const DBBaseSettings> s);
  // Moves the resource and reload routes from the prefix `from` to `to`: an
  // empty `to` withdraws them, any other new prefix publishes them (also
  // after an empty one); an unchanged prefix tries again what another owner
  // held.
  void ChangeApiPrefix(const std::string& from, const std::string& to);
  void ScheduleURLReload();
  void CancelURLReload();
  void Release();
  // The route's preparation of an action and the action itself.
  template <class Param>
  ActionResult RunAction(const PlgDBRequestPtr& req, bool needs_resid,
                         const std::function<ActionResult(Param&)>& action);

  mutable std::mutex settingsMu_;
  std::shared_ptr<const DBBaseSettings> settings_;  // guarded by settingsMu_

  mutable std::mutex mu_;  // guards the fields below
  plgnet::RouteSetPtr routes_;        // P, P + "sys/res/reload" and the named routes
  gohttp::HandlerPtr resHandler_;     // P
  gohttp::HandlerPtr reloadHandler_;  // P + "sys/res/reload"
  std::shared_ptr<utils::SyncCycleList> warnlst_;
  uint32_t reloadTimer_ = 0;  // handle of the pending URL reload, 0 none
  bool released_ = false;

  // Serialises resource registrations with release, so nothing of this
  // plug-in is registered once it is released.
  std::mutex resMu_;
  bool firstRunFlag_ = false;  // configuration thread only
};

// Creator of "db.base": a text first argument is the identifier.
factory::CreateResult CreatePlgDBBaseFunc(const rt::Args& args);

// Resource route texts.
inline constexpr char kResReloadURI[] = "sys/res/reload";

}  // namespace plgdb
