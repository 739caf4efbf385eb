#include "goutils/gnss/rinex.h"

#include "rt/fmt.h"

namespace gnss {

std::string RinexFormatFloat(double value) {
  if (value == 0) return std::string(14, ' ');
  std::string digits = rt::Sprintf("%.3f", value);
  std::string field;
  if (digits.size() < 13) field.assign(13 - digits.size(), ' ');
  field += digits;
  field += ' ';
  return field;
}

uint8_t LockTime2Indicator(int64_t ms) {
  if (ms < 32) return 0;
  if (ms >= 524288) return 15;
  // 32 <= ms < 2^19: the indicator is the position of the top bit less 4.
  uint8_t top = 0;
  for (int64_t v = ms; v > 1; v >>= 1) ++top;
  return static_cast<uint8_t>(top - 4);
}

}  // namespace gnss
