// Request: one HTTP request as a handler sees it.
//
// The server fills every field from the request line and headers before the
// handler runs; the body is a stream read on demand (body.h).
//
//   void Serve(gohttp::ResponseWriter& w, gohttp::Request& r) {
//     std::string id = r.Query().Get("id");
//     auto [bytes, err] = gohttp::ReadAll(r.GetBody(), 1 << 20);
//   }
//
// Thread safety: a request belongs to the handler serving it; one thread at a
// time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/gohttp/body.h"
#include "goutils/gohttp/cookie.h"
#include "goutils/gohttp/header.h"
#include "goutils/gohttp/url.h"
#include "rt/error.h"

namespace gohttp {

class Request {
 public:
  Request();

  std::string Method = "GET";    // "GET", "POST", ... as received
  URL Url;                       // the parsed target; routes look at Url.Path
  std::string RequestURI;        // the target as received ("/a%20b?x=1")
  std::string Proto = "HTTP/1.1";
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  gohttp::Header Header;         // request headers; "Host" is moved to Host
  std::string Host;              // the Host header, or the host of an absolute target
  std::string RemoteAddr;        // the peer, "ip:port" ("[::1]:5000" for IPv6)
  int64_t ContentLength = 0;     // declared body length; -1 when unknown (chunked)
  std::vector<std::string> TransferEncoding;  // "chunked" for a chunked body
  bool Close = false;            // the client asked to close after the reply

  // The body stream; never null (an empty body reads ErrEOF at once).
  Body& GetBody() { return *body_; }
  void SetBody(std::shared_ptr<Body> body);

  // The URL query, parsed on first use and kept (ParseQuery rules).
  const Values& Query();
  // The request's cookies (ReadCookies of the headers).
  std::vector<Cookie> Cookies() const { return ReadCookies(Header); }
  // The first cookie of the name; the error "http: named cookie not present"
  // when there is none.
  struct CookieResult {
    gohttp::Cookie cookie;
    rt::Error err;
  };
  CookieResult GetCookie(std::string_view name) const;

  bool ProtoAtLeast(int major, int minor) const {
    return ProtoMajor > major || (ProtoMajor == major && ProtoMinor >= minor);
  }

 private:
  std::shared_ptr<Body> body_;
  std::optional<Values> query_;
};

// ErrNoCookie: the error of GetCookie for a missing cookie.
const rt::Error& ErrNoCookie();

// Reads the request's body as ReadAll(r.GetBody(), limit) does, but a body
// whose declared length is past `limit` (>= 0) is not read at all, so that a
// client that waits for "100 Continue" is not told to send it: no bytes and
// ErrBodyTooLarge at once.
BytesResult ReadAllBody(Request& r, int64_t limit);

}  // namespace gohttp
