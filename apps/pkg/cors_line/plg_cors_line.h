// PlgCorsLine ("cors.line"): the baseline monitor. It receives the status
// messages of the NRTK baselines (one per baseline and instant, the VRS id
// after the topic's first "_") through a subscription session on a shared
// MQTT 5 or Redis client, rates each one per satellite system (line_rating.h)
// and keeps two kinds of record:
//
//   day records      one per baseline and day, mirror of a cors_line_m row:
//                    the latest rating and the day's warn/bad counters;
//   segment records  one per baseline, mirror of its current row in the
//                    segment table SMakeHashID("table-name", baseline key, 2,
//                    "table-num"); each finished segment of constant rating
//                    becomes a closed row of that table.
//
//   {"id": "line", "type": "cors.line", "conf": {
//     "datasource-id-host": "host", "table-name": "cors_line_d", "table-num": 5,
//     "confs": {"good": {"C": 8, ..., "CGRE": "10,8,6,4,4,6"}, "warn": {...}},
//     "subnotify": {"conntype": "mqtt", "connstr": "tcp://10.0.0.5:1883", "topic": "line/#"}}}
//
// A record is read from the database only when it is made (the first
// message of a baseline and day, or of a baseline after a start, a day
// change or a gap of more than 600 s); every 10 s the day-row pass and the
// segment pass write the records that changed, once each however many
// messages changed them, through the plug-in's SQL queue, and forget those
// idle for two days (plg_cors_line_records.cpp).
//
// A message whose "base" or "rove" is an object, an array or longer than 64
// bytes is refused (cors_tool/station_name.h): nothing is stored for it, a
// run of such messages gives one warning on the message list and one line
// with their count once a well-formed message comes.
//
// Threads: the subscription callback only posts each message to the default
// group task under "<id>-sub", where messages are applied one at a time in
// order; the patrol jobs "<id>-sta" and "<id>-data" post the two passes to
// DefaultWorkers under "<id>-1" and "<id>-2", running beside the messages;
// status requests run on HTTP threads; statements on the SQL queue's
// workers. Locks: `mu_` (settings snapshot, queue, session, InnerHttp),
// each record's own `mu` (InfoRec). Settings are an immutable snapshot
// swapped under `mu_`: each message and pass takes one at its start.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "MyProj/wrapper/interfaces.h"
#include "MyProj/wrapper/super_value.h"
#include "apps/pkg/cors_line/info_rec.h"
#include "apps/pkg/cors_line/line_rating.h"
#include "apps/pkg/cors_tool/sql_queue.h"
#include "apps/pkg/cors_tool/station_name.h"
#include "apps/pkg/cors_tool/work_times.h"
#include "dedure/factory/factory.h"
#include "goutils/utils/capability.h"
#include "goutils/utils/group_map.h"
#include "plg/plgbase/capability.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgbase/plg_msg_list.h"
#include "plg/plgnet/inner_http.h"
#include "rt/time.h"
#include "sp/sputils/sp_base_sub.h"

