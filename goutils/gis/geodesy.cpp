#include "goutils/gis/geodesy.h"

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>

namespace gis {
namespace {

constexpr double kSemiMajor = 6378137.0;
// The two conversions each keep their own value of the eccentricity squared;
// they differ in the fourteenth decimal.
constexpr double kE2Forward = 0.00669437999013;
constexpr double kOneMinusE2Forward = 0.99330562000987;
constexpr double kE2Inverse = 0.006694379990141317;  // f(2 - f), f = 1 / 298.257223563
constexpr double kConvergence = 0.0001;              // metres
// The iteration contracts by about e² per step and settles within a handful
// of rounds; the cap only guards against values that flip between two
// neighbouring floats at huge magnitudes.
constexpr int kMaxRounds = 1000;

constexpr double kDegToRad = std::numbers::pi / 180.0;
constexpr double kRadToDeg = 180.0 / std::numbers::pi;

// 10^n, correctly rounded; +Inf above 308 and 0 below -323.
double Pow10(int n) {
  if (n > 308) return HUGE_VAL;
  if (n < -323) return 0.0;
  const std::string text = "1e" + std::to_string(n);
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace

double Round64(double value, int places) {
  const double f = Pow10(places);
  return std::round(value * f) / f;
}

Ecef Pos2Ecef(double lat_deg, double lng_deg, double height) {
  const double lat = lat_deg * kDegToRad;
  const double lng = lng_deg * kDegToRad;
  const double sin_lat = std::sin(lat);
  const double cos_lat = std::cos(lat);
  const double n = kSemiMajor / std::sqrt(1.0 - kE2Forward * sin_lat * sin_lat);
  return {(n + height) * cos_lat * std::cos(lng), (n + height) * cos_lat * std::sin(lng),
          (n * kOneMinusE2Forward + height) * sin_lat};
}

Geodetic Ecef2Pos(double x, double y, double z) {
  const double r2 = x * x + y * y;
  double v = kSemiMajor;
  double zk = z;
  double previous = 0;
  for (int round = 0; std::fabs(zk - previous) > kConvergence && round < kMaxRounds; ++round) {
    previous = zk;
    const double s = zk / std::sqrt(r2 + zk * zk);
    v = kSemiMajor / std::sqrt(1.0 - kE2Inverse * s * s);
    zk = z + v * kE2Inverse * s;
  }
  Geodetic pos;
  if (r2 > 1e-12) {
    pos.lat = std::atan(zk / std::sqrt(r2));
    pos.lng = std::atan2(y, x);
  } else {
    pos.lat = z > 0 ? std::numbers::pi / 2 : -std::numbers::pi / 2;
    pos.lng = 0;
  }
  pos.height = std::sqrt(r2 + zk * zk) - v;
  return pos;
}

Geodetic EcefXyz2PosiLatLngH(double x, double y, double z) {
  if (x == 0 && y == 0) return {};
  const Geodetic rad = Ecef2Pos(x, y, z);
  return {rad.lat * kRadToDeg, rad.lng * kRadToDeg, Round64(rad.height, 5)};
}

Ecef PosiLatLngH2EcefXyz(double lat_deg, double lng_deg, double height) {
  if (lat_deg == 0 && lng_deg == 0) return {};
  return Pos2Ecef(lat_deg, lng_deg, height);
}

}  // namespace gis
