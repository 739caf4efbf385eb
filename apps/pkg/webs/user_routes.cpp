// The user routes behind the check chain with "#token#": the signed-on
// user's name, log out, and the user configuration document fetched from
// "ssoUrl". Their database handle is not used.
#include "apps/pkg/webs/zol_webs_plg.h"
#include "goutils/gohttp/cookie.h"
#include "goutils/yhttp/fetch.h"

namespace webs {

namespace {

constexpr int8_t kUserConfLvl = 1;

// The token of the user routes: the request header "token", else the
// request value "token" (body member, else query).
std::string HeaderOrValueToken(prjhttputils::HttpRec& rec) {
  std::string token = rec.ReqR ? rec.ReqR->Header.Get("token") : std::string();
  if (token.empty()) token = rec.QryAsString("token", "");
  return token;
}

}  // namespace

void PlgZolWebs::UserApiAction() {
  publishRoute("sys/user/config", "#token#", &PlgZolWebs::onHttpWuzUserConfig);
  publishRoute("sys/user/loginout", "#token#", &PlgZolWebs::onHttpWuzUserLoginOut);
  publishRoute("sys/user/info", "#token#", &PlgZolWebs::onHttpWuzUserInfo);
}

void PlgZolWebs::onHttpWuzUserInfo(prjhttputils::HttpRec& rec, dbutils::DBHelper&) {
  TokenPojo pojo;
  if (rt::Error err = ExtractToken(HeaderOrValueToken(rec), Settings()->tokenKey, pojo)) {
    rec.ResponseJSONValues("code", 0, "msg", "", "errmessage", err.Message());
    return;
  }
  rec.ResponseJSONValues("code", 0, "username", pojo.Id);
}

void PlgZolWebs::onHttpWuzUserLoginOut(prjhttputils::HttpRec& rec, dbutils::DBHelper&) {
  if (HeaderOrValueToken(rec).empty()) {
    if (rec.RespW) {
      SetTokenCookie(*rec.RespW, Settings()->sso.appid, "");
    }
    rec.ResponseJSONValues("code", 401, "msg", "token为空");
    return;
  }
  rec.ResponseJSONValues("code", 0, "msg", "");
}

void PlgZolWebs::onHttpWuzUserConfig(prjhttputils::HttpRec& rec, dbutils::DBHelper&) {
  const std::string url = Settings()->ssoUrl;
  wrapper::SuperValue doc;
  if (!url.empty()) {
    auto [body, err] = yhttp::DefaultHttpGetRespBuf(url);
    if (err) {
      LogInfoMessage(kUserConfLvl, "获取用户配置失败:%s", err.Message());
    } else if (auto [tree, perr] = wrapper::NewSVFromBufCache(body, false); !perr && tree) {
      doc = tree;
    }
  }
  if (!doc) doc = wrapper::NewSVArrayCache(false);
  rec.ResponseJSONValues("code", 0, "msg", "查询成功", "data", doc);
}

}  // namespace webs
