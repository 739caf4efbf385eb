/*
 * Checks a message member before it is used as a station name, and words the log lines for a run
 * of refusals. The outcome is carried by fault: when it is set, name stays empty.
 */
#include "apps/pkg/cors_tool/station_name.h"

#include "rt/fmt.h"

namespace cors_tool {

StationName ReadStationName(const wrapper::SuperValue& doc, std::string_view key) {
  StationName out;
  out.key = std::string(key);
  wrapper::SuperValue v = doc.ValueByName(key);
  if (v && v.IsObject()) {
    out.fault = "is an object";
  } else if (v && v.IsArray()) {
    out.fault = "is an array";
  } else if (std::string name = doc.StringByName(key, ""); name.size() > kMaxStationNameBytes) {
    // The limit is in bytes, not characters: 22 three-byte characters make 66 and are refused,
    // while 21 make 63 and pass.
    out.fault = rt::Sprintf("is %d bytes long (at most %d)", name.size(), kMaxStationNameBytes);
  } else {
    out.name = std::move(name);
  }
  return out;
}

std::string RefusedNameWarning(const StationName& refused) {
  return rt::Sprintf("station name refused: \"%s\" %s; nothing is stored for such names",
                     refused.key, refused.fault);
}

std::string RefusedNamesEnd(int64_t refused) {
  return rt::Sprintf("station names well-formed again, %d refused", refused);
}

}  // namespace cors_tool
