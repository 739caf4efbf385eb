/*
 * Writes small standard replies: plain-text errors, and redirects whose target becomes a cleaned
 * path from the root when it has no scheme. Both set their headers first, then send the status,
 * then the body, since the headers must be in place when the status goes out.
 */
#include "goutils/gohttp/comm.h"

#include <string>

#include "goutils/gohttp/url.h"

namespace gohttp {

void Error(ResponseWriter& w, std::string_view message, int code) {
  gohttp::Header& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(message);
  body += '\n';
  w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", StatusNotFound); }

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void Redirect(ResponseWriter& w, Request& r, std::string_view url, int code) {
  std::string target(url);
  bool has_scheme = false;
  {
    size_t colon = target.find("://");
    size_t first_sep = target.find_first_of("/?");
    has_scheme = colon != std::string::npos && (first_sep == std::string::npos || colon < first_sep);
  }
  if (!has_scheme) {
    std::string query;
    if (size_t q = target.find('?'); q != std::string::npos) {
      query = target.substr(q);
      target.resize(q);
    }
    if (target.empty() || target.front() != '/') {
      std::string old = r.Url.Path.empty() ? "/" : r.Url.Path;
      // Keeps the path up to its last slash: from "/a/b" and target "c" this makes "/a/c".
      std::string dir = old.substr(0, old.rfind('/') + 1);
      target = dir + target;
    }
    bool trailing = !target.empty() && target.back() == '/';
    target = CleanPath(target);
    if (trailing && target.back() != '/') target += '/';
    target += query;
  }
  gohttp::Header& h = w.Header();
  // Read before the Set below, which would otherwise make the type look like the caller's and
  // suppress the body.
  bool had_type = h.Has("Content-Type");
  h.Set("Location", target);
  if (!had_type && (r.Method == "GET" || r.Method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  if (!had_type && r.Method == "GET") {
    std::string body = "<a href=\"" + HtmlEscape(target) + "\">" + StatusText(code) + "</a>.\n\n";
    w.Write(body);
  }
}

}  // namespace gohttp
