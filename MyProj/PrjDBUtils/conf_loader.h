// Loading datasource lists: the database plug-ins hand their "datasource"
// lists here and each item becomes (or stops being) a datasource of the
// registry (goutils/db-utils/db_config.h).
//
// An item is a JSON object:
//   "id"            datasource identifier (items without one are refused)
//   "connstring"    data source name, may hold "$dbname$"; empty removes
//                   the datasource
//   "drivername"    default "mysql"
//   "dbtype"        default the driver name ("mysql", "mssql")
//   "field-prefix", "field-suffix"   put around field names in built SQL
// A list is an array of items or an object whose member values are items.
//
//   int n = prjdbutils::LoadDataSourceConfig(conf.ValueByName("datasource"));
//
// Passwords never reach the log: data source names are logged masked.
//
// Thread safety: any thread; the registry's locks serialise the changes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "MyProj/wrapper/super_value.h"

namespace prjdbutils {

// Actions of the change hook.
inline constexpr int kDatasourceConfigured = 1;
inline constexpr int kDatasourceRemoved = 3;

// The process-wide hook called after every ConfigDatasourceAll with the
// identifier and the action (also when nothing changed); none by default.
using DatasourceChangedFn = std::function<void(const std::string& id, int action)>;
void SetOnDatasourceChangedFunc(DatasourceChangedFn fn);

// Takes every item of the list; answers how many were taken (removals
// included). An item without "id" is logged as a warning and passed over.
int LoadDataSourceConfig(const wrapper::SuperValue& list);

// Configures the datasource (dbtype empty: the driver name), or removes it
// when the connection string is empty; then calls the change hook. Always
// true.
bool ConfigDatasourceAll(std::string_view id, std::string_view connstring,
                         std::string_view drivername, std::string_view dbtype,
                         std::string_view field_prefix, std::string_view field_suffix);

}  // namespace prjdbutils
