// Conversions of a node to day counts, time values and durations.
#include <array>

#include "rt/time.h"
#include "zubsvalue/node.h"

namespace zubsvalue {
namespace {

using zubcommonlib::TDateTime;

// Texts read as local wall times by DateTimeDef (the Z is a plain letter).
constexpr std::array<std::string_view, 3> kDelphiLayouts = {
    "2006-01-02T15:04:05Z",
    "2006-01-02 15:04:05",
    "2006/01/02 15:04:05",
};

// Forms GoTimeDef tries in order; `local` forms are wall times in the local
// zone, the others take the zone from the text.
struct TimeForm {
  std::string_view layout;
  bool local;
};
// The order decides the result. The form with a zone comes first, so 2024-05-01T10:00:00Z is read
// as UTC, while DateTimeDef reads the same text as local time. In the last four forms the quotes
// belong to the layout, so the text must contain them.
constexpr std::array<TimeForm, 8> kTimeForms = {{
    {"2006-01-02T15:04:05Z07:00", false},
    {"2006-01-02T15:04:05Z", true},
    {"2006-01-02 15:04:05", true},
    {"2006/01/02 15:04:05", true},
    {"\"2006-01-02T15:04:05.999999999Z07:00\"", false},
    {"\"Monday, 02-Jan-06 15:04:05 MST\"", false},
    {"\"Mon, 02 Jan 2006 15:04:05 MST\"", false},
    {"\"Mon, 02 Jan 2006 15:04:05 -0700\"", false},
}};

rt::Time FromNanos(int64_t nanos) { return rt::Time::Unix(0, nanos); }

}  // namespace

// Answers a day count. Texts must match one of three layouts, numbers are taken as day counts
// already, and def is answered for a text that fits no layout or a kind that holds no time.
TDateTime ZubValue::DateTimeDef(TDateTime def) const {
  switch (type_) {
    case KindString:
    case KindEscapedString:
      for (std::string_view layout : kDelphiLayouts) {
        rt::TimeResult r = rt::ParseInLocation(layout, payload_.view(), rt::Zone::Local());
        if (!r.err) return zubcommonlib::Time2DelphiTime(r.value);
      }
      return def;
    case KindInt:
    case KindFloat:
    case KindDouble:
      // These kinds convert directly, so Int(45000) gives 45000 and def plays no part.
      return DoubleDef(0);
    case KindDateTime:
      // scalar_ holds nanoseconds since 1970 as raw bits; the cast brings back the sign, which
      // times before 1970 need.
      return zubcommonlib::Time2DelphiTime(FromNanos(static_cast<int64_t>(scalar_)));
    default:
      return def;
  }
}

TDateTime ZubValue::DateTimeByPath(TDateTime def, PathRef segments) const {
  // A path that leads nowhere and a node that cannot be read as a time both end in def, so a
  // caller cannot tell them apart.
  const ZubValue* v = ValueByPath(segments);
  return v ? v->DateTimeDef(def) : def;
}

TDateTime ZubValue::AsDateTime(std::string_view name, TDateTime def) const {
  const ZubValue* v = ValueByName(name);
  return v ? v->DateTimeDef(def) : def;
}

rt::Time ZubValue::GoTimeDef(const rt::Time& def) const {
  switch (type_) {
    case KindString:
    case KindEscapedString:
      for (const TimeForm& form : kTimeForms) {
        rt::TimeResult r =
            form.local ? rt::ParseInLocation(form.layout, payload_.view(), rt::Zone::Local())
                       : rt::Parse(form.layout, payload_.view());
        if (!r.err) return r.value;
      }
      return def;
    case KindInt:
    case KindDateTime:
      // An integer counts nanoseconds here but days in DateTimeDef: Int(1500) is 1500 ns after
      // 1970 in one and day 1500 in the other.
      return FromNanos(static_cast<int64_t>(scalar_));
    case KindFloat:
    case KindDouble:
      // Fractional kinds are day counts, so 45000.25 is 06:00 local time on 2023-03-15, a quarter
      // into day 45000.
      return TDateTime(DoubleDef(0)).ToTime();
    default:
      return def;
  }
}

rt::Time ZubValue::TimeByName(std::string_view name, const rt::Time& def) const {
  const ZubValue* v = ValueByName(name);
  return v ? v->GoTimeDef(def) : def;
}

rt::Time ZubValue::GoTimeByPath(const rt::Time& def, PathRef segments) const {
  const ZubValue* v = ValueByPath(segments);
  return v ? v->GoTimeDef(def) : def;
}

rt::Duration ZubValue::Duration(rt::Duration def) const {
  switch (type_) {
    case KindString:
    case KindEscapedString: {
      rt::DurationResult r = rt::ParseDuration(StringDef({}));
      return r.err ? def : r.value;
    }
    case KindInt:
      // An integer is already a count of nanoseconds. Doubles and date-times are not read as
      // durations and fall through to def.
      return rt::Duration(static_cast<int64_t>(scalar_));
    default:
      return def;
  }
}

rt::Duration ZubValue::DurationByName(rt::Duration def, std::string_view name) const {
  const ZubValue* v = ValueByName(name);
  return v ? v->Duration(def) : def;
}

rt::Duration ZubValue::DurationByPath(rt::Duration def, PathRef segments) const {
  const ZubValue* v = ValueByPath(segments);
  return v ? v->Duration(def) : def;
}

}  // namespace zubsvalue
