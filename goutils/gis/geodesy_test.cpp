#include "goutils/gis/geodesy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace gis {
namespace {

constexpr double kPi = std::numbers::pi;

TEST(Round64, HalvesAwayFromZeroAndExtremePlaces) {
  struct Case {
    double value;
    int places;
    double want;
  };
  const Case cases[] = {
      {2.5, 0, 3},        {-2.5, 0, -3},      {123.456789, 5, 123.45679},
      {1.005, 2, 1.0},  // 1.005 is stored a little below, so it rounds down
      {-0.125, 2, -0.13}, {1234.5, -2, 1200}, {0, 3, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Round64(c.value, c.places), c.want) << c.value;
  // f = +Inf above 308 places: finite non-zero values give NaN (Inf / Inf).
  EXPECT_TRUE(std::isnan(Round64(1.5, 309)));
  // f = 0 below -323 places: 0 / 0.
  EXPECT_TRUE(std::isnan(Round64(1.5, -324)));
  // The largest finite places still give the value back.
  EXPECT_DOUBLE_EQ(Round64(1.5, 308), 1.5);
}

TEST(Geodesy, KnownPoints) {
  const Ecef origin = Pos2Ecef(0, 0, 0);
  EXPECT_EQ(origin.x, 6378137);
  EXPECT_EQ(origin.y, 0);
  EXPECT_EQ(origin.z, 0);

  const Geodetic g = Ecef2Pos(6378137, 0, 0);
  EXPECT_EQ(g.lat, 0);
  EXPECT_EQ(g.lng, 0);
  EXPECT_NEAR(g.height, 0, 1e-9);

  const Ecef lng90 = Pos2Ecef(0, 90, 10);
  EXPECT_NEAR(lng90.x, 0, 1e-6);
  EXPECT_NEAR(lng90.y, 6378147, 1e-6);
}

TEST(Geodesy, PolarAxisBranch) {
  const Geodetic north = Ecef2Pos(0, 0, 6356752.314245);
  EXPECT_EQ(north.lat, kPi / 2);
  EXPECT_EQ(north.lng, 0);
  EXPECT_NEAR(north.height, 0, 1e-3);

  const Geodetic south = Ecef2Pos(0, 0, -6356752.314245);
  EXPECT_EQ(south.lat, -kPi / 2);
  EXPECT_NEAR(south.height, 0, 1e-3);

  // The centre itself: z = 0 counts as south, the height is -a.
  const Geodetic centre = Ecef2Pos(0, 0, 0);
  EXPECT_EQ(centre.lat, -kPi / 2);
  EXPECT_EQ(centre.height, -6378137);
}

TEST(Geodesy, RoundTripWithinOneMillimetre) {
  struct Case {
    double lat, lng, h;
  };
  const Case cases[] = {
      {39.9042, 116.4074, 43.5}, {-33.8688, 151.2093, 58}, {51.4779, -0.0015, 45},
      {89.9, 10, 1000},          {-89.5, -170, -30},       {0.0001, 179.9999, 8848.86},
      {22.5, -45, 35786000},  // geostationary height
  };
  for (const auto& c : cases) {
    const auto [x, y, z] = PosiLatLngH2EcefXyz(c.lat, c.lng, c.h);
    const Geodetic back = EcefXyz2PosiLatLngH(x, y, z);
    // 1 mm on the ground is about 9e-9 degree.
    EXPECT_NEAR(back.lat, c.lat, 1e-8) << c.lat << "," << c.lng;
    EXPECT_NEAR(back.lng, c.lng, 1e-8) << c.lat << "," << c.lng;
    EXPECT_NEAR(back.height, c.h, 1e-3) << c.lat << "," << c.lng;
    // The height comes back rounded to 5 decimals.
    EXPECT_EQ(back.height, Round64(back.height, 5));
    const auto [x2, y2, z2] = Pos2Ecef(back.lat, back.lng, back.height);
    EXPECT_LT(std::hypot(x2 - x, y2 - y, z2 - z), 1e-3);
  }
}

TEST(Geodesy, UnsetPositionsGiveZeros) {
  const Geodetic g = EcefXyz2PosiLatLngH(0, 0, 6356752.3);
  EXPECT_EQ(g.lat, 0);
  EXPECT_EQ(g.lng, 0);
  EXPECT_EQ(g.height, 0);
  const Ecef e = PosiLatLngH2EcefXyz(0, 0, 100);
  EXPECT_EQ(e.x, 0);
  EXPECT_EQ(e.y, 0);
  EXPECT_EQ(e.z, 0);
  // Only both zero means unset.
  EXPECT_NE(PosiLatLngH2EcefXyz(0, 1, 0).x, 0);
  EXPECT_NE(EcefXyz2PosiLatLngH(1, 0, 6356752.3).lat, 0);
}

TEST(Geodesy, NonFiniteInputsEndTheIteration) {
  const double inf = std::numeric_limits<double>::infinity();
  const Geodetic a = Ecef2Pos(std::nan(""), 1, 1);
  EXPECT_TRUE(std::isnan(a.height));  // NaN fails "r² > 1e-12": the polar branch
  const Geodetic b = Ecef2Pos(1e6, 1e6, inf);
  EXPECT_FALSE(std::isfinite(b.height));
  const Geodetic c = Ecef2Pos(1e300, 1e300, 1e300);
  (void)c;  // terminates
}

}  // namespace
}  // namespace gis
