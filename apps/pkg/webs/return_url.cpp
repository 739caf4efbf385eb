/*
 * Decides whether a return address stays on the service and adds suffixes to addresses.
 * AcceptReturnUrl first cleans the text as a browser would, then lets a relative reference through
 * or compares the parsed origins of address and prefix. The cleaned text is what gets judged and
 * what is returned, so the caller has to use the result and not its own input.
 */
#include "apps/pkg/webs/return_url.h"

#include <cctype>
#include <cstdint>

namespace webs {

namespace {

struct Origin {
  std::string scheme;  // lower case
  std::string host;    // lower case
  int port = -1;
};

bool IsSpecial(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp";
}

int DefaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Browser clean-up: C0 controls and blanks trimmed at both ends, tabs and
// line breaks dropped everywhere, "\" as "/".
std::string Clean(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    out += c == '\\' ? '/' : c;
  }
  return out;
}

// The scheme's length (up to the ":"), 0 when the text has none.
size_t SchemeLength(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ':') return i;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// The origin of a cleaned absolute address; none when it has no host or a
// bad port.
std::optional<Origin> ParseOrigin(std::string_view s) {
  size_t n = SchemeLength(s);
  if (n == 0) return std::nullopt;
  Origin o;
  o.scheme = Lower(s.substr(0, n));
  std::string_view rest = s.substr(n + 1);
  size_t slashes = 0;
  while (slashes < rest.size() && rest[slashes] == '/') ++slashes;
  if (slashes < 2) return std::nullopt;  // "http:x", "http:/x": no host here
  // Extra slashes are accepted for the special schemes alone; any other scheme needs exactly two
  // before its host.
  if (!IsSpecial(o.scheme) && slashes != 2) return std::nullopt;
  rest.remove_prefix(slashes);
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view host = auth, port;
  // An IPv6 host has colons of its own, so the port is looked for after the closing bracket:
  // "[::1]:8080" gives host "[::1]" and port 8080.
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = auth.substr(0, close + 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (size_t colon = auth.find(':'); colon != std::string_view::npos) {
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  o.host = Lower(host);
  o.port = DefaultPort(o.scheme);
  if (!port.empty()) {
    int64_t v = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
      // Checking after each digit keeps v small however long the port text is: 99999 is refused at
      // its fifth digit, when v passes 65535.
      if (v > 65535) return std::nullopt;
    }
    o.port = static_cast<int>(v);
  }
  return o;
}

}  // namespace

std::optional<std::string> AcceptReturnUrl(std::string_view addr, std::string_view prefix) {
  std::string url = Clean(addr);
  if (url.empty()) return std::nullopt;
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  }
  if (SchemeLength(url) == 0) {
    // Two leading slashes name a host even without a scheme. Clean has run already, so "/\host"
    // and a pair split by a tab arrive here as "//host" too.
    if (url.size() >= 2 && url[0] == '/' && url[1] == '/') return std::nullopt;
    return url;
  }
  std::optional<Origin> want = ParseOrigin(Clean(prefix));
  std::optional<Origin> got = ParseOrigin(url);
  // A prefix without a host has no origin to compare with, so every absolute address is refused
  // against it.
  if (!want || !got) return std::nullopt;
  if (want->scheme != got->scheme || want->host != got->host || want->port != got->port) {
    return std::nullopt;
  }
  return url;
}

std::string checkAddUrlSuffix(const std::string& addr, std::string_view suffix) {
  if (suffix.empty()) return addr;
  return addr + (addr.find('?') == std::string::npos ? "?" : "&") + std::string(suffix);
}

}  // namespace webs
