/*
 * Checks the triangulation on small hand-made shapes, on a distorted grid by geometric properties,
 * and on S2 cells with a side limit. Triangles are compared as sets of indices, so neither their
 * order nor the starting corner matters. The grid test instead proves the result by orientation,
 * empty circumcircles and total area, using Cross and HullArea as an independent measure.
 */
#include "apps/pkg/s2cellutils/delaunay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace s2cellutils {
namespace {

using Tri = std::set<int32_t>;

// Sets forget the corner order, while the multiset still shows a triangle that was returned twice.
std::multiset<Tri> Triangles(const std::vector<int32_t>& idx) {
  std::multiset<Tri> out;
  for (size_t t = 0; t + 2 < idx.size(); t += 3) out.insert({idx[t], idx[t + 1], idx[t + 2]});
  return out;
}

TEST(Delaunay, PlaneCases) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<PlanePoint> pts;
    // Not read for "square", whose diagonal may go either way; that case has its own check in the
    // loop.
    std::multiset<Tri> want;  // empty: the error
  } cases[] = {
      {"triangle", {{0, 0}, {1, 0}, {0, 1}}, {{0, 1, 2}}},
      // Co-circular: one Voronoi vertex of four cells, fanned into two.
      {"square", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {}},
      {"duplicate keeps the first", {{0, 0}, {1, 0}, {0, 0}, {0, 1}}, {{0, 1, 3}}},
      {"non-finite and far points take no part",
       {{nan, 0}, {0, 0}, {1, 0}, {500, 1}, {0, 1}},
       {{1, 2, 4}}},
      {"collinear", {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, {}},
      {"two points", {{0, 0}, {1, 1}}, {}},
      {"three, two the same", {{0, 0}, {1, 1}, {0, 0}}, {}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    TriangleResult r = DelaunayTriangulate(c.pts);
    if (std::string(c.name) == "square") {
      ASSERT_FALSE(r.err) << c.name;
      auto tris = Triangles(r.indices);
      ASSERT_EQ(tris.size(), 2u);
      // Two triangles over one diagonal cover the four corners.
      std::set<int32_t> corners;
      // For example {0,1,2} and {0,2,3} join to {0,1,2,3}; the same triangle twice would give only
      // three corners.
      for (const Tri& t : tris) corners.insert(t.begin(), t.end());
      EXPECT_EQ(corners.size(), 4u);
      continue;
    }
    if (c.want.empty()) {
      EXPECT_TRUE(r.err) << c.name;
      EXPECT_TRUE(r.indices.empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.Message();
    EXPECT_EQ(Triangles(r.indices), c.want) << c.name;
  }
  EXPECT_EQ(DelaunayTriangulate({{0, 0}, {1, 1}, {2, 2}}).err.Message(),
            "无法三角剖分:3个不同的点(少于3个或全部共线)");
}

// Twice the signed area of the triangle o, a, b: positive when it turns counter-clockwise, 0 when
// collinear. For (0,0), (1,0), (0,1) it is 1.
double Cross(const PlanePoint& o, const PlanePoint& a, const PlanePoint& b) {
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// Area of the convex hull (monotone chain).
double HullArea(std::vector<PlanePoint> p) {
  std::sort(p.begin(), p.end(),
            [](auto& a, auto& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  // The lower and upper chains together, with the start repeated at the end, need no more than
  // twice the number of points.
  std::vector<PlanePoint> h(2 * p.size());
  size_t k = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    while (k >= 2 && Cross(h[k - 2], h[k - 1], p[i]) <= 0) --k;
    h[k++] = p[i];
  }
  // The upper chain runs back from the point before the last, which already closes the lower
  // chain. The bound t keeps its pops from eating into that lower chain.
  for (size_t i = p.size() - 1, t = k + 1; i-- > 0;) {
    while (k >= t && Cross(h[k - 2], h[k - 1], p[i]) <= 0) --k;
    h[k++] = p[i];
  }
  double area = 0;
  // Shoelace sum. The chain ends on its starting point again, so the last step is the closing
  // edge.
  for (size_t i = 0; i + 1 < k; ++i) area += h[i].x * h[i + 1].y - h[i + 1].x * h[i].y;
  return area / 2;
}

TEST(Delaunay, GeneralPositionGivesAFullTriangulation) {
  // A jittered 5x5 grid: the triangles tile the hull and each circumcircle
  // holds no other point.
  std::vector<PlanePoint> pts;
  for (int i = 0; i < 5; ++i) {
    // The quadratic shifts break up the grid's co-circular squares: i = 4, j = 4 gives (4.208,
    // 4.112).
    for (int j = 0; j < 5; ++j) pts.push_back({i + 0.013 * j * j, j + 0.007 * i * i});
  }
  TriangleResult r = DelaunayTriangulate(pts);
  ASSERT_FALSE(r.err);
  double area = 0;
  for (size_t t = 0; t < r.indices.size(); t += 3) {
    const PlanePoint &a = pts[r.indices[t]], &b = pts[r.indices[t + 1]], &c = pts[r.indices[t + 2]];
    EXPECT_GT(Cross(a, b, c), 0) << "counter-clockwise corners";
    area += Cross(a, b, c) / 2;
    for (const PlanePoint& d : pts) {
      double ax = a.x - d.x, ay = a.y - d.y, bx = b.x - d.x, by = b.y - d.y, cx = c.x - d.x,
             cy = c.y - d.y;
      // In-circle determinant: positive when d lies inside the circle through a, b, c, and 0 on
      // it, as for the corners themselves. The sign holds only for counter-clockwise corners,
      // checked above; 1e-9 allows for rounding.
      double det = (ax * ax + ay * ay) * (bx * cy - cx * by) -
                   (bx * bx + by * by) * (ax * cy - cx * ay) +
                   (cx * cx + cy * cy) * (ax * by - bx * ay);
      EXPECT_LE(det, 1e-9) << "a point inside a circumcircle";
    }
  }
  // With every triangle counted positive, a gap would make the sum too small and an overlap too
  // large.
  EXPECT_NEAR(area, HullArea(pts), 1e-9);
}

// Three cells whose triangle's sides are measured by DistanceCellID.
struct Three {
  std::vector<CellID> cells{CellIDFromLatLng(30.0, 110.0, 16), CellIDFromLatLng(30.0, 111.0, 16),
                            CellIDFromLatLng(31.0, 110.2, 16)};
  // The largest of the three sides, so a limit at or just above this value decides the fate of the
  // whole triangle.
  double Longest() const {
    return std::max({DistanceCellID(cells[0], cells[1]), DistanceCellID(cells[0], cells[2]),
                     DistanceCellID(cells[1], cells[2])});
  }
};

TEST(Delaunay, SideLimit) {
  Three t;
  const double longest = t.Longest();
  EXPECT_EQ(S2CellUnion2Delaunay(t.cells, 0).indices.size(), 3u);
  // nextafter gives the smallest double above the longest side, the tightest limit that still
  // keeps the triangle.
  EXPECT_EQ(S2CellUnion2Delaunay(t.cells, std::nextafter(longest, 1e9)).indices.size(), 3u);
  // A side equal to the limit drops the whole triangle.
  for (double limit : {longest, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    TriangleResult r = S2CellUnion2Delaunay(t.cells, limit);
    // Filtering everything out is a normal empty result, unlike a failed triangulation.
    EXPECT_FALSE(r.err);
    EXPECT_TRUE(r.indices.empty()) << limit;
  }
}

TEST(Delaunay, CellCases) {
  Three t;
  // Cell 0 and a cell shared by two stations count once: no triangle.
  auto r = S2CellUnion2Delaunay({t.cells[0], t.cells[1], t.cells[0], 0}, 0);
  // Only two distinct centres remain once the repeat and cell 0 are gone.
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(r.indices.empty());
  // Indices point into the list given, with cell 0 skipped.
  r = S2CellUnion2Delaunay({0, t.cells[0], t.cells[1], t.cells[2]}, 0);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(Triangles(r.indices), (std::multiset<Tri>{{1, 2, 3}}));
  // Cells of one column near longitude 0 share their centres' longitude.
  std::vector<CellID> column;
  for (double lat : {10.0, 10.01, 10.02, 10.03})
    column.push_back(CellIDFromLatLng(lat, 0.0001, 16));
  // Equal longitudes make the centres collinear in the plane, so there is no triangle to return.
  EXPECT_TRUE(S2CellUnion2Delaunay(column, 0).err);
}

}  // namespace
}  // namespace s2cellutils
