/*
 * Wraps the S2 library behind plain 64-bit ids and degrees. Each function that takes ids tests
 * is_valid before asking S2 for a level, parent, centre or vertex, and points enter through
 * PointFromDegrees, which refuses non-finite values.
 */
#include "apps/pkg/s2cellutils/s2cells.h"

#include <s2/s1angle.h>
#include <s2/s2cell.h>
#include <s2/s2cell_id.h>
#include <s2/s2cell_union.h>
#include <s2/s2latlng.h>

#include <cmath>
#include <limits>
#include <utility>

#include "apps/pkg/s2cellutils/detail/s2_convert.h"

namespace s2cellutils {

namespace {

// Longitudes come back within ±180 degrees, so a point entered at 190 reads as about -170.
LatLng ToLatLng(const S2Point& p) {
  S2LatLng ll(p);
  return {ll.lat().degrees(), ll.lng().degrees()};
}

}  // namespace

bool IsValidCell(CellID id) { return S2CellId(id).is_valid(); }

int CellLevel(CellID id) {
  S2CellId c(id);
  return c.is_valid() ? c.level() : -1;
}

CellID CellIDFromLatLng(double lat_deg, double lng_deg, int level) {
  if (level < 0 || level > kMaxLevel) return 0;
  auto p = detail::PointFromDegrees(lat_deg, lng_deg);
  if (!p) return 0;
  // S2CellId(point) is the leaf cell at level 30; its ancestor at `level` is the cell wanted, and
  // level 30 returns the leaf itself.
  return S2CellId(*p).parent(level).id();
}

CellID CellParent(CellID id, int level) {
  S2CellId c(id);
  // Validity is tested first because level() is meaningful only for a valid cell. Asking for the
  // cell's own level returns the cell.
  if (!c.is_valid() || level < 0 || level > c.level()) return 0;
  return c.parent(level).id();
}

std::optional<LatLng> CellCenter(CellID id) {
  S2CellId c(id);
  if (!c.is_valid()) return std::nullopt;
  return ToLatLng(c.ToPoint());
}

std::optional<std::array<LatLng, 4>> CellVertices(CellID id) {
  S2CellId c(id);
  if (!c.is_valid()) return std::nullopt;
  S2Cell cell(c);
  std::array<LatLng, 4> out;
  for (int k = 0; k < 4; ++k) out[static_cast<size_t>(k)] = ToLatLng(cell.GetVertex(k));
  return out;
}

double DistanceCellID(CellID a, CellID b) {
  S2CellId ca(a), cb(b);
  // Infinity fails every "shorter than" test, so a caller comparing with a limit needs no separate
  // validity check.
  if (!ca.is_valid() || !cb.is_valid()) return std::numeric_limits<double>::infinity();
  S1Angle angle(ca.ToPoint(), cb.ToPoint());
  return angle.radians() * kEarthRadiusM;
}

std::vector<CellID> NormalizeCells(std::vector<CellID> cells) {
  std::vector<S2CellId> ids;
  ids.reserve(cells.size());
  for (CellID c : cells) {
    // Filtered before the union is built, since its constructor expects valid cells.
    if (S2CellId(c).is_valid()) ids.emplace_back(c);
  }
  S2CellUnion u(std::move(ids));  // normalises
  std::vector<CellID> out;
  out.reserve(u.size());
  for (const S2CellId& c : u) out.push_back(c.id());
  return out;
}

}  // namespace s2cellutils
