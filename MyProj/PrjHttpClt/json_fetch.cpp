/*
 * Fetches or posts over HTTP and turns the reply into a value tree, checking in order the
 * transport error, the status, the body error and the parse. A GET also reads the envelope's
 * "code", which a POST leaves to its caller.
 */
#include "MyProj/PrjHttpClt/json_fetch.h"

#include <string>

#include "goutils/utils/text.h"
#include "goutils/yhttp/fetch.h"

namespace prjhttpclt {

TreeResult GetUrlAsJSON(yhttp::Client& c, std::string_view url) {
  auto [resp, err] = c.Get(url);
  if (err) return {{}, err};
  if (yhttp::IsFetchFailureStatus(resp.StatusCode)) return {{}, rt::Error::New(resp.Status)};
  if (resp.BodyErr) return {{}, resp.BodyErr};
  // Each rejected character becomes a space, so a byte-order mark before the first brace turns
  // into white space that JSON allows.
  std::string text = utils::DelNonChineseCharEx(resp.Body, U' ');
  std::string().swap(resp.Body);  // large documents: one copy at a time
  auto [tree, parse_err] = wrapper::NewSVFromBufCache(text, false);
  if (parse_err) return {{}, parse_err};
  // The tree goes along with the error, so callers can still read other members.
  if (tree.AsInt64("code", 0) == -1) return {tree, rt::Error::New(tree.StringByName("msg", ""))};
  return {tree, {}};
}

TreeResult GetUrlAsJSON(std::string_view url) { return GetUrlAsJSON(yhttp::LibClient(), url); }

TreeResult PostJsonEx2(yhttp::Client& c, std::string_view url, std::string_view json) {
  auto [resp, err] = c.Post(url, "application/json", std::string(json));
  if (err) return {{}, err};
  if (yhttp::IsFetchFailureStatus(resp.StatusCode)) return {{}, rt::Error::New(resp.Status)};
  if (resp.BodyErr) return {{}, resp.BodyErr};
  auto [tree, parse_err] = wrapper::NewSVFromBufCache(resp.Body, true);
  if (parse_err) return {{}, parse_err};
  return {tree, {}};
}

TreeResult PostJsonEx2(std::string_view url, std::string_view json) {
  return PostJsonEx2(yhttp::LibClient(), url, json);
}

}  // namespace prjhttpclt
