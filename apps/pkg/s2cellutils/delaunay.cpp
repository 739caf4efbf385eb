/*
 * Turns points in degrees into Delaunay triangles with Boost.Polygon, and filters such triangles
 * by side length for S2 cells. Points are first filtered, scaled to integers and stripped of
 * duplicates, so Boost's site numbers differ from the caller's; index_of translates them back.
 * S2CellUnion2Delaunay relies on that, using the returned indices directly on its cell list.
 */
#include "apps/pkg/s2cellutils/delaunay.h"

#include <boost/polygon/voronoi.hpp>
#include <cmath>
#include <cstddef>
#include <map>
#include <utility>

#include "rt/fmt.h"

namespace s2cellutils {

namespace {

// Degrees to integer steps: 1e7 steps a degree keeps ±200 degrees inside
// 32-bit integers.
constexpr double kScale = 1e7;
// The scaled limit is 2,000,000,000, below the int32_t maximum of 2,147,483,647.
constexpr double kMaxAbsDegrees = 200.0;

struct IntPoint {
  int32_t x;
  int32_t y;
};

}  // namespace
}  // namespace s2cellutils

namespace boost::polygon {

// Together with the traits below, lets construct_voronoi take IntPoint directly; both must be
// declared before that call instantiates them.
template <>
struct geometry_concept<s2cellutils::IntPoint> {
  using type = point_concept;
};

template <>
struct point_traits<s2cellutils::IntPoint> {
  using coordinate_type = int32_t;
  static coordinate_type get(const s2cellutils::IntPoint& p, orientation_2d o) {
    return o == HORIZONTAL ? p.x : p.y;
  }
};

}  // namespace boost::polygon

namespace s2cellutils {

namespace {

bool Usable(double v) { return std::isfinite(v) && std::fabs(v) <= kMaxAbsDegrees; }

// Call only after Usable has accepted the value, or the cast may not fit. Example: 110.2 gives
// 1102000000.
int32_t Steps(double deg) { return static_cast<int32_t>(std::llround(deg * kScale)); }

}  // namespace

TriangleResult DelaunayTriangulate(const std::vector<PlanePoint>& points) {
  // Distinct points in input order, each with the input index it stands for.
  std::vector<IntPoint> sites;
  // Grows in step with sites: index_of[k] is the input position of sites[k].
  std::vector<int32_t> index_of;
  std::map<std::pair<int32_t, int32_t>, bool> seen;
  for (size_t i = 0; i < points.size(); ++i) {
    const PlanePoint& p = points[i];
    if (!Usable(p.x) || !Usable(p.y)) continue;
    IntPoint ip{Steps(p.x), Steps(p.y)};
    // emplace reports false for a position already taken, so later duplicates never become
    // corners.
    if (!seen.emplace(std::make_pair(ip.x, ip.y), true).second) continue;
    sites.push_back(ip);
    index_of.push_back(static_cast<int32_t>(i));
  }

  TriangleResult out;
  if (sites.size() >= 3) {
    boost::polygon::voronoi_diagram<double> vd;
    boost::polygon::construct_voronoi(sites.begin(), sites.end(), &vd);
    std::vector<int32_t> around;
    for (const auto& vertex : vd.vertices()) {
      around.clear();
      const auto* first = vertex.incident_edge();
      const auto* e = first;
      do {
        // source_index counts within sites, not within the caller's points.
        around.push_back(index_of[e->cell()->source_index()]);
        e = e->rot_next();
      } while (e != first);
      // Fans the corners from the first one: a, b, c, d gives abc and acd, and three corners give
      // one triangle.
      for (size_t k = 1; k + 1 < around.size(); ++k) {
        out.indices.push_back(around[0]);
        out.indices.push_back(around[k]);
        out.indices.push_back(around[k + 1]);
      }
    }
  }
  // Collinear sites have parallel Voronoi edges and no vertex, so they end here just as fewer than
  // three sites do.
  if (out.indices.empty()) {
    out.err = rt::Error::New(rt::Sprintf("无法三角剖分:%d个不同的点(少于3个或全部共线)",
                                         static_cast<int>(sites.size())));
  }
  return out;
}

TriangleResult S2CellUnion2Delaunay(const std::vector<CellID>& cells, double max_side_m) {
  std::vector<PlanePoint> points;
  points.reserve(cells.size());
  for (CellID c : cells) {
    // Adding a placeholder instead of skipping keeps points[i] the centre of cells[i], which the
    // index lookups below need.
    auto centre = CellCenter(c);
    // An invalid cell gets a point outside the usable range: no corner.
    points.push_back(centre ? PlanePoint{centre->lng, centre->lat} : PlanePoint{NAN, NAN});
  }
  TriangleResult tri = DelaunayTriangulate(points);
  // Checked before the limit, so a failed triangulation is reported even when the limit would keep
  // nothing.
  if (tri.err) return tri;
  if (max_side_m == 0) return tri;

  TriangleResult out;
  if (!(max_side_m > 0)) return out;  // negative or NaN: none kept
  const auto& idx = tri.indices;
  for (size_t t = 0; t + 2 < idx.size(); t += 3) {
    CellID a = cells[static_cast<size_t>(idx[t])];
    CellID b = cells[static_cast<size_t>(idx[t + 1])];
    CellID c = cells[static_cast<size_t>(idx[t + 2])];
    if (DistanceCellID(a, b) < max_side_m && DistanceCellID(a, c) < max_side_m &&
        DistanceCellID(b, c) < max_side_m) {
      out.indices.insert(out.indices.end(), idx.begin() + static_cast<std::ptrdiff_t>(t),
                         idx.begin() + static_cast<std::ptrdiff_t>(t + 3));
    }
  }
  // May be empty without an error, when triangles exist but each has a side at or over the limit.
  return out;
}

}  // namespace s2cellutils
