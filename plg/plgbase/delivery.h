// Delivery of data to another plug-in through the capability it offers, and
// the lookup-then-cache rule of plug-in references. Used by InnerEx and
// InnerOutput; not for other packages.
//
//   constexpr internal::Way kOrder[] = {internal::Way::kDispatch, internal::Way::kSendKVs};
//   auto d = internal::Deliver(target, kOrder, "topic", sender, data, tag);
//
// Thread safety: the functions keep no state; CachedLookup takes the
// caller's mutex around the cache.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rt/any.h"
#include "rt/error.h"

namespace plgbase::internal {

// The ways of handing data to a target: IDispatchData, ISendKVs, the
// SubscribeCenter of IGetSubscriber, or the target being a SubscribeCenter.
enum class Way { kDispatch, kSendKVs, kGetSub, kCentre };

// Whether the target offers the way.
bool Offers(const rt::ObjectPtr& t, Way w);

// Hands the data over by that way. REQUIRES: Offers(t, w). Answers the error
// of IDispatchData / ISendKVs; a centre's delivery answers none.
rt::Error DeliverBy(const rt::ObjectPtr& t, Way w, const std::string& topic, const rt::Any& sender,
                    const rt::Any& data, const rt::Any& tag);

// The first way of `order` the target offers, or none.
template <size_t N>
std::optional<Way> FindWay(const rt::ObjectPtr& t, const Way (&order)[N]) {
  for (Way w : order) {
    if (Offers(t, w)) return w;
  }
  return std::nullopt;
}

struct Delivery {
  bool found = false;  // the target offered one of the ways
  rt::Error err;
};

// Delivers by the first way of `order` the target offers.
template <size_t N>
Delivery Deliver(const rt::ObjectPtr& t, const Way (&order)[N], const std::string& topic,
                 const rt::Any& sender, const rt::Any& data, const rt::Any& tag) {
  auto w = FindWay(t, order);
  if (!w) return {};
  return {true, DeliverBy(t, *w, topic, sender, data, tag)};
}

// The cached target, else the plug-in registered under `id` (looked up
// outside the lock), cached when the identifier did not change meanwhile.
// `mu` guards `plug` and `plug_id`.
rt::ObjectPtr CachedLookup(std::mutex& mu, rt::ObjectPtr& plug, const std::string& plug_id);

}  // namespace plgbase::internal
