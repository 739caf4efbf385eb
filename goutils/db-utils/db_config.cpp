/*
 * One process-wide registry maps datasource identifiers to settings and connection ids to items
 * that each hold a shared pool. An open finds or makes the item, then under the item's lock reads
 * the settings and opens the pool if the held one does not fit. A change of settings is stored
 * first, and then the matching items are reset, which drops their pools and raises their counters.
 * Locks nest in one order: connection table, item, datasource table.
 */
#include "goutils/db-utils/db_config.h"

#include <map>
#include <mutex>
#include <vector>

#include "goutils/db-utils/identifier.h"
#include "rt/fmt.h"

namespace dbutils {

namespace {

// The maps compare with std::less<>, so they can be searched by string_view without building a
// string.
struct Registry {
  std::shared_mutex ds_mu;
  // Datasource identifier → entry; guarded by ds_mu.
  std::map<std::string, std::shared_ptr<const dbconfig_item>, std::less<>> datasources;
  std::shared_mutex conn_mu;
  // Connection id → item; guarded by conn_mu. Items are never removed.
  std::map<std::string, std::shared_ptr<dbconn_item>, std::less<>> conns;
};

Registry& Reg() {
  static Registry* r = new Registry();
  return *r;
}

// The search goes on behind each placeholder in the connection string, so an inserted name is not
// scanned again. "a=$dbname$;b=$dbname$" with "x" gives "a=x;b=x".
std::string ReplaceDBName(std::string_view connstring, std::string_view dbname) {
  constexpr std::string_view kPlaceholder = "$dbname$";
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t at = connstring.find(kPlaceholder, start);
    if (at == std::string_view::npos) break;
    out.append(connstring.substr(start, at - start)).append(dbname);
    start = at + kPlaceholder.size();
  }
  out.append(connstring.substr(start));
  return out;
}

// The open of steps 2 to 6, for plain opens (`replace` false) and opens
// with a database name.
OpenDBConnResult Open(std::string_view conn_id, std::string_view datasource_id,
                      std::string_view dbname, bool replace) {
  std::shared_ptr<dbconn_item> item = internal::checkCreateDBConn(conn_id, datasource_id);
  // Reads fields guarded by the item's lock, so call it only with that lock held, shared or
  // exclusive.
  auto ready = [&] {
    return item->db && item->datasourceid == datasource_id &&
           (!replace || item->repldbname == dbname);
  };
  {
    std::shared_lock<std::shared_mutex> lock(item->lock);
    // Resets raise the counter under the exclusive lock, so the pool and the counter read here
    // belong together.
    if (ready()) return {item->db, item, {}, item->changDNA.load()};
  }
  std::unique_lock<std::shared_mutex> lock(item->lock);
  // Another thread may have opened the pool between the release of the shared lock and this one;
  // without a second look it would be opened twice.
  if (ready()) return {item->db, item, {}, item->changDNA.load()};
  // The pool held (if any) was opened for another datasource or database:
  // its holders keep it, the item lets it go.
  item->db = nullptr;
  item->datasourceid = std::string(datasource_id);
  if (replace) item->repldbname = std::string(dbname);
  // The settings are read with the item locked. A change stored after this read has its reset wait
  // for this lock, so a pool opened from the old settings is still found and dropped.
  std::optional<dbconfig_item> cfg = getDatasourceConfig(datasource_id);
  if (!cfg) {
    item->config = nullptr;
    return {nullptr, nullptr, rt::Errorf("Datasource[%s] not config!", datasource_id), 0};
  }
  item->config = std::make_shared<const dbconfig_item>(*cfg);
  const std::string dsn = replace ? ReplaceDBName(cfg->connstring, dbname) : cfg->connstring;
  auto [db, err] = OpenDB(cfg->drivername, dsn);
  // The item keeps no pool after a failure, so the next call tries to open again.
  if (err) return {nullptr, item, err, item->changDNA.load()};
  item->db = db;
  return {db, item, {}, item->changDNA.load()};
}

}  // namespace

