/*
 * Builds short satellite texts in two forms. GetPrnStrCode checks the number against a range,
 * except for SBAS, and answers an "NN" text outside it, while GetGnssSvPrnCode puts the letter
 * from SysLetter before whatever number it gets. A bad input shows only in the text returned.
 */
#include "goutils/gnss/systems.h"

#include "rt/fmt.h"

namespace gnss {
namespace {

// Letter and two-digit number, or the letter and "NN" outside [lo, hi].
std::string InRange(std::string_view letter, int sat, int lo, int hi) {
  if (sat < lo || sat > hi) return std::string(letter) + "NN";
  return rt::Sprintf("%s%.2d", letter, sat);
}

}  // namespace

std::string_view SysLetter(uint8_t sys) {
  switch (sys) {
    case kSysBDS:
      return "C";
    case kSysGLO:
      return "R";
    case kSysGAL:
      return "E";
    case kSysQZS:
      return "J";
    case kSysGPS:
      return "G";
    case kSysSBS:
      return "S";
    case kSys7:
      return "W";
    default:
      return "";
  }
}

std::string GetPrnStrCode(uint8_t sat, uint8_t sys) {
  const int n = sat;
  switch (sys) {
    case kSysGPS:
      if (n >= 1 && n <= 32) return rt::Sprintf("G%.2d", n);
      // Numbers 120 to 187 are written with the SBAS letter and less 100, so 123 becomes "S23".
      if (n >= 120 && n <= 187) return rt::Sprintf("S%.2d", n - 100);
      return "GNN";
    case kSysSBS:
      return rt::Sprintf("S%.2d", n);
    case kSysBDS:
      return InRange("C", n, 1, 67);
    case kSysGAL:
      return InRange("E", n, 1, 40);
    case kSysGLO:
      return InRange("R", n, 1, 27);
    case kSysQZS:
      return InRange("J", n, 1, 32);
    default:
      return "NNN";
  }
}

std::string GetGnssSvPrnCode(uint8_t sys, uint16_t sat) {
  const std::string_view letter = SysLetter(sys);
  // Without this check an unknown system would yield a bare number such as "03".
  if (letter.empty()) return "";
  return rt::Sprintf("%s%.2d", letter, static_cast<int>(sat));
}

}  // namespace gnss
