// Station names in the monitors' messages ("base", "rove"): read and
// checked where a message enters, so a malformed one stores nothing.
//
//   cors_tool::StationName b = cors_tool::ReadStationName(element, "base");
//   if (!b.fault.empty()) { if (refused.Refuse()) warn(cors_tool::RefusedNameWarning(b)); return; }
//   if (int64_t n = refused.Accept()) log(cors_tool::RefusedNamesEnd(n));
//
// Thread safety: ReadStationName is a pure function; RefusedNames may be
// used from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "MyProj/wrapper/super_value.h"

namespace cors_tool {

// Longest station name taken: the station columns (fbaseid, fbase, frove)
// are VARCHAR(64).
inline constexpr size_t kMaxStationNameBytes = 64;

struct StationName {
  std::string key;    // the member read
  std::string name;   // empty when missing or null (as a text empty)
  std::string fault;  // why the name is refused; empty when taken
};

// The member as a station name: a text, or a number as its text (engines
// may publish numeric identifiers), of at most kMaxStationNameBytes bytes.
// An object or an array, or a longer text, is refused (fault set, name
// empty).
StationName ReadStationName(const wrapper::SuperValue& doc, std::string_view key);

// A run of refused names (an episode): it starts with the first refusal
// and ends with the next name taken.
class RefusedNames {
 public:
  // Counts a refusal; true when it starts an episode (its warning is due).
  bool Refuse() { return refused_.fetch_add(1, std::memory_order_relaxed) == 0; }
  // A name taken: the refusals of the episode it ends, 0 when none was under
  // way.
  int64_t Accept() {
    if (refused_.load(std::memory_order_relaxed) == 0) return 0;
    return refused_.exchange(0, std::memory_order_relaxed);
  }

 private:
  std::atomic<int64_t> refused_{0};
};

// The warning of an episode's first refusal, and the line at its end.
std::string RefusedNameWarning(const StationName& refused);
std::string RefusedNamesEnd(int64_t refused);

}  // namespace cors_tool
