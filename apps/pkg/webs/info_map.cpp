/*
 * Holds station data as immutable snapshots behind a small lock for each entry. A lookup creates a
 * missing entry through its loader; a reload builds a complete new snapshot for each row and swaps
 * it in. Listing works on a copy of the map and reads only the fixed names, so it takes no entry
 * lock.
 */
#include "apps/pkg/webs/info_map.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "apps/pkg/s2cellutils/s2cells.h"

namespace webs {

InfoRec::InfoRec(std::string fid, InfoSnap snap)
    : Fid(std::move(fid)), snap_(std::make_shared<const InfoSnap>(std::move(snap))) {}

// The returned pointer keeps its snapshot alive even after Replace has put in a newer one.
std::shared_ptr<const InfoSnap> InfoRec::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return snap_;
}

void InfoRec::Replace(InfoSnap snap) {
  // Declared before the lock and therefore destroyed after it; the allocation also happens
  // unlocked.
  auto next = std::make_shared<const InfoSnap>(std::move(snap));
  std::lock_guard<std::mutex> lock(mu_);
  snap_.swap(next);
}  // the old snapshot goes outside the lock

void EmptyInfo(InfoSnap& snap) { snap.Data = wrapper::NewSVObjectCache(false); }

int64_t RowCellid(const wrapper::SuperValue& row, int64_t keep) {
  // The default of -1 lets a missing field fall under the same test as a stored -1.
  const double lat = row.AsFloat64("fposilat", -1);
  const double lng = row.AsFloat64("fposilng", -1);
  if (lat == -1 || lng == -1 || !std::isfinite(lat) || !std::isfinite(lng)) return keep;
  s2cellutils::CellID id = s2cellutils::CellIDFromLatLng(lat, lng, s2cellutils::kMaxLevel);
  if (id == 0) return keep;
  return static_cast<int64_t>(id);
}

std::shared_ptr<InfoRec> StationCache::CheckGetInfo(const std::string& key,
                                                    const InfoLoader& loader) {
  rt::Any v = map_.LoadOrStoreFunc(rt::Any(key), [&] {
    InfoSnap snap;
    snap.LastReloadT = rt::Time::Now();
    if (loader) loader(snap);
    if (!snap.Data) snap.Data = wrapper::NewSVObjectCache(false);
    return rt::Any(std::make_shared<InfoRec>(key, std::move(snap)));
  });
  return v.As<InfoRec>();
}

void StationCache::ApplyRows(const wrapper::SuperValue& rows, const rt::Time& now) {
  rows.Range([&](const std::string&, const wrapper::SuperValue& row) {
    auto rec = CheckGetInfo(row.StringByName("fstationid", ""), EmptyInfo);
    InfoSnap snap;
    snap.Data = row.CloneCache(false);
    // Reads the old cell and replaces it later, two separate locks, so concurrent reloads need
    // ReloadLock.
    snap.Cellid = RowCellid(row, rec->Snapshot()->Cellid);
    snap.LastReloadT = now;
    rec->Replace(std::move(snap));
    return true;
  });
}

std::vector<std::shared_ptr<InfoRec>> StationCache::List(std::string_view part, int64_t n) const {
  std::vector<std::shared_ptr<InfoRec>> out;
  if (n <= 0) return out;
  for (const auto& [key, value] : map_.storeMap.Snapshot()) {
    auto rec = value.As<InfoRec>();
    if (rec && rec->Fid.find(part) != std::string::npos) out.push_back(std::move(rec));
  }
  // Sorted before the cut, so the n smallest names remain.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->Fid < b->Fid; });
  if (static_cast<int64_t>(out.size()) > n) out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace webs
