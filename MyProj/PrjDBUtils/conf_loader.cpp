/*
 * Applies datasource lists to the registry and reports each change to one process-wide hook.
 * LoadDataSourceConfig walks the list, fills in defaults and passes each item with an identifier
 * to ConfigDatasourceAll, which configures or removes the entry and then calls the hook. The hook
 * runs on the calling thread, after the registry call has returned.
 */
#include "MyProj/PrjDBUtils/conf_loader.h"

#include <mutex>

#include "goutils/db-utils/db_config.h"
#include "goutils/db-utils/dsn.h"
#include "goutils/utils/default_logger.h"

namespace prjdbutils {

namespace {

std::mutex& HookMu() {
  // Allocated once and never freed, so the mutex stays usable while other statics are destroyed at
  // exit.
  static std::mutex* mu = new std::mutex();
  return *mu;
}

DatasourceChangedFn& Hook() {
  static auto* fn = new DatasourceChangedFn();  // guarded by HookMu()
  return *fn;
}

}  // namespace

void SetOnDatasourceChangedFunc(DatasourceChangedFn fn) {
  std::lock_guard<std::mutex> lock(HookMu());
  Hook() = std::move(fn);
}

bool ConfigDatasourceAll(std::string_view id, std::string_view connstring,
                         std::string_view drivername, std::string_view dbtype,
                         std::string_view field_prefix, std::string_view field_suffix) {
  int action = kDatasourceConfigured;
  if (!connstring.empty()) {
    dbutils::ConfigDatasource(id, connstring, drivername, dbtype.empty() ? drivername : dbtype,
                              field_prefix, field_suffix);
  } else {
    dbutils::RemoveDatasource(id);
    action = kDatasourceRemoved;
  }
  DatasourceChangedFn hook;
  {
    std::lock_guard<std::mutex> lock(HookMu());
    // The copy lets the hook run without the mutex held, so it may replace itself through
    // SetOnDatasourceChangedFunc.
    hook = Hook();
  }
  if (hook) hook(std::string(id), action);
  return true;
}

int LoadDataSourceConfig(const wrapper::SuperValue& list) {
  if (!list) return 0;
  int n = 0;
  // The member name of an object list is ignored; the identifier comes from "id" alone.
  list.Range([&](const std::string&, const wrapper::SuperValue& item) {
    const std::string id = item.StringByName("id", "");
    const std::string connstring = item.StringByName("connstring", "");
    const std::string drivername = item.StringByName("drivername", "mysql");
    if (id.empty()) {
      // Masked in a clone, since the caller's item must keep its real connection string.
      wrapper::SuperValue shown = item.Clone();
      if (shown.Exists("connstring")) {
        shown.SetKeyString("connstring", dbutils::MaskDSNPassword(connstring));
      }
      utils::CurrILogger()->Warnf("加载失败%s", shown.AsJSONBytesEx(false, false));
      shown.Clear();
      return true;
    }
    ConfigDatasourceAll(id, connstring, drivername, item.StringByName("dbtype", drivername),
                        item.StringByName("field-prefix", ""),
                        item.StringByName("field-suffix", ""));
    utils::CurrILogger()->Debugf("加载数据源配置[%s:%s]", id, dbutils::MaskDSNPassword(connstring));
    ++n;
    return true;
  });
  return n;
}

}  // namespace prjdbutils
