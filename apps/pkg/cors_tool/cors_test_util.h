// Test helpers of the monitoring packages: a process-logger double that
// records the typed warnings and the message-list records, and a datasource
// of the test's own on the loopback MariaDB.
//
//   auto log = cors_tool::testutil::InstallRecordingLogger();   // restored at scope end
//   cors_tool::testutil::TestDatasource db;  ZUB_NEED_SERVICE(db.ok, "MariaDB");
//   db.Exec("CREATE TABLE t (a INT)");   // in the test's own database
//
// Thread safety: the logger locks its records; the datasource helper belongs
// to the test thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "MyProj/PrjDBUtils/conf_loader.h"
#include "goutils/db-utils/db_config.h"
#include "goutils/db-utils/db_helper.h"
#include "goutils/utils/default_logger.h"
#include "goutils/utils/ilogger.h"
#include "testsupport/services.h"
#include "testsupport/tcp_forwarder.h"

namespace cors_tool::testutil {

// Records WarnTypef and Msgf calls (type, level, filled message), and the
// untyped Warnf and Infof lines (type "").
class RecordingLogger : public utils::ILogger {
 public:
  struct Rec {
    std::string type;
    utils::LogLevel level;
    std::string msg;
  };
  void Close() noexcept override {}
  void DebugArgs(const rt::Args&, const std::source_location&) override {}
  void DebugTypefArgs(std::string_view, std::string_view, const rt::Args&,
                      const std::source_location&) override {}
  void DebugfArgs(std::string_view, const rt::Args&, const std::source_location&) override {}
  void ErrArgs(const rt::Args&, const std::source_location&) override {}
  void ErrTypefArgs(std::string_view, std::string_view, const rt::Args&,
                    const std::source_location&) override {}
  void ErrfArgs(std::string_view, const rt::Args&, const std::source_location&) override {}
  void InfoArgs(const rt::Args&, const std::source_location&) override {}
  void InfoTypefArgs(std::string_view, std::string_view, const rt::Args&,
                     const std::source_location&) override {}
  void InfofArgs(std::string_view format, const rt::Args& args,
                 const std::source_location&) override {
    Add("", utils::kLevelInfo, utils::LogMessage(format, args));
  }
  void MsgfArgs(std::string_view type, utils::LogLevel level, int, std::string_view format,
                const rt::Args& args, const std::source_location&) override {
    Add(type, level, utils::LogMessage(format, args));
  }
  void WarnArgs(const rt::Args&, const std::source_location&) override {}
  void WarnTypefArgs(std::string_view type, std::string_view format, const rt::Args& args,
                     const std::source_location&) override {
    Add(type, utils::kLevelWarn, utils::LogMessage(format, args));
  }
  void WarnfArgs(std::string_view format, const rt::Args& args,
                 const std::source_location&) override {
    Add("", utils::kLevelWarn, utils::LogMessage(format, args));
  }

  std::vector<Rec> Recs() {
    std::lock_guard<std::mutex> lock(mu_);
    return recs_;
  }
  // The records whose message holds the text.
  int Count(std::string_view text) {
    int n = 0;
    for (const Rec& r : Recs()) n += r.msg.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // The messages logged under the type.
  std::vector<std::string> Of(std::string_view type) {
    std::vector<std::string> out;
    for (const Rec& r : Recs()) {
      if (r.type == type) out.push_back(r.msg);
    }
    return out;
  }

 private:
  void Add(std::string_view type, utils::LogLevel level, std::string msg) {
    std::lock_guard<std::mutex> lock(mu_);
    recs_.push_back({std::string(type), level, std::move(msg)});
  }
  std::mutex mu_;  // guards recs_
  std::vector<Rec> recs_;
};

// Puts a RecordingLogger into the process slot until the guard goes.
class LoggerGuard {
 public:
  LoggerGuard() : saved_(utils::CurrILogger()), log_(std::make_shared<RecordingLogger>()) {
    utils::SetCurrILogger(log_);
  }
  ~LoggerGuard() { utils::SetCurrILogger(saved_); }
  RecordingLogger& operator*() { return *log_; }
  RecordingLogger* operator->() { return log_.get(); }

 private:
  std::shared_ptr<utils::ILogger> saved_;
  std::shared_ptr<RecordingLogger> log_;
};

// "user:pass@tcp(host:port)/<db>".
inline std::string Dsn(const testsupport::MySqlServer& s, const std::string& db) {
  return s.user + ":" + s.pass + "@tcp(" + s.host + ":" + std::to_string(s.port) + ")/" + db;
}

// A database of the test's own on the loopback MariaDB (when there is one),
// reached through a datasource of its own; both go at the end. Tables keep
// their production names there.
class TestDatasource {
 public:
  TestDatasource() {
    auto s = testsupport::MySql();
    if (!s) return;
    id = testsupport::UniqueName("ds");
    admin_id_ = id + "_admin";
    if (!prjdbutils::ConfigDatasourceAll(admin_id_, Dsn(*s, s->db), "mysql", "", "", "")) return;
    admin_ = dbutils::NewDBHelperEx(admin_id_);
    if (admin_.Execute("CREATE DATABASE " + id).err) return;
    ok = prjdbutils::ConfigDatasourceAll(id, Dsn(*s, id), "mysql", "", "", "");
    h = dbutils::NewDBHelperEx(id);
  }
  ~TestDatasource() {
    if (admin_id_.empty()) return;
    h.Close();
    for (const std::string& via : vias_) dbutils::RemoveDatasource(via);
    dbutils::RemoveDatasource(id);
    admin_.Execute("DROP DATABASE IF EXISTS " + id);
    admin_.Close();
    dbutils::RemoveDatasource(admin_id_);
  }
  // Another datasource on the same database, reached at `host_port` (a
  // forwarder's); removed at the end.
  std::string Through(const std::string& host_port) {
    auto s = testsupport::MySql();
    std::string via = id + "_via" + std::to_string(vias_.size());
    if (!s ||
        !prjdbutils::ConfigDatasourceAll(
            via, s->user + ":" + s->pass + "@tcp(" + host_port + ")/" + id, "mysql", "", "", "")) {
      return "";
    }
    vias_.push_back(via);
    return via;
  }
  void Exec(const std::string& sql) {
    auto [res, err] = h.Execute(sql);
    ASSERT_FALSE(err) << sql << ": " << err.Message();
  }
  int64_t Int(const std::string& sql) { return h.GetFirstValAsInt64(sql, -1).value; }
  std::string Str(const std::string& sql) { return h.GetFirstValAsString(sql, "<none>").value; }

  bool ok = false;
  std::string id;
  dbutils::DBHelper h;

 private:
  std::string admin_id_;
  dbutils::DBHelper admin_;
  std::vector<std::string> vias_;
};

// The test's database behind a forwarder that starts cut (MariaDB "away"
// until fwd.Restore()): `id` names a datasource through it, `log_name` the
// pool's name in the outage lines ("mysql user@host:port/db: ").
// REQUIRES: db.ok.
class CutDatasource {
 public:
  explicit CutDatasource(TestDatasource& db)
      : server_(*testsupport::MySql()), fwd(server_.host, server_.port) {
    fwd.Cut();
    id = db.Through(fwd.HostPort());
    log_name = "mysql " + server_.user + "@" + fwd.HostPort() + "/" + db.id + ": ";
  }

 private:
  testsupport::MySqlServer server_;

 public:
  testsupport::TcpForwarder fwd;
  std::string id;
  std::string log_name;
};

}  // namespace cors_tool::testutil
