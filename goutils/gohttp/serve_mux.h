// GoHttpServeMux: the process-wide route table through which every HTTP
// request of the process is routed, and the handle that holds it.
//
// Plug-ins publish and withdraw path patterns at run time. A pattern ending
// in "/" is a prefix pattern (it matches itself exactly and every path it
// begins); any other pattern matches only itself. A request's path is looked
// up exactly first, then against the prefix patterns, longest first. An entry
// hook may refuse a request before routing (it then answers it itself);
// unmatched paths get the plain-text 404 reply; every dispatch runs under the
// fault catcher (utils::PanicHandlerWithDebugString, the routed path as its
// note), so a handler that faults leaves the client whatever it had written.
//
//   auto mux = gohttp::CheckDefaultGoHttpServeMux();    // made with "/" once
//   gohttp::HttpHandle("/echo", gohttp::HandlerFunc(Echo));
//   mux->SetOnHttpRequestEntry([](auto& w, auto& r) { return Admit(w, r); });
//
// A table made with NewGoHttpServeMux is mounted on the default dispatcher
// (DefaultServeMux, which servers without a handler of their own use); a
// table constructed directly is mounted nowhere and serves as a handler of
// its own (tests, embedding).
//
// Thread safety: every method may be called from any thread at any time, also
// from inside a handler or the hook; no lock is held while they run.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/gohttp/request.h"
#include "goutils/gohttp/response_writer.h"
#include "goutils/utils/syncmap.h"

namespace gohttp {

class GoHttpServeMux : public Handler {
 public:
  // The entry hook: true lets the request be routed; false ends it (the hook
  // has answered it).
  using EntryHook = std::function<bool(ResponseWriter& w, Request& r)>;

  struct MatchResult {
    HandlerPtr handler;   // null when nothing matched
    std::string pattern;  // the matched pattern
  };

  // A table with the mount prefix: one trailing "/" is dropped and the rest
  // kept; an empty result makes a root table. Not mounted anywhere.
  explicit GoHttpServeMux(std::string_view prefix);

  // Adds the pattern when it is free and answers true; a pattern already
  // registered keeps its handler and the answer is false. An empty pattern or
  // a null handler registers nothing (false).
  bool RegisterHandler(std::string_view pattern, HandlerPtr handler);
  bool RegisterHandleFunc(std::string_view pattern, HandlerFn fn) {
    return RegisterHandler(pattern, HandlerFunc(std::move(fn)));
  }
  // Removes the pattern (and its prefix entry); nothing when absent.
  void UnRegisterHandleFunc(std::string_view pattern);
  // Removes the pattern only while it is registered with `handler`; true when
  // it was. An owner withdraws its own route this way, so a pattern taken
  // over by another owner meanwhile stays.
  bool UnRegisterHandler(std::string_view pattern, const HandlerPtr& handler);

  // Installs (or, with an empty function, clears) the entry hook; the last
  // one set governs every request from then on.
  void SetOnHttpRequestEntry(EntryHook hook);

  // The handler of a path: the exact pattern, else the longest registered
  // prefix pattern that begins the path.
  MatchResult Match(std::string_view path) const;

  // The mount entry: a root table routes by the path as it is; a table with
  // prefix P strips P from a path that begins with it (writing the shorter
  // path back into the request) first.
  void ServeHTTP(ResponseWriter& w, Request& r) override;

  const std::string& PrefixPattern() const { return prefixPattern_; }
  bool IsRootPattern() const { return isRootPattern_; }
  std::string TypeName() const override { return "gohttp.GoHttpServeMux"; }

 private:
  struct MuxEntry {
    HandlerPtr h;
    std::string pattern;
  };

  // One dispatch: the hook, the match and the handler, under the catcher.
  void innerHttpHandleMap(const std::string& path, ResponseWriter& w, Request& r);
  std::shared_ptr<const EntryHook> Hook() const;

  // Removes the pattern from both tables. REQUIRES: writeMu_ held.
  void RemoveLocked(const std::string& p);

  // Serialises registrations and withdrawals, so that a pattern's exact
  // entry and its prefix entry come and go together.
  std::mutex writeMu_;
  // Pattern text → handler; read without a lock, changed under writeMu_.
  utils::SyncMap handleMap_;
  const std::string prefixPattern_;
  const bool isRootPattern_;
  mutable std::shared_mutex mu_;
  // Prefix patterns, longest first; guarded by mu_ (and changed under
  // writeMu_).
  std::vector<MuxEntry> es_;
  mutable std::mutex hookMu_;
  std::shared_ptr<const EntryHook> hook_;  // guarded by hookMu_; null when none
};

using GoHttpServeMuxPtr = std::shared_ptr<GoHttpServeMux>;

// A table with the prefix, mounted on the default dispatcher at "/" (root
// table) or at the prefix followed by "/", replacing what was mounted there.
GoHttpServeMuxPtr NewGoHttpServeMux(std::string_view prefix);

// The process-wide table; null until it is created.
GoHttpServeMuxPtr DefaultGoHttpServeMux();
// The process-wide table, created with NewGoHttpServeMux("/") when it does
// not exist yet; it is never replaced afterwards. `created`, when given, is
// set to whether this call made it (true for exactly one call).
GoHttpServeMuxPtr CheckDefaultGoHttpServeMux(bool* created = nullptr);

// RegisterHandler and UnRegisterHandleFunc on the process-wide table; they do
// nothing (HttpHandle answers false) while it does not exist.
bool HttpHandle(std::string_view pattern, HandlerPtr handler);
void UnHandle(std::string_view pattern);

}  // namespace gohttp
