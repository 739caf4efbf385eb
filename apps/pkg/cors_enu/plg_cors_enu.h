// PlgCorsEnu ("cors.enu"): the ENU monitor. It receives the position
// solutions the processing engine publishes for its base stations
// ("ppp_status" elements of a "list") through a subscription session on a
// shared MQTT 5 or Redis client, writes each one as a row of a QuestDB table
// over the line protocol, rates its satellite systems against the
// thresholds "confs", and keeps each station's daily ENU statistics, stored
// in the MySQL table cors_enu_msg_m through the plug-in's SQL queue.
//
//   {"id": "enu", "type": "cors.enu", "conf": {
//     "datasource-id-host": "host", "questdb-input": "10.0.0.9:9009",
//     "questdb-output": "10.0.0.9:9000", "table-name": "cors_enu",
//     "confs": {"good": {"B": 8, ..., "CGRE": "8,8,8,8,8"}, "warn": {...}},
//     "subnotify": {"conntype": "mqttv5", "connstr": "tcp://10.0.0.5:1883", "topic": "ppp/#"}}}
//
// Day records: the first solution of a station and day makes its record,
// whose load finds (or inserts) the day's row and replays the day's earlier
// solutions from QuestDB (plg_cors_enu_days.cpp); every 30 s the writer
// stores the records that changed and forgets those untouched for two
// calendar days, and the flush sends the buffered QuestDB rows.
//
// Loads run off the delivery path, up to `day_loaders` at once (at local
// midnight every station starts its day together), while the delivery path
// goes on with the other stations. The solutions of a station whose day is
// loading, its first one included, wait in order and are applied (counted
// and written) after the replay: QuestDB rows carry only their arrival time,
// so a row written before the replay ended could be counted twice. At most
// `waiting_limit` solutions wait, all stations together; beyond, the newest
// are dropped, with one warning per episode and one line with the count once
// no solution waits.
//
// An element whose "base" is an object, an array or longer than 64 bytes
// is refused (cors_tool/station_name.h): no row, no record; a run of such
// elements gives one warning on the message list and one line with their
// count once a well-formed element comes.
//
// QuestDB missing at configuration: the connection is tried again every
// 10 s (a patrol job holding the plug-in weakly, removed at Close), and the
// configuration goes on with the subscription once it succeeds. The
// sender's losses and returns are logged once each (utils::OutageLog, with
// the rows dropped meanwhile), and its "questDb..." messages at level 1 only
// for the first failure of an outage. A day record whose row lookup failed
// on a database error is looked up again by the next writer runs.
//
// Threads: messages and row writes run on the session's delivery task (one
// at a time on the sessions' pool); day loads and the solutions that waited
// for them on the process's day loaders (DayLoadWorkers, up to
// `day_loaders` of them for a plug-in); the flush, the writer and the
// connect retry on DefaultWorkers under the plug-in identifier (one at a
// time); statements on the SQL queue's workers; status requests on HTTP
// threads. Locks: `conf_mu_` (a whole configuration, and the end of one that
// a retry completes), `mu_` (settings, queue, session), `sender_mu_` (the
// sender, for rows, flushes, replacement and close), `loads_mu_` (the loads
// to run), `wait_mu_` (the count of waiting solutions), each day record's
// own lock (taken before `wait_mu_`).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "MyProj/wrapper/interfaces.h"
#include "MyProj/wrapper/super_value.h"
#include "apps/pkg/cors_enu/info_rec.h"
#include "apps/pkg/cors_enu/sat_rating.h"
#include "apps/pkg/cors_tool/sql_queue.h"
#include "apps/pkg/cors_tool/station_name.h"
#include "apps/pkg/cors_tool/work_times.h"
#include "dedure/factory/factory.h"
#include "dedure/strmap.h"
#include "goutils/db-utils/rec_upbuilder.h"
#include "goutils/ilp/line_sender.h"
#include "goutils/utils/capability.h"
#include "goutils/utils/group_map.h"
#include "goutils/utils/outage_log.h"
#include "plg/plgbase/capability.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgbase/plg_msg_list.h"
#include "plg/plgnet/inner_http.h"
#include "rt/time.h"
#include "sp/sputils/sp_base_sub.h"

