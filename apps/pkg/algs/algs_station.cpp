/*
 * Turns a station's ECEF position into latitude, longitude and height, and those into its S2 cell,
 * so Update has to follow SetBlhFrom.
 */
#include "apps/pkg/algs/algs_station.h"

#include "goutils/gis/geodesy.h"

namespace algs {

void StationFields::SetBlhFrom(const std::array<double, 3>& xyz) {
  gis::Geodetic g = gis::EcefXyz2PosiLatLngH(xyz[0], xyz[1], xyz[2]);
  Blh = {g.lat, g.lng, g.height};
}

void StationFields::Update() {
  if (Blh[0] == 0 && Blh[1] == 0 && Blh[2] == 0) {
    CellID = 0;
    return;
  }
  // Non-finite degrees give cell 0 as well.
  CellID = s2cellutils::CellIDFromLatLng(Blh[0], Blh[1], kStationCellLevel);
}

}  // namespace algs
