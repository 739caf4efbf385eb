// InnerPlug: a light reference from a plug-in to another plug-in by
// identifier, forwarding single calls (dispatch, subscription, requests,
// named locks, pick-one selection, keyed-store and shared-map access) to the
// target's capabilities.
//
// The target is looked up in the instance registry (group "plugs") when the
// identifier is configured and, while not found, at each use; the object
// found is cached. A cached target that offers IPlugUtils and reports release
// flag 1 is forgotten and the identifier looked up again. InnerPlug offers
// IDispatchData, utils::IRequestIntf, ISyncMap and utils::IMutexOpera itself,
// so it can stand in for its target.
//
//   auto ref = plgbase::NewInnerPlug2(owner);
//   ref->ReloadConf(conf);  rt::Any answer = ref->DoRequest({req});
//
// Ownership: the target is held strongly, the owner weakly; Release forgets
// the target. Thread safety: every method may be called from any thread; the
// identifier, the label, the owner and the cached target are guarded by a
// mutex of the record, snapshots are taken under it and the target is called
// outside it. The release flag is atomic; Release may be called any number of
// times.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "MyProj/wrapper/super_value.h"
#include "goutils/utils/capability.h"
#include "plg/plgbase/capability.h"
#include "rt/any.h"
#include "rt/error.h"
#include "rt/object.h"
#include "rt/time.h"

namespace plgbase {

class InnerPlug;
using InnerPlugPtr = std::shared_ptr<InnerPlug>;

// An empty reference owned by `owner` (may be null).
InnerPlugPtr NewInnerPlug2(const rt::ObjectPtr& owner);

class InnerPlug : public rt::Object,
                  public IDispatchData,
                  public utils::IRequestIntf,
                  public ISyncMap,
                  public utils::IMutexOpera {
 public:
  InnerPlug() = default;
  InnerPlug(const InnerPlug&) = delete;
  InnerPlug& operator=(const InnerPlug&) = delete;

  std::string TypeName() const override { return "*plgbase.InnerPlug"; }

  // ---- Configuration and state ----
  void ConfigOwnerPlug(const rt::ObjectPtr& owner);
  rt::ObjectPtr OwnerPlug() const;
  // Sets the release flag to 1 and forgets the cached target; the identifier
  // stays.
  void Release();
  int64_t ReleaseFlag() const { return release_flag_.load(); }
  bool IsValid();
  // "[<id>]<target>" with a cached target, else "[<id>]NULL"; never resolves.
  std::string String() const override;
  std::string StatusString() const { return String(); }
  // none: empty identifier; a non-object: its text form; an object: its "id"
  // when not empty. Always answers false.
  bool ReloadConf(const wrapper::SuperValue& conf);
  void ConfigInnerPlug(const rt::ObjectPtr& target);
  void ConfigInnerPlugId(const std::string& id);
  rt::ObjectPtr GetPlg() const;
  std::string GetInnerPlugID() const;
  std::string TypeStr() const;
  rt::ObjectPtr CheckGetPlug();

  // ---- Forwarded calls ----
  rt::Error DispatchData(const std::string& topic, const rt::Any& sender, const rt::Any& data,
                         const rt::Any& tag) override;
  void UnSubscribeEx(const std::string& channel, const rt::Any& subscriber);
  utils::TextResult SubscribeEx(const std::string& topic, const rt::Any& subscriber,
                                utils::SubscribeCallBack receive);
  utils::ValueResult CreateMutex(const std::string& name, rt::Duration timeout) override;
  rt::Error MutextLock(const rt::Any& lock) override;
  utils::FlagResult MutextUnLock(const rt::Any& lock) override;
  // The target's answer; an error value when there is no target or it offers
  // no IRequestIntf.
  rt::Any DoRequest(const rt::Args& args) override;
  bool GradeOne(const rt::Any& item, int64_t grade, const rt::Args& args);
  bool ReleaseOne(const rt::Any& item, const rt::Args& args);
  rt::Any PickOne(const rt::Args& args);
  ValueFlag LoadOrStore(const rt::Any& key, const rt::Any& value) override;
  rt::Any LoadOrStoreDefault(const rt::Any& key, const rt::Any& value, const rt::Any& def);
  ValueFlag RemoveAndGet(const rt::Any& key) override;
  rt::Error SetMapValue(const std::string& key, const rt::Any& value);
  MapGetResult GetMapValue(const std::string& key);
  MapRemoveResult RemoveMapValue(const std::string& key);

 private:
  bool Released() const { return release_flag_.load() != 0; }
  // The map capability of the target, or the error the map calls answer.
  std::shared_ptr<IPlgMap> MapTarget(rt::Error& err);

  std::atomic<int64_t> release_flag_{0};
  mutable std::mutex mu_;  // guards every field below
  std::weak_ptr<rt::Object> owner_;
  std::string type_str_;
  rt::ObjectPtr plug_;
  std::string plug_id_;
};

}  // namespace plgbase
