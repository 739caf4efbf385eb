// Signal codes and carrier frequencies of the navigation systems.
//
// Two numberings of signals exist. The RTCM MSM signal ids 1 to 32 map to
// two-character RINEX observation codes through the MSM tables (RTCM 10403.3
// assignments; BeiDou also assigns ids 5-7, 17-21 and 26-28) and to carrier
// frequencies through GetSigFreq. The package's own per-system signal
// numbering, used by the satellite observation records, maps to codes
// through GnssSvSigId2Code.
//
//   std::string_view code = gnss::MsmSigCode(gnss::kSysGPS, 2);       // "1C"
//   double hz = gnss::GetSigFreq(gnss::kSysGLO, 2, 2);                  // 1599.75e6
//
// Thread safety: pure functions over constant tables; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "goutils/gnss/systems.h"

namespace gnss {

// Whether the system has an MSM signal table (GPS, GLONASS, Galileo, QZSS,
// SBAS and BeiDou do; system 7 does not).
bool HasMsmSigTable(uint8_t sys);

// The RINEX code of MSM signal id 1..32 of the system; "" when the id is
// unassigned, out of range, or the system has no table.
std::string_view MsmSigCode(uint8_t sys, uint8_t sig_id);

// Carrier frequency in Hz of an MSM signal id; 0 for a signal not listed:
//   GPS, SBAS  2-4 1575.42, 8-10 1227.60, 15-17 1227.60, 22-24 1176.45, 30-32 1575.42 MHz
//   BeiDou     2-4 1561.098, 8-10 1268.52, 14-16 1207.14, 22-24 1176.45, 25 1207.14,
//              30-32 1575.42, 17-19 1176.45, 26-29 1575.42, 7 1575.42 MHz
//   Galileo    2-6 1575.42, 8-12 1278.75, 14-16 1207.14, 18-20 1191.795, 22-24 1176.45 MHz
//   QZSS       2-4 1575.42, 9-11 1278.75, 15-17 1227.60, 22-24 1176.45, 30-32 1575.42 MHz
//   GLONASS    2-3 1602 + 0.5625 k, 8-9 1246 + 0.4375 k MHz, k the frequency
//              channel of slot `sat` (1..24; any other slot gives 0)
//   others     0
double GetSigFreq(uint8_t sys, uint8_t sig_id, uint8_t sat);

// The GLONASS frequency channel of slot 1..24; 0 for any other slot.
int GloFreqChannel(uint8_t slot);

// Codes of the package's own signal numbering, per system; "" for a number
// the table does not list.
std::string_view GnssSvGpsSigId2Code(uint8_t sig);
std::string_view GnssSvBDSSigId2Code(uint8_t sig);
std::string_view GnssSvGalSigId2Code(uint8_t sig);
std::string_view GnssSvQzssSigId2Code(uint8_t sig);
// The code through the system's table (GLONASS, SBAS and system 7 included);
// "" for a number or system that no table lists.
std::string_view GnssSvSigId2Code(uint8_t sys, uint8_t sig);

}  // namespace gnss
