// Planar polygons read from a simple point-list text: point-in-polygon test
// (even-odd rule), bounding box, a random inner point and a grid scan.
//
// A polygon is its vertex lists `xlist` and `ylist` (vertex k is
// (xlist[k], ylist[k]); the last vertex closes back to the first) and its
// bounding box, which stays all zeros until SearchBoundRect computes it. The
// region code passes longitude as x and latitude as y.
//
//   gis::Polygon p;
//   if (p.ParseSimpleWKT_XY("116.1 39.2, 116.5 39.2, 116.5 39.8") && p.Contain(116.4, 39.3)) ...
//
// Thread safety: a plain value. Const methods (Contain, IsValid, Rand, Range,
// the corner getters) may run concurrently; parsing and SearchBoundRect need
// exclusive access.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

namespace gis {

// A point of the plane; read with structured bindings: auto [x, y] = p.Rand();
struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Polygon {
  // Bounding box: (leftTopX, leftTopY) is (smallest x, largest y) and
  // (rightBottomX, rightBottomY) is (largest x, smallest y). All 0 until
  // SearchBoundRect runs; parsing leaves them alone.
  double leftTopX = 0;
  double leftTopY = 0;
  double rightBottomX = 0;
  double rightBottomY = 0;
  // Vertex coordinates.
  std::vector<double> xlist;
  std::vector<double> ylist;

  // Reads vertices from a text of comma-separated "x y" pieces, such as
  // "116.1 39.2, 116.5 39.2, 116.5 39.8". With fewer than 3 pieces (empty
  // ones included) it returns false and leaves the polygon unchanged.
  // Otherwise both lists are replaced by the pieces read: each piece is
  // trimmed of blanks, tabs, CR and LF; empty pieces add nothing; a piece is
  // split at its first blank into x and y, each trimmed and read as a float
  // (a part that is not a number reads as 0, one beyond the float range as an
  // infinity of its sign). A piece without a blank is malformed and skipped.
  // Returns true when at least 3 vertices were read.
  bool ParseSimpleWKT_XY(std::string_view text);

  // At least 3 vertices and both lists of the same length.
  bool IsValid() const;

  // Whether (x, y) lies inside, by the even-odd crossing rule without any
  // tolerance: for an axis-aligned rectangle the left and bottom edges are
  // inside, the right and top edges outside. False for an invalid polygon.
  bool Contain(double x, double y) const;

  // Computes the bounding box from the vertices (y bounds over the indices
  // that have an x value); does nothing when there are no vertices.
  void SearchBoundRect();

  // The box corners as stored.
  Point LeftTop() const { return {leftTopX, leftTopY}; }
  Point RightBottom() const { return {rightBottomX, rightBottomY}; }

  // A random point inside the polygon: up to 1000 draws on a 10000 x 10000
  // lattice over the box, the first one inside is returned. (0, 0) when the
  // box was never computed (all four values 0) or every draw missed.
  Point Rand() const;

  // Visits the grid points inside the polygon, row by row from the top:
  // y starts at start_y and goes down by step_y while y > rightBottomY; in
  // each row x goes up by step_x while x < rightBottomX, from start_x in the
  // first row and from leftTopX in the later ones. A start value of exactly 0
  // means the box edge (leftTopX, leftTopY). The scan stops when visit
  // returns false. Steps that are not positive visit nothing, and a row or
  // column stops where adding its step no longer changes the coordinate.
  void Range(double start_x, double start_y, double step_x, double step_y,
             const std::function<bool(double x, double y)>& visit) const;
};

}  // namespace gis
