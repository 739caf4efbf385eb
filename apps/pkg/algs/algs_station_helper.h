// AlgsStationHelper: what the algorithm-station plug-in answers other
// plug-ins (the web service's "algs" reference): whether a station's last
// observation is recent, and the NRTK baseline list of the network.
//
//   if (auto h = std::dynamic_pointer_cast<algs::AlgsStationHelper>(plug))
//     online = h->GetStationIsOnline("A001", 60 * rt::kSecond);
//
// Thread safety: implementations answer from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "apps/pkg/algs/nrtk_lines.h"
#include "rt/time.h"

namespace algs {

class AlgsStationHelper {
 public:
  virtual ~AlgsStationHelper() = default;
  // True when the station is known and less than `max_age` has passed since
  // its last observation by the server's clock (a station never heard from
  // is offline; one whose observation time lies ahead is online). Never adds
  // a station.
  virtual bool GetStationIsOnline(const std::string& id, rt::Duration max_age) = 0;
  // The baseline list, sorted, shared with other callers (never null). The
  // argument is not used.
  virtual NrtkLineList GetNrtkLines(int64_t unused) = 0;
};

}  // namespace algs
