/*
 * Turns station coordinates into triangle loops that can tell whether a point lies in a region,
 * and draws cells as GeoJSON text. Stations are kept as cells exactly as added; normalising
 * happens on a copy at the time of the cover. The triangulation answers with positions, not
 * coordinates, so the corners must be looked up in the same list that was triangulated.
 */
#include "apps/pkg/jixgwregion/region_cover.h"

#include <utility>

#include "apps/pkg/s2cellutils/coord_text.h"
#include "apps/pkg/s2cellutils/delaunay.h"
#include "dedure/text.h"
#include "rt/fmt.h"

namespace jixgwregion {

void RegionCover::AddLngLat(double lng, double lat) {
  cells_.push_back(s2cellutils::CellIDFromLatLng(lat, lng, kCoverLevel));
}

LoopsResult RegionCover::MakeCover() const {
  std::vector<CellID> cells = s2cellutils::NormalizeCells(cells_);
  double max_side = max_side_m_ < 0 ? kDefaultMaxSideM : max_side_m_;
  return S2CellUnion2Loops(cells, max_side);
}

LoopsResult S2CellUnion2Loops(const std::vector<CellID>& cells, double max_side_m) {
  LoopsResult out;
  s2cellutils::TriangleResult tri = s2cellutils::S2CellUnion2Delaunay(cells, max_side_m);
  if (tri.err) {
    out.err = tri.err;
    return out;
  }
  const auto& idx = tri.indices;
  // Three indices make one triangle. The bound is written as t + 2 because size() - 2 would wrap
  // around on an empty list; with 7 indices, t takes 0 and 3 and the last index is ignored.
  for (size_t t = 0; t + 2 < idx.size(); t += 3) {
    std::vector<s2cellutils::LatLng> corners;
    for (size_t k = 0; k < 3; ++k) {
      // Corners are valid cells: the triangulation leaves invalid ones out.
      corners.push_back(*s2cellutils::CellCenter(cells[static_cast<size_t>(idx[t + k])]));
    }
    Loop loop = Loop::FromLatLngs(corners);
    if (loop.IsValid()) out.loops.push_back(std::move(loop));
  }
  return out;
}

int S2FindNearestIdx(CellID cell, const std::vector<CellID>& cells) {
  int best = -1;
  double best_dis = kNearestStartM;
  for (size_t i = 0; i < cells.size(); ++i) {
    double d = s2cellutils::DistanceCellID(cells[i], cell);
    // A NaN distance fails this comparison too, so such a cell is passed over.
    if (d < best_dis) {
      best = static_cast<int>(i);
      best_dis = d;
    }
  }
  return best;
}

Loop S2LoopFromLngLatStr(std::string_view text, std::string_view sep) {
  std::vector<s2cellutils::LatLng> points;
  for (std::string_view part : dedure::SplitN(text, sep, -1)) {
    std::string p = dedure::Trim(part);
    if (p.empty()) continue;
    auto v = s2cellutils::StrTo3FiniteFloat64(p, " ");
    // The text has longitude first, LatLng latitude first: "116.1 39.9" is stored as {39.9,
    // 116.1}.
    points.push_back({v[1], v[0]});
  }
  return Loop::FromLatLngs(points);
}

std::string S2CellUnion2MutiPloygonGeojsonAndColor(const std::vector<CellID>& cells,
                                                   std::string_view colors, int header) {
  std::string out;
  if (header == 1) out += "{\"type\": \"FeatureCollection\", \"features\": [";
  out += "\n    { \"type\": \"Feature\",  \"properties\": { \"colors\":[";
  out += colors;
  out += "]}, \"geometry\": { \"type\": \"MultiPolygon\", \"coordinates\": [";
  out += "\n        ";
  bool first = true;
  for (CellID c : cells) {
    auto v = s2cellutils::CellVertices(c);
    if (!v) continue;
    // The comma depends on what has been written, not on the list position, so a skipped cell at
    // the front leaves no stray comma.
    if (!first) out += ",";
    first = false;
    out += "[[";
    for (size_t k = 0; k < 4; ++k) {
      if (k > 0) out += ",";
      out += rt::Sprintf("[%.6f,%.4f]", (*v)[k].lng, (*v)[k].lat);
    }
    // GeoJSON requires a ring to end on its first position. The three brackets close the point,
    // the ring and the polygon.
    out += rt::Sprintf(",[%.6f,%.4f]]]", (*v)[0].lng, (*v)[0].lat);
  }
  out += "\n        ]}}";
  if (header == 1) out += "\n]}";
  return out;
}

bool RegionArea::Contains(double lat_deg, double lng_deg) const {
  for (const Loop& l : loops) {
    if (l.Contains(lat_deg, lng_deg)) return true;
  }
  return false;
}

}  // namespace jixgwregion
