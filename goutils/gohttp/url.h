// URL pieces of HTTP requests: the parsed request target, query values and
// the path rules of the route tables.
//
//   auto [u, err] = gohttp::ParseRequestURI("/a%20b?x=1&y=2+3");
//   // u.Path "/a b", u.RawQuery "x=1&y=2+3"
//   gohttp::Values q = gohttp::ParseQuery(u.RawQuery);   // q.Get("y") == "2 3"
//   gohttp::CleanPath("/a/./b//c/..");                   // "/a/b"
//
// Thread safety: pure functions and plain values.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "rt/error.h"

namespace gohttp {

// A parsed URL; for server requests mostly Path and RawQuery are set.
struct URL {
  std::string Scheme;    // "http", lower-case; empty for a path-only target
  std::string Host;      // "host:port" of an absolute target
  std::string Path;      // the path, unescaped ("/a b")
  std::string RawPath;   // the path as received when it is not the plain escape of Path
  std::string RawQuery;  // the query without "?", still escaped

  // The path in escaped form: RawPath when set, else Path escaped.
  std::string EscapedPath() const;
  // EscapedPath, then "?" and RawQuery when there is one; "/" for an empty path.
  std::string RequestURI() const;
  // The whole URL: scheme and host when set, then RequestURI.
  std::string String() const;
};

struct URLResult {
  URL url;
  rt::Error err;
};

// Parses a request target: "*", an absolute path with an optional query
// ("/p?q"), or an absolute URL ("http://host/p?q"). Anything else, and a
// path with a bad "%" escape, is an error.
URLResult ParseRequestURI(std::string_view target);

// Query values: each name holds its values in the order given.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of the name, or "" when it has none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const { return m_.find(name) != m_.end(); }
  // All values of the name, or null.
  const std::vector<std::string>* List(std::string_view name) const;
  void Add(std::string name, std::string value) { m_[std::move(name)].push_back(std::move(value)); }
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // "a=1&b=x+y": names ascending, each value query-escaped.
  std::string Encode() const;

  bool Empty() const { return m_.empty(); }
  size_t Len() const { return m_.size(); }
  Map::const_iterator begin() const { return m_.begin(); }
  Map::const_iterator end() const { return m_.end(); }

 private:
  Map m_;
};

// Parses a query text: pieces between "&" (nothing else separates), each
// split at its first "=" into name and value, both query-unescaped ("+" is a
// blank, "%hh" a byte). Empty pieces and pairs with a bad "%" escape are
// skipped; a piece without "=" gives an empty value.
Values ParseQuery(std::string_view query);

// Unescapes "%hh" in a path ("+" stays "+"); a bad escape is an error.
struct PathResult {
  std::string path;
  rt::Error err;
};
PathResult PathUnescape(std::string_view escaped);

// Escapes a path for a URL: letters, digits, "-_.~" and "$&+,/:;=@" stay,
// every other byte is "%" and two upper-case hexadecimal digits.
std::string EscapePath(std::string_view path);

// The clean form of a request path: "/" for an empty one, a leading "/"
// added, repeated "/" collapsed, "." and ".." segments resolved (".." never
// above the root), a trailing "/" kept.
std::string CleanPath(std::string_view path);

}  // namespace gohttp
