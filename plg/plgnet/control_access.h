// ControlAccess: who may use the control routes of a control plug-in.
//
// The control interface has no login and belongs on a loopback or
// management address, which a browser on the operator's machine reaches for
// any web page. Three checks keep such pages out:
// - the Host check (against DNS rebinding): the request's Host must be an IP
//   literal, "localhost" (any port) or a name of the plug-in's
//   "allowed-hosts" list (port ignored, letter case too);
// - the cross-site check (CrossSite): an Origin whose host and port differ
//   from the Host's (a Host without port takes the default port of the
//   Origin's scheme; "null" and more than one Origin header never match),
//   or, without Origin, "Sec-Fetch-Site: cross-site";
// - the same-origin check: a request that carries "Sec-Fetch-Site" must be
//   marked "same-origin" or "none" (typed by the operator), so that pages of
//   the same site on another port ("same-site", also for images and links,
//   which send no Origin) are refused as well.
// A refused request gets the plain-text error reply 403. Requests without
// Origin and Sec-Fetch-Site (curl, scripts) and same-origin requests of the
// shipped pages pass. Every reply of a guarded route carries
// "X-Content-Type-Options: nosniff", so that a browser never takes a reply
// for another type than the one it is given.
//
//   auto access = std::make_shared<plgnet::ControlAccess>();
//   access->SetAllowedHosts("ops.example, cors-admin");
//   mux->RegisterHandler("/sys/cmd", access->Guard(handler));
//
// Thread safety: every method may be called from any thread; Guard's
// handlers read the list in force when each request arrives.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/gohttp/request.h"
#include "goutils/gohttp/response_writer.h"

namespace plgnet {

inline constexpr char kHostRefusal[] = "host not allowed";
inline constexpr char kCrossSiteRefusal[] = "cross-site request refused";
inline constexpr char kOtherOriginRefusal[] = "request from another origin refused";

// An authority "host", "host:port" or "[v6]:port" split; ok false when it
// is malformed (an empty host, a port that is not a number up to 65535).
struct Authority {
  std::string host;  // lower-case; an IPv6 literal keeps its brackets
  int port = -1;     // -1: none given
  bool ok = false;
};
Authority ParseAuthority(std::string_view a);

// The Origin header of a request.
struct RequestOrigin {
  bool present = false;  // the request has an Origin header
  // Exactly one Origin header, of the form scheme "://" authority; false
  // for "null", for more than one header and for anything else.
  bool ok = false;
  std::string scheme;  // lower-case
  Authority authority;
};
RequestOrigin OriginOf(const gohttp::Request& r);

// True when the Host header text ("name", "name:port", "[v6]:port") names
// an IP literal, "localhost" or one of `allowed` (lower-case names).
bool HostAllowed(std::string_view host, const std::vector<std::string>& allowed);
// True when the request comes from another site (the rule above).
bool CrossSite(const gohttp::Request& r);

class ControlAccess : public std::enable_shared_from_this<ControlAccess> {
 public:
  // Takes the comma-separated names of "allowed-hosts" (blanks around each
  // name and empty names dropped).
  void SetAllowedHosts(std::string_view list);
  std::vector<std::string> AllowedHosts() const;

  // True when the request may go on; otherwise answers it with 403 and
  // answers false.
  bool Check(gohttp::ResponseWriter& w, const gohttp::Request& r) const;
  // `h` behind Check.
  gohttp::HandlerPtr Guard(gohttp::HandlerPtr h);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> hosts_;  // guarded by mu_; lower-case
};

}  // namespace plgnet
