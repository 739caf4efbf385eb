// Route publishing of PlgDBBase: the API prefix and the named patterns of
// embedding plug-ins, all through one RouteSet (they wait for the route
// table when there is none yet).
#include "goutils/utils/default_logger.h"
#include "plg/plgdb/db_base.h"

namespace plgdb {

namespace {

// Record names of the set: the two prefix routes, and "api:" + the name of
// each embedding plug-in's route.
constexpr char kResRoute[] = "res";
constexpr char kReloadRoute[] = "reload";
std::string ApiRouteName(const std::string& name) { return "api:" + name; }

}  // namespace

plgnet::RouteSetPtr PlgDBBase::RoutesLocked() {
  if (!routes_) {
    std::weak_ptr<PlgDBBase> weak = SelfPtr();
    routes_ = plgnet::RouteSet::New([weak](const std::string& pattern) {
      auto self = weak.lock();
      if (!self) return;
      const std::string text = rt::Sprintf(plgnet::kRouteWaitFormat, pattern);
      self->PushWarnText(text);
      utils::CurrILogger()->WarnTypef(self->PlugId(), "%s", text);
    });
  }
  return routes_;
}

void PlgDBBase::ChangeApiPrefix(const std::string& from, const std::string& to) {
  if (from == to && to.empty()) return;
  plgnet::RouteSetPtr routes;
  gohttp::HandlerPtr res_handler;
  gohttp::HandlerPtr reload_handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (released_) return;
    routes = RoutesLocked();
    if (!resHandler_) {
      std::weak_ptr<PlgDBBase> weak = SelfPtr();
      resHandler_ = gohttp::HandlerFunc([weak](gohttp::ResponseWriter& w, gohttp::Request& r) {
        if (auto self = weak.lock()) self->OnHttpDBHandler(w, r);
      });
      reloadHandler_ = gohttp::HandlerFunc([weak](gohttp::ResponseWriter& w, gohttp::Request& r) {
        if (auto self = weak.lock()) self->OnHttpResReloadHandler(w, r);
      });
    }
    res_handler = resHandler_;
    reload_handler = reloadHandler_;
  }
  const bool moved = from != to;
  if (moved && !from.empty() && OnUnRegisterDBHandlerApiFunc) OnUnRegisterDBHandlerApiFunc(from);
  if (to.empty()) {
    routes->Withdraw(kResRoute);
    routes->Withdraw(kReloadRoute);
    return;
  }
  if (moved) {
    // A new prefix publishes both routes, also one left withdrawn by an
    // empty prefix before.
    (void)routes->Publish(kReloadRoute, to + kResReloadURI, reload_handler);
    (void)routes->Publish(kResRoute, to, res_handler);
  } else {
    // An unchanged prefix tries again only what another owner held.
    (void)routes->PublishChanged(kReloadRoute, to + kResReloadURI, reload_handler);
    (void)routes->PublishChanged(kResRoute, to, res_handler);
  }
  if (moved && OnRegisterDBHandlerApiFunc) OnRegisterDBHandlerApiFunc(to);
}

void PlgDBBase::CheckRegisterApi(const std::string& name, const std::string& pattern,
                                 gohttp::HandlerPtr handler) {
  plgnet::RouteSetPtr routes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (released_) return;
    routes = RoutesLocked();
  }
  (void)routes->PublishChanged(ApiRouteName(name), pattern, std::move(handler));
}

void PlgDBBase::CheckRegisterApiEx(const std::string& pattern, gohttp::HandlerPtr handler) {
  CheckRegisterApi(pattern, pattern, std::move(handler));
}

void PlgDBBase::CheckRegisterApiURI(const std::string& name, gohttp::HandlerPtr handler) {
  CheckRegisterApi(name, GetApiPrefix() + name, std::move(handler));
}

void PlgDBBase::CheckRegisterApiURIEx(const std::string& name, ApiFunc fn) {
  std::weak_ptr<PlgDBBase> weak = SelfPtr();
  CheckRegisterApiURI(name, gohttp::HandlerFunc([weak, fn = std::move(fn)](
                                                    gohttp::ResponseWriter& w, gohttp::Request& r) {
                        auto self = weak.lock();
                        if (!self) return;
                        PlgDBRequestPtr req = self->NewPlgDBRequest(&w, &r);
                        if (self->OnInitialReqFunc) self->OnInitialReqFunc(*req);
                        if (fn) fn(req);
                      }));
}

void PlgDBBase::UnRegisterAPI(const std::string& name) {
  plgnet::RouteSetPtr routes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    routes = routes_;
  }
  if (routes) routes->Forget(ApiRouteName(name));
}

}  // namespace plgdb
