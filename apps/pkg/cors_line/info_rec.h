// InfoRec: the cached record of one baseline and day (a day record, mirror
// of its cors_line_m row) or of one baseline (a segment record, mirror of
// its current segment row).
//
//   day record:     Fid "VRS01_A001_B002_2024-05-01", Data the day data
//                   (warn/bad counters, time, base, rove, vrsid, linestatus)
//   segment record: Fid "VRS01_A001_B002", Data the segment data (statime,
//                   endtime, base, rove, vrsid, running spans, satelList,
//                   linestatus), Data2 {"data": the last message}
//
// Write state (WheChange, switched only by compare-and-swap): -1 until the
// row lookup succeeded, 0 written, 1 changed since the last write. A record
// whose lookup failed (the database away) has LookupFailed set: the next
// day-row pass looks a day record up again, and the next segment pass drops
// a segment record, which the baseline's next message makes and loads
// anew. The message path changes a record under `mu` and then switches 0 to
// 1; a pass switches 1 to 0 and then copies the record under `mu`, so it
// never writes a half-updated record and a change made while it writes
// leaves 1 behind for the next pass.
//
// A record leaves its map only under its own `mu` (Dropped set first): a
// record seen with Dropped clear while `mu` is held is still the map's
// record for its key, and a dropped record is never written again.
//
// Thread safety: `mu` guards every field below it; Fid never changes;
// WheChange is atomic. Data and Data2 are value trees used only under `mu`
// (readers copy their texts out).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "MyProj/wrapper/super_value.h"
#include "rt/object.h"
#include "rt/time.h"

namespace cors_line {

class InfoRec : public rt::Object {
 public:
  explicit InfoRec(std::string fid);
  std::string TypeName() const override { return "*cors_line.InfoRec"; }

  std::atomic<int64_t> WheChange{-1};
  const std::string Fid;  // day key or baseline key

  std::mutex mu;  // guards the fields below
  // Day record: -1 before its lookup, 1 the lookup created the row, 2 it
  // found one. Segment record: always -1.
  int64_t Flag = -1;
  std::string FkeyId;  // fid of the cors_line_m row (of the segment's day)
  std::string FVrsId;
  std::string Base;  // the message's base and rover names, written to the
  std::string Rove;  // day row as they are (they may hold "_")
  wrapper::SuperValue Data;
  wrapper::SuperValue Data2;
  rt::Time LastReloadT;       // arrival of the last message; zero until then
  bool Dropped = false;       // removed from its map; no longer written
  bool LookupFailed = false;  // its loader failed; looked up again later
};

}  // namespace cors_line
