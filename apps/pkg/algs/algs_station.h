// AlgsStation: the live record of one reference station of the algorithm
// network: its positions (the station list's X, Y, Z and the latest status
// message's RTCM 1005 position), the latitude/longitude/height derived from
// them, its NRTK role, its last observation and its level-16 S2 cell.
//
//   auto sta = std::make_shared<algs::AlgsStation>("A001");
//   sta->Modify([](algs::StationFields& f) { f.Xyz = {x, y, z}; f.SetBlhFrom(f.Xyz); f.Update();
//   }); algs::StationFields now = sta->Snapshot();
//
// Thread safety: the identifier is immutable; the fields are read and
// written whole under the station's own mutex (Snapshot, Modify), so a
// reader sees one update entirely or not at all.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "apps/pkg/s2cellutils/s2cells.h"
#include "rt/time.h"

namespace algs {

// Level of a station's cell.
inline constexpr int kStationCellLevel = 16;
// StationType of an auxiliary station.
inline constexpr int64_t kAuxiliaryStationType = 2;

struct StationFields {
  std::array<double, 3> Xyz1005{0, 0, 0};  // ECEF metres, latest status message
  std::array<double, 3> Xyz{0, 0, 0};      // ECEF metres, station list
  std::array<double, 3> Blh{0, 0, 0};      // latitude, longitude (degrees), height (m)
  int8_t NrtkFlag = 0;                     // 1: takes part in network RTK
  rt::Time GnssT;                          // last observation; the zero time until heard
  int64_t EpochN = 0;
  int64_t EphN = 0;
  std::string ReceiverType;
  int64_t StationType = 0;  // 2: auxiliary
  std::string AntennaType;
  s2cellutils::CellID CellID = 0;  // level-16 cell of Blh; 0 while no position is known

  bool IsAuxiliaryStation() const { return StationType == kAuxiliaryStationType; }
  // Blh from ECEF coordinates (gis::EcefXyz2PosiLatLngH: (0, 0, 0) when X and
  // Y are both 0).
  void SetBlhFrom(const std::array<double, 3>& xyz);
  // CellID from Blh: the level-16 cell of its latitude and longitude, 0 while
  // Blh is (0, 0, 0) or not finite.
  void Update();
};

class AlgsStation {
 public:
  explicit AlgsStation(std::string id) : StaId(std::move(id)) {}
  AlgsStation(const AlgsStation&) = delete;
  AlgsStation& operator=(const AlgsStation&) = delete;

  const std::string StaId;

  StationFields Snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    return f_;
  }
  // Runs fn on the fields (const) under the station's mutex, without copying
  // them. REQUIRES: fn does not call back into this station.
  template <class F>
  void Read(F&& fn) const {
    std::lock_guard<std::mutex> lock(mu_);
    fn(static_cast<const StationFields&>(f_));
  }
  // Runs fn on the fields under the station's mutex. REQUIRES: fn does not
  // call back into this station.
  template <class F>
  void Modify(F&& fn) {
    std::lock_guard<std::mutex> lock(mu_);
    fn(f_);
  }

 private:
  mutable std::mutex mu_;  // guards f_
  StationFields f_;
};

}  // namespace algs
