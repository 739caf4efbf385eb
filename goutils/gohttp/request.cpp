/*
 * Serves a request's derived parts: cookies are read from the headers again at every lookup, the
 * query is cached, and the body is never null.
 */
#include "goutils/gohttp/request.h"

#include <utility>

namespace gohttp {

Request::Request() : body_(NoBody()) {}

void Request::SetBody(std::shared_ptr<Body> body) { body_ = body ? std::move(body) : NoBody(); }

// Changes to Url.RawQuery after the first call are not seen.
const Values& Request::Query() {
  if (!query_) query_ = ParseQuery(Url.RawQuery);
  return *query_;
}

Request::CookieResult Request::GetCookie(std::string_view name) const {
  auto list = ReadCookies(Header, name);
  if (list.empty()) return {{}, ErrNoCookie()};
  return {std::move(list.front()), {}};
}

const rt::Error& ErrNoCookie() {
  static const rt::Error* e = new rt::Error(rt::Error::New("http: named cookie not present"));
  return *e;
}

// An unknown length (-1) passes the check, so ReadAll gets the limit too.
BytesResult ReadAllBody(Request& r, int64_t limit) {
  if (limit >= 0 && r.ContentLength > limit) return {{}, ErrBodyTooLarge()};
  return ReadAll(r.GetBody(), limit);
}

}  // namespace gohttp
