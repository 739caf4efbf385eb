/*
 * Dispatches a request to the handler mounted for its path. ServeHTTP answers a "*" target itself,
 * redirects a path that is not clean, then looks it up with Find; on a miss it tries the path with
 * a slash added before it answers NotFound. Handle keeps entries_ sorted by falling pattern
 * length, so the first match Find meets is the most specific. The lock covers only the table, not
 * the running handler.
 */
#include "goutils/gohttp/default_mux.h"

#include <mutex>
#include <utility>

#include "goutils/gohttp/comm.h"
#include "goutils/gohttp/url.h"

namespace gohttp {

void ServeMux::Handle(std::string pattern, HandlerPtr handler) {
  std::unique_lock lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->pattern == pattern) {
      entries_.erase(it);
      break;
    }
  }
  if (handler == nullptr || pattern.empty()) return;
  auto it = entries_.begin();
  while (it != entries_.end() && it->pattern.size() >= pattern.size()) ++it;
  entries_.insert(it, Entry{std::move(pattern), std::move(handler)});
}

HandlerPtr ServeMux::Find(std::string_view path) const {
  std::shared_lock lock(mu_);
  for (const Entry& e : entries_) {
    if (e.pattern == path) return e.h;
    // "/x/" takes "/x/a" but not "/x". back() needs a non-empty pattern, which Handle ensures.
    if (e.pattern.back() == '/' && path.substr(0, e.pattern.size()) == e.pattern) return e.h;
  }
  return nullptr;
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) {
  if (r.RequestURI == "*") {
    if (r.Method == "OPTIONS") {
      w.Header().Set("Content-Length", "0");
      w.WriteHeader(StatusOK);
      return;
    }
    if (r.ProtoAtLeast(1, 1)) w.Header().Set("Connection", "close");
    w.WriteHeader(StatusBadRequest);
    return;
  }
  if (r.Method != "CONNECT") {
    std::string clean = CleanPath(r.Url.Path);
    if (clean != r.Url.Path) {
      URL u;
      u.Path = std::move(clean);
      u.RawQuery = r.Url.RawQuery;
      Redirect(w, r, u.RequestURI(), StatusMovedPermanently);
      return;
    }
  }
  HandlerPtr h = Find(r.Url.Path);
  if (h == nullptr && !r.Url.Path.empty() && r.Url.Path.back() != '/') {
    std::string with_slash = r.Url.Path + "/";
    std::shared_lock lock(mu_);
    for (const Entry& e : entries_) {
      if (e.pattern == with_slash) {
        // The redirect is written without the lock; e must not be used from here on.
        lock.unlock();
        URL u;
        u.Path = std::move(with_slash);
        u.RawQuery = r.Url.RawQuery;
        Redirect(w, r, u.RequestURI(), StatusMovedPermanently);
        return;
      }
    }
  }
  if (h == nullptr) {
    NotFound(w, r);
    return;
  }
  h->ServeHTTP(w, r);
}

ServeMux& DefaultServeMux() {
  static ServeMux* m = new ServeMux();
  return *m;
}

}  // namespace gohttp
