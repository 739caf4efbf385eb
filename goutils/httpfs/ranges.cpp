/*
 * Turns a Range header into byte ranges within a known size and produces the text that frames them
 * in a multipart reply. ParseRange checks and clamps each element; HttpRange::ContentRange and
 * PartHeader then describe the results. RangesMIMESize computes the body length from the same
 * framing functions that build the body, so the two agree as long as the boundary has kBoundaryLen
 * characters.
 */
#include "goutils/httpfs/ranges.h"

#include "rt/fmt.h"
#include "rt/num.h"
#include "rt/proc.h"

namespace httpfs {

namespace {

std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A non-negative decimal number that fits 64 bits; -1 otherwise.
int64_t NonNegative(std::string_view s) {
  if (s.empty()) return -1;
  // Signs and inner blanks are refused here, so "+5" is malformed. A run of digits too long for 64
  // bits fails in ParseInt and gives -1 as well.
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
  }
  auto [v, err] = rt::ParseInt(s, 10, 64);
  return err ? -1 : v;
}

}  // namespace

std::string HttpRange::ContentRange(int64_t size) const {
  return rt::Sprintf("bytes %d-%d/%d", start, start + length - 1, size);
}

const rt::Error& ErrInvalidRange() {
  // Allocated once and never freed, so the reference stays valid even during static destruction.
  static const rt::Error* e = new rt::Error(rt::Error::New("invalid range"));
  return *e;
}

const rt::Error& ErrNoOverlap() {
  static const rt::Error* e = new rt::Error(rt::Error::New("invalid range: failed to overlap"));
  return *e;
}

ParseRangeResult ParseRange(std::string_view header, int64_t size) {
  ParseRangeResult out;
  if (header.empty()) return out;
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) {
    out.err = ErrInvalidRange();
    return out;
  }
  // Remembers dropped elements, which matter only if no range is left: against size 10,
  // "bytes=20-,2-4" gives {2,3} without error, while "bytes=20-" alone fails. A malformed element
  // instead discards the ranges already collected.
  bool no_overlap = false;
  std::string_view rest = header.substr(kPrefix.size());
  while (true) {
    size_t comma = rest.find(',');
    std::string_view ra = Trim(rest.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) {
        out.err = ErrInvalidRange();
        out.ranges.clear();
        return out;
      }
      std::string_view start = Trim(ra.substr(0, dash));
      std::string_view end = Trim(ra.substr(dash + 1));
      HttpRange r;
      if (start.empty()) {
        int64_t n = NonNegative(end);
        if (n < 0) {
          out.err = ErrInvalidRange();
          out.ranges.clear();
          return out;
        }
        // Against size 10, "-3" gives start 7 and length 3, and "-30" is cut to 10 and starts at
        // 0.
        if (n > size) n = size;
        if (n == 0) {
          // A suffix that selects no byte cannot be satisfied.
          no_overlap = true;
        } else {
          r.start = size - n;
          r.length = n;
          out.ranges.push_back(r);
        }
      } else {
        int64_t s = NonNegative(start);
        if (s < 0) {
          out.err = ErrInvalidRange();
          out.ranges.clear();
          return out;
        }
        // Tested before the end is parsed, so "20-x" against size 10 counts as not overlapping,
        // not as malformed.
        if (s >= size) {
          no_overlap = true;
        } else {
          r.start = s;
          if (end.empty()) {
            r.length = size - s;
          } else {
            int64_t e = NonNegative(end);
            if (e < 0 || e < s) {
              out.err = ErrInvalidRange();
              out.ranges.clear();
              return out;
            }
            // As s is below size, the cut end never falls before it: "5-99" of 10 bytes ends at 9,
            // length 5.
            if (e >= size) e = size - 1;
            r.length = e - s + 1;
          }
          out.ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (no_overlap && out.ranges.empty()) out.err = ErrNoOverlap();
  return out;
}

int64_t SumRangesSize(const std::vector<HttpRange>& ranges) {
  int64_t sum = 0;
  // Overlapping ranges count in full, so "0-9,0-9" gives 20 for 10 bytes; ServeContent then sends
  // the whole file instead.
  for (const HttpRange& r : ranges) sum += r.length;
  return sum;
}

std::string PartHeader(size_t index, std::string_view boundary, const HttpRange& range,
                       std::string_view content_type, int64_t size) {
  std::string out;
  if (index > 0) out += "\r\n";
  out += "--";
  out += boundary;
  out += "\r\nContent-Range: ";
  out += range.ContentRange(size);
  out += "\r\nContent-Type: ";
  out += content_type;
  out += "\r\n\r\n";
  return out;
}

std::string ClosingDelimiter(std::string_view boundary) {
  return "\r\n--" + std::string(boundary) + "--\r\n";
}

int64_t RangesMIMESize(const std::vector<HttpRange>& ranges, std::string_view content_type,
                       int64_t size) {
  // Only the boundary's length affects the result, so zeros stand in for the random one.
  const std::string boundary(kBoundaryLen, '0');
  int64_t n = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    n += static_cast<int64_t>(PartHeader(i, boundary, ranges[i], content_type, size).size());
    n += ranges[i].length;
  }
  return n + static_cast<int64_t>(ClosingDelimiter(boundary).size());
}

std::string RandomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(kBoundaryLen);
  while (out.size() < kBoundaryLen) {
    uint64_t v = rt::RandomU64();
    // Each draw yields 16 digits from its low bits up; 60 characters take three full draws and 12
    // digits of a fourth.
    for (int i = 0; i < 16 && out.size() < kBoundaryLen; ++i, v >>= 4) out += kHex[v & 15];
  }
  return out;
}

}  // namespace httpfs
