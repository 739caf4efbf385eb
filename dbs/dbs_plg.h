// DbsPlg ("plgs.dbs"): the database service. Its "list" of URI items is
// published under its "api-prefix" through an InnerHttp, one route per item;
// each item is served by a handler plug-in made as "dbs.handle.%s" from the
// item's "handle", else by the function held in the process variable
// "dbs.type.%s" named by its "type", else answered
// {"code":-1,"msg":"处理器不存在"}.
//
//   auto [obj, err] = factory::CreateInstance("plgs.dbs", {"dbs-1"});
//   rt::Any(obj).As<wrapper::IReloadConf>()->ReloadConf(conf);
//   //  {"api-prefix": "/api/", "default-datasource": "main",
//   //   "list": {"/q": {"handle": "query", "sql": "select ..."}}}
//
// Configuration keys: "sqlloader-conf" (the SQL file loader, sql_loader.h),
// "default-datasource", "api-prefix", "trace-debug",
// "http-allow-cross-access", "list" (an array of items, or an object of
// URI → item). An item's "uri" (default its key in an object list) has its
// "$$name$$" filled from the process variables and every "$api-prefix$"
// replaced by the prefix.
//
// Items are shared objects: a route holds its item, and a request holds the
// handler and configuration the item had when it arrived, so what a reload
// drops lives until its requests end. A changed prefix rebuilds the table
// with new items and new handlers.
//
// Thread safety: configuration (ReloadConf, ReloadList, Close) runs one at a
// time under reloadMu_; requests run on HTTP threads and take only the
// item's small lock to read its state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "MyProj/wrapper/interfaces.h"
#include "MyProj/wrapper/super_value.h"
#include "dbs/sql_loader.h"
#include "dbs/uri_task.h"
#include "dedure/factory/factory.h"
#include "goutils/utils/capability.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgbase/plg_msg_list.h"
#include "plg/plgnet/inner_http.h"
#include "plg/plgnet/plg_http_rec.h"
#include "rt/error.h"

namespace dbs {

// One served URI.
class DbsUriItem : public rt::Object, public std::enable_shared_from_this<DbsUriItem> {
 public:
  // What a request uses, replaced as a whole by each configuration.
  struct State {
    std::string handle_fntype;
    std::shared_ptr<utils::ArgsFuncObj> handle_fn;
    std::string handle_type;
    rt::ObjectPtr handle;                     // offers DbsHandleIntf
    std::shared_ptr<const std::string> conf;  // compact JSON of the item
  };

  DbsUriItem(const std::shared_ptr<DbsPlg>& owner, std::string uri);
  std::string TypeName() const override { return "*dbs.DbsUriItem"; }

  const std::string& Uri() const { return uri_; }
  std::shared_ptr<DbsPlg> Owner() const;
  std::shared_ptr<const State> GetState() const;
  bool Registered() const;

  // Registers the route on first use, follows "type" and "handle" (closing
  // the old handler before the new one is made), reconfigures the handler
  // and keeps the configuration. Configuration thread only.
  void ReloadConf(const wrapper::SuperValue& item);
  // Withdraws the route when registered.
  void CheckUnRegister();
  // CheckUnRegister, then forgets owner and configuration; the handler is
  // closed and dropped.
  void Close();
  // Serves one request (the route's handler).
  void onHandle(const prjhttputils::HttpRecPtr& rec);

  // The sweep mark of a list load (configuration thread only).
  uint8_t loadflag = 0;

 private:
  const std::string uri_;
  mutable std::mutex mu_;  // guards the fields below
  std::weak_ptr<DbsPlg> owner_;
  std::shared_ptr<const State> state_;
  uint8_t registerflag_ = 0;
};
using DbsUriItemPtr = std::shared_ptr<DbsUriItem>;

class DbsPlg : public plgbase::PlgBase,
               public wrapper::IReloadConf,
               public wrapper::IReloadList,
               public utils::ICloser,
               public plgnet::IHttpStatus {
 public:
  explicit DbsPlg(std::string id);
  ~DbsPlg() override;
  std::string TypeName() const override { return "*dbs.DbsPlg"; }

  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // Replaces the URI table from the list; none unloads the table.
  void ReloadList(const wrapper::SuperValue& list) override;
  // Withdraws every route and empties the table; the base is released.
  rt::Error Close() override;
  // The status page by "type": 1 the URI table, 95 clears the SQL file
  // cache, 96 the message level, 97 the request trace, 98 the messages,
  // 99 the settings, else the links.
  plgnet::HttpOpResult OnHttpStatus(const plgnet::PlgHttpRecPtr& rec) override;

  // The SQL text of a loader file (sql_loader.h).
  SqlLoadResult GetSQL(std::string_view file, std::string_view type);
  std::string DefaultDatasource() const;
  std::shared_ptr<plgnet::InnerHttp> Http() const;
  std::shared_ptr<SQLFileloader> SqlLoader() const;
  // The items as they stand, by URI.
  std::map<std::string, DbsUriItemPtr> Items() const;

  // Messages at or above the display level go to the message list and the
  // process logger.
  template <class... T>
  void LogInfoMessage(int8_t lvl, utils::LogFormat f, T&&... args) {
    msgs_.LogInfoMessage(lvl, f, std::forward<T>(args)...);
  }
  template <class... T>
  void LogWarnMessage(int8_t lvl, utils::LogFormat f, T&&... args) {
    msgs_.LogWarnMessage(lvl, f, std::forward<T>(args)...);
  }
  int8_t MsgShowLvl() const { return msgs_.MsgShowLvl(); }

 private:
  std::shared_ptr<DbsPlg> SelfPtr();
  void reloadListLocked(const wrapper::SuperValue& list);
  // Withdraws every route; items lose owner and configuration (unload) or
  // keep them (unregister); the table is emptied.
  void clearTable(bool unload);
  void writeStatusList(const plgnet::PlgHttpRecPtr& rec);

  std::mutex reloadMu_;  // one configuration at a time
  plgbase::PlgMsgList msgs_;
  mutable std::mutex mu_;  // guards the fields below
  std::shared_ptr<plgnet::InnerHttp> innerHttp_;
  std::shared_ptr<SQLFileloader> sqlloader_;
  std::string defaultdatasource_;
  std::map<std::string, DbsUriItemPtr> lstUri_;
};

// Creator of "plgs.dbs": a text first argument is the identifier.
factory::CreateResult CreateDbsPlg(const rt::Args& args);

}  // namespace dbs
