/*
 * Moves bytes between streams, descriptors and callbacks, and reports how far it got together with
 * any error. Both line functions pull from a LineReader, which refills its fixed buffer through
 * ReadSome and cuts lines out of it; the stream-to-file copy uses ReadSome directly. Descriptors
 * sit in Fd objects, so each return path closes them. The copy loops share WriteAll, which adds to
 * the caller's running count as it goes, so the count is right even when a later write fails.
 */
#include "goutils/utils/file_rw.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "goutils/utils/detail/sys_io.h"
#include "rt/fault.h"

namespace utils {

namespace {

rt::Error StreamReadError() { return rt::Error::New("read error"); }

// Reads once from the stream into dst: at least one byte unless the stream
// has ended (0, no error) or failed (0, error).
struct ReadOnce {
  size_t n = 0;
  rt::Error err;
};
ReadOnce ReadSome(std::istream& in, char* dst, size_t room) {
  // No room gives the same answer as an ended stream, so callers must pass at least one byte of
  // room.
  if (room == 0) return {};
  // peek waits until a byte is there or the stream is over. It answers eof for an ended and for a
  // broken stream alike; bad() tells the two apart.
  if (in.peek() == std::char_traits<char>::eof()) {
    if (in.bad()) return {0, StreamReadError()};
    return {};
  }
  std::streamsize n = in.readsome(dst, static_cast<std::streamsize>(room));
  // readsome takes just what is already buffered and may give nothing although peek saw a byte.
  // Reading one byte then keeps the rule that 0 without an error means the end.
  if (n <= 0) {
    in.read(dst, 1);
    n = in.gcount();
  }
  if (n <= 0 && in.bad()) return {0, StreamReadError()};
  return {static_cast<size_t>(std::max<std::streamsize>(n, 0)), {}};
}

// A line reader over a stream with a fixed buffer: lines longer than the
// buffer come in pieces marked as prefixes, a "\r\n" split by the buffer's
// end is kept whole for the next piece.
class LineReader {
 public:
  explicit LineReader(std::istream& in) : in_(in) {}

  struct Line {
    std::string_view bytes;  // valid until the next call
    bool prefix = false;     // more of this line follows
    bool end = false;        // the stream has ended (no bytes)
    rt::Error err;           // read error (no bytes)
  };

  Line ReadLine() {
    Line out;
    bool full = false;
    std::string_view piece = ReadSlice(&full);
    if (full) {
      if (!piece.empty() && piece.back() == '\r') {
        // Hands the CR back by stepping r_ onto it, so that it meets its "\n" in the next piece.
        // With 4095 bytes and "\r\n", this piece is the 4095 bytes and the next is "\r\n", an
        // empty line end.
        --r_;
        piece.remove_suffix(1);
      }
      out.bytes = piece;
      out.prefix = true;
      return out;
    }
    // An empty slice means that nothing is left, since an empty line still carries its "\n". Bytes
    // read before an error are thus handed out first, and the error comes with the following call.
    if (piece.empty()) {
      if (err_) {
        out.err = err_;
      } else {
        out.end = true;
      }
      return out;
    }
    if (piece.back() == '\n') {
      // The size test keeps a lone "\n" from being indexed before its start; "a\r\n" loses two
      // bytes, "a\n" one.
      size_t drop = piece.size() > 1 && piece[piece.size() - 2] == '\r' ? 2 : 1;
      piece.remove_suffix(drop);
    }
    out.bytes = piece;
    return out;
  }

 private:
  // Bytes up to and including the next "\n"; at the end of the stream or on
  // an error whatever is left; with *full set, the whole buffer.
  std::string_view ReadSlice(bool* full) {
    // Bytes already searched for "\n", counted from r_. The count stays right when Fill moves the
    // data to the front, and old bytes are not searched again after a refill.
    size_t searched = 0;
    for (;;) {
      const char* from = buf_ + r_ + searched;
      const void* nl = std::memchr(from, '\n', w_ - r_ - searched);
      if (nl != nullptr) {
        size_t end = static_cast<size_t>(static_cast<const char*>(nl) - buf_) + 1;
        std::string_view line(buf_ + r_, end - r_);
        r_ = end;
        return line;
      }
      // Checked after the search, so complete lines still in the buffer go out before the
      // unfinished rest.
      if (ended_ || err_) {
        std::string_view line(buf_ + r_, w_ - r_);
        r_ = w_;
        return line;
      }
      // Can hold only with r_ at 0 and w_ at the buffer's end. Returning here means that Fill has
      // room whenever it is called, so its 0 really is the end of the stream.
      if (w_ - r_ >= sizeof(buf_)) {
        std::string_view line(buf_ + r_, w_ - r_);
        r_ = w_;
        *full = true;
        return line;
      }
      searched = w_ - r_;
      Fill();
    }
  }

  void Fill() {
    if (r_ > 0) {
      // Source and target may overlap, hence memmove. The move also overwrites the bytes of
      // earlier slices, which is why a Line is valid only until the next call.
      std::memmove(buf_, buf_ + r_, w_ - r_);
      w_ -= r_;
      r_ = 0;
    }
    ReadOnce got = ReadSome(in_, buf_ + w_, sizeof(buf_) - w_);
    w_ += got.n;
    if (got.err) {
      err_ = got.err;
    } else if (got.n == 0) {
      ended_ = true;
    }
  }

