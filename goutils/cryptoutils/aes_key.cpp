/*
 * A key text is brought to 16, 24 or 32 bytes by its length alone, with part of a filler in front
 * when it is short. The fillers sit in one process-wide store behind a mutex; setting them checks
 * all three first, and key making works on a copy taken under the lock. The same text therefore
 * gives a different key once the filler for its size has changed.
 */
#include "goutils/cryptoutils/aes_key.h"

#include <algorithm>
#include <mutex>

#include "rt/fmt.h"

namespace cryptoutils {
namespace {

// Built-in padding texts of 18, 24 and 37 printable characters. They are not
// key material: anyone deriving keys with this package may know them.
constexpr std::string_view kDefaultFill16 = "pad16-0123456789AB";
constexpr std::string_view kDefaultFill24 = "pad24-0123456789ABCDEFGH";
constexpr std::string_view kDefaultFill32 = "pad32-0123456789ABCDEFGHIJKLMNOPQRSTU";
static_assert(kDefaultFill16.size() == 18 && kDefaultFill24.size() == 24 &&
              kDefaultFill32.size() == 37);

// How much of each filler a key can take.
constexpr size_t kUsed16 = 16;
// The shortest text padded to 24 bytes has 16, so at most 24 - 16 = 8 characters are taken; for 32
// bytes it is 32 - 24 = 8.
constexpr size_t kUsed24 = 8;
constexpr size_t kUsed32 = 8;

struct FillerStore {
  std::mutex mu;
  AESKeyFillers fillers;  // guarded by mu
};

// The store is made on first use and never destroyed, so code running during static destruction
// can still reach it.
FillerStore& Store() {
  static FillerStore* store = [] {
    auto* s = new FillerStore;
    s->fillers = DefaultAESKeyFillers();
    return s;
  }();
  return *store;
}

rt::Error CheckFiller(std::string_view name, std::string_view filler, size_t used) {
  if (filler.size() < used) {
    return rt::Errorf("%s: filler needs at least %d characters, got %d", std::string(name),
                      static_cast<int>(used), static_cast<int>(filler.size()));
  }
  // Bytes from 0x80 up fail whether char is signed or not: they are either negative or above 0x7e.
  const bool printable =
      std::all_of(filler.begin(), filler.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
  if (!printable) return rt::Errorf("%s: filler must be printable ASCII", std::string(name));
  return {};
}

}  // namespace

AESKeyFillers DefaultAESKeyFillers() {
  return {std::string(kDefaultFill16), std::string(kDefaultFill24), std::string(kDefaultFill32)};
}

AESKeyFillers GetAESKeyFillers() {
  FillerStore& s = Store();
  std::lock_guard lock(s.mu);
  return s.fillers;
}

rt::Error SetAESKeyFillers(const AESKeyFillers& fillers) {
  if (auto err = CheckFiller("fill16", fillers.fill16, kUsed16)) return err;
  if (auto err = CheckFiller("fill24", fillers.fill24, kUsed24)) return err;
  if (auto err = CheckFiller("fill32", fillers.fill32, kUsed32)) return err;
  // All checks are done by now, so the three fillers change together or not at all.
  FillerStore& s = Store();
  std::lock_guard lock(s.mu);
  s.fillers = fillers;
  return {};
}

std::string AddPrefixForWidth(std::string_view text, int width, std::string_view filler) {
  // The sign is tested before the cast, since a negative width would turn into a huge size_t.
  if (width <= 0 || static_cast<size_t>(width) <= text.size()) return std::string(text);
  // With an empty filler the loop below would append nothing and never end.
  if (filler.empty()) filler = " ";
  // For "ab", width 7 and filler "xyz" the gap is 5: one whole "xyz", then "xy", giving "xyzxyab".
  const size_t gap = static_cast<size_t>(width) - text.size();
  std::string out;
  out.reserve(static_cast<size_t>(width));
  while (out.size() < gap) out.append(filler.substr(0, gap - out.size()));
  out.append(text);
  return out;
}

std::string MakeAESCBCKey(std::string_view key_text) {
  const size_t n = key_text.size();
  if (n >= 32) return std::string(key_text.substr(0, 32));
  const AESKeyFillers f = GetAESKeyFillers();
  if (n < 16) return AddPrefixForWidth(key_text, 16, f.fill16);
  if (n < 24) return AddPrefixForWidth(key_text, 24, f.fill24);
  return AddPrefixForWidth(key_text, 32, f.fill32);
}

}  // namespace cryptoutils
