// ObjPojo: the holder of one object made by type name through the factory.
//
// A holder keeps an identifier, the type name last asked for and the object
// of that type. CheckInnerObject makes it hold an object of a type (creating
// it with the identifier as the single argument, releasing one of another
// type first); ReloadConfEx also configures it. Type "NONE" or "" means no
// object. Holders live in a GSyncMapGroup keyed by identifier (the plug-in
// registry is the group "plugs" of DefaultGSyncMap()).
//
//   auto h = utils::CheckGetObjPojoByGroup(*plugs, "http-1");
//   rt::Error err = h->CheckInnerObject("net.http.plgctrl", on_release, on_created);
//
// Thread safety: CheckGetObjPojoByGroup and FindObjPojoByGroup may be called
// from any thread. The identifier, GetObject and GetObjType may be read from
// any thread at any time: the object and the type are guarded by a small
// mutex of the holder and handed out as copies. The changing operations
// (CheckInnerObject, ReloadConfEx, ReloadConf, ReleaseObj) are not serialised
// against each other: the owner calls them for one holder from one thread at
// a time. They call the factory, the object and the callbacks without the
// holder's mutex, so readers never wait for plug-in code.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "goutils/utils/group_map.h"
#include "rt/any.h"
#include "rt/error.h"
#include "rt/object.h"

namespace utils {

class ObjPojo : public rt::Object, public std::enable_shared_from_this<ObjPojo> {
 public:
  // Called with the object being released or just created.
  using ObjFunc = std::function<void(const rt::ObjectPtr& obj)>;

  explicit ObjPojo(std::string id) : id_(std::move(id)) {}

  // Never changes.
  const std::string& GetId() const { return id_; }
  // The object held at the moment of the call; null when none.
  rt::ObjectPtr GetObject() const;
  // The type name last asked for.
  std::string GetObjType() const;

  // Makes the holder hold an object of `type`:
  //  - an object of that type is held: nothing changes, no error;
  //  - another object is held: `on_release` (when given) is called with it and
  //    it is dropped before anything is created;
  //  - "NONE" or "": no error, nothing held;
  //  - otherwise the factory creates `type` with the argument id; its error is
  //    returned with nothing held (the type is remembered, so the next call
  //    with it tries again); on success the object is held and `on_created`
  //    (when given) is called with it.
  // A creator answering no object and no error leaves nothing held.
  rt::Error CheckInnerObject(const std::string& type, const ObjFunc& on_release,
                             const ObjFunc& on_created);

  // Makes sure an object of `type` is held and configures it with `conf`:
  //  - already held: SetConfig when offered (its error, UnChangedErr()
  //    included, is returned), else OnObjectNotify code 2 (its error);
  //  - otherwise the held object is released (ReleaseObj), then for a type
  //    other than "NONE"/"" a new one is created and configured the same way,
  //    where UnChangedErr() counts as success; on any other error the new
  //    object is dropped unheld and the error returned; else it is held and
  //    `on_created` called.
  rt::Error ReloadConfEx(const std::string& type, const rt::Any& conf, const ObjFunc& on_release,
                         const ObjFunc& on_created);
  rt::Error ReloadConf(const std::string& type, const rt::Any& conf) {
    return ReloadConfEx(type, conf, nullptr, nullptr);
  }

  // Releases the held object: tells it OnObjectNotify code 1 and then calls
  // `on_release` with it when it offers IObjectNotify, else closes it when it
  // offers ICloser (the error is ignored); then drops it. Always no error.
  rt::Error ReleaseObj(const ObjFunc& on_release);

  // For the holder's owner; not used by the holder.
  std::atomic<int64_t> Tag{0};

 private:
  // This holder as a notification sender (none when not owned by a shared_ptr).
  rt::Any Self();
  // Records the type asked for and lets go of the object held, answering it.
  rt::ObjectPtr SetTypeAndTake(const std::string& type);
  void Hold(rt::ObjectPtr obj);
  // Configures an object: SetConfig's error when it offers IConfigSet, else
  // the error of OnObjectNotify code 2 (none when it offers neither).
  rt::Error Configure(const rt::ObjectPtr& obj, const rt::Any& conf);

  const std::string id_;
  mutable std::mutex mu_;  // guards objtype_ and obj_
  std::string objtype_;    // guarded by mu_
  rt::ObjectPtr obj_;      // guarded by mu_
};

using ObjPojoPtr = std::shared_ptr<ObjPojo>;

// The holder stored under `id` in the group, or a new empty holder with that
// identifier stored in one load-or-store step (two threads asking at once get
// the same holder). A value under `id` that is not a holder raises a fault.
ObjPojoPtr CheckGetObjPojoByGroup(GSyncMapGroup& group, const std::string& id);

// The holder stored under `id`, or null. A value under `id` that is not a
// holder raises a fault.
ObjPojoPtr FindObjPojoByGroup(const GSyncMapGroup& group, const std::string& id);

}  // namespace utils
