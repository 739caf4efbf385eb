// ControlAccess: who may use the control routes of a control plug-in.
//
// The control interface has no login and belongs on a loopback or
// management address, which a browser on the operator's machine reaches for
// any web page. Two checks keep such pages out:
// - the Host check (against DNS rebinding): the request's Host must be an IP
//   literal, "localhost" (any port) or a name of the plug-in's
//   "allowed-hosts" list (port ignored, letter case too);
// - the cross-site check: an Origin whose host and port differ from the
//   Host's (a Host without port takes the default port of the Origin's
//   scheme; "null" never matches), or, without Origin,
//   "Sec-Fetch-Site: cross-site".
// A refused request gets the plain-text error reply 403. Requests without
// Origin and Sec-Fetch-Site (curl, scripts) and same-origin requests of the
// shipped pages pass.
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
