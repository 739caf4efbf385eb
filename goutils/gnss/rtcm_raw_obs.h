// One satellite's observations in the split form of an RTCM 3 MSM message.
//
// RtcmRawObsSat keeps a rough range (a whole multiple of 1/1024 ms of light
// travel) and a rough phase-range rate for the satellite, and for each of 32
// signal slots the fine values relative to them, with the MSM invalid markers.
// Slot k holds MSM signal id k + 1. It converts full measurements
// (pseudorange in metres, carrier phase in cycles, range rate in m/s) into
// that form and back, and dumps itself as text. The whole-cycle phase offsets
// that must survive from one epoch to the next are kept by the caller in an
// RtcmObsVars store. GnssObsSign carries one signal taken out of a record.
//
//   auto sat = gnss::GetRtcmRawObsSat();          // zeroed, from the pool
//   sat->Satid = 5;
//   sat->SetPsPng(2, 20000000.0);
//   sat->SetPhPng(gnss::kSysGPS, 2, 105100000.25, reset, &vars, nullptr);
//   double rho = sat->GetPsPng(2);
//   gnss::PutRtcmRawObsSat(std::move(sat));
//
// Signal ids count from 1 to 32, indexes from 0 to 31. An id or index out of
// range, and an offset store used with a system above 6 or a satellite
// outside 1 to 64, are programming errors that raise a range fault
// (IsValidSignal(0) answers false instead).
//
// Thread safety: a record or an offset store belongs to one thread at a time.
// The pool functions and the live count may be used from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "goutils/gnss/detail/live_count.h"
#include "goutils/utils/bytes_builder.h"

namespace gnss {

inline constexpr double kSpeedOfLight = 299792458.0;  // m/s
// The unit of the rough range: 1/1024 ms of light travel, in metres.
inline constexpr double kRoughRangeUnit = 292.766072265625;
// Invalid markers of the fine fields.
inline constexpr double kInvalidFinePsRng = -16384;
inline constexpr double kInvalidFinePhRng = -2097152;
inline constexpr int16_t kInvalidFinePhRR = -16384;
// The reach of the fine pseudorange and of the fine phase range, in metres.
inline constexpr double kFinePsRngReach = 293;
inline constexpr double kFinePhRngReach = 1171;
// Signal slots of a record.
inline constexpr int kSigSlots = 32;

// Whole-cycle phase offsets in metres, kept from one epoch to the next, by
// system identifier 0..6, satellite 1..64 and signal id 1..32 (all 0 at
// first). The table (about 115 KB) lives on the heap; copies are deep.
struct RtcmObsVars {
  using CpTable = std::array<std::array<std::array<double, kSigSlots>, 64>, 7>;

  RtcmObsVars() : Cp(std::make_unique<CpTable>()) {}
  RtcmObsVars(const RtcmObsVars& other) : Cp(std::make_unique<CpTable>(*other.Cp)) {}
  RtcmObsVars& operator=(const RtcmObsVars& other) {
    *Cp = *other.Cp;
    return *this;
  }

  // One entry; a system above 6, a satellite outside 1..64 or a signal id
  // outside 1..32 raise a range fault.
  double GetCp(uint8_t sys, int sat, int sig) const;
  void SetCp(uint8_t sys, int sat, int sig, double value);

  // Cp[system][satellite - 1][signal id - 1]; never null.
  std::unique_ptr<CpTable> Cp;
};

// One signal of a satellite, taken out of an observation record.
struct GnssObsSign {
  uint8_t NaviSys = 0;
  uint8_t SatId = 0;
  std::string SigId;   // the RINEX code
  double PsRng = 0;    // pseudorange, m
  double PhRng = 0;    // carrier phase, cycles
  uint8_t HalfAmb = 0;
  uint16_t LkT = 0;    // lock time
  double Doppler = 0;
  float Cnr = 0;

  // GetPrnStrCode(SatId, NaviSys).
  std::string PrnId() const;
};

// The wavelength of a signal (system, satellite, signal id) in metres; 0
// when unknown.
using WaveLengthFunc = std::function<double(uint8_t sys, uint8_t sat, int sig)>;

struct RtcmRawObsSat {
  uint8_t Satid = 0;
  uint8_t MsmType = 0;
  double RoughRR = 0;    // rough range, m; 0 until the first pseudorange
  int16_t RoughPRR = 0;  // rough phase-range rate, whole m/s
  uint8_t BitFlag = 0;
  std::array<double, kSigSlots> PsRngV{};   // fine pseudorange, m (-16384 invalid)
  std::array<double, kSigSlots> PhRngV{};   // fine phase range, m (-2097152 invalid)
  std::array<int16_t, kSigSlots> PhaRR{};   // fine phase-range rate, 0.0001 m/s (-16384 invalid)
  std::array<uint16_t, kSigSlots> LkTV{};   // lock time
  std::array<uint8_t, kSigSlots> HalfAmb{};
  std::array<float, kSigSlots> Cnr{};
  std::array<uint8_t, kSigSlots> LLI{};

