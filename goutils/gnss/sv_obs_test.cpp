/*
 * Checks that a satellite's record keeps index k and signal number k + 1 in step while it is
 * written as text, walked, copied and returned to the pool. The record tests start from
 * TwoSignals, which mixes a slot with pseudorange and phase, a phase-only slot and a slot with
 * just a carrier-to-noise ratio, so the validity rule shows in the results. The pool test reads a
 * live count shared by the whole process, and so compares it with earlier readings.
 */
#include "goutils/gnss/sv_obs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "goutils/gnss/systems.h"
#include "rt/fault.h"

namespace gnss {
namespace {

// GPS satellite 5 with signals 1 ("1C") and 11 ("2C").
GnssSVObs TwoSignals() {
  GnssSVObs obs;
  obs.NaviSys = kSysGPS;
  obs.Satid = 5;
  obs.RoughR = 21000000;
  obs.RoughPRR = 3;
  obs.PsRngV[0] = 21000000.123;
  obs.PhRngV[0] = 110000000.5;
  obs.Cnr[0] = 45.5f;
  // Write turns these milliseconds into a lock-time indicator: 70 gives 2 here, and 600000 below
  // gives 15.
  obs.LkT[0] = 70;
  obs.HalfAmb[0] = 1;
  obs.LLI[0] = 1;
  obs.PhRngV[10] = 85000000.25;  // phase alone makes the slot valid
  obs.Doppler[10] = -1234.5;
  obs.LkT[10] = 600000;
  obs.Cnr[31] = 30.0f;  // a ratio alone does not
  return obs;
}

TEST(GnssSVObsTest, WriteOneLinePerRecord) {
  GnssSVObs obs = TwoSignals();
  utils::BytesBuilder b;
  obs.Write(b);
  // Each value fills 14 characters: 13 for the number, right-aligned with three decimals, then a
  // blank. A zero, such as the unset Doppler of slot 0, becomes 14 blanks.
  const std::string blank14(14, ' ');
  EXPECT_EQ(b.String(), std::string("G05 ") +
                            "1C[01] " + " 21000000.123 " + "110000000.500 " + blank14 +
                            "       45.500 " + "  2  " + "  1  " +  //
                            "2C[11] " + blank14 + " 85000000.250 " + "    -1234.500 " + blank14 +
                            " 15  " + "  0  " + "\r\n");

  GnssSVObs none;
  none.NaviSys = kSysGPS;
  none.Satid = 5;
  none.Cnr[0] = 40.0f;
  utils::BytesBuilder empty;
  none.Write(empty);
  EXPECT_EQ(empty.String(), "");
  EXPECT_FALSE(none.IsValid());
  EXPECT_TRUE(obs.IsValid());
  EXPECT_TRUE(obs.IsSignalValidIdx(10));
  EXPECT_FALSE(obs.IsSignalValidIdx(31));
  EXPECT_EQ(obs.GetPrnCode(), "G05");
}

TEST(GnssSVObsTest, RangeSignalReusesOneRecordAndStops) {
  const GnssSVObs obs = TwoSignals();
  std::vector<std::string> seen;
  obs.RangeSignal([&](GnssSVSignal& sig) {
    // The cached code is cleared for each slot, so it never goes stale.
    seen.push_back(sig.GetSignalCode() + "/" + std::to_string(sig.SigId) + "/" +
                   std::to_string(sig.LkT) + "/" + std::to_string(sig.LLI) +
                   std::to_string(sig.HalfAmb));
    EXPECT_EQ(sig.NaviSys, kSysGPS);
    EXPECT_EQ(sig.SatId, 5);
    return true;
  });
  // Slot 0 holds LLI 1 and HalfAmb 1, yet the reused signal shows 00, since RangeSignal does not
  // carry these flags; RangeSignalCopy does.
  EXPECT_EQ(seen, (std::vector<std::string>{"1C/1/70/00", "2C/11/600000/00"}));

  int calls = 0;
  // The visitor answers false at once, as 1 > 5 fails, so a second call would mean the stop was
  // ignored.
  obs.RangeSignal([&](GnssSVSignal&) { return ++calls > 5; });
  EXPECT_EQ(calls, 1);

  std::vector<GnssSVSignal> kept;
  obs.RangeSignalCopy([&](GnssSVSignal sig) {
    kept.push_back(std::move(sig));
    return true;
  });
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].LLI, 1);
  EXPECT_EQ(kept[0].HalfAmb, 1);
  EXPECT_EQ(kept[0].PsV, 21000000.123);
  EXPECT_EQ(kept[1].Doppler, -1234.5);
  EXPECT_EQ(kept[1].GetSignalCode(), "2C");
  calls = 0;
  obs.RangeSignalCopy([&](GnssSVSignal) { return ++calls > 5; });
  EXPECT_EQ(calls, 1);

