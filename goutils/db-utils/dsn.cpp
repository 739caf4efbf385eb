/*
 * Cuts a data source name into its parts, checks them and fills a DsnConfig whose defaults stand
 * for whatever the text leaves out. ParseDSN first splits the text, then reads the user part, the
 * address and the options in that order; the first error ends the work, so the config beside an
 * error may be partly filled. MaskDSNPassword uses the same split without the checks, so it also
 * masks text that ParseDSN refuses. The split hands out views into the caller's text, which has to
 * outlive them; the config holds its own strings.
 */
#include "goutils/db-utils/dsn.h"

#include <vector>

#include "dedure/strmap.h"
#include "rt/fmt.h"
#include "rt/num.h"

namespace dbutils {

namespace {

// The user part and the address part of a data source name: everything
// before the last "/" (the database separator), cut at its last "@".
struct Parts {
  std::string_view user;  // "user:password", empty without an "@"
  std::string_view addr;
  std::string_view rest;  // after the "/": "database?options"
  bool has_user = false;
  bool has_slash = false;
};

// Searches from the right because a password may hold the separators: "zub:p@ss:w/rd@tcp(h)/cors"
// is cut at the "/" before cors, then at the "@" before tcp.
Parts Split(std::string_view dsn) {
  Parts p;
  size_t slash = dsn.rfind('/');
  std::string_view head = dsn;
  if (slash != std::string_view::npos) {
    // A "/" inside "unix(...)" belongs to the socket path.
    const size_t close = dsn.rfind(')');
    // With a ")" after it, the last "/" lies inside the parentheses: "root@unix(/run/a.sock)"
    // counts as having no database separator.
    if (close != std::string_view::npos && close > slash) slash = std::string_view::npos;
  }
  if (slash != std::string_view::npos) {
    p.has_slash = true;
    head = dsn.substr(0, slash);
    p.rest = dsn.substr(slash + 1);
  }
  const size_t at = head.rfind('@');
  if (at != std::string_view::npos) {
    p.has_user = true;
    p.user = head.substr(0, at);
    p.addr = head.substr(at + 1);
  } else {
    p.addr = head;
  }
  return p;
}

rt::Error BadDSN(std::string_view what) { return rt::Errorf("invalid data source name: %s", what); }

rt::Error ParseSeconds(std::string_view key, std::string_view value, unsigned* out) {
  auto [d, err] = rt::ParseDuration(value);
  if (err || d.count() < 0) {
    return BadDSN(rt::Sprintf("option %s=%s is not a duration such as 10s", key, value));
  }
  // Rounds up to whole seconds: 1500ms gives 2 and 1ms gives 1, where cutting off would give 0,
  // the value for "not set".
  const int64_t secs = (d.count() + rt::kSecond.count() - 1) / rt::kSecond.count();
  // The limit of 365 days also keeps the cast to unsigned below from losing digits.
  if (secs > 365LL * 24 * 3600) return BadDSN(rt::Sprintf("option %s=%s is too long", key, value));
  *out = static_cast<unsigned>(secs);
  return {};
}

rt::Error ApplyOption(std::string_view key, std::string_view value, DsnConfig* cfg) {
  // Checks the names but stores nothing in the config. An empty piece, as in "utf8,", is refused
  // too.
  if (key == "charset") {
    size_t start = 0;
    for (;;) {
      const size_t end = value.find(',', start);
      std::string_view cs = value.substr(start, end == std::string_view::npos ? end : end - start);
      if (cs != "utf8mb4" && cs != "utf8") {
        return BadDSN(rt::Sprintf("character set %q is not supported (utf8mb4 or utf8)", cs));
      }
      if (end == std::string_view::npos) return {};
      start = end + 1;
    }
  }
  if (key == "parseTime") {
    auto [b, err] = rt::ParseBool(value);
    if (err) return BadDSN(rt::Sprintf("option parseTime=%s is not true or false", value));
    cfg->parse_time = b;
    return {};
  }
  if (key == "loc") {
    if (value == "Local") {
      cfg->loc = rt::Zone::Local();
    } else if (value == "UTC") {
      cfg->loc = rt::Zone::UTC();
    } else {
      return BadDSN(rt::Sprintf("option loc=%s is not supported (Local or UTC)", value));
    }
    return {};
  }
  if (key == "timeout") return ParseSeconds(key, value, &cfg->timeout_secs);
  if (key == "readTimeout") return ParseSeconds(key, value, &cfg->read_timeout_secs);
  if (key == "writeTimeout") return ParseSeconds(key, value, &cfg->write_timeout_secs);
  return BadDSN(rt::Sprintf("unknown option %q", key));
}

rt::Error ParseAddress(std::string_view addr, DsnConfig* cfg) {
  // Leaves the default host and port of the config in place, as the empty "tcp()" does further
  // down.
  if (addr.empty() || addr == "tcp") return {};
  const size_t open = addr.find('(');
  if (open == std::string_view::npos || addr.back() != ')') {
    return BadDSN("the address must be tcp(host:port) or unix(path)");
  }
  const std::string_view net = addr.substr(0, open);
  // Drops the "(" and the final ")": for "tcp(h:1)" the size 8 and open 3 give a length of 3,
  // "h:1". The check of the last character above keeps this length from wrapping below zero.
  const std::string_view inner = addr.substr(open + 1, addr.size() - open - 2);
  if (net == "unix") {
    if (inner.empty()) return BadDSN("unix() needs a socket path");
    cfg->unix_socket = true;
    cfg->socket_path = std::string(inner);
    return {};
  }
  if (net != "tcp") return BadDSN(rt::Sprintf("network %q is not supported (tcp or unix)", net));
  if (inner.empty()) return {};
  std::string_view host = inner;
  // "[::1]:3306", "host:3306", "host".
  size_t colon = std::string_view::npos;
  // Brackets keep the colons of an IPv6 address apart from the one before the port: in
  // "[::1]:3306" close is 4, host is "::1" and colon is 5.
  if (inner.front() == '[') {
    const size_t close = inner.find(']');
    if (close == std::string_view::npos) return BadDSN("unclosed [ in the address");
    host = inner.substr(1, close - 1);
    if (close + 1 < inner.size()) {
      if (inner[close + 1] != ':') return BadDSN("text after ] in the address");
      colon = close + 1;
    }
  } else {
    colon = inner.rfind(':');
    if (colon != std::string_view::npos) host = inner.substr(0, colon);
  }
  if (colon != std::string_view::npos) {
    auto [port, err] = rt::ParseUint(inner.substr(colon + 1), 10, 16);
    // The 16-bit limit refuses 99999; port 0 would fit and needs its own test.
    if (err || port == 0) return BadDSN(rt::Sprintf("port %q", inner.substr(colon + 1)));
    cfg->port = static_cast<unsigned>(port);
  }
  if (host.empty()) return BadDSN("empty host in the address");
  cfg->host = std::string(host);
  return {};
}

}  // namespace

DsnResult ParseDSN(std::string_view dsn) {
  DsnResult r;
  DsnConfig& cfg = r.cfg;
  const Parts p = Split(dsn);
  if (!p.has_slash) {
    r.err = BadDSN("missing the \"/\" before the database name");
    return r;
  }
  if (p.has_user) {
    const size_t colon = p.user.find(':');
    // Without a ":" colon is npos, so substr takes the whole user part and the password stays
    // empty.
    cfg.user = std::string(p.user.substr(0, colon));
    if (colon != std::string_view::npos) cfg.passwd = std::string(p.user.substr(colon + 1));
  }
  if (rt::Error err = ParseAddress(p.addr, &cfg)) {
    r.err = err;
    return r;
  }
  const size_t q = p.rest.find('?');
  cfg.dbname = std::string(p.rest.substr(0, q));
  if (q == std::string_view::npos) return r;
  std::string_view opts = p.rest.substr(q + 1);
  while (!opts.empty()) {
    const size_t amp = opts.find('&');
    const std::string_view pair = opts.substr(0, amp);
    opts = amp == std::string_view::npos ? std::string_view() : opts.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // Unescaping comes after the cuts at "&" and "=", so an escaped %26 or %3D stays part of its
    // value. A pair without "=" gets an empty value.
    auto [key, kerr] = dedure::QueryUnescape(pair.substr(0, eq));
    auto [value, verr] = dedure::QueryUnescape(eq == std::string_view::npos ? std::string_view()
                                                                            : pair.substr(eq + 1));
    if (kerr || verr) {
      r.err = BadDSN(kerr ? kerr.Message() : verr.Message());
      return r;
    }
    if (rt::Error err = ApplyOption(key, value, &cfg)) {
      r.err = err;
      return r;
    }
  }
  return r;
}

std::string MaskDSNPassword(std::string_view dsn) {
  const Parts p = Split(dsn);
  if (!p.has_user) return std::string(dsn);
  const size_t colon = p.user.find(':');
  if (colon == std::string_view::npos) return std::string(dsn);
  // p.user starts at offset 0 of dsn, so its positions are valid in dsn too: "u:p@tcp(h)/db" gives
  // "u:", then "***", then the text from offset 3, "@tcp(h)/db".
  std::string out(dsn.substr(0, colon + 1));
  out.append("***");
  out.append(dsn.substr(p.user.size()));
  return out;
}

}  // namespace dbutils
