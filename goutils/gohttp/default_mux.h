// ServeMux: the process's default request dispatcher, the handler of every
// server that has none of its own. The route tables (serve_mux.h) mount on
// it; by itself it only keeps paths clean.
//
// In front of its mounts it answers a request whose path is not in clean
// form (repeated "/", "." or ".." segments) with a 301 redirect to the
// cleaned path, keeping the query; a path that only matches a mount with a
// trailing "/" added is redirected there; "OPTIONS *" gets an empty 200.
//
//   gohttp::DefaultServeMux().Handle("/", table);
//
// Thread safety: every method may be called from any thread at any time.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/gohttp/request.h"
#include "goutils/gohttp/response_writer.h"

namespace gohttp {

class ServeMux : public Handler {
 public:
  // Mounts the handler at the pattern ("/x" exactly, "/x/" as a prefix),
  // replacing what was mounted there; a null handler removes the mount.
  void Handle(std::string pattern, HandlerPtr handler);
  void ServeHTTP(ResponseWriter& w, Request& r) override;
  std::string TypeName() const override { return "gohttp.ServeMux"; }

 private:
  struct Entry {
    std::string pattern;
    HandlerPtr h;
  };
  HandlerPtr Find(std::string_view path) const;

  mutable std::shared_mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_; longest pattern first
};

// The process-wide default dispatcher (made on first use, never destroyed).
ServeMux& DefaultServeMux();

}  // namespace gohttp
