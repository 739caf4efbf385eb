#include "apps/pkg/jixgwregion/region_cover.h"

#include <gtest/gtest.h>

#include <cmath>

namespace jixgwregion {
namespace {

using s2cellutils::CellIDFromLatLng;
using s2cellutils::DistanceCellID;

TEST(RegionCover, TrianglesLimitsAndFailures) {
  // Sides of about 111 km and 157 km (1 degree of latitude and longitude at
  // the equator, and the diagonal).
  RegionCover limited(-5);
  RegionCover open(0);
  for (RegionCover* c : {&limited, &open}) {
    c->AddLngLat(100.0, 0.0);
    c->AddLngLat(101.0, 0.0);
    c->AddLngLat(100.0, 1.0);
  }
  auto [none, err1] = limited.MakeCover();  // -5 means 140000 m: the diagonal is too long
  EXPECT_FALSE(err1);
  EXPECT_TRUE(none.empty());
  auto [one, err2] = open.MakeCover();
  ASSERT_FALSE(err2);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(RegionArea{one}.Contains(0.2, 100.2));
  EXPECT_FALSE(RegionArea{one}.Contains(0.8, 100.8));

  RegionCover two(0);
  two.AddLngLat(100.0, 0.0);
  two.AddLngLat(101.0, 0.0);
  two.AddLngLat(101.0, 0.0);  // the same cell again
  auto [loops, err] = two.MakeCover();
  EXPECT_TRUE(err);
  EXPECT_TRUE(loops.empty());
  EXPECT_FALSE(RegionArea{}.Contains(0, 100));
}

TEST(RegionCover, FourSiblingCellsBecomeTheirParentsCentre) {
  CellID c16 = CellIDFromLatLng(30.0, 110.0, 16);
  CellID parent = s2cellutils::CellParent(c16, 15);
  auto pc = *s2cellutils::CellCenter(parent);
  RegionCover cover(0);
  // One station near each corner of the level-15 cell lands in each child.
  const auto corners = *s2cellutils::CellVertices(parent);
  for (const auto& v : corners) {
    cover.AddLngLat(pc.lng + 0.9 * (v.lng - pc.lng), pc.lat + 0.9 * (v.lat - pc.lat));
  }
  cover.AddLngLat(111.0, 30.0);
  cover.AddLngLat(110.5, 31.0);
  auto [loops, err] = cover.MakeCover();
  ASSERT_FALSE(err);
  ASSERT_EQ(loops.size(), 1u);  // three corners, one of them the parent's centre
  bool has_centre = false;
  for (const auto& v : loops[0].Vertices()) {
    has_centre |= std::fabs(v.lat - pc.lat) < 1e-9 && std::fabs(v.lng - pc.lng) < 1e-9;
  }
  EXPECT_TRUE(has_centre);
}

TEST(RegionCover, NearestCell) {
  CellID here = CellIDFromLatLng(30.0, 110.0, 30);
  CellID near = CellIDFromLatLng(30.1, 110.0, 9);
  CellID far = CellIDFromLatLng(31.0, 110.0, 9);
  CellID antipode = CellIDFromLatLng(-30.0, -70.0, 9);  // about 20000 km
  EXPECT_EQ(S2FindNearestIdx(here, {}), -1);
  EXPECT_EQ(S2FindNearestIdx(here, {antipode, 0}), -1);
  EXPECT_EQ(S2FindNearestIdx(here, {far, near, near}), 1);  // ties: the earlier
  EXPECT_EQ(S2FindNearestIdx(here, {antipode, far}), 1);
}

TEST(RegionCover, LoopFromText) {
  Loop a = S2LoopFromLngLatStr("116.1 39.9,116.5 39.9,116.5 40.2", ",");
  Loop b = S2LoopFromLngLatStr(" 116.5 40.2 ,\t116.5 39.9,\r\n116.1 39.9,", ",");
  ASSERT_EQ(a.NumVertices(), 3u);
  ASSERT_EQ(b.NumVertices(), 3u);
  EXPECT_NEAR(a.Area(), b.Area(), 1e-15);
  EXPECT_TRUE(a.Contains(40.0, 116.4));
  EXPECT_TRUE(b.Contains(40.0, 116.4));

  // A part without numbers is the point (0, 0); two blanks make the latitude
  // 0; infinities read as 0.
  auto vertices = [](std::string_view text) { return S2LoopFromLngLatStr(text, ";").Vertices(); };
  auto has = [](const std::vector<s2cellutils::LatLng>& v, double lat, double lng) {
    for (const auto& p : v) {
      if (std::fabs(p.lat - lat) < 1e-9 && std::fabs(p.lng - lng) < 1e-9) return true;
    }
    return false;
  };
  auto v = vertices("x;10 10;20  5");
  ASSERT_EQ(v.size(), 3u);
  EXPECT_TRUE(has(v, 0, 0));
  EXPECT_TRUE(has(v, 0, 20));
  EXPECT_TRUE(has(v, 10, 10));
  EXPECT_EQ(vertices("inf nan;10 10;20 5").size(), 3u);
  // Fewer than three distinct points: nothing inside, no failure.
  Loop tiny = S2LoopFromLngLatStr("1 1,1 1,2 2", ",");
  EXPECT_FALSE(tiny.Contains(1, 1));
}

TEST(RegionCover, GeoJsonText) {
  const std::string head =
      "\n    { \"type\": \"Feature\",  \"properties\": { \"colors\":[%s]}, \"geometry\": { "
      "\"type\": \"MultiPolygon\", \"coordinates\": [\n        ";
  const std::string coll = "{\"type\": \"FeatureCollection\", \"features\": [";
  auto with = [&](const std::string& colors) {
    std::string h = head;
    return h.replace(h.find("%s"), 2, colors);
  };
  EXPECT_EQ(S2CellUnion2MutiPloygonGeojsonAndColor({}, "", 1),
            coll + with("") + "\n        ]}}\n]}");
  EXPECT_EQ(S2CellUnion2MutiPloygonGeojsonAndColor({}, "\"red\"", 0),
            with("\"red\"") + "\n        ]}}");
  // Face 0 as a cell: its corners are at ±45° longitude and ±35.2644° latitude.
  const CellID face0 = CellID{1} << 60;
  const std::string ring =
      "[[[-45.000000,-35.2644],[45.000000,-35.2644],[45.000000,35.2644],[-45.000000,35.2644],"
      "[-45.000000,-35.2644]]]";
  EXPECT_EQ(S2CellUnion2MutiPloygonGeojsonAndColor({face0, 0, face0}, "", 1),
            coll + with("") + ring + "," + ring + "\n        ]}}\n]}");
}

}  // namespace
}  // namespace jixgwregion
