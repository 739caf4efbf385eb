// Multipart form reading (multipart/form-data, RFC 7578 framing of RFC 2046):
// the media type parser that finds the boundary, a streaming part reader,
// and the form reader that keeps small file parts in memory and writes the
// rest to temporary files.
//
//   auto [form, err] = gohttp::ParseMultipartForm(r, 200 << 20);
//   if (err) ...                                // not multipart, bad framing, I/O
//   const gohttp::FileHeader* f = form->First("file");
//   auto [bytes, rerr] = f->ReadAll();          // or f->Open() to stream it
//   // temporary files go when the last reference to the form goes,
//   // or at form->RemoveAll()
//
//   auto [fh, ferr] = gohttp::FormFile(r, "file", 32 << 20);   // one field
//
// Limits. File parts count against `max_memory`: a file part that does not
// fit in what is left of it goes whole to a temporary file. Field values
// (parts without a file name) are always kept in memory and, with the part
// headers, may take at most max_memory + 10 MiB together; a form of more
// than 1000 parts or 10000 part header lines fails with ErrMessageTooLarge.
//
// Thread safety: a reader or form belongs to one thread at a time; a
// FileHeader may be opened from several threads at once (each Open gives its
// own stream).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/gohttp/body.h"
#include "goutils/gohttp/header.h"
#include "rt/error.h"

namespace gohttp {

class Request;

// ---- Media types ----

struct MediaType {
  std::string type;                           // lower-cased, "multipart/form-data"
  std::map<std::string, std::string> params;  // names lower-cased, values unquoted
  rt::Error err;
};
// Parses a Content-Type or Content-Disposition value: a type, then
// ";"-separated name=value parameters whose values are tokens or quoted
// strings. A missing or malformed type, a malformed or repeated parameter is
// an error ("mime: no media type", "mime: invalid media parameter", ...).
MediaType ParseMediaType(std::string_view v);

// ---- Errors ----

// The request's Content-Type is not multipart/form-data (nor multipart/mixed).
const rt::Error& ErrNotMultipart();
// The Content-Type has no "boundary" parameter.
const rt::Error& ErrMissingBoundary();
// FormFile: the form has no file part of that name.
const rt::Error& ErrMissingFile();
// The form exceeds the reader's limits (header above).
const rt::Error& ErrMessageTooLarge();

// ---- Streaming part reader ----

// One part of a multipart body: its headers and its content as a stream.
// Valid until the reader's next NextPart call.
class Part : public Body {
 public:
  gohttp::Header Header;  // the part's headers, canonical names

  // The "name" parameter of Content-Disposition "form-data", else "".
  std::string FormName() const;
  // The "filename" parameter of Content-Disposition reduced to its last
  // path element ("C:\\x\\a.xlsx" and "../a.xlsx" give "a.xlsx"); "" when
  // the part has none.
  std::string FileName() const;
  // True when Content-Disposition names a file (even an empty one).
  bool HasFileName() const;

  // The content: ErrEOF at the part's end, an error when the body ends
  // before the closing boundary or fails.
  ReadResult Read(char* p, size_t len) override;

 private:
  friend class MultipartReader;
  explicit Part(class MultipartReader* r) : r_(r) {}
  void parseDisposition() const;

  class MultipartReader* r_;
  mutable bool dispParsed_ = false;
  mutable bool hasFile_ = false;
  mutable std::string name_, file_;
};

// Reads the parts of a multipart body in order.
class MultipartReader {
 public:
  // REQUIRES: `body` outlives the reader; `boundary` is not empty. The part
  // headers may take `max_header_bytes` in all (ErrMessageTooLarge beyond).
  MultipartReader(Body& body, std::string boundary, int64_t max_header_bytes = 10 << 20);
  ~MultipartReader();
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  struct PartResult {
    Part* part = nullptr;  // owned by the reader
    rt::Error err;
  };
  // Skips what is left of the current part and answers the next one; ErrEOF
  // after the closing boundary; an error for broken framing or a body that
  // ends early.
  PartResult NextPart();
  // Bytes of part headers read so far.
  int64_t HeaderBytes() const { return headerBytes_; }

 private:
  friend class Part;
  enum class State { kStart, kInPart, kPartEnd, kDone };
  rt::Error fill();  // reads more of the body into buf_; ErrEOF at its end
  ReadResult readPart(char* p, size_t len);
  rt::Error readHeaders(gohttp::Header& h);
  size_t avail() const { return buf_.size() - pos_; }
  std::string_view view() const { return std::string_view(buf_).substr(pos_); }

  Body& body_;
  std::string dash_;      // "--" boundary
  std::string nlDash_;    // "\r\n--" boundary (or "\n--" boundary for LF framing)
  std::string buf_;
  size_t pos_ = 0;
  bool bodyEOF_ = false;
  State state_ = State::kStart;
  int64_t maxHeaderBytes_;
  size_t headerLines_ = 0;
  int64_t headerBytes_ = 0;
  size_t parts_ = 0;
  size_t partRead_ = 0;  // content bytes of the current part read so far
  std::unique_ptr<Part> part_;
};

// ---- Forms ----

// One file part of a form: in memory or in a temporary file.
class FileHeader {
 public:
  std::string Filename;   // the part's file name (Part::FileName)
  gohttp::Header Header;  // the part's headers
  int64_t Size = 0;       // content length in bytes

  // A stream over the content; an error when the temporary file cannot be
  // opened (for example after RemoveAll).
  struct OpenResult {
    std::unique_ptr<Body> body;
    rt::Error err;
  };
  OpenResult Open() const;
  // The whole content.
  BytesResult ReadAll() const;
  // The temporary file holding the content, or "" when it is in memory.
  const std::string& TempPath() const;

 private:
  friend struct FormReaderAccess;
  std::string content_;            // when in memory
  std::shared_ptr<class TempFile> file_;  // when on disk
};

class Form {
 public:
  std::map<std::string, std::vector<std::string>> Value;  // fields, in order of arrival
  std::map<std::string, std::vector<std::shared_ptr<FileHeader>>> File;

  // The first file part of the name, or null.
  const FileHeader* First(std::string_view name) const;
  // Removes the temporary files now (the destructor of the last FileHeader
  // referring to one removes it too). The first removal error, if any.
  rt::Error RemoveAll();
};
using FormPtr = std::shared_ptr<Form>;

struct FormResult {
  FormPtr form;  // null on error; on error no temporary file is left
  rt::Error err;
};

// Reads a whole multipart body into a form (limits above). Parts without a
// name are skipped. Temporary files are made in $TMPDIR (else /tmp).
FormResult ReadMultipartForm(Body& body, const std::string& boundary, int64_t max_memory);

// The request's multipart form: ErrNotMultipart or ErrMissingBoundary for a
// request that is not one, else ReadMultipartForm of its body.
FormResult ParseMultipartForm(Request& r, int64_t max_memory);

struct FormFileResult {
  std::shared_ptr<const FileHeader> file;
  FormPtr form;  // the whole form (keeps its temporary files alive)
  rt::Error err;
};
// The first file part named `key` of the request's form; the form's error,
// or ErrMissingFile when it has no such part.
FormFileResult FormFile(Request& r, std::string_view key, int64_t max_memory);

}  // namespace gohttp
