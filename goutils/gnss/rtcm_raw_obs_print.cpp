// The text dumps of RtcmRawObsSat.
#include <string_view>

#include "goutils/gnss/rinex.h"
#include "goutils/gnss/rtcm_raw_obs.h"
#include "goutils/gnss/signals.h"
#include "goutils/gnss/systems.h"
#include "rt/fmt.h"

namespace gnss {

namespace {

// The code a dump shows for a signal id: SBAS slots take the GPS table's
// codes, a system without a table shows "NNN".
std::string_view DumpCode(uint8_t sys, int sig) {
  // Only this copy changes; the caller still uses the SBAS identifier for the satellite text and
  // the wavelength.
  if (sys == kSysSBS) sys = kSysGPS;
  if (!HasMsmSigTable(sys)) return "NNN";
  return MsmSigCode(sys, static_cast<uint8_t>(sig));
}

// Satellite text, a tab and "RoughR <field>\t".
void AppendHead(const RtcmRawObsSat& sat, uint8_t sys, utils::BytesBuilder& out) {
  out.AppendStr(GetPrnStrCode(sat.Satid, sys));
  out.AppendStr("\t");
  // A rough range of 0 shows as 14 blanks, not as 0.000.
  out.Appendf("RoughR %s\t", RinexFormatFloat(sat.RoughRR));
}

// Lock time, half-cycle flag and carrier-to-noise ratio, 10 bytes each.
void AppendLockHalfCnr(const RtcmRawObsSat& sat, size_t k, utils::BytesBuilder& out) {
  out.AppendFixedStr(rt::Sprintf("%d", static_cast<int>(sat.LkTV[k])), 10, " ");
  out.AppendFixedStr(rt::Sprintf("%d", static_cast<int>(sat.HalfAmb[k])), 10, " ");
  out.AppendFixedStr(rt::Sprintf("%.2f", sat.Cnr[k]), 10, " ");
}

}  // namespace

void RtcmRawObsSat::Print(uint8_t sys, utils::BytesBuilder& out) const {
  // Returns before the line end is written, so system 0 leaves no empty line.
  if (sys == 0) return;
  AppendHead(*this, sys, out);
  for (int k = 0; k < kSigSlots; ++k) {
    if (!IsValid(k)) continue;
    const int sig = k + 1;
    out.Appendf("%s\t", DumpCode(sys, sig));
    // An invalid pseudorange reads as 0 and becomes 14 blanks, which keeps the columns aligned.
    // The phase does the same, also when the signal has no frequency.
    out.AppendStr(RinexFormatFloat(GetPsPng(sig)));
    out.AppendStr(RinexFormatFloat(GetPhPng(sys, sig)));
    AppendLockHalfCnr(*this, static_cast<size_t>(k), out);
  }
  // Written even when no slot is present, so the line then holds only the satellite text and the
  // rough range.
  out.AppendStr("\n");
}

void RtcmRawObsSat::PrintRaw(uint8_t sys, utils::BytesBuilder& out) const {
  if (sys == 0) return;
  AppendHead(*this, sys, out);
  for (int k = 0; k < kSigSlots; ++k) {
    if (!IsValid(k)) continue;
    const size_t s = static_cast<size_t>(k);
    out.Appendf("%s\t", DumpCode(sys, k + 1));
    // The markers are not blanked here: an invalid pseudorange shows as -16384.0000 and an invalid
    // phase as -2097152.0000.
    out.AppendFixedStr(rt::Sprintf("%.4f", PsRngV[s]), 14, " ");
    out.AppendFixedStr(rt::Sprintf("%.4f", PhRngV[s]), 14, " ");
    AppendLockHalfCnr(*this, s, out);
  }
  out.AppendStr("\n");
}

// Writes its own head instead of using AppendHead, because it shows the rough range with four
// decimals and adds the rough rate.
void RtcmRawObsSat::PrintWithRaw(uint8_t sys, utils::BytesBuilder& out) const {
  if (sys == 0) return;
  out.AppendStr(GetPrnStrCode(Satid, sys));
  out.AppendStr("\t");
  out.AppendStr(" RR ");
  out.AppendStrPrefixForWidth(rt::Sprintf("%.4f ", RoughRR), 14, " ");
  out.AppendStr(" PRR ");
  out.AppendStrPrefixForWidth(rt::Sprintf("%d ", static_cast<int>(RoughPRR)), 6, " ");
  for (int k = 0; k < kSigSlots; ++k) {
    if (!IsValid(k)) continue;
    const size_t s = static_cast<size_t>(k);
    const int sig = k + 1;
    // The precision pads the signal id to two digits, so id 2 shows as (02).
    out.Appendf("%s(%.2d)\t", DumpCode(sys, sig), sig);
    // For an invalid value the full field is blank while the raw one in brackets still shows the
    // marker, so the two together tell why it is missing.
    out.AppendStr(RinexFormatFloat(GetPsPng(sig)));
    out.AppendFixedStr(rt::Sprintf("(%.4f)", PsRngV[s]), 14, " ");
    out.AppendStr(RinexFormatFloat(GetPhPng(sys, sig)));
    out.AppendFixedStr(rt::Sprintf("(%.4f)", PhRngV[s]), 14, " ");
    out.AppendFixedStr(rt::Sprintf("%d ", static_cast<int>(LkTV[s])), 10, " ");
    out.AppendFixedStr(rt::Sprintf("%d ", static_cast<int>(HalfAmb[s])), 5, " ");
    out.AppendFixedStr(rt::Sprintf("%.4f ", Cnr[s]), 5, " ");
    // Printed twice, with six and with four decimals, around the raw value. RoughPRR -100 and
    // PhaRR 1234 give -99.876600, (1234) and -99.8766. An invalid rate shows as 0 beside (-16384),
    // which sets it apart from a true zero.
    const double rate = GetPhRR(sys, sig);
    out.AppendStrPrefixForWidth(rt::Sprintf("%.6f ", rate), 14, " ");
    out.AppendStrPrefixForWidth(rt::Sprintf("(%d) ", static_cast<int>(PhaRR[s])), 8, " ");
    out.AppendStrPrefixForWidth(rt::Sprintf("%.4f ", rate), 14, " ");
  }
  out.AppendStr("\n");
}

}  // namespace gnss
