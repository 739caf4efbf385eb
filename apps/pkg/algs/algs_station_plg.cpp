/*
 * Keeps a table of reference stations filled from a fetched list and from status messages, and
 * answers from it whether a station is online, which baselines connect the network, and what the
 * status page shows. ReloadConf prepares the message list, then the session, then stores the
 * settings and loads the station list last; a patrol job repeats a failed load. Both sources go
 * through checkGetStation and change a station with Modify. Where the table lock and a station's
 * mutex are held together, the table lock is taken first.
 */
#include "apps/pkg/algs/algs_station_plg.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "apps/pkg/algs/cache_data.h"
#include "apps/pkg/s2cellutils/coord_text.h"
#include "dedure/gotask/patrol_task.h"
#include "dedure/timeconv.h"
#include "goutils/gnss/gps_time.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/yhttp/fetch.h"
#include "rt/fmt.h"
#include "rt/sync.h"

namespace algs {

namespace {

// Level of the baseline computation's warnings.
constexpr int8_t kNrtkWarnLvl = 2;
constexpr double kDefaultAuxMaxDisM = 140000;
constexpr int64_t kDefaultListRows = 100;

bool IsEmptyConf(const wrapper::SuperValue& conf) { return !conf || conf.Val() == nullptr; }

// Whole seconds as a duration, kept within what a duration holds.
rt::Duration Seconds(int64_t secs) {
  // The limit is 9223372036 s, about 292 years; one second more, multiplied to nanoseconds, would
  // overflow a signed 64-bit count.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  return std::clamp<int64_t>(secs, -kMax, kMax) * rt::kSecond;
}

// An 8-bit field as stored: the low eight bits read as a signed number.
int8_t LowByte(int64_t v) {
  // The mask works on unsigned types to keep the bit pattern: 257 becomes 1, 255 becomes -1.
  return static_cast<int8_t>(static_cast<uint8_t>(static_cast<uint64_t>(v) & 0xFF));
}

// A NaN or infinite coordinate becomes 0, so that it cannot spread through the conversion to
// latitude and longitude.
double FiniteOr0(double v) { return std::isfinite(v) ? v : 0.0; }

// The event code of a delivery: an integer of any width, anything else -1.
int64_t EventCode(const rt::Any& v) {
  if (v.IsSigned()) return v.AsInt();
  if (v.IsUnsigned()) return static_cast<int64_t>(v.AsUint());
  return -1;
}

const NrtkLineList& EmptyLines() {
  static const NrtkLineList* empty = new NrtkLineList(std::make_shared<std::vector<std::string>>());
  return *empty;
}

// An empty list is stored as an empty value, which GetNrtkLinesZolStyle turns back into EmptyLines
// when As finds no NrtkLinesValue.
rt::Any CacheValue(NrtkLineList lines) {
  if (lines->empty()) return rt::Any();
  return rt::Any(std::make_shared<NrtkLinesValue>(std::move(lines)));
}

// "2024-03-05 07:08:09(1.5s)": local time (the zero time as it is) and delay.
std::string GnssTText(const rt::Time& t) {
  std::string when = dedure::DateTimeString(t.IsZero() ? t : t.Local());
  return rt::Sprintf("%s(%.1fs)", when, gnss::RTKGPSDelaySecs(t));
}

}  // namespace

AlgsStationPlg::AlgsStationPlg(std::string id, Options options)
    : PlgBase(std::move(id)), options_(options), msgs_(*this, /*level_variant=*/true) {}

AlgsStationPlg::Settings AlgsStationPlg::CurrentSettings() const {
  std::lock_guard<std::mutex> lock(mu_);
  return settings_;
}

rt::Error AlgsStationPlg::ReloadConf(const wrapper::SuperValue& conf) {
  if (IsEmptyConf(conf)) return {};
  std::shared_ptr<sputils::SpBaseSub> sub;
  {
    // The session object is made once and kept across configurations. The copied pointer lets the
    // calls below run without mu_, which status requests also take.
    std::lock_guard<std::mutex> lock(mu_);
    configured_ = true;
    if (!statusSub_) statusSub_ = std::make_shared<sputils::SpBaseSub>(PlugId());
    sub = statusSub_;
  }
  msgs_.MakeList();  // made once, level 2 then
  msgs_.ReadMsgShowLvl(conf);

  // The session belongs to this plug-in, so a strong pointer in its callbacks would form a cycle
  // that keeps both alive. shared_from_this needs an object already owned by a shared_ptr, as the
  // creator function arranges.
  std::weak_ptr<AlgsStationPlg> weak = std::static_pointer_cast<AlgsStationPlg>(shared_from_this());
  sub->SetNotice(sputils::MessageListNotice(weak, &msgs_));
  // The session shows its failures in its status text; settings it refuses
  // (a topic filter the broker would not take) are named here as well.
  rt::Error err = sub->ReloadConf(
      conf.Find("statusSub"),
      [weak](const std::string& session, const std::string& topic, const rt::Args& args) {
        auto self = weak.lock();
        return self && self->onSubNotify(session, topic, args);
      });
  if (err) msgs_.LogWarnMessage(2, "subconf:%v", err.Message());

  // Starts from the defaults and not from the current settings, so a key left out goes back to its
  // default. Storing the whole struct in one step keeps CurrentSettings from seeing a mix of two
  // configurations.
  Settings s;
  s.nrtk_lines_as_max_dis = conf.AsFloat64("nrtkLinesAsMaxDis", kDefaultAuxMaxDisM);
  s.nrtk_offline_duration = Seconds(conf.AsInt64("nrtkOfflineSecs", 0));
  s.station_url = conf.StringByName("stationUrl", "");
  {
    std::lock_guard<std::mutex> lock(mu_);
    settings_ = s;
  }
  loadStationsOrRetry(s.station_url);
  return {};
}

void AlgsStationPlg::loadStationsOrRetry(const std::string& url) {
  gotask::PatrolTask& patrol = gotask::DefaultPatrolTask();
  uint64_t gen = 0;
  {
    std::lock_guard<std::mutex> lock(retry_mu_);
    // Raising the generation and dropping the old job under one lock makes a retry already queued
    // find a different number and stop. An empty URL comes through here too, which ends earlier
    // retries.
    gen = ++list_gen_;
    (void)patrol.DelTask(rt::Any(PlugId()));
  }
  if (url.empty() || reloadStations(url)) return;
  std::weak_ptr<AlgsStationPlg> weak = std::static_pointer_cast<AlgsStationPlg>(shared_from_this());
  const std::string id = PlugId();
  // The fetch ran without the lock, so the number is compared again: if this load began as 1 and a
  // new configuration made it 2, adding a job here would go on retrying the old URL.
  std::lock_guard<std::mutex> lock(retry_mu_);
  if (list_gen_ != gen) return;  // configured again or closed meanwhile
  (void)patrol.AddTask(rt::Any(id), options_.list_retry,
                       [weak, id, url, gen](const rt::Any&, const rt::Args&) {
                         (void)utils::DefaultWorkers().PostTaskFunc(rt::Any(id), [weak, url, gen] {
                           // The patrol tick just posts the work, leaving the blocking fetch to a
                           // worker. The weak pointer keeps a scheduled job from holding the
                           // plug-in alive.
                           auto self = weak.lock();
                           if (self && !self->IsRelease()) self->retryStations(url, gen);
                         });
                       });
}

void AlgsStationPlg::retryStations(const std::string& url, uint64_t gen) {
  {
    std::lock_guard<std::mutex> lock(retry_mu_);
    if (list_gen_ != gen) return;
  }
  if (!reloadStations(url)) return;
  // Only this load's own job goes: a configuration that came meanwhile has
  // a generation (and maybe a job under the same key) of its own.
  std::lock_guard<std::mutex> lock(retry_mu_);
  if (list_gen_ != gen) return;
  ++list_gen_;  // ticks already queued do nothing
  (void)gotask::DefaultPatrolTask().DelTask(rt::Any(PlugId()));
}

rt::Error AlgsStationPlg::Close() {
  std::shared_ptr<sputils::SpBaseSub> sub;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sub = statusSub_;
  }
  // Close answers the closed-pipe error when no session was open: nothing
  // to give back then.
  if (sub) (void)sub->Close();
  (void)PlgBase::Close();
  // A first load still fetching at this point finds another number afterwards and adds no job for
  // the closed plug-in.
  std::lock_guard<std::mutex> lock(retry_mu_);
  ++list_gen_;
  (void)gotask::DefaultPatrolTask().DelTask(rt::Any(PlugId()));
  return {};
}

