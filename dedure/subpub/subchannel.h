// Subchannel: an in-process publish/subscribe hub on exact channel names.
//
// Subscribers register a callback under a subscriber identifier and a channel
// name; a publication on a channel calls that channel's callbacks at once, on
// the publisher's thread, and answers how many accepted. A channel exists
// exactly while it has at least one subscriber; publishing creates nothing.
//
//   auto hub = std::make_shared<subpub::Subchannel>();
//   hub->Sub("plug-1", "/plug/reload", fn);  hub->Pub("/plug/reload", 0, {});
//
// Thread safety: every method may be called from any thread. One
// reader-writer lock guards the channel table; Pub holds it shared only to
// take the channel's dispatch list (an immutable snapshot) and calls the
// callbacks after releasing it, so a callback may call Sub, Unsub or Pub on
// the same hub, on the same channel too. Changes made meanwhile affect later
// publications only. Publications on one channel from several threads run
// their callbacks concurrently.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "dedure/subpub/interfaces.h"
#include "rt/object.h"

namespace subpub {

class Subchannel : public rt::Object, public ISubPub {
 public:
  Subchannel() = default;
  ~Subchannel() override;
  Subchannel(const Subchannel&) = delete;
  Subchannel& operator=(const Subchannel&) = delete;

  // An empty channel name is ignored. Otherwise makes the channel when
  // missing and sets the subscriber's callback there (replacing an earlier
  // one). REQUIRES: `fn` is not empty (an empty one raises a fault).
  void Sub(const std::string& id, const std::string& channel, SubFunc fn) override;
  // As Sub, but an empty name is a channel like any other; answers the
  // channel's subscriber count afterwards.
  int SubR(const std::string& id, const std::string& channel, SubFunc fn);

  // False for an empty name or an unknown channel; otherwise removes the
  // subscriber (nothing when it is not there), deletes the channel when no
  // subscriber is left, and answers true.
  bool Unsub(const std::string& id, const std::string& channel) override;
  // As Unsub without the empty-name check: -1 for an unknown channel, else
  // the number of subscribers left (0 when the channel was deleted).
  int UnsubR(const std::string& id, const std::string& channel);

  // Calls the channel's callbacks with (subscriber, channel, args), counting
  // those that answer true; with `max` > 0 stops once the count reaches it.
  // An unknown channel answers 0. A fault raised by a callback passes out to
  // the caller and the remaining callbacks are not called.
  int Pub(const std::string& channel, int max, const rt::Args& args) override;

  // Subscribers of the channel, 0 for an unknown one.
  int GetChannelSessionCount(const std::string& channel) const;
  // Channels in the table.
  int GetChannelCount() const;
  // "subtopic-n:<channels>, channel:<channels>, alive:<channel records alive>".
  std::string Status() const;

  // Deletes every channel without subscribers (there is none while the
  // table's invariant holds). Never fails.
  rt::Error Close();
  // Deletes the channel when it exists and has no subscriber; true then.
  bool ClosePubChannel(const std::string& channel);
  // Deletes channels that have not been published on for more than 600 s and
  // have no subscriber; answers how many.
  int CleanChannels();

  std::string TypeName() const override { return "subpub.Subchannel"; }

 private:
  struct Dispatch;
  struct Item;
  using ItemPtr = std::shared_ptr<Item>;

  static void Rebuild(Item& item, std::shared_ptr<const Dispatch>& old);

  std::atomic<int32_t> channelAliveN_{0};  // channel records in existence
  std::atomic<int32_t> lockcnt_{0};        // exclusive entries of Unsub/UnsubR/ClosePubChannel
  mutable std::shared_mutex lk_;           // guards channellst_ and every record in it
  std::unordered_map<std::string, ItemPtr> channellst_;  // guarded by lk_
};

}  // namespace subpub
