// One satellite's full observations in the package's own signal numbering.
//
// GnssSVObs keeps, in 32 slots (slot k holds signal number k + 1, codes from
// GnssSvSigId2Code), pseudorange, carrier phase, Doppler, carrier-to-noise
// ratio, lock time, loss-of-lock and half-cycle flags, as given: nothing here
// converts units. A slot is valid when its pseudorange or its phase is
// non-zero. GnssSVSignal carries one signal taken out of a record; Write
// appends the record as one text line.
//
//   auto obs = gnss::GetGnssSVObs();              // zeroed, from the pool
//   obs->NaviSys = gnss::kSysGPS;  obs->Satid = 5;  obs->PsRngV[0] = 2.1e7;
//   obs->RangeSignal([](gnss::GnssSVSignal& s) { use(s.GetSignalCode()); return true; });
//   gnss::PutGnssSVObs(std::move(obs));
//
// Signal numbers count from 1 to 32 and indexes from 0 to 31; others raise a
// range fault (GetSignalBySigID ignores them instead).
//
// Thread safety: a record belongs to one thread at a time. The pool functions
// and the live count may be used from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "goutils/gnss/detail/live_count.h"
#include "goutils/utils/bytes_builder.h"

namespace gnss {

struct GnssSVSignal {
  uint8_t NaviSys = 0;
  uint16_t SatId = 0;
  uint8_t SigId = 0;    // signal number
  std::string SigCode;  // the RINEX code, once looked up
  double PsV = 0;
  double PhV = 0;
  double Doppler = 0;
  float Cnr = 0;
  int64_t LkT = 0;
  uint8_t LLI = 0;
  uint8_t HalfAmb = 0;

  // Clears SigCode, PsV, PhV, Doppler, Cnr, SatId, SigId and LLI (NaviSys,
  // LkT and HalfAmb stay).
  void Reset();
  // Both pseudorange and phase are non-zero.
  bool IsValid() const { return PsV != 0 && PhV != 0; }
  // The RINEX loss-of-lock indicator: 1 when LLI is 1, plus 2 when HalfAmb is 1.
  int GetRnxLLI() const;
  // One blank for indicator 0, else its digit.
  std::string GetRnxLLIStr() const;
  // SigCode when set; else GnssSvSigId2Code(NaviSys, SigId), kept in SigCode
  // when not empty.
  const std::string& GetSignalCode();
  // GetGnssSvPrnCode(NaviSys, SatId).
  std::string GetPrnCode() const;
};

struct GnssSVObs {
  uint8_t NaviSys = 0;
  uint16_t Satid = 0;
  double RoughR = 0;
  int16_t RoughPRR = 0;
  std::array<double, 32> PsRngV{};   // pseudorange
  std::array<double, 32> PhRngV{};   // carrier phase
  std::array<double, 32> Doppler{};
  std::array<int64_t, 32> LkT{};     // lock time, ms
  std::array<uint8_t, 32> HalfAmb{};
  std::array<float, 32> Cnr{};
  std::array<uint8_t, 32> LLI{};

  // Any slot valid.
  bool IsValid() const;
  bool IsSignalValidIdx(int idx) const;

  // For each valid slot, ascending, fills one reused signal (system,
  // satellite, number, PsV, PhV, Doppler, Cnr, LkT; code cleared, LLI and
  // HalfAmb 0) and calls `visit` until it answers false. The signal is valid
  // only during the call.
  void RangeSignal(const std::function<bool(GnssSVSignal& sig)>& visit) const;
  // The same with a new signal per slot that also carries LLI and HalfAmb
  // (the visitor may keep it).
  void RangeSignalCopy(const std::function<bool(GnssSVSignal sig)>& visit) const;
  // The signal of the first valid slot whose code is `code` (filled as
  // RangeSignalCopy fills it), or none.
  std::optional<GnssSVSignal> GetSingal(const std::string& code) const;
  // For numbers 1..32 fills system, satellite, number, PsV, PhV, Doppler,
  // Cnr, LLI and LkT of `out` from the slot (its HalfAmb and SigCode are
  // left as they are); other numbers change nothing.
  void GetSignalBySigID(int sig, GnssSVSignal& out) const;
  // Copies PsV, PhV, Doppler, Cnr, LkT, LLI and HalfAmb into the slot of the
  // signal's number.
  void SetSignal(const GnssSVSignal& sig);

  // Copies NaviSys, Satid, RoughR and every slot (RoughPRR stays).
  void CopyFrom(const GnssSVObs& other);
  // Copies every value of slot `from` into slot `to` (signal numbers).
  void CopySig(int from, int to);
  // Zeroes the slot of the signal number.
  void EmptySig(int sig);

  // GetGnssSvPrnCode(NaviSys, Satid).
  std::string GetPrnCode() const;
  // Appends the record's line, nothing when no slot is valid: satellite
  // text and a blank, then per valid slot its code, "[NN] ", the RINEX
  // fields of pseudorange, phase, Doppler and carrier-to-noise ratio, the
  // lock-time indicator and the half-cycle flag in 5 characters each; then
  // "\r\n".
  void Write(utils::BytesBuilder& out) const;

 private:
  friend std::unique_ptr<GnssSVObs> NewGnssSVObs();
  detail::LiveCount live_;  // counts the records NewGnssSVObs makes
};

// A new zeroed record (the pool's maker), counted among the live
// records until destroyed.
std::unique_ptr<GnssSVObs> NewGnssSVObs();
// Records made by NewGnssSVObs and not yet destroyed.
int64_t GnssSVObsCount();

// The pool: a zeroed record (a new counted one when the pool is empty), and
// giving one back (zeroed there; null is ignored).
std::unique_ptr<GnssSVObs> GetGnssSVObs();
void PutGnssSVObs(std::unique_ptr<GnssSVObs> rec);

}  // namespace gnss
