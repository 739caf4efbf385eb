/*
 * Checks the signal code and frequency lookups against values written out by hand. Three tests
 * walk tables of cases that mix assigned ids with gaps and with systems that have no table.
 * GLONASS gets a loop over its slots instead, because there the frequency depends on the
 * satellite. A missing entry has to come back as an empty code or 0.
 */
#include "goutils/gnss/signals.h"

#include <gtest/gtest.h>

namespace gnss {
namespace {

TEST(MsmSigCode, TablesPerSystem) {
  struct Case {
    uint8_t sys;
    int id;
    const char* want;
  };
  // GPS ids 0 and 33 sit just outside the valid range of 1 to 32, while 1 and 5 lie inside it but
  // are unassigned.
  const Case cases[] = {
      {kSysGPS, 2, "1C"},  {kSysGPS, 4, "1W"},  {kSysGPS, 16, "2L"}, {kSysGPS, 32, "1X"},
      {kSysGPS, 1, ""},    {kSysGPS, 5, ""},    {kSysGPS, 0, ""},    {kSysGPS, 33, ""},
      {kSysGLO, 9, "2P"},  {kSysGLO, 10, ""},   {kSysGAL, 6, "1Z"},  {kSysGAL, 19, "8Q"},
      {kSysGAL, 13, ""},   {kSysQZS, 9, "6S"},  {kSysQZS, 3, ""},    {kSysSBS, 24, "5X"},
      {kSysSBS, 8, ""},    {kSysBDS, 5, "1D"},  {kSysBDS, 7, "1X"},  {kSysBDS, 20, "7D"},
      {kSysBDS, 25, "7D"}, {kSysBDS, 28, "8X"}, {kSysBDS, 29, ""},   {kSysBDS, 30, "1D"},
      {kSys7, 2, ""},      {0, 2, ""},
  };
  for (const auto& c : cases) {
    // The failure text converts sys to int, because a stream would write a uint8_t as a character.
    EXPECT_EQ(MsmSigCode(c.sys, static_cast<uint8_t>(c.id)), c.want)
        << "sys " << int(c.sys) << " id " << c.id;
  }
  for (uint8_t sys : {kSysBDS, kSysGLO, kSysGAL, kSysQZS, kSysGPS, kSysSBS}) {
    EXPECT_TRUE(HasMsmSigTable(sys));
  }
  EXPECT_FALSE(HasMsmSigTable(kSys7));
  EXPECT_FALSE(HasMsmSigTable(0));
}

TEST(GetSigFreq, BandsPerSystem) {
  struct Case {
    uint8_t sys;
    int id;
    double mhz;
  };
  const Case cases[] = {
      {kSysGPS, 2, 1575.42},
      {kSysGPS, 10, 1227.60},
      {kSysGPS, 17, 1227.60},
      {kSysGPS, 23, 1176.45},
      {kSysGPS, 31, 1575.42},
      {kSysGPS, 5, 0},
      {kSysGPS, 11, 0},
      {kSysSBS, 22, 1176.45},
      {kSysSBS, 2, 1575.42},
      {kSysBDS, 2, 1561.098},
      {kSysBDS, 9, 1268.52},
      {kSysBDS, 15, 1207.14},
      {kSysBDS, 25, 1207.14},
      {kSysBDS, 26, 1575.42},
      {kSysBDS, 29, 1575.42},
      {kSysBDS, 18, 1176.45},
      {kSysBDS, 7, 1575.42},
      {kSysBDS, 5, 0},
      {kSysBDS, 20, 0},
      {kSysGAL, 6, 1575.42},
      {kSysGAL, 12, 1278.75},
      {kSysGAL, 19, 1191.795},
      {kSysGAL, 24, 1176.45},
      {kSysGAL, 13, 0},
      {kSysQZS, 9, 1278.75},
      {kSysQZS, 8, 0},
      {kSysQZS, 16, 1227.60},
      {kSys7, 2, 0},
      {0, 2, 0},
  };
  for (const auto& c : cases) {
    // The multiplication from MHz to Hz may round, so the comparison allows a few units in the
    // last place. The satellite is fixed at 1, since only GLONASS frequencies depend on it.
    EXPECT_DOUBLE_EQ(GetSigFreq(c.sys, static_cast<uint8_t>(c.id), 1), c.mhz * 1e6)
        << "sys " << int(c.sys) << " id " << c.id;
  }
}

TEST(GetSigFreq, GlonassChannels) {
  // A second copy of the channel list, so that changing only one of the two makes the test fail.
  const int channels[24] = {1,  -4, 5, 6,  1, -4, 5, 6, -2, -7, 0, -1,
                            -2, -7, 0, -1, 4, -3, 3, 2, 4,  -3, 3, 2};
  for (int slot = 1; slot <= 24; ++slot) {
    const auto s = static_cast<uint8_t>(slot);
    EXPECT_EQ(GloFreqChannel(s), channels[slot - 1]);
    const double k = channels[slot - 1];
    // Exact comparison works because the steps and sums are whole numbers of Hz, which a double
    // holds without rounding.
    EXPECT_EQ(GetSigFreq(kSysGLO, 2, s), 1602e6 + 0.5625e6 * k) << slot;
    EXPECT_EQ(GetSigFreq(kSysGLO, 3, s), 1602e6 + 0.5625e6 * k) << slot;
    EXPECT_EQ(GetSigFreq(kSysGLO, 8, s), 1246e6 + 0.4375e6 * k) << slot;
    EXPECT_EQ(GetSigFreq(kSysGLO, 9, s), 1246e6 + 0.4375e6 * k) << slot;
    // Id 4 is in neither GLONASS pair, 2 and 3 or 8 and 9, so even a valid slot gives no
    // frequency.
    EXPECT_EQ(GetSigFreq(kSysGLO, 4, s), 0) << slot;
  }
  EXPECT_EQ(GetSigFreq(kSysGLO, 2, 2), 1599.75e6);
  for (uint8_t slot : {0, 25, 255}) {
    // Slots 11 and 15 really have channel 0, so this result does not prove that a slot was
    // rejected. The frequency checks do: they must give 0, not 1602 or 1246 MHz.
    EXPECT_EQ(GloFreqChannel(slot), 0);
    EXPECT_EQ(GetSigFreq(kSysGLO, 2, slot), 0);
    EXPECT_EQ(GetSigFreq(kSysGLO, 8, slot), 0);
  }
}

TEST(GnssSvSigId2Code, OwnNumberingPerSystem) {
  struct Case {
    uint8_t sys;
    int n;
    const char* want;
  };
  // GPS 10 falls in the gap between 9 and 11, 24 follows the last assigned number, and 200 is
  // beyond the 33 entries of the array. Systems 0 and 8 have no table.
  const Case cases[] = {
      {kSysGPS, 1, "1C"},  {kSysGPS, 9, "1N"},  {kSysGPS, 10, ""},   {kSysGPS, 19, "2N"},
      {kSysGPS, 23, "5X"}, {kSysGPS, 24, ""},   {kSysBDS, 15, "7Z"}, {kSysBDS, 21, "6Z"},
      {kSysBDS, 22, ""},   {kSysBDS, 31, "1X"}, {kSysBDS, 32, ""},   {kSysGAL, 1, "1A"},
      {kSysGAL, 14, "8X"}, {kSysGAL, 15, ""},   {kSysGAL, 25, "6Z"}, {kSysQZS, 7, "1B"},
      {kSysQZS, 8, ""},    {kSysQZS, 31, "6Z"}, {kSysGLO, 5, "4X"},  {kSysGLO, 23, "3X"},
      {kSysGLO, 6, ""},    {kSysSBS, 1, "1C"},  {kSysSBS, 2, ""},    {kSysSBS, 23, "5X"},
      {kSys7, 1, "1I"},    {kSys7, 3, ""},      {kSys7, 5, "5Q"},    {0, 1, ""},
      {8, 1, ""},          {kSysGPS, 0, ""},    {kSysGPS, 200, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GnssSvSigId2Code(c.sys, static_cast<uint8_t>(c.n)), c.want)
        << "sys " << int(c.sys) << " n " << c.n;
  }
  // The per-system functions are the tables GnssSvSigId2Code goes through.
  EXPECT_EQ(GnssSvGpsSigId2Code(16), "2S");
  // These numbers tell the two numberings apart: 29 is unassigned among the BeiDou MSM ids, and
  // Galileo MSM id 23 is "5Q", not "6C".
  EXPECT_EQ(GnssSvBDSSigId2Code(29), "1D");
  EXPECT_EQ(GnssSvGalSigId2Code(23), "6C");
  EXPECT_EQ(GnssSvQzssSigId2Code(30), "6E");
}

}  // namespace
}  // namespace gnss
