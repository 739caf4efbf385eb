// Byte ranges of the file server (RFC 7233): parsing a Range header against
// the content size, and the framing of a multipart/byteranges reply.
//
//   auto [ranges, err] = httpfs::ParseRange("bytes=0-0,-1", 10);   // {0,1} {9,1}
//   int64_t n = httpfs::RangesMIMESize(ranges, "text/plain", 10);  // exact body length
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rt/error.h"

namespace httpfs {

// Bytes start .. start + length - 1.
struct HttpRange {
  int64_t start = 0;
  int64_t length = 0;

  // "bytes %d-%d/%d" with start, the last byte and the size.
  std::string ContentRange(int64_t size) const;
  friend bool operator==(const HttpRange&, const HttpRange&) = default;
};

// "invalid range": a malformed header.
const rt::Error& ErrInvalidRange();
// "invalid range: failed to overlap": every range starts at or past the end.
const rt::Error& ErrNoOverlap();

struct ParseRangeResult {
  std::vector<HttpRange> ranges;
  rt::Error err;
};

// The ranges of the header against the size, in header order (overlapping
// ones kept). An empty header gives no ranges and no error. A start at or
// past the size drops that element; when nothing is left the answer is
// ErrNoOverlap. An end past the size ends at the last byte; a suffix range
// longer than the content covers all of it, and a suffix range that selects
// no byte ("-0", or any suffix of empty content) counts as not overlapping.
ParseRangeResult ParseRange(std::string_view header, int64_t size);

// The sum of the range lengths.
int64_t SumRangesSize(const std::vector<HttpRange>& ranges);

// The length of the multipart/byteranges body of the ranges: the framing
// with a boundary of kBoundaryLen characters, plus the range bytes.
inline constexpr size_t kBoundaryLen = 60;
int64_t RangesMIMESize(const std::vector<HttpRange>& ranges, std::string_view content_type,
                       int64_t size);

// The framing pieces: the delimiter and headers before part `index`
// ("--B\r\n" for the first, "\r\n--B\r\n" for the others, then
// "Content-Range: …\r\nContent-Type: …\r\n\r\n"), and the closing
// "\r\n--B--\r\n".
std::string PartHeader(size_t index, std::string_view boundary, const HttpRange& range,
                       std::string_view content_type, int64_t size);
std::string ClosingDelimiter(std::string_view boundary);

// A new random boundary: kBoundaryLen lower-case hexadecimal characters.
std::string RandomBoundary();

}  // namespace httpfs
