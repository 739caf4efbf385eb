// The reader plug-ins: each publishes one route, "get" under its
// "api-prefix", answering from one SQL template ("sql") on one datasource
// ("datasource"):
//
//   "db.reader"         PlgDbReader        the first cell of the first row for
//                                          an "id" (and "type"), cached per id
//   "db.varlst.reader"  PlgDbVarlstReader  "key" + separator + "value" lines of
//                                          the rows for a "type", cached per
//                                          type, separator and encoding
//   "db.table2list"     PlgDbTable2List    every row as a JSON array, not cached
//
//   auto [obj, err] = factory::CreateInstance("db.reader", {"r-1"});
//   std::dynamic_pointer_cast<wrapper::IReloadConf>(obj)->ReloadConf(conf);
//   // GET <api-prefix>/get?id=7&rawflag=1
//
// Request values enter the template by the value rule (res_vars.h): "$id$"
// and "$type$" of the caching readers; for the list, each URL parameter
// "repl_$name$" fills the placeholder "$name$" (other "repl_" parameters are
// ignored). The caching readers apply every "repl_X" parameter to the value
// they answer (every X in it replaced by the parameter).
//
// A cache entry is read again once it is "cache-expire-secs" old (default
// 3); a failed read keeps the previous value, is logged ("sql:%s, err:%s")
// and waits another period. Each cache holds at most kReaderCacheMax keys:
// when full, expired entries are swept, and a new key that still finds it
// full is read and answered without being cached.
//
// Status page by "type": 99 the status ("json" 1 as JSON, else an HTML
// table), 98 the message list, 1 an empty array, else the link page.
//
// Thread safety: configuration and Close run on the host's thread; "get"
// and the status page on request threads. The settings are one snapshot
// replaced per configuration; a cache entry, and "last-query", change under
// small locks (two requests finding one entry expired may both read).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "MyProj/PrjHttpUtils/http_rec.h"
#include "MyProj/wrapper/interfaces.h"
#include "dedure/factory/factory.h"
#include "goutils/utils/capability.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgbase/plg_msg_list.h"
#include "plg/plgnet/inner_http.h"
#include "plg/plgnet/plg_http_rec.h"
#include "rt/error.h"
#include "rt/time.h"

namespace plgdb {

inline constexpr size_t kReaderCacheMax = 10000;

// One cache entry.
struct KvItem {
  std::string Id;
  std::mutex mu;                                                // guards Val and Uptime
  std::optional<std::string> Val;                               // the last value read, none before
  std::optional<std::chrono::steady_clock::time_point> Uptime;  // none: never refreshed
};

// The cache of a reader: key → entry, at most `max` keys.
class KvCache {
 public:
  explicit KvCache(size_t max = kReaderCacheMax) : max_(max) {}
  // The entry of the key, made when absent. When the cache is full, entries
  // older than `expire` are swept first; a key that still finds no room gets
  // a fresh entry that is not kept. Concurrent callers of one kept key get
  // the same entry.
  std::shared_ptr<KvItem> CheckGetKvItemEx(const std::string& key, rt::Duration expire);
  size_t Count() const;

