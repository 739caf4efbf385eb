// Subscribe: the in-process publish/subscribe router on topic filters.
//
// Topics and filters are texts of levels separated by "/"; in a filter a
// whole level "+" stands for any one level and a whole level "#" for the rest
// of the topic. A publication names one concrete topic and calls, at once and
// on the publisher's thread, the callback of every subscriber holding a
// matching filter, once per subscriber however many of its filters match.
// Publications are served from one record per concrete topic holding the
// ready dispatch list; subscription changes update the records already made.
//
//   auto hub = subpub::NewSubscribe();
//   hub->Sub("conn-1", "plug/#", fn);  int n = hub->Pub("plug/changed", 0, {id});
//
// Topic records of topics no longer published are dropped lazily: at most
// once per `clean_interval`, a publication first drops every record idle for
// more than `idle_limit` (600 s each by default). A dropped record is made
// again from the filter table at its next publication, so deliveries do not
// change; only records of topics nobody publishes any more go away. Records
// held by a publisher handle are never dropped lazily, and `lazy_clean` false
// turns the lazy clean off (records then stay until removed explicitly).
//
// Each topic record also keeps a reference count, `refN`: one per matching
// filter when the record is made by a publication, plus one per Sub and minus
// one per Unsub of a matching filter (also when the subscriber did not hold
// it), plus one per publisher handle. CleanChannels removes only records whose
// count is below 1. Publisher handles (CheckGetPubChannelAddRef) give direct
// access to one record: publishing on it skips the table look-up, and the
// last CheckClosePubChannelDecRef removes the record from the table.
//
// Thread safety: every method may be called from any thread. One
// reader-writer lock guards both tables and every record; Pub holds it shared
// only to take the topic's dispatch list (an immutable snapshot), exclusively
// only to make a missing record, and calls the callbacks after releasing it,
// so a callback may call Sub, Unsub or Pub on the same router; such changes
// affect later publications only. Publications on one topic from several
// threads run their callbacks concurrently.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dedure/subpub/interfaces.h"
#include "rt/object.h"

namespace subpub {

// A topic or filter cut into its levels.
using Route = std::vector<std::string>;

// Cuts the text at every "/", keeping empty levels ("" gives one empty
// level, "a//b" gives "a", "", "b"). Nothing is trimmed or checked.
Route innerParseRoute(std::string_view text);
// Whether the filter matches the topic, level by level: "+" takes any one
// level (also an empty one), "#" matches whatever is left (also nothing),
// any other level must be equal byte for byte. Only whole levels are
// wildcards, and a level "+" or "#" of the topic is plain text.
bool innerRouteIncludesTopic(const Route& filter, const Route& topic);

// A handle on the topic record of one concrete topic (see
// Subscribe::CheckGetPubChannelAddRef). Thread safety: as the router's.
class ChannelSubPublisher {
 public:
  virtual ~ChannelSubPublisher() = default;
  // Publishes on the record's topic as Subscribe::Pub does, without the
  // table look-up. A handle whose record left the table (or whose router is
  // gone) still delivers to the subscribers the record had then.
  virtual int Pub(int max, const rt::Args& args) = 0;
  // Adds the subscriber to this record only (one more reference for it, and
  // for the record); a subscriber already there keeps its callback. Answers
  // the subscribers in the record's dispatch list.
  virtual int Sub(const std::string& id, SubFunc fn) = 0;
  // Takes one reference of the subscriber (and of the record) back; the
  // subscriber leaves at its last. Answers the subscribers in the list.
  virtual int Unsub(const std::string& id) = 0;
  // The concrete topic.
  virtual const std::string& Topic() const = 0;
};

class Subscribe : public rt::Object,
                  public ISubPub,
                  public std::enable_shared_from_this<Subscribe> {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    // Parsing and matching of topics and filters.
    std::function<Route(std::string_view)> routeParseFunc = innerParseRoute;
    std::function<bool(const Route& filter, const Route& topic)> routeMatchFunc =
        innerRouteIncludesTopic;
    // A topic record unpublished for longer than this is idle.
    std::chrono::nanoseconds idle_limit = std::chrono::seconds(600);
    // Publications drop idle topic records at most once per this interval.
    std::chrono::nanoseconds clean_interval = std::chrono::seconds(600);
    // The time source of both; null means Clock::now.
    std::function<Clock::time_point()> now;
    // Publications drop idle topic records (false: never).
    bool lazy_clean = true;
    // A repeated Sub of a filter the subscriber holds also gives its topic
    // records the new callback (false: a subscriber keeps, in each record,
    // the callback it entered that record with).
    bool replace_channel_callback = true;
  };

  // The outcome of UnsubEx: the subscribers the filter has left (-1 for a
  // filter nobody holds) and whether this subscriber held it.
  struct UnsubResult {
    int left = -1;
    bool changed = false;
  };

  Subscribe();
  explicit Subscribe(Options options);
  ~Subscribe() override;
  Subscribe(const Subscribe&) = delete;
  Subscribe& operator=(const Subscribe&) = delete;