  auto found = obs.GetSingal("2C");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->SigId, 11);
  EXPECT_EQ(found->PhV, 85000000.25);
  EXPECT_FALSE(obs.GetSingal("5X").has_value());
}

TEST(GnssSVObsTest, SignalBySigIdSetSignalAndCopies) {
  GnssSVObs obs = TwoSignals();
  GnssSVSignal sig;
  sig.SigCode = "kept";
  sig.HalfAmb = 2;
  // Number 33 is past the last slot and 0 before the first; SigId still at its default 0 shows
  // that neither call wrote to the signal.
  obs.GetSignalBySigID(33, sig);  // ignored
  obs.GetSignalBySigID(0, sig);
  EXPECT_EQ(sig.SigId, 0);
  obs.GetSignalBySigID(1, sig);
  EXPECT_EQ(sig.SigId, 1);
  EXPECT_EQ(sig.NaviSys, kSysGPS);
  EXPECT_EQ(sig.SatId, 5);
  EXPECT_EQ(sig.PsV, 21000000.123);
  EXPECT_EQ(sig.Cnr, 45.5f);
  EXPECT_EQ(sig.LLI, 1);
  EXPECT_EQ(sig.LkT, 70);
  EXPECT_EQ(sig.HalfAmb, 2);       // left as it was
  EXPECT_EQ(sig.SigCode, "kept");  // left as it was

  sig.SigId = 3;
  obs.SetSignal(sig);
  EXPECT_EQ(obs.PsRngV[2], 21000000.123);
  EXPECT_EQ(obs.HalfAmb[2], 2);
  EXPECT_EQ(obs.LLI[2], 1);
  EXPECT_EQ(obs.LkT[2], 70);

  GnssSVObs copy;
  copy.RoughPRR = -7;
  copy.CopyFrom(obs);
  EXPECT_EQ(copy.NaviSys, kSysGPS);
  EXPECT_EQ(copy.Satid, 5);
  EXPECT_EQ(copy.RoughR, 21000000);
  EXPECT_EQ(copy.RoughPRR, -7);  // not copied
  EXPECT_EQ(copy.Doppler[10], -1234.5);
  EXPECT_EQ(copy.HalfAmb[2], 2);

  // Arguments are signal numbers, so 11 to 12 copies index 10 to index 11.
  copy.CopySig(11, 12);
  EXPECT_EQ(copy.PhRngV[11], 85000000.25);
  EXPECT_EQ(copy.LkT[11], 600000);
  copy.EmptySig(11);
  EXPECT_FALSE(copy.IsSignalValidIdx(10));
  EXPECT_EQ(copy.Doppler[10], 0);
  EXPECT_EQ(copy.LkT[10], 0);

  sig.SigId = 0;
  EXPECT_THROW(obs.SetSignal(sig), rt::Fault);
  sig.SigId = 33;
  EXPECT_THROW(obs.SetSignal(sig), rt::Fault);
  EXPECT_THROW(obs.CopySig(0, 1), rt::Fault);
  EXPECT_THROW(obs.CopySig(1, 33), rt::Fault);
  EXPECT_THROW(obs.EmptySig(33), rt::Fault);
  // This one takes an index, so 32 is already out of range, while it is a good signal number for
  // the calls above.
  EXPECT_THROW(obs.IsSignalValidIdx(32), rt::Fault);
}

