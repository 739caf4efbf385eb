// GisRegionPlg ("gis.region"): named polygon regions loaded from a local JSON
// file ("local-file") that the status page can refresh from "url"; other
// plug-ins ask which region contains a point:
//
//   rt::Any r = regions->GetValue(1, {rt::Any(116.4), rt::Any(39.9), rt::Any("city")});
//   // a list [identifier, attribute map (dedure::StrMap or none)], or none
//
// The file is an array of regions, or an object whose "list" holds them:
// {"id":"r1","sn":3,"state":1,"typelst":"city","attr":"name=甲;code=7",
//  "region":"116.1 39.8, 116.6 39.8, 116.6 40.1"}. Regions are tried by
// ascending "sn"; a type filter matches when it is part of "typelst".
//
// Thread safety: lookups come from any thread and never wait for a load:
// each region's polygon, attributes and texts are whole values swapped under
// the region's small lock, and lookups walk a snapshot of the regions by
// "sn" (with their polygons and attributes) rebuilt at the end of each load
// and swapped under `mu_`. Loads, downloads and configuration run one
// at a time (`reloadMu_`).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MyProj/wrapper/interfaces.h"
#include "dedure/factory/factory.h"
#include "dedure/strmap.h"
#include "goutils/gis/polygon.h"
#include "goutils/utils/capability.h"
#include "goutils/utils/group_map.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgbase/plg_msg_list.h"
#include "plg/plgnet/plg_http_rec.h"
#include "rt/any.h"
#include "rt/error.h"

namespace plgutils {

// One region. `Id` is fixed; the rest is replaced whole under `mu`.
class GisRegionItem : public rt::Object {
 public:
  explicit GisRegionItem(std::string id) : Id(std::move(id)) {}
  std::string TypeName() const override { return "*plgutils.GisRegionItem"; }

  struct Snapshot {
    int64_t sn = 0;
    int8_t state = 1;
    std::string typelst, regionstr, attrstr, warn;
    std::shared_ptr<const gis::Polygon> region;  // null: none
    std::shared_ptr<dedure::StrMap> attr;        // null: never had attributes
  };
  Snapshot Get() const;

  const std::string Id;
  mutable std::mutex mu;
  int64_t sn = 0;
  int8_t state = 1;
  std::string typelst, regionstr, attrstr, warn;
  std::shared_ptr<const gis::Polygon> region;
  std::shared_ptr<dedure::StrMap> attr;
  int8_t loadflag = 0;  // loads only, under the owner's reloadMu_
};
using GisRegionItemPtr = std::shared_ptr<GisRegionItem>;

class GisRegionPlg : public plgbase::PlgBase,
                     public wrapper::IReloadConf,
                     public utils::IGetValue,
                     public utils::ICloser,
                     public plgnet::IHttpStatus {
 public:
  explicit GisRegionPlg(std::string id = "");
  std::string TypeName() const override { return "*plgutils.GisRegionPlg"; }

  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  rt::Any GetValue(int kind, const rt::Args& args) override;
  rt::Error Close() override;
  plgnet::HttpOpResult OnHttpStatus(const plgnet::PlgHttpRecPtr& rec) override;

  // Load of the local file, else download and load.
  void Reload();
  // The download of `url` to `localfile` (".tmp" written, the old file kept
  // as ".bk").
  rt::Error Download();

  int64_t RegionCount() const;
  std::string LastWarn() const;
  std::string LastReloadMsg() const;
  std::string Md5() const;
  plgbase::PlgMsgList& Msgs() { return msgs_; }

 private:
  struct LoadResult {
    bool ok = false;
    int64_t count = 0;
  };
  void ReloadLocked();
  LoadResult LoadFile(const std::string& path);
  void SetRegionText(GisRegionItem& item, const std::string& text);
  void SetLastWarn(const std::string& s);
  void StatusList(const plgnet::PlgHttpRecPtr& rec);
  void StatusMain(const plgnet::PlgHttpRecPtr& rec);

  plgbase::PlgMsgList msgs_;
  const std::shared_ptr<utils::GSyncMapGroup> regionlst_;
  std::mutex reloadMu_;  // one load, download or configuration at a time

  mutable std::mutex mu_;  // guards the fields below
  // What lookups walk: the active regions with a polygon by ascending "sn",
  // copied from the records at the end of each load; never null.
  struct LookupEntry {
    GisRegionItemPtr item;
    std::string typelst;
    std::shared_ptr<const gis::Polygon> region;
    std::shared_ptr<dedure::StrMap> attr;
  };
  std::shared_ptr<const std::vector<LookupEntry>> order_;
  std::string url_, localfile_, md5sumstr_, last_warn_, last_reload_msg_;
};

factory::CreateResult CreateGnssRegionPlgFunc(const rt::Args& args);

}  // namespace plgutils
