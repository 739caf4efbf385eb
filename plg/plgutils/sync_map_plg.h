// PlgSyncMap ("utils.sync.map"): a concurrent map that plug-ins share by the
// map's identifier, reaching LoadOrStore and RemoveAndGet through an
// InnerPlug (plgbase::ISyncMap). Keys and values are any values, keys
// compared as rt::Any compares them (equal texts are equal keys). The map
// has no configuration; its entries live as long as the plug-in.
//
//   auto ref = plgbase::NewInnerPlug2(owner);  ref->ConfigInnerPlugId("shared-map");
//   auto [v, loaded] = ref->LoadOrStore(rt::Any("k"), rt::Any(1));
//
// Thread safety: every operation may be called from any thread; each is
// atomic on its own, Range walks a copy of the entries.
#pragma once

#include <functional>
#include <string>

#include "MyProj/wrapper/interfaces.h"
#include "dedure/factory/factory.h"
#include "dedure/syncmap.h"
#include "plg/plgbase/capability.h"
#include "plg/plgbase/plg_base.h"
#include "rt/any.h"
#include "rt/error.h"

namespace plgutils {

class PlgSyncMap : public plgbase::PlgBase, public wrapper::IReloadConf, public plgbase::ISyncMap {
 public:
  explicit PlgSyncMap(std::string id = "") : PlgBase(std::move(id)) {}

  std::string TypeName() const override { return "*plgutils.PlgSyncMap"; }

  // The value already under the key and true, else stores `value` and
  // answers it with false.
  plgbase::ValueFlag LoadOrStore(const rt::Any& key, const rt::Any& value) override;
  // Removes the key: its former value and whether it was there.
  plgbase::ValueFlag RemoveAndGet(const rt::Any& key) override;
  // Stores the value, replacing an earlier one.
  void Set(const rt::Any& key, const rt::Any& value);
  // The stored value, or `def` when the key is absent.
  rt::Any Get(const rt::Any& key, const rt::Any& def) const;
  int64_t Count() const;
  // Calls fn for each entry, in no fixed order, until it answers false.
  void Range(const std::function<bool(const rt::Any& key, const rt::Any& value)>& fn) const;
  // Nothing to configure: always no error, entries kept.
  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;

 private:
  dedure::SyncMap lstMap_;  // locks itself
};

factory::CreateResult CreatePlgSyncMapFunc(const rt::Args& args);

}  // namespace plgutils
