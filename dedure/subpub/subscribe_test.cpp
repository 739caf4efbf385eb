/*
 * Checks topic matching first as plain functions, then the router built on it, comparing the
 * counts Pub answers with the calls the callbacks recorded. Much of it concerns the records kept
 * per published topic: when they appear, how they follow subscription changes, and when they go
 * away. Idle handling runs on a hand-moved clock, so no test waits for real time to pass. The last
 * test runs publishers, subscribers and the lazy clean against each other on several threads.
 */
#include "dedure/subpub/subscribe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "rt/fault.h"

namespace subpub {
namespace {

TEST(TopicRoute, ParseKeepsEmptyLevels) {
  // Even the empty text has one level, which is what lets "#" and "+" match the empty topic in the
  // table below.
  EXPECT_EQ(innerParseRoute(""), (Route{""}));
  EXPECT_EQ(innerParseRoute("/a"), (Route{"", "a"}));
  EXPECT_EQ(innerParseRoute("a/"), (Route{"a", ""}));
  EXPECT_EQ(innerParseRoute("a//b"), (Route{"a", "", "b"}));
  // Blanks belong to the level, so " a " and "a" are different levels.
  EXPECT_EQ(innerParseRoute(" a /b"), (Route{" a ", "b"}));
}

TEST(TopicRoute, MatchingTable) {
  struct Case {
    const char* filter;
    const char* topic;
    bool match;
  } cases[] = {
      {"#", "", true},        {"#", "a", true},        {"#", "a/b/c", true},
      {"#", "/", true},       {"a/#", "a", true},      {"a/#", "a/", true},
      {"a/#", "a/b", true},   {"a/#", "a/b/c", true},  {"a/#", "ab", false},
      {"a/#", "b/a", false},  {"a/#/x", "a", true},    {"a/#/x", "a/b/c", true},
      {"a/#/x", "ab", false}, {"#/x", "", true},       {"#/x", "q/r", true},
      {"+", "", true},        {"+", "a", true},        {"+", "a/b", false},
      {"+", "/a", false},     {"+/+", "/", true},      {"+/+", "/a", true},
      {"+/+", "a/", true},    {"+/+", "a/b", true},    {"+/+", "a", false},
      {"/a", "/a", true},     {"/a", "a", false},      {"a", "/a", false},
      {"+/a", "/a", true},    {"a/+", "a/", true},     {"a/+", "a/b", true},
      {"a/+", "a", false},    {"a/+/#", "a/b", true},  {"a/+/#", "a/b/c", true},
      {"a/+/#", "a", false},  {"a/b/c", "a/b", false}, {"a/b", "a/b/c", false},
      {"A/b", "a/b", false},  {"a+", "a+", true},      {"a+", "a", false},
      {"a+", "ab", false},    {"#x", "a", false},      {"#x", "#x", true},
      {"a/+", "a/#", true},   {"a/b", "a/+", false},   {"a/b", "a/b", true},
      {"", "", true},         {"", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(innerRouteIncludesTopic(innerParseRoute(c.filter), innerParseRoute(c.topic)), c.match)
        << "filter '" << c.filter << "' topic '" << c.topic << "'";
  }
}

// Counts calls per subscriber.
struct Calls {
  std::mutex mu;
  std::map<std::string, int> n;

  // Captures this object by pointer, so it has to outlive every publication that may reach the
  // callback.
  SubFunc Answer(bool accept = true) {
    return [this, accept](const std::string& id, const std::string&, const rt::Args&) {
      std::lock_guard lock(mu);
      n[id]++;
      return accept;
    };
  }
  int Of(const std::string& id) {
    std::lock_guard lock(mu);
    // An identifier not called so far is inserted with 0, so asking about it is harmless.
    return n[id];
  }
};

TEST(Subscribe, PubOnUnmatchedTopicAddsOneRecord) {
  auto hub = NewSubscribe();
  Calls calls;
  hub->Sub("s", "x/#", calls.Answer());
  EXPECT_EQ(hub->Pub("y", 0, {}), 0);
  // The publication reached nobody yet left a record for "y"; the second one reuses it, so the
  // channel count stays at 1.
  EXPECT_EQ(hub->Status(), "subtopic-n:1, channel:1, sess:1");
  EXPECT_EQ(hub->Pub("y", 0, {}), 0);
  EXPECT_EQ(hub->Status(), "subtopic-n:1, channel:1, sess:1");
  // Allowed because the record has no subscriber; the second attempt finds no record and answers
  // false.
  EXPECT_TRUE(hub->ClosePubChannel("y"));
  EXPECT_FALSE(hub->ClosePubChannel("y"));
  EXPECT_EQ(hub->Status(), "subtopic-n:1, channel:0, sess:1");
}

TEST(Subscribe, OneCallPerSubscriberHoweverManyFiltersMatch) {
  auto hub = NewSubscribe();
  Calls calls;
  std::string topic_seen;
  hub->Sub("s", "a/#", calls.Answer());
  hub->Sub("s", "a/+", calls.Answer());
  // Both filters match "a/b", giving the subscriber two references in the record but one place in
  // its list.
  EXPECT_EQ(hub->Pub("a/b", 0, {}), 1);
  EXPECT_EQ(calls.Of("s"), 1);

  // Drops the references from 2 to 1, so the subscriber is still reached; removing "a/#" below
  // takes the last one.
  EXPECT_TRUE(hub->Unsub("s", "a/+"));
  EXPECT_EQ(hub->Pub("a/b", 0, {}), 1);
  EXPECT_EQ(calls.Of("s"), 2);

  EXPECT_TRUE(hub->Unsub("s", "a/#"));
  EXPECT_EQ(hub->Pub("a/b", 0, {}), 0);
  EXPECT_EQ(calls.Of("s"), 2);
  EXPECT_EQ(hub->Status(), "subtopic-n:0, channel:1, sess:0");  // the record stays
}

TEST(Subscribe, SubscriptionsReachRecordsMadeBeforeAndAfter) {
  auto hub = NewSubscribe();
  Calls calls;
  hub->Pub("a/b", 0, {});                    // record made with nobody
  hub->Sub("early", "+/c", calls.Answer());  // before "a/c" is first published
  hub->Sub("late", "a/+", calls.Answer());   // after "a/b" was
  // Only "late" matches here, as "+/c" needs a second level "c". Both match "a/c", which makes two
  // calls for "late" in total and one for "early".
  EXPECT_EQ(hub->Pub("a/b", 0, {}), 1);
  EXPECT_EQ(hub->Pub("a/c", 0, {}), 2);
  EXPECT_EQ(calls.Of("late"), 2);
  EXPECT_EQ(calls.Of("early"), 1);
}

// The first publication of a topic counts every matching filter of a
// subscriber; removing them one by one keeps it until the last is gone.
TEST(Subscribe, RecordMadeAfterSubscriptionsCountsEachMatchingFilter) {
  auto hub = NewSubscribe();
  Calls calls;
  // All four filters match "a/b", so the record made by the next line starts the subscriber at 4
  // references. The loop takes them to 1 and the final Unsub to 0.
  for (const char* f : {"#", "a/#", "a/+", "+/b"}) hub->Sub("s", f, calls.Answer());
  EXPECT_EQ(hub->Pub("a/b", 0, {}), 1);
  for (const char* f : {"+/b", "#", "a/#"}) {
    hub->Unsub("s", f);
    EXPECT_EQ(hub->Pub("a/b", 0, {}), 1) << f;
  }
  hub->Unsub("s", "a/+");
  EXPECT_EQ(hub->Pub("a/b", 0, {}), 0);
}

TEST(Subscribe, RepeatedSubAndForeignUnsubKeepTheCounts) {
  auto hub = NewSubscribe();
  Calls calls;
  // Declines at first, so the later answer of 1 can only come from the replacement callback.
  hub->Sub("s", "a/#", calls.Answer(false));
  hub->Pub("a/b", 0, {});
  hub->Sub("s", "a/#", calls.Answer(true));  // again: new callback, same references
  EXPECT_EQ(hub->GetTopicSubCount("a/#"), 1);
  EXPECT_EQ(hub->Pub("a/b", 0, {}), 1);
  hub->Sub("t", "a/#", calls.Answer());
  // True because the filter exists; the subscriber counts of "s" and "t" must not move.
  EXPECT_TRUE(hub->Unsub("u", "a/#"));  // u never held it
  EXPECT_EQ(hub->Pub("a/b", 0, {}), 2);
  hub->Unsub("s", "a/#");  // one removal undoes the repeated subscription
  EXPECT_EQ(hub->Pub("a/b", 0, {}), 1);
  // Called by the first three publications and not by the fourth, which follows its removal; "t"
  // joined before the third and so has two.
  EXPECT_EQ(calls.Of("s"), 3);
  EXPECT_EQ(calls.Of("t"), 2);
}

TEST(Subscribe, EmptyAndUnknownFilters) {
  auto hub = NewSubscribe();
  Calls calls;
  hub->Sub("s", "", calls.Answer());
  EXPECT_EQ(hub->TopicCount(), 0);
  EXPECT_FALSE(hub->Unsub("s", ""));
  EXPECT_FALSE(hub->Unsub("s", "nope"));
  EXPECT_EQ(hub->UnsubR("s", "nope"), -1);
  EXPECT_EQ(hub->GetTopicSubCount("nope"), 0);
  // SubR takes the empty filter as a filter (it matches the empty topic).
  EXPECT_EQ(hub->SubR("s", "", calls.Answer()), 1);
  // The empty filter and the empty topic both parse to one empty level, and equal levels match.
  EXPECT_EQ(hub->Pub("", 0, {}), 1);
  EXPECT_EQ(hub->UnsubR("s", ""), 0);
  // The fault comes before the filter is entered, so the table is still empty afterwards.
  EXPECT_THROW(hub->Sub("s", "a", nullptr), rt::Fault);
  EXPECT_EQ(hub->TopicCount(), 0);
}

TEST(Subscribe, StatusDetailAndCounts) {
  auto hub = NewSubscribe();
  Calls calls;
  hub->Sub("x", "b/+", calls.Answer());
  hub->Sub("x", "a/#", calls.Answer());
  EXPECT_EQ(hub->SubR("y", "a/#", calls.Answer()), 2);
  // Sorted by filter, although "b/+" was subscribed first.
  EXPECT_EQ(hub->StatusDetail(), "topic:2,a/#:2,b/+:1");
  EXPECT_EQ(hub->TopicCount(), 2);
  // Counts subscriptions, not subscribers: "x" holds two filters and "y" one.
  EXPECT_EQ(hub->Count(), 3);
  EXPECT_EQ(hub->UnsubR("x", "a/#"), 1);
  EXPECT_EQ(NewSubscribe()->StatusDetail(), "topic:0");
}

TEST(Subscribe, MaxStopsAfterThatManyAcceptances) {
  auto hub = NewSubscribe();
  Calls calls;
  hub->Sub("a", "t", calls.Answer());
  hub->Sub("b", "t", calls.Answer());
  EXPECT_EQ(hub->Pub("t", 1, {}), 1);
  // Which of the two is called first is unspecified, so only the sum is checked.
  EXPECT_EQ(calls.Of("a") + calls.Of("b"), 1);
  EXPECT_EQ(hub->Pub("t", 0, {}), 2);
}

TEST(Subscribe, CloseDropsFiltersButRecordsKeepTheirSubscribers) {
  auto hub = NewSubscribe();
  Calls calls;
  hub->Sub("s", "a/#", calls.Answer());
  hub->Pub("a/b", 0, {});
  EXPECT_FALSE(hub->Close());
  EXPECT_EQ(hub->TopicCount(), 0);
  // The record of "a/b" was made before Close and still lists its subscriber. The one for "a/c" is
  // made afterwards from an empty filter table and reaches nobody.
  EXPECT_EQ(hub->Pub("a/b", 0, {}), 1);
  EXPECT_EQ(hub->Pub("a/c", 0, {}), 0);
  EXPECT_FALSE(hub->ClosePubChannel("a/b"));  // still has a subscriber
}

TEST(Subscribe, CallbacksMayChangeTheRouterDuringAPublication) {
  auto hub = NewSubscribe();
  Calls calls;
  auto self_remove = [&](const std::string& id, const std::string& topic, const rt::Args& args) {
    // Needs the lock exclusively, so this would block for good if Pub still held it while calling
    // back.
    hub->Unsub("a", "t/#");
    hub->Unsub("b", "t/#");
    // Runs once for "a" and once for "b", but the repeat only replaces the callback, leaving "c"
    // one subscription and one later call.
    hub->Sub("c", "t/#", calls.Answer());
    return calls.Answer()(id, topic, args);
  };
  hub->Sub("a", "t/#", self_remove);
  hub->Sub("b", "t/#", self_remove);
  EXPECT_EQ(hub->Pub("t/1", 0, {}), 2);  // the snapshot: a and b, not c
  EXPECT_EQ(calls.Of("c"), 0);
  EXPECT_EQ(hub->Pub("t/1", 0, {}), 1);
  EXPECT_EQ(calls.Of("c"), 1);
}

// A test clock for the idle clean-up.
struct FakeClock {
  // Starts at 1000 s, which the router also takes as the time of its last clean when it is built.
  std::atomic<int64_t> secs{1000};
  Subscribe::Options Options() {
    Subscribe::Options o;
    // Reads the clock through a raw pointer, so the clock must outlive the router; the tests
    // declare it first for that reason.
    o.now = [this] { return Subscribe::Clock::time_point(std::chrono::seconds(secs.load())); };
    return o;
  }
};

TEST(Subscribe, IdleRecordsAreDroppedLazilyAndRebuiltOnDemand) {
  FakeClock clock;
  auto hub = NewSubscribe(clock.Options());  // 600 s defaults
  Calls calls;
  hub->Sub("s", "a/#", calls.Answer());
  hub->Pub("a/b", 0, {});
  hub->Pub("old", 0, {});
  EXPECT_EQ(hub->Status(), "subtopic-n:1, channel:2, sess:1");

  // Now at 1599 s: 599 s since construction is below the 600 s interval, so the publication only
  // refreshes "a/b".
  clock.secs += 599;
  hub->Pub("a/b", 0, {});  // no clean due yet
  clock.secs += 2;         // 601 s after "old", 2 s after "a/b": a clean is due
  // At 1601 s the clean runs before the look-up. "old" has been idle for 601 s and goes, "a/b" for
  // 2 s and stays, and then "new" gets its record.
  EXPECT_EQ(hub->Pub("new", 0, {}), 0);
  EXPECT_EQ(hub->Status(), "subtopic-n:1, channel:2, sess:1");  // "old" gone, "new" added

  clock.secs += 601;                     // everything idle, "a/b" too though subscribed
  // At 2202 s the clean drops both records, and this publication makes "a/b" again with its
  // subscriber from the filter table. That leaves the single record checked below.
  EXPECT_EQ(hub->Pub("a/b", 0, {}), 1);  // rebuilt from the filters
  EXPECT_EQ(hub->Status(), "subtopic-n:1, channel:1, sess:1");
  hub->Unsub("s", "a/#");
  // The removal must reach the remade record as it would have reached the first one.
  EXPECT_EQ(hub->Pub("a/b", 0, {}), 0);
  EXPECT_EQ(calls.Of("s"), 3);
}

TEST(Subscribe, CleanChannelsDropsOnlyIdleRecordsWithoutSubscribers) {
  FakeClock clock;
  auto hub = NewSubscribe(clock.Options());
  Calls calls;
  hub->Sub("s", "a", calls.Answer());
  hub->Pub("a", 0, {});
  hub->Pub("b", 0, {});
  // No time has passed since the publications, so nothing is idle yet.
  EXPECT_EQ(hub->CleanChannels(), 0);
  clock.secs += 601;
  // Both records are idle for 601 s, but "a" has a subscriber and a matching filter counted in it,
  // so only "b" goes.
  EXPECT_EQ(hub->CleanChannels(), 1);
  EXPECT_EQ(hub->Status(), "subtopic-n:1, channel:1, sess:1");
}

TEST(Subscribe, ConcurrentPublishersAndSubscribers) {
  Subscribe::Options o;
  o.clean_interval = std::chrono::nanoseconds(0);  // clean on every publication
  // Short enough that records can be dropped and made again while other threads publish and
  // subscribe.
  o.idle_limit = std::chrono::microseconds(50);
  auto hub = NewSubscribe(o);
  std::atomic<int> fixed{0};
  hub->Sub("fixed", "t/#", [&](auto&, auto&, auto&) {
    fixed++;
    return true;
  });
  std::atomic<bool> stop{false};
  std::vector<std::thread> subs;
  for (int t = 0; t < 3; ++t) {
    subs.emplace_back([&, t] {
      std::string id = "s" + std::to_string(t);
      while (!stop) {
        hub->Sub(id, "t/+", [](auto&, auto&, auto&) { return false; });
        hub->Unsub(id, "t/+");
      }
    });
  }
  std::vector<std::thread> pubs;
  for (int t = 0; t < 3; ++t) {
    pubs.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        // The seven topics all match "t/#", and a dropped record regains "fixed" from the filter
        // table. The passing subscribers decline, so the answer is 1 in every interleaving.
        EXPECT_EQ(hub->Pub("t/" + std::to_string((i + t) % 7), 0, {}), 1);
      }
    });
  }
  // The publishers end by themselves, while the subscriber threads run until `stop` is set and so
  // must be joined after it.
  for (auto& t : pubs) t.join();
  stop = true;
  for (auto& t : subs) t.join();
  // Three publishers with 1000 publications each, none lost to a dropped record.
  EXPECT_EQ(fixed.load(), 3000);
  // Each subscriber loop ends with its Unsub, so only the fixed subscription remains.
  EXPECT_EQ(hub->Count(), 1);
}

}  // namespace
}  // namespace subpub
