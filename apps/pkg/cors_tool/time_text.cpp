/*
 * Reads time texts by trying fixed layouts in turn in the local zone, and writes times as text in
 * the time's own zone. The layouts are spelled with the reference time 2006-01-02 15:04:05.
 */
#include "apps/pkg/cors_tool/time_text.h"

#include "rt/fmt.h"

namespace cors_tool {

namespace {

constexpr std::string_view kForms[] = {
    "2006-01-02 15:04:05",
    "2006/01/02 15:04:05",
    "2006-01-02/15:04:05",
    "2006/01/02 15:04:05.000",
    "2006/01/02 15:04:05.00",
    "2006/01/02 150405.00",
    "2006/01/02 150405.000",
    "2006-01-02 15:04:05.000",
    "2006-01-02 15:04:05.00",
    "2006-01-02 150405.00",
    "2006-01-02 150405.000",
    "2006-01-02",
    "2006/01/02",
};

}  // namespace

rt::Time timeStringToTime(std::string_view text) {
  for (std::string_view form : kForms) {
    rt::TimeResult r = rt::ParseInLocation(form, text, rt::Zone::Local());
    // A text that reads as the zero instant is passed over like an unreadable one, so IsZero() on
    // the result means nothing was read.
    if (!r.err && !r.value.IsZero()) return r.value;
  }
  return rt::Time();
}

std::string timeTimeToString(const rt::Time& t) { return t.Format("2006-01-02 15:04:05"); }

std::string timeTimeToStringYMDEnd2(const rt::Time& t) {
  return rt::Sprintf("%s:23:59:59", t.Format("2006-01-02"));
}

}  // namespace cors_tool
