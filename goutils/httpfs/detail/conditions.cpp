/*
 * Evaluates the conditional headers of a request against the response's Etag and the file's
 * modification time. CheckPreconditions runs the checks in order and either answers with 304 or
 * 412 or returns the Range text still to be applied. Each check yields kNone when its header is
 * absent or does not apply, and that result lets the next, weaker header be consulted. The Etag is
 * read from the response headers, so it must be set there beforehand.
 */
#include "goutils/httpfs/detail/conditions.h"

#include "goutils/gohttp/status.h"

namespace httpfs::detail {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A weak tag starts with "W" and not a quote, so it fails even against an identical copy of
// itself.
bool StrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}

std::string_view NoWeak(std::string_view s) { return s.substr(0, 2) == "W/" ? s.substr(2) : s; }

// The "W/" mark is ignored on both sides: W/"x" matches "x".
bool WeakMatch(std::string_view a, std::string_view b) { return NoWeak(a) == NoWeak(b); }

bool GetOrHead(const gohttp::Request& r) { return r.Method == "GET" || r.Method == "HEAD"; }

}  // namespace

bool IsZeroTime(const rt::Time& t) { return t.IsZero() || t.Equal(rt::Time::Unix(0, 0)); }

DateResult ParseHTTPTime(std::string_view text) {
  static constexpr std::string_view kLayouts[] = {
      "Mon, 02 Jan 2006 15:04:05 GMT",   // IMF-fixdate
      "Monday, 02-Jan-06 15:04:05 MST",  // RFC 850
      "Mon Jan _2 15:04:05 2006",        // asctime
  };
  rt::Error first;
  for (std::string_view layout : kLayouts) {
    auto [t, err] = rt::Parse(layout, text);
    if (!err) return {t, {}};
    // When no layout fits, the error of the first layout is the one reported.
    if (!first) first = err;
  }
  return {{}, first};
}

std::string FormatHTTPTime(const rt::Time& t) {
  // The layout ends in a fixed "GMT", so the time must be converted to UTC first or the label
  // would be wrong.
  return t.UTC().Format("Mon, 02 Jan 2006 15:04:05 GMT");
}

// For W/"a", "b" the tag is W/"a" and the rest is , "b". The tag keeps its quotes, so even "" is
// not an empty view, and an empty result means failure. Both views point into the caller's text.
ScanResult ScanETag(std::string_view s) {
  s = TrimBlanks(s);
  size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Blanks and control bytes are not allowed inside a tag; one of them makes the scan fail.
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {};
  }
  return {};
}

Cond CheckIfMatch(gohttp::ResponseWriter& w, const gohttp::Request& r) {
  std::string header = r.Header.Get("If-Match");
  if (header.empty()) return Cond::kNone;
  std::string etag = w.Header().Get("Etag");
  std::string_view im = header;
  while (true) {
    im = TrimBlanks(im);
    if (im.empty()) break;
    if (im.front() == ',') {
      im.remove_prefix(1);
      continue;
    }
    // "*" succeeds without looking at the Etag.
    if (im.front() == '*') return Cond::kTrue;
    auto [tag, remain] = ScanETag(im);
    // An unreadable entry ends the scan. Tags before it have been compared already, and those
    // after it are not considered.
    if (tag.empty()) break;
    if (StrongMatch(tag, etag)) return Cond::kTrue;
    im = remain;
  }
  return Cond::kFalse;
}

Cond CheckIfUnmodifiedSince(const gohttp::Request& r, const rt::Time& modtime) {
  std::string ius = r.Header.Get("If-Unmodified-Since");
  if (ius.empty() || IsZeroTime(modtime)) return Cond::kNone;
  auto [t, err] = ParseHTTPTime(ius);
  if (err) return Cond::kNone;
  // HTTP dates carry whole seconds, so one second is added: a file changed at 10.7 s still passes
  // a header of 10 s, because 10.7 is below 11.
  return modtime.Before(t.Add(rt::kSecond)) ? Cond::kTrue : Cond::kFalse;
}

