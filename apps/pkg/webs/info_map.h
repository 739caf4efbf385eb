// The station cache of the web service: one InfoRec per station name
// ("fstationid" of `cors_stalst`) with the station's row, its S2 leaf cell
// and when it was loaded, so route handlers find stations without a query
// each. Entries are made by lookups and reloads and never removed; a reload
// writes the rows it read over the entries of their stations, and stations
// gone from the table keep their entries.
//
//   webs::StationCache cache;
//   auto lock = cache.ReloadLock();           // reloads run one at a time
//   cache.ApplyRows(rows, rt::Time::Now());   // rows as sqlGetList gives them
//   auto snap = cache.CheckGetInfo("A001", webs::EmptyInfo)->Snapshot();
//
// Thread safety: lookups, listings and snapshots may run on any thread
// while a reload runs. An entry's three values form one immutable snapshot
// replaced whole under the entry's lock, so a reader sees the old or the new
// values of an entry, never a mix. Snapshot rows are never changed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "MyProj/wrapper/super_value.h"
#include "goutils/utils/group_map.h"
#include "rt/object.h"
#include "rt/time.h"

namespace webs {

struct InfoSnap {
  // The row ("fid", "fstationid", "fposilng", "fposilat", "fposiheight",
  // "flabel", "falgmodulelabel"), or an empty object for a station only
  // looked up. Read only.
  wrapper::SuperValue Data;
  // The S2 leaf cell (level 30) of the position, its 64 bits as a signed
  // number; 0 until a position is known.
  int64_t Cellid = 0;
  rt::Time LastReloadT;  // local time
};

class InfoRec : public rt::Object {
 public:
  InfoRec(std::string fid, InfoSnap snap);
  std::string TypeName() const override { return "*webs.InfoRec"; }

  const std::string Fid;  // the station name, equal to the entry's key

  std::shared_ptr<const InfoSnap> Snapshot() const;
  void Replace(InfoSnap snap);

 private:
  mutable std::mutex mu_;                 // guards snap_
  std::shared_ptr<const InfoSnap> snap_;  // never null
};

// Fills a new entry's snapshot (Data, Cellid; LastReloadT is set already).
using InfoLoader = std::function<void(InfoSnap& snap)>;
// The loader of every lookup of the service: Data a new empty object.
void EmptyInfo(InfoSnap& snap);

// The leaf cell of a row's "fposilat" and "fposilng" (numbers, or texts
// holding numbers), or `keep` when either is missing, unreadable, not
// finite or exactly -1.
int64_t RowCellid(const wrapper::SuperValue& row, int64_t keep);

class StationCache {
 public:
  // The entry of the key; when missing a new one (Fid the key, LastReloadT
  // now) filled by the loader and stored, unless another thread stored one
  // first, which is then answered.
  std::shared_ptr<InfoRec> CheckGetInfo(const std::string& key, const InfoLoader& loader);

  // The reload lock: held by the caller for a whole reload (query and
  // ApplyRows), so that reloads run one at a time.
  std::unique_lock<std::mutex> ReloadLock() { return std::unique_lock<std::mutex>(reloadMu_); }
  // Writes each row (an array of row objects) over the entry of its
  // "fstationid", in row order: Data a copy of the row, Cellid from the
  // position (kept without one), LastReloadT `now`.
  // REQUIRES: the caller holds ReloadLock.
  void ApplyRows(const wrapper::SuperValue& rows, const rt::Time& now);

  // The entries whose Fid contains `part`, in ascending byte order of Fid,
  // at most n.
  std::vector<std::shared_ptr<InfoRec>> List(std::string_view part, int64_t n) const;
  int64_t Count() const { return map_.Count(); }

 private:
  utils::GSyncMapGroup map_;  // station name → InfoRec
  std::mutex reloadMu_;       // held for a whole reload
};

}  // namespace webs
