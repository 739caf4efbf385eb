// The sign-on routes: "sso/login" sends the browser to the sign-on server,
// "sso/ticket/valid" takes it back with a ticket, has the ticket confirmed,
// sets the web token cookie and redirects to the page the sign-on started
// from; "sso/status" shows the sign-on state. They run behind the JSON
// route adapter alone (no token needed).
#include <optional>
#include <utility>

#include "apps/pkg/webs/return_url.h"
#include "apps/pkg/webs/zol_webs_plg.h"
#include "dedure/strmap.h"
#include "dedure/text.h"
#include "dedure/timeconv.h"
#include "goutils/gohttp/comm.h"
#include "goutils/gohttp/cookie.h"
#include "rt/fmt.h"
#include "zubsvalue/node.h"

namespace webs {

namespace {

constexpr char kPageType[] = "text/html;charset=utf-8";
constexpr char kTextType[] = "text/plain; charset=utf-8";
constexpr int kDefaultRedirect = 307;

void AnswerTyped(prjhttputils::HttpRec& rec, const char* type, const std::string& body) {
  if (rec.RespW == nullptr) return;
  // The type has to be set before the body is sent, as headers changed after that no longer reach
  // the client.
  rec.RespW->Header().Set("Content-Type", type);
  rec.ResponseBuf(body);
}

void AnswerFailure(prjhttputils::HttpRec& rec, const std::string& msg) {
  rec.ResponseJSONValues("code", -1, "msg", msg);
}

// Redirects once (the record's answered flag taken like any reply).
void AnswerRedirect(prjhttputils::HttpRec& rec, const std::string& to, int code) {
  if (rec.RespW == nullptr || rec.ReqR == nullptr) return;
  // The first caller reads 0 and goes on; a later one reads 1 and leaves, so a request that has
  // been answered is not redirected as well.
  if (rec.RespFlag.exchange(1) != 0) return;
  gohttp::Redirect(*rec.RespW, *rec.ReqR, to, code);
}

// The ticket reply's "data"."userid" as text: a non-empty string or a
// number; "" for anything else.
std::string UserIdOf(const wrapper::SuperValue& doc) {
  wrapper::SuperValue data = doc.Find("data");
  if (!data || !data.IsObject()) return {};
  wrapper::SuperValue id = data.Find("userid");
  if (!id || id.Val() == nullptr) return {};
  // A number is turned into its text, so 7 and "7" name the same user. Objects, arrays, booleans
  // and null give "", which the ticket handler reports as a failure.
  switch (id.Val()->Type()) {
    case zubsvalue::KindString:
    case zubsvalue::KindEscapedString:
    case zubsvalue::KindInt:
    case zubsvalue::KindFloat:
    case zubsvalue::KindDouble:
      return id.String();
    default:
      return {};
  }
}

}  // namespace

void PlgZolWebs::ReloadSsoConf() {
  // The settings record (sso included) is already in force: ParseSettings.
  publishPlainRoute("sso/status", &PlgZolWebs::onHttpSsoStatus);
  publishPlainRoute("sso/login", &PlgZolWebs::onHttpSsoLogin);
  publishPlainRoute("sso/ticket/valid", &PlgZolWebs::onHttpSsoTicketValid);
}

// The web token travels in a cookie named after the app id, the same name under which
// onHttpSsoTicketValid sets it. Without an app id there is no cookie to look for.
PlgZolWebs::TokenText PlgZolWebs::getToken(const gohttp::Request& r, const WebsSettings& s) {
  if (s.sso.appid.empty()) return {"", rt::Error::New("sso.appid为空")};
  auto [cookie, err] = r.GetCookie(s.sso.appid);
  // The app id is escaped here because onHttpSsoStatus places this message in an HTML page.
  if (err) return {"", rt::Errorf("没有cookie[%s]", gohttp::HtmlEscape(s.sso.appid))};
  return {cookie.Value, {}};
}

PlgZolWebs::UserResult PlgZolWebs::getUserFromToken(const std::string& token,
                                                    const WebsSettings& s) {
  TokenPojo pojo;
  // The key must be the one MakeToken signed with, so tokens made under another key end here. On
  // an error the user is null, and callers have to check err first.
  if (rt::Error err = ExtractToken(token, s.tokenKey, pojo)) return {nullptr, err};
  return {GetUser(pojo.Id), {}};
}

void PlgZolWebs::onHttpSsoStatus(prjhttputils::HttpRec& rec) {
  // One settings record serves the whole request, so the cookie name, the token key and the
  // addresses belong together.
  WebsSettingsPtr s = Settings();
  // Escaped as a query value because it becomes the "redirecturl" of the login link; the finished
  // link is then escaped once more for the HTML attribute.
  const std::string status_addr = dedure::QueryEscape(s->sso.aPrefixWebUI + "/sso/status");
  TokenText t = rec.ReqR ? getToken(*rec.ReqR, *s) : TokenText{"", rt::Error::New("没有请求")};
  if (t.err) {
    AnswerTyped(
        rec, kPageType,
        rt::Sprintf("<div>获取cookie异常:%s, <a href='%s'>请重新登录</a></div>", t.err.Message(),
                    gohttp::HtmlEscape(rt::Sprintf("login?redirecturl=%s", status_addr))));
    return;
  }
  // A cookie holding "sso-invalid" counts as no cookie, so the page offers a new sign-on instead
  // of reporting a token error.
  if (t.token.empty() || t.token == "sso-invalid") {
    AnswerTyped(rec, kPageType,
                rt::Sprintf("<div>没有取到cookie, <a href='%s'>请重新登录</a></div>",
                            gohttp::HtmlEscape(rt::Sprintf("%s/sso/login?redirecturl=%s",
                                                           s->sso.aPrefixWebUI, status_addr))));
    return;
  }
  UserResult u = getUserFromToken(t.token, *s);
  if (u.err) {
    AnswerTyped(rec, kTextType,
                rt::Sprintf("根据token[%s]获取用户信息失败:%s", t.token, u.err.Message()));
    return;
  }
  AnswerTyped(rec, kTextType,
              rt::Sprintf("token:[%s], %s, %s", t.token, u.user->User(), u.user->SsoResp()));
}

void PlgZolWebs::onHttpSsoLogin(prjhttputils::HttpRec& rec) {
  WebsSettingsPtr s = Settings();
  const std::string addr = rec.QryAsString("redirecturl", "");
  // The time-based id is joined with 24 random characters; this is the key under which the
  // callback finds its return address again.
  const std::string sid = rt::Sprintf("%s-%s", dedure::NowIDString(), dedure::RandKeyString(24));
  // A refused address is not stored, yet the browser still goes to the sign-on server. Its
  // callback then finds no entry and ends with the reply about the invalid return address.
  if (auto to = AcceptReturnUrl(addr, s->sso.aPrefixWebUI)) ticketlst_.Put(sid, *to);
  // The identifier rides in the callback address, so it comes back as "id" together with the
  // ticket.
  const std::string callback = rt::Sprintf("%s/sso/ticket/valid?id=%s", s->sso.aPrefixWebUI, sid);
  AnswerRedirect(rec, s->sso.GetSsoValidUrl(callback), kDefaultRedirect);
}

// Handles the way back in a fixed order: check the parameters, have the ticket confirmed, find the
// user, make the token, set the cookie, take the pending entry and redirect. Each failing step
// answers at once and leaves the later ones undone.
void PlgZolWebs::onHttpSsoTicketValid(prjhttputils::HttpRec& rec) {
  WebsSettingsPtr s = Settings();
  // Read from the address alone, because that is where onHttpSsoLogin put it.
  const std::string id = rec.URLQuery().Get("id");
  if (id.empty()) {
    AnswerFailure(rec, "请联系Sso开发商, 缺失响应参数:id(回调url中的参数)");
    return;
  }
  const std::string ticket = rec.QryAsString("ticket", "");
  if (ticket.empty()) {
    AnswerFailure(rec, "请联系Sso开发商, 缺失响应参数:ticket");
    return;
  }
  auto [body, err] = s->sso.QueryTicket(ticket);
  if (err) {
    AnswerFailure(rec, rt::Sprintf("获取ticket失败:%s", err.Message()));
    return;
  }
  auto [doc, perr] = wrapper::NewSVFromBufCache(body, false);
  if (perr || !doc) {
    AnswerFailure(rec, rt::Sprintf("解析sso响应失败:%s", body));
    return;
  }
  const std::string userid = UserIdOf(doc);
  if (userid.empty()) {
    AnswerFailure(rec, rt::Sprintf("获取用户信息失败:%s", body));
    return;
  }
  std::shared_ptr<WebUser> user = GetUser(userid);
  // Keeps the confirmed reply with the user; onHttpSsoStatus shows it later.
  user->SetSsoResp(doc.AsJSONBytesEx(/*escape=*/false, /*indent=*/false));

  TokenPojo pojo;
  pojo.Id = user->User();
  const std::string token = MakeToken(pojo, s->tokenKey);
  if (token.empty()) {
    AnswerFailure(rec, "无效的TOKEN");
    return;
  }
  // The cookie is a response header, so it has to be in place before the redirect or a failure
  // reply goes out.
  if (rec.RespW) SetTokenCookie(*rec.RespW, s->sso.appid, token);

  // The entry is taken out after the ticket was confirmed, so a failed ticket leaves it for
  // another try with the same id. Once taken it is gone, and a repeated callback ends in the
  // failure below.
  SignOnTable::Taken pending = ticketlst_.Take(id);
  std::optional<std::string> to;
  // Judged again against the settings now in force, whose prefix may differ from the one at login.
  if (pending.ok) to = AcceptReturnUrl(pending.addr, s->sso.aPrefixWebUI);
  if (!to) {
    AnswerFailure(rec, rt::Sprintf("sid:%s, 对应的回调url失效", id));
    return;
  }
  int64_t code = rec.QryAsInt("statuscode", kDefaultRedirect);
  // A status code has three digits; a value outside that range, such as 99 or 1000, falls back to
  // 307.
  if (code < 100 || code > 999) code = kDefaultRedirect;
  AnswerRedirect(rec, checkAddUrlSuffix(*to, "token=" + token), static_cast<int>(code));
}

}  // namespace webs
