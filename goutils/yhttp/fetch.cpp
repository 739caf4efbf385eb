/*
 * Turns one blocking Get into bytes or an error; the three functions differ only in how they judge
 * the status. Each returns a transport error before looking at the response, and where the body is
 * handed on, BodyErr goes with it, so bytes and an error can arrive together.
 */
#include "goutils/yhttp/fetch.h"

#include "rt/fmt.h"

namespace yhttp {

BytesResult HttpGet(Client& c, std::string_view url) {
  auto [resp, err] = c.Get(url);
  if (err) return {{}, err};
  int code = resp.StatusCode;
  if (code == 200 || code == 307 || code == 308) return {std::move(resp.Body), resp.BodyErr};
  // BodyErr is not passed on here: a body that broke off only shortens the error text.
  if (!resp.Body.empty()) return {{}, rt::Error::New(rt::Sprintf("%d %s", code, resp.Body))};
  return {{}, rt::Error::New(resp.Status)};
}

BytesResult HttpGet(std::string_view url) { return HttpGet(LibClient(), url); }

BytesResult DefaultHttpGetRespBuf(Client& c, std::string_view url) {
  auto [resp, err] = c.Get(url);
  if (err) return {{}, err};
  return {std::move(resp.Body), resp.BodyErr};
}

BytesResult DefaultHttpGetRespBuf(std::string_view url) {
  return DefaultHttpGetRespBuf(LibClient(), url);
}

BytesResult GetUrl(Client& c, std::string_view url) {
  auto [resp, err] = c.Get(url);
  if (err) return {{}, err};
  if (IsFetchFailureStatus(resp.StatusCode)) return {{}, rt::Error::New(resp.Status)};
  return {std::move(resp.Body), resp.BodyErr};
}

BytesResult GetUrl(std::string_view url) { return GetUrl(LibClient(), url); }

}  // namespace yhttp