namespace cors_line {

// The MySQL table of the day rows.
inline constexpr char kLineDayTable[] = "cors_line_m";

// Timings; the defaults are the production values.
struct CorsLineOptions {
  rt::Duration pass_interval = 10 * rt::kSecond;  // day-row and segment passes
  // The clock of the gap, the passes, the expiry and the status lists;
  // null for rt::Time::Now.
  std::function<rt::Time()> clock;
  cors_tool::SqlQueueOptions queue;
};

class PlgCorsLine : public plgbase::PlgBase,
                    public wrapper::IReloadConf,
                    public utils::ICloser,
                    public plgbase::IStatusRequest {
 public:
  explicit PlgCorsLine(std::string id, CorsLineOptions options = {});
  ~PlgCorsLine() override;

  std::string TypeName() const override { return "*cors_line.PlgCorsLine"; }

  // Takes the item's "conf" (plg_cors_line_conf.cpp). Answers no error; a
  // "confs" that is not a JSON object raises the fault "解析%s异常:%s" after
  // the settings read before it are published with the old thresholds.
  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // Unsubscribes, removes the patrol jobs and lets the SQL queue run what it
  // holds; records changed since the last pass are not written. While the
  // process stops (plgbase::ProcessStopping) it first lets the messages
  // already received run, runs both passes and waits for the queue, until
  // the stop's deadline.
  rt::Error Close() override;
  // "type" 1 day records, 2 segment records, 3 current baselines rated by
  // "sys", 4 a baseline's last message, 97, 98, 99, else the page of links
  // (plg_cors_line_status.cpp).
  rt::Any DoStatusRequestRequest(const rt::Args& args) override;

  // The subscription callback: (session, topic, {0, payload, topic}) for a
  // message, posted to the default group task under "<id>-sub"; {code, ...}
  // for a client event (accepted, nothing done). Fewer than two arguments,
  // or a first one that is not an integer: not accepted.
  bool OnSubscription(const std::string& session, const std::string& topic, const rt::Args& args);
  // Applies one message. A payload that is not a JSON object, a topic
  // without "_" and an empty VRS id, "base" or "rove" change nothing. A
  // stored fdata that is not a JSON object raises a fault (the message is
  // lost, the record not cached).
  void inputData(std::string_view payload, std::string_view topic);

  // The passes at the clock's now (run every 10 s on DefaultWorkers; public
  // for tests): each changed record becomes one UPDATE, and records whose
  // last message lies more than two days back are forgotten. Answer the
  // number of statements queued.
  int64_t RunStaPass();
  int64_t RunLinePass();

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
  // The day record ("VRS01_A_B_2024-05-01") or segment record ("VRS01_A_B"),
  // or null.
  std::shared_ptr<InfoRec> FindDay(const std::string& key) const;
  std::shared_ptr<InfoRec> FindLine(const std::string& key) const;
  int64_t DayCount() const { return lineStaList_.Count(); }
  int64_t LineCount() const { return lineList_.Count(); }
  std::shared_ptr<cors_tool::SqlQueue> Queue() const;
  // Whether a subscription session was made (a configuration reached it).
  bool SubscribedForTest() const;
  const cors_tool::WorkTimes& Times() const { return *times_; }

 private:
  // Close's first part in a stopping process (see Close).
  void WriteHeldForStop();
  struct Settings {
    std::string datasource = "host";
    std::string table_name;
    int64_t table_num = 0;
    RatingConf rating;
  };
  // A message's parts, read once.
  struct Msg {
    std::string vrs, base, rove;
    std::string line_key;   // vrs "_" base "_" rove
    std::string day;        // the day of "time_c", "2024-05-01"
    std::string day_key;    // line_key "_" day
    std::string time_text;  // "time_c" as "2024-05-01 08:30:00"
    std::string bs_span;    // "bs_time_up2now" in Chinese units
    std::string span;       // "time_up2now" in Chinese units
    LineEva eva;
    wrapper::SuperValue doc;  // the payload object
    rt::Time now;             // arrival
  };
  using Loader = std::function<void(InfoRec& rec)>;

  rt::Time Now() const;
  std::shared_ptr<const Settings> CurrentSettings() const;
  void SetSettings(std::shared_ptr<const Settings> s);
  std::weak_ptr<PlgCorsLine> Weak();
  void AddPatrolJobs();
  // Queues a statement on the current queue; an empty one is not queued.
  rt::Error PushSQL(std::string sql);
  // The segment table of a baseline key.
  static std::string LineTable(const Settings& s, std::string_view line_key);

  // ---- Records (plg_cors_line_records.cpp) ----
  // The record of the key that is in the map, made and loaded when absent
  // (the loader runs outside every lock; a fault in it leaves nothing
  // cached). Answers it locked, Dropped clear.
  std::shared_ptr<InfoRec> CheckGetInfo(utils::GSyncMapGroup& map, const std::string& key,
                                        const Loader& loader, std::unique_lock<std::mutex>& lock);
  // Removes the record from its map. REQUIRES: rec.mu held.
  static void DropLocked(utils::GSyncMapGroup& map, InfoRec& rec);
  // The day loader: finds or inserts the cors_line_m row; on a new row
  // queues the final state of the baseline's segment and drops it. With
  // `merge` (a record looked up again): a stored row's counters are added to
  // the record's data instead of replacing it and the record is marked for
  // the next write; a new row is inserted with the record's data.
  rt::Error qryLineSta(InfoRec& rec, const Msg& m, const Settings& s, bool merge);
  // Marks a record whose loader failed for a later lookup.
  static void MarkFailed(InfoRec& rec, const rt::Error& err);
  // The day-row pass's first step: the day records whose lookup failed are
  // looked up again (until one fails again). The baseline's segment record
  // is dropped when it belongs to no day row yet, so that its next message
  // loads it under the day row found now.
  void RetryDayLookups(const Settings& s);
  // The segment loader: finds the current segment row (closing its stored
  // segment) or inserts it.
  rt::Error qryLine(InfoRec& rec, const std::string& fkey_id, const std::string& vrs_id,
                    const Settings& s);
  // Queues the closed row of a segment when its start and end differ.
  // REQUIRES: the segment's lock held (or the segment private).
  void judgeLineChange(const std::string& line_key, const std::string& fkey_id,
                       const wrapper::SuperValue& data, const Settings& s);
  // The UPDATE of the current segment row, empty when its start or end is
  // not set. REQUIRES: rec.mu held.
  std::string initialDataUpdata(const InfoRec& rec, const Settings& s);
  // Applies the message to its day record (answering the day row's fid),
  // then to its segment record.
  std::string ApplyDay(const Msg& m, const Settings& s);
  void ApplyLine(const Msg& m, const Settings& s, const std::string& fkey_id);
  // One pass over a map: `update` builds the UPDATE of a changed record
  // (rec.mu held; empty for none).
  using UpdateFunc =
      std::function<std::string(const InfoRec& rec, const Settings& s, const std::string& now)>;
  int64_t RunPass(utils::GSyncMapGroup& map, const UpdateFunc& update);

  // ---- Status (plg_cors_line_status.cpp) ----
  rt::Any StatusRecords(const wrapper::SuperValue& query, bool days);
  rt::Any StatusBaselines(const wrapper::SuperValue& query);
  rt::Any StatusDetail(const wrapper::SuperValue& query);

  const CorsLineOptions options_;
  plgbase::PlgMsgList msgs_;
  const std::shared_ptr<cors_tool::WorkTimes> times_;
  std::atomic<bool> closed_{false};

  mutable std::mutex mu_;  // guards the four fields below
  std::shared_ptr<const Settings> settings_;
  std::shared_ptr<cors_tool::SqlQueue> queue_;
  std::unique_ptr<sputils::SpBaseSub> inputSub_;
  // Configured from the item ("api-prefix", "trace-debug",
  // "http-allow-cross-access"); the plug-in publishes no routes through it.
  plgnet::InnerHttpPtr innerHttp_;

  utils::GSyncMapGroup lineList_;         // segment records by baseline key
  utils::GSyncMapGroup lineStaList_;      // day records by day key
  cors_tool::RefusedNames refusedNames_;  // messages whose "base" or "rove" was malformed
};

// Creator of "cors.line": a text first argument becomes the identifier.
factory::CreateResult CreateCorsLine(const rt::Args& args);

}  // namespace cors_line
