/*
 * Gives log levels their short names, with a numbered fallback outside the table, and builds
 * message text.
 */
#include "goutils/utils/ilogger.h"

#include "rt/fmt.h"

namespace utils {

std::string LogLevelName(LogLevel level) {
  static constexpr const char* kNames[] = {"LV0",  "LV1",  "DEBG", "TRAC",
                                           "INFO", "WARN", "EROR", "LogLV7"};
  if (level < 0 || level > kLevel7) return rt::Sprintf("LV%d", level);
  return kNames[level];
}

std::string LogMessage(std::string_view format, const rt::Args& args) {
  if (format.empty()) return rt::SprintArgs(args);
  // Returned unformatted, so a percent sign in "50% done" survives.
  if (args.empty()) return std::string(format);
  return rt::Format(format, args);
}

}  // namespace utils
