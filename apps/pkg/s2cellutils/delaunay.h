// Planar Delaunay triangulation of degree coordinates, and its use on S2
// cells: the triangles of cell centres (longitude as X, latitude as Y) whose
// sides, measured on the sphere, stay under a limit.
//
// The triangulation is Boost.Polygon's Voronoi diagram read the other way
// round: coordinates are scaled to 32-bit integers (1e-7 degree steps, about
// a centimetre), so the construction is exact; points that coincide at that
// step count once (the first of them in input order is the corner); each
// Voronoi vertex is a triangle, and a vertex shared by more than three cells
// (co-circular points, common among cell centres) is fanned into triangles.
//
//   auto [tri, err] = s2cellutils::S2CellUnion2Delaunay(cells, 300000);
//   for (size_t t = 0; t < tri.size(); t += 3) UseTriangle(tri[t], tri[t + 1], tri[t + 2]);
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "apps/pkg/s2cellutils/s2cells.h"
#include "rt/error.h"

namespace s2cellutils {

// A point of the plane in degrees: X the longitude, Y the latitude.
struct PlanePoint {
  double x = 0;
  double y = 0;
};

// Triangles as indices into the input, three per triangle.
struct TriangleResult {
  std::vector<int32_t> indices;
  rt::Error err;
};

// The Delaunay triangles of the points, in the order of the Voronoi
// vertices, each vertex's corners in counter-clockwise order. Points whose
// coordinates are not finite or beyond ±200 degrees take no part. The error
// "无法三角剖分:%d个不同的点(少于3个或全部共线)" (the number of distinct points
// taking part) when no triangle exists.
TriangleResult DelaunayTriangulate(const std::vector<PlanePoint>& points);

// The triangulation of the cells' centres (invalid cells take no part), then
// only the triangles whose three sides measured by DistanceCellID are all
// strictly shorter than `max_side_m`; a limit of exactly 0 keeps every
// triangle, a negative or NaN limit keeps none. The triangulation's error
// with no indices when it fails.
TriangleResult S2CellUnion2Delaunay(const std::vector<CellID>& cells, double max_side_m);

}  // namespace s2cellutils
