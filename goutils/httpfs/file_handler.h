// FileHandler: serves one directory tree over HTTP: files with conditional
// requests (RFC 7232) and byte ranges (RFC 7233, multipart/byteranges for
// several), canonical-path redirects, a directory's "index.html" in place of
// the directory, and otherwise a directory listing (HTML or JSON) or 404.
//
// Publishers build it as a plain value and put it into the route table behind
// a prefix stripper (funcs.h), so the handler sees paths relative to the tree:
//
//   auto fh = std::make_shared<httpfs::FileHandler>();
//   fh->Root = std::make_shared<httpfs::Dir>("www");
//   fh->ListFiles = true;  fh->listtype = 1;          // JSON listings
//   gohttp::HttpHandle("/files/", httpfs::StripPrefix("/files/", fh));
//
// Replies: a missing name (also through a regular file) 404 "404 page not
// found"; a denied permission 403 "403 Forbidden"; any other open error (a
// NUL byte in the name among them) 500 "500 Internal Server Error"; no Root
// 404 "404 fs page not found"; a directory with listings off 404
// "404 not found". Redirects (301, relative Location, the query kept):
// ".../index.html" to "./", a directory without its final "/" to "name/", a
// file with a final "/" to "../name". No Etag is set here; a hook may set
// one, and the tag conditions compare against it. Every method is served the
// same way; HEAD gets the headers of GET without the body.
//
// Thread safety: set the fields before the handler is published and never
// after; ServeHTTP may then run on any number of threads at once. Files are
// streamed, never loaded whole: the server's connection reads them as the
// client takes the bytes (ServeContent), so a client that reads slowly holds
// an open file and no handler thread, and the file closes with its reply.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "goutils/gohttp/request.h"
#include "goutils/gohttp/response_writer.h"
#include "goutils/httpfs/file_system.h"

namespace httpfs {

// Called for a file once its type is known, before its ranges are read
// (never for listings, redirects, files that cannot be opened or 304/412
// answers), with the reply and the type found for the file (the reply's
// own, by extension, else sniffed; for a multi-range reply the type of the
// parts); it may add headers, which a 416 refusal of the ranges keeps.
using ContentHook = std::function<void(gohttp::ResponseWriter& w, std::string_view type)>;

class FileHandler : public gohttp::Handler {
 public:
  // Called first with every request; false ends the request (the hook has
  // answered it, or leaves it unanswered).
  using AcceptHook = std::function<bool(gohttp::ResponseWriter& w, gohttp::Request& r)>;

  int listtype = 0;            // 0: HTML listings; any other value: JSON listings
  bool ListFiles = false;      // directory listings on
  FileSystemPtr Root;          // the tree; null answers 404 "404 fs page not found"
  AcceptHook OnAcceptRequest;  // optional
  ContentHook OnServeContent;  // optional

  void ServeHTTP(gohttp::ResponseWriter& w, gohttp::Request& r) override;
  std::string TypeName() const override { return "*httpfs.FileHandler"; }

 private:
  void serveFileEx(gohttp::ResponseWriter& w, gohttp::Request& r, const std::string& name);
  void dirList(gohttp::ResponseWriter& w, gohttp::Request& r, File& dir, bool top);
  void dirListJSON(gohttp::ResponseWriter& w, gohttp::Request& r, File& dir, bool top);
};

// Serves an open file (step "serving a file"): Last-Modified, the
// conditions, the content type (the reply's own, else by extension, else
// sniffed; `on_content`, when set, is called with it), ranges, then exactly
// the announced length of bytes. The file goes with the reply: a writer that
// takes a body source (the server's) reads it on the connection's I/O
// thread as the client takes the bytes, and closes it when the reply is
// written; any other writer gets the bytes written here.
void ServeContent(gohttp::ResponseWriter& w, gohttp::Request& r, const std::string& name,
                  const rt::Time& modtime, int64_t size, std::unique_ptr<File> file,
                  const ContentHook& on_content = {});

}  // namespace httpfs
