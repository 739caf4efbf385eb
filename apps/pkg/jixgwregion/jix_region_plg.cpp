/*
 * Loads the service regions over HTTP and answers which region a point belongs to. ReloadConf
 * stores the addresses and calls checkReload, which posts runLoad to the group task; reloadRegion
 * then builds a fresh set, calling reloadRegionDetail per listed region, and swaps it in when none
 * failed. Lookups and status queries take a shared reference to the current set, so a swap does
 * not disturb them. A failed load raises a flag that the patrol job polls to ask for another load.
 */
#include "apps/pkg/jixgwregion/jix_region_plg.h"

#include <utility>

#include "MyProj/wrapper/super_value.h"
#include "apps/pkg/s2cellutils/coord_text.h"
#include "dedure/gotask/grouptask/group_task.h"
#include "dedure/gotask/patrol_task.h"
#include "dedure/strmap.h"
#include "dedure/text.h"
#include "dedure/timeconv.h"
#include "goutils/gis/geodesy.h"
#include "goutils/yhttp/fetch.h"
#include "rt/fmt.h"
#include "rt/sync.h"

namespace jixgwregion {

namespace {

// Used when a list item has no "fmaxdis".
constexpr double kDefaultMaxDisM = 140000;
// The covering drawn on the status page.
constexpr int kDrawLevel = 10;
constexpr int kDrawMaxCells = 5000;

bool IsEmptyConf(const wrapper::SuperValue& conf) { return !conf || conf.Val() == nullptr; }

// Every occurrence of `from` replaced by `to`, exactly as written.
std::string ReplaceEvery(std::string text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
    text.replace(pos, from.size(), to);
    // Continues behind the inserted text; otherwise a `to` that contains `from` would be replaced
    // again without end.
    pos += to.size();
  }
  return text;
}

// A 64-bit float argument; any other kind of value counts as 0.
double FloatArg(const rt::Any& v) { return v.kind() == rt::Kind::kFloat64 ? v.AsFloat() : 0.0; }

// The parsed document (pooled; released by the guard the caller keeps).
wrapper::SVResult Fetch(const std::string& url) {
  auto [body, err] = yhttp::DefaultHttpGetRespBuf(url);
  if (err) return {wrapper::SuperValue(), err};
  return wrapper::NewSVFromBufCache(body, true);
}

}  // namespace

JixRegionPlg::JixRegionPlg(std::string id, Options options)
    : PlgBase(std::move(id)), options_(options), msgs_(*this, /*level_variant=*/true) {}

rt::Error JixRegionPlg::ReloadConf(const wrapper::SuperValue& conf) {
  if (IsEmptyConf(conf)) return {};
  msgs_.MakeList();  // made once, level 2 then
  msgs_.ReadMsgShowLvl(conf);
  const std::string key = PlugId();
  std::string old_key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    settings_.region_list_api = conf.StringByName("regionListApi", "");
    settings_.region_detail_api = conf.StringByName("regionDetailApi", "");
    // Remembers the key of the job registered so far, since the plug-in identifier may have
    // changed between two configurations.
    old_key = std::exchange(task_key_, key);
  }
  // Comes after the settings are stored, because the load may start at once on another thread and
  // reads them there.
  checkReload();
  if (!old_key.empty() && old_key != key)
    (void)gotask::DefaultPatrolTask().DelTask(rt::Any(old_key));
  // The job holds a weak reference so that it does not keep the plug-in alive; once the plug-in is
  // gone, the job does nothing.
  std::weak_ptr<JixRegionPlg> weak = std::static_pointer_cast<JixRegionPlg>(shared_from_this());
  (void)gotask::DefaultPatrolTask().AddTask(rt::Any(key), options_.retry_interval,
                                            [weak](const rt::Any&, const rt::Args&) {
                                              auto self = weak.lock();
                                              // After a good load the flag is 0 and the job idles;
                                              // it asks for a load only while the last one failed.
                                              if (self && self->ErrLoadFlag() == 1)
                                                self->checkReload();
                                            });
  return {};
}

rt::Error JixRegionPlg::Close() {
  (void)PlgBase::Close();
  std::string key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Emptying the key under the lock makes a second Close find nothing to delete. DelTask is then
    // called without `mu_`, which a running retry job takes in checkReload.
    key = std::exchange(task_key_, std::string());
  }
  if (!key.empty()) (void)gotask::DefaultPatrolTask().DelTask(rt::Any(key));
  return {};
}

