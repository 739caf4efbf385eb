// The web token: which user signed on, carried by the browser in the token
// cookie or the "token" query parameter and checked on every request
// without any storage on the server.
//
// A token is the text "<Id>,<Pass>,<Start as Unix seconds>,<MAC>" in URL-safe
// Base64 without padding (RFC 4648, section 5), where MAC is the HMAC-SHA-256
// of the first three fields ("%s,%s,%d") keyed with the service's token key,
// written as 64 upper-case hexadecimal digits. Only the holder of the key can
// make a token that verifies; changing the key invalidates every token.
// Tokens carry no expiry: `Start` is only handed back to the caller.
//
//   webs::TokenPojo p{.Id = "u1"};
//   std::string t = webs::MakeToken(p, key);       // p.Start set to now
//   webs::TokenPojo q;
//   if (rt::Error err = webs::ExtractToken(t, key, q)) ...;   // q == p on success
//
// Thread safety: pure functions of their arguments.
#pragma once

#include <string>
#include <string_view>

#include "rt/error.h"
#include "rt/time.h"

namespace webs {

struct TokenPojo {
  std::string Id;    // the user identifier
  std::string Pass;  // a second text carried unchanged (empty for sign-on tokens)
  rt::Time Start;    // the issue time, whole seconds; the zero time when unset

  // "{Id:<Id> Pass:<Pass> Start:<Unix seconds>}" (Start:0 for the zero time).
  std::string String() const;
};

// The token of the record; "" for an empty key (no token is issued then).
// An unset Start is first set to the current time (whole seconds) in the
// record itself.
std::string MakeToken(TokenPojo& pojo, std::string_view key);

// Checks the token against the key and fills the record's three fields.
// Errors (the record's text form, still empty, in place of %s):
//   "非法的TOKEN, 解密失败[%s]"  empty key; text that is not URL-safe
//                              unpadded Base64 ("=" included) or decodes to
//                              nothing;
//   "非法的TOKEN[%s]"           fewer than four fields, or a fourth field that
//                              is not the MAC of the rest (another key, an
//                              altered text, lower-case digits, a "," in the
//                              identifier or second text).
// An unreadable time field gives the Unix epoch, not an error.
rt::Error ExtractToken(std::string_view token, std::string_view key, TokenPojo& pojo);

// URL-safe Base64 without padding, and its strict reader: only the 64
// characters of that alphabet, no "=", no length of the form 4n+1, unused
// low bits zero. False on any other input.
std::string Base64URLEncode(std::string_view bytes);
bool Base64URLDecode(std::string_view text, std::string& out);

}  // namespace webs
