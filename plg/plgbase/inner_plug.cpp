/*
 * Turns an identifier into a plug-in object and passes calls on to it. Calls that need the target
 * go through CheckGetPlug, which answers the cached object or looks the identifier up again; the
 * result is then cast to the interface the call needs, and a failed cast becomes an error, a
 * false, a default value or nothing. The mutex is held to copy or swap fields and is free during
 * registry lookups and method calls on the target, so a target may call back into the same
 * reference. Some calls refuse once the release flag is set; the others resolve the identifier
 * again after Release.
 */
#include "plg/plgbase/inner_plug.h"

#include <utility>

#include "goutils/utils/subscribe_center.h"
#include "plg/plgbase/host_helpers.h"
#include "plg/plgbase/inner_ex.h"
#include "plg/plgbase/plug_registry.h"
#include "rt/fmt.h"

namespace plgbase {

InnerPlugPtr NewInnerPlug2(const rt::ObjectPtr& owner) {
  auto p = std::make_shared<InnerPlug>();
  p->ConfigOwnerPlug(owner);
  return p;
}

void InnerPlug::ConfigOwnerPlug(const rt::ObjectPtr& owner) {
  std::lock_guard<std::mutex> lock(mu_);
  owner_ = owner;
}

rt::ObjectPtr InnerPlug::OwnerPlug() const {
  std::lock_guard<std::mutex> lock(mu_);
  return owner_.lock();
}

void InnerPlug::Release() {
  release_flag_.store(1);
  std::lock_guard<std::mutex> lock(mu_);
  plug_.reset();
}

// Not a plain query: before Release it runs CheckGetPlug, which may look the identifier up and
// fill the cache.
bool InnerPlug::IsValid() { return !Released() && CheckGetPlug() != nullptr; }

std::string InnerPlug::String() const {
  rt::ObjectPtr target;
  std::string id;
  {
    // Both fields are copied under one lock so that the printed identifier and target belong
    // together.
    std::lock_guard<std::mutex> lock(mu_);
    target = plug_;
    id = plug_id_;
  }
  if (target) return rt::Sprintf("[%s]%v", id, rt::Any(target));
  return rt::Sprintf("[%s]NULL", id);
}

bool InnerPlug::ReloadConf(const wrapper::SuperValue& conf) {
  if (!conf || conf.Val() == nullptr) {
    ConfigInnerPlugId("");
  } else if (!conf.IsObject()) {
    ConfigInnerPlugId(conf.String());
  } else {
    // The empty default makes a missing "id" and an empty one look alike, and both leave the
    // identifier and the cache untouched.
    std::string id = conf.StringByName("id", "");
    if (!id.empty()) ConfigInnerPlugId(id);
  }
  return false;
}

// Replaces the cache but not the identifier. The registry may hold a different object under that
// identifier; this one is used until it reports release flag 1, the identifier changes or Release
// runs.
void InnerPlug::ConfigInnerPlug(const rt::ObjectPtr& target) {
  std::lock_guard<std::mutex> lock(mu_);
  plug_ = target;
}

void InnerPlug::ConfigInnerPlugId(const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Returning early keeps a target set through ConfigInnerPlug when the same configuration is
    // loaded again.
    if (id == plug_id_) return;
    plug_id_ = id;
    type_str_ = id;
    // Cleared under the same lock as the identifier change, so no thread sees the new identifier
    // with the old target.
    plug_.reset();
  }
  if (id.empty()) return;
  rt::ObjectPtr found = FindPlugin(id);
  // The lookup ran without the lock, so the cache is tested too: a target stored meanwhile by
  // ConfigInnerPlug or CheckGetPlug is kept.
  std::lock_guard<std::mutex> lock(mu_);
  // A newer identifier set meanwhile wins.
  if (plug_id_ == id && !plug_) plug_ = std::move(found);
}

rt::ObjectPtr InnerPlug::GetPlg() const {
  std::lock_guard<std::mutex> lock(mu_);
  return plug_;
}

std::string InnerPlug::GetInnerPlugID() const {
  std::lock_guard<std::mutex> lock(mu_);
  return plug_id_;
}

std::string InnerPlug::TypeStr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return type_str_;
}

