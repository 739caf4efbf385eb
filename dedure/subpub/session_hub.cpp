/*
 * Turns a connection type into a running session made by the factory and keeps it under its
 * identifier until it is deleted. Adding passes through a duplicate check, the factory call, the
 * table, the owner's subscription on the notifier and last of all Start; deleting passes through
 * Close, the table and the notifier. Both hubs take this path and differ in session interface,
 * kind prefix and SubHub's fallback type.
 */
#include "dedure/subpub/session_hub.h"

#include <mutex>
#include <utility>

#include "dedure/factory/factory.h"
#include "rt/fault.h"
#include "rt/fmt.h"

namespace subpub {

namespace {

// The value of "conntype" in the settings, empty when absent or no settings.
std::string ConnType(const std::shared_ptr<dedure::StrMap>& settings) {
  if (!settings) return {};
  const std::string* v = settings->Find("conntype");
  return v ? *v : std::string();
}

// Runs in the constructors' initializer lists, so no hub comes into being with a null notifier and
// the other methods use notify_ unchecked.
template <class Notify>
std::shared_ptr<Notify> CheckNotify(std::shared_ptr<Notify> notify) {
  if (!notify) rt::Panic("subpub: session hub without a notifier");
  return notify;
}

// The factory call shared by both hubs: the object made for `kind`, which
// must offer Session, or the error.
template <class Session>
std::pair<std::shared_ptr<Session>, rt::Error> CreateSession(
    const std::string& kind, const std::string& id, std::shared_ptr<dedure::StrMap> settings,
    rt::ObjectPtr notify, const char* intf_error) {
  // Null settings are replaced by an empty map, so a creator finds a StrMap at position 1 whatever
  // the caller passed.
  rt::Any settings_arg =
      settings ? rt::Any(std::move(settings)) : rt::Any(std::make_shared<dedure::StrMap>());
  auto [obj, err] = factory::CreateInstance(kind, {id, std::move(settings_arg), std::move(notify)});
  if (err) return {nullptr, err};
  // A creator may be registered under the kind and still make something else; the cast finds that
  // out, and the message then names the kind, as in [pub.hubplain].
  auto session = std::dynamic_pointer_cast<Session>(obj);
  if (!session) return {nullptr, rt::Errorf(intf_error, kind)};
  return {std::move(session), rt::Error()};
}

bool Contains(std::shared_mutex& lk, const std::unordered_map<std::string, rt::ObjectPtr>& lst,
              const std::string& id) {
  std::shared_lock lock(lk);
  return lst.count(id) != 0;
}

}  // namespace

PubHub::PubHub() : PubHub(std::make_shared<Subchannel>()) {}

PubHub::PubHub(std::shared_ptr<ISubPub> notify) : notify_(CheckNotify(std::move(notify))) {}

PubSessionResult PubHub::AddSession(const std::string& id, std::shared_ptr<dedure::StrMap> settings,
                                    SubFunc fn) {
  if (Contains(lk_, lstMap_, id)) return {nullptr, rt::Errorf("[%s]已经存在", id)};
  std::string conntype = ConnType(settings);
  if (conntype.empty()) return {nullptr, rt::Error::New("未指定conntype")};
  std::string kind = rt::Sprintf("pub.%s", conntype);
  auto [session, err] = CreateSession<PubSessionIntf>(
      kind, id, std::move(settings), std::dynamic_pointer_cast<rt::Object>(notify_),
      "[%s]类型插件不支持PubSessionIntf接口");
  if (err) return {nullptr, err};
  {
    std::unique_lock lock(lk_);
    lstMap_[id] = std::dynamic_pointer_cast<rt::Object>(session);
  }
  // Subscribed before Start, so that whatever the session publishes under its identifier while
  // starting already finds the owner's callback.
  notify_->Sub(id, id, std::move(fn));
  session->Start();
  return {std::move(session), rt::Error()};
}

bool PubHub::DelSession(const std::string& id) {
  rt::ObjectPtr obj;
  {
    std::shared_lock lock(lk_);
    auto it = lstMap_.find(id);
    if (it != lstMap_.end()) obj = it->second;
  }
  // Close runs on a copy of the pointer with no lock held, so it may call the hub. The entry is
  // looked up again afterwards, as another DelSession may have removed it meanwhile.
  if (obj) {
    if (auto session = std::dynamic_pointer_cast<PubSessionIntf>(obj)) session->Close();
    rt::ObjectPtr removed;  // let go after the lock
    std::unique_lock lock(lk_);
    auto it = lstMap_.find(id);
    if (it != lstMap_.end()) {
      removed = std::move(it->second);
      lstMap_.erase(it);
    }
  }
  // Comes after Close, so the owner still hears what a closing session publishes. It also runs
  // when no session was found, and the answer is the notifier's alone.
  return notify_->Unsub(id, id);
}

SubHub::SubHub() : SubHub(std::make_shared<Subchannel>()) {}

SubHub::SubHub(std::shared_ptr<Subchannel> notify) : notify_(CheckNotify(std::move(notify))) {}

void SubHub::SetDefaultType(std::string conntype) {
  std::unique_lock lock(lk_);
  defaulttype_ = std::move(conntype);
}

std::string SubHub::DefaultType() const {
  std::shared_lock lock(lk_);
  return defaulttype_;
}

rt::Error SubHub::AddSession(const std::string& id, std::shared_ptr<dedure::StrMap> settings,
                             SubFunc fn) {
  if (Contains(lk_, lstMap_, id)) return rt::Errorf("[%s]已经存在", id);
  std::string conntype = ConnType(settings);
  // The settings' own type wins. The fallback changes only the kind asked for; the hub does not
  // write it into the map the creator gets.
  if (conntype.empty()) conntype = DefaultType();
  if (conntype.empty()) return rt::Error::New("未指定conntype");
  std::string kind = rt::Sprintf("sub.%s", conntype);
  auto [session, err] = CreateSession<SubSessionIntf>(kind, id, std::move(settings), notify_,
                                                      "[%s]类型插件不支持SubSessionIntf接口");
  if (err) return err;
  {
    std::unique_lock lock(lk_);
    lstMap_[id] = std::dynamic_pointer_cast<rt::Object>(session);
  }
  notify_->Sub(id, id, std::move(fn));
  session->Start();
  return {};
}

bool SubHub::DelSession(const std::string& id) {
  rt::ObjectPtr obj;
  {
    std::shared_lock lock(lk_);
    auto it = lstMap_.find(id);
    if (it != lstMap_.end()) obj = it->second;
  }
  if (obj) {
    if (auto session = std::dynamic_pointer_cast<SubSessionIntf>(obj)) session->Close();
    rt::ObjectPtr removed;  // let go after the lock
    std::unique_lock lock(lk_);
    auto it = lstMap_.find(id);
    if (it != lstMap_.end()) {
      removed = std::move(it->second);
      lstMap_.erase(it);
    }
  }
  return notify_->Unsub(id, id);
}

// Allocated and never deleted, so the hub stays usable for code that runs during static
// destruction.
PubHub& DefaultPubHub() {
  static PubHub* hub = new PubHub();
  return *hub;
}

SubHub& DefaultSubHub() {
  static SubHub* hub = new SubHub();
  return *hub;
}

}  // namespace subpub
