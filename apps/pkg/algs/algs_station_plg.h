// AlgsStationPlg ("plgs.algs.station"): the live picture of the reference
// stations used by the positioning algorithms. Stations come from a station
// list fetched from "stationUrl" at each configuration and from the station
// status messages of the "statusSub" session; the plug-in answers whether a
// station is online and the NRTK baseline list (AlgsStationHelper), and
// shows its stations on its status page.
//
// Configuration ("conf", every key optional): "msgshowlvl" (2), "statusSub"
// (session settings, sputils::SpBaseSub), "stationUrl", "nrtkLinesAsMaxDis"
// (metres, 140000; 0 or less joins no auxiliary station), "nrtkOfflineSecs"
// (0: stations whose last observation lies in the past or never came; above
// 0: stations online for that many seconds; below 0 counts as 0).
//
//   auto [obj, err] = factory::CreateInstance("plgs.algs.station", {"algs"});
//   // conf
//   {"stationUrl":"http://10.0.0.2/stations","statusSub":"conntype=mqtt&connstr=...&topic=sta"}
//
// Status "type": 99 {"stationN","subconf","msgShowLvl","now"}, 98 the
// message list, 97 the display level, 1 the stations (filtered by
// "searchval", at most "n"), else the link page.
//
// The station table holds at most Options::max_stations stations: beyond, a
// status message for a new station is dropped (list rows are always added).
// Stations are never removed. A station list that cannot be loaded at
// configuration (its service, or the database behind it, away) is loaded
// again every 10 s until a load succeeds; a list with no rows is a load
// that succeeded (it changes nothing).
//
// Thread safety: configuration and Close come from the host; status messages
// on the transport's delivery thread; the helper and status queries from any
// thread. `stalk_` guards the table's membership, each station's mutex its
// fields; `mu_` guards the settings and the session pointer; `retry_mu_`
// the generation of the list load and the retry job's adding and removal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "MyProj/wrapper/interfaces.h"
#include "apps/pkg/algs/algs_station.h"
#include "apps/pkg/algs/algs_station_helper.h"
#include "dedure/factory/factory.h"
#include "goutils/utils/capability.h"
#include "plg/plgbase/capability.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgbase/plg_msg_list.h"
#include "rt/any.h"
#include "sp/sputils/sp_base_sub.h"

namespace algs {

class AlgsStationPlg : public plgbase::PlgBase,
                       public wrapper::IReloadConf,
                       public utils::ICloser,
                       public plgbase::IStatusRequest,
                       public AlgsStationHelper {
 public:
  struct Options {
    size_t max_stations = 100000;
    int64_t nrtk_cache_key = 0;                      // the process-wide cache's key of the list
    rt::Duration nrtk_cache_age = 10 * rt::kSecond;  // how long a computed list is answered
    rt::Duration list_retry = 10 * rt::kSecond;      // after a failed station list load
  };

  explicit AlgsStationPlg(std::string id, Options options);
  explicit AlgsStationPlg(std::string id) : AlgsStationPlg(std::move(id), Options{}) {}

  std::string TypeName() const override { return "*algs.AlgsStationPlg"; }

  // Applies the settings and loads the station list (on this thread); an
  // empty handle changes nothing. Always succeeds.
  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // Ends the session and runs the close functions. Always succeeds. The
  // table stays for callers that still hold the plug-in.
  rt::Error Close() override;
  rt::Any DoStatusRequestRequest(const rt::Args& args) override;

  bool GetStationIsOnline(const std::string& id, rt::Duration max_age) override;
  NrtkLineList GetNrtkLines(int64_t unused) override { return GetNrtkLinesZolStyle(); }
  // The baseline list, computed at most once per cache age (see
  // nrtk_lines.h; triangulation failures are warned at level 2 and answer
  // an empty list).
  NrtkLineList GetNrtkLinesZolStyle();

  // The session's callback: (session, topic, {0, payload bytes, topic}) for
  // a message, {code, ...} for an event. False only for fewer than two
  // arguments.
  bool onSubNotify(const std::string& session, const std::string& topic, const rt::Args& args);
  // Applies one status message (JSON); anything else is ignored.
  void processStationStatus(std::string_view payload);
  // Applies a station list document; answers the rows applied (0 for an
  // empty list; -1: a failure document, or no container of rows).
  int64_t ApplyStationList(const wrapper::SuperValue& doc);

  size_t StationCount() const;
  // The station's fields, or none when unknown (never adds it).
  std::optional<StationFields> StationSnapshot(const std::string& id) const;
  std::shared_ptr<utils::SyncCycleList> MsgList() const { return msgs_.List(); }

 private:
  struct Settings {
    std::string station_url;
    double nrtk_lines_as_max_dis = 140000;
    rt::Duration nrtk_offline_duration{};
  };

  // Fetches "stationUrl" and applies it; failures change nothing and answer
  // false.
  bool reloadStations(const std::string& url);
  // The configuration's load: after a failure, the patrol job under the
  // plug-in identifier loads again every Options::list_retry (on
  // DefaultWorkers under the identifier) until a load succeeds, or the
  // plug-in is configured again or closed. Each load has a generation of
  // its own, so a retry of an earlier configuration never removes the job
  // of a later one.
  void loadStationsOrRetry(const std::string& url);
  // One retry of the load of generation `gen`; nothing once another
  // generation began.
  void retryStations(const std::string& url, uint64_t gen);
  // The station of the identifier, added when missing and `add` is set
  // (unless `bounded` and the table is full); null otherwise.
  std::shared_ptr<AlgsStation> checkGetStation(const std::string& id, bool add, bool bounded);
  Settings CurrentSettings() const;

  const Options options_;
  plgbase::PlgMsgList msgs_;

  mutable std::shared_mutex stalk_;  // guards staList_'s membership
  std::map<std::string, std::shared_ptr<AlgsStation>> staList_;

  mutable std::mutex mu_;  // guards settings_, configured_ and statusSub_
  Settings settings_;
  bool configured_ = false;
  std::shared_ptr<sputils::SpBaseSub> statusSub_;  // made at the first configuration

  // Held while list_gen_ is compared or changed together with the patrol
  // job's adding or removal, so that those commands reach the patrol task
  // in the order of the generations.
  std::mutex retry_mu_;
  uint64_t list_gen_ = 0;  // the current load; raised by a configuration, a success, Close
};

// Creator: a text first argument becomes the plug-in identifier.
factory::CreateResult CreateStationStatusPlgFunc(const rt::Args& args);

}  // namespace algs
