// Subscribe: the in-process topic router of one shared transport client.
//
// Every shared client behind an "sp." factory name owns exactly one router.
// It publishes on it each message received from its broker (under the
// message's topic) and each of its own events (on "evt/notify" and
// "evt/notifyext", see sp_client.h); the router calls every session callback
// whose topic filter matches ("/" levels, a whole level "+" for one level,
// "#" for the rest). The sessions of several plug-ins share one client and so
// one router, each under its own session identifier.
//
// This is subpub::Subscribe with the rules the clients rely on:
// - SubN answers the filter's session count afterwards: 1 means the filter
//   is new, which the clients take as the signal to subscribe at the broker.
//   An empty filter answers 0 and changes nothing.
// - UnsubN answers (sessions left, changed): (-1, false) for an empty filter
//   or one no session holds; a `left` of 0 means the filter is gone, which
//   the clients take as the signal to unsubscribe at the broker.
// - Topic records are never dropped lazily: a record stays for the life of
//   the client, one per distinct topic published, so publishing on a known
//   topic is one look-up under the read lock and no allocation.
// - A session already in a topic record keeps, there, the callback it entered
//   with; a session is in a record as long as it holds a matching filter.
//
//   auto router = sputils::NewSubscribe();
//   if (router->SubN(session, topic, fn) == 1) { /* subscribe at the broker */ }
//   router->Pub(msg_topic, 0, {0, rt::Any::FromBytes(payload), msg_topic});
//
// Thread safety: every method may be called from any thread; callbacks run on
// the publishing thread outside the router's lock and may call SubN, UnsubN
// or Pub on the same router (the change shows from the next publication).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "dedure/subpub/subscribe.h"

namespace sputils {

using subpub::ChannelSubPublisher;
using subpub::SubFunc;

class Subscribe final : public subpub::Subscribe {
 public:
  Subscribe();
  // With another time source for the channels' idle times (tests).
  explicit Subscribe(std::function<Clock::time_point()> now);

  // The filter's session count after adding (or replacing) the session's
  // callback on it; 0 and no change for an empty filter. REQUIRES: `fn` is
  // not empty (an empty one raises a fault).
  int SubN(const std::string& session, const std::string& filter, SubFunc fn);
  // Removes the session from the filter: (sessions left, whether the session
  // held it); (-1, false) for an empty or unknown filter.
  UnsubResult UnsubN(const std::string& session, const std::string& filter);

  std::string TypeName() const override { return "sputils.Subscribe"; }
};

// A new router with empty tables.
std::shared_ptr<Subscribe> NewSubscribe();

}  // namespace sputils
