// CRC-24Q, the 24-bit check of RTCM 3 frames: polynomial 0x864CFB, initial
// value 0, no final exclusive or, most significant bit first, table-driven.
// The application identity is derived from it.
//
//   uint32_t c = prjconf::Crc24Q("123456789");   // 0xCDE703
//
// Thread safety: pure; the table is constant.
#pragma once

#include <cstdint>
#include <string_view>

namespace prjconf {

// The check value of the bytes (0 for none); always below 2^24.
uint32_t Crc24Q(std::string_view bytes);

}  // namespace prjconf