namespace cors_enu {

// The MySQL table of the day records.
inline constexpr char kEnuDayTable[] = "cors_enu_msg_m";

// Timings and sizes; the defaults are the production values.
struct CorsEnuOptions {
  rt::Duration flush_interval = 30 * rt::kSecond;   // QuestDB flush
  rt::Duration writer_interval = 30 * rt::kSecond;  // day-record writer
  rt::Duration connect_retry = 10 * rt::kSecond;    // QuestDB missing at configuration
  ilp::SenderOptions sender;                        // 128 KiB buffer, 5 s connect
  cors_tool::SqlQueueOptions queue;
  int day_loaders = 16;          // day loads (row lookup and replay) at once
  size_t waiting_limit = 32768;  // solutions waiting for their day, all stations
};

class PlgCorsEnu : public plgbase::PlgBase,
                   public wrapper::IReloadConf,
                   public utils::ICloser,
                   public plgbase::IStatusRequest {
 public:
  explicit PlgCorsEnu(std::string id, CorsEnuOptions options = {});
  ~PlgCorsEnu() override;

  std::string TypeName() const override { return "*cors_enu.PlgCorsEnu"; }

  // Takes the item's "conf" (see plg_cors_enu_conf.cpp for the order of
  // the steps). Answers no error; a missing or unparsable "confs" raises
  // the fault "解析%s异常:%s" after the settings read before it are taken.
  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // Unsubscribes everything, closes the sender (unsent rows are dropped),
  // removes the periodic jobs and lets the SQL queue run what it holds.
  // While the process stops (plgbase::ProcessStopping) it first lets the
  // messages already received run, stores the changed day records, sends
  // the buffered rows and waits for the queue, until the stop's deadline,
  // logging what it could not write.
  rt::Error Close() override;
  // "type" 1 day records, 2 one station's day from the databases, 97, 98,
  // 99, else the page of links (plg_cors_enu_status.cpp).
  rt::Any DoStatusRequestRequest(const rt::Args& args) override;

  // The subscription callback: (session, topic, {0, payload, topic}) for a
  // message, {code, ...} for a client event (accepted and ignored).
  bool OnSubscription(const std::string& session, const std::string& topic, const rt::Args& args);
  // One message payload. Always true.
  bool inputData(std::string_view payload);

  // The periodic jobs (run on DefaultWorkers; public for tests).
  void FlushJob();
  // One try of the QuestDB connection that a configuration could not make;
  // on success the configuration's remaining steps run (subscription,
  // notice, jobs) and the retry job goes.
  void RetryConnect();
  // One writer run over the day records at `now`.
  void RunWriter(const rt::Time& now);

  // Level variant of the message list: kept and logged only at or above the
  // display level ("msgshowlvl", 2 at first).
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
  // The day record under the key ("A001_2024-05-01"), or null.
  std::shared_ptr<InfoRec> FindRecord(const std::string& key) const;
  int64_t RecordCount() const { return enuStaList_.Count(); }
  std::shared_ptr<cors_tool::SqlQueue> Queue() const;
  bool HasSender();
  // Whether the sender finds QuestDB's end of its connection closed.
  bool SenderPeerGoneForTest();
  // Whether a subscription session was made (a configuration reached step 5).
  bool SubscribedForTest() const;
  // Solutions waiting for their day to load; those dropped since the start
  // because too many waited; days loading or waiting to load.
  int64_t WaitingSolutions() const;
  int64_t DroppedWaiting() const;
  int64_t DaysLoading() const;
  // The QuestDB sender's link state (utils::OutageLog::State).
  std::string QuestDbState() const { return questdb_.State(); }
  const cors_tool::WorkTimes& Times() const { return *times_; }

 private:
  struct Settings {
    std::string datasource = "host";
    std::string questdb_input;
    std::string questdb_output;
    std::string table_name;
    RatingConf rating;
  };
  // A day to load: the record, its station and a time of the day, and the
  // settings of the solution that made it.
  struct DayLoad {
    std::shared_ptr<InfoRec> rec;
    std::string station;
    rt::Time time;
    std::shared_ptr<const Settings> settings;
  };

  std::shared_ptr<const Settings> CurrentSettings() const;
  void SetSettings(std::shared_ptr<const Settings> s);
  std::weak_ptr<PlgCorsEnu> Weak();
  void AddPatrolJobs();
  // Configuration steps 5 to 7: the session with these settings, the
  // notice, the jobs. REQUIRES: conf_mu_ held.
  void FinishConf(std::shared_ptr<const dedure::StrMap> sub_settings);
  std::string RetryKey() const { return PlugId() + "-questdb"; }
  // Replaces the sender (the old one's unsent rows are dropped, and not
  // counted as an outage's). REQUIRES: sender_mu_ held.
  rt::Error ConnectSenderLocked(const std::string& address);
  // A failed send or connection; answers whether it is the first failure of
  // an outage (the one worth a message). The rows of a failed send count as
  // dropped, unless none of them was written: those are kept (one buffer)
  // for the next sender. REQUIRES: sender_mu_ held; after a failed send the
  // closed sender is still in sender_.
  bool SenderDownLocked(const rt::Error& err);
  // Rows reached QuestDB: an outage ends with the rows it dropped, and the
  // count starts again. REQUIRES: sender_mu_ held.
  void SenderUpLocked();
  rt::Error PushSQL(std::string sql);
  // Close's first part in a stopping process (see Close).
  void WriteHeldForStop();

  // One element of a message's "list"; `rows_ok` turns false once a send
  // has failed during this message.
  void HandleElement(const wrapper::SuperValue& e, const std::shared_ptr<const Settings>& s,
                     bool& rows_ok);
  // The element as it is applied (its "pos" gets its additions).
  static Solution ReadSolution(const wrapper::SuperValue& e, const Settings& s, std::string base);
  // The QuestDB rows a message would write.
  static int64_t RowsOf(const wrapper::SuperValue& list);
  // The solution's sample on its record, then its row.
  void Apply(InfoRec& rec, const Solution& sol, const Settings& s, bool& rows_ok);
  void WriteRow(const Solution& sol, const Settings& s, bool& rows_ok);
  // Counts a solution that waits for its day: false (it is dropped, and an
  // episode's first drop is announced) when waiting_limit wait already.
  bool WaitForDay();
  // `n` waiting solutions were applied; the episode's line once none waits.
  void WaitedForDay(int64_t n);

  // ---- Day records (plg_cors_enu_days.cpp) ----
  // The record of the key; when absent it is made (state -1, now, starting
  // values, Loading) and `made` is set: the caller schedules its load.
  std::shared_ptr<InfoRec> CheckGetInfo(utils::GSyncMapGroup& map, const std::string& key,
                                        bool& made);
  // Queues the load; a day loader takes it (one more is started while
  // fewer than day_loaders run).
  void ScheduleLoad(DayLoad load);
  // A day loader: loads days until none is queued.
  void RunLoads();
  // qryEnu (an error is logged, "加载信息出现异常:%s"), then the solutions that
  // waited, in order, after which the record is no longer Loading.
  void LoadDay(const DayLoad& load);
  // Resolves the day's row of the station (inserting it when missing) and
  // replays the day from QuestDB into the record.
  rt::Error qryEnu(const std::string& station, const rt::Time& t, InfoRec& rec, const Settings& s);
  // The row lookup of qryEnu (inserting the row when missing): -1 to 0 on
  // success; on a database error the record is marked for a later lookup.
  // `retried` (the writer's later lookup): a new row is inserted with the
  // record's statistics, a found one is marked for the next write.
  rt::Error ResolveDayRow(const std::string& station, const std::string& day, InfoRec& rec,
                          const Settings& s, bool retried);
  // The nine statistics columns. REQUIRES: the record's lock held.
  static void SetStatColumns(dbutils::RecUpdateUpbuilder& b, const EnuStats& st);
  rt::Error ReplayDay(const std::string& station, const std::string& date, const rt::Time& t,
                      InfoRec& rec, const Settings& s);

  // ---- Status (plg_cors_enu_status.cpp) ----
  rt::Any StatusRecords(const wrapper::SuperValue& query);
  rt::Any StatusDay(const wrapper::SuperValue& query);
  rt::Any Status99();

  const CorsEnuOptions options_;
  plgbase::PlgMsgList msgs_;
  utils::OutageLog questdb_;  // the sender's losses and returns
  const std::shared_ptr<cors_tool::WorkTimes> times_;
  std::atomic<bool> closed_{false};

  std::mutex conf_mu_;  // held by a configuration, and by a retry finishing one
  // The session settings of the configuration a retry must finish; null
  // when none waits. Guarded by conf_mu_.
  std::shared_ptr<const dedure::StrMap> pendingSub_;

  mutable std::mutex mu_;  // guards the four fields below
  std::shared_ptr<const Settings> settings_;
  std::shared_ptr<cors_tool::SqlQueue> queue_;
  std::unique_ptr<sputils::SpBaseSub> inputSub_;
  // Configured from the item ("api-prefix", "trace-debug",
  // "http-allow-cross-access"); the plug-in publishes no routes through it.
  plgnet::InnerHttpPtr innerHttp_;

  std::mutex sender_mu_;  // guards the five fields below
  std::unique_ptr<ilp::LineSender> sender_;
  int64_t unsent_rows_ = 0;   // rows in the sender since its last send
  int64_t dropped_rows_ = 0;  // rows lost in the current outage
  // Rows a failed send found unsent, for the next sender, and their count.
  std::string kept_rows_;
  int64_t kept_count_ = 0;

  utils::GSyncMapGroup enuStaList_;       // InfoRec by key; a concurrent map
  cors_tool::RefusedNames refusedNames_;  // elements whose "base" was malformed

  mutable std::mutex loads_mu_;  // guards the two fields below
  std::deque<DayLoad> loads_;    // days to load, in order
  int loaders_ = 0;              // day loaders running or posted

  mutable std::mutex wait_mu_;  // guards the three fields below
  int64_t waiting_ = 0;         // solutions waiting for their day
  int64_t wait_dropped_ = 0;    // dropped in the episode under way
  int64_t wait_dropped_total_ = 0;
};

// Creator of "cors.enu": a text first argument becomes the identifier.
factory::CreateResult CreateCorsEnu(const rt::Args& args);

}  // namespace cors_enu
