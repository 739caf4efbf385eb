// Shared connection objects: one object per connection string, shared by
// reference count among all users that ask for that string.
//
// Main types: ConnectObjectRefStorage (the registry, one per client kind),
// ObjectInnerRef (one entry: the shared object and its reference count, also
// forwarding start, status and actions to it) and the capabilities a shared
// object may offer (CheckEngineStarter, StatuGetter, ActionExecutor, Closer).
//
//   auto entry = storage->CheckGetRef(connstr);   // made on first use
//   entry->CheckStart();  ...;  entry->ReleaseRef();  // last release closes it
//
// Thread safety: every method may be called from any thread. The storage's
// creator runs under the storage's write lock, which is what makes "one
// object per connection string" hold: it must only construct the object
// (connecting is left to CheckStart) and must not call back into the same
// storage, or it deadlocks. The object's Close runs on a new thread of its
// own after the last release.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "rt/any.h"
#include "rt/error.h"
#include "rt/object.h"

namespace dedure {

// Starts the object's engine on first use.
class CheckEngineStarter {
 public:
  virtual ~CheckEngineStarter() = default;
  virtual rt::Error CheckStart() = 0;
};

// A status text of the object.
class StatuGetter {
 public:
  virtual ~StatuGetter() = default;
  virtual std::string GetStatus(const rt::Args& args) = 0;
};

struct ActionResult {
  rt::Any value;
  rt::Error err;
};

// Runs an action chosen by a code.
class ActionExecutor {
 public:
  virtual ~ActionExecutor() = default;
  virtual ActionResult ExecuteAction(int code, const rt::Args& args) = 0;
};

// Closes the object.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual rt::Error Close() = 0;
};

class ConnectObjectRefStorage;

// One entry of a storage. Users get it with one reference from CheckGetRef
// and give that reference back once with ReleaseRef.
class ObjectInnerRef : public rt::Object,
                       public CheckEngineStarter,
                       public StatuGetter,
                       public ActionExecutor {
 public:
  ObjectInnerRef(const ObjectInnerRef&) = delete;
  ObjectInnerRef& operator=(const ObjectInnerRef&) = delete;

  // The shared object; null when the creator made none or after the last
  // release.
  rt::ObjectPtr GetObject() const;
  // The object's CheckStart, or ErrUnsupported() when it offers none.
  rt::Error CheckStart() override;
  // The object's GetStatus, or "" when it offers none.
  std::string GetStatus(const rt::Args& args) override;
  // The object's ExecuteAction, or no value and ErrUnsupported().
  ActionResult ExecuteAction(int code, const rt::Args& args) override;
  // Gives one reference back. Answers 1 when this call brought the count to
  // 0 and no one took the entry again before the storage lock was held: the
  // entry has left the storage, and the object, when it offers Closer, is
  // closed on a new thread (this call does not wait). Else 0.
  int ReleaseRef();

  // References held.
  int32_t RefCount() const { return refN_.load(std::memory_order_acquire); }
  // The entry's connection string.
  const std::string& ConnStr() const { return connstr_; }
  std::string TypeName() const override { return "dedure.ObjectInnerRef"; }

 private:
  friend class ConnectObjectRefStorage;
  ObjectInnerRef(std::weak_ptr<ConnectObjectRefStorage> owner, std::string connstr,
                 rt::ObjectPtr inner);

  std::atomic<int32_t> refN_{0};
  const std::weak_ptr<ConnectObjectRefStorage> owner_;
  const std::string connstr_;
  mutable std::mutex inner_mu_;  // guards inner_
  rt::ObjectPtr inner_;          // guarded by inner_mu_
};

class ConnectObjectRefStorage : public rt::Object,
                                public std::enable_shared_from_this<ConnectObjectRefStorage> {
 public:
  // Makes the object of a connection string; may answer null. Runs under
  // the storage's write lock: it must not call back into the storage.
  using NewFunc = std::function<rt::ObjectPtr(const std::string& connstr)>;
  using ObjectFilter = std::function<bool(const rt::ObjectPtr& obj)>;
  using ObjectLess = std::function<bool(const rt::ObjectPtr& a, const rt::ObjectPtr& b)>;

  ConnectObjectRefStorage(const ConnectObjectRefStorage&) = delete;
  ConnectObjectRefStorage& operator=(const ConnectObjectRefStorage&) = delete;

  // The entry of the connection string with one more reference; the first
  // request (or the first after the entry left) calls the creator once.
  // Never fails; a null object from the creator gives an entry without one.
  std::shared_ptr<ObjectInnerRef> CheckGetRef(const std::string& connstr);
  // Gives one reference of the entry back (as entry->ReleaseRef()).
  void ReleaseRef(const std::shared_ptr<ObjectInnerRef>& entry);

  // Collects the entries' objects (those the filter passes, when given;
  // entries without an object are skipped) under the read lock, then, with
  // no lock held, sorts them with `less` when given and calls `visit` on
  // each in order until it answers false.
  void Range(const ObjectFilter& filter, const ObjectLess& less, const ObjectFilter& visit) const;

  // For each entry in ascending byte order of its connection string:
  // "connstr:<c>\nref:<n>\n:status:<object's GetStatus(args)>\n\n" when the
  // object offers StatuGetter, else "connstr:<c>\nref:<n>\n\n". A "pass"
  // value in the connection string is shown as "****".
  std::string GetStatus(const rt::Args& args) const;

  // Entries in the storage.
  size_t Len() const;
  std::string TypeName() const override { return "dedure.ConnectObjectRefStorage"; }

 private:
  friend class ObjectInnerRef;
  friend std::shared_ptr<ConnectObjectRefStorage> NewConnectObjectRefStorage(NewFunc newfunc);
  explicit ConnectObjectRefStorage(NewFunc newfunc);

  mutable std::shared_mutex lk_;                                          // guards lst_
  std::unordered_map<std::string, std::shared_ptr<ObjectInnerRef>> lst_;  // guarded by lk_
  const NewFunc newfunc_;
};

// A storage with no entries and the creator. REQUIRES: `newfunc` is not
// empty (an empty one raises a fault).
std::shared_ptr<ConnectObjectRefStorage> NewConnectObjectRefStorage(
    ConnectObjectRefStorage::NewFunc newfunc);

// The connection string with the value of every "pass" pair replaced by
// "****", for status texts.
std::string MaskConnStrPass(const std::string& connstr);

}  // namespace dedure
