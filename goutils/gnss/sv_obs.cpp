/*
 * Keeps one satellite's observations as parallel arrays and converts their slots to and from
 * single GnssSVSignal objects. Signal number n lives in slot n - 1, and the visiting, searching
 * and text functions skip slots that have neither a pseudorange nor a phase. Codes are not stored
 * in the record but looked up from the system and signal number when needed. Records can also come
 * from a shared pool: GetGnssSVObs hands one out, and PutGnssSVObs clears it and takes it back.
 */
#include "goutils/gnss/sv_obs.h"

#include <utility>

#include "dedure/free_list.h"
#include "goutils/gnss/detail/slots.h"
#include "goutils/gnss/rinex.h"
#include "goutils/gnss/signals.h"
#include "goutils/gnss/systems.h"
#include "rt/fmt.h"

namespace gnss {

namespace {

// Records made by NewGnssSVObs and alive.
std::atomic<int64_t> g_live_records{0};

dedure::FreeList<GnssSVObs>& Pool() {
  // Allocated on first use and never deleted, so the pool still exists while other static objects
  // are destroyed at exit. C++ guarantees that only one thread runs this initialisation.
  static auto* pool = new dedure::FreeList<GnssSVObs>(NewGnssSVObs);
  return *pool;
}

}  // namespace

// ---- GnssSVSignal --------------------------------------------------------------

void GnssSVSignal::Reset() {
  // NaviSys, LkT and HalfAmb keep their values. The code has to go because it is a cached lookup
  // that depends on SigId.
  SigCode.clear();
  PsV = 0;
  PhV = 0;
  Doppler = 0;
  Cnr = 0;
  SatId = 0;
  SigId = 0;
  LLI = 0;
}

// Bit 0 is loss of lock and bit 1 the half-cycle ambiguity, so both together give 3. Only the
// value 1 counts as set in either field.
int GnssSVSignal::GetRnxLLI() const { return (LLI == 1 ? 1 : 0) + (HalfAmb == 1 ? 2 : 0); }

std::string GnssSVSignal::GetRnxLLIStr() const {
  const int lli = GetRnxLLI();
  // 0 becomes a blank, so the text is one character wide for each value from 0 to 3.
  return lli == 0 ? " " : std::to_string(lli);
}

const std::string& GnssSVSignal::GetSignalCode() {
  // The lookup result is cached, so whoever changes NaviSys or SigId must clear SigCode as well,
  // or the old code is returned. A number without a code stays empty and is looked up again on the
  // next call.
  if (SigCode.empty()) SigCode = GnssSvSigId2Code(NaviSys, SigId);
  return SigCode;
}

std::string GnssSVSignal::GetPrnCode() const { return GetGnssSvPrnCode(NaviSys, SatId); }

// ---- GnssSVObs -----------------------------------------------------------------

namespace {

// Fills the fields RangeSignal gives from slot k.
void FillSignal(const GnssSVObs& obs, size_t k, GnssSVSignal& sig) {
  sig.NaviSys = obs.NaviSys;
  sig.SatId = obs.Satid;
  sig.SigId = static_cast<uint8_t>(k + 1);
  sig.PsV = obs.PsRngV[k];
  sig.PhV = obs.PhRngV[k];
  sig.Doppler = obs.Doppler[k];
  sig.Cnr = obs.Cnr[k];
  sig.LkT = obs.LkT[k];
}

// A new signal of slot k with every value, flags included.
GnssSVSignal CopySignal(const GnssSVObs& obs, size_t k) {
  GnssSVSignal sig;
  FillSignal(obs, k, sig);
  sig.LLI = obs.LLI[k];
  sig.HalfAmb = obs.HalfAmb[k];
  return sig;
}

// Doppler, Cnr or lock time alone do not make a slot valid.
bool SlotValid(const GnssSVObs& obs, size_t k) { return obs.PsRngV[k] != 0 || obs.PhRngV[k] != 0; }

}  // namespace

bool GnssSVObs::IsValid() const {
  for (size_t k = 0; k < PsRngV.size(); ++k) {
    if (SlotValid(*this, k)) return true;
  }
  return false;
}

bool GnssSVObs::IsSignalValidIdx(int idx) const { return SlotValid(*this, detail::IdxSlot(idx)); }

void GnssSVObs::RangeSignal(const std::function<bool(GnssSVSignal& sig)>& visit) const {
  // One object is reused for all slots, so a visitor that wants to keep a signal has to copy it.
  GnssSVSignal sig;
  for (size_t k = 0; k < PsRngV.size(); ++k) {
    if (!SlotValid(*this, k)) continue;
    // Drops the code cached for the previous slot, which GetSignalCode would otherwise return for
    // this one.
    sig.SigCode.clear();
    FillSignal(*this, k, sig);
    // Visitors get both flags as 0 whatever the record holds; RangeSignalCopy passes on the stored
    // ones.
    sig.LLI = 0;
    sig.HalfAmb = 0;
    if (!visit(sig)) return;
  }
}

void GnssSVObs::RangeSignalCopy(const std::function<bool(GnssSVSignal sig)>& visit) const {
  for (size_t k = 0; k < PsRngV.size(); ++k) {
    if (!SlotValid(*this, k)) continue;
    if (!visit(CopySignal(*this, k))) return;
  }
}

std::optional<GnssSVSignal> GnssSVObs::GetSingal(const std::string& code) const {
  for (size_t k = 0; k < PsRngV.size(); ++k) {
    if (!SlotValid(*this, k)) continue;
    // Works on a copy because GetSignalCode writes to its object. The first match in slot order
    // wins and is returned with its code filled in.
    GnssSVSignal sig = CopySignal(*this, k);
    if (sig.GetSignalCode() == code) return sig;
  }
  return std::nullopt;
}

void GnssSVObs::GetSignalBySigID(int sig, GnssSVSignal& out) const {
  // Outside 1 to 32, out is left unchanged. Inside, it is filled even if the slot is not valid,
  // and its SigCode and HalfAmb stay as they were.
  if (sig < 1 || sig > 32) return;
  const size_t k = static_cast<size_t>(sig - 1);
  FillSignal(*this, k, out);
  out.LLI = LLI[k];
}

void GnssSVObs::SetSignal(const GnssSVSignal& sig) {
  // The slot depends on SigId alone; NaviSys and SatId of the signal are neither compared with the
  // record's nor copied.
  const size_t k = detail::SigSlot(sig.SigId);
  PsRngV[k] = sig.PsV;
  PhRngV[k] = sig.PhV;
  Doppler[k] = sig.Doppler;
  Cnr[k] = sig.Cnr;
  LkT[k] = sig.LkT;
  LLI[k] = sig.LLI;
  HalfAmb[k] = sig.HalfAmb;
}

void GnssSVObs::CopyFrom(const GnssSVObs& other) {
  // Copies the data fields one by one and leaves live_ out, so a new data field needs its own line
  // here.
  NaviSys = other.NaviSys;
  Satid = other.Satid;
  RoughR = other.RoughR;
  PsRngV = other.PsRngV;
  PhRngV = other.PhRngV;
  Doppler = other.Doppler;
  LkT = other.LkT;
  HalfAmb = other.HalfAmb;
  Cnr = other.Cnr;
  LLI = other.LLI;
}

void GnssSVObs::CopySig(int from, int to) {
  const size_t f = detail::SigSlot(from);
  const size_t t = detail::SigSlot(to);
  PsRngV[t] = PsRngV[f];
  PhRngV[t] = PhRngV[f];
  Doppler[t] = Doppler[f];
  LkT[t] = LkT[f];
  HalfAmb[t] = HalfAmb[f];
  Cnr[t] = Cnr[f];
  LLI[t] = LLI[f];
}

void GnssSVObs::EmptySig(int sig) {
  const size_t k = detail::SigSlot(sig);
  PsRngV[k] = 0;
  PhRngV[k] = 0;
  Doppler[k] = 0;
  LkT[k] = 0;
  HalfAmb[k] = 0;
  Cnr[k] = 0;
  LLI[k] = 0;
}

std::string GnssSVObs::GetPrnCode() const { return GetGnssSvPrnCode(NaviSys, Satid); }

void GnssSVObs::Write(utils::BytesBuilder& out) const {
  // Without a valid slot nothing is written, not even the satellite code or the line end.
  if (!IsValid()) return;
  out.AppendStr(GetGnssSvPrnCode(NaviSys, Satid));
  out.AppendStr(" ");
  for (size_t k = 0; k < PsRngV.size(); ++k) {
    if (!SlotValid(*this, k)) continue;
    const int sig = static_cast<int>(k) + 1;
    out.AppendStr(GnssSvSigId2Code(NaviSys, static_cast<uint8_t>(sig)));
    // Prints at least two digits, so signal 7 appears as [07].
    out.Appendf("[%.2d] ", sig);
    out.AppendStr(RinexFormatFloat(PsRngV[k]));
    out.AppendStr(RinexFormatFloat(PhRngV[k]));
    out.AppendStr(RinexFormatFloat(Doppler[k]));
    out.AppendStr(RinexFormatFloat(Cnr[k]));
    out.AppendStrPrefixForWidth(rt::Sprintf(" %d  ", static_cast<int>(LockTime2Indicator(LkT[k]))),
                                5, " ");
    out.AppendStrPrefixForWidth(rt::Sprintf(" %d  ", static_cast<int>(HalfAmb[k])), 5, " ");
  }
  out.AppendStr("\r\n");
}

// ---- Pool ----------------------------------------------------------------------

std::unique_ptr<GnssSVObs> NewGnssSVObs() {
  auto rec = std::make_unique<GnssSVObs>();
  // Ties the record to the live counter. A GnssSVObs constructed directly skips this step.
  rec->live_.Arm(g_live_records);
  return rec;
}

// Relaxed order is enough because the number is only a reading and guards no other data.
int64_t GnssSVObsCount() { return g_live_records.load(std::memory_order_relaxed); }

std::unique_ptr<GnssSVObs> GetGnssSVObs() { return Pool().Get(); }

void PutGnssSVObs(std::unique_ptr<GnssSVObs> rec) {
  if (!rec) return;
  *rec = GnssSVObs();  // every field; the record stays counted
  // Has to follow the clearing above, because another thread may take the record as soon as it is
  // in the pool.
  Pool().Put(std::move(rec));
}

}  // namespace gnss
