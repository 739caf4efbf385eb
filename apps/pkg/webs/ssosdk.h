// SsoClient: this service's side of the single sign-on server: the four
// sign-on settings, the server's login address for a callback, and the
// ticket check.
//
//   webs::SsoClient c;
//   c.appid = "cors";  c.ConfigSApiPrefixUrlWebUI("https://sso.example/ui/");
//   std::string to = c.GetSsoValidUrl(callback);   // .../ui/valid?appid=cors&redirecturl=...
//   auto [body, err] = c.QueryTicket(ticket);        // blocks up to the client's time-out
//
// Thread safety: a value type. The plug-in keeps one inside its immutable
// settings record, so readers share it without locks.
#pragma once

#include <string>
#include <string_view>

#include "goutils/gohttp/response_writer.h"
#include "goutils/yhttp/fetch.h"

namespace webs {

struct SsoClient {
  std::string appid;            // "sso.appid": application identifier and token cookie name
  std::string sApiPrefixSDK;    // "sso.sApiPrefixSDK": the server's API for services
  std::string sApiPrefixWebUI;  // "sso.sApiPrefixWebUI": the server's browser pages
  std::string aPrefixWebUI;     // "sso.aApiPrefixWebUI": this service's API as browsers reach it

  // Each sets its prefix without one trailing "/".
  void ConfigSApiPrefixUrlWebUI(std::string_view prefix);
  void ConfigSApiPrefixSDK(std::string_view prefix);
  void ConfigAPrefixWebUI(std::string_view prefix);

  // "%s/valid?appid=%s&redirecturl=%s": sApiPrefixWebUI, appid and the
  // callback escaped as query components.
  std::string GetSsoValidUrl(std::string_view callback) const;
  // "%s/ticket/valid?appid=%s&ticket=%s": sApiPrefixSDK, escaped appid and
  // ticket.
  std::string TicketUrl(std::string_view ticket) const;
  // GET of TicketUrl through the shared client (yhttp::GetUrl): the reply
  // body, or the transport error, or the status line of a 404 or 503.
  yhttp::BytesResult QueryTicket(std::string_view ticket) const;
};

// Sets the token cookie: the name (the sign-on application identifier) and
// the value, with path "/" and SameSite=Lax. Nothing for a name that is no
// cookie name.
void SetTokenCookie(gohttp::ResponseWriter& w, const std::string& name, const std::string& value);

}  // namespace webs
