/*
 * Splits full measurements into rough values for the satellite and fine values per signal, and
 * joins them again. The first non-zero pseudorange fixes RoughRR, and phases are stored relative
 * to it, so pseudoranges go in before phases. Satid must also be set before a phase, because it
 * selects both the wavelength and the entry in the caller's offset store. Rates are stored
 * relative to RoughPRR, which the caller sets first. Whether a slot is present is worked out from
 * its values each time, not kept as a flag.
 */
#include "goutils/gnss/rtcm_raw_obs.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "dedure/free_list.h"
#include "goutils/gnss/detail/slots.h"
#include "goutils/gnss/signals.h"
#include "goutils/gnss/systems.h"
#include "rt/num.h"

namespace gnss {

namespace {

// Records made by NewRtcmRawObsSat and alive.
std::atomic<int64_t> g_live_records{0};

dedure::FreeList<RtcmRawObsSat>& Pool() {
  // Allocated on first use and never deleted, so it stays usable while other static objects are
  // being destroyed. Its maker is NewRtcmRawObsSat, so the records it makes are counted.
  static auto* pool = new dedure::FreeList<RtcmRawObsSat>(NewRtcmRawObsSat);
  return *pool;
}

// round(x / unit) x unit, halves away from zero.
double WholeUnits(double x, double unit) { return rt::RoundHalfAwayFromZero(x / unit) * unit; }

// c / GetSigFreq, or 0 without a frequency.
double MsmWaveLength(uint8_t sys, int sig, uint8_t sat) {
  const double freq = GetSigFreq(sys, static_cast<uint8_t>(sig), sat);
  // Callers read 0 as an unknown wavelength, and the test also keeps the division away from a zero
  // frequency.
  return freq > 0 ? kSpeedOfLight / freq : 0;
}

}  // namespace

// ---- RtcmObsVars --------------------------------------------------------------

namespace {
// The entry of (system, satellite, signal id), range-checked.
double& CpEntry(RtcmObsVars::CpTable& cp, uint8_t sys, int sat, int sig) {
  if (sys > 6) detail::IndexFault(sys, 7);
  // A record whose Satid is still 0 faults here with index -1 as soon as a phase is set with an
  // offset store.
  if (sat < 1 || sat > 64) detail::IndexFault(static_cast<long long>(sat) - 1, 64);
  return cp[sys][static_cast<size_t>(sat - 1)][detail::SigSlot(sig)];
}
}  // namespace

double RtcmObsVars::GetCp(uint8_t sys, int sat, int sig) const {
  // Cp is a pointer, so the table stays writable even in this const method, and both accessors can
  // share CpEntry.
  return CpEntry(*Cp, sys, sat, sig);
}

void RtcmObsVars::SetCp(uint8_t sys, int sat, int sig, double value) {
  CpEntry(*Cp, sys, sat, sig) = value;
}

std::string GnssObsSign::PrnId() const { return GetPrnStrCode(SatId, NaviSys); }

// ---- Slots ---------------------------------------------------------------------

void RtcmRawObsSat::Reset() {
  Satid = 0;
  // With 0 here, the next non-zero pseudorange fixes a new rough range.
  RoughRR = 0;
  RoughPRR = 0;
  BitFlag = 0;
  PsRngV.fill(0);
  PhRngV.fill(0);
  PhaRR.fill(0);
  LkTV.fill(0);
  HalfAmb.fill(0);
  Cnr.fill(0);
}

void RtcmRawObsSat::EmptySigValues(int sig) {
  const size_t k = detail::SigSlot(sig);
  // RoughRR stays, so a pseudorange set later in this slot is still measured against the old rough
  // range.
  PsRngV[k] = 0;
  PhRngV[k] = 0;
  PhaRR[k] = 0;
  Cnr[k] = 0;
  HalfAmb[k] = 0;
  LkTV[k] = 0;
}

bool RtcmRawObsSat::IsValidSignal(int sig) const {
  // SigSlot would fault on id 0, so it is answered first; ids such as -1 or 33 still fault.
  if (sig == 0) return false;
  return IsValid(static_cast<int>(detail::SigSlot(sig)));
}

bool RtcmRawObsSat::IsValid(int idx) const {
  const size_t k = detail::IdxSlot(idx);
  // The invalid markers are non-zero, so a slot holding only a marker counts as present. A rate or
  // lock time alone does not make a slot present.
  return PsRngV[k] != 0 || PhRngV[k] != 0 || Cnr[k] != 0;
}

std::vector<int> RtcmRawObsSat::ExtractSigs() const {
  std::vector<int> sigs;
  for (int k = 0; k < kSigSlots; ++k) {
    if (IsValid(k)) sigs.push_back(k + 1);
  }
  return sigs;
}

uint32_t RtcmRawObsSat::FillSignMask(uint32_t mask) const {
  for (int k = 0; k < kSigSlots; ++k) {
    // Slot 0 sets bit 31 and slot 31 sets bit 0; bits already in the caller's mask are kept.
    if (IsValid(k)) mask |= uint32_t{1} << (31 - k);
  }
  return mask;
}

void RtcmRawObsSat::SetLockTV(uint16_t lock) {
  for (int k = 0; k < kSigSlots; ++k) {
    // Absent slots keep their old lock time, so call this after the measurements are in.
    if (IsValid(k)) LkTV[static_cast<size_t>(k)] = lock;
  }
}

void RtcmRawObsSat::SetSigLockTV(int sig, uint16_t lock) { LkTV[detail::SigSlot(sig)] = lock; }
void RtcmRawObsSat::SetSigLLI(int sig, uint8_t lli) { LLI[detail::SigSlot(sig)] = lli; }
void RtcmRawObsSat::SetCnr(int sig, float cnr) { Cnr[detail::SigSlot(sig)] = cnr; }

// ---- Measurements --------------------------------------------------------------

void RtcmRawObsSat::SetPsPng(int sig, double range) {
  const size_t k = detail::SigSlot(sig);
  // For 20000000 m, about 68313.93 units, RoughRR becomes 68314 units or 20000021.4608 m, and the
  // fine value is -21.4608 m. A range of 0 leaves RoughRR at 0, so it does not fix the rough
  // range.
  if (RoughRR == 0) RoughRR = WholeUnits(range, kRoughRangeUnit);
  const double fine = range - RoughRR;
  PsRngV[k] = (range == 0 || std::fabs(fine) > kFinePsRngReach) ? kInvalidFinePsRng : fine;
}

double RtcmRawObsSat::GetPsPng(int sig) const {
  const size_t k = detail::SigSlot(sig);
  if (PsRngV[k] == kInvalidFinePsRng) return 0;
  return PsRngV[k] + RoughRR;
}

void RtcmRawObsSat::SetPhPngEx(uint8_t sys, int sig, double phase, uint8_t& reset,
                               RtcmObsVars* vars, double lambda) {
  const size_t k = detail::SigSlot(sig);
  // Tested first because the steps below divide by lambda; the store's entry is left as it was.
  if (lambda == 0) {
    PhRngV[k] = kInvalidFinePhRng;
    return;
  }
  if (phase == 0) {
    // The next valid phase is then far from the entry and starts a new offset.
    if (vars != nullptr) vars->SetCp(sys, Satid, sig, WholeUnits(kInvalidFinePhRng, lambda));
    PhRngV[k] = kInvalidFinePhRng;
    return;
  }
  double fine = phase * lambda - RoughRR;
  if (vars != nullptr) {
    double offset = vars->GetCp(sys, Satid, sig);
    // With lambda 0.2 and a fine value of 1000.05 m, a new offset is 5000 cycles or 1000 m,
    // leaving 0.05 m. At 1500 m the offset is kept and 500 m is stored; at 2300 m the distance of
    // 1300 m exceeds the reach and a new offset is taken.
    if (reset == 1 || std::fabs(fine - offset) > kFinePhRngReach) {
      offset = WholeUnits(fine, lambda);
      vars->SetCp(sys, Satid, sig, offset);
      // The caller must clear this before passing the same variable again, or the next signal
      // starts a new offset too.
      reset = 1;
    }
    // GetPhPng does not add the offset back, so the phase read differs from the one set by a whole
    // number of cycles.
    fine -= offset;
  }
  PhRngV[k] = fine;
}

void RtcmRawObsSat::SetPhPng(uint8_t sys, int sig, double phase, uint8_t& reset,
                             RtcmObsVars* vars, const WaveLengthFunc& wavelength) {
  double lambda = wavelength ? wavelength(sys, Satid, sig) : 0;
  if (lambda == 0) lambda = MsmWaveLength(sys, sig, Satid);
  SetPhPngEx(sys, sig, phase, reset, vars, lambda);
}

double RtcmRawObsSat::GetPhPng(uint8_t sys, int sig) const {
  const size_t k = detail::SigSlot(sig);
  const double lambda = MsmWaveLength(sys, sig, Satid);
  // The invalid marker is no measurement: answered as none, like the
  // pseudorange's, rather than as millions of cycles.
  if (lambda == 0 || PhRngV[k] == kInvalidFinePhRng) return 0;
  return (PhRngV[k] + RoughRR) / lambda;
}

void RtcmRawObsSat::SetPhRR(uint8_t /*sys*/, int sig, double rate) {
  const size_t k = detail::SigSlot(sig);
  // With RoughPRR 100, a rate of 100.1234 m/s is stored as 1234.
  const double units = rt::RoundHalfAwayFromZero((rate - RoughPRR) / 0.0001);
  // A fine rate the 16-bit field cannot hold (NaN included) is stored as
  // invalid rather than wrapped into a wrong valid-looking value.
  if (std::isnan(units)) {
    PhaRR[k] = kInvalidFinePhRR;
    return;
  }
  // Saturating keeps huge values outside the 16-bit range, so the next test catches them.
  const int64_t fine = rt::FloatToInt64Saturating(units);
  PhaRR[k] = (fine < INT16_MIN || fine > INT16_MAX) ? kInvalidFinePhRR : static_cast<int16_t>(fine);
}

double RtcmRawObsSat::GetPhRR(uint8_t /*sys*/, int sig) const {
  const size_t k = detail::SigSlot(sig);
  if (PhaRR[k] == kInvalidFinePhRR) return 0;
  return RoughPRR + PhaRR[k] * 0.0001;
}

// ---- Signals -------------------------------------------------------------------

void RtcmRawObsSat::WriteObsSign(uint8_t sys, int idx, GnssObsSign& out) const {
  const size_t k = detail::IdxSlot(idx);
  const int sig = idx + 1;
  out.SatId = Satid;
  out.SigId = HasMsmSigTable(sys) ? std::string(MsmSigCode(sys, static_cast<uint8_t>(sig))) : "NN";
  out.NaviSys = sys;
  out.PsRng = GetPsPng(sig);
  out.PhRng = GetPhPng(sys, sig);
  out.LkT = LkTV[k];
  out.HalfAmb = HalfAmb[k];
  out.Cnr = Cnr[k];
}

GnssObsSign RtcmRawObsSat::GetObsSign(uint8_t sys, int idx) const {
  GnssObsSign sign;
  WriteObsSign(sys, idx, sign);
  return sign;
}

bool RtcmRawObsSat::Compare(
    uint8_t sys, const RtcmRawObsSat& other,
    const std::function<bool(const GnssObsSign& mine, const GnssObsSign& other)>& test) const {
  bool result = false;
  // Both are refilled for each slot, so the test must not keep references to them.
  GnssObsSign mine;
  GnssObsSign theirs;
  for (int k = 0; k < kSigSlots; ++k) {
    if (!IsValid(k)) continue;
    WriteObsSign(sys, k, mine);
    // The other record's slot is passed even when absent there; its zero fine value then reads as
    // a pseudorange equal to that record's RoughRR.
    other.WriteObsSign(sys, k, theirs);
    result = test(mine, theirs);
    if (!result) break;
  }
  return result;
}

// ---- Pool ----------------------------------------------------------------------

std::unique_ptr<RtcmRawObsSat> NewRtcmRawObsSat() {
  auto rec = std::make_unique<RtcmRawObsSat>();
  // Records constructed in other ways stay unarmed and do not enter the count.
  rec->live_.Arm(g_live_records);
  return rec;
}

// A record resting in the pool has not been destroyed, so it still counts.
int64_t RtcmRawObsSatCount() { return g_live_records.load(std::memory_order_relaxed); }

std::unique_ptr<RtcmRawObsSat> GetRtcmRawObsSat() { return Pool().Get(); }

void PutRtcmRawObsSat(std::unique_ptr<RtcmRawObsSat> rec) {
  if (!rec) return;
  *rec = RtcmRawObsSat();  // every field; the record stays counted
  Pool().Put(std::move(rec));
}

}  // namespace gnss
