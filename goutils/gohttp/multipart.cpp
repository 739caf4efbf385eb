/*
 * Turns a multipart/form-data body into a form of field values and file parts. ParseMultipartForm
 * takes the boundary from the Content-Type through ParseMediaType; ReadMultipartForm then loops on
 * MultipartReader::NextPart, which reads a part's headers, and drains the content through
 * Part::Read. The reader and its current part share one buffer and one state machine, so parts are
 * read strictly in order and a new part replaces the one before it. File content that overruns the
 * memory budget moves to a TempFile, which unlinks itself when its last owner goes.
 */
#include "goutils/gohttp/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "goutils/gohttp/request.h"
#include "rt/fmt.h"

namespace gohttp {

namespace {

constexpr size_t kReadChunk = 32 << 10;
constexpr int64_t kValueAllowance = 10 << 20;  // beyond max_memory, for fields and headers
constexpr size_t kMaxParts = 1000;
// Counted over all parts of the body, including the blank line that ends each part's headers.
constexpr size_t kMaxHeaderLines = 10000;
constexpr size_t kMaxSkippedLine = 4096;  // preamble bytes kept while looking for a line end

// strchr also matches the terminating zero of its list, so '\0' needs the extra test or it would
// count as special.
bool IsTSpecial(char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != '\0'; }
bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}
bool IsLWSP(char c) { return c == ' ' || c == '\t'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimLWSP(std::string_view s) {
  while (!s.empty() && (IsLWSP(s.front()) || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (IsLWSP(s.back()) || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

size_t TokenLen(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsTokenChar(s[i])) ++i;
  return i;
}

// A parameter value: a token or a quoted string (a backslash escapes a
// special character). Answers false for anything else.
bool ConsumeValue(std::string_view& s, std::string& out) {
  if (s.empty()) return false;
  if (s.front() != '"') {
    size_t n = TokenLen(s);
    if (n == 0) return false;
    out.assign(s.substr(0, n));
    s.remove_prefix(n);
    return true;
  }
  out.clear();
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\' && i + 1 < s.size() && IsTSpecial(s[i + 1])) c = s[++i];
    out.push_back(c);
  }
  return false;  // no closing quote
}

// The last path element of a file name sent by a client ("/" and "\" both
// separate).
std::string BaseName(std::string_view name) {
  while (name.size() > 1 && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  // The loop above leaves at least one character, so a name made of separators alone ends here and
  // gives "/". A name like "dir/sub/" has become "dir/sub" and gives "sub".
  if (name == "/" || name == "\\") return "/";
  size_t cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

// Reads errno, so call it straight after the failing system call, before anything else can
// overwrite it.
rt::Error SysError(const char* what, const std::string& path) {
  return rt::Errorf("%s %s: %s", what, path, std::strerror(errno));
}

// A body over a file descriptor it owns.
class FdBody : public Body {
 public:
  explicit FdBody(int fd) : fd_(fd) {}
  ~FdBody() override { ::close(fd_); }
  ReadResult Read(char* p, size_t len) override {
    for (;;) {
      ssize_t n = ::read(fd_, p, len);
      if (n > 0) return {static_cast<size_t>(n), {}};
      if (n == 0) return {0, ErrEOF()};
      if (errno != EINTR) return {0, rt::Errorf("read: %s", std::strerror(errno))};
    }
  }

 private:
  int fd_;
};

}  // namespace

// A temporary file removed when the last reference goes (or at Remove).
class TempFile {
 public:
  struct MakeResult {
    std::shared_ptr<TempFile> file;
    int fd = -1;  // open for writing; the caller closes it
    rt::Error err;
  };
  // mkstemp picks a unique name and opens the file in one step, writing the name back into `tmpl`.
  // An unset or empty TMPDIR falls back to /tmp.
  static MakeResult Make() {
    const char* dir = std::getenv("TMPDIR");
    std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/multipart-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return {nullptr, -1, SysError("create temporary file", tmpl)};
    auto f = std::shared_ptr<TempFile>(new TempFile(tmpl));
    return {std::move(f), fd, {}};
  }
  ~TempFile() { (void)Remove(); }
  // Marks the file removed before trying, so a failed unlink is reported once and the destructor
  // does not repeat it. A file that is already gone (ENOENT) counts as success.
  rt::Error Remove() {
    if (removed_) return {};
    removed_ = true;
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return SysError("remove", path_);
    return {};
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
  bool removed_ = false;
};

// ---- Media types ----

MediaType ParseMediaType(std::string_view v) {
  // Filled in as parsing goes: a bad parameter leaves the type and the earlier parameters set, so
  // callers must test err first.
  MediaType out;
  size_t semi = v.find(';');
  std::string_view base = TrimLWSP(v.substr(0, semi));
  size_t n = TokenLen(base);
  if (n == 0) {
    out.err = rt::Error::New("mime: no media type");
    return out;
  }
  // A type without a slash is accepted, because Content-Disposition values such as "form-data"
  // come through here too.
  if (n < base.size()) {
    if (base[n] != '/') {
      out.err = rt::Error::New("mime: expected slash after first token");
      return out;
    }
    size_t m = TokenLen(base.substr(n + 1));
    if (m == 0) {
      out.err = rt::Error::New("mime: expected token after slash");
      return out;
    }
    if (n + 1 + m != base.size()) {
      out.err = rt::Error::New("mime: unexpected content after media subtype");
      return out;
    }
  }
  out.type = Lower(base);
  if (semi == std::string_view::npos) return out;
  std::string_view rest = v.substr(semi);
  // Each turn takes one ';' and one name=value pair. Values are consumed in place rather than
  // split at semicolons, so boundary="a b;c" stays whole.
  for (;;) {
    rest = TrimLWSP(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') {
      out.err = rt::Error::New("mime: invalid media parameter");
      return out;
    }
    rest = TrimLWSP(rest.substr(1));
    if (rest.empty()) break;  // a trailing ";" is tolerated
    size_t k = TokenLen(rest);
    if (k == 0) {
      out.err = rt::Error::New("mime: invalid media parameter");
      return out;
    }
    std::string name = Lower(rest.substr(0, k));
    rest = TrimLWSP(rest.substr(k));
    std::string value;
    // The assignment inside the call passes `rest` itself, so ConsumeValue advances it past the
    // value and the next turn starts right behind it.
    if (rest.empty() || rest.front() != '=' || !ConsumeValue(rest = TrimLWSP(rest.substr(1)), value)) {
      out.err = rt::Error::New("mime: invalid media parameter");
      return out;
    }
    if (!out.params.emplace(std::move(name), std::move(value)).second) {
      out.err = rt::Error::New("mime: duplicate parameter name");
      return out;
    }
  }
  return out;
}

// ---- Errors ----

const rt::Error& ErrNotMultipart() {
  static const rt::Error e = rt::Error::New("request Content-Type isn't multipart/form-data");
  return e;
}
const rt::Error& ErrMissingBoundary() {
  static const rt::Error e = rt::Error::New("no multipart boundary param in Content-Type");
  return e;
}
const rt::Error& ErrMissingFile() {
  static const rt::Error e = rt::Error::New("http: no such file");
  return e;
}
const rt::Error& ErrMessageTooLarge() {
  static const rt::Error e = rt::Error::New("multipart: message too large");
  return e;
}

namespace {
const rt::Error& ErrUnexpectedEOF() {
  static const rt::Error e = rt::Error::New("multipart: NextPart: unexpected EOF");
  return e;
}
}  // namespace

// ---- Part ----

void Part::parseDisposition() const {
  // Parses once and caches the result in mutable fields, so the const getters write on first use
  // and must not run concurrently. The flag is set before parsing, so a malformed header leaves
  // the name empty and is not tried again.
  if (dispParsed_) return;
  dispParsed_ = true;
  MediaType mt = ParseMediaType(Header.Get("Content-Disposition"));
  if (mt.err) return;
  if (mt.type == "form-data") {
    if (auto it = mt.params.find("name"); it != mt.params.end()) name_ = it->second;
  }
  // Taken whatever the disposition type, unlike the name. An "attachment" with a file name thus
  // has a file but no form name, and ReadMultipartForm skips it.
  if (auto it = mt.params.find("filename"); it != mt.params.end() && !it->second.empty()) {
    hasFile_ = true;
    file_ = BaseName(it->second);
  }
}

std::string Part::FormName() const {
  parseDisposition();
  return name_;
}
std::string Part::FileName() const {
  parseDisposition();
  return file_;
}
bool Part::HasFileName() const {
  parseDisposition();
  return hasFile_;
}

ReadResult Part::Read(char* p, size_t len) { return r_->readPart(p, len); }

// ---- MultipartReader ----

MultipartReader::MultipartReader(Body& body, std::string boundary, int64_t max_header_bytes)
    : body_(body),
      dash_("--" + boundary),
      nlDash_("\r\n--" + boundary),
      maxHeaderBytes_(max_header_bytes) {}

MultipartReader::~MultipartReader() = default;

// Appends one chunk to the buffer, sometimes dropping consumed bytes first. Both the erase and the
// resize can move or shift the storage, so a view() taken before the call is invalid afterwards.
rt::Error MultipartReader::fill() {
  if (bodyEOF_) return ErrEOF();
  if (pos_ > 0 && (pos_ >= buf_.size() / 2 || buf_.size() > (1 << 20))) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const size_t old = buf_.size();
  buf_.resize(old + kReadChunk);
  ReadResult r = body_.Read(buf_.data() + old, kReadChunk);
  buf_.resize(old + r.n);
  if (r.err == ErrEOF()) {
    bodyEOF_ = true;
    return r.n > 0 ? rt::Error() : ErrEOF();
  }
  return r.err;
}

// Gives out content up to the next delimiter. Each turn returns bytes known to be content, ends
// the part, or fills the buffer and looks again. The boundary text is consumed, but the rest of
// its line is left for NextPart.
ReadResult MultipartReader::readPart(char* p, size_t len) {
  if (state_ != State::kInPart) return {0, ErrEOF()};
  for (;;) {
    std::string_view v = view();
    // An empty part may meet "--boundary" at once (its CR LF went with the
    // blank line after the headers).
    if (partRead_ == 0 && v.size() >= dash_.size() && v.substr(0, dash_.size()) == dash_) {
      if (v.size() == dash_.size() && !bodyEOF_) {
        if (rt::Error err = fill(); err && err != ErrEOF()) return {0, err};
        continue;
      }
      const char c = v.size() > dash_.size() ? v[dash_.size()] : '\0';
      if (c == '-' || IsLWSP(c) || c == '\r' || c == '\n') {
        pos_ += dash_.size();
        state_ = State::kPartEnd;
        return {0, ErrEOF()};
      }
    }
    // `safe` counts the leading bytes that can be given out now; `from` is where the search
    // resumes after a false match. With boundary XB the delimiter is 6 bytes, so of 10 buffered
    // bytes without a match 5 go out and 5 are held back.
    size_t from = 0, safe = 0;
    bool need_more = false;
    for (;;) {
      size_t i = v.find(nlDash_, from);
      if (i == std::string_view::npos) {
        // A delimiter may begin in the last bytes: keep them.
        safe = v.size() >= nlDash_.size() ? v.size() - (nlDash_.size() - 1) : 0;
        need_more = true;
        break;
      }
      const size_t after = i + nlDash_.size();
      // The byte after the boundary decides whether this is a delimiter, and a '-' needs a second
      // one. While those bytes are not buffered, the content before the match goes out and the
      // match itself waits.
      if (after >= v.size() || (v[after] == '-' && after + 1 >= v.size())) {
        // At the body's end an undecided match can no longer become a delimiter. The remaining
        // bytes go out as content, and the read after them reports the unexpected EOF.
        if (bodyEOF_) {
          safe = v.size();
          need_more = true;
          break;
        }
        safe = i;
        need_more = true;
        break;
      }
      const char c = v[after];
      if ((c == '-' && v[after + 1] == '-') || IsLWSP(c) || c == '\r' || c == '\n') {
        // A match at the front ends the part. One further on first yields the content before it,
        // and a later call finds it at the front.
        if (i == 0) {
          pos_ += nlDash_.size();
          state_ = State::kPartEnd;
          return {0, ErrEOF()};
        }
        safe = i;
        break;
      }
      from = i + 1;  // "\r\n--boundaryX" is content
    }
    if (safe > 0) {
      const size_t n = std::min(safe, len);
      std::memcpy(p, v.data(), n);
      pos_ += n;
      partRead_ += n;
      return {n, {}};
    }
    if (need_more) {
      if (bodyEOF_) return {0, ErrUnexpectedEOF()};
      if (rt::Error err = fill()) {
        return {0, err == ErrEOF() ? ErrUnexpectedEOF() : err};
      }
    }
  }
}

// Reads lines until the blank one. Byte and line totals run over all parts of the reader, so many
// small header blocks meet the same limits as one large block.
rt::Error MultipartReader::readHeaders(gohttp::Header& h) {
  std::string last;  // canonical name of the previous line, for folded lines
  for (;;) {
    size_t nl;
    while ((nl = view().find('\n')) == std::string_view::npos) {
      if (headerBytes_ + static_cast<int64_t>(avail()) > maxHeaderBytes_) return ErrMessageTooLarge();
      if (rt::Error err = fill()) return err == ErrEOF() ? ErrUnexpectedEOF() : err;
    }
    std::string_view line = view().substr(0, nl + 1);
    pos_ += line.size();
    headerBytes_ += static_cast<int64_t>(line.size());
    if (headerBytes_ > maxHeaderBytes_ || ++headerLines_ > kMaxHeaderLines) {
      return ErrMessageTooLarge();
    }
    line = line.substr(0, line.size() - 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return {};
    if (IsLWSP(line.front())) {
      if (last.empty()) return rt::Errorf("malformed MIME header initial line: %s", line);
      auto& vals = h.RawMap()[last];
      vals.back() += ' ';
      vals.back() += TrimLWSP(line);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return rt::Errorf("malformed MIME header line: %s", line);
    }
    last = CanonicalHeaderKey(TrimLWSP(line.substr(0, colon)));
    h.Add(last, std::string(TrimLWSP(line.substr(colon + 1))));
  }
}

MultipartReader::PartResult MultipartReader::NextPart() {
  if (state_ == State::kDone) return {nullptr, ErrEOF()};
  if (state_ == State::kInPart) {  // skip the rest of the current part
    char sink[4096];
    for (;;) {
      ReadResult r = readPart(sink, sizeof sink);
      if (r.err == ErrEOF()) break;
      if (r.err) return {nullptr, r.err};
    }
  }
  if (state_ == State::kStart) {
    // Skip the preamble up to the first "--boundary" line.
    bool mid_line = false;  // bytes of the current line were dropped
    for (;;) {
      size_t nl = view().find('\n');
      if (nl == std::string_view::npos) {
        // A preamble line this long is dropped piecemeal to bound memory. mid_line remembers that,
        // so a "--boundary" in the tail is not taken for the start of a line.
        if (avail() > kMaxSkippedLine + dash_.size()) {
          pos_ = buf_.size();
          mid_line = true;
        }
        if (rt::Error err = fill()) return {nullptr, err == ErrEOF() ? ErrUnexpectedEOF() : err};
        continue;
      }
      std::string_view line = view().substr(0, nl + 1);
      pos_ += line.size();
      const bool was_mid = std::exchange(mid_line, false);
      if (was_mid || line.substr(0, dash_.size()) != dash_) continue;
      std::string_view rest = line.substr(dash_.size());
      if (rest.substr(0, 2) == "--" && TrimLWSP(rest.substr(2)).empty()) {
        state_ = State::kDone;  // a form without parts
        return {nullptr, ErrEOF()};
      }
      while (!rest.empty() && IsLWSP(rest.front())) rest.remove_prefix(1);
      if (rest == "\n") {
        nlDash_ = "\n" + dash_;  // the sender frames with LF alone
        break;
      }
      if (rest == "\r\n") break;
    }
  } else {  // kPartEnd: the rest of the delimiter line
    // readPart stopped right after the boundary text. Two bytes are enough to tell a closing "--"
    // from the end of an ordinary delimiter line.
    while (avail() < 2) {
      if (rt::Error err = fill()) return {nullptr, err == ErrEOF() ? ErrUnexpectedEOF() : err};
    }
    if (view().substr(0, 2) == "--") {
      state_ = State::kDone;
      return {nullptr, ErrEOF()};
    }
    size_t nl;
    while ((nl = view().find('\n')) == std::string_view::npos) {
      if (avail() > kMaxSkippedLine) return {nullptr, rt::Error::New("multipart: boundary line too long")};
      if (rt::Error err = fill()) return {nullptr, err == ErrEOF() ? ErrUnexpectedEOF() : err};
    }
    std::string_view rest = view().substr(0, nl + 1);
    pos_ += rest.size();
    while (!rest.empty() && IsLWSP(rest.front())) rest.remove_prefix(1);
    // The part of nlDash_ in front of dash_: CR LF, or LF alone if the first boundary line ended
    // that way. Later delimiter lines must end the same way.
    const std::string_view want = std::string_view(nlDash_).substr(0, nlDash_.size() - dash_.size());
    if (rest != want) {
      return {nullptr, rt::Errorf("multipart: expecting a new Part; got line %q", std::string(rest))};
    }
  }
  if (++parts_ > kMaxParts) return {nullptr, ErrMessageTooLarge()};
  // Destroys the previous Part, so pointers from earlier calls dangle from here on.
  part_.reset(new Part(this));
  if (rt::Error err = readHeaders(part_->Header)) return {nullptr, err};
  partRead_ = 0;
  state_ = State::kInPart;
  return {part_.get(), {}};
}

// ---- FileHeader and Form ----

struct FormReaderAccess {
  static std::string& content(FileHeader& f) { return f.content_; }
  static std::shared_ptr<TempFile>& file(FileHeader& f) { return f.file_; }
  static const std::shared_ptr<TempFile>& file(const FileHeader& f) { return f.file_; }
};

FileHeader::OpenResult FileHeader::Open() const {
  // In-memory content gets a StringBody. A file gets a fresh descriptor per call, so streams
  // opened side by side keep separate offsets; O_CLOEXEC keeps it out of programs started by exec.
  if (!file_) return {std::make_unique<StringBody>(content_), {}};
  int fd = ::open(file_->path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {nullptr, SysError("open", file_->path())};
  return {std::make_unique<FdBody>(fd), {}};
}

BytesResult FileHeader::ReadAll() const {
  if (!file_) return {content_, {}};
  auto [body, err] = Open();
  if (err) return {{}, err};
  return gohttp::ReadAll(*body, -1);
}

const std::string& FileHeader::TempPath() const {
  static const std::string kNone;
  return file_ ? file_->path() : kNone;
}

const FileHeader* Form::First(std::string_view name) const {
  auto it = File.find(std::string(name));
  return it == File.end() || it->second.empty() ? nullptr : it->second.front().get();
}

// Carries on after a failure so that one stuck file does not keep the others. Entries stay in File
// with their path, so a later Open fails instead of giving empty content, while streams already
// open can read on.
rt::Error Form::RemoveAll() {
  rt::Error first;
  for (auto& [name, files] : File) {
    for (auto& f : files) {
      if (auto& tf = FormReaderAccess::file(*f)) {
        if (rt::Error err = tf->Remove(); err && !first) first = err;
      }
    }
  }
  return first;
}

namespace {

rt::Error WriteAllFd(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Reads up to limit + 1 bytes of the part into `out`.
rt::Error ReadUpTo(Part& p, int64_t limit, std::string& out) {
  char buf[kReadChunk];
  // The byte beyond the limit lets the caller tell a part that just fits from one that is too
  // long, as both return no error: with limit 200, a 200-byte part gives 200 bytes and a longer
  // one 201. `room` is at least 1 here, so no empty read is issued.
  while (static_cast<int64_t>(out.size()) <= limit) {
    const int64_t room = limit + 1 - static_cast<int64_t>(out.size());
    ReadResult r = p.Read(buf, static_cast<size_t>(std::min<int64_t>(room, sizeof buf)));
    out.append(buf, r.n);
    if (r.err == ErrEOF()) return {};
    if (r.err) return r.err;
  }
  return {};
}

}  // namespace

// Two budgets run side by side: max_memory pays for file content kept in memory, max_values for
// field values and part headers. An error returns a null form, and dropping the partial one
// removes the temporary files made so far.
FormResult ReadMultipartForm(Body& body, const std::string& boundary, int64_t max_memory) {
  if (boundary.empty()) return {nullptr, ErrMissingBoundary()};
  // Bounded so that the reads' "limit + 1" cannot overflow.
  constexpr int64_t kMaxAllowance = std::numeric_limits<int64_t>::max() / 2;
  max_memory = std::clamp<int64_t>(max_memory, 0, kMaxAllowance);
  int64_t max_values = max_memory + kValueAllowance;
  MultipartReader mr(body, boundary, max_values);
  auto form = std::make_shared<Form>();
  int64_t charged_headers = 0;
  for (;;) {
    auto [part, err] = mr.NextPart();
    if (err == ErrEOF()) break;
    if (err) return {nullptr, err};
    // HeaderBytes is a running total, so only its growth since the last charge is taken off. Parts
    // skipped for lack of a name pay for their headers too.
    max_values -= mr.HeaderBytes() - charged_headers;
    charged_headers = mr.HeaderBytes();
    if (max_values < 0) return {nullptr, ErrMessageTooLarge()};
    const std::string name = part->FormName();
    if (name.empty()) continue;
    if (!part->HasFileName()) {
      std::string value;
      if (rt::Error rerr = ReadUpTo(*part, max_values, value)) return {nullptr, rerr};
      if (static_cast<int64_t>(value.size()) > max_values) return {nullptr, ErrMessageTooLarge()};
      max_values -= static_cast<int64_t>(value.size());
      form->Value[name].push_back(std::move(value));
      continue;
    }
    auto fh = std::make_shared<FileHeader>();
    fh->Filename = part->FileName();
    fh->Header = part->Header;
    std::string& content = FormReaderAccess::content(*fh);
    if (rt::Error rerr = ReadUpTo(*part, max_memory, content)) return {nullptr, rerr};
    if (static_cast<int64_t>(content.size()) > max_memory) {
      auto [tf, fd, terr] = TempFile::Make();
      if (terr) return {nullptr, terr};
      // From here the FileHeader shares ownership, so the file outlives `tf` on success and is
      // unlinked on an error return.
      FormReaderAccess::file(*fh) = tf;
      int64_t size = static_cast<int64_t>(content.size());
      rt::Error werr = WriteAllFd(fd, content, tf->path());
      std::string().swap(content);
      char buf[kReadChunk];
      while (!werr) {
        ReadResult r = part->Read(buf, sizeof buf);
        if (r.n > 0) {
          werr = WriteAllFd(fd, std::string_view(buf, r.n), tf->path());
          size += static_cast<int64_t>(r.n);
        }
        if (r.err == ErrEOF()) break;
        if (r.err) werr = r.err;
      }
      // close can report a delayed write error, so its result counts, but it must not hide an
      // earlier one. It runs after a failed write too, or the descriptor would leak.
      if (::close(fd) != 0 && !werr) werr = SysError("close", tf->path());
      if (werr) return {nullptr, werr};
      fh->Size = size;
    } else {
      fh->Size = static_cast<int64_t>(content.size());
      // Only content kept in memory uses up the budget. A file sent to disk leaves it unchanged,
      // so a smaller one after it can still fit.
      max_memory -= fh->Size;
    }
    form->File[name].push_back(std::move(fh));
  }
  return {std::move(form), {}};
}

FormResult ParseMultipartForm(Request& r, int64_t max_memory) {
  MediaType mt = ParseMediaType(r.Header.Get("Content-Type"));
  if (mt.err || mt.type != "multipart/form-data") return {nullptr, ErrNotMultipart()};
  auto it = mt.params.find("boundary");
  if (it == mt.params.end() || it->second.empty()) return {nullptr, ErrMissingBoundary()};
  return ReadMultipartForm(r.GetBody(), it->second, max_memory);
}

FormFileResult FormFile(Request& r, std::string_view key, int64_t max_memory) {
  auto [form, err] = ParseMultipartForm(r, max_memory);
  if (err) return {nullptr, nullptr, err};
  // Only file parts are searched; a plain field of that name does not count. The form goes back
  // with ErrMissingFile as well, so its other contents stay usable.
  auto it = form->File.find(std::string(key));
  if (it == form->File.end() || it->second.empty()) return {nullptr, form, ErrMissingFile()};
  return {it->second.front(), form, {}};
}

}  // namespace gohttp
