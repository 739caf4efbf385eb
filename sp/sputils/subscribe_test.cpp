#include "sp/sputils/subscribe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

namespace sputils {
namespace {

// Records which callback was called for which session.
struct Calls {
  std::mutex mu;
  std::map<std::string, int> n;  // "<session>:<tag>" -> calls

  SubFunc Tagged(const std::string& tag, bool accept = true) {
    return [this, tag, accept](const std::string& id, const std::string&, const rt::Args&) {
      std::lock_guard lock(mu);
      n[id + ":" + tag]++;
      return accept;
    };
  }
  int Of(const std::string& key) {
    std::lock_guard lock(mu);
    return n[key];
  }
};

TEST(SpSubscribe, SubAndUnsubAnswerTheFilterCounts) {
  auto r = NewSubscribe();
  Calls c;
  EXPECT_EQ(r->SubN("s1", "topic", c.Tagged("a")), 1);
  EXPECT_EQ(r->SubN("s2", "topic", c.Tagged("a")), 2);
  EXPECT_EQ(r->SubN("s2", "topic", c.Tagged("a")), 2);  // again: no new session
  EXPECT_EQ(r->SubN("s1", "", c.Tagged("a")), 0);
  EXPECT_EQ(r->TopicCount(), 1);

  auto u = r->UnsubN("s1", "topic");
  EXPECT_EQ(u.left, 1);
  EXPECT_TRUE(u.changed);
  u = r->UnsubN("s1", "topic");
  EXPECT_EQ(u.left, 1);
  EXPECT_FALSE(u.changed);
  for (const char* f : {"", "unknown"}) {
    u = r->UnsubN("s2", f);
    EXPECT_EQ(u.left, -1) << f;
    EXPECT_FALSE(u.changed) << f;
  }
  u = r->UnsubN("s2", "topic");
  EXPECT_EQ(u.left, 0);
  EXPECT_TRUE(u.changed);
  EXPECT_EQ(r->TopicCount(), 0);
}

TEST(SpSubscribe, StatusDetailListsFiltersInByteOrder) {
  auto r = NewSubscribe();
  Calls c;
  r->SubN("x", "b", c.Tagged("a"));
  r->SubN("y", "b", c.Tagged("a"));
  r->SubN("x", "a", c.Tagged("a"));
  EXPECT_EQ(r->StatusDetail(), "topic:2,a:1,b:2");
  EXPECT_EQ(r->Status(), "subtopic-n:2, channel:0, sess:3");
}

// A session is in a topic record while it holds a matching filter, however
// often it subscribed, and keeps there the callback it entered with.
TEST(SpSubscribe, SessionInARecordFollowsItsMatchingFilters) {
  auto r = NewSubscribe();
  Calls c;
  r->SubN("s", "a/+", c.Tagged("first"));
  EXPECT_EQ(r->Pub("a/b", 0, {}), 1);
  r->SubN("s", "a/b", c.Tagged("second"));
  EXPECT_EQ(r->Pub("a/b", 0, {}), 1);  // one call for two filters, with the first callback
  EXPECT_EQ(c.Of("s:first"), 2);

  r->SubN("s", "a/+", c.Tagged("third"));  // repeated: the record keeps its callback
  EXPECT_EQ(r->Pub("a/b", 0, {}), 1);
  EXPECT_EQ(c.Of("s:first"), 3);
  EXPECT_EQ(r->Pub("a/c", 0, {}), 1);  // a record made now takes the filter's new callback
  EXPECT_EQ(c.Of("s:third"), 1);

  r->UnsubN("s", "a/+");  // one Unsub ends a repeated subscription
  EXPECT_EQ(r->Pub("a/c", 0, {}), 0);
  EXPECT_EQ(r->Pub("a/b", 0, {}), 1);  // still held through "a/b"
  r->UnsubN("s", "a/b");
  EXPECT_EQ(r->Pub("a/b", 0, {}), 0);

  // Unsubscribing a filter the session does not hold takes nothing away.
  r->SubN("t", "x/#", c.Tagged("t"));
  r->SubN("u", "x/#", c.Tagged("u"));
  r->Pub("x/1", 0, {});
  r->UnsubN("u", "x/#");
  r->UnsubN("u", "x/#");
  EXPECT_EQ(r->Pub("x/1", 0, {}), 1);
  EXPECT_EQ(c.Of("t:t"), 2);
}

struct FakeClock {
  std::atomic<int64_t> secs{1000};
  std::function<Subscribe::Clock::time_point()> Fn() {
    return [this] { return Subscribe::Clock::time_point(std::chrono::seconds(secs.load())); };
  }
};

// Records stay however long they are idle, until CleanChannels removes those
// idle for over 600 s that hold no session and no reference.
TEST(SpSubscribe, RecordsStayUntilCleanedAndCleanKeepsReferencedOnes) {
  FakeClock clock;
  auto r = std::make_shared<Subscribe>(clock.Fn());
  Calls c;
  r->SubN("s", "held", c.Tagged("a"));
  r->Pub("held", 0, {});      // a session: refN 1
  r->Pub("nobody", 0, {});    // refN 0
  r->SubN("t", "left", c.Tagged("a"));
  r->Pub("left", 0, {});
  r->UnsubN("t", "left");     // no session, refN 0
  r->SubN("v", "twice", c.Tagged("a"));
  r->SubN("v", "twice", c.Tagged("a"));  // refN counts both
  r->Pub("twice", 0, {});     // refN 1 (one filter) + ...
  r->SubN("v", "twice", c.Tagged("a"));  // ... one more per Sub: 2
  r->UnsubN("v", "twice");    // refN 1, the session has left
  auto handle = r->CheckGetPubChannelAddRef("handled");  // refN 1, no session
  EXPECT_EQ(r->Status(), "subtopic-n:1, channel:5, sess:1");

  clock.secs += 10000;
  r->Pub("x", 0, {});  // publications never drop records
  EXPECT_EQ(r->Status(), "subtopic-n:1, channel:6, sess:1");
  EXPECT_EQ(r->CleanChannels(), 2);  // "nobody" and "left"; "x" is not idle
  EXPECT_EQ(r->Status(), "subtopic-n:1, channel:4, sess:1");
  EXPECT_TRUE(r->CheckClosePubChannelDecRef(handle));
  EXPECT_EQ(r->Status(), "subtopic-n:1, channel:3, sess:1");
}

TEST(SpSubscribe, PublisherHandles) {
  auto r = NewSubscribe();
  Calls c;
  r->SubN("s", "t/#", c.Tagged("filter"));
  auto h = r->CheckGetPubChannelAddRef("t/1");
  EXPECT_EQ(h->Topic(), "t/1");
  EXPECT_EQ(h->Pub(0, {}), 1);
  EXPECT_EQ(h->Sub("direct", c.Tagged("direct")), 2);
  EXPECT_EQ(h->Sub("s", c.Tagged("other")), 2);  // already there: keeps its callback
  EXPECT_EQ(r->Pub("t/1", 0, {}), 2);
  EXPECT_EQ(c.Of("s:filter"), 2);
  EXPECT_EQ(c.Of("s:other"), 0);
  EXPECT_EQ(h->Unsub("direct"), 1);
  EXPECT_EQ(h->Unsub("s"), 1);  // s still holds "t/#"

  // The record is counted by the filter, the handle and the handle's
  // subscriptions: the handle's release keeps it while others remain.
  auto h2 = r->CheckGetPubChannelAddRef("t/1");
  EXPECT_FALSE(r->CheckClosePubChannelDecRef(h2));
  EXPECT_FALSE(r->CheckClosePubChannelDecRef(h));
  r->UnsubN("s", "t/#");
  EXPECT_EQ(r->Status(), "subtopic-n:0, channel:1, sess:0");

  // A handle on a topic nobody subscribed drops its record at its release.
  auto lone = r->CheckGetPubChannelAddRef("lone");
  EXPECT_EQ(r->Status(), "subtopic-n:0, channel:2, sess:0");
  EXPECT_TRUE(r->CheckClosePubChannelDecRef(lone));
  EXPECT_EQ(r->Status(), "subtopic-n:0, channel:1, sess:0");
  EXPECT_EQ(lone->Pub(0, {}), 0);  // a released handle still answers
  EXPECT_FALSE(r->CheckClosePubChannelDecRef(NewSubscribe()->CheckGetPubChannelAddRef("x")));
  EXPECT_FALSE(r->CheckClosePubChannelDecRef(nullptr));
}

}  // namespace
}  // namespace sputils