 private:
  const size_t max_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<KvItem>> items_;  // guarded by mu_
};

// The settings of a reader, replaced as a whole by each configuration.
struct ReaderSettings {
  std::string datasource;
  std::string selsql;
  rt::Duration cache_expire = 3 * rt::kSecond;
  // "fieldMap" of the list: pairs in the order written, and their text.
  std::vector<std::pair<std::string, std::string>> field_map;
  std::string field_map_str;
};

// What the three readers share: the route, the settings, the messages and
// the status page.
class PlgDbReaderBase : public plgbase::PlgBase,
                        public wrapper::IReloadConf,
                        public utils::ICloser,
                        public plgnet::IHttpStatus {
 public:
  explicit PlgDbReaderBase(std::string id) : PlgBase(std::move(id)), msgs_(*this, false) {}

  // Publishes "get" under "api-prefix" and reads the settings; a null
  // configuration changes nothing. Always succeeds.
  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // Withdraws the route. Always succeeds.
  rt::Error Close() override;
  // The status page (above); answers through the record.
  plgnet::HttpOpResult OnHttpStatus(const plgnet::PlgHttpRecPtr& rec) override;

  std::shared_ptr<const ReaderSettings> Settings() const;
  std::shared_ptr<utils::SyncCycleList> Msglst() const { return msgs_.List(); }
  std::string LastQuery() const;
  // The route's prefix as configured.
  std::string ApiPrefix() const;

 protected:
  // Answers one "get".
  virtual void OnGet(prjhttputils::HttpRec& rec) = 0;
  // Status type 99 members besides "now".
  virtual void FillStatus(const wrapper::SuperValue& status) const;
  // Which keys this reader reads besides "datasource" and "sql".
  virtual bool ReadsCacheExpire() const { return true; }
  virtual bool ReadsFieldMap() const { return false; }
  // Sets "last-query" from one read.
  void SetLastQuery(const std::string& val, const std::string& sql);

  plgbase::PlgMsgList msgs_;

 private:
  mutable std::mutex mu_;  // guards the fields below
  std::shared_ptr<const ReaderSettings> settings_ = std::make_shared<ReaderSettings>();
  plgnet::InnerHttpPtr innerHttp_;
  std::string lastquery_;
};

// A caching reader's "get": the entry of the key, read again when expired.
// Answers the entry's value (none when no read has succeeded).
std::optional<std::string> ReadCached(KvCache& cache, const std::string& key, rt::Duration expire,
                                      const std::function<rt::Error(std::string& value)>& read);

class PlgDbReader : public PlgDbReaderBase {
 public:
  using PlgDbReaderBase::PlgDbReaderBase;
  std::string TypeName() const override { return "*plgdb.PlgDbReader"; }

  // The first cell of the first row of the template with "$id$" and "$type$"
  // filled: "" without a row or for NULL. A failure is logged.
  std::pair<rt::Error, std::string> ReadVar(const std::string& id, const std::string& type);

  KvCache& Cache() { return cache_; }

 protected:
  void OnGet(prjhttputils::HttpRec& rec) override;
  void FillStatus(const wrapper::SuperValue& status) const override;

 private:
  KvCache cache_;
};

class PlgDbVarlstReader : public PlgDbReaderBase {
 public:
  using PlgDbReaderBase::PlgDbReaderBase;
  std::string TypeName() const override { return "*plgdb.PlgDbVarlstReader"; }

  // The lines key + separator + value of the rows of the template with
  // "$type$" filled, joined by "\n"; rows with an empty key are left out;
  // values encoded by `encoding` (1 unpadded URL-safe Base64, 2 query
  // escaping, 3 JSON string escaping). A statement of fewer than two
  // columns fails. A failure is logged.
  std::pair<rt::Error, std::string> ReadVar(const std::string& type, const std::string& sep,
                                            int64_t encoding);

  KvCache& Cache() { return cache_; }

 protected:
  void OnGet(prjhttputils::HttpRec& rec) override;
  void FillStatus(const wrapper::SuperValue& status) const override;

 private:
  KvCache cache_;
};

class PlgDbTable2List : public PlgDbReaderBase {
 public:
  using PlgDbReaderBase::PlgDbReaderBase;
  std::string TypeName() const override { return "*plgdb.PlgDbTable2List"; }

 protected:
  void OnGet(prjhttputils::HttpRec& rec) override;
  bool ReadsCacheExpire() const override { return false; }
  bool ReadsFieldMap() const override { return true; }
};

// "fieldMap" text: "name=value" pairs separated by ";", pairs with an
// empty name skipped.
std::vector<std::pair<std::string, std::string>> ParseFieldMap(std::string_view text);
// The column name with each pair's name replaced by its value, in order.
std::string MapFieldName(std::string name,
                         const std::vector<std::pair<std::string, std::string>>& map);

// Creators: a text first argument is the identifier.
factory::CreateResult CreatePlgDbReaderFunc(const rt::Args& args);
factory::CreateResult CreatePlgDbVarlstReaderFunc(const rt::Args& args);
factory::CreateResult CreatePlgDbTable2ListFunc(const rt::Args& args);

}  // namespace plgdb