void JixRegionPlg::checkReload() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Merging loses nothing: the waiting load has not read the settings yet and will see the
    // latest ones.
    if (queued_) return;  // merged into the load already waiting
    queued_ = true;
  }
  // The task keeps the plug-in until its load ends.
  auto self = std::static_pointer_cast<JixRegionPlg>(shared_from_this());
  rt::Error err =
      grouptask::DefaultGroupTask().PostTaskFunc(rt::Any(PlugId()), [self] { self->runLoad(); });
  // Nothing was posted, so the flag must be taken back; left set, it would make every later
  // request merge into a load that never runs.
  if (err) {
    std::lock_guard<std::mutex> lock(mu_);
    queued_ = false;
  }
}

void JixRegionPlg::runLoad() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Cleared before the settings are read. A request arriving during the load then queues another
    // one, so addresses changed in the meantime are not missed.
    queued_ = false;
  }
  rt::Error err = reloadRegion();
  std::string msg = err ? rt::Sprintf("[%s]区域加载异常:%s", dedure::NowString(), err.Message())
                        : rt::Sprintf("[%s]区域加载成功", dedure::NowString());
  {
    std::lock_guard<std::mutex> lock(mu_);
    lastmsg_ = std::move(msg);
  }
  errloadflag_.store(err ? 1 : 0);
  // Counted last: whoever sees the count rise finds the message and the error flag of that load,
  // or of a later one, in place.
  ++loads_;
}

rt::Error JixRegionPlg::reloadRegion() {
  Settings s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Works on a copy, so `mu_` is not held during the HTTP requests and status queries are not
    // blocked by a slow service.
    s = settings_;
  }
  auto [body, err] = yhttp::DefaultHttpGetRespBuf(s.region_list_api);
  if (err) return err;
  auto [doc, perr] = wrapper::NewSVFromBufCache(body, true);
  if (perr) return perr;
  auto release = rt::MakeScopeGuard([&doc] { doc.Clear(); });
  if (!doc.Exists("data")) return rt::Error::New(rt::Sprintf("区域列表api缺少data数据:%s", body));

  auto set = std::make_shared<JixRegions>();
  rt::Error first;
  doc.Find("data").Range([&](const std::string&, const wrapper::SuperValue& item) {
    // A missing "fstate" counts as 0, which means the region is loaded.
    if (item.AsInt64("fstate", 0) != 0) return true;
    first = reloadRegionDetail(*set, s.region_detail_api, item.StringByName("fid", ""),
                               item.AsFloat64("fmaxdis", kDefaultMaxDisM));
    // Returning false ends the walk at the first failed region; the half-built set is dropped on
    // return and `lst_` stays as it was.
    return !first;
  });
  if (first) return first;
  std::lock_guard<std::mutex> lock(lk_);
  // Readers that already took the old set keep it alive through their own reference until they
  // finish.
  lst_ = std::move(set);
  return {};
}

rt::Error JixRegionPlg::reloadRegionDetail(JixRegions& set, const std::string& detail_api,
                                           const std::string& id, double max_dis) {
  // The identifier is escaped since it lands in a URL: a blank or slash, as in "R 4/x", would
  // otherwise change the request.
  auto [doc, err] = Fetch(ReplaceEvery(detail_api, "{{id}}", dedure::QueryEscape(id)));
  if (err) return err;
  auto release = rt::MakeScopeGuard([d = doc] { d.Clear(); });
  if (!doc.Exists("stalist")) return rt::Error::New("缺少基站数据");
  // A region without baselines is left out entirely, stations included, and is not an error.
  if (doc.StringByName("baselines", "").empty()) return {};

  RegionCover cover(max_dis);
  doc.Find("stalist").Range([&](const std::string&, const wrapper::SuperValue& sta) {
    // The field is blank-separated with uneven spacing; trimmed and squeezed, " 1  2 3 4 5 6\n"
    // becomes "1 2 3 4 5 6", whose first three numbers are the earth-centred X, Y and Z.
    std::string text = dedure::ReplaceMultiSpace2One(dedure::Trim(sta.StringByName("xyzenu", "")));
    auto xyz = s2cellutils::StrTo3FiniteFloat64(text, " ");
    // A station with X or Y of 0 is skipped as having no usable position.
    if (xyz[0] == 0 || xyz[1] == 0) return true;
    gis::Geodetic g = gis::EcefXyz2PosiLatLngH(xyz[0], xyz[1], xyz[2]);
    cover.AddLngLat(g.lng, g.lat);
    // `staCells` and `staReg` must grow together: GetRegionID uses the index found in one to read
    // the other.
    set.staCells.push_back(s2cellutils::CellIDFromLatLng(g.lat, g.lng, kStationCellLevel));
    set.staReg.push_back(id);
    return true;
  });
  // Without a usable station the region does not enter the set at all.
  if (cover.Count() == 0) return {};
  // No triangulation, or no triangle kept: an empty area; the stations still
  // serve the nearest-station lookup.
  auto [loops, terr] = cover.MakeCover();
  set.lst.push_back(JixRegionItem{id, RegionArea{terr ? std::vector<Loop>{} : std::move(loops)}});
  return {};
}

