#include "apps/pkg/algs/nrtk_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace algs {
namespace {

using Lines = std::vector<std::string>;

NrtkStation At(std::string id, double lat, double lng) {
  return {std::move(id), s2cellutils::CellIDFromLatLng(lat, lng, 16)};
}

// A triangle of normal stations about 100 km apart around (30, 110).
std::vector<NrtkStation> Triangle() {
  return {At("C", 30.0, 110.0), At("a", 30.0, 111.0), At("B", 30.8, 110.5)};
}

TEST(NrtkLines, NormalStations) {
  struct Case {
    const char* name;
    std::vector<NrtkStation> normal;
    Lines want;
  } cases[] = {
      {"triangle, names byte-wise", Triangle(), {"B-C", "B-a", "C-a"}},
      {"two stations", {At("A", 30.0, 110.0), At("B", 30.0, 111.0)}, {}},
      // One side of about 3300 km drops the whole triangle.
      {"a side too long", {At("A", 30.0, 110.0), At("B", 30.0, 111.0), At("Z", 0.0, 90.0)}, {}},
      // Two triangles sharing the side A-B (the square's diagonal is short).
      {"shared side once",
       {At("A", 30.0, 110.0), At("B", 30.8, 110.6), At("C", 30.0, 111.2), At("D", 30.9, 111.5)},
       {"A-B", "A-C", "B-C", "B-D", "C-D"}},
  };
  for (const Case& c : cases) {
    NrtkLinesResult r = BuildNrtkLines(c.normal, {}, 140000);
    EXPECT_FALSE(r.err) << c.name;
    EXPECT_EQ(r.lines, c.want) << c.name;
  }
  EXPECT_EQ(BaselineName("a1", "B1"), "B1-a1");
}

TEST(NrtkLines, FourStationsOnAMeridianAdmitNoTriangle) {
  std::vector<NrtkStation> line;
  for (double lat : {10.0, 10.5, 11.0, 11.5})
    line.push_back(At("S" + std::to_string(lat), lat, 0.0001));
  NrtkLinesResult r = BuildNrtkLines(line, {}, 140000);
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(r.auxiliary_step);
  EXPECT_TRUE(r.lines.empty());
}

TEST(NrtkLines, AuxiliaryStations) {
  const NrtkStation x = At("X", 30.3, 110.5);  // inside the triangle
  const auto dis = [](const NrtkStation& a, const NrtkStation& b) {
    return s2cellutils::DistanceCellID(a.cell, b.cell);
  };
  const auto normal = Triangle();
  // X is inside the triangle: its Delaunay neighbours are the three corners.
  double to_c = dis(x, normal[0]), to_a = dis(x, normal[1]), to_b = dis(x, normal[2]);
  double nearest = std::min({to_c, to_a, to_b});
  double farthest = std::max({to_c, to_a, to_b});

  NrtkLinesResult all = BuildNrtkLines(normal, {x}, farthest);
  ASSERT_FALSE(all.err);
  EXPECT_EQ(all.lines, (Lines{"B-C", "B-X", "B-a", "C-X", "C-a", "X-a"}));

  // A limit exactly at the nearest corner joins that corner only.
  NrtkLinesResult one = BuildNrtkLines(normal, {x}, nearest);
  ASSERT_FALSE(one.err);
  EXPECT_EQ(one.lines.size(), 4u);

  for (double limit : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), nearest / 2}) {
    EXPECT_EQ(BuildNrtkLines(normal, {x}, limit).lines, (Lines{"B-C", "B-a", "C-a"})) << limit;
  }
  // Two auxiliary stations on one short side are joined to each other.
  const NrtkStation y = At("Y", 30.35, 110.55);
  NrtkLinesResult pair = BuildNrtkLines(normal, {x, y}, dis(x, y));
  ASSERT_FALSE(pair.err);
  EXPECT_EQ(std::count(pair.lines.begin(), pair.lines.end(), "X-Y"), 1);
  // Fewer than three normal stations join no auxiliary station either.
  EXPECT_TRUE(BuildNrtkLines({normal[0], normal[1]}, {x, y}, farthest).lines.empty());
}

}  // namespace
}  // namespace algs
