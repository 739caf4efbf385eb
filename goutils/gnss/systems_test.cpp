/*
 * Compares both satellite texts and the system letters with fixed strings, largely at the edges of
 * the number ranges and just past them.
 */
#include "goutils/gnss/systems.h"

#include <gtest/gtest.h>

namespace gnss {
namespace {

TEST(GetPrnStrCode, RangesPerSystem) {
  struct Case {
    int sat;
    uint8_t sys;
    const char* want;
  };
  // Upper bounds are tried with the next number too, as 67 and 68 for BeiDou; 119, 120, 187 and
  // 188 frame the band that GPS writes with "S".
  const Case cases[] = {
      {5, kSysGPS, "G05"},    {1, kSysGPS, "G01"},   {32, kSysGPS, "G32"},  {33, kSysGPS, "GNN"},
      {0, kSysGPS, "GNN"},    {119, kSysGPS, "GNN"}, {120, kSysGPS, "S20"}, {123, kSysGPS, "S23"},
      {187, kSysGPS, "S87"},  {188, kSysGPS, "GNN"}, {3, kSysSBS, "S03"},   {0, kSysSBS, "S00"},
      {255, kSysSBS, "S255"}, {0, kSysBDS, "CNN"},   {67, kSysBDS, "C67"},  {68, kSysBDS, "CNN"},
      {40, kSysGAL, "E40"},   {41, kSysGAL, "ENN"},  {27, kSysGLO, "R27"},  {28, kSysGLO, "RNN"},
      {32, kSysQZS, "J32"},   {33, kSysQZS, "JNN"},  {3, kSys7, "NNN"},     {3, 0, "NNN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetPrnStrCode(static_cast<uint8_t>(c.sat), c.sys), c.want)
        << "sys " << int(c.sys) << " sat " << c.sat;
  }
}

TEST(GetGnssSvPrnCode, LetterAndAtLeastTwoDigits) {
  EXPECT_EQ(GetGnssSvPrnCode(kSysGPS, 5), "G05");
  EXPECT_EQ(GetGnssSvPrnCode(kSysBDS, 120), "C120");
  EXPECT_EQ(GetGnssSvPrnCode(kSys7, 3), "W03");
  EXPECT_EQ(GetGnssSvPrnCode(kSysGLO, 0), "R00");
  // The largest uint16_t shows that two digits are a minimum and nothing is cut.
  EXPECT_EQ(GetGnssSvPrnCode(kSysQZS, 65535), "J65535");
  EXPECT_EQ(GetGnssSvPrnCode(0, 3), "");
  EXPECT_EQ(GetGnssSvPrnCode(8, 3), "");
}

TEST(SysLetter, AllSystems) {
  // Indexed by identifier; the empty strings at 0 and 8 are the unknown neighbours of the range 1
  // to 7.
  const char* letters[] = {"", "C", "R", "E", "J", "G", "S", "W", ""};
  for (int sys = 0; sys <= 8; ++sys) EXPECT_EQ(SysLetter(static_cast<uint8_t>(sys)), letters[sys]);
}

}  // namespace
}  // namespace gnss
