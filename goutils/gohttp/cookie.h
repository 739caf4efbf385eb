// Cookies: reading the Cookie headers of a request and writing Set-Cookie
// lines of a reply.
//
//   for (const gohttp::Cookie& c : r.Cookies()) ...
//   gohttp::SetCookie(w, {.Name = "token", .Value = t, .Path = "/", .HttpOnly = true});
//
// Thread safety: pure functions and plain values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "goutils/gohttp/header.h"
#include "rt/time.h"

namespace gohttp {

class ResponseWriter;

enum class SameSite { kDefault, kLax, kStrict, kNone };

struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  rt::Time Expires;  // the zero time: no Expires attribute
  int MaxAge = 0;    // 0: no Max-Age; < 0: "Max-Age=0" (delete now); > 0: seconds
  bool Secure = false;
  bool HttpOnly = false;
  SameSite SameSiteMode = SameSite::kDefault;

  // The Set-Cookie text; "" when the name is not a valid cookie name. Bytes
  // not allowed in a cookie value are dropped; a value with a blank or a
  // comma is written in double quotes.
  std::string String() const;
};

// The cookies of the request's Cookie headers, in order. Pairs with an
// invalid name or value are skipped; a value in double quotes loses them.
// With a non-empty `name` only the cookies of that name.
std::vector<Cookie> ReadCookies(const Header& h, std::string_view name = {});

// Adds the cookie's Set-Cookie line to the reply header (nothing for an
// invalid name).
void SetCookie(ResponseWriter& w, const Cookie& c);

}  // namespace gohttp
