/*
 * Checks how one satellite's RTCM MSM record splits measured values into a rough part and
 * per-signal fine parts, and joins them again on reading. Signal ids run from 1 to 32 and land in
 * array slot id - 1, so id 2 is asserted as element [1]. Phase tests add an RtcmObsVars store,
 * which carries a whole-cycle offset per system, satellite and signal from one call to the next.
 * The last two tests use a pool and a live count shared by the whole process, so counts are
 * compared with an earlier reading or with a lower bound.
 */
#include "goutils/gnss/rtcm_raw_obs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "goutils/gnss/signals.h"
#include "goutils/gnss/systems.h"
#include "rt/fault.h"

namespace gnss {
namespace {

// The L1 wavelength of GPS (MSM signal ids 2 to 4), m.
const double kL1 = kSpeedOfLight / 1575.42e6;

TEST(RtcmRawObsSatTest, PseudorangeFixesTheRoughRangeAndMarksFarValues) {
  RtcmRawObsSat sat;
  // The first pseudorange also fixes the rough range, rounded to whole units: 20000000 / 292.766
  // is 68313.93, so 68314 units or 20000021.4608 m. The fine part is the remainder, -21.4608 m,
  // and GetPsPng adds the two again.
  sat.SetPsPng(1, 20000000.0);
  EXPECT_DOUBLE_EQ(sat.RoughRR, 68314 * kRoughRangeUnit);
  EXPECT_NEAR(sat.RoughRR, 20000021.4608, 1e-4);
  EXPECT_NEAR(sat.PsRngV[0], -21.4608, 1e-4);
  EXPECT_NEAR(sat.GetPsPng(1), 20000000.0, 1e-6);

  // The rough range is already set and stays as it is, so this id only gets a fine part: 20000300
  // - 20000021.4608 = 278.5392.
  sat.SetPsPng(2, 20000300.0);  // 278.5 m from the rough range: fits
  EXPECT_NEAR(sat.PsRngV[1], 278.5392, 1e-4);
  sat.SetPsPng(3, 20000400.0);  // 378.5 m away: more than 293 m
  EXPECT_EQ(sat.PsRngV[2], kInvalidFinePsRng);
  // A slot holding the invalid marker reads as 0, not as the rough range plus the marker.
  EXPECT_EQ(sat.GetPsPng(3), 0);
  sat.SetPsPng(4, 0);
  EXPECT_EQ(sat.PsRngV[3], kInvalidFinePsRng);

  // A zero pseudorange on a new record leaves the rough range unset.
  RtcmRawObsSat fresh;
  fresh.SetPsPng(1, 0);
  EXPECT_EQ(fresh.RoughRR, 0);
  EXPECT_EQ(fresh.PsRngV[0], kInvalidFinePsRng);
}

TEST(RtcmRawObsSatTest, PhaseWithAndWithoutTheOffsetStore) {
  RtcmObsVars vars;
  RtcmRawObsSat sat;
  sat.Satid = 7;
  // Sets the rough range that the phases below are measured against: 21000000 / 292.766 is
  // 71729.62, so 71730 units, about 21000110.36 m.
  sat.SetPsPng(2, 21000000.0);
  const double rough = sat.RoughRR;
  const double phase = 21000000.0 / kL1 + 0.25;  // cycles

  // Wavelength 0: invalid, whatever the phase, and the store is not touched.
  uint8_t reset = 0;
  // Seeds the entry with a recognisable value, so that a write by the next call would show.
  vars.SetCp(kSysGPS, 7, 2, 5.0);
  sat.SetPhPngEx(kSysGPS, 2, phase, reset, &vars, 0);
  EXPECT_EQ(sat.PhRngV[1], kInvalidFinePhRng);
  EXPECT_EQ(vars.GetCp(kSysGPS, 7, 2), 5.0);

  // Phase 0: invalid, and the store's entry is moved out of reach.
  sat.SetPhPngEx(kSysGPS, 2, 0, reset, &vars, kL1);
  EXPECT_EQ(sat.PhRngV[1], kInvalidFinePhRng);
  // The invalid phase parks the entry at the whole-cycle value nearest to -2097152 m. The next
  // difference, about -110 m, is far more than 1171 m away from it, which forces a new offset.
  EXPECT_DOUBLE_EQ(vars.GetCp(kSysGPS, 7, 2), std::round(-2097152 / kL1) * kL1);
  EXPECT_EQ(reset, 0);

  // The next valid phase is far from that entry: a new whole-cycle offset,
  // and the flag goes to 1.
  sat.SetPhPngEx(kSysGPS, 2, phase, reset, &vars, kL1);
  // The phase is 21000000.0476 m, about 110.31 m below the rough range. The offset takes the whole
  // cycles out of that difference, so at most half a wavelength, about 0.095 m, is left as the
  // fine phase.
  const double offset = vars.GetCp(kSysGPS, 7, 2);
  EXPECT_EQ(reset, 1);
  EXPECT_DOUBLE_EQ(offset, std::round((phase * kL1 - rough) / kL1) * kL1);
  EXPECT_NEAR(sat.PhRngV[1], phase * kL1 - rough - offset, 1e-6);
  EXPECT_LE(std::fabs(sat.PhRngV[1]), kL1 / 2 + 1e-9);

  // Within 1171 m of the offset with the flag 0: offset kept, flag stays 0.
  reset = 0;
  sat.SetPhPngEx(kSysGPS, 2, phase + 5000, reset, &vars, kL1);  // about 951 m further
  EXPECT_EQ(reset, 0);
  // Because the offset is kept, the fine phase grows by the full 5000 x 0.1903 = 951.5 m and the
  // phase stays continuous from call to call.
  EXPECT_EQ(vars.GetCp(kSysGPS, 7, 2), offset);
  EXPECT_NEAR(sat.PhRngV[1], (phase + 5000) * kL1 - rough - offset, 1e-6);

  // The same phase with the flag 1: the offset is recomputed, the flag stays 1.
  reset = 1;
  sat.SetPhPngEx(kSysGPS, 2, phase + 5000, reset, &vars, kL1);
  EXPECT_EQ(reset, 1);
  // The new offset absorbs the 5000 cycles, which brings the fine phase back to within half a
  // wavelength.
  EXPECT_NE(vars.GetCp(kSysGPS, 7, 2), offset);
  EXPECT_LE(std::fabs(sat.PhRngV[1]), kL1 / 2 + 1e-9);

  // Without a store the whole difference is kept.
  RtcmRawObsSat plain;
  // Set by hand because this record gets no pseudorange, and the phase is stored relative to the
  // rough range.
  plain.RoughRR = rough;
  uint8_t r = 0;
  plain.SetPhPngEx(kSysGPS, 2, phase, r, nullptr, kL1);
  EXPECT_NEAR(plain.PhRngV[1], phase * kL1 - rough, 1e-6);
  EXPECT_NEAR(plain.GetPhPng(kSysGPS, 2), phase, 1e-6);
  EXPECT_EQ(r, 0);
}

TEST(RtcmRawObsSatTest, PhaseWavelengthComesFromTheFunctionOrTheFrequency) {
  RtcmRawObsSat sat;
  sat.Satid = 3;
  uint8_t reset = 0;
  uint8_t seen_sys = 0, seen_sat = 0;
  int seen_sig = 0;
  // The rough range is still 0, so the fine phase is the whole distance: 100 cycles x 0.5 m = 50
  // m. The callback records its arguments to show that it receives the system, the record's Satid
  // and the signal id.
  sat.SetPhPng(kSysGPS, 2, 100, reset, nullptr, [&](uint8_t sys, uint8_t s, int sig) {
    seen_sys = sys;
    seen_sat = s;
    seen_sig = sig;
    return 0.5;
  });
  EXPECT_EQ(sat.PhRngV[1], 50);
  EXPECT_EQ(seen_sys, kSysGPS);
  EXPECT_EQ(seen_sat, 3);
  EXPECT_EQ(seen_sig, 2);

  // A wavelength of 0 from the function makes the call fall back to the signal's carrier
  // frequency, just as it does without a function.
  sat.SetPhPng(kSysGPS, 2, 100, reset, nullptr, [](uint8_t, uint8_t, int) { return 0.0; });
  EXPECT_NEAR(sat.PhRngV[1], 100 * kL1, 1e-9);
  sat.SetPhPng(kSysGPS, 3, 100, reset, nullptr, nullptr);
  EXPECT_NEAR(sat.PhRngV[2], 100 * kL1, 1e-9);
  sat.SetPhPng(kSysGPS, 5, 100, reset, nullptr, nullptr);  // GPS id 5 has no frequency
  // With no wavelength from either source, cycles cannot be turned into metres, so the slot is
  // marked invalid.
  EXPECT_EQ(sat.PhRngV[4], kInvalidFinePhRng);
}

TEST(RtcmRawObsSatTest, InvalidPhaseReadsAsNone) {
  RtcmRawObsSat sat;
  sat.RoughRR = 20000021.0;
  sat.PhRngV[1] = kInvalidFinePhRng;
  EXPECT_EQ(sat.GetPhPng(kSysGPS, 2), 0);
  sat.PhRngV[1] = 10.0;
  // Both parts are added in metres and then divided by the wavelength: (20000021 + 10) / 0.1903
  // cycles.
  EXPECT_NEAR(sat.GetPhPng(kSysGPS, 2), 20000031.0 / kL1, 1e-6);
  EXPECT_EQ(sat.GetPhPng(kSysGPS, 5), 0);  // no frequency
  EXPECT_EQ(sat.GetPhPng(kSys7, 2), 0);
}

TEST(RtcmRawObsSatTest, PhaseRangeRateFitsSixteenBitsOrIsInvalid) {
  struct Case {
    // Whole metres per second. The rest of the rate goes into the fine field in steps of 0.0001
    // m/s, so 101.2345 over a rough 100 gives 1.2345 / 0.0001 = 12345.
    int16_t rough;
    double rate;
    int16_t want;
  };
  // Converting NaN or an out-of-range value to an integer is undefined in C++, so such rates have
  // to be caught before they are narrowed to sixteen bits.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {100, 100.0, 0},
      {100, 101.2345, 12345},
      {100, 101.23456, 12346},  // 12345.6 units, rounded
      {100, 98.76544, -12346},
      {0, 3.2767, 32767},
      {0, -3.2768, -32768},
      {0, 3.2768, kInvalidFinePhRR},     // one unit beyond the field
      {0, -3.2769, kInvalidFinePhRR},
      {0, -1500.0, kInvalidFinePhRR},    // a real Doppler before the rough rate is set
      {0, 1e300, kInvalidFinePhRR},
      {0, nan, kInvalidFinePhRR},
  };
  for (const auto& c : cases) {
    RtcmRawObsSat sat;
    sat.RoughPRR = c.rough;
    sat.SetPhRR(kSysGPS, 4, c.rate);
    EXPECT_EQ(sat.PhaRR[3], c.want) << c.rough << " " << c.rate;
    // SetDop is held to the same results as SetPhRR; using the next id keeps the two writes apart.
    sat.SetDop(kSysGPS, 5, c.rate);
    EXPECT_EQ(sat.PhaRR[4], c.want) << c.rough << " " << c.rate;
  }