  std::istream& in_;
  char buf_[kReadLineBufferSize];
  size_t r_ = 0;  // next byte to hand out
  size_t w_ = 0;  // end of the bytes read
  bool ended_ = false;
  rt::Error err_;
};

// Owns one descriptor and closes it once; copying is deleted because two owners would close the
// same number twice. A negative value from a failed open may be held and is not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Writes all bytes, retrying after interrupts and partial writes.
rt::Error WriteAll(int fd, const std::string& path, const char* data, size_t n, int64_t* written) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return detail::PathError("write", path, errno);
    // Without this return, a write that takes nothing would be repeated forever.
    if (w == 0) return rt::Error::New("short write");
    done += static_cast<size_t>(w);
    *written += w;
  }
  return {};
}

// Returns -1 on failure with the reason in errno, which callers must read before another system
// call changes it.
int CreateTruncated(const std::string& path, int access) {
  return ::open(path.c_str(), access | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

}  // namespace

// The reader takes whole buffers from the stream, so after a refusal the stream may stand well
// past the last line passed to `fn`.
CountResult ReadPerLine(std::istream& in, const LineFunc& fn) {
  auto reader = std::make_unique<LineReader>(in);
  for (int i = 0;; ++i) {
    LineReader::Line line = reader->ReadLine();
    if (line.end) return {i, {}};
    if (line.err) return {i, line.err};
    if (!fn(i, line.bytes)) return {i, {}};
  }
}

CountResult ReadPerLineEx(std::istream& in, const LineFunc& fn) {
  auto reader = std::make_unique<LineReader>(in);
  std::string joined;
  joined.reserve(2 * kReadLineBufferSize);
  int i = 0;
  for (;;) {
    LineReader::Line line = reader->ReadLine();
    if (line.end || line.err) {
      // Text is left here only if the last piece was a prefix and nothing followed, for example a
      // final line of exactly 4096 bytes without a line end. It is passed with index i, and the
      // returned count stays i.
      if (!joined.empty()) fn(i, joined);
      return {i, line.err};
    }
    joined.append(line.bytes);
    if (line.prefix) continue;
    if (!fn(i, joined)) return {i, {}};
    joined.clear();
    ++i;
  }
}

CountResult NewFileFromReader(const std::string& path, std::istream& in) {
  Fd fd(CreateTruncated(path, O_RDWR));
  if (fd.get() < 0) return {0, detail::PathError("open", path, errno)};
  int64_t written = 0;
  char buf[1024];
  for (;;) {
    ReadOnce got = ReadSome(in, buf, sizeof(buf));
    // Written before the error and end checks; a ReadOnce with bytes has no error, so those two
    // concern later rounds.
    if (got.n > 0) {
      rt::Error err = WriteAll(fd.get(), path, buf, got.n, &written);
      if (err) return {written, err};
    }
    if (got.err) return {written, got.err};
    if (got.n == 0) return {written, {}};
  }
}

CountResult NewFileData(const std::string& path, std::string_view bytes) {
  Fd fd(CreateTruncated(path, O_WRONLY));
  if (fd.get() < 0) return {0, detail::PathError("open", path, errno)};
  ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
  if (n < 0) return {0, detail::PathError("write", path, errno)};
  if (static_cast<size_t>(n) != bytes.size()) return {n, rt::Error::New("short write")};
  return {n, {}};
}

CountResult CopyFile(const std::string& src, const std::string& dst) {
  // The source is opened first, so a missing source returns before the destination is created or
  // emptied.
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return {0, detail::PathError("open", src, errno)};
  Fd out(CreateTruncated(dst, O_RDWR));
  if (out.get() < 0) return {0, detail::PathError("open", dst, errno)};
  std::vector<char> buf(32 * 1024);
  int64_t copied = 0;
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {copied, detail::PathError("read", src, errno)};
    if (n == 0) return {copied, {}};
    rt::Error err = WriteAll(out.get(), dst, buf.data(), static_cast<size_t>(n), &copied);
    if (err) return {copied, err};
  }
}

std::string MD5SumFile(const std::string& path) {
  constexpr int64_t kChunk = 8192;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return detail::PathError("open", path, errno).Message();
  struct stat st;
  int64_t size = ::fstat(fd.get(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;

  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
    rt::Panic("md5: digest failed");
  std::vector<unsigned char> buf(kChunk);
  for (int64_t off = 0; off < size; off += kChunk) {
    // The last piece is cut to what remains: a size of 10000 gives pieces of 8192 and 1808 bytes.
    // Bytes added to the file after the size was taken stay out of the digest.
    size_t piece = static_cast<size_t>(std::min(kChunk, size - off));
    std::fill(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(piece), 0);
    // One read per piece; a short read leaves zeros in the rest of the piece.
    ssize_t got;
    do {
      got = ::read(fd.get(), buf.data(), piece);
    } while (got < 0 && errno == EINTR);
    EVP_DigestUpdate(ctx.get(), buf.data(), piece);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) rt::Panic("md5: digest failed");
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, so the byte 0x0a becomes "0a" and the leading zero is kept.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace utils
