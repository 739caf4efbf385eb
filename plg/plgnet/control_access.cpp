#include "plg/plgnet/control_access.h"

#include <arpa/inet.h>

#include <algorithm>

#include "dedure/text.h"
#include "goutils/gohttp/comm.h"
#include "goutils/gohttp/status.h"
#include "goutils/utils/text.h"

namespace plgnet {

namespace {

bool IpLiteral(const std::string& host) {
  unsigned char addr[16];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), addr) == 1;
  }
  return inet_pton(AF_INET, host.c_str(), addr) == 1;
}

int DefaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return -1;
}

// Whether every "Sec-Fetch-Site" value marks a request of this origin
// ("same-origin") or one the operator typed ("none"); true without one.
bool FetchSiteOwn(const gohttp::Request& r) {
  const std::vector<std::string>* values = r.Header.Values("Sec-Fetch-Site");
  if (values == nullptr) return true;
  for (const std::string& v : *values) {
    const std::string site = utils::ToLowerText(dedure::Trim(v));
    if (site != "same-origin" && site != "none") return false;
  }
  return true;
}

}  // namespace

Authority ParseAuthority(std::string_view a) {
  Authority out;
  std::string_view host = a, port;
  if (a.starts_with('[')) {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return out;
    host = a.substr(0, close + 1);
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return out;
      port = rest.substr(1);
      if (port.empty()) return out;
    }
  } else if (size_t colon = a.rfind(':'); colon != std::string_view::npos) {
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
    if (port.empty()) return out;
  }
  if (host.empty()) return out;
  if (!port.empty()) {
    if (port.size() > 5) return out;
    int p = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return out;
      p = p * 10 + (c - '0');
    }
    if (p > 65535) return out;
    out.port = p;
  }
  out.host = utils::ToLowerText(host);
  out.ok = true;
  return out;
}

RequestOrigin OriginOf(const gohttp::Request& r) {
  RequestOrigin out;
  const std::vector<std::string>* values = r.Header.Values("Origin");
  if (values == nullptr) return out;
  out.present = true;
  if (values->size() != 1) return out;
  const std::string origin = utils::ToLowerText(dedure::Trim(values->front()));
  size_t sep = origin.find("://");
  if (sep == std::string::npos || sep == 0) return out;  // "null" and the like
  out.authority = ParseAuthority(std::string_view(origin).substr(sep + 3));
  out.scheme = origin.substr(0, sep);
  out.ok = out.authority.ok;
  return out;
}

bool HostAllowed(std::string_view host, const std::vector<std::string>& allowed) {
  Authority a = ParseAuthority(host);
  if (!a.ok) return false;
  if (a.host == "localhost" || IpLiteral(a.host)) return true;
  return std::find(allowed.begin(), allowed.end(), a.host) != allowed.end();
}

bool CrossSite(const gohttp::Request& r) {
  if (const RequestOrigin origin = OriginOf(r); origin.present) {
    if (!origin.ok) return true;
    const Authority& from = origin.authority;
    Authority to = ParseAuthority(r.Host);
    if (!to.ok) return true;
    int from_port = from.port >= 0 ? from.port : DefaultPort(origin.scheme);
    int to_port = to.port >= 0 ? to.port : DefaultPort(origin.scheme);
    return from.host != to.host || from_port != to_port;
  }
  return utils::ToLowerText(dedure::Trim(r.Header.Get("Sec-Fetch-Site"))) == "cross-site";
}

void ControlAccess::SetAllowedHosts(std::string_view list) {
  std::vector<std::string> hosts;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string name = dedure::Trim(list.substr(0, comma));
    if (!name.empty()) hosts.push_back(utils::ToLowerText(name));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  std::lock_guard lock(mu_);
  hosts_ = std::move(hosts);
}

std::vector<std::string> ControlAccess::AllowedHosts() const {
  std::lock_guard lock(mu_);
  return hosts_;
}

bool ControlAccess::Check(gohttp::ResponseWriter& w, const gohttp::Request& r) const {
  if (!HostAllowed(r.Host, AllowedHosts())) {
    gohttp::Error(w, kHostRefusal, gohttp::StatusForbidden);
    return false;
  }
  if (CrossSite(r)) {
    gohttp::Error(w, kCrossSiteRefusal, gohttp::StatusForbidden);
    return false;
  }
  if (!FetchSiteOwn(r)) {
    gohttp::Error(w, kOtherOriginRefusal, gohttp::StatusForbidden);
    return false;
  }
  return true;
}

gohttp::HandlerPtr ControlAccess::Guard(gohttp::HandlerPtr h) {
  return gohttp::HandlerFunc(
      [self = shared_from_this(), h = std::move(h)](gohttp::ResponseWriter& w, gohttp::Request& r) {
        w.Header().Set("X-Content-Type-Options", "nosniff");
        if (self->Check(w, r)) h->ServeHTTP(w, r);
      });
}

}  // namespace plgnet
