// The contract between subscription sessions (SpBaseSub) and the shared
// transport clients behind the factory names "sp.<conntype>".
//
// A client kind registers a creator made by NewSpCreator on a registry of its
// own (a dedure::ConnectObjectRefStorage): the creator takes the session's
// settings (a dedure::StrMap) as its first argument and answers the registry
// entry (dedure::ObjectInnerRef) of the settings' sharing key, with one
// reference for the caller. The registry makes the client from the key text
// on first use, so every session with the same "connstr", "user", "pass",
// "clientid" and "connrand" shares one client and one broker connection;
// the client decodes its settings from the key (URL form text). The last
// ReleaseRef closes the client on a new thread.
//
// The client object offers:
// - dedure::CheckEngineStarter: CheckStart starts it once (connect, worker
//   threads); later calls answer no error. A start failure is reported as an
//   error and through its events, but the client counts as started.
// - subpub::ISubPub over its router (subscribe.h):
//   Sub(session, topic, fn): SubN of the router; when that answers 1 and the
//     topic is not an event topic (IsEventTopic), subscribe it at the broker.
//   Unsub(session, topic): UnsubN of the router; when no session is left and
//     the topic is not an event topic, end the broker subscription. Always
//     answers true.
//   Pub(topic, limit, args): publish at the broker (the transport's own
//     argument rules); an integer result.
// - dedure::StatuGetter (its status text) and dedure::Closer (the registry's
//   close; it must not wait for the client's own threads to end).
// - TopicFilterChecker, when its broker has rules for topic filters: a
//   session asks it before it subscribes, and a filter it refuses is never
//   subscribed (nor sent to the broker).
// Broker requests run on the client's own threads, never under a session's
// lock; Sub and Unsub only change tables and queue work (bounded waits).
//
// Messages and events reach the sessions through the router (a session's
// callback there only queues them for the session, sp_base_sub.h), each
// called as (session, topic, args) with args[0] an integer code:
//   message topic   {0, payload (bytes), topic}             a broker message
//   "evt/notify"    {2, server URL, ""}                     connection up
//                   {3, "", reason}                         connection lost or
//                                                           server DISCONNECT
//                   {4, error}                              start set-up failed
//                   {5}                                     client started
//                   {6, "<topic> sub succ" | "<topic> unsub succ"}
//                   {7, error or text}                      a broker request failed
//   "evt/notifyext" {9, payload length, payload, topic}     a message was published
//   "evt/exchange"  (never raised; sessions subscribe it all the same)
//
// Thread safety: the functions here may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "dedure/connect_object.h"
#include "dedure/factory/factory.h"
#include "dedure/strmap.h"
#include "rt/error.h"

namespace sputils {

inline constexpr std::string_view kEvtNotify = "evt/notify";
inline constexpr std::string_view kEvtNotifyExt = "evt/notifyext";
inline constexpr std::string_view kEvtExchange = "evt/exchange";

// The first argument of every delivery.
enum EvtCode : int {
  kEvtMessage = 0,
  kEvtConnected = 2,
  kEvtDisconnected = 3,
  kEvtStartFailed = 4,
  kEvtStarted = 5,
  kEvtSubDone = 6,
  kEvtSubFailed = 7,
  kEvtPublished = 9,
};

// The rules a client kind's broker sets for topic filters.
class TopicFilterChecker {
 public:
  virtual ~TopicFilterChecker() = default;
  // No error when the broker takes the filter; else an error naming it.
  virtual rt::Error CheckTopicFilter(std::string_view filter) const = 0;
};

// Topics beginning with "evt/" are routed in process only, never sent to a
// broker.
inline bool IsEventTopic(std::string_view topic) { return topic.substr(0, 4) == "evt/"; }

// The sharing key of session settings: for "connstr", "user", "pass",
// "clientid", "connrand" in this order, each key present (also with an empty
// value) as query-escaped key "=" query-escaped value, joined by "&".
std::string SharingKey(const dedure::StrMap& settings);

// "无效的参数": the creator's answer when its first argument is not the
// settings map.
rt::Error ErrInvalidArgs();

// The creator of an "sp." type on the client kind's registry (see above).
factory::t_createfun NewSpCreator(std::shared_ptr<dedure::ConnectObjectRefStorage> registry);

}  // namespace sputils