// Takes a snapshot under the lock, tests it and looks up without the lock, then locks again to
// store. A miss leaves the cache null, so the next call looks again and can find a plug-in loaded
// later.
rt::ObjectPtr InnerPlug::CheckGetPlug() {
  rt::ObjectPtr cached;
  std::string id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cached = plug_;
    id = plug_id_;
  }
  if (cached) {
    // A target that cannot report its release counts as alive.
    auto u = std::dynamic_pointer_cast<IPlugUtils>(cached);
    if (!u || u->GetReleaseFlag() != 1) return cached;
  }
  rt::ObjectPtr found = id.empty() ? nullptr : FindPlugin(id);
  std::lock_guard<std::mutex> lock(mu_);
  // Store only when neither the identifier nor the cache moved meanwhile.
  if (plug_id_ == id && plug_ == cached) plug_ = found;
  // The caller gets this lookup's result even when it was not stored. If the identifier changes
  // from "a" to "b" during the lookup, the cache of "b" stays and this one call still answers the
  // object of "a".
  return found;
}

rt::Error InnerPlug::DispatchData(const std::string& topic, const rt::Any& sender,
                                  const rt::Any& data, const rt::Any& tag) {
  // Tested before the lookup, because CheckGetPlug ignores the flag and would resolve the kept
  // identifier again.
  if (Released()) return rt::Error::New("已经被释放");
  rt::ObjectPtr target = CheckGetPlug();
  if (!target) return rt::Error::New(rt::Sprintf("找不到内置插件[%s]", GetInnerPlugID()));
  return TryDispatchData(rt::Any(target), topic, sender, data, tag);
}

// Prefers the target's own unsubscribe and falls back to its SubscribeCenter. A missing target or
// capability ends the call silently, and the release flag is not tested, so unsubscribing still
// works after Release while the identifier resolves.
void InnerPlug::UnSubscribeEx(const std::string& channel, const rt::Any& subscriber) {
  rt::ObjectPtr target = CheckGetPlug();
  if (!target) return;
  if (auto u = std::dynamic_pointer_cast<utils::IUnSubscribe>(target)) {
    u->UnsubscribeChannel(channel, subscriber);
    return;
  }
  if (auto c = std::dynamic_pointer_cast<utils::SubscribeCenter>(internal::CentreOfSubscriber(target))) {
    c->UnsubscribeChannel(channel, subscriber);
  }
}

// The order of the checks decides which error a caller sees: release, empty topic, missing target,
// missing capability. Only ISubscribeEx supplies a result of its own; the other two ways report
// the topic itself, so "s" gives {"s", no error}.
utils::TextResult InnerPlug::SubscribeEx(const std::string& topic, const rt::Any& subscriber,
                                         utils::SubscribeCallBack receive) {
  if (Released()) return {"", rt::Error::New("当前插件已经被释放")};
  if (topic.empty()) return {"", rt::Error::New("请指定订阅主题!")};
  rt::ObjectPtr target = CheckGetPlug();
  std::string id = GetInnerPlugID();
  if (!target) return {"", rt::Error::New(rt::Sprintf("[%s]找不到对应的插件进行订阅", id))};
  if (auto s = std::dynamic_pointer_cast<utils::ISubscribeEx>(target)) {
    return s->SubscribeChannelEx(topic, subscriber, std::move(receive));
  }
  if (auto s = std::dynamic_pointer_cast<utils::ISubscribe>(target)) {
    s->SubscribeChannel(topic, subscriber, std::move(receive));
    return {topic, {}};
  }
  if (auto c = std::dynamic_pointer_cast<utils::SubscribeCenter>(internal::CentreOfSubscriber(target))) {
    c->SubscribeChannel(topic, subscriber, std::move(receive));
    return {topic, {}};
  }
  return {"", rt::Error::New(rt::Sprintf("[%s]插件[%v]不能进行阅", id, rt::Any(target)))};
}

namespace {

// The lock capability of the target, or the error the lock calls answer.
std::shared_ptr<utils::IMutexOpera> MutexTarget(InnerPlug& p, rt::Error& err) {
  if (p.ReleaseFlag() != 0) {
    err = rt::Error::New("当前插件已经被释放");
    return nullptr;
  }
  rt::ObjectPtr target = p.CheckGetPlug();
  // Casting a null target gives null, so a missing plug-in and one without the capability share
  // the message below.
  auto m = std::dynamic_pointer_cast<utils::IMutexOpera>(target);
  if (!m) {
    err = rt::Error::New(
        rt::Sprintf("[%s]插件[%v]不支持IMutexOpera", p.GetInnerPlugID(), rt::Any(target)));
  }
  return m;
}

}  // namespace

