// PlgCorsLine ("cors.line.real"): the real-time baseline archiver. Every
// "min-interval" seconds it fetches a baseline monitor's segment list (its
// status reply of type 2 with "flag" 1, as JSON) and, for every baseline
// whose last message arrived less than 30 s ago, inserts the satellites of
// that message into the real-time table SMakeHashID("table-name", the day
// row's fid, 2, "table-num"). Rows are only inserted.
//
//   {"id": "line-real", "type": "cors.line.real", "conf": {
//     "url": "http://127.0.0.1:8610/plug/line/status?type=2&fid=_&flag=1&json=1",
//     "min-interval": 30, "table-name": "cors_line_real", "table-num": 5,
//     "datasource-id-host": "host"}}
//
// While "url" is empty the plug-in does nothing: a configuration without it
// keeps an earlier job, whose passes then find no list.
//
// Threads: the patrol job "<id>-data" posts each pass to DefaultWorkers under
// "<id>-2", so passes never overlap; status requests run on HTTP threads;
// inserts on the SQL queue's workers. `mu_` guards the settings snapshot,
// the queue and the InnerHttp; a pass takes one snapshot at its start.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "MyProj/wrapper/interfaces.h"
#include "MyProj/wrapper/super_value.h"
#include "apps/pkg/cors_tool/sql_queue.h"
#include "apps/pkg/cors_tool/work_times.h"
#include "dedure/factory/factory.h"
#include "goutils/utils/capability.h"
#include "plg/plgbase/capability.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgbase/plg_msg_list.h"
#include "plg/plgnet/inner_http.h"
#include "rt/time.h"

namespace cors_line_d {

// A baseline is archived when its last message is fewer whole seconds old.
inline constexpr int64_t kFreshSeconds = 30;

struct CorsLineRealOptions {
  // The clock of the freshness window and of fcreatetime; null for
  // rt::Time::Now.
  std::function<rt::Time()> clock;
  cors_tool::SqlQueueOptions queue;
};

class PlgCorsLine : public plgbase::PlgBase,
                    public wrapper::IReloadConf,
                    public utils::ICloser,
                    public plgbase::IStatusRequest {
 public:
  explicit PlgCorsLine(std::string id, CorsLineRealOptions options = {});
  ~PlgCorsLine() override;

  std::string TypeName() const override { return "*cors_line_d.PlgCorsLine"; }

  // Takes the item's "conf"; answers success. With a "url" a new SQL queue
  // replaces the previous one and the job "<id>-data" is (re)registered.
  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // Removes the job and lets the SQL queue run what it holds (while the
  // process stops, waits for it until the stop's deadline).
  rt::Error Close() override;
  // 97, 98, 99 ("dBQueue", "执行队列情况"), else the page of links.
  rt::Any DoStatusRequestRequest(const rt::Args& args) override;

  // One pass (run by the job; public for tests): fetches "url" and stores
  // its list. A failed fetch or a reply that is not JSON stores nothing.
  // Answers the number of inserts queued.
  int64_t RunPass();
  // Queues the inserts of a fetched list (an array of segment records) at
  // the clock's now; anything but an array stores nothing.
  int64_t StoreList(const wrapper::SuperValue& list);

  template <class... T>
  void LogInfoMessage(int8_t lvl, utils::LogFormat f, T&&... args) {
    msgs_.LogInfoMessage(lvl, f, std::forward<T>(args)...);
  }
  template <class... T>
  void LogWarnMessage(int8_t lvl, utils::LogFormat f, T&&... args) {
    msgs_.LogWarnMessage(lvl, f, std::forward<T>(args)...);
  }

  // ---- For tests and status pages ----
  std::shared_ptr<utils::SyncCycleList> MsgList() const { return msgs_.List(); }
  std::shared_ptr<cors_tool::SqlQueue> Queue() const;

 private:
  struct Settings {
    std::string datasource = "host";
    std::string table_name;
    int64_t table_num = 0;
    int64_t min_interval = 30;
    std::string url;
  };

  rt::Time Now() const;
  std::shared_ptr<const Settings> CurrentSettings() const;
  int64_t Store(const wrapper::SuperValue& list, const Settings& s);

  const CorsLineRealOptions options_;
  plgbase::PlgMsgList msgs_;
  const std::shared_ptr<cors_tool::WorkTimes> times_;

  mutable std::mutex mu_;  // guards the three fields below
  std::shared_ptr<const Settings> settings_;
  // None until a configuration with "url".
  std::shared_ptr<cors_tool::SqlQueue> queue_;
  // Configured from the item; the plug-in publishes no routes through it.
  plgnet::InnerHttpPtr innerHttp_;
};

// Creator of "cors.line.real": a text first argument becomes the identifier.
factory::CreateResult CreateCorsLine(const rt::Args& args);

}  // namespace cors_line_d
