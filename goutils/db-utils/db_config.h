// The datasource registry and the shared pools opened from it.
//
// A datasource (dbconfig_item) is the connection setting of one database
// under an identifier; the database plug-ins configure them. A connection
// item (dbconn_item) is the place of one shared pool, under a connection id:
// a datasource identifier, or a datasource and a database name. A pool is
// opened on first use, shared by every handle that asks for the same
// connection id, and closed when the settings of its datasource change or
// the datasource is removed; each such reset adds one to the item's change
// counter changDNA, which handles compare before each use to notice that
// they must open the new pool.
//
//   dbutils::ConfigDatasource("main", "zub:pw@tcp(127.0.0.1:3306)/cors", "mysql", "mysql", "", "");
//   auto [db, item, err] = dbutils::OpenDBConnWithChangeDNA("main");
//   int32_t dna = item->changDNA;          // ... later: item->changDNA != dna → reopen
//
// Both registries live for the whole process and start empty.
//
// Thread safety: every function may be called from any thread. The
// datasource table and the connection table each have a read-write lock;
// an item has its own lock for its open and reset. Opening takes the table
// lock only to find or make the item; configuring releases the datasource
// table's lock before resetting items, so opens and reconfiguration never
// wait on each other for good. changDNA is atomic and read without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "goutils/db-utils/db_pool.h"
#include "rt/error.h"

namespace dbutils {

// One datasource.
struct dbconfig_item {
  std::string id;
  std::string connstring;  // data source name; may hold "$dbname$"
  std::string drivername;  // "mysql"
  std::string dbtype;      // "mysql" or "mssql": the dialect of built SQL
  std::string field_prefix;
  std::string field_suffix;
};

// The place of one shared pool.
struct dbconn_item {
  explicit dbconn_item(std::string conn_id) : id(std::move(conn_id)) {}

  std::atomic<int32_t> changDNA{0};  // + 1 at every reset
  std::shared_mutex lock;            // serialises open and reset of this item
  const std::string id;              // the connection id
  // Guarded by lock:
  std::string datasourceid;  // the datasource last opened for
  std::string repldbname;    // what replaced "$dbname$" at the last open
  std::shared_ptr<DBPool> db;
  std::shared_ptr<const dbconfig_item> config;
};

// Adds or updates a datasource. True when it is new, or when its connection
// string, driver name or dbtype changed; the pools of a changed datasource
// are reset. The prefix and suffix are always stored, but changing only
// them answers false and resets nothing.
bool ConfigDatasource(std::string_view id, std::string_view connstring, std::string_view drivername,
                      std::string_view dbtype, std::string_view field_prefix,
                      std::string_view field_suffix);

// Removes a datasource and resets its pools; false when there was none.
bool RemoveDatasource(std::string_view id);

// Resets every connection item opened for the datasource (those opened with
// a database name included): closes the pool, forgets it, changDNA + 1.
void ResetDBConnByDatasourceid(std::string_view id);

// A copy of the datasource, or none.
std::optional<dbconfig_item> getDatasourceConfig(std::string_view id);

struct OpenDBConnResult {
  std::shared_ptr<DBPool> db;
  std::shared_ptr<dbconn_item> item;  // set also when the open itself failed
  rt::Error err;
  int32_t dna = 0;  // item->changDNA as it was when `db` was taken from the item
};

// The pool of a datasource under its own identifier, opened on first use.
// Error "Datasource[<id>] not config!" (and no item) for an unknown one.
OpenDBConnResult OpenDBConnWithChangeDNA(std::string_view datasource_id);

// The same under a caller's connection id, with every "$dbname$" of the
// connection string replaced by `dbname`, which must pass
// CheckDatabaseName (else an error and nothing opened).
OpenDBConnResult OpenDBConnExWithChangeDNA(std::string_view conn_id, std::string_view datasource_id,
                                           std::string_view dbname);

namespace internal {

// The item of the connection id, made empty on first use.
std::shared_ptr<dbconn_item> checkCreateDBConn(std::string_view conn_id,
                                               std::string_view datasource_id);
// Closes and forgets the item's pool and config; changDNA + 1.
void resetDBConn(dbconn_item& item);

}  // namespace internal
}  // namespace dbutils
