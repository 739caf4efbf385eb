// Private to s2cellutils: degrees to S2 points without handing S2 a value
// that is not finite.
#pragma once

#include <s2/s2point.h>

#include <cmath>
#include <optional>

namespace s2cellutils::detail {

// The unit-sphere point of a latitude and longitude in degrees, computed as
// S2LatLng::ToPoint does (a latitude beyond ±90 goes on over the pole, a
// longitude wraps); none when either is not finite.
inline std::optional<S2Point> PointFromDegrees(double lat_deg, double lng_deg) {
  if (!std::isfinite(lat_deg) || !std::isfinite(lng_deg)) return std::nullopt;
  const double phi = lat_deg * (M_PI / 180.0);
  const double theta = lng_deg * (M_PI / 180.0);
  const double cosphi = std::cos(phi);
  return S2Point(std::cos(theta) * cosphi, std::sin(theta) * cosphi, std::sin(phi));
}

}  // namespace s2cellutils::detail
