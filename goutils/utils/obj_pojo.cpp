/*
 * Keeps one factory-made object behind a briefly held mutex and replaces it when another type name
 * is asked for. A change records the new type, lets the old object go, creates the next one and
 * publishes it through Hold, so a reader may find nothing held in between. CheckInnerObject takes
 * the old object out before its callback runs; ReloadConfEx leaves that to ReleaseObj, which drops
 * it last. The group functions at the end find or store the holders.
 */
#include "goutils/utils/obj_pojo.h"

#include <utility>

#include "dedure/factory/factory.h"
#include "goutils/utils/capability.h"
#include "goutils/utils/probe.h"
#include "rt/fault.h"
#include "rt/fmt.h"

namespace utils {

namespace {

bool IsNoType(const std::string& type) { return type.empty() || type == "NONE"; }

// Faults rather than answering null, which from FindObjPojoByGroup means that nothing is stored.
ObjPojoPtr AsHolder(const std::string& id, const rt::Any& v) {
  auto h = v.As<ObjPojo>();
  if (!h) rt::Panic(rt::Sprintf("ObjPojo group: value under [%s] is not a holder (%T)", id, v));
  return h;
}

}  // namespace

// Locking the weak pointer gives null for a holder without a shared_ptr owner, where
// shared_from_this would throw.
rt::Any ObjPojo::Self() {
  if (auto self = weak_from_this().lock()) return rt::Any(std::move(self));
  return rt::Any();
}

rt::Error ObjPojo::Configure(const rt::ObjectPtr& obj, const rt::Any& conf) {
  SetConfigProbe set = TrySetConfig(obj, conf);
  if (set.done) return set.err;
  return TryObjectNotify(obj, Self(), kObjectNotifyConfigure, conf).err;
}

rt::ObjectPtr ObjPojo::GetObject() const {
  std::lock_guard<std::mutex> lock(mu_);
  return obj_;
}

std::string ObjPojo::GetObjType() const {
  std::lock_guard<std::mutex> lock(mu_);
  return objtype_;
}

// The move leaves obj_ null under the same lock that sets the type.
rt::ObjectPtr ObjPojo::SetTypeAndTake(const std::string& type) {
  std::lock_guard<std::mutex> lock(mu_);
  objtype_ = type;
  return std::move(obj_);
}

void ObjPojo::Hold(rt::ObjectPtr obj) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    obj_.swap(obj);
  }
  // Whatever was held before goes here, outside the mutex.
}

rt::Error ObjPojo::CheckInnerObject(const std::string& type, const ObjFunc& on_release,
                                    const ObjFunc& on_created) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (obj_ && type == objtype_) return {};
  }
  if (rt::ObjectPtr old = SetTypeAndTake(type)) {
    if (on_release) on_release(old);
  }
  if (IsNoType(type)) return {};
  factory::CreateResult made = factory::CreateInstance(type, {id_});
  if (made.err) return made.err;
  if (!made.obj) return {};
  Hold(made.obj);
  if (on_created) on_created(made.obj);
  return {};
}

rt::Error ObjPojo::ReloadConfEx(const std::string& type, const rt::Any& conf,
                                const ObjFunc& on_release, const ObjFunc& on_created) {
  // A counted copy keeps the object alive while Configure runs without the mutex.
  rt::ObjectPtr held;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (obj_ && type == objtype_) {
      held = obj_;
    } else {
      // Until ReleaseObj finishes, GetObjType answers the new type while GetObject still hands out
      // the old object.
      objtype_ = type;
    }
  }
  if (held) return Configure(held, conf);
  ReleaseObj(on_release);
  if (IsNoType(type)) return {};
  factory::CreateResult made = factory::CreateInstance(type, {id_});
  if (made.err) return made.err;
  if (!made.obj) return {};
  rt::Error err = Configure(made.obj, conf);
  if (err && err != UnChangedErr()) return err;  // the new object is dropped unheld
  Hold(made.obj);
  if (on_created) on_created(made.obj);
  return {};
}

rt::Error ObjPojo::ReleaseObj(const ObjFunc& on_release) {
  rt::ObjectPtr obj = GetObject();
  if (!obj) return {};
  ObjectNotifyProbe told = TryObjectNotify(obj, Self(), kObjectNotifyRelease, rt::Any());
  if (told.done) {
    if (on_release) on_release(obj);
  } else if (auto c = rt::Any(obj).As<ICloser>()) {
    c->Close();  // its error is of no use to a release
  }
  // Declared outside the locked block, so no reference is let go while mu_ is held.
  rt::ObjectPtr dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dropped = std::move(obj_);
  }
  return {};
}

ObjPojoPtr CheckGetObjPojoByGroup(GSyncMapGroup& group, const std::string& id) {
  // The new holder is built on each call and thrown away when the id is already stored.
  dedure::MapValue got = group.LoadOrStore(id, std::make_shared<ObjPojo>(id));
  return AsHolder(id, got.value);
}

ObjPojoPtr FindObjPojoByGroup(const GSyncMapGroup& group, const std::string& id) {
  dedure::MapValue got = group.storeMap.Load(id);
  if (!got.ok) return nullptr;
  return AsHolder(id, got.value);
}

}  // namespace utils