utils::ValueResult InnerPlug::CreateMutex(const std::string& name, rt::Duration timeout) {
  rt::Error err;
  auto m = MutexTarget(*this, err);
  if (!m) return {rt::Any(), err};
  return m->CreateMutex(name, timeout);
}

rt::Error InnerPlug::MutextLock(const rt::Any& lock) {
  rt::Error err;
  auto m = MutexTarget(*this, err);
  if (!m) return err;
  return m->MutextLock(lock);
}

utils::FlagResult InnerPlug::MutextUnLock(const rt::Any& lock) {
  rt::Error err;
  auto m = MutexTarget(*this, err);
  if (!m) return {false, err};
  return m->MutextUnLock(lock);
}

rt::Any InnerPlug::DoRequest(const rt::Args& args) {
  rt::ObjectPtr target = CheckGetPlug();
  if (!target) return rt::Any(rt::Error::New("内置插件不存在"));
  auto r = std::dynamic_pointer_cast<utils::IRequestIntf>(target);
  if (!r) return rt::Any(rt::Error::New("内置插件不支持IRequestIntf接口"));
  return r->DoRequest(args);
}

// True says only that the target offers IPickOne and was called; the target's own method returns
// nothing.
bool InnerPlug::GradeOne(const rt::Any& item, int64_t grade, const rt::Args& args) {
  auto p = std::dynamic_pointer_cast<IPickOne>(CheckGetPlug());
  if (!p) return false;
  p->GradeOne(item, grade, args);
  return true;
}

bool InnerPlug::ReleaseOne(const rt::Any& item, const rt::Args& args) {
  auto p = std::dynamic_pointer_cast<IPickOne>(CheckGetPlug());
  if (!p) return false;
  p->ReleaseOne(item, args);
  return true;
}

rt::Any InnerPlug::PickOne(const rt::Args& args) {
  rt::ObjectPtr target = CheckGetPlug();
  if (!target) return rt::Any();
  // A target without IPickOne counts as the only choice and is returned itself.
  if (auto p = std::dynamic_pointer_cast<IPickOne>(target)) return p->PickOne(args);
  return rt::Any(target);
}

// Without a shared map the answer is a none value with flag false, so a false flag alone does not
// prove that the value was stored.
ValueFlag InnerPlug::LoadOrStore(const rt::Any& key, const rt::Any& value) {
  auto m = ProbeSyncMap(rt::Any(CheckGetPlug()));
  if (!m) return {};
  return m->LoadOrStore(key, value);
}

// def is used only when the target has no shared map. With 1 already stored, value 3 and def 9
// give 1.
rt::Any InnerPlug::LoadOrStoreDefault(const rt::Any& key, const rt::Any& value, const rt::Any& def) {
  auto m = ProbeSyncMap(rt::Any(CheckGetPlug()));
  if (!m) return def;
  return m->LoadOrStore(key, value).value;
}

ValueFlag InnerPlug::RemoveAndGet(const rt::Any& key) {
  auto m = ProbeSyncMap(rt::Any(CheckGetPlug()));
  if (!m) return {};
  return m->RemoveAndGet(key);
}

// Sets err exactly when it answers null, so callers test the pointer alone.
std::shared_ptr<IPlgMap> InnerPlug::MapTarget(rt::Error& err) {
  if (Released()) {
    err = rt::Error::New("插件已经释放!");
    return nullptr;
  }
  rt::ObjectPtr target = CheckGetPlug();
  if (!target) {
    err = rt::Error::New("插件不存在");
    return nullptr;
  }
  auto m = std::dynamic_pointer_cast<IPlgMap>(target);
  if (!m) err = rt::Error::New(rt::Sprintf("插件[%s]不支持IPlgMap接口", GetInnerPlugID()));
  return m;
}

rt::Error InnerPlug::SetMapValue(const std::string& key, const rt::Any& value) {
  rt::Error err;
  auto m = MapTarget(err);
  if (!m) return err;
  return m->SetValue(key, value);
}

MapGetResult InnerPlug::GetMapValue(const std::string& key) {
  rt::Error err;
  auto m = MapTarget(err);
  if (!m) return {rt::Any(), err};
  return m->GetValue(key);
}

MapRemoveResult InnerPlug::RemoveMapValue(const std::string& key) {
  rt::Error err;
  auto m = MapTarget(err);
  if (!m) return {false, err};
  return m->RemoveValue(key);
}

}  // namespace plgbase
