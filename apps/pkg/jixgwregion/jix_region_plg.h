// JixRegionPlg ("plgs.jix.region"): the service regions of the station
// network and the region of a point. Regions come from two outside
// services: a region list ("regionListApi", its "data" with "fid", "fstate"
// and "fmaxdis") and a detail per region ("regionDetailApi", every "{{id}}"
// replaced by the region identifier) listing its stations' "xyzenu". A
// region's area is the triangles of its stations (region_cover.h); a point
// belongs to the first region whose area holds it, else to the region of
// the nearest station (level-9 cells, under 9999999 m).
//
// A new set replaces the one in use only when every region loaded; a failed
// load keeps the old set and is tried again every Options::retry_interval
// (10 s). Loads run on the default group task under the plug-in identifier,
// one at a time; a load asked for while another already waits is merged into
// that one, and a load reads the addresses when it starts.
//
//   auto [obj, err] = factory::CreateInstance("plgs.jix.region", {"region"});
//   // conf
//   {"regionListApi":"http://10.0.0.2/regions","regionDetailApi":"http://10.0.0.2/region?id={{id}}"}
//   std::string id = plug->GetRegionID(116.4, 39.9);
//
// Status "type": 99 {"msgShowLvl","regionN","lastmsg","now"}, 98 the message
// list, 97 the display level, 1 each region's id and GeoJSON (its level-10
// covering), else the link page. GetValue(1, {lng, lat}) answers
// [id, StrMap{"id": id}].
//
// Thread safety: configuration and Close come from the host, loads from the
// group task, lookups and status queries from any thread. The set in use is
// an immutable snapshot swapped under `lk_`; `mu_` guards the addresses,
// `lastmsg_` and the load queue flag; `errloadflag_` is atomic.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MyProj/wrapper/interfaces.h"
#include "apps/pkg/jixgwregion/region_cover.h"
#include "dedure/factory/factory.h"
#include "goutils/utils/capability.h"
#include "plg/plgbase/capability.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgbase/plg_msg_list.h"
#include "rt/any.h"
#include "rt/error.h"

namespace jixgwregion {

// Level of the station cells of the nearest-station lookup.
inline constexpr int kStationCellLevel = 9;

struct JixRegionItem {
  std::string id;
  RegionArea region;
};

// A region set: built whole by one load, never changed once in use.
struct JixRegions {
  std::vector<JixRegionItem> lst;
  std::vector<CellID> staCells;     // one level-9 cell per station, in load order
  std::vector<std::string> staReg;  // the region of each entry of staCells
};

class JixRegionPlg : public plgbase::PlgBase,
                     public wrapper::IReloadConf,
                     public utils::ICloser,
                     public utils::IGetValue,
                     public plgbase::IStatusRequest {
 public:
  struct Options {
    rt::Duration retry_interval = 10 * rt::kSecond;  // period of the failed-load retry job
  };

  JixRegionPlg(std::string id, Options options);
  explicit JixRegionPlg(std::string id) : JixRegionPlg(std::move(id), Options{}) {}

  std::string TypeName() const override { return "*jixgwregion.JixRegionPlg"; }

  // Applies the settings, starts a load and (re)registers the retry job; an
  // empty handle changes nothing. Always succeeds.
  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // Drops the retry job and runs the close functions; a load already posted
  // still runs. Always succeeds.
  rt::Error Close() override;
  rt::Any DoStatusRequestRequest(const rt::Args& args) override;
  // Kind 1 with (longitude, latitude) as 64-bit floats (other kinds of value
  // count as 0): [id, StrMap{"id": id}]; fewer than two arguments the error
  // "invalid params, (l, b)"; a 0 coordinate or another kind: none.
  rt::Any GetValue(int kind, const rt::Args& args) override;

  // The region of the point (degrees), or the empty text.
  std::string GetRegionID(double lng, double lat) const;

  // Queues a load (merged into one already waiting).
  void checkReload();
  // One load, on the calling thread: the new set, or the first error.
  rt::Error reloadRegion();

  std::shared_ptr<const JixRegions> Regions() const;
  int8_t ErrLoadFlag() const { return errloadflag_.load(); }
  std::string LastMsg() const;
  // Loads finished so far (either way).
  int64_t LoadCount() const { return loads_.load(); }

 private:
  struct Settings {
    std::string region_list_api;
    std::string region_detail_api;
  };
  rt::Error reloadRegionDetail(JixRegions& set, const std::string& detail_api,
                               const std::string& id, double max_dis);
  void runLoad();

  const Options options_;
  plgbase::PlgMsgList msgs_;
  std::atomic<int8_t> errloadflag_{0};
  std::atomic<int64_t> loads_{0};

  mutable std::mutex lk_;  // guards lst_ (the reference only)
  std::shared_ptr<const JixRegions> lst_;

  mutable std::mutex mu_;  // guards settings_, lastmsg_, queued_, task_key_
  Settings settings_;
  std::string lastmsg_;
  bool queued_ = false;   // a load is posted and has not started
  std::string task_key_;  // the retry job's key while registered
};

// Creator: a text first argument becomes the plug-in identifier.
factory::CreateResult CreateJixRegionPlgFunc(const rt::Args& args);

}  // namespace jixgwregion
