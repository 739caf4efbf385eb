/*
 * Splits request targets and query strings into unescaped values and builds the escaped forms
 * again. Text is cut at its separators before it is unescaped, so an escaped separator stays data.
 * ParseRequestURI keeps the received path in RawPath when escaping Path would not reproduce it,
 * and EscapedPath later chooses between the two. CleanPath works on an already unescaped path and
 * is independent of the parser.
 */
#include "goutils/gohttp/url.h"

#include <utility>

#include "dedure/strmap.h"
#include "rt/fmt.h"

namespace gohttp {

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%", "?" and "#" are not in the set, so EscapePath encodes them and they cannot be taken for an
// escape, a query or a fragment.
bool KeepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// path.Clean over a rooted path: the result always begins with "/".
std::string CleanRooted(std::string_view p) {
  // Works as a stack of segments: "/a/b/../c" pushes a and b, pops b, pushes c and gives "/a/c".
  // The views point into p, which must outlive them.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // At the root there is nothing to pop, so "/../x" becomes "/x".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (std::string_view seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty()) out = "/";
  return out;
}

}  // namespace

std::string URL::EscapedPath() const {
  if (!RawPath.empty()) {
    auto [p, err] = PathUnescape(RawPath);
    // RawPath counts only while it still unescapes to Path. If a caller changes Path after
    // parsing, the outdated RawPath is ignored and Path is escaped afresh.
    if (!err && p == Path) return RawPath;
  }
  return EscapePath(Path);
}

std::string URL::RequestURI() const {
  std::string out = EscapedPath();
  if (out.empty()) out = "/";
  if (!RawQuery.empty()) {
    out += '?';
    out += RawQuery;
  }
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out = Scheme + "://" + Host;
  return out + RequestURI();
}

URLResult ParseRequestURI(std::string_view target) {
  URLResult r;
  if (target.empty()) {
    r.err = rt::Error::New("empty url");
    return r;
  }
  if (target == "*") {
    r.url.Path = "*";
    return r;
  }
  std::string_view rest = target;
  if (rest.front() != '/') {
    size_t colon = rest.find("://");
    // A target that starts with neither "/" nor a non-empty scheme is refused, so "relative" and
    // "://h" both fail.
    if (colon == std::string_view::npos || colon == 0) {
      r.err = rt::Error::New(rt::Sprintf("parse %q: invalid URI for request", target));
      return r;
    }
    for (char c : rest.substr(0, colon)) r.url.Scheme += Lower(c);
    rest.remove_prefix(colon + 3);
    size_t slash = rest.find_first_of("/?");
    r.url.Host = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // Splitting before unescaping keeps "%3F" in a path from starting a query.
  size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  if (q != std::string_view::npos) r.url.RawQuery = std::string(rest.substr(q + 1));
  auto [path, err] = PathUnescape(raw_path);
  if (err) {
    // Scheme, Host and RawQuery may already be filled in here, so err has to be checked before url
    // is used.
    r.err = rt::Error::New(rt::Sprintf("parse %q: %s", target, err.Message()));
    return r;
  }
  r.url.Path = std::move(path);
  // "/a%20b" is what escaping "/a b" yields, so RawPath stays empty. "/c%2Fd" unescapes to "/c/d",
  // which escapes to itself, so the received form is stored.
  if (EscapePath(r.url.Path) != raw_path) r.url.RawPath = std::string(raw_path);
  return r;
}

std::string Values::Get(std::string_view name) const {
  const auto* v = List(name);
  return (v == nullptr || v->empty()) ? std::string() : v->front();
}

// The pointer leads into the map: later Add and Set calls on the name show through it, and Del on
// the name leaves it dangling.
const std::vector<std::string>* Values::List(std::string_view name) const {
  auto it = m_.find(name);
  return it == m_.end() ? nullptr : &it->second;
}

void Values::Set(std::string name, std::string value) {
  auto& v = m_[std::move(name)];
  v.clear();
  v.push_back(std::move(value));
}

// The map's transparent comparator lets find take a string_view; erasing by iterator then avoids
// building a std::string key.
void Values::Del(std::string_view name) {
  auto it = m_.find(name);
  if (it != m_.end()) m_.erase(it);
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [name, values] : m_) {
    std::string key = dedure::QueryEscape(name);
    for (const std::string& v : values) {
      // After the first pair out holds at least "=", so this test works even when name and value
      // are both empty.
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += dedure::QueryEscape(v);
    }
  }
  return out;
}

Values ParseQuery(std::string_view query) {
  Values out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    // Only the first "=" splits: "a=b=c" gives the name "a" and the value "b=c".
    size_t eq = piece.find('=');
    std::string_view raw_key = piece.substr(0, eq);
    std::string_view raw_val = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    // Name and value are both unescaped before Add, so a bad escape in either leaves no trace of
    // the pair.
    auto key = dedure::QueryUnescape(raw_key);
    if (key.err) continue;
    auto val = dedure::QueryUnescape(raw_val);
    if (val.err) continue;
    out.Add(std::move(key.value), std::move(val.value));
  }
  return out;
}

PathResult PathUnescape(std::string_view escaped) {
  PathResult r;
  r.path.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    char c = escaped[i];
    if (c != '%') {
      r.path += c;
      continue;
    }
    // An escape cut off by the end of the text counts as bad, like one with a non-hexadecimal
    // digit. For "%2F" the digits 2 and 15 give 47, which is "/".
    int hi = i + 1 < escaped.size() ? HexVal(escaped[i + 1]) : -1;
    int lo = i + 2 < escaped.size() ? HexVal(escaped[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      std::string bad(escaped.substr(i, 3));
      r.path.clear();
      r.err = rt::Error::New(rt::Sprintf("invalid URL escape %q", bad));
      return r;
    }
    r.path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return r;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // The bytes must be unsigned: a negative char would make c >> 4 a negative index into kHex.
  for (unsigned char c : path) {
    if (KeepInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p;
  if (path.front() != '/') p = "/";
  p += path;
  std::string np = CleanRooted(p);
  // CleanRooted drops the trailing slash, so it is put back, except on the root, where it would
  // give "//". "/a/b/." ends in "." and gets none.
  if (p.back() == '/' && np != "/") np += '/';
  return np;
}

}  // namespace gohttp
