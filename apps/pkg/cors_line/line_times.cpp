/*
 * Formats and reads record times, testing for the zero time before the zone conversion, since
 * ReadDataTime recognises that text only by an exact match.
 */
#include "apps/pkg/cors_line/line_times.h"

#include "apps/pkg/cors_tool/time_text.h"

namespace cors_line {

std::string MsgTimeText(const rt::Time& t) {
  return t.IsZero() ? std::string(kZeroTimeText) : cors_tool::timeTimeToString(t.Local());
}

std::string DayText(const rt::Time& t) {
  return t.IsZero() ? std::string("0001-01-01") : t.Local().Format("2006-01-02");
}

rt::Time ReadDataTime(std::string_view text) {
  if (text == kZeroTimeText) return rt::Time();
  return cors_tool::timeStringToTime(text);
}

}  // namespace cors_line