std::shared_ptr<const JixRegions> JixRegionPlg::Regions() const {
  std::lock_guard<std::mutex> lock(lk_);
  return lst_;
}

std::string JixRegionPlg::LastMsg() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastmsg_;
}

std::string JixRegionPlg::GetRegionID(double lng, double lat) const {
  // One snapshot serves the whole lookup, so areas, cells and region names come from the same
  // load.
  std::shared_ptr<const JixRegions> set = Regions();
  if (!set) return "";
  for (const JixRegionItem& r : set->lst) {
    // Contains takes latitude first, the reverse of this method's own order. The first match wins,
    // so list order decides where areas overlap.
    if (r.region.Contains(lat, lng)) return r.id;
  }
  // A negative index means no station was near enough, or there are none; the answer is then the
  // empty text.
  int idx = S2FindNearestIdx(s2cellutils::CellIDFromLatLng(lat, lng, s2cellutils::kMaxLevel),
                             set->staCells);
  return idx < 0 ? "" : set->staReg[static_cast<size_t>(idx)];
}

rt::Any JixRegionPlg::GetValue(int kind, const rt::Args& args) {
  if (kind != 1) return rt::Any();
  if (args.size() < 2) return rt::Any(rt::Error::New("invalid params, (l, b)"));
  double lng = FloatArg(args[0]), lat = FloatArg(args[1]);
  // FloatArg also gives 0 for an integer argument, so (110, 30) passed as integers ends here with
  // no value.
  if (lng == 0 || lat == 0) return rt::Any();
  std::string id = GetRegionID(lng, lat);
  auto m = std::make_shared<dedure::StrMap>();
  m->Set("id", id);
  return rt::Any(rt::List{rt::Any(id), rt::Any(m)});
}

rt::Any JixRegionPlg::DoStatusRequestRequest(const rt::Args& args) {
  plgbase::StatusHooks hooks;
  hooks.list_link = true;
  hooks.status = [this](const wrapper::SuperValue& reply) {
    auto set = Regions();
    reply.SetKeyInt("msgShowLvl", msgs_.MsgShowLvl());
    reply.SetKeyInt("regionN", set ? static_cast<int64_t>(set->lst.size()) : 0);
    reply.SetKeyString("lastmsg", LastMsg());
  };
  hooks.other = [this](int64_t type, const wrapper::SuperValue&) -> std::optional<rt::Any> {
    // Other types are left to StatusRequest; type 1 is the one drawn here.
    if (type != 1) return std::nullopt;
    std::string text;
    if (auto set = Regions()) {
      for (const JixRegionItem& r : set->lst) {
        // A region without an area still gets its id line, followed by the drawing of an empty
        // covering.
        text += rt::Sprintf("id:%s\n", r.id);
        std::vector<CellID> cells =
            s2cellutils::CoverLoops(r.region.loops, kDrawLevel, kDrawMaxCells);
        text += S2CellUnion2MutiPloygonGeojsonAndColor(cells, "", 1);
        text += "\n\n";
      }
    }
    return rt::Any(std::move(text));
  };
  return plgbase::StatusRequest(msgs_, args, hooks);
}

factory::CreateResult CreateJixRegionPlgFunc(const rt::Args& args) {
  // A missing or non-text first argument gives an empty identifier, not an error.
  std::string id = !args.empty() && args[0].IsText() ? args[0].AsText() : std::string();
  return {std::make_shared<JixRegionPlg>(std::move(id)), {}};
}

}  // namespace jixgwregion