TEST(GnssSVSignalTest, IndicatorCodesAndReset) {
  struct Case {
    uint8_t lli, half;
    int want;
    const char* text;
  };
  // The flags add up as 1 and 2, so 1 and 1 give 3. Only the value 1 counts: the pair 2 and 2
  // gives 0 and a blank.
  const Case cases[] = {
      {0, 0, 0, " "}, {1, 0, 1, "1"}, {0, 1, 2, "2"}, {1, 1, 3, "3"}, {2, 2, 0, " "},
  };
  for (const auto& c : cases) {
    GnssSVSignal sig;
    sig.LLI = c.lli;
    sig.HalfAmb = c.half;
    EXPECT_EQ(sig.GetRnxLLI(), c.want) << int(c.lli) << int(c.half);
    EXPECT_EQ(sig.GetRnxLLIStr(), c.text) << int(c.lli) << int(c.half);
  }

  GnssSVSignal sig;
  sig.NaviSys = kSysBDS;
  sig.SatId = 120;
  sig.SigId = 10;
  EXPECT_EQ(sig.GetSignalCode(), "5D");
  EXPECT_EQ(sig.SigCode, "5D");
  EXPECT_EQ(sig.GetPrnCode(), "C120");
  sig.SigId = 24;  // an unlisted number: nothing cached
  // A non-empty SigCode is returned without a lookup, so the old "5D" would come back for number
  // 24 unless it is cleared first.
  sig.SigCode.clear();
  EXPECT_EQ(sig.GetSignalCode(), "");
  // A signal needs both values, unlike a slot of the record, for which either is enough.
  sig.PsV = 1;
  EXPECT_FALSE(sig.IsValid());
  sig.PhV = 2;
  EXPECT_TRUE(sig.IsValid());

  sig.SigCode = "5D";
  sig.Doppler = 3;
  sig.Cnr = 4;
  sig.LkT = 5;
  sig.LLI = 1;
  sig.HalfAmb = 1;
  sig.Reset();
  EXPECT_EQ(sig.SigCode, "");
  EXPECT_EQ(sig.PsV, 0);
  EXPECT_EQ(sig.PhV, 0);
  EXPECT_EQ(sig.Doppler, 0);
  EXPECT_EQ(sig.Cnr, 0);
  EXPECT_EQ(sig.SatId, 0);
  EXPECT_EQ(sig.SigId, 0);
  EXPECT_EQ(sig.LLI, 0);
  EXPECT_EQ(sig.NaviSys, kSysBDS);  // kept
  EXPECT_EQ(sig.LkT, 5);
  EXPECT_EQ(sig.HalfAmb, 1);
}

TEST(GnssSVObsTest, PoolHandsOutZeroedCountedRecords) {
  const int64_t before = GnssSVObsCount();
  auto rec = GetGnssSVObs();
  const int64_t with_one = GnssSVObsCount();
  // Equal when the pool already had a record to hand out, higher when it had to make one.
  EXPECT_GE(with_one, before);
  EXPECT_GE(with_one, 1);
  *rec = TwoSignals();  // assignment keeps the record counted once
  GnssSVObs* kept = rec.get();
  PutGnssSVObs(std::move(rec));
  auto again = GetGnssSVObs();
  EXPECT_EQ(again.get(), kept);
  EXPECT_FALSE(again->IsValid());
  EXPECT_EQ(again->Satid, 0);
  EXPECT_EQ(again->RoughPRR, 0);
  EXPECT_EQ(again->Cnr[31], 0);
  // Returning a record and taking it again leaves it alive, so the count stands still; destroying
  // it below is what lowers the count.
  EXPECT_EQ(GnssSVObsCount(), with_one);
  again.reset();
  EXPECT_EQ(GnssSVObsCount(), with_one - 1);
}

}  // namespace
}  // namespace gnss
