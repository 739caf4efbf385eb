/*
 * Reads a user's fields under a shared lock and replaces the reply under an exclusive one; lookups
 * for the same identifier hand out one shared entry.
 */
#include "apps/pkg/webs/web_users.h"

#include <mutex>

namespace webs {

std::string WebUser::SsoResp() const {
  std::shared_lock lock(lk_);
  return ssoResp_;
}

void WebUser::SetSsoResp(std::string resp) {
  std::unique_lock lock(lk_);
  ssoResp_ = std::move(resp);
}

int8_t WebUser::State() const {
  std::shared_lock lock(lk_);
  return state_;
}

std::shared_ptr<WebUser> WebUsers::GetUser(const std::string& id) {
  rt::Any v =
      lst_.LoadOrStoreFunc(rt::Any(id), [&id] { return rt::Any(std::make_shared<WebUser>(id)); });
  return v.As<WebUser>();
}

}  // namespace webs