namespace internal {

std::shared_ptr<dbconn_item> checkCreateDBConn(std::string_view conn_id,
                                               std::string_view datasource_id) {
  Registry& r = Reg();
  {
    std::shared_lock<std::shared_mutex> lock(r.conn_mu);
    auto it = r.conns.find(conn_id);
    if (it != r.conns.end()) return it->second;
  }
  std::unique_lock<std::shared_mutex> lock(r.conn_mu);
  // A second lookup is needed because another thread may have added the item while no lock was
  // held.
  auto it = r.conns.find(conn_id);
  if (it != r.conns.end()) return it->second;
  auto item = std::make_shared<dbconn_item>(std::string(conn_id));
  // The item is not in the table yet, so no other thread can see it and its lock is not needed.
  item->datasourceid = std::string(datasource_id);
  r.conns.emplace(std::string(conn_id), item);
  return item;
}

void resetDBConn(dbconn_item& item) {
  std::shared_ptr<DBPool> db;
  {
    std::unique_lock<std::shared_mutex> lock(item.lock);
    db = std::move(item.db);
    item.db = nullptr;
    item.config = nullptr;
    item.changDNA.fetch_add(1);
  }
  // Closing happens after the lock is released, so a slow close does not hold up threads that want
  // to open the new pool.
  if (db) db->Close();
}

}  // namespace internal

std::optional<dbconfig_item> getDatasourceConfig(std::string_view id) {
  Registry& r = Reg();
  std::shared_lock<std::shared_mutex> lock(r.ds_mu);
  auto it = r.datasources.find(id);
  if (it == r.datasources.end()) return std::nullopt;
  // The copy is made while the lock is held, and the caller may keep it however long the entry
  // lives.
  return *it->second;
}

bool ConfigDatasource(std::string_view id, std::string_view connstring, std::string_view drivername,
                      std::string_view dbtype, std::string_view field_prefix,
                      std::string_view field_suffix) {
  Registry& r = Reg();
  bool created = false;
  bool changed = false;
  {
    std::unique_lock<std::shared_mutex> lock(r.ds_mu);
    auto it = r.datasources.find(id);
    auto next = std::make_shared<dbconfig_item>();
    if (it == r.datasources.end()) {
      created = true;
    } else {
      *next = *it->second;
      // At this point next still holds the old settings, so the comparison must come before the
      // assignments below.
      changed = next->connstring != connstring || next->drivername != drivername ||
                next->dbtype != dbtype;
    }
    next->id = std::string(id);
    next->connstring = std::string(connstring);
    next->drivername = std::string(drivername);
    next->dbtype = std::string(dbtype);
    next->field_prefix = std::string(field_prefix);
    next->field_suffix = std::string(field_suffix);
    // Entries are replaced whole: a reader's copy never changes under it.
    r.datasources.insert_or_assign(std::string(id), std::move(next));
  }
  // Runs after the table lock is released. An open holds its item while it asks for that lock, and
  // a reset waits for the item, so keeping the lock here could block both for good.
  if (changed) ResetDBConnByDatasourceid(id);
  return created || changed;
}

bool RemoveDatasource(std::string_view id) {
  Registry& r = Reg();
  {
    std::unique_lock<std::shared_mutex> lock(r.ds_mu);
    auto it = r.datasources.find(id);
    if (it == r.datasources.end()) return false;
    r.datasources.erase(it);
  }
  // The entry is gone before the reset, so an open that follows finds no settings and cannot bring
  // the pool back.
  ResetDBConnByDatasourceid(id);
  return true;
}

void ResetDBConnByDatasourceid(std::string_view id) {
  Registry& r = Reg();
  std::vector<std::shared_ptr<dbconn_item>> matching;
  {
    std::shared_lock<std::shared_mutex> lock(r.conn_mu);
    for (const auto& [conn_id, item] : r.conns) {
      // Waits for an open in progress on this item, since that holds the lock exclusively.
      std::shared_lock<std::shared_mutex> item_lock(item->lock);
      if (item->datasourceid == id) matching.push_back(item);
    }
  }
  // The shared pointers gathered above let the resets run without the connection table's lock, so
  // closing pools does not block lookups of other items.
  for (const auto& item : matching) internal::resetDBConn(*item);
}

OpenDBConnResult OpenDBConnWithChangeDNA(std::string_view datasource_id) {
  // The datasource identifier doubles as the connection id, and a "$dbname$" in the connection
  // string is left as it is.
  return Open(datasource_id, datasource_id, "", false);
}

OpenDBConnResult OpenDBConnExWithChangeDNA(std::string_view conn_id, std::string_view datasource_id,
                                           std::string_view dbname) {
  // The name is checked before an item is made, so a refused one leaves no entry in the connection
  // table.
  if (rt::Error err = CheckDatabaseName(dbname)) return {nullptr, nullptr, err, 0};
  return Open(conn_id, datasource_id, dbname, true);
}

}  // namespace dbutils
