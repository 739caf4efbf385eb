/*
 * Hands data to a target object in one of several ways, each found by a run-time cast. Offers
 * tells whether a way fits; DeliverBy casts again, so a target without the capability gives an
 * empty error and nothing is sent. CachedLookup turns a plug-in id into an object and keeps it in
 * the caller's field.
 */
#include "plg/plgbase/delivery.h"

#include "goutils/utils/subscribe_center.h"
#include "plg/plgbase/capability.h"
#include "plg/plgbase/plug_registry.h"

namespace plgbase::internal {

namespace {

std::shared_ptr<utils::SubscribeCenter> CentreOf(const rt::ObjectPtr& t, Way w) {
  if (w == Way::kGetSub) {
    auto g = std::dynamic_pointer_cast<IGetSubscriber>(t);
    return g ? std::dynamic_pointer_cast<utils::SubscribeCenter>(g->GetSubscriber()) : nullptr;
  }
  return std::dynamic_pointer_cast<utils::SubscribeCenter>(t);
}

}  // namespace

bool Offers(const rt::ObjectPtr& t, Way w) {
  switch (w) {
    case Way::kDispatch:
      return std::dynamic_pointer_cast<IDispatchData>(t) != nullptr;
    case Way::kSendKVs:
      return std::dynamic_pointer_cast<ISendKVs>(t) != nullptr;
    case Way::kGetSub:
    case Way::kCentre:
      return CentreOf(t, w) != nullptr;
  }
  return false;
}

rt::Error DeliverBy(const rt::ObjectPtr& t, Way w, const std::string& topic, const rt::Any& sender,
                    const rt::Any& data, const rt::Any& tag) {
  switch (w) {
    case Way::kDispatch:
      if (auto d = std::dynamic_pointer_cast<IDispatchData>(t)) {
        return d->DispatchData(topic, sender, data, tag);
      }
      return {};
    case Way::kSendKVs:
      // This way carries only topic and data; sender and tag are dropped.
      if (auto s = std::dynamic_pointer_cast<ISendKVs>(t)) return s->SendKVs(topic, {data});
      return {};
    case Way::kGetSub:
    case Way::kCentre:
      if (auto c = CentreOf(t, w)) c->DispatchData(topic, sender, data, tag);
      return {};
  }
  return {};
}

rt::ObjectPtr CachedLookup(std::mutex& mu, rt::ObjectPtr& plug, const std::string& plug_id) {
  std::string id;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (plug) return plug;
    if (plug_id.empty()) return nullptr;
    id = plug_id;
  }
  // The lookup runs without the lock, so both fields may change meanwhile and are tested again
  // below. If plug_id went from "a" to "b", the object found for "a" is returned but not cached.
  rt::ObjectPtr found = FindPlugin(id);
  if (!found) return nullptr;
  std::lock_guard<std::mutex> lock(mu);
  if (plug) return plug;
  if (plug_id == id) plug = found;
  return found;
}

}  // namespace plgbase::internal
