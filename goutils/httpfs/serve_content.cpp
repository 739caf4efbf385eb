#include <cstdio>
#include <vector>

#include "goutils/gohttp/comm.h"
#include "goutils/gohttp/sniff.h"
#include "goutils/gohttp/status.h"
#include "goutils/httpfs/detail/conditions.h"
#include "goutils/httpfs/file_handler.h"
#include "goutils/httpfs/mime.h"
#include "goutils/httpfs/ranges.h"
#include "rt/num.h"

namespace httpfs {

namespace {

constexpr size_t kCopyChunk = 32 * 1024;

// Copies exactly n bytes of the content to the writer; false when the
// content ended early or a read or write failed.
bool CopyN(gohttp::ResponseWriter& w, File& content, int64_t n) {
  std::vector<char> buf(kCopyChunk);
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(buf.size())));
    gohttp::ReadResult rr = content.Read(buf.data(), want);
    if (rr.n == 0) return false;
    if (w.Write(std::string_view(buf.data(), rr.n)).err) return false;
    n -= static_cast<int64_t>(rr.n);
  }
  return true;
}

// Reads up to n bytes (fewer only at the end of the content).
std::string ReadUpTo(File& content, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    gohttp::ReadResult rr = content.Read(out.data() + got, n - got);
    if (rr.n == 0) break;
    got += rr.n;
  }
  out.resize(got);
  return out;
}

std::string Extension(const std::string& name) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return name.substr(dot);
}

// The multipart/byteranges body, written part by part.
void WriteMultipart(gohttp::ResponseWriter& w, File& content, const std::vector<HttpRange>& ranges,
                    std::string_view boundary, std::string_view ctype, int64_t size) {
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (w.Write(PartHeader(i, boundary, ranges[i], ctype, size)).err) return;
    if (content.Seek(ranges[i].start, SEEK_SET).err) return;
    if (!CopyN(w, content, ranges[i].length)) return;
  }
  (void)w.Write(ClosingDelimiter(boundary));
}

}  // namespace

void ServeContent(gohttp::ResponseWriter& w, gohttp::Request& r, const std::string& name,
                  const rt::Time& modtime, int64_t size, File& content) {
  gohttp::Header& h = w.Header();
  if (!detail::IsZeroTime(modtime)) h.Set("Last-Modified", detail::FormatHTTPTime(modtime));

  auto pre = detail::CheckPreconditions(w, r, modtime);
  if (pre.done) return;

  int code = gohttp::StatusOK;
  std::string ctype;
  if (const auto* types = h.Values("Content-Type"); types != nullptr) {
    if (!types->empty()) ctype = types->front();
  } else {
    ctype = TypeByExtension(Extension(name));
    if (ctype.empty()) {
      ctype = gohttp::DetectContentType(ReadUpTo(content, gohttp::kSniffLen));
      if (content.Seek(0, SEEK_SET).err) {
        gohttp::Error(w, "seeker can't seek", gohttp::StatusInternalServerError);
        return;
      }
    }
    h.Set("Content-Type", ctype);
  }

  int64_t send_size = size;
  auto [ranges, rerr] = ParseRange(pre.range, size);
  if (rerr) {
    if (rerr == ErrNoOverlap()) h.Set("Content-Range", "bytes */" + rt::Itoa(size));
    gohttp::Error(w, rerr.Message(), gohttp::StatusRequestedRangeNotSatisfiable);
    return;
  }
  // More bytes asked for than the file holds: send the file once instead.
  if (SumRangesSize(ranges) > size) ranges.clear();

  std::string boundary;
  if (ranges.size() == 1) {
    const HttpRange& ra = ranges.front();
    if (auto sk = content.Seek(ra.start, SEEK_SET); sk.err) {
      gohttp::Error(w, sk.err.Message(), gohttp::StatusRequestedRangeNotSatisfiable);
      return;
    }
    send_size = ra.length;
    code = gohttp::StatusPartialContent;
    h.Set("Content-Range", ra.ContentRange(size));
  } else if (ranges.size() > 1) {
    send_size = RangesMIMESize(ranges, ctype, size);
    code = gohttp::StatusPartialContent;
    boundary = RandomBoundary();
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }

  h.Set("Accept-Ranges", "bytes");
  if (!h.Has("Content-Encoding")) h.Set("Content-Length", rt::Itoa(send_size));
  w.WriteHeader(code);
  if (r.Method == "HEAD") return;
  if (ranges.size() > 1) {
    WriteMultipart(w, content, ranges, boundary, ctype, size);
  } else {
    (void)CopyN(w, content, send_size);
  }
}

}  // namespace httpfs
