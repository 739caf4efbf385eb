/*
 * Routes each request to a handler from a table that can change while requests are being served.
 * Patterns live in a concurrent map for exact lookups, and those ending in "/" also in a
 * length-ordered vector for prefix lookups; writers hold writeMu_ across both so that the two
 * agree. ServeHTTP strips the mount prefix, then the hook and Match decide who answers. The free
 * functions at the end share one process-wide table and do nothing to routes until it exists.
 */
#include "goutils/gohttp/serve_mux.h"

#include <utility>

#include "goutils/gohttp/comm.h"
#include "goutils/gohttp/default_mux.h"
#include "goutils/utils/panic_handler.h"

namespace gohttp {

namespace {

// "/api/" becomes "/api", "/" becomes empty (a root table), and "/api//" keeps "/api/".
std::string TrimOneSlash(std::string_view prefix) {
  if (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  return std::string(prefix);
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

struct DefaultHandle {
  std::mutex mu;
  GoHttpServeMuxPtr mux;  // guarded by mu; set once
};

// Allocated once and never deleted, so threads still running during static destruction can use it.
DefaultHandle& TheDefault() {
  static DefaultHandle* d = new DefaultHandle();
  return *d;
}

}  // namespace

GoHttpServeMux::GoHttpServeMux(std::string_view prefix)
    : prefixPattern_(TrimOneSlash(prefix)), isRootPattern_(prefixPattern_.empty()) {}

bool GoHttpServeMux::RegisterHandler(std::string_view pattern, HandlerPtr handler) {
  if (pattern.empty() || handler == nullptr) return false;
  std::string p(pattern);
  std::lock_guard write(writeMu_);
  auto stored = handleMap_.LoadOrStore(rt::Any(p), rt::Any(handler));
  if (stored.ok) return false;
  if (p.back() == '/') {
    std::unique_lock lock(mu_);
    // Skipping entries at least as long as p keeps the vector longest first, which lets Match stop
    // at its first hit: "/plug/" (6) goes after "/plug/status/" (13).
    auto it = es_.begin();
    while (it != es_.end() && it->pattern.size() >= p.size()) ++it;
    es_.insert(it, MuxEntry{std::move(handler), std::move(p)});
  }
  return true;
}

void GoHttpServeMux::UnRegisterHandleFunc(std::string_view pattern) {
  if (pattern.empty()) return;
  std::lock_guard write(writeMu_);
  RemoveLocked(std::string(pattern));
}

bool GoHttpServeMux::UnRegisterHandler(std::string_view pattern, const HandlerPtr& handler) {
  if (pattern.empty() || handler == nullptr) return false;
  std::string p(pattern);
  std::lock_guard write(writeMu_);
  auto cur = handleMap_.Load(rt::Any(p));
  // Compares handler identity under the same lock as the removal, so no other registration can
  // slip in between.
  if (!cur.ok || cur.value.As<Handler>() != handler) return false;
  RemoveLocked(p);
  return true;
}

void GoHttpServeMux::RemoveLocked(const std::string& p) {
  auto removed = handleMap_.LoadAndDelete(rt::Any(p));
  if (!removed.ok || p.back() != '/') return;
  std::unique_lock lock(mu_);
  for (auto it = es_.begin(); it != es_.end(); ++it) {
    if (it->pattern == p) {
      es_.erase(it);
      break;
    }
  }
}

void GoHttpServeMux::SetOnHttpRequestEntry(EntryHook hook) {
  std::shared_ptr<const EntryHook> next;
  if (hook) next = std::make_shared<const EntryHook>(std::move(hook));
  std::lock_guard lock(hookMu_);
  hook_ = std::move(next);
}

std::shared_ptr<const GoHttpServeMux::EntryHook> GoHttpServeMux::Hook() const {
  std::lock_guard lock(hookMu_);
  return hook_;
}

GoHttpServeMux::MatchResult GoHttpServeMux::Match(std::string_view path) const {
  std::string key(path);
  if (auto exact = handleMap_.Load(rt::Any(key)); exact.ok) {
    return {exact.value.As<Handler>(), std::move(key)};
  }
  std::shared_lock lock(mu_);
  for (const MuxEntry& e : es_) {
    // The result holds its own reference, so the handler outlives a withdrawal that happens after
    // the lock is released.
    if (HasPrefix(path, e.pattern)) return {e.h, e.pattern};
  }
  return {};
}

void GoHttpServeMux::ServeHTTP(ResponseWriter& w, Request& r) {
  if (!isRootPattern_ && HasPrefix(r.Url.Path, prefixPattern_)) {
    r.Url.Path.erase(0, prefixPattern_.size());
    if (HasPrefix(r.Url.RawPath, prefixPattern_)) {
      r.Url.RawPath.erase(0, prefixPattern_.size());
    } else {
      // A raw path that spells the prefix differently cannot be cut by length; keeping it would
      // contradict the shortened Path.
      r.Url.RawPath.clear();
    }
  }
  innerHttpHandleMap(r.Url.Path, w, r);
}

void GoHttpServeMux::innerHttpHandleMap(const std::string& path, ResponseWriter& w, Request& r) {
  utils::PanicHandlerWithDebugString(path, [&] {
    // The local pointer keeps the hook alive if it is replaced mid-call. path refers to
    // r.Url.Path, so a hook that rewrites it changes the route.
    if (auto hook = Hook(); hook != nullptr && !(*hook)(w, r)) return;
    MatchResult m = Match(path);
    if (m.handler != nullptr) {
      m.handler->ServeHTTP(w, r);
    } else {
      Error(w, "404 page not found", StatusNotFound);
    }
  });
}

GoHttpServeMuxPtr NewGoHttpServeMux(std::string_view prefix) {
  auto mux = std::make_shared<GoHttpServeMux>(prefix);
  DefaultServeMux().Handle(mux->IsRootPattern() ? "/" : mux->PrefixPattern() + "/", mux);
  return mux;
}

GoHttpServeMuxPtr DefaultGoHttpServeMux() {
  DefaultHandle& d = TheDefault();
  std::lock_guard lock(d.mu);
  return d.mux;
}

GoHttpServeMuxPtr CheckDefaultGoHttpServeMux(bool* created) {
  DefaultHandle& d = TheDefault();
  // Held through creation, so racing first callers get one table and one mount.
  std::lock_guard lock(d.mu);
  const bool make = d.mux == nullptr;
  if (make) d.mux = NewGoHttpServeMux("/");
  if (created != nullptr) *created = make;
  return d.mux;
}

bool HttpHandle(std::string_view pattern, HandlerPtr handler) {
  auto mux = DefaultGoHttpServeMux();
  return mux != nullptr && mux->RegisterHandler(pattern, std::move(handler));
}

void UnHandle(std::string_view pattern) {
  if (auto mux = DefaultGoHttpServeMux()) mux->UnRegisterHandleFunc(pattern);
}

}  // namespace gohttp
