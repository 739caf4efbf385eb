// Return addresses of the sign-on: whether the address a browser comes back
// to after signing on stays on this service, judged as a browser reads the
// address (WHATWG URL): tabs and line breaks dropped, leading and trailing
// blanks and control bytes trimmed, "\" read as "/", and any number of
// slashes after "http:" before the host. So "//evil.example",
// "/\evil.example" and "http:///evil.example" all name a host.
//
//   auto to = webs::AcceptReturnUrl("/page?a=1", "https://app.example/api");
//   if (to) Redirect(*to);   // "/page?a=1"
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace webs {

// The address as a browser reads it, when it is acceptable against the
// prefix: a relative reference (no scheme, no host), or an absolute address
// whose scheme, host (either case) and port (the scheme's default when
// absent) equal the prefix's. None for an empty address, one with a control
// byte left after the clean-up, a host-only reference ("//host"), or any
// other scheme, host or port; the judge errs on refusing what browsers might
// still read as this service (an escaped host, "http:path").
std::optional<std::string> AcceptReturnUrl(std::string_view addr, std::string_view prefix);

// The address with the suffix added after "?" (an address without one) or
// "&"; an empty suffix leaves it as it is.
std::string checkAddUrlSuffix(const std::string& addr, std::string_view suffix);

}  // namespace webs
