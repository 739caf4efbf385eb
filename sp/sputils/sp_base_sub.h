// SpBaseSub: one subscription session of a plug-in on a shared transport
// client (MQTT 5 or Redis, see sp_client.h).
//
// On every configuration the owner hands the session its settings and its
// callback. New settings close the session and open it again: the client
// named by "conntype" ("sp." + conntype in the factory) is taken from its
// registry (shared by every session with the same sharing key), started, and
// the data topic ("topic", default "DATA") and, unless "evt" is a number
// other than 1, the event topics "evt/notifyext", "evt/notify" and
// "evt/exchange" are subscribed on it. From then on every message and client
// event reaches the callback as (session id, topic, {code, ...}).
//
//   sputils::SpBaseSub sub("cors-enu-1");
//   sub.SetNotice([](bool warn, const std::string& text) { ... });   // optional
//   rt::Error err = sub.ReloadConfString("conntype=mqtt&connstr=127.0.0.1:1883&topic=pos/#",
//       [](auto& id, auto& topic, auto& args) { ...; return true; });
//   ...  sub.Close();
//
// Settings keys: "conntype", "connstr", "user", "pass", "clientid",
// "connrand" (only part of the sharing key), "topic", "evt"; any other key
// only enters the normalised text, so changing it reopens the session.
// A data topic that the client's broker would refuse (sp_client.h,
// TopicFilterChecker: MQTT 5's rules) refuses the settings: the open fails
// with an error naming the filter, and nothing reaches the broker.
//
// Delivery: the client's threads only queue each message and event for the
// session (detail/delivery.h); the callback runs on the sessions' own pool of
// workers, one delivery at a time in arrival order, and a delivery that finds
// no idle worker gets a new one (with up to 256 callbacks blocked at once),
// so a callback that blocks holds back only its own session. The queue keeps
// at most Options::queue_limit deliveries; beyond, the oldest are dropped,
// announced by one warning per overflow episode and one line with the count
// when it is over (or when the session is closed first), both through the
// notice function (the owner's message list), else on the logger (levels 3
// and 2).
//
// A callback that raises a fault is stopped at the session: the fault is
// recorded (fault record file) and the next delivery goes on.
//
// Thread safety: every method may be called from any thread (one
// reader-writer lock). The callback runs on a delivery worker, never under the
// session's lock, and may still be under way (at most one call) when Close
// returns; deliveries queued then are dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>

#include "MyProj/wrapper/super_value.h"
#include "dedure/connect_object.h"
#include "dedure/log.h"
#include "dedure/strmap.h"
#include "dedure/subpub/interfaces.h"
#include "plg/plgbase/plg_msg_list.h"
#include "rt/any.h"
#include "rt/error.h"

namespace sputils {

namespace detail {
class Delivery;
}

class SpBaseSub {
 public:
  struct Options {
    // Deliveries a session's queue keeps: a minute of the rated load
    // (several hundred messages a second) with room to spare.
    size_t queue_limit = 32768;
  };
  // An overflow episode of the session's queue: a warning (true) at its
  // first drop, a line (false) with the count once it is over.
  using Notice = std::function<void(bool warn, const std::string& text)>;

  // `prefix` names the owner (its plug-in identifier) in session
  // identifiers; `logger` gets the open failures (level 3). REQUIRES: the
  // logger outlives the session.
  explicit SpBaseSub(std::string prefix, dedure::Logger* logger = &dedure::DefaultSysLogger());
  SpBaseSub(std::string prefix, dedure::Logger* logger, Options options);
  // Closes the session when open.
  ~SpBaseSub();
  SpBaseSub(const SpBaseSub&) = delete;
  SpBaseSub& operator=(const SpBaseSub&) = delete;

  // The settings of a configuration (plgbase::SessionSettings: an object's
  // "url" form text, then its members; a text as form text; anything else,
  // or none, empty settings), then ReloadConfMap.
  rt::Error ReloadConf(const wrapper::SuperValue& conf, subpub::SubFunc fn);
  // Settings as URL form text, then ReloadConfMap.
  rt::Error ReloadConfString(const std::string& text, subpub::SubFunc fn);
  // No settings (null): closes the session, no error. Settings whose
  // normalised text equals the current one: nothing (the callback given is
  // not taken). Otherwise closes the session and opens it with the settings;
  // answers the opening error (the factory's, when it cannot make the
  // client; the client's, when it refuses the data topic). A failed open is
  // not retried until the settings change.
  rt::Error ReloadConfMap(std::shared_ptr<const dedure::StrMap> settings, subpub::SubFunc fn);

  // Ends the session: unsubscribes its topics and releases the client.
  // The closed-pipe error (plgbase::ErrClosedPipe) when no session was ever
  // opened or it was closed already.
  rt::Error Close();
  // Closes as Close does, but between the unsubscribing and the rest lets
  // the deliveries already queued reach the callback, until the deadline.
  // Answers the deliveries dropped at the deadline (0 when all ran).
  size_t CloseDelivered(std::chrono::steady_clock::time_point deadline);

  // The client's status text while it has one, else "<settings>, step:<last
  // step>" (the settings with "pass", also inside "url", shown as "****").
  std::string StatusText() const;
  // The client's action, or dedure::ErrInvalidObject() without a client.
  dedure::ActionResult ExecuteAction(int code, const rt::Args& args) const;
  // Where overflow episodes are reported (see the header comment); takes
  // effect at the next open. `notice` may be called from any thread and
  // must not call back into the session.
  void SetNotice(Notice notice);
  // Deliveries waiting in the open session's queue, and those its overflows
  // dropped (0 without an open session).
  size_t Queued() const;
  uint64_t Dropped() const;

  // "<prefix>-sub-<n>", or empty.
  std::string GetSubSessionID() const;
  // The normalised settings: pairs "key=value" in ascending key order joined
  // by ";", unescaped.
  std::string ConfString() const;

 private:
  rt::Error OpenLocked(const dedure::StrMap& settings, subpub::SubFunc fn);
  // The notice function, else one writing to the logger. REQUIRES: lk_ held.
  Notice NoticeOrLog() const;
  void CloseLocked();

  const std::string subSessionPrefix_;
  dedure::Logger* const logger_;
  const Options options_;
  mutable std::shared_mutex lk_;  // guards every field below
  Notice notice_;
  std::shared_ptr<detail::Delivery> delivery_;  // while open
  std::string subsessionid_;
  std::string subconnstr_;
  std::string shownconf_;  // subconnstr_ with the passwords masked
  std::string stepMsg_;
  std::shared_ptr<dedure::ObjectInnerRef> objectRef_;
  std::shared_ptr<subpub::ISubA> sub_;
  std::set<std::string> subTopics_;
};

// The notice of a plug-in that keeps a message list: warnings and lines at
// level 2 on `list`, while `owner` (which holds the list) lives.
SpBaseSub::Notice MessageListNotice(std::weak_ptr<const void> owner, plgbase::PlgMsgList* list);

}  // namespace sputils
