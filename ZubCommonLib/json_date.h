// Reading of JSON date texts: "/Date(count)/" and "Date(count)".
//
// The count is seconds (at most 9 characters) or milliseconds (more) since
// 1970-01-01 00:00:00 UTC, read to the whole second, optionally followed by a
// sign and at least two characters whose first two are the hours of an
// offset (as in +0800). The offset is checked but does not move the instant:
// the count already names it, and the writers never write one.
//
//   auto [t, err] = zubcommonlib::ParserJsonTime("/Date(1700000000123)/");
//   // t is 1700000000 s after the epoch, in local time
//
// Thread safety: pure function; safe from any thread.
#pragma once

#include <string_view>

#include "rt/time.h"

namespace zubcommonlib {

// The instant of a JSON date text, in local time. Fails with "invalidate json
// dateTime format", or with the integer conversion's error when the
// characters before a sign are not a number (so a leading sign fails).
rt::TimeResult ParserJsonTime(std::string_view text);

}  // namespace zubcommonlib
