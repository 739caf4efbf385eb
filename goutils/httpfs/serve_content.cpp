#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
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

// A file's bytes from `start` on, read wherever the connection asks.
class FileSource : public gohttp::BodySource {
 public:
  FileSource(std::unique_ptr<File> file, int64_t start) : file_(std::move(file)), start_(start) {}

  gohttp::ReadResult ReadAt(int64_t offset, char* p, size_t len) override {
    const int64_t at = start_ + offset;
    if (at != pos_) {
      if (SeekResult sk = file_->Seek(at, SEEK_SET); sk.err) return {0, sk.err};
      pos_ = at;
    }
    gohttp::ReadResult rr = file_->Read(p, len);
    pos_ += static_cast<int64_t>(rr.n);
    return rr;
  }

 private:
  std::unique_ptr<File> file_;
  const int64_t start_;
  int64_t pos_ = -1;  // the file's position, -1 before the first read
};

// A multipart/byteranges body: each part's header, then its range of the
// file, then the closing delimiter.
class MultipartSource : public gohttp::BodySource {
 public:
  MultipartSource(std::unique_ptr<File> file, const std::vector<HttpRange>& ranges,
                  std::string_view boundary, std::string_view ctype, int64_t size)
      : file_(std::move(file), 0) {
    for (size_t i = 0; i < ranges.size(); ++i) {
      AddText(PartHeader(i, boundary, ranges[i], ctype, size));
      pieces_.push_back({{}, ranges[i].start, ranges[i].length, total_});
      total_ += ranges[i].length;
    }
    AddText(ClosingDelimiter(boundary));
  }

  gohttp::ReadResult ReadAt(int64_t offset, char* p, size_t len) override {
    // The last piece that starts at or before the offset.
    auto it = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                               [](int64_t off, const Piece& pc) { return off < pc.at; });
    if (it == pieces_.begin() || offset >= total_) return {0, gohttp::ErrEOF()};
    const Piece& pc = *std::prev(it);
    const int64_t into = offset - pc.at;
    const size_t n =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), pc.len - into));
    if (pc.file_start < 0) {
      std::memcpy(p, pc.text.data() + into, n);
      return {n, {}};
    }
    return file_.ReadAt(pc.file_start + into, p, n);
  }

 private:
  struct Piece {
    std::string text;  // framing, when file_start < 0
    int64_t file_start = -1;
    int64_t len = 0;
    int64_t at = 0;  // where the piece starts in the body
  };
  void AddText(std::string text) {
    const auto n = static_cast<int64_t>(text.size());
    pieces_.push_back({std::move(text), -1, n, total_});
    total_ += n;
  }

  FileSource file_;  // at offsets of the file itself
  std::vector<Piece> pieces_;
  int64_t total_ = 0;
};

// Writes `n` bytes of the body through the writer, for writers that cannot
// take a source.
void CopyN(gohttp::ResponseWriter& w, gohttp::BodySource& body, int64_t n) {
  std::vector<char> buf(kCopyChunk);
  for (int64_t off = 0; off < n;) {
    size_t want = static_cast<size_t>(std::min<int64_t>(n - off, static_cast<int64_t>(buf.size())));
    gohttp::ReadResult rr = body.ReadAt(off, buf.data(), want);
    if (rr.n == 0) return;
    if (w.Write(std::string_view(buf.data(), rr.n)).err) return;
    off += static_cast<int64_t>(rr.n);
  }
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

}  // namespace

void ServeContent(gohttp::ResponseWriter& w, gohttp::Request& r, const std::string& name,
                  const rt::Time& modtime, int64_t size, std::unique_ptr<File> file,
                  const ContentHook& on_content) {
  File& content = *file;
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
  if (on_content) on_content(w, ctype);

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
  // The connection reads the file as the client takes it; this thread is
  // done once the source is handed over.
  std::shared_ptr<gohttp::BodySource> body;
  if (ranges.size() > 1) {
    body = std::make_shared<MultipartSource>(std::move(file), ranges, boundary, ctype, size);
  } else {
    body = std::make_shared<FileSource>(std::move(file), ranges.empty() ? 0 : ranges.front().start);
  }
  if (auto* sender = dynamic_cast<gohttp::BodySender*>(&w); sender != nullptr) {
    (void)sender->SendBody(std::move(body), send_size);
  } else {
    CopyN(w, *body, send_size);
  }
}

}  // namespace httpfs
