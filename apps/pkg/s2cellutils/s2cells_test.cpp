#include "apps/pkg/s2cellutils/s2cells.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "apps/pkg/s2cellutils/s2loop.h"

namespace s2cellutils {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(S2Cells, BadInputNeverBecomesACell) {
  EXPECT_EQ(CellIDFromLatLng(kNaN, 116.4, 16), 0u);
  EXPECT_EQ(CellIDFromLatLng(39.9, kInf, 16), 0u);
  EXPECT_EQ(CellIDFromLatLng(39.9, 116.4, 31), 0u);
  EXPECT_EQ(CellIDFromLatLng(39.9, 116.4, -1), 0u);
  EXPECT_FALSE(IsValidCell(0));
  EXPECT_EQ(CellLevel(0), -1);
  EXPECT_EQ(CellParent(0, 3), 0u);
  EXPECT_FALSE(CellCenter(0).has_value());
  EXPECT_FALSE(CellVertices(0).has_value());
  EXPECT_EQ(DistanceCellID(0, CellIDFromLatLng(0, 0, 16)), kInf);
  EXPECT_EQ(NormalizeCells({0, 0}).size(), 0u);
}

TEST(S2Cells, CellsParentsAndCentres) {
  CellID leaf = CellIDFromLatLng(39.9, 116.4, 30);
  CellID c16 = CellIDFromLatLng(39.9, 116.4, 16);
  EXPECT_EQ(CellLevel(leaf), 30);
  EXPECT_EQ(CellParent(leaf, 16), c16);
  EXPECT_EQ(CellParent(c16, 17), 0u);  // no parent below its own level
  auto centre = CellCenter(leaf);
  ASSERT_TRUE(centre.has_value());
  EXPECT_NEAR(centre->lat, 39.9, 1e-6);
  EXPECT_NEAR(centre->lng, 116.4, 1e-6);
  auto v = CellVertices(c16);
  ASSERT_TRUE(v.has_value());
  for (const LatLng& p : *v) {
    EXPECT_NEAR(p.lat, 39.9, 0.01);
    EXPECT_NEAR(p.lng, 116.4, 0.01);
  }
}

TEST(S2Cells, DistanceIsTheCentreAngleOnTheGivenRadius) {
  CellID a = CellIDFromLatLng(0, 0, 30);
  CellID b = CellIDFromLatLng(0, 1, 30);
  EXPECT_NEAR(DistanceCellID(a, b), 2 * M_PI * kEarthRadiusM / 360, 0.01);
  EXPECT_EQ(DistanceCellID(a, a), 0);
  EXPECT_EQ(DistanceCellID(a, b), DistanceCellID(b, a));
}

TEST(S2Cells, NormalizeMergesSiblingsAndDuplicates) {
  CellID c16 = CellIDFromLatLng(39.9, 116.4, 16);
  CellID parent = CellParent(c16, 15);
  CellID other = CellIDFromLatLng(30.0, 100.0, 16);
  // The four children of one level-15 cell, one of them twice, and a cell
  // elsewhere; 0 is dropped.
  std::vector<CellID> in{other, 0};
  const CellID lsb = parent & (~parent + 1);  // children: lowest bit two places lower
  const CellID child_lsb = lsb >> 2;
  for (CellID k = 0; k < 4; ++k) in.push_back(parent - lsb + child_lsb + k * 2 * child_lsb);
  in.push_back(in.back());
  std::vector<CellID> out = NormalizeCells(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::count(out.begin(), out.end(), parent), 1);
  EXPECT_EQ(std::count(out.begin(), out.end(), other), 1);
  EXPECT_TRUE(out[0] < out[1]);
}

TEST(S2Loop, DirectionRepeatsAndNonFiniteInput) {
  std::vector<LatLng> ccw{{39.9, 116.1}, {39.9, 116.5}, {40.2, 116.5}};
  std::vector<LatLng> cw{{40.2, 116.5}, {39.9, 116.5}, {39.9, 116.1}};
  std::vector<LatLng> closed{
      {39.9, 116.1}, {39.9, 116.5}, {39.9, 116.5}, {40.2, 116.5}, {39.9, 116.1}};
  Loop a = Loop::FromLatLngs(ccw), b = Loop::FromLatLngs(cw), c = Loop::FromLatLngs(closed);
  for (const Loop* l : {&a, &b, &c}) {
    EXPECT_TRUE(l->IsValid());
    EXPECT_EQ(l->NumVertices(), 3u);
    EXPECT_NEAR(l->Area(), a.Area(), 1e-15);
    EXPECT_TRUE(l->Contains(40.0, 116.4));
    EXPECT_FALSE(l->Contains(40.0, 116.2));
    EXPECT_FALSE(l->Contains(kNaN, 116.4));
  }
  EXPECT_LT(a.Area(), 1e-4);  // the small triangle, not the rest of the sphere

  // Fewer than three distinct points: contains nothing, anywhere.
  for (const auto& pts : {std::vector<LatLng>{}, std::vector<LatLng>{{1, 1}, {1, 1}, {1, 1}},
                          std::vector<LatLng>{{1, 1}, {2, 2}, {1, 1}}}) {
    Loop l = Loop::FromLatLngs(pts);
    EXPECT_FALSE(l.IsValid());
    EXPECT_FALSE(l.Contains(1, 1));
    EXPECT_FALSE(l.Contains(-30, 100));
    EXPECT_EQ(CoverLoops({l}, 10, 5000).size(), 0u);
  }
  // A non-finite coordinate counts as 0.
  Loop z = Loop::FromLatLngs({{kNaN, kInf}, {0, 1}, {1, 0}});
  EXPECT_EQ(z.NumVertices(), 3u);
  EXPECT_TRUE(z.Contains(0.2, 0.2));
}

TEST(S2Loop, BowTieIsBuiltButNotValid) {
  Loop l = Loop::FromLatLngs({{0, 0}, {1, 1}, {0, 1}, {1, 0}});
  EXPECT_EQ(l.NumVertices(), 4u);
  EXPECT_FALSE(l.IsValid());
  (void)l.Contains(0.5, 0.2);  // answers something, never fails
}

TEST(S2Loop, CoverAtAFixedLevel) {
  Loop a = Loop::FromLatLngs({{39.9, 116.1}, {39.9, 116.5}, {40.2, 116.5}});
  Loop b = Loop::FromLatLngs({{39.9, 116.1}, {40.2, 116.5}, {40.2, 116.1}});  // shares an edge
  std::vector<CellID> ca = CoverLoops({a}, 10, 5000);
  std::vector<CellID> cab = CoverLoops({a, b}, 10, 5000);
  ASSERT_FALSE(ca.empty());
  EXPECT_GT(cab.size(), ca.size());
  for (size_t i = 0; i < cab.size(); ++i) {
    EXPECT_EQ(CellLevel(cab[i]), 10);
    if (i > 0) {
      EXPECT_LT(cab[i - 1], cab[i]);
    }
  }
  // A cell holding a point inside is there; the cover is not merged into
  // parents even where all four children are in it.
  CellID inside = CellIDFromLatLng(40.05, 116.3, 10);
  EXPECT_TRUE(std::binary_search(cab.begin(), cab.end(), inside));
  EXPECT_EQ(CoverLoops({a}, 31, 5000).size(), 0u);
  // A coverer target far below what the level needs is exceeded, not obeyed.
  EXPECT_EQ(CoverLoops({a}, 10, 1), ca);
}

}  // namespace
}  // namespace s2cellutils