  // Zeroes Satid, RoughRR, RoughPRR, BitFlag and every slot's PsRngV,
  // PhRngV, PhaRR, LkTV, HalfAmb and Cnr (MsmType and LLI stay).
  void Reset();
  // Zeroes the slot's PsRngV, PhRngV, PhaRR, Cnr, HalfAmb and LkTV (LLI stays).
  void EmptySigValues(int sig);

  // A slot is present when its fine pseudorange, fine phase range or
  // carrier-to-noise ratio is non-zero. IsValidSignal answers false for id 0.
  bool IsValidSignal(int sig) const;
  bool IsValid(int idx) const;
  // The ids of the present slots, ascending.
  std::vector<int> ExtractSigs() const;
  // `mask` with bit 31 - k set for every present slot k (the MSM signal
  // mask, whose most significant bit is signal id 1).
  uint32_t FillSignMask(uint32_t mask) const;

  // Sets the lock time of every present slot.
  void SetLockTV(uint16_t lock);
  void SetSigLockTV(int sig, uint16_t lock);
  void SetSigLLI(int sig, uint8_t lli);
  void SetCnr(int sig, float cnr);

  // Pseudorange in metres. The first non-zero one fixes RoughRR (rounded to
  // its unit); a value of 0 or farther than 293 m from RoughRR stores the
  // invalid marker.
  void SetPsPng(int sig, double range);
  // PsRngV + RoughRR, or 0 for the invalid marker.
  double GetPsPng(int sig) const;

  // Carrier phase in cycles with wavelength `lambda` (m). Lambda 0 or phase 0
  // store the invalid marker (phase 0 also resets the store's entry, so the
  // next valid phase starts a new offset). Otherwise, with a store, the
  // whole-cycle offset is recomputed when `reset` is 1 or the phase has left
  // the 1171 m reach of the fine field around it, and `reset` is then set to
  // 1 (never back to 0). `vars` may be null.
  void SetPhPngEx(uint8_t sys, int sig, double phase, uint8_t& reset, RtcmObsVars* vars,
                  double lambda);
  // SetPhPngEx with the wavelength from `wavelength` when given and non-zero,
  // else c / GetSigFreq(sys, sig, Satid) (0 without a frequency).
  void SetPhPng(uint8_t sys, int sig, double phase, uint8_t& reset, RtcmObsVars* vars,
                const WaveLengthFunc& wavelength);
  // The phase in cycles, (PhRngV + RoughRR) / wavelength; 0 without a
  // frequency, and 0 for the invalid marker.
  double GetPhPng(uint8_t sys, int sig) const;

  // Phase-range rate (Doppler) in m/s, relative to RoughPRR in units of
  // 0.0001 m/s; a rate whose fine value does not fit 16 bits stores the
  // invalid marker. The system is not used; SetDop is SetPhRR.
  void SetPhRR(uint8_t sys, int sig, double rate);
  void SetDop(uint8_t sys, int sig, double rate) { SetPhRR(sys, sig, rate); }
  // RoughPRR + PhaRR x 0.0001, or 0 for the invalid marker.
  double GetPhRR(uint8_t sys, int sig) const;
  double GetDop(uint8_t sys, int sig) const { return GetPhRR(sys, sig); }

  // Fills `out` with slot `idx`: SatId, the code of signal id idx + 1 from
  // the system's MSM table ("NN" for a system without one), NaviSys,
  // pseudorange, phase, lock time, half-cycle flag and carrier-to-noise
  // ratio. Doppler is left as it was.
  void WriteObsSign(uint8_t sys, int idx, GnssObsSign& out) const;
  GnssObsSign GetObsSign(uint8_t sys, int idx) const;
  // For each slot present here, in ascending order, calls test(this slot,
  // the other record's same slot) until one answers false; answers the last
  // answer, false when no slot is present.
  bool Compare(uint8_t sys, const RtcmRawObsSat& other,
               const std::function<bool(const GnssObsSign& mine, const GnssObsSign& other)>& test)
      const;

  // Text dumps, one line each ending in "\n"; system 0 appends nothing.
  // Print: satellite text, RoughR, and per present slot its code (GPS codes
  // for GPS and SBAS, "NNN" for a system without a table), pseudorange,
  // phase, lock time, half-cycle flag and carrier-to-noise ratio.
  void Print(uint8_t sys, utils::BytesBuilder& out) const;
  // As Print with the raw fine ranges in place of the full ones.
  void PrintRaw(uint8_t sys, utils::BytesBuilder& out) const;
  // Full and raw values side by side, with the phase-range rates.
  void PrintWithRaw(uint8_t sys, utils::BytesBuilder& out) const;

 private:
  friend std::unique_ptr<RtcmRawObsSat> NewRtcmRawObsSat();
  detail::LiveCount live_;  // counts the records NewRtcmRawObsSat makes
};

// A new zeroed record, counted among the live records until destroyed.
std::unique_ptr<RtcmRawObsSat> NewRtcmRawObsSat();
// Records made by NewRtcmRawObsSat and not yet destroyed.
int64_t RtcmRawObsSatCount();

// The pool: a zeroed record (a new counted one when the pool is empty), and
// giving one back (zeroed there; null is ignored).
std::unique_ptr<RtcmRawObsSat> GetRtcmRawObsSat();
void PutRtcmRawObsSat(std::unique_ptr<RtcmRawObsSat> rec);

}  // namespace gnss
