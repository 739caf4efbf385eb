// Conditional requests of the file server (RFC 7232, evaluated in the order
// of its section 6), private to httpfs.
#pragma once

#include <string>
#include <string_view>

#include "goutils/gohttp/request.h"
#include "goutils/gohttp/response_writer.h"
#include "rt/error.h"
#include "rt/time.h"

namespace httpfs::detail {

enum class Cond { kNone, kTrue, kFalse };

// True for the zero time and the Unix epoch: a modification time not known.
bool IsZeroTime(const rt::Time& t);

// An HTTP date in any of the three forms of RFC 7231 section 7.1.1.1.
struct DateResult {
  rt::Time time;
  rt::Error err;
};
DateResult ParseHTTPTime(std::string_view text);
// The IMF-fixdate form of the time in UTC ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string FormatHTTPTime(const rt::Time& t);

// One entity tag at the front of `s` (blanks skipped) and the rest after it;
// an empty tag when none can be read.
struct ScanResult {
  std::string_view etag;
  std::string_view remain;
};
ScanResult ScanETag(std::string_view s);

Cond CheckIfMatch(gohttp::ResponseWriter& w, const gohttp::Request& r);
Cond CheckIfUnmodifiedSince(const gohttp::Request& r, const rt::Time& modtime);
Cond CheckIfNoneMatch(gohttp::ResponseWriter& w, const gohttp::Request& r);
Cond CheckIfModifiedSince(const gohttp::Request& r, const rt::Time& modtime);
Cond CheckIfRange(gohttp::ResponseWriter& w, const gohttp::Request& r, const rt::Time& modtime);

// 304: no Content-Type or Content-Length, no Last-Modified beside an Etag,
// no body.
void WriteNotModified(gohttp::ResponseWriter& w);

// Evaluates the conditions. Answers true when they answered the request
// (304 or 412); otherwise the Range header to apply, possibly empty.
struct PreconditionResult {
  bool done = false;
  std::string range;
};
PreconditionResult CheckPreconditions(gohttp::ResponseWriter& w, const gohttp::Request& r,
                                      const rt::Time& modtime);

}  // namespace httpfs::detail
