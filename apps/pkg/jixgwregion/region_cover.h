// Region geometry: the area of a service region as the Delaunay triangles of
// its stations (as S2 loops), the nearest station cell of a point, a loop
// from a drawn outline's text, and the GeoJSON drawing of S2 cells.
//
// RegionCover collects one level-16 cell per station; MakeCover normalises
// them as an S2 cell union (stations sharing a cell count once, four
// stations in the four children of a level-15 cell become one corner at its
// centre) and turns the triangles whose sides are all shorter than the
// maximum into loops. A region's area is the list of those loops: a point is
// inside when any loop contains it.
//
//   jixgwregion::RegionCover cover(fmaxdis);
//   cover.AddLngLat(116.4, 39.9);  ...
//   auto [loops, err] = cover.MakeCover();   // err: no triangulation
//   jixgwregion::RegionArea area{loops};  bool in = area.Contains(40.0, 116.3);
//
// Thread safety: the functions work on their arguments only; a RegionCover
// is filled and used by one thread at a time; a RegionArea is immutable and
// may be read from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apps/pkg/s2cellutils/s2cells.h"
#include "apps/pkg/s2cellutils/s2loop.h"
#include "rt/error.h"

namespace jixgwregion {

using s2cellutils::CellID;
using s2cellutils::Loop;

// Maximum triangle side used when a cover's maximum is negative, metres.
inline constexpr double kDefaultMaxSideM = 140000;
// Level of a station's cell in a cover.
inline constexpr int kCoverLevel = 16;
// A nearest-station candidate at this distance or farther is never chosen.
inline constexpr double kNearestStartM = 9999999;

struct LoopsResult {
  std::vector<Loop> loops;
  rt::Error err;
};

class RegionCover {
 public:
  // `max_side_m`: longest triangle side kept (0: no limit; negative: 140000).
  explicit RegionCover(double max_side_m = kDefaultMaxSideM) : max_side_m_(max_side_m) {}

  // Appends the level-16 cell holding the point (degrees); a coordinate that
  // is not finite adds a cell MakeCover drops.
  void AddLngLat(double lng, double lat);
  // The loops of the normalised cells (S2CellUnion2Loops); the
  // triangulation's error when there is none.
  LoopsResult MakeCover() const;

  const std::vector<CellID>& Cells() const { return cells_; }
  size_t Count() const { return cells_.size(); }
  double MaxSide() const { return max_side_m_; }

 private:
  std::vector<CellID> cells_;
  double max_side_m_;
};

// One loop per triangle of s2cellutils::S2CellUnion2Delaunay(cells,
// max_side_m) kept, in the triangulation's order: the loop of the three cell
// centres, normalised, kept only when S2 finds it valid. The triangulation's
// error, with no loops, when it fails.
LoopsResult S2CellUnion2Loops(const std::vector<CellID>& cells, double max_side_m);

// The position in `cells` of the cell nearest to `cell` (DistanceCellID),
// strictly nearer than 9999999 m; the earlier of two at the same distance;
// -1 when none qualifies.
int S2FindNearestIdx(CellID cell, const std::vector<CellID>& cells);

// The loop of a drawn outline: the text cut at every `sep`, each part trimmed
// of blanks, tabs, CR and LF (empty parts skipped) and read as "lng lat"
// (numbers between single blanks; a third is ignored; what does not read, or
// is not finite, counts as 0). Normalised, not validated (see Loop).
Loop S2LoopFromLngLatStr(std::string_view text, std::string_view sep);

// The GeoJSON MultiPolygon of the cells, one ring of its four vertices
// ("[%.6f,%.4f]", longitude then latitude, vertex 0 repeated at the end) per
// cell in list order; `colors` goes between the brackets of "colors" as it
// is; with `header` 1 wrapped in a FeatureCollection. Invalid cells are left
// out.
std::string S2CellUnion2MutiPloygonGeojsonAndColor(const std::vector<CellID>& cells,
                                                   std::string_view colors, int header);

// A region's area: the union of its loops.
struct RegionArea {
  std::vector<Loop> loops;
  // True when any loop contains the point (degrees).
  bool Contains(double lat_deg, double lng_deg) const;
};

}  // namespace jixgwregion