  // An empty filter is ignored; otherwise sets the subscriber's callback for
  // the filter (replacing an earlier one) and adds the subscriber to every
  // topic record the filter matches. REQUIRES: `fn` is not empty (an empty
  // one raises the fault "xxx" and changes nothing).
  void Sub(const std::string& id, const std::string& filter, SubFunc fn) override;
  // As Sub without the empty-filter check; answers the filter's subscriber
  // count afterwards.
  int SubR(const std::string& id, const std::string& filter, SubFunc fn);

  // False for an empty filter or one nobody holds; otherwise removes the
  // subscriber from the filter (and from the topic records where no other
  // filter of it matches) and answers true, also when it did not hold the
  // filter. Topic records stay.
  bool Unsub(const std::string& id, const std::string& filter) override;
  // As Unsub without the empty-filter check: -1 for a filter nobody holds,
  // else the subscribers the filter has left (0 when it was deleted).
  int UnsubR(const std::string& id, const std::string& filter);
  // As UnsubR, also telling whether the subscriber held the filter.
  UnsubResult UnsubEx(const std::string& id, const std::string& filter);

  // Calls each subscriber of the topic once with (subscriber, topic, args),
  // counting those that answer true; with `max` > 0 stops once the count
  // reaches it. The first publication of a topic makes its record. A fault
  // raised by a callback passes out to the caller and the remaining
  // callbacks are not called.
  int Pub(const std::string& topic, int max, const rt::Args& args) override;

  // Subscribers of the filter, 0 for an unknown one.
  int GetTopicSubCount(const std::string& filter) const;
  // Filters held by anyone.
  int TopicCount() const;
  // Subscriptions: the sum of the filters' subscriber counts.
  int Count() const;
  // "subtopic-n:<filters>, channel:<topic records>, sess:<subscriptions>".
  std::string Status() const;
  // "topic:<filters>" followed by ",<filter>:<subscribers>" for each filter
  // in ascending byte order.
  std::string StatusDetail() const;

  // Deletes every filter. Topic records keep their subscribers, so topics
  // already published still reach them; records made later collect nobody.
  rt::Error Close();
  // Deletes the topic record when it exists and has no subscriber; true then.
  bool ClosePubChannel(const std::string& topic);
  // Deletes the topic records idle for more than `idle_limit` that have no
  // subscriber and a reference count below 1; answers how many.
  int CleanChannels();

  // The topic record of the topic (made as a publication would make it)
  // with one more reference, as a handle. REQUIRES: the router is owned by a
  // std::shared_ptr (NewSubscribe); otherwise a fault is raised.
  std::shared_ptr<ChannelSubPublisher> CheckGetPubChannelAddRef(const std::string& topic);
  // Gives one reference of a handle's record back; when that was the last,
  // removes the record from the table (whatever subscribers it holds) and
  // answers true. False for a handle of another router or none.
  bool CheckClosePubChannelDecRef(const std::shared_ptr<ChannelSubPublisher>& handle);

  std::string TypeName() const override { return "subpub.Subscribe"; }

 private:
  struct Dispatch;
  struct ChannelItem;
  struct SubTopicItem;
  using ChannelPtr = std::shared_ptr<ChannelItem>;
  struct Garbage;

  int64_t NowNs() const;
  // Drops idle records (all of them, or only those without subscribers);
  // answers how many.
  int DropIdle(int64_t now, bool with_subscribers);
  // Drops idle records when a clean is due.
  void MaybeClean(int64_t now);
  static void Rebuild(ChannelItem& item, Garbage& garbage);
  // The record of the topic, made from the filter table when missing.
  // REQUIRES: lk_ held exclusively.
  ChannelItem& CheckCreateChannel(const std::string& topic);
  // The operations of a publisher handle.
  int ChannelPub(ChannelItem& item, int max, const rt::Args& args);
  int ChannelSub(ChannelItem& item, const std::string& id, SubFunc fn);
  int ChannelUnsub(ChannelItem& item, const std::string& id);
  static int Deliver(const Dispatch& d, const std::string& topic, int max, const rt::Args& args);

  const Options opts_;
  std::atomic<int32_t> lockcnt_{0};  // exclusive entries of Unsub/UnsubR/ClosePubChannel/Pub
  std::atomic<int64_t> lastClean_;   // NowNs() of the latest lazy clean (or of construction)
  mutable std::shared_mutex lk_;     // guards channellst_, subTopiclst_ and every record
  std::unordered_map<std::string, ChannelPtr> channellst_;                      // guarded by lk_
  std::unordered_map<std::string, std::unique_ptr<SubTopicItem>> subTopiclst_;  // guarded by lk_
};

// A new router with empty tables and the default options.
std::shared_ptr<Subscribe> NewSubscribe();
std::shared_ptr<Subscribe> NewSubscribe(Subscribe::Options options);

}  // namespace subpub
