/*
 * Holds creators and variables in two name-keyed tables of a single registry, which the public
 * functions reach through TheRegistry. Changes take its lock exclusively and lookups share it.
 * Creators and walk callbacks run only once the lock is released, since locking a
 * std::shared_mutex again on the same thread is undefined behaviour. Creators can only be added,
 * while variables can be replaced and removed.
 */
#include "dedure/factory/factory.h"

#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rt/fmt.h"

namespace factory {

namespace {

struct Registry {
  std::shared_mutex lock;
  std::unordered_map<std::string, rt::Any> vars;            // guarded by lock
  std::unordered_map<std::string, t_createfun> creators;    // guarded by lock
};

// Made on first use and never destroyed, so registrations from any start-up
// code and lookups during process exit both find it alive.
Registry& TheRegistry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

rt::Error RegisterCreateFunc(const std::string& name, t_createfun creator) {
  Registry& r = TheRegistry();
  {
    std::unique_lock lock(r.lock);
    // Test and insert happen under one exclusive lock, so of several threads racing for a new name
    // exactly one succeeds.
    if (!r.creators.contains(name)) {
      r.creators.emplace(name, std::move(creator));
      return {};
    }
  }
  std::fputs(rt::Sprintf("%s is registed\n", name).c_str(), stderr);
  return rt::Error::New(name + " is registed!");
}

namespace {

rt::Error NoCreatorErr(const std::string& name) { return rt::Errorf("[%s]未注册创建方法", name); }

}  // namespace

CreateResult CreateInstance(const std::string& name, const rt::Args& args) {
  Registry& r = TheRegistry();
  t_createfun creator;
  {
    std::shared_lock lock(r.lock);
    auto it = r.creators.find(name);
    if (it != r.creators.end()) creator = it->second;
  }
  // A missing name leaves creator empty, and calling an empty std::function would throw
  // std::bad_function_call.
  if (!creator) return {nullptr, NoCreatorErr(name)};
  return creator(args);
}

rt::Error CheckCreateFunc(const std::string& name) {
  Registry& r = TheRegistry();
  {
    std::shared_lock lock(r.lock);
    if (r.creators.contains(name)) return {};
  }
  return NoCreatorErr(name);
}

void RegisterVar(const std::string& name, rt::Any value) {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.lock);
  r.vars[name] = std::move(value);
}

rt::Any GetVar(const std::string& name) {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.lock);
  auto it = r.vars.find(name);
  // The result is copied out before the lock's destructor runs, so a concurrent replace cannot
  // change it midway.
  return it == r.vars.end() ? rt::Any() : it->second;
}

void RemoveVar(const std::string& name) {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.lock);
  r.vars.erase(name);
}

void RangeVarListEx(const std::function<bool(const std::string&, const rt::Any&)>& fn) {
  Registry& r = TheRegistry();
  std::vector<std::pair<std::string, rt::Any>> snapshot;
  {
    std::shared_lock lock(r.lock);
    snapshot.assign(r.vars.begin(), r.vars.end());
  }
  // Changes fn makes to the variables do not show in this walk: one it removes may still be
  // visited.
  for (const auto& [name, value] : snapshot) {
    if (fn(name, value)) return;
  }
}

}  // namespace factory
