/*
 * Turns a request path into one reply: a redirect, an error, a listing or the content of an open
 * file. ServeHTTP cleans the path into the name to open, while serveFileEx still reads the slashes
 * of the uncleaned r.Url.Path to decide on redirects, so both forms are needed. What follows
 * depends on the file information d, which an index page replaces when it can be opened. The open
 * file is then lent to a listing function or handed over to ServeContent.
 */
#include "goutils/httpfs/file_handler.h"

#include "goutils/gohttp/comm.h"
#include "goutils/gohttp/status.h"
#include "goutils/gohttp/url.h"
#include "goutils/httpfs/detail/conditions.h"

namespace httpfs {

namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The last element of a slash path, trailing slashes ignored ("/" for the
// root, "." for an empty path).
std::string PathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// 301 to the relative target, with the request's query.
void LocalRedirect(gohttp::ResponseWriter& w, gohttp::Request& r, std::string target) {
  if (!r.Url.RawQuery.empty()) target += "?" + r.Url.RawQuery;
  w.Header().Set("Location", std::move(target));
  w.WriteHeader(gohttp::StatusMovedPermanently);
}

void ToHTTPError(gohttp::ResponseWriter& w, const rt::Error& err) {
  if (IsNotExist(err)) {
    gohttp::Error(w, "404 page not found", gohttp::StatusNotFound);
  } else if (IsPermission(err)) {
    gohttp::Error(w, "403 Forbidden", gohttp::StatusForbidden);
  } else {
    gohttp::Error(w, "500 Internal Server Error", gohttp::StatusInternalServerError);
  }
}

}  // namespace

void FileHandler::ServeHTTP(gohttp::ResponseWriter& w, gohttp::Request& r) {
  // The slash added here also makes the path non-empty, which the url.back() calls in serveFileEx
  // rely on.
  if (r.Url.Path.empty() || r.Url.Path.front() != '/') r.Url.Path.insert(0, "/");
  if (OnAcceptRequest && !OnAcceptRequest(w, r)) return;
  std::string name = gohttp::CleanPath(r.Url.Path);
  // A rooted clean path has no final "/" except the root itself.
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  serveFileEx(w, r, name);
}

void FileHandler::serveFileEx(gohttp::ResponseWriter& w, gohttp::Request& r,
                              const std::string& name) {
  constexpr std::string_view kIndexPage = "/index.html";
  if (EndsWith(r.Url.Path, kIndexPage)) {
    LocalRedirect(w, r, "./");
    return;
  }
  if (Root == nullptr) {
    gohttp::Error(w, "404 fs page not found", gohttp::StatusNotFound);
    return;
  }
  auto [f, err] = Root->Open(name);
  if (err) {
    ToHTTPError(w, err);
    return;
  }
  auto [d, serr] = f->Stat();
  if (serr) {
    ToHTTPError(w, serr);
    return;
  }

  const std::string& url = r.Url.Path;
  if (d.is_dir) {
    if (url.back() != '/') {
      LocalRedirect(w, r, PathBase(url) + "/");
      return;
    }
  } else if (url.back() == '/') {
    // PathBase drops the final slash, so "/docs/a.txt/" redirects to "../a.txt", which a client
    // resolves to "/docs/a.txt".
    LocalRedirect(w, r, "../" + PathBase(url));
    return;
  }

  // A directory's index page, when it can be opened, stands in for it.
  std::unique_ptr<File> index;
  if (d.is_dir) {
    // The root "/" is first reduced to an empty string, which gives "/index.html" and not
    // "//index.html".
    std::string index_name = name;
    while (!index_name.empty() && index_name.back() == '/') index_name.pop_back();
    index_name += kIndexPage;
    if (auto [ff, ferr] = Root->Open(index_name); !ferr) {
      if (auto [dd, derr] = ff->Stat(); !derr) {
        // From here on d describes the index page, so a regular file passes over the directory
        // branch below, even with ListFiles off.
        d = std::move(dd);
        index = std::move(ff);
      }
    }
  }

  // A reference, because ServeContent takes ownership by move from whichever of the two is served.
  std::unique_ptr<File>& cur = index != nullptr ? index : f;
  if (d.is_dir) {
    if (detail::CheckIfModifiedSince(r, d.mod_time) == detail::Cond::kFalse) {
      detail::WriteNotModified(w);
      return;
    }
    if (!ListFiles) {
      gohttp::Error(w, "404 not found", gohttp::StatusNotFound);
      return;
    }
    const bool top = name == "/";
    if (listtype != 0) {
      dirListJSON(w, r, *cur, top);
    } else {
      dirList(w, r, *cur, top);
    }
    return;
  }
  ServeContent(w, r, d.name, d.mod_time, d.size, std::move(cur), OnServeContent);
}

}  // namespace httpfs
