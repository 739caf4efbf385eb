/*
 * Forwards the map operations to one dedure::SyncMap that does its own locking, so the plug-in
 * needs no mutex.
 */
#include "plg/plgutils/sync_map_plg.h"

#include <memory>

#include "plg/plgutils/plg_common.h"

namespace plgutils {

plgbase::ValueFlag PlgSyncMap::LoadOrStore(const rt::Any& key, const rt::Any& value) {
  dedure::MapValue r = lstMap_.LoadOrStore(key, value);
  // The map's ok becomes the flag, which is true when the key was already there.
  return {r.value, r.ok};
}

plgbase::ValueFlag PlgSyncMap::RemoveAndGet(const rt::Any& key) {
  dedure::MapValue r = lstMap_.RemoveAndGet(key);
  return {r.value, r.ok};
}

void PlgSyncMap::Set(const rt::Any& key, const rt::Any& value) { lstMap_.Set(key, value); }

rt::Any PlgSyncMap::Get(const rt::Any& key, const rt::Any& def) const { return lstMap_.Get(key, def); }

int64_t PlgSyncMap::Count() const { return lstMap_.Count(); }

void PlgSyncMap::Range(
    const std::function<bool(const rt::Any& key, const rt::Any& value)>& fn) const {
  lstMap_.Range(fn);
}

rt::Error PlgSyncMap::ReloadConf(const wrapper::SuperValue&) { return {}; }

factory::CreateResult CreatePlgSyncMapFunc(const rt::Args& args) {
  // The new map starts empty, and its identifier comes from the creation arguments.
  return {std::make_shared<PlgSyncMap>(IdOfArgs(args)), {}};
}

}  // namespace plgutils
