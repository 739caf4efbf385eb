// Header and URL texts of the request traces and request records, with
// secrets masked.
//
// Header lines read "Name:[v1 v2]\n". The values of Cookie, Authorization,
// Proxy-Authorization and Token (requests) and of Set-Cookie (replies) are
// written as "****", and the value of a "token" query parameter in a URL (the
// traced request URL, a reply's Location) as well, so web tokens and
// passwords never reach a trace or a status page.
//
//   std::string head = plgnet::RequestHeaderText(r.Header);   // "Cookie:[****]\n..."
//   std::string url = plgnet::MaskTokenQuery("/a?token=abc&x=1");  // "/a?token=****&x=1"
//   plgnet::MaskURLPassword("http://u:pw@h/x");                      // "http://u:****@h/x"
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "goutils/gohttp/header.h"

namespace plgnet {

inline constexpr char kMaskedValue[] = "****";

// One line per request header, secrets masked.
std::string RequestHeaderText(const gohttp::Header& h);
// One line per reply header, Set-Cookie masked and the token of a Location
// masked.
std::string ResponseHeaderText(const gohttp::Header& h);
// The URL (path and query, or a whole URL) with the value of every "token"
// query parameter replaced by "****"; the fragment is kept.
std::string MaskTokenQuery(std::string_view url);
// The URL with the password of its user-info ("http://user:pw@host/...")
// written as "****"; a URL without one is answered unchanged. The
// authority runs from after "://" (from the start when there is none) to
// the first "/", "?" or "#"; its user-info ends at the last "@" and the
// password begins after the user-info's first ":".
std::string MaskURLPassword(std::string_view url);
// The text (an error or log line that may quote the URL) with the URL's
// password, where it stands between ":" and "@", written as "****".
std::string MaskURLPasswordIn(std::string_view text, std::string_view url);

}  // namespace plgnet
