/*
 * Answers which two-character RINEX code and which carrier frequency belong to a signal number of
 * a navigation system. Codes come from arrays filled at compile time from short lists of pairs,
 * one set for the RTCM MSM ids and one for the package's own numbering. Frequencies come from
 * lists of id ranges, except for GLONASS, where they are computed from the satellite's channel.
 * Code and frequency lookups do not consult each other, so an id may have one without the other.
 * Unknown input gives an empty code or 0, not an error.
 */
#include "goutils/gnss/signals.h"

#include <array>

namespace gnss {
namespace {

// A table from signal number to code; index 0 is never assigned.
using CodeTable = std::array<std::string_view, 33>;

// Builds a table from (number, code) pairs.
struct Entry {
  // Must lie within 0 to 32, the index range of CodeTable. The tables are constexpr, so a number
  // outside it stops the build instead of writing past the array.
  int n;
  std::string_view code;
};
template <size_t N>
constexpr CodeTable MakeTable(const Entry (&entries)[N]) {
  // Starts with 33 empty codes, so numbers the list skips read as unassigned. If a number were
  // listed twice, the later pair would win.
  CodeTable t{};
  for (const Entry& e : entries) t[static_cast<size_t>(e.n)] = e.code;
  return t;
}

// The bound check is needed because n can be as high as 255. A nonempty result points at a string
// literal, so it stays valid for the whole run.
std::string_view Lookup(const CodeTable& t, uint8_t n) { return n < t.size() ? t[n] : ""; }

// ---- MSM signal ids --------------------------------------------------------

constexpr Entry kMsmGpsEntries[] = {
    {2, "1C"},  {3, "1P"},  {4, "1W"},  {8, "2C"},  {9, "2P"},  {10, "2W"}, {15, "2S"}, {16, "2L"},
    {17, "2X"}, {22, "5I"}, {23, "5Q"}, {24, "5X"}, {30, "1S"}, {31, "1L"}, {32, "1X"},
};
constexpr Entry kMsmGloEntries[] = {{2, "1C"}, {3, "1P"}, {8, "2C"}, {9, "2P"}};
constexpr Entry kMsmGalEntries[] = {
    {2, "1C"},  {3, "1A"},  {4, "1B"},  {5, "1X"},  {6, "1Z"},  {8, "6C"},  {9, "6A"},
    {10, "6B"}, {11, "6X"}, {12, "6Z"}, {14, "7I"}, {15, "7Q"}, {16, "7X"}, {18, "8I"},
    {19, "8Q"}, {20, "8X"}, {22, "5I"}, {23, "5Q"}, {24, "5X"},
};
constexpr Entry kMsmQzsEntries[] = {
    {2, "1C"},  {9, "6S"},  {10, "6L"}, {11, "6X"}, {15, "2S"}, {16, "2L"}, {17, "2X"},
    {22, "5I"}, {23, "5Q"}, {24, "5X"}, {30, "1S"}, {31, "1L"}, {32, "1X"},
};
constexpr Entry kMsmSbsEntries[] = {{2, "1C"}, {22, "5I"}, {23, "5Q"}, {24, "5X"}};
// Several codes appear twice, such as "1D" for ids 5 and 30 or "5X" for 19 and 24, so a code
// cannot be turned back into a single id.
constexpr Entry kMsmBdsEntries[] = {
    {2, "2I"},  {3, "2Q"},  {4, "2X"},  {5, "1D"},  {6, "1P"},  {7, "1X"},  {8, "6I"},
    {9, "6Q"},  {10, "6X"}, {14, "7I"}, {15, "7Q"}, {16, "7X"}, {17, "5D"}, {18, "5P"},
    {19, "5X"}, {20, "7D"}, {21, "7P"}, {22, "5D"}, {23, "5P"}, {24, "5X"}, {25, "7D"},
    {26, "8D"}, {27, "8P"}, {28, "8X"}, {30, "1D"}, {31, "1P"}, {32, "1X"},
};

constexpr CodeTable kMsmGps = MakeTable(kMsmGpsEntries);
constexpr CodeTable kMsmGlo = MakeTable(kMsmGloEntries);
constexpr CodeTable kMsmGal = MakeTable(kMsmGalEntries);
constexpr CodeTable kMsmQzs = MakeTable(kMsmQzsEntries);
constexpr CodeTable kMsmSbs = MakeTable(kMsmSbsEntries);
constexpr CodeTable kMsmBds = MakeTable(kMsmBdsEntries);

// Null stands for a system without a table. HasMsmSigTable reports that case, which an empty code
// from MsmSigCode cannot tell apart from an unassigned id.
const CodeTable* MsmTable(uint8_t sys) {
  switch (sys) {
    case kSysGPS:
      return &kMsmGps;
    case kSysGLO:
      return &kMsmGlo;
    case kSysGAL:
      return &kMsmGal;
    case kSysQZS:
      return &kMsmQzs;
    case kSysSBS:
      return &kMsmSbs;
    case kSysBDS:
      return &kMsmBds;
    default:
      return nullptr;
  }
}

// ---- Own signal numbering --------------------------------------------------

constexpr Entry kSvGpsEntries[] = {
    {1, "1C"},  {2, "1S"},  {3, "1L"},  {4, "1X"},  {5, "1P"},  {6, "1W"},  {7, "1Y"},
    {8, "1M"},  {9, "1N"},  {11, "2C"}, {12, "2W"}, {13, "2L"}, {14, "2X"}, {15, "2P"},
    {16, "2S"}, {17, "2Y"}, {18, "2M"}, {19, "2N"}, {21, "5I"}, {22, "5Q"}, {23, "5X"},
};
constexpr Entry kSvBdsEntries[] = {
    {1, "2I"},  {2, "2Q"},  {3, "2X"},  {4, "6I"},  {5, "6Q"},  {6, "6X"},  {7, "7I"},
    {8, "7Q"},  {9, "7X"},  {10, "5D"}, {11, "5P"}, {12, "5X"}, {13, "7D"}, {14, "7P"},
    {15, "7Z"}, {16, "8D"}, {17, "8P"}, {18, "8X"}, {19, "6D"}, {20, "6P"}, {21, "6Z"},
    {26, "1S"}, {27, "1L"}, {28, "1Z"}, {29, "1D"}, {30, "1P"}, {31, "1X"},
};
constexpr Entry kSvGalEntries[] = {
    {1, "1A"},  {2, "1B"},  {3, "1C"},  {4, "1X"},  {5, "1Z"},  {6, "5I"},  {7, "5Q"},
    {8, "5X"},  {9, "7I"},  {10, "7Q"}, {11, "7X"}, {12, "8I"}, {13, "8Q"}, {14, "8X"},
    {21, "6A"}, {22, "6B"}, {23, "6C"}, {24, "6X"}, {25, "6Z"},
};
constexpr Entry kSvQzsEntries[] = {
    {1, "1C"},  {2, "1E"},  {3, "1S"},  {4, "1L"},  {5, "1X"},  {6, "1Z"},  {7, "1B"},
    {12, "2S"}, {13, "2L"}, {14, "2X"}, {21, "5I"}, {22, "5Q"}, {23, "5X"}, {24, "5D"},
    {25, "5P"}, {26, "5Z"}, {27, "6D"}, {28, "6P"}, {29, "6X"}, {30, "6E"}, {31, "6Z"},
};
constexpr Entry kSvGloEntries[] = {
    {1, "1C"},  {2, "1P"},  {3, "4A"},  {4, "4B"},  {5, "4X"},  {11, "2C"}, {12, "2P"},
    {13, "6A"}, {14, "6B"}, {15, "6X"}, {21, "3I"}, {22, "3Q"}, {23, "3X"},
};
constexpr Entry kSvSbsEntries[] = {{1, "1C"}, {21, "5I"}, {22, "5Q"}, {23, "5X"}};
constexpr Entry kSv7Entries[] = {{1, "1I"}, {2, "1Q"}, {4, "5I"}, {5, "5Q"}};

// The same number means different signals in the two numberings: GPS 2 is "1S" here and "1C" in
// kMsmGps. Mixing them up gives a plausible but different code.
constexpr CodeTable kSvGps = MakeTable(kSvGpsEntries);
constexpr CodeTable kSvBds = MakeTable(kSvBdsEntries);
constexpr CodeTable kSvGal = MakeTable(kSvGalEntries);
constexpr CodeTable kSvQzs = MakeTable(kSvQzsEntries);
constexpr CodeTable kSvGlo = MakeTable(kSvGloEntries);
constexpr CodeTable kSvSbs = MakeTable(kSvSbsEntries);
// System 7 has a table in this numbering only; MsmTable has no case for it.
constexpr CodeTable kSv7 = MakeTable(kSv7Entries);

// ---- Frequencies -----------------------------------------------------------

// A band of MSM signal ids and its carrier in Hz.
struct Band {
  // Both ends are included, so a band of a single id has lo equal to hi, as in {25, 25}.
  int lo, hi;
  double hz;
};

// Systems share these constants, for instance kL1 in the GPS, BeiDou, Galileo and QZSS bands, so
// changing one moves every signal that uses it.
constexpr double kL1 = 1575420000.0;
constexpr double kL2 = 1227600000.0;
constexpr double kL5 = 1176450000.0;
constexpr double kB1I = 1561098000.0;
constexpr double kB3 = 1268520000.0;
constexpr double kB2b = 1207140000.0;
constexpr double kE6 = 1278750000.0;
constexpr double kE5 = 1191795000.0;

// Tried in order; the first band holding the id wins.
constexpr Band kGpsBands[] = {
    {2, 4, kL1}, {8, 10, kL2}, {15, 17, kL2}, {22, 24, kL5}, {30, 32, kL1}};
// The ranges are not sorted by id, but no two of them overlap, so the order does not affect the
// result. It would start to matter if an overlapping range were added.
constexpr Band kBdsBands[] = {{2, 4, kB1I},  {8, 10, kB3},   {14, 16, kB2b},
                              {22, 24, kL5}, {25, 25, kB2b}, {30, 32, kL1},
                              {17, 19, kL5}, {26, 29, kL1},  {7, 7, kL1}};
constexpr Band kGalBands[] = {
    {2, 6, kL1}, {8, 12, kE6}, {14, 16, kB2b}, {18, 20, kE5}, {22, 24, kL5}};
constexpr Band kQzsBands[] = {
    {2, 4, kL1}, {9, 11, kE6}, {15, 17, kL2}, {22, 24, kL5}, {30, 32, kL1}};

template <size_t N>
double FromBands(const Band (&bands)[N], int id) {
  for (const Band& b : bands) {
    if (id >= b.lo && id <= b.hi) return b.hz;
  }
  // 0 marks an id without a frequency, so a caller that derives a wavelength has to test for it
  // before dividing.
  return 0;
}

// Frequency channel k of each GLONASS slot, slot 1 first.
constexpr int kGloChannels[24] = {1,  -4, 5, 6,  1, -4, 5, 6, -2, -7, 0, -1,
                                  -2, -7, 0, -1, 4, -3, 3, 2, 4,  -3, 3, 2};

}  // namespace

bool HasMsmSigTable(uint8_t sys) { return MsmTable(sys) != nullptr; }

std::string_view MsmSigCode(uint8_t sys, uint8_t sig_id) {
  const CodeTable* t = MsmTable(sys);
  return t ? Lookup(*t, sig_id) : "";
}

int GloFreqChannel(uint8_t slot) {
  // Channel 0 is also a real value, for slots 11 and 15, so the result alone cannot tell a bad
  // slot from a good one.
  if (slot < 1 || slot > 24) return 0;
  return kGloChannels[slot - 1];
}

double GetSigFreq(uint8_t sys, uint8_t sig_id, uint8_t sat) {
  const int id = sig_id;
  switch (sys) {
    case kSysGPS:
    // SBAS goes through the GPS bands, which cover more ids than its code table: id 8 gives
    // 1227.60 MHz but has no code.
    case kSysSBS:
      return FromBands(kGpsBands, id);
    case kSysBDS:
      return FromBands(kBdsBands, id);
    case kSysGAL:
      return FromBands(kGalBands, id);
    case kSysQZS:
      return FromBands(kQzsBands, id);
    case kSysGLO: {
      // Checked here too, since GloFreqChannel would return 0 for a bad slot and the sum would be
      // a believable 1602 MHz.
      if (sat < 1 || sat > 24) return 0;
      const double k = GloFreqChannel(sat);
      // Slot 2 has channel -4, so this gives 1602000000 - 4 x 562500 = 1599750000 Hz.
      if (id == 2 || id == 3) return 1602000000.0 + 562500.0 * k;
      // For the same slot 2: 1246000000 - 4 x 437500 = 1244250000 Hz.
      if (id == 8 || id == 9) return 1246000000.0 + 437500.0 * k;
      return 0;
    }
    default:
      return 0;
  }
}

// Each of these four reads one fixed table. GnssSvSigId2Code calls them for their systems and
// reads the GLONASS, SBAS and system 7 tables directly.
std::string_view GnssSvGpsSigId2Code(uint8_t sig) { return Lookup(kSvGps, sig); }
std::string_view GnssSvBDSSigId2Code(uint8_t sig) { return Lookup(kSvBds, sig); }
std::string_view GnssSvGalSigId2Code(uint8_t sig) { return Lookup(kSvGal, sig); }
std::string_view GnssSvQzssSigId2Code(uint8_t sig) { return Lookup(kSvQzs, sig); }

std::string_view GnssSvSigId2Code(uint8_t sys, uint8_t sig) {
  switch (sys) {
    case kSysBDS:
      return GnssSvBDSSigId2Code(sig);
    case kSysGPS:
      return GnssSvGpsSigId2Code(sig);
    case kSysGAL:
      return GnssSvGalSigId2Code(sig);
    case kSysQZS:
      return GnssSvQzssSigId2Code(sig);
    case kSysGLO:
      return Lookup(kSvGlo, sig);
    case kSysSBS:
      return Lookup(kSvSbs, sig);
    case kSys7:
      return Lookup(kSv7, sig);
    default:
      return "";
  }
}

}  // namespace gnss