bool AlgsStationPlg::reloadStations(const std::string& url) {
  if (url.empty()) return false;
  auto [body, err] = yhttp::GetUrl(url);
  if (err) return false;
  auto [doc, perr] = wrapper::NewSVFromBufCache(body, true);
  if (perr || !doc) return false;
  auto release = rt::MakeScopeGuard([&doc] { doc.Clear(); });
  return ApplyStationList(doc) >= 0;
}

int64_t AlgsStationPlg::ApplyStationList(const wrapper::SuperValue& doc) {
  if (!doc || doc.AsInt64("code", 0) == -1) return -1;
  // Rows may sit under "list" or be the document itself. For {"code":0,"list":[{"fid":"A001"},{}]}
  // the row without a fid is skipped and the answer is 1.
  wrapper::SuperValue rows = doc.Exists("list") ? doc.Find("list") : doc;
  if (!(rows.IsObject() || rows.IsArray())) return -1;
  int64_t applied = 0;
  rows.Range([&](const std::string&, const wrapper::SuperValue& row) {
    std::string fid = row.StringByName("fid", "");
    if (fid.empty()) return true;
    const std::array<double, 3> xyz{FiniteOr0(row.AsFloat64("fx", 0)),
                                    FiniteOr0(row.AsFloat64("fy", 0)),
                                    FiniteOr0(row.AsFloat64("fz", 0))};
    std::string ant = row.StringByName("fanttype", "");
    // A row without the flag takes part in network RTK, while a station known from status messages
    // alone keeps the field's initial 0 and stays out of the baselines.
    int8_t nrtk = LowByte(row.AsInt64("fnrtkflag", 1));
    std::string rec = row.StringByName("frectype", "");
    int64_t type = row.AsInt64("fstationtype", 0);
    auto sta = checkGetStation(fid, /*add=*/true, /*bounded=*/false);
    // The row is read before the lock, so the mutex covers just the conversion and the
    // assignments. Update comes last because the cell is computed from Blh. A repeated fid
    // overwrites what the earlier row set.
    sta->Modify([&](StationFields& f) {
      f.Xyz = xyz;
      f.SetBlhFrom(f.Xyz);
      f.AntennaType = std::move(ant);
      f.NrtkFlag = nrtk;
      f.ReceiverType = std::move(rec);
      f.StationType = type;
      f.Update();
    });
    ++applied;
    return true;
  });
  return applied;
}

