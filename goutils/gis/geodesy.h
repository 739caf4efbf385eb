// Geodesy on the WGS-84 ellipsoid: conversions between Earth-centred
// Earth-fixed (ECEF) coordinates and geodetic latitude, longitude and height,
// and decimal rounding.
//
// Pos2Ecef takes degrees; Ecef2Pos answers radians. The "Posi" pair works in
// degrees and treats the all-zero inputs as an unset position.
//
//   auto [x, y, z] = gis::PosiLatLngH2EcefXyz(39.9, 116.4, 50.0);
//   auto [lat, lng, h] = gis::EcefXyz2PosiLatLngH(x, y, z);   // degrees, metres
//
// Thread safety: pure functions; safe from any thread.
#pragma once

namespace gis {

// ECEF coordinates in metres.
struct Ecef {
  double x = 0;
  double y = 0;
  double z = 0;
};

// Geodetic position: latitude and longitude (degrees or radians, as each
// function says) and the height above the ellipsoid in metres.
struct Geodetic {
  double lat = 0;
  double lng = 0;
  double height = 0;
};

// The value rounded to `places` decimals: round(value * f) / f with
// f = 10^places, halves away from zero. f is infinite for places above 308
// and 0 below -323, with the results IEEE arithmetic gives then.
double Round64(double value, int places);

// Latitude and longitude in degrees, height in metres, to ECEF metres, with
// a = 6378137 m and e² = 0.00669437999013.
Ecef Pos2Ecef(double lat_deg, double lng_deg, double height);

// ECEF metres to latitude and longitude in radians and height in metres, by
// iteration to 0.0001 m, with a = 6378137 m and e² = 0.006694379990141317.
// On the polar axis (x² + y² <= 1e-12) the latitude is ±π/2 by the sign of z
// (-π/2 for z = 0) and the longitude 0.
Geodetic Ecef2Pos(double x, double y, double z);

// Ecef2Pos in degrees with the height rounded to 5 decimals; (0, 0, 0) when
// x and y are both 0.
Geodetic EcefXyz2PosiLatLngH(double x, double y, double z);

// Pos2Ecef, but (0, 0, 0) when latitude and longitude are both 0 (an unset
// position).
Ecef PosiLatLngH2EcefXyz(double lat_deg, double lng_deg, double height);

}  // namespace gis