  RtcmRawObsSat sat;
  sat.RoughPRR = 100;
  sat.PhaRR[0] = kInvalidFinePhRR;
  EXPECT_EQ(sat.GetPhRR(kSysGPS, 1), 0);
  // One step away from the invalid marker -16384 and still a valid rate: 100 - 1.6383 = 98.3617
  // m/s.
  sat.PhaRR[0] = -16383;
  EXPECT_DOUBLE_EQ(sat.GetDop(kSysGPS, 1), 100 - 16383 * 0.0001);
  EXPECT_NEAR(sat.GetPhRR(kSysGPS, 1), 100 - 1.6383, 1e-9);
}

TEST(RtcmRawObsSatTest, SlotsPresentMaskAndResets) {
  RtcmRawObsSat sat;
  EXPECT_FALSE(sat.IsValidSignal(0));
  // A nonzero pseudorange, phase or signal-to-noise ratio is enough on its own to make a slot
  // present.
  sat.PsRngV[0] = 1.0;   // id 1 by its pseudorange
  sat.Cnr[31] = 40.0f;   // id 32 by its ratio alone
  sat.PhRngV[9] = -2.0;  // id 10 by its phase
  EXPECT_EQ(sat.ExtractSigs(), (std::vector<int>{1, 10, 32}));
  EXPECT_TRUE(sat.IsValidSignal(32));
  EXPECT_FALSE(sat.IsValidSignal(2));
  // IsValid takes the array index, so 9 is the slot of id 10.
  EXPECT_TRUE(sat.IsValid(9));

  sat.PhRngV[9] = 0;
  // Id 10 has lost its only value, which leaves ids 1 and 32 at the two ends of the mask. The
  // argument is a starting mask whose bits are kept, so 0x10 turns the result into 0x80000011.
  EXPECT_EQ(sat.FillSignMask(0), 0x80000001u);
  EXPECT_EQ(sat.FillSignMask(0x10), 0x80000011u);

  sat.SetLockTV(9);
  EXPECT_EQ(sat.LkTV[0], 9);
  EXPECT_EQ(sat.LkTV[31], 9);
  EXPECT_EQ(sat.LkTV[1], 0);  // not present

  sat.Satid = 3;
  sat.MsmType = 77;
  sat.RoughRR = 5;
  sat.RoughPRR = 6;
  sat.BitFlag = 1;
  sat.PhaRR[0] = 12;
  sat.HalfAmb[0] = 1;
  sat.SetSigLLI(1, 1);
  sat.SetSigLockTV(2, 4);
  sat.SetCnr(2, 30.0f);
  // Clears the slot of id 1 except for its LLI; the values given to id 2 just above must survive.
  sat.EmptySigValues(1);
  EXPECT_FALSE(sat.IsValidSignal(1));
  EXPECT_EQ(sat.PhaRR[0], 0);
  EXPECT_EQ(sat.HalfAmb[0], 0);
  EXPECT_EQ(sat.LkTV[0], 0);
  EXPECT_EQ(sat.LLI[0], 1);  // kept
  EXPECT_EQ(sat.LkTV[1], 4);
  EXPECT_EQ(sat.Cnr[1], 30.0f);

  // Reset leaves MsmType and LLI alone, so a caller that reuses a record has to set them itself.
  // Returning a record to the pool clears those two as well.
  sat.Reset();
  EXPECT_EQ(sat.Satid, 0);
  EXPECT_EQ(sat.RoughRR, 0);
  EXPECT_EQ(sat.RoughPRR, 0);
  EXPECT_EQ(sat.BitFlag, 0);
  EXPECT_TRUE(sat.ExtractSigs().empty());
  EXPECT_EQ(sat.LkTV[1], 0);
  EXPECT_EQ(sat.MsmType, 77);  // kept
  EXPECT_EQ(sat.LLI[0], 1);    // kept
}

TEST(RtcmRawObsSatTest, OutOfRangeIdsIndexesAndStoreEntriesFault) {
  RtcmRawObsSat sat;
  // Ids are valid from 1 to 32 and indexes from 0 to 31, so 33 and 32 are the first values beyond
  // each range.
  EXPECT_THROW(sat.SetPsPng(0, 1.0), rt::Fault);
  EXPECT_THROW(sat.SetPsPng(33, 1.0), rt::Fault);
  EXPECT_THROW(sat.GetPsPng(33), rt::Fault);
  EXPECT_THROW(sat.IsValidSignal(33), rt::Fault);
  EXPECT_THROW(sat.IsValid(32), rt::Fault);
  EXPECT_THROW(sat.IsValid(-1), rt::Fault);
  EXPECT_THROW(sat.SetCnr(0, 1.0f), rt::Fault);
  EXPECT_THROW(sat.SetPhRR(kSysGPS, 33, 1.0), rt::Fault);
  GnssObsSign sign;
  EXPECT_THROW(sat.WriteObsSign(kSysGPS, 32, sign), rt::Fault);

  RtcmObsVars vars;
  EXPECT_THROW(vars.SetCp(7, 1, 1, 1.0), rt::Fault);
  EXPECT_THROW(vars.GetCp(0, 0, 1), rt::Fault);
  EXPECT_THROW(vars.GetCp(0, 65, 1), rt::Fault);
  EXPECT_THROW(vars.GetCp(0, 1, 0), rt::Fault);
  EXPECT_THROW(vars.GetCp(0, 1, 33), rt::Fault);
  // Entries exist for systems 0 to 6, satellites 1 to 64 and signals 1 to 32.
  vars.SetCp(6, 64, 32, 1.5);  // the last entry
  EXPECT_EQ(vars.GetCp(6, 64, 32), 1.5);
  EXPECT_EQ(RtcmObsVars(vars).GetCp(6, 64, 32), 1.5);  // copies are deep

  // The store used with satellite 0 or a system above 6.
  uint8_t reset = 0;
  sat.Satid = 0;
  EXPECT_THROW(sat.SetPhPngEx(kSysGPS, 2, 100, reset, &vars, kL1), rt::Fault);
  // Phase 0 also writes to the store, so it faults just like a valid phase.
  EXPECT_THROW(sat.SetPhPngEx(kSysGPS, 2, 0, reset, &vars, kL1), rt::Fault);
  sat.SetPhPngEx(kSysGPS, 2, 100, reset, &vars, 0);  // wavelength 0 does not use it
  sat.Satid = 1;
  EXPECT_THROW(sat.SetPhPngEx(kSys7, 2, 100, reset, &vars, kL1), rt::Fault);
}

TEST(RtcmRawObsSatTest, SignalsCarryTheSystemsCodes) {
  RtcmRawObsSat sat;
  sat.Satid = 5;
  sat.RoughRR = 1000;
  sat.PsRngV[29] = 1.5;  // id 30: "1S" for GPS, unassigned for SBAS
  sat.LkTV[29] = 7;
  sat.HalfAmb[29] = 1;
  sat.Cnr[29] = 40.5f;

  GnssObsSign sign;
  // Set beforehand to show that WriteObsSign fills an existing object in place and leaves this
  // field as it was.
  sign.Doppler = 9;
  sat.WriteObsSign(kSysGPS, 29, sign);
  EXPECT_EQ(sign.SigId, "1S");
  EXPECT_EQ(sign.NaviSys, kSysGPS);
  EXPECT_EQ(sign.SatId, 5);
  EXPECT_EQ(sign.PrnId(), "G05");
  EXPECT_EQ(sign.PsRng, 1001.5);
  // The fine phase is 0, so the phase is the rough range alone: 1000 m / 0.1903 m, about 5255
  // cycles.
  EXPECT_NEAR(sign.PhRng, 1000 / kL1, 1e-6);
  EXPECT_EQ(sign.LkT, 7);
  EXPECT_EQ(sign.HalfAmb, 1);
  EXPECT_EQ(sign.Cnr, 40.5f);
  EXPECT_EQ(sign.Doppler, 9);  // not set here
  // An id missing from a system's table gives an empty code, while a system without a table gives
  // "NN".
  EXPECT_EQ(sat.GetObsSign(kSysSBS, 29).SigId, "");
  EXPECT_EQ(sat.GetObsSign(kSys7, 29).SigId, "NN");
  EXPECT_EQ(sat.GetObsSign(kSys7, 29).PrnId(), "NNN");
}

TEST(RtcmRawObsSatTest, CompareVisitsPresentSlotsUntilFalse) {
  RtcmRawObsSat a, b;
  std::vector<std::string> seen;
  auto record = [&](bool answer) {
    return [&seen, answer](const GnssObsSign& mine, const GnssObsSign& other) {
      seen.push_back(mine.SigId + "/" + std::to_string(mine.PsRng) + "/" +
                     std::to_string(other.PsRng));
      return answer;
    };
  };
  // With no slot to visit the answer is false, so true means that at least one comparison took
  // place.
  EXPECT_FALSE(a.Compare(kSysGPS, b, record(true)));  // nothing present
  EXPECT_TRUE(seen.empty());

  a.PsRngV[1] = 1;
  a.PsRngV[3] = 3;
  b.PsRngV[1] = 2;
  EXPECT_TRUE(a.Compare(kSysGPS, b, record(true)));
  // The record the call is made on decides which slots are visited: id 4 is present only in a, and
  // is still compared, with a pseudorange of 0 from b.
  EXPECT_EQ(seen, (std::vector<std::string>{"1C/1.000000/2.000000", "1W/3.000000/0.000000"}));
  seen.clear();
  EXPECT_FALSE(a.Compare(kSysGPS, b, record(false)));
  EXPECT_EQ(seen.size(), 1u);
}

// A record with one valid slot (id 2, "1C") and one slot holding only the
// invalid markers (id 32, "1X").
RtcmRawObsSat DumpRecord() {
  RtcmRawObsSat sat;
  sat.Satid = 5;
  sat.RoughRR = 1000;
  sat.RoughPRR = 12;
  sat.PsRngV[1] = 1.5;
  sat.PhRngV[1] = 1000 * kL1 - 1000;  // 1000 cycles in all; -809.7063 m fine
  // In steps of 0.0001 m/s: together with the rough rate this is 12 + 250 x 0.0001 = 12.025 m/s,
  // the figure PrintWithRaw shows.
  sat.PhaRR[1] = 250;
  sat.LkTV[1] = 7;
  sat.HalfAmb[1] = 1;
  sat.Cnr[1] = 45.25f;
  // The markers are nonzero, so this slot counts as present and is listed in the dumps although it
  // holds no measurement.
  sat.PsRngV[31] = kInvalidFinePsRng;
  sat.PhRngV[31] = kInvalidFinePhRng;
  sat.PhaRR[31] = kInvalidFinePhRR;
  return sat;
}

std::string Dump(void (RtcmRawObsSat::*print)(uint8_t, utils::BytesBuilder&) const,
                 const RtcmRawObsSat& sat, uint8_t sys) {
  utils::BytesBuilder b;
  (sat.*print)(sys, b);
  return b.String();
}

TEST(RtcmRawObsSatTest, DumpsByteForByte) {
  const RtcmRawObsSat sat = DumpRecord();
  const std::string blank14(14, ' ');
  const std::string head = "G05\tRoughR      1000.000 \t";

  // Print shows the joined values, 1000 + 1.5 = 1001.5 m and 1000 cycles. An invalid range or
  // phase becomes 14 blanks, which keeps the columns aligned.
  EXPECT_EQ(Dump(&RtcmRawObsSat::Print, sat, kSysGPS),
            head + "1C\t" + "     1001.500 " + "     1000.000 " + "7         " + "1         " +
                "45.25     " + "1X\t" + blank14 + blank14 + "0         " + "0         " +
                "0.00      " + "\n");
  // PrintRaw shows the stored fine parts instead, invalid markers included.
  EXPECT_EQ(Dump(&RtcmRawObsSat::PrintRaw, sat, kSysGPS),
            head + "1C\t" + "1.5000        " + "-809.7063     " + "7         " + "1         " +
                "45.25     " + "1X\t" + "-16384.0000   " + "-2097152.0000 " + "0         " +
                "0         " + "0.00      " + "\n");
  // PrintWithRaw puts each joined value in front of its raw part in brackets; the invalid rate of
  // id 32 reads as 0 next to its marker.
  EXPECT_EQ(Dump(&RtcmRawObsSat::PrintWithRaw, sat, kSysGPS),
            std::string("G05\t") + " RR " + "    1000.0000 " + " PRR " + "   12 " +
                "1C(02)\t" + "     1001.500 " + "(1.5000)      " + "     1000.000 " +
                "(-809.7063)   " + "7         " + "1    " + "45.2500 " + "    12.025000 " +
                "  (250) " + "      12.0250 " +  //
                "1X(32)\t" + blank14 + "(-16384.0000) " + blank14 + "(-2097152.0000)" +
                "0         " + "0    " + "0.0000 " + "     0.000000 " + "(-16384) " +
                "       0.0000 " + "\n");

  // System 7: no table, so "NNN" codes and no frequency (phase 0); system 0:
  // nothing at all.
  EXPECT_EQ(Dump(&RtcmRawObsSat::Print, sat, kSys7),
            "NNN\tRoughR      1000.000 \tNNN\t     1001.500 " + blank14 +
                "7         1         45.25     " + "NNN\t" + blank14 + blank14 +
                "0         0         0.00      \n");
  for (auto print : {&RtcmRawObsSat::Print, &RtcmRawObsSat::PrintRaw,
                     &RtcmRawObsSat::PrintWithRaw}) {
    EXPECT_EQ(Dump(print, sat, 0), "");
  }
}

TEST(RtcmRawObsSatTest, SbasDumpsShowGpsCodes) {
  RtcmRawObsSat sat;
  sat.Satid = 5;
  sat.RoughRR = 1000;
  sat.PsRngV[29] = 1.5;  // id 30: "1S" in the GPS table, none in SBAS's
  sat.PhRngV[29] = kInvalidFinePhRng;
  // Print takes SBAS codes from the GPS table, while GetObsSign below uses the SBAS table, which
  // has no id 30.
  EXPECT_EQ(Dump(&RtcmRawObsSat::Print, sat, kSysSBS),
            "S05\tRoughR      1000.000 \t1S\t     1001.500 " + std::string(14, ' ') +
                "0         0         0.00      \n");
  EXPECT_EQ(sat.GetObsSign(kSysSBS, 29).SigId, "");
}

TEST(RtcmRawObsSatTest, PoolHandsOutZeroedCountedRecords) {
  const int64_t before = RtcmRawObsSatCount();
  {
    auto made = NewRtcmRawObsSat();
    EXPECT_EQ(RtcmRawObsSatCount(), before + 1);
    RtcmRawObsSat copy = *made;  // copies and plain records are not counted
    RtcmRawObsSat plain;
    EXPECT_EQ(RtcmRawObsSatCount(), before + 1);
  }
  EXPECT_EQ(RtcmRawObsSatCount(), before);

  auto rec = GetRtcmRawObsSat();
  // Read after the Get, because the pool may either reuse a record or make a new one.
  const int64_t with_one = RtcmRawObsSatCount();
  EXPECT_GE(with_one, 1);
  rec->Satid = 9;
  rec->MsmType = 4;
  rec->PsRngV[3] = 1;
  rec->LLI[3] = 1;
  // A plain pointer for comparison only; ownership moves to the pool on the next line.
  RtcmRawObsSat* kept = rec.get();
  PutRtcmRawObsSat(std::move(rec));
  auto again = GetRtcmRawObsSat();
  EXPECT_EQ(again.get(), kept);
  EXPECT_EQ(again->Satid, 0);
  EXPECT_EQ(again->MsmType, 0);
  EXPECT_EQ(again->PsRngV[3], 0);
  EXPECT_EQ(again->LLI[3], 0);
  EXPECT_EQ(RtcmRawObsSatCount(), with_one);  // still counted, once
  PutRtcmRawObsSat(std::move(again));
  PutRtcmRawObsSat(nullptr);
}

TEST(RtcmRawObsSatTest, PoolIsSharedByThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> dirty{0};
  for (int t = 0; t < 4; ++t) {
    // The threads share dirty by reference, which is why it is atomic. The loop counter t is
    // copied, since it changes while earlier threads are running.
    threads.emplace_back([&dirty, t] {
      for (int i = 0; i < 500; ++i) {
        auto rec = GetRtcmRawObsSat();
        // Each round writes a nonzero Satid and a pseudorange before returning the record, so
        // leftovers from an earlier round or another thread would show here.
        if (rec->Satid != 0 || rec->PsRngV[0] != 0) dirty.fetch_add(1);
        rec->Satid = static_cast<uint8_t>(t + 1);
        rec->SetPsPng(1, 20000000.0 + i);
        PutRtcmRawObsSat(std::move(rec));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(dirty.load(), 0);
  // All records are back in the pool by now, so a count of at least 1 shows that waiting records
  // are still counted.
  EXPECT_GE(RtcmRawObsSatCount(), 1);
}

}  // namespace
}  // namespace gnss