std::shared_ptr<AlgsStation> AlgsStationPlg::checkGetStation(const std::string& id, bool add,
                                                             bool bounded) {
  {
    std::shared_lock lock(stalk_);
    auto it = staList_.find(id);
    if (it != staList_.end()) return it->second;
  }
  if (!add) return nullptr;
  // The shared lock was released, so another thread may have added the same identifier meanwhile.
  // Without the second search this caller would get a record that emplace did not put in the
  // table.
  std::unique_lock lock(stalk_);
  auto it = staList_.find(id);
  if (it != staList_.end()) return it->second;
  // With the default limit, a status message for a new identifier is refused once 100000 stations
  // are held, those added by list rows included.
  if (bounded && staList_.size() >= options_.max_stations) return nullptr;
  auto sta = std::make_shared<AlgsStation>(id);
  staList_.emplace(id, sta);
  return sta;
}

bool AlgsStationPlg::onSubNotify(const std::string&, const std::string&, const rt::Args& args) {
  if (args.size() < 2) return false;
  if (EventCode(args[0]) != 0) return true;  // a client event
  if (args[1].kind() != rt::Kind::kBytes) return true;
  processStationStatus(args[1].AsBytes());
  return true;
}

void AlgsStationPlg::processStationStatus(std::string_view payload) {
  auto [msg, err] = wrapper::NewSVFromBufCache(payload, true);
  if (err || !msg) return;
  auto release = rt::MakeScopeGuard([&msg] { msg.Clear(); });
  std::string id = msg.StringByName("stationId", "");
  if (id.empty()) return;
  const std::array<double, 3> xyz =
      s2cellutils::StrTo3FiniteFloat64(msg.StringByName("xyz1005", ""), " ");
  // A message without rtcmT does not keep the former time: the station then counts as last heard
  // at the Unix epoch, in 1970.
  const rt::Time gnss_t = rt::Time::Unix(msg.AsInt64("rtcmT", 0));
  const int64_t epoch_n = msg.AsInt64("epochN", 0);
  const int64_t eph_n = msg.AsInt64("ephN", 0);
  auto sta = checkGetStation(id, /*add=*/true, /*bounded=*/true);
  if (!sta) return;  // the table is full
  sta->Modify([&](StationFields& f) {
    f.Xyz1005 = xyz;
    // Once a latitude other than 0 is set, further messages change Xyz1005 but leave Blh and the
    // cell alone, until a list row rewrites them.
    if (f.Blh[0] == 0) {  // no position from the list
      f.SetBlhFrom(f.Xyz1005);
      f.Update();
    }
    f.GnssT = gnss_t;
    f.EpochN = epoch_n;
    f.EphN = eph_n;
  });
}