// kFalse means the client already holds this version. Weak comparison is enough here, unlike in
// CheckIfMatch.
Cond CheckIfNoneMatch(gohttp::ResponseWriter& w, const gohttp::Request& r) {
  std::string header = r.Header.Get("If-None-Match");
  if (header.empty()) return Cond::kNone;
  std::string etag = w.Header().Get("Etag");
  std::string_view buf = header;
  while (true) {
    buf = TrimBlanks(buf);
    if (buf.empty()) break;
    if (buf.front() == ',') {
      buf.remove_prefix(1);
      continue;
    }
    if (buf.front() == '*') return Cond::kFalse;
    auto [tag, remain] = ScanETag(buf);
    if (tag.empty()) break;
    if (WeakMatch(tag, etag)) return Cond::kFalse;
    buf = remain;
  }
  return Cond::kTrue;
}

Cond CheckIfModifiedSince(const gohttp::Request& r, const rt::Time& modtime) {
  if (!GetOrHead(r)) return Cond::kNone;
  std::string ims = r.Header.Get("If-Modified-Since");
  if (ims.empty() || IsZeroTime(modtime)) return Cond::kNone;
  auto [t, err] = ParseHTTPTime(ims);
  if (err) return Cond::kNone;
  // The same one-second allowance as for If-Unmodified-Since, with the opposite outcome: an
  // unchanged file gives kFalse, which leads to a 304.
  return modtime.Before(t.Add(rt::kSecond)) ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfRange(gohttp::ResponseWriter& w, const gohttp::Request& r, const rt::Time& modtime) {
  if (!GetOrHead(r)) return Cond::kNone;
  std::string ir = r.Header.Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  // The header holds either a tag or a date. A tag is tried first, and what cannot be read as one
  // is parsed as a date.
  if (auto scan = ScanETag(ir); !scan.etag.empty()) {
    return StrongMatch(scan.etag, w.Header().Get("Etag")) ? Cond::kTrue : Cond::kFalse;
  }
  if (modtime.IsZero()) return Cond::kFalse;
  auto [t, err] = ParseHTTPTime(ir);
  // Unlike in the other date checks, a bad date counts as a failed condition, so the range is
  // dropped and not applied to a possibly different file.
  if (err) return Cond::kFalse;
  return t.UnixSec() == modtime.UnixSec() ? Cond::kTrue : Cond::kFalse;
}

void WriteNotModified(gohttp::ResponseWriter& w) {
  // The headers are adjusted before WriteHeader so that they are in place when the status is
  // written.
  gohttp::Header& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(gohttp::StatusNotModified);
}

PreconditionResult CheckPreconditions(gohttp::ResponseWriter& w, const gohttp::Request& r,
                                      const rt::Time& modtime) {
  Cond ch = CheckIfMatch(w, r);
  // If-Unmodified-Since is consulted only when there is no If-Match; a tag comparison takes
  // precedence over a date.
  if (ch == Cond::kNone) ch = CheckIfUnmodifiedSince(r, modtime);
  if (ch == Cond::kFalse) {
    w.WriteHeader(gohttp::StatusPreconditionFailed);
    return {true, {}};
  }
  switch (CheckIfNoneMatch(w, r)) {
    case Cond::kFalse:
      // For GET and HEAD a match means the client's copy is current. For other methods it means
      // the request must not go ahead, hence 412.
      if (GetOrHead(r)) {
        WriteNotModified(w);
      } else {
        w.WriteHeader(gohttp::StatusPreconditionFailed);
      }
      return {true, {}};
    case Cond::kNone:
      // Reached only without If-None-Match; when that header is present, If-Modified-Since is
      // ignored.
      if (CheckIfModifiedSince(r, modtime) == Cond::kFalse) {
        WriteNotModified(w);
        return {true, {}};
      }
      break;
    case Cond::kTrue:
      break;
  }
  std::string range = r.Header.Get("Range");
  // Only kFalse drops the range; kNone, as when If-Range is absent, keeps it.
  if (!range.empty() && CheckIfRange(w, r, modtime) == Cond::kFalse) range.clear();
  return {false, std::move(range)};
}

}  // namespace httpfs::detail
