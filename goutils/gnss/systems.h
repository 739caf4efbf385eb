// Navigation systems and satellite texts.
//
// Systems are numbered by 8-bit identifiers, each with the letter used in
// satellite texts: 1 BeiDou "C", 2 GLONASS "R", 3 Galileo "E", 4 QZSS "J",
// 5 GPS "G", 6 SBAS "S", 7 "W". Two satellite texts exist: the one of the
// MSM records (GetPrnStrCode, with per-system number ranges and "NN"
// markers) and the plain letter-and-number form (GetGnssSvPrnCode).
//
//   std::string a = gnss::GetPrnStrCode(5, gnss::kSysGPS);     // "G05"
//   std::string b = gnss::GetGnssSvPrnCode(gnss::kSysBDS, 120); // "C120"
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gnss {

inline constexpr uint8_t kSysBDS = 1;  // BeiDou, "C"
inline constexpr uint8_t kSysGLO = 2;  // GLONASS, "R"
inline constexpr uint8_t kSysGAL = 3;  // Galileo, "E"
inline constexpr uint8_t kSysQZS = 4;  // QZSS, "J"
inline constexpr uint8_t kSysGPS = 5;  // GPS, "G"
inline constexpr uint8_t kSysSBS = 6;  // SBAS, "S"
inline constexpr uint8_t kSys7 = 7;    // system 7, "W"

// The system's letter; "" for identifiers outside 1 to 7.
std::string_view SysLetter(uint8_t sys);

// The satellite text of the MSM records:
//   GPS 1-32 "G01".."G32"; 120-187 "S" and the number minus 100 ("S20".."S87");
//       otherwise "GNN";
//   SBAS any number "S%.2d";
//   BeiDou 1-67 "C01".."C67", else "CNN"; Galileo 1-40 "E..", else "ENN";
//   GLONASS 1-27 "R..", else "RNN"; QZSS 1-32 "J..", else "JNN";
//   any other system (7 included) "NNN".
std::string GetPrnStrCode(uint8_t sat, uint8_t sys);

// The system's letter and the satellite number with at least two digits
// ("G05", "C120", "W03"); "" for a system outside 1 to 7.
std::string GetGnssSvPrnCode(uint8_t sys, uint16_t sat);

}  // namespace gnss
