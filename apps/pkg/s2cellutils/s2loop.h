// Loop: an S2 loop (a closed chain of points on the sphere enclosing the
// area on its left) built from latitude/longitude points, normalised so that
// it encloses at most half the sphere whatever the direction of its points.
//
// Loops are built with S2's own debug checks off: a drawn outline is used as
// it comes (it may cross itself), and callers that need a sound loop (the
// triangles of a region) test IsValid themselves. Before S2 sees the points,
// a coordinate that is not finite counts as 0 and a point equal to the one
// before it (the closing point equal to the first included) is dropped, which
// keeps the enclosed area; fewer than three distinct points give a loop that
// contains nothing.
//
//   s2cellutils::Loop l = s2cellutils::Loop::FromLatLngs({{39.9, 116.1}, {39.9, 116.5}, {40.2,
//   116.5}}); bool in = l.Contains(40.0, 116.4); std::vector<s2cellutils::CellID> cells =
//   s2cellutils::CoverLoops({l}, 10, 5000);
//
// Thread safety: a Loop is immutable once built and shares its S2 loop
// between copies; every method may be called from any thread (S2 builds a
// large loop's index once, under its own lock).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "apps/pkg/s2cellutils/s2cells.h"

class S2Loop;

namespace s2cellutils {

class Loop {
 public:
  // A loop that contains nothing.
  Loop() = default;

  // The normalised loop of the points in order (see the header comment for
  // repeated points and non-finite coordinates).
  static Loop FromLatLngs(const std::vector<LatLng>& points);

  // True when S2 accepts the loop: at least three vertices, all distinct and
  // no two adjacent antipodal, no edges crossing. False for the loop that
  // contains nothing.
  bool IsValid() const;
  // False for a non-finite coordinate and for the loop that contains nothing.
  bool Contains(double lat_deg, double lng_deg) const;
  // The vertices S2 holds, in loop order (after normalisation).
  std::vector<LatLng> Vertices() const;
  size_t NumVertices() const;
  // The enclosed area in steradians (0 for the loop that contains nothing).
  double Area() const;

  const S2Loop* raw() const { return loop_.get(); }

 private:
  std::shared_ptr<const S2Loop> loop_;
};

// Every cell of `level` that meets at least one of the loops, once each, in
// ascending identifier order, never merged into parents; `max_cells` is the
// coverer's target, exceeded when the fixed level needs more cells. Loops that
// contain nothing add nothing; an invalid level gives no cells.
std::vector<CellID> CoverLoops(const std::vector<Loop>& loops, int level, int max_cells);

}  // namespace s2cellutils
