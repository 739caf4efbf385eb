// The users the web service has seen: one WebUser per user identifier,
// created on first use (the sign-on callback or a status request) and kept
// for the plug-in's life. The service fills in only the sign-on server's
// last reply about the user.
//
//   webs::WebUsers users;
//   auto u = users.GetUser("u1");   // made with state -99 when new
//   u->SetSsoResp(R"({"data":{"userid":"u1"}})");
//
// Thread safety: GetUser may be called from any thread (one entry per
// identifier however many first calls race); an entry's fields are guarded
// by its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "goutils/utils/group_map.h"
#include "rt/object.h"

namespace webs {

class WebUser : public rt::Object {
 public:
  explicit WebUser(std::string id) : user_(std::move(id)) {}
  std::string TypeName() const override { return "*webs.WebUser"; }

  const std::string& User() const { return user_; }
  // The sign-on server's last reply about the user, as compact JSON.
  std::string SsoResp() const;
  void SetSsoResp(std::string resp);
  int8_t State() const;

 private:
  const std::string user_;        // the user identifier (the key)
  mutable std::shared_mutex lk_;  // guards the fields below
  std::string ssoResp_;
  int8_t state_ = -99;  // never changed by the service yet
};

class WebUsers {
 public:
  // The cached entry of the identifier, made when missing.
  std::shared_ptr<WebUser> GetUser(const std::string& id);
  int64_t Count() const { return lst_.Count(); }

 private:
  utils::GSyncMapGroup lst_;  // user identifier → WebUser
};

}  // namespace webs