bool AlgsStationPlg::GetStationIsOnline(const std::string& id, rt::Duration max_age) {
  auto sta = checkGetStation(id, /*add=*/false, false);
  if (!sta) return false;
  rt::Time t;
  sta->Read([&](const StationFields& f) { t = f.GnssT; });
  // The comparison is strict: with a max_age of 60 s, an observation 59 s old is online and one
  // exactly 60 s old is not.
  return rt::Time::Now().Sub(t) < max_age;
}

NrtkLineList AlgsStationPlg::GetNrtkLinesZolStyle() {
  CacheLookup look = CheckGetCacheDataOrLock(options_.nrtk_cache_key, options_.nrtk_cache_age);
  // Without a fill the cached value is the answer; with one, this call has to compute the list and
  // hand it over through UpdateCacheAndUnlock.
  if (!look.fill) {
    if (auto v = look.value.As<NrtkLinesValue>()) return v->lines;
    return EmptyLines();
  }
  const Settings s = CurrentSettings();
  const rt::Time now = rt::Time::Now();
  std::vector<NrtkStation> normal, aux;
  {
    std::shared_lock lock(stalk_);
    for (const auto& [id, sta] : staList_) {
      sta->Read([&](const StationFields& f) {
        if (f.CellID == 0 || f.NrtkFlag != 1) return;
        // With a duration of 30 s, an observation 29 s old or ahead of the clock passes. With 0 or
        // less, one ahead of the clock fails and one in the past passes, however old, as does the
        // zero time.
        bool recent = s.nrtk_offline_duration > rt::Duration::zero()
                          ? now.Sub(f.GnssT) < s.nrtk_offline_duration
                          : f.GnssT.Before(now);
        if (!recent) return;
        (f.IsAuxiliaryStation() ? aux : normal).push_back({id, f.CellID});
      });
    }
  }
  // Works on the copied identifiers and cells, so the table is open to writers during the
  // computation.
  NrtkLinesResult r = BuildNrtkLines(normal, aux, s.nrtk_lines_as_max_dis);
  auto lines = std::make_shared<const std::vector<std::string>>(std::move(r.lines));
  // Comes before the error branch so that the fill is completed on both ways out.
  look.fill->UpdateCacheAndUnlock(CacheValue(lines));
  if (r.err) {
    if (r.auxiliary_step) {
      msgs_.LogWarnMessage(kNrtkWarnLvl, "(S2CellUnion2Delaunay)组网(辅助组网)计算异常:%s",
                           r.err.Message());
    } else {
      msgs_.LogWarnMessage(kNrtkWarnLvl, "(S2CellUnion2Delaunay)组网计算异常:%s", r.err.Message());
    }
    return EmptyLines();
  }
  return lines;
}

