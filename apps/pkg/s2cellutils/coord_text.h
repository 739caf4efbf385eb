// Coordinates read from text: three numbers as dedure::StrTo3Float64 reads
// them, with the infinities and NaN its number reader accepts counting as
// numbers that do not read (0), so they never become positions.
//
//   auto [x, y, z] = s2cellutils::StrTo3FiniteFloat64("-2148744.3 4426641.2 4044655.9", " ");
//
// Thread safety: a pure function, callable from any thread.
#pragma once

#include <array>
#include <cmath>
#include <string_view>

#include "dedure/text.h"

namespace s2cellutils {

inline std::array<double, 3> StrTo3FiniteFloat64(std::string_view text, std::string_view sep) {
  std::array<double, 3> v = dedure::StrTo3Float64(text, sep);
  for (double& d : v) {
    if (!std::isfinite(d)) d = 0;
  }
  return v;
}

}  // namespace s2cellutils
