/*
 * Computes the checksum a byte at a time from a table built at compile time.
 */
#include "MyProj/PrjConf/crc24q.h"

#include <array>

namespace prjconf {

namespace {

constexpr uint32_t kPoly = 0x864CFB;

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 16;
    for (int b = 0; b < 8; ++b) {
      c <<= 1;
      if (c & 0x1000000) c ^= kPoly;
    }
    // Bits carried past bit 23 are still in c and are dropped here: for i = 1 it is 0x1864CFB,
    // stored as 0x864CFB.
    t[i] = c & 0xFFFFFF;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

uint32_t Crc24Q(std::string_view bytes) {
  uint32_t crc = 0;
  for (unsigned char b : bytes) {
    crc = ((crc << 8) & 0xFFFFFF) ^ kTable[((crc >> 16) ^ b) & 0xFF];
  }
  return crc;
}

}  // namespace prjconf
