#include "apps/pkg/webs/ssosdk.h"

#include "dedure/strmap.h"
#include "goutils/gohttp/cookie.h"
#include "rt/fmt.h"

namespace webs {

namespace {

std::string DropOneSlash(std::string_view prefix) {
  if (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  return std::string(prefix);
}

}  // namespace

void SsoClient::ConfigSApiPrefixUrlWebUI(std::string_view prefix) {
  sApiPrefixWebUI = DropOneSlash(prefix);
}
void SsoClient::ConfigSApiPrefixSDK(std::string_view prefix) {
  sApiPrefixSDK = DropOneSlash(prefix);
}
void SsoClient::ConfigAPrefixWebUI(std::string_view prefix) { aPrefixWebUI = DropOneSlash(prefix); }

std::string SsoClient::GetSsoValidUrl(std::string_view callback) const {
  return rt::Sprintf("%s/valid?appid=%s&redirecturl=%s", sApiPrefixWebUI,
                     dedure::QueryEscape(appid), dedure::QueryEscape(callback));
}

std::string SsoClient::TicketUrl(std::string_view ticket) const {
  return rt::Sprintf("%s/ticket/valid?appid=%s&ticket=%s", sApiPrefixSDK,
                     dedure::QueryEscape(appid), dedure::QueryEscape(ticket));
}

yhttp::BytesResult SsoClient::QueryTicket(std::string_view ticket) const {
  return yhttp::GetUrl(TicketUrl(ticket));
}

void SetTokenCookie(gohttp::ResponseWriter& w, const std::string& name, const std::string& value) {
  gohttp::Cookie c;
  c.Name = name;
  c.Value = value;
  c.Path.push_back('/');  // (an assignment from a literal trips GCC 12 -Wrestrict)
  // Not sent with other sites' form posts, which could otherwise drive the
  // routes that change state with the operator's session.
  c.SameSiteMode = gohttp::SameSite::kLax;
  gohttp::SetCookie(w, c);
}

}  // namespace webs
