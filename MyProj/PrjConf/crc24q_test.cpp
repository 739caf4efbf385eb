#include "MyProj/PrjConf/crc24q.h"

#include <gtest/gtest.h>

namespace prjconf {
namespace {

TEST(Crc24QTest, KnownValues) {
  EXPECT_EQ(Crc24Q("123456789"), 0xCDE703u);  // the check value of CRC-24/LTE-A (RTCM)
  EXPECT_EQ(Crc24Q(""), 0u);
  EXPECT_EQ(Crc24Q(std::string_view("\0", 1)), 0u);  // initial value 0, no final xor
  EXPECT_EQ(Crc24Q("\x01"), 0x864CFBu);              // one bit in: the polynomial
  EXPECT_LT(Crc24Q("00:1a:2b:3c:4d:5e"), 1u << 24);
  EXPECT_NE(Crc24Q("00:1a:2b:3c:4d:5e"), Crc24Q("00:1a:2b:3c:4d:5f"));
}

}  // namespace
}  // namespace prjconf
