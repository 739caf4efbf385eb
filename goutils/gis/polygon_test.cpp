#include "goutils/gis/polygon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace gis {
namespace {

Polygon Square() {
  Polygon p;
  EXPECT_TRUE(p.ParseSimpleWKT_XY("0 0, 10 0, 10 10, 0 10"));
  return p;
}

TEST(PolygonParse, ReadsVerticesAndIgnoresBlanks) {
  Polygon p;
  ASSERT_TRUE(p.ParseSimpleWKT_XY("  1   2,3 4,\t5 6\r\n"));
  EXPECT_EQ(p.xlist, (std::vector<double>{1, 3, 5}));
  EXPECT_EQ(p.ylist, (std::vector<double>{2, 4, 6}));
  // Parsing never touches the box.
  EXPECT_EQ(p.LeftTop(), (Point{0, 0}));
  EXPECT_EQ(p.RightBottom(), (Point{0, 0}));
}

TEST(PolygonParse, TooFewPiecesLeaveThePolygonUnchanged) {
  Polygon p = Square();
  EXPECT_FALSE(p.ParseSimpleWKT_XY("0 0, 10 0"));
  EXPECT_FALSE(p.ParseSimpleWKT_XY(""));
  EXPECT_EQ(p.xlist.size(), 4u);
  EXPECT_TRUE(p.Contain(5, 5));
}

TEST(PolygonParse, EmptyPiecesCountButAddNoVertex) {
  Polygon p = Square();
  EXPECT_FALSE(p.ParseSimpleWKT_XY("0 0, 10 0, ,"));
  EXPECT_EQ(p.xlist, (std::vector<double>{0, 10}));
  EXPECT_EQ(p.ylist, (std::vector<double>{0, 0}));
  EXPECT_FALSE(p.IsValid());
}

TEST(PolygonParse, OddPartsReadAsZeroOrInfinityAndLoneNumbersAreSkipped) {
  Polygon p;
  ASSERT_TRUE(p.ParseSimpleWKT_XY("abc 1, 1e999 -1e999, 7, 2 3"));
  ASSERT_EQ(p.xlist.size(), 3u);
  EXPECT_EQ(p.xlist[0], 0);
  EXPECT_EQ(p.ylist[0], 1);
  EXPECT_EQ(p.xlist[1], std::numeric_limits<double>::infinity());
  EXPECT_EQ(p.ylist[1], -std::numeric_limits<double>::infinity());
  EXPECT_EQ(p.xlist[2], 2);
  EXPECT_EQ(p.ylist[2], 3);
  // A list made only of lone numbers reads no vertex at all.
  EXPECT_FALSE(p.ParseSimpleWKT_XY("1,2,3"));
  EXPECT_TRUE(p.xlist.empty());
}

TEST(PolygonContain, SquareBoundaryRule) {
  const Polygon p = Square();
  struct Case {
    double x, y;
    bool inside;
  };
  const Case cases[] = {
      {5, 5, true},   {0, 5, true},   {5, 0, true},     {0, 0, true},  // left, bottom edges in
      {10, 5, false}, {5, 10, false}, {10, 10, false},                 // right, top edges out
      {10, 0, false}, {0, 10, false}, {-0.1, 5, false}, {5, 10.1, false}, {9.999, 9.999, true},
  };
  for (const auto& c : cases) EXPECT_EQ(p.Contain(c.x, c.y), c.inside) << c.x << "," << c.y;
}

TEST(PolygonContain, ConcavePolygonUsesEvenOddRule) {
  // A "U": the notch between x 3..7 above y 3 is outside.
  Polygon p;
  ASSERT_TRUE(p.ParseSimpleWKT_XY("0 0, 10 0, 10 10, 7 10, 7 3, 3 3, 3 10, 0 10"));
  EXPECT_TRUE(p.Contain(1, 8));
  EXPECT_TRUE(p.Contain(8, 8));
  EXPECT_TRUE(p.Contain(5, 1));
  EXPECT_FALSE(p.Contain(5, 8));
}

TEST(PolygonContain, InvalidPolygonsContainNothing) {
  Polygon two;
  two.xlist = {0, 10};
  two.ylist = {0, 10};
  EXPECT_FALSE(two.Contain(5, 5));
  Polygon uneven = Square();
  uneven.ylist.pop_back();
  EXPECT_FALSE(uneven.IsValid());
  EXPECT_FALSE(uneven.Contain(5, 5));
}

TEST(PolygonBox, SearchBoundRectTakesExtremes) {
  Polygon p;
  ASSERT_TRUE(p.ParseSimpleWKT_XY("116.5 39.2, 116.1 39.8, 116.3 39.0, 116.4 39.5"));
  p.SearchBoundRect();
  EXPECT_EQ(p.LeftTop(), (Point{116.1, 39.8}));
  EXPECT_EQ(p.RightBottom(), (Point{116.5, 39.0}));

  Polygon empty;
  empty.leftTopX = 7;
  empty.SearchBoundRect();
  EXPECT_EQ(empty.leftTopX, 7);
}

TEST(PolygonRand, NeedsTheBoxAndStaysInside) {
  Polygon p = Square();
  EXPECT_EQ(p.Rand(), (Point{0, 0}));
  p.SearchBoundRect();
  for (int i = 0; i < 200; ++i) {
    const auto [x, y] = p.Rand();
    EXPECT_GE(x, 0);
    EXPECT_LT(x, 10);
    // The box runs from the top (10) downwards; the top row is never drawn.
    EXPECT_GT(y, 0);
    EXPECT_LE(y, 10);
    EXPECT_TRUE(p.Contain(x, y));
  }
}

TEST(PolygonRand, GivesUpWhenNoDrawHits) {
  // A polygon whose box was set by hand far away from its vertices.
  Polygon p = Square();
  p.leftTopX = 100;
  p.leftTopY = 110;
  p.rightBottomX = 110;
  p.rightBottomY = 100;
  EXPECT_EQ(p.Rand(), (Point{0, 0}));
}

std::vector<Point> Collect(const Polygon& p, double sx, double sy, double dx, double dy,
                           size_t stop_after = 0) {
  std::vector<Point> seen;
  p.Range(sx, sy, dx, dy, [&](double x, double y) {
    seen.push_back({x, y});
    return stop_after == 0 || seen.size() < stop_after;
  });
  return seen;
}

TEST(PolygonRange, ScansRowsFromTheTop) {
  Polygon p = Square();
  p.SearchBoundRect();
  EXPECT_EQ(Collect(p, 0, 0, 5, 5), (std::vector<Point>{{0, 5}, {5, 5}}));
  // Later rows restart at the box's left edge, not at the start x.
  EXPECT_EQ(Collect(p, 5, 9, 5, 4), (std::vector<Point>{{5, 9}, {0, 5}, {5, 5}, {0, 1}, {5, 1}}));
  // visit answering false stops the scan.
  EXPECT_EQ(Collect(p, 0, 0, 2.5, 2.5, 2), (std::vector<Point>{{0, 7.5}, {2.5, 7.5}}));
}

TEST(PolygonRange, StepsThatAreNotPositiveVisitNothing) {
  Polygon p = Square();
  p.SearchBoundRect();
  const double nan = std::nan("");
  EXPECT_TRUE(Collect(p, 0, 0, 0, 5).empty());
  EXPECT_TRUE(Collect(p, 0, 0, 5, -1).empty());
  EXPECT_TRUE(Collect(p, 0, 0, nan, 5).empty());
}

TEST(PolygonRange, EndsWhenTheStepIsBelowTheCoordinatesPrecision) {
  Polygon p;
  ASSERT_TRUE(p.ParseSimpleWKT_XY("1e17 1e17, 2e17 1e17, 2e17 2e17, 1e17 2e17"));
  p.SearchBoundRect();
  const auto seen = Collect(p, 0, 0, 1, 1);
  EXPECT_TRUE(seen.empty());  // the top row is outside and the scan cannot move down
}

}  // namespace
}  // namespace gis
