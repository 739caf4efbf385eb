// RINEX number fields and the MSM lock-time indicator.
//
//   std::string f = gnss::RinexFormatFloat(-1.25);   // "       -1.250 " (14 bytes)
//   uint8_t i = gnss::LockTime2Indicator(70);        // 2
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace gnss {

// The RINEX number field: 14 blanks for exactly 0; otherwise "%.3f" of the
// value, blanks in front up to 13 characters, and one blank behind. A
// formatted value of 13 characters or more is kept whole, so the field is
// then longer than 14.
std::string RinexFormatFloat(double value);

// The 4-bit MSM lock-time indicator of RTCM 10403 for a lock time in
// milliseconds: 0 below 32 ms (negative times included); i for
// 2^(i+4) <= t < 2^(i+5), i = 1..14; 15 from 524288 ms.
uint8_t LockTime2Indicator(int64_t ms);

}  // namespace gnss
