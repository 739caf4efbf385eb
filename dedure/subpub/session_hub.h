// Session hubs: registries of publishing (PubHub) and subscribing (SubHub)
// sessions, made through the factory by connection type.
//
// AddSession asks the factory for "pub.<conntype>" or "sub.<conntype>" with
// the arguments (identifier, settings, notifier) and keeps the session under
// its identifier. The hub subscribes the owner's callback on its notifier
// under channel = subscriber = identifier, so a session reaches its owner by
// publishing on the notifier under its own identifier.
//
//   auto settings = std::make_shared<dedure::StrMap>(dedure::StrMap{{"conntype", "ntripcli"}});
//   rt::Error err = subpub::DefaultSubHub().AddSession("loader", settings, fn);
//
// Thread safety: every method may be called from any thread. Each hub's lock
// is held only to look an identifier up and to store or remove it; the
// factory call, the session's Start and Close and the notifier calls run
// without it.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "dedure/strmap.h"
#include "dedure/subpub/interfaces.h"
#include "dedure/subpub/subchannel.h"
#include "rt/error.h"
#include "rt/object.h"

namespace subpub {

struct PubSessionResult {
  std::shared_ptr<PubSessionIntf> session;  // null on failure
  rt::Error err;
};

class PubHub : public rt::Object {
 public:
  // A hub with an empty table and a new Subchannel as notifier.
  PubHub();
  // REQUIRES: `notify` is not null.
  explicit PubHub(std::shared_ptr<ISubPub> notify);
  PubHub(const PubHub&) = delete;
  PubHub& operator=(const PubHub&) = delete;

  // Makes, stores, subscribes and starts the session "pub.<conntype>".
  // Errors, in the order they are checked: "[<id>]已经存在" (before the
  // settings are read), "未指定conntype", the factory's error unchanged,
  // "[pub.<conntype>]类型插件不支持PubSessionIntf接口". On failure nothing is
  // stored and nothing subscribed. Null settings count as empty.
  PubSessionResult AddSession(const std::string& id, std::shared_ptr<dedure::StrMap> settings,
                              SubFunc fn);
  // Closes (ignoring its error) and forgets the session, then removes the
  // owner's callback from the notifier; answers whether the notifier had a
  // channel named by the identifier.
  bool DelSession(const std::string& id);

  const std::shared_ptr<ISubPub>& Notify() const { return notify_; }
  std::string TypeName() const override { return "subpub.PubHub"; }

 private:
  const std::shared_ptr<ISubPub> notify_;
  mutable std::shared_mutex lk_;                           // guards lstMap_
  std::unordered_map<std::string, rt::ObjectPtr> lstMap_;  // guarded by lk_
};

class SubHub : public rt::Object {
 public:
  // A hub with an empty table and a new Subchannel as notifier.
  SubHub();
  // REQUIRES: `notify` is not null.
  explicit SubHub(std::shared_ptr<Subchannel> notify);
  SubHub(const SubHub&) = delete;
  SubHub& operator=(const SubHub&) = delete;

  // As PubHub::AddSession for "sub.<conntype>" and SubSessionIntf, except
  // that settings without "conntype" (or with an empty one) take the default
  // type, and only when that is empty too fail with "未指定conntype".
  rt::Error AddSession(const std::string& id, std::shared_ptr<dedure::StrMap> settings, SubFunc fn);
  // As PubHub::DelSession.
  bool DelSession(const std::string& id);

  // The connection type used when the settings name none; empty at first.
  void SetDefaultType(std::string conntype);
  std::string DefaultType() const;

  const std::shared_ptr<Subchannel>& Notify() const { return notify_; }
  std::string TypeName() const override { return "subpub.SubHub"; }

 private:
  const std::shared_ptr<Subchannel> notify_;
  mutable std::shared_mutex lk_;                           // guards defaulttype_ and lstMap_
  std::string defaulttype_;                                // guarded by lk_
  std::unordered_map<std::string, rt::ObjectPtr> lstMap_;  // guarded by lk_
};

// The process-wide hubs, each with a notifier of its own (made on first use,
// never destroyed).
PubHub& DefaultPubHub();
SubHub& DefaultSubHub();

}  // namespace subpub
