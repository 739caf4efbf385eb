/*
 * Builds spherical loops from points in degrees and lists the S2 cells of one level that meet
 * them. FromLatLngs tidies the points before S2 sees them; the queries then read the finished S2
 * loop, and CoverLoops reaches it through raw(). A null pointer stands for the loop that contains
 * nothing, so each use tests it first.
 */
#include "apps/pkg/s2cellutils/s2loop.h"

#include <s2/s2cell_union.h>
#include <s2/s2debug.h>
#include <s2/s2error.h>
#include <s2/s2latlng.h>
#include <s2/s2loop.h>
#include <s2/s2region_coverer.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "apps/pkg/s2cellutils/detail/s2_convert.h"

namespace s2cellutils {

namespace {

double FiniteOrZero(double v) { return std::isfinite(v) ? v : 0.0; }

}  // namespace

Loop Loop::FromLatLngs(const std::vector<LatLng>& points) {
  std::vector<S2Point> pts;
  pts.reserve(points.size());
  for (const LatLng& ll : points) {
    // The result is dereferenced untested, which relies on both coordinates having been made
    // finite here; Contains passes raw input and must test it.
    S2Point p = *detail::PointFromDegrees(FiniteOrZero(ll.lat), FiniteOrZero(ll.lng));
    if (!pts.empty() && pts.back() == p) continue;
    pts.push_back(p);
  }
  while (pts.size() > 1 && pts.back() == pts.front()) pts.pop_back();
  Loop out;
  // Counted after the closing points are gone: A, B, A shrinks to two points and gives the null
  // loop.
  if (pts.size() < 3) return out;
  auto loop = std::make_shared<S2Loop>(pts, S2Debug::DISABLE);
  // Has to happen while the loop is still mutable; afterwards copies share it as const.
  loop->Normalize();
  out.loop_ = std::move(loop);
  return out;
}

bool Loop::IsValid() const {
  // FindValidationError, unlike IsValid, does not log what it finds.
  S2Error error;
  return loop_ && !loop_->FindValidationError(&error);
}

bool Loop::Contains(double lat_deg, double lng_deg) const {
  if (!loop_) return false;
  auto p = detail::PointFromDegrees(lat_deg, lng_deg);
  return p && loop_->Contains(*p);
}

std::vector<LatLng> Loop::Vertices() const {
  std::vector<LatLng> out;
  if (!loop_) return out;
  out.reserve(static_cast<size_t>(loop_->num_vertices()));
  for (int i = 0; i < loop_->num_vertices(); ++i) {
    S2LatLng ll(loop_->vertex(i));
    out.push_back({ll.lat().degrees(), ll.lng().degrees()});
  }
  return out;
}

size_t Loop::NumVertices() const { return loop_ ? static_cast<size_t>(loop_->num_vertices()) : 0; }

double Loop::Area() const { return loop_ ? loop_->GetArea() : 0.0; }

std::vector<CellID> CoverLoops(const std::vector<Loop>& loops, int level, int max_cells) {
  std::vector<CellID> out;
  if (level < 0 || level > kMaxLevel) return out;
  S2RegionCoverer::Options options;
  options.set_fixed_level(level);
  options.set_max_cells(std::max(max_cells, 1));
  S2RegionCoverer coverer(options);
  for (const Loop& l : loops) {
    if (l.raw() == nullptr) continue;
    S2CellUnion u = coverer.GetCovering(*l.raw());
    for (const S2CellId& c : u) {
      // A covering is normalised, so a parent may stand for four children;
      // the fixed level asks for the children themselves.
      if (c.level() == level) {
        out.push_back(c.id());
        continue;
      }
      // A cell two levels above the wanted one expands to 4 × 4 = 16 identifiers.
      for (S2CellId d = c.child_begin(level); d != c.child_end(level); d = d.next()) {
        out.push_back(d.id());
      }
    }
  }
  // Loops are covered one by one, so neighbours can yield the same cell twice; unique drops only
  // adjacent duplicates and needs the sort first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace s2cellutils
