// The handler plug-ins of the database service ("dbs.handle.%s"). Each is
// configured from its URI item (ReloadConf with the item value), serves the
// item's requests (Execute with the uri_task) and answers through the
// task's HttpRec, once.
//
//   update, insert     write the request's record ("data", else the body)
//                      into "table" (update: by "keyfields")
//   exec, query        run the configured "sql"
//   queryval           the first value of "sql" as plain text, cached
//                      "cacheSecs"
//   web.query          the request's SQL item with column descriptions
//   redirect           the request handed to another plug-in's DoRequest
//   dss.update         row-change and SQL items, by default in one
//                      transaction
//   fdt.query          a query answered as a FireDAC JSON dataset
//   fdt.update         FireDAC deltas applied in one transaction
//
// Settings are parsed once per configuration into an immutable snapshot;
// a request reads one snapshot for its whole run.
//
// Thread safety: Execute runs on request threads, any number at once, also
// while ReloadConf replaces the settings.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "dbs/handle_util.h"
#include "dbs/uri_task.h"
#include "dedure/factory/factory.h"
#include "plg/plgbase/inner_plug.h"
#include "rt/object.h"

namespace dbs {

// What every handler shares: the request check.
class DbsHandleBase : public rt::Object, public DbsHandleIntf {
 public:
  rt::Error Close() override {
    check_.Release();
    return {};
  }
  // The request check of the task (its vars set to a new object first).
  bool Check(uri_task& task);

 protected:
  RequestCheck check_;
};

// ---- Table handlers ----

struct TableSettings {
  uint8_t tracesql = 0;
  std::string datasource;
  std::string uptable;
  std::string keyfields;
  std::string blfields;
  std::string wlfields;
  std::string templ;
  std::string sql;
  std::string listfield;
  std::vector<std::pair<std::string, std::string>> fieldMap;
};

class DbsHandleTable : public DbsHandleBase {
 public:
  rt::Any ReloadConf(const rt::Args& args) override;
  std::shared_ptr<const TableSettings> Settings() const { return s_.Get(); }

 protected:
  Snapshot<TableSettings> s_;
};

class DbsHandle_Update : public DbsHandleTable {
 public:
  rt::Any Execute(const rt::Args& args) override;
  std::string TypeName() const override { return "*dbs.DbsHandle_Update"; }
};
class DbsHandle_Insert : public DbsHandleTable {
 public:
  rt::Any Execute(const rt::Args& args) override;
  std::string TypeName() const override { return "*dbs.DbsHandle_Insert"; }
};
class DbsHandle_Exec : public DbsHandleTable {
 public:
  rt::Any Execute(const rt::Args& args) override;
  std::string TypeName() const override { return "*dbs.DbsHandle_Exec"; }
};
class DbsHandle_Query : public DbsHandleTable {
 public:
  rt::Any Execute(const rt::Args& args) override;
  std::string TypeName() const override { return "*dbs.DbsHandle_Query"; }
};

// ---- Value, web-query and redirect handlers ----

struct QueryValSettings {
  std::string datasource;
  std::string sql;
  std::chrono::steady_clock::duration cacheDuration = std::chrono::seconds(10);
};

class DbsHandleQueryVal : public DbsHandleBase {
 public:
  rt::Any ReloadConf(const rt::Args& args) override;
  rt::Any Execute(const rt::Args& args) override;
  std::string TypeName() const override { return "*dbs.DbsHandleQueryVal"; }
  // The clock of the cache (steady clock by default).
  std::function<std::chrono::steady_clock::time_point()> NowForTest;

 private:
  std::chrono::steady_clock::time_point Now() const {
    return NowForTest ? NowForTest() : std::chrono::steady_clock::now();
  }
  bool Fresh(const QueryValSettings& s, std::chrono::steady_clock::time_point now) const;

  Snapshot<QueryValSettings> s_;
  mutable std::shared_mutex lk_;  // guards lastraw_ and lastT_
  std::string lastraw_;
  std::optional<std::chrono::steady_clock::time_point> lastT_;
};

struct WebQuerySettings {
  uint8_t tracesql = 0;
  std::string datasource;
  std::string listfield;
  std::string preloadfile_home;
  int64_t defaultColumns = 1;
};

class DbsHandle_WebQuery : public DbsHandleBase {
 public:
  rt::Any ReloadConf(const rt::Args& args) override;
  rt::Any Execute(const rt::Args& args) override;
  std::string TypeName() const override { return "*dbs.DbsHandle_WebQuery"; }

 private:
  Snapshot<WebQuerySettings> s_;
};

struct RedirectSettings {
  std::shared_ptr<const std::string> request_templ;  // compact JSON, or none
};

class DbsHandle_Redirect : public rt::Object, public DbsHandleIntf {
 public:
  rt::Error Close() override;
  rt::Any ReloadConf(const rt::Args& args) override;
  rt::Any Execute(const rt::Args& args) override;
  std::string TypeName() const override { return "*dbs.DbsHandle_Redirect"; }

 private:
  Snapshot<RedirectSettings> s_;
  std::mutex mu_;  // guards redirectPlg_
  plgbase::InnerPlugPtr redirectPlg_;
};

// ---- Multi-row update ----

struct DSSSettings {
  uint8_t tracesql = 0;
  std::string datasource;
  std::string uptable;
  std::string keyfields;
};

class DbsHandle_DSSUpdate : public DbsHandleBase {
 public:
  rt::Any ReloadConf(const rt::Args& args) override;
  rt::Any Execute(const rt::Args& args) override;
  std::string TypeName() const override { return "*dbs.DbsHandle_DSSUpdate"; }

 private:
  Snapshot<DSSSettings> s_;
};

// ---- FireDAC dataset exchange ----

struct FdtSettings {
  uint8_t tracesql = 0;
  std::string datasource;
  int64_t strdefsize = 255;
};

class DbsHandleFdt : public rt::Object, public DbsHandleIntf {
 public:
  rt::Error Close() override { return {}; }
  rt::Any ReloadConf(const rt::Args& args) override;

 protected:
  Snapshot<FdtSettings> s_;
};

class DbsHandle_FdtQuery : public DbsHandleFdt {
 public:
  rt::Any Execute(const rt::Args& args) override;
  std::string TypeName() const override { return "*dbs.DbsHandle_FdtQuery"; }
};
class DbsHandle_FdtUpdate : public DbsHandleFdt {
 public:
  rt::Any Execute(const rt::Args& args) override;
  std::string TypeName() const override { return "*dbs.DbsHandle_FdtUpdate"; }
};

// The FireDAC "DataType" of a database type name and whether it carries a
// "Size".
struct FdtColumnType {
  std::string data_type;
  bool sized = false;
};
FdtColumnType FdtTypeOf(std::string_view database_type_name);
// The dataset document of a result (columns and rows read here).
std::string FdtDocument(dbutils::IRows& rows, int64_t strdefsize);

// A table name a request may give: letters, digits and "_", optionally two
// such names joined by one ".".
bool IsPlainTableName(std::string_view name);

// Creator of each handler type (arguments ignored).
template <class H>
factory::CreateResult CreateHandle(const rt::Args&) {
  return {std::make_shared<H>(), {}};
}

}  // namespace dbs
