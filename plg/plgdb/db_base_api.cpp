// Route publishing of PlgDBBase: the API prefix and the named patterns of
// embedding plug-ins.
#include "goutils/gohttp/serve_mux.h"
#include "plg/plgdb/db_base.h"

namespace plgdb {

void PlgDBBase::Withdraw(const std::string& pattern, const gohttp::HandlerPtr& handler) {
  if (pattern.empty() || !handler) return;
  auto mux = gohttp::DefaultGoHttpServeMux();
  if (!mux) return;
  // Only our own: a pattern another owner held first stays theirs.
  const gohttp::GoHttpServeMux::MatchResult m = mux->Match(pattern);
  if (m.pattern == pattern && m.handler == handler) mux->UnRegisterHandleFunc(pattern);
}

void PlgDBBase::ChangeApiPrefix(const std::string& from, const std::string& to) {
  if (from == to) return;
  gohttp::HandlerPtr res_handler;
  gohttp::HandlerPtr reload_handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (released_) return;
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
  if (!from.empty()) {
    Withdraw(from, res_handler);
    Withdraw(from + kResReloadURI, reload_handler);
    if (OnUnRegisterDBHandlerApiFunc) OnUnRegisterDBHandlerApiFunc(from);
  }
  if (to.empty()) return;
  gohttp::HttpHandle(to + kResReloadURI, reload_handler);
  gohttp::HttpHandle(to, res_handler);
  if (OnRegisterDBHandlerApiFunc) OnRegisterDBHandlerApiFunc(to);
}

void PlgDBBase::CheckRegisterApi(const std::string& name, const std::string& pattern,
                                 gohttp::HandlerPtr handler) {
  ApiRoute old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (released_) return;
    auto it = apiUriMap_.find(name);
    if (it != apiUriMap_.end()) {
      if (it->second.pattern == pattern) return;
      old = it->second;
    }
    apiUriMap_[name] = ApiRoute{pattern, handler};
  }
  Withdraw(old.pattern, old.handler);
  if (!pattern.empty()) gohttp::HttpHandle(pattern, std::move(handler));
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
  ApiRoute old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = apiUriMap_.find(name);
    if (it == apiUriMap_.end()) return;
    old = std::move(it->second);
    apiUriMap_.erase(it);
  }
  Withdraw(old.pattern, old.handler);
}

}  // namespace plgdb