size_t AlgsStationPlg::StationCount() const {
  std::shared_lock lock(stalk_);
  return staList_.size();
}

std::optional<StationFields> AlgsStationPlg::StationSnapshot(const std::string& id) const {
  std::shared_ptr<AlgsStation> sta;
  {
    std::shared_lock lock(stalk_);
    auto it = staList_.find(id);
    if (it == staList_.end()) return std::nullopt;
    sta = it->second;
  }
  return sta->Snapshot();
}

rt::Any AlgsStationPlg::DoStatusRequestRequest(const rt::Args& args) {
  plgbase::StatusHooks hooks;
  hooks.list_link = true;
  hooks.status = [this](const wrapper::SuperValue& reply) {
    std::shared_ptr<sputils::SpBaseSub> sub;
    {
      std::lock_guard<std::mutex> lock(mu_);
      sub = statusSub_;
    }
    reply.SetKeyInt("stationN", static_cast<int64_t>(StationCount()));
    reply.SetKeyString("subconf", sub ? sub->StatusText() : std::string());
    reply.SetKeyInt("msgShowLvl", msgs_.MsgShowLvl());
  };
  hooks.other = [this](int64_t type, const wrapper::SuperValue& query) -> std::optional<rt::Any> {
    if (type != 1) return std::nullopt;
    const std::string search = query.StringByName("searchval", "");
    const int64_t n = std::max<int64_t>(query.AsInt64("n", kDefaultListRows), 1);
    // The matching stations in identifier order, read outside the table lock.
    std::vector<std::shared_ptr<AlgsStation>> picked;
    {
      std::shared_lock lock(stalk_);
      for (const auto& [id, sta] : staList_) {
        if (static_cast<int64_t>(picked.size()) >= n) break;
        // Matches anywhere in the identifier and by case: "01" finds both "A01" and "B012". The
        // limit n counts matches, not stations looked at.
        if (search.empty() || id.find(search) != std::string::npos) picked.push_back(sta);
      }
    }
    wrapper::SuperValue list = wrapper::NewSVArrayCache(true);
    int64_t sn = 0;
    for (const auto& sta : picked) {
      int64_t epoch_n = 0, eph_n = 0;
      rt::Time t;
      sta->Read([&](const StationFields& f) {
        epoch_n = f.EpochN;
        eph_n = f.EphN;
        t = f.GnssT;
      });
      list.AppendObject().SetKeyValues("sn", ++sn, "id", sta->StaId, "epochN", epoch_n, "ephN",
                                       eph_n, "gnssT", GnssTText(t));
    }
    return list.AsAny();
  };
  return plgbase::StatusRequest(msgs_, args, hooks);
}

// A missing or non-text first argument gives an empty identifier. The shared_ptr made here is what
// ReloadConf relies on when it calls shared_from_this.
factory::CreateResult CreateStationStatusPlgFunc(const rt::Args& args) {
  std::string id = !args.empty() && args[0].IsText() ? args[0].AsText() : std::string();
  return {std::make_shared<AlgsStationPlg>(std::move(id)), {}};
}

}  // namespace algs
