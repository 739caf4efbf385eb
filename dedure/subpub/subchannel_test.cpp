/*
 * Checks the exact-name channel hub through its public calls alone: what a publication answers,
 * who gets called, and what the hub reports afterwards. Each test builds its own hub, so no state
 * passes from one to the next. Callbacks either return a fixed flag or note what they were given,
 * and the expectations compare that record with the count Pub answers. Later tests cover callbacks
 * that change the hub or publish again while a publication runs, a callback that raises a fault,
 * and several threads on one channel.
 */
#include "dedure/subpub/subchannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "rt/fault.h"

namespace subpub {
namespace {

// Records the calls of callbacks that answer a fixed flag.
struct Calls {
  // Guards `ids`, since a callback runs on whatever thread publishes.
  std::mutex mu;
  std::vector<std::string> ids;

  // The returned callback keeps a raw pointer to this object, so the object must be alive for
  // every publication that can still reach the callback.
  SubFunc Answer(bool accept) {
    return [this, accept](const std::string& id, const std::string&, const rt::Args&) {
      std::lock_guard lock(mu);
      ids.push_back(id);
      return accept;
    };
  }
};

TEST(Subchannel, PubOnUnknownChannelCreatesNothing) {
  Subchannel hub;
  hub.Sub("s", "x", [](auto&, auto&, auto&) { return true; });
  EXPECT_EQ(hub.Pub("y", 0, {}), 0);
  // The count stays at the one channel made by Sub; publishing to "y" leaves no record behind.
  EXPECT_EQ(hub.GetChannelCount(), 1);
  EXPECT_EQ(hub.Status(), "subtopic-n:1, channel:1, alive:1");
}

TEST(Subchannel, CallbackGetsIdentifierChannelAndArguments) {
  Subchannel hub;
  std::string got;
  hub.Sub("s1", "ch", [&](const std::string& id, const std::string& ch, const rt::Args& args) {
    got = id + "|" + ch + "|" + args.at(0).AsText() + "|" + std::to_string(args.at(1).AsInt());
    return true;
  });
  EXPECT_EQ(hub.Pub("ch", 0, {"v", 7}), 1);
  EXPECT_EQ(got, "s1|ch|v|7");
}

// `max` limits the accepting callbacks, not the calls.
TEST(Subchannel, MaxCountsAcceptingCallbacksOnly) {
  struct Case {
    int max;
    int want;
  } cases[] = {{-1, 2}, {0, 2}, {1, 1}, {2, 2}, {5, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    Subchannel hub;
    Calls calls;
    // One decliner and two accepters make the most Pub can answer 2, which is why a `max` of 5
    // still wants 2.
    hub.Sub("no", "ch", calls.Answer(false));
    hub.Sub("yes1", "ch", calls.Answer(true));
    hub.Sub("yes2", "ch", calls.Answer(true));
    EXPECT_EQ(hub.Pub("ch", c.max, {}), c.want);
    // The calls stop right after the acceptance that reached `max`; the
    // declining subscriber is called only when it comes before that.
    int accepted = 0;
    // The order of calls is not assumed, so the expected stopping point is worked out from the
    // calls seen. With `max` 1 and the order no, yes1, the first acceptance is at index 1 and
    // `stop` becomes 2. Had the hub gone on to yes2, three calls would be recorded against a
    // `stop` of 2.
    size_t stop = calls.ids.size();
    for (size_t i = 0; i < calls.ids.size(); ++i) {
      // The name test comes first so that a declining call does not raise `accepted`.
      if (calls.ids[i] != "no" && ++accepted == c.max) stop = i + 1;
    }
    EXPECT_EQ(calls.ids.size(), c.max > 0 && c.max <= 2 ? stop : 3u);
  }
}

TEST(Subchannel, SubscribeReplaceAndUnsubscribe) {
  Subchannel hub;
  Calls calls;
  hub.Sub("s", "", calls.Answer(true));  // ignored
  EXPECT_EQ(hub.GetChannelCount(), 0);
  EXPECT_FALSE(hub.Unsub("s", ""));
  EXPECT_EQ(hub.UnsubR("s", "nope"), -1);
  EXPECT_FALSE(hub.Unsub("s", "nope"));

  hub.Sub("s", "ch", calls.Answer(false));
  hub.Sub("s", "ch", calls.Answer(true));  // replaces
  EXPECT_EQ(hub.GetChannelSessionCount("ch"), 1);
  EXPECT_EQ(hub.Pub("ch", 0, {}), 1);
  EXPECT_EQ(hub.SubR("t", "ch", calls.Answer(true)), 2);

  // The answer tells that the channel exists, not that "other" was on it.
  EXPECT_TRUE(hub.Unsub("other", "ch"));  // not on it: nothing changes
  EXPECT_EQ(hub.GetChannelSessionCount("ch"), 2);
  EXPECT_EQ(hub.UnsubR("t", "ch"), 1);
  EXPECT_FALSE(hub.ClosePubChannel("ch"));  // still subscribed
  EXPECT_TRUE(hub.Unsub("s", "ch"));
  // The channel goes together with its last subscriber, so the publication, status and clean-up
  // below all meet an empty hub.
  EXPECT_EQ(hub.GetChannelCount(), 0);
  EXPECT_EQ(hub.Pub("ch", 0, {}), 0);
  EXPECT_EQ(hub.Status(), "subtopic-n:0, channel:0, alive:0");
  EXPECT_EQ(hub.CleanChannels(), 0);
  EXPECT_FALSE(hub.Close());

  // SubR and UnsubR take the empty name as a channel.
  EXPECT_EQ(hub.SubR("s", "", calls.Answer(true)), 1);
  EXPECT_EQ(hub.Pub("", 0, {}), 1);
  EXPECT_EQ(hub.UnsubR("s", ""), 0);
}

TEST(Subchannel, EmptyCallbackIsAFault) {
  Subchannel hub;
  EXPECT_THROW(hub.Sub("s", "ch", nullptr), rt::Fault);
  EXPECT_EQ(hub.GetChannelCount(), 0);
}

TEST(Subchannel, SelfUnsubscribeDoesNotChangeTheRunningPublication) {
  Subchannel hub;
  Calls calls;
  // Whoever is called first removes all three subscribers.
  auto remover = [&](const std::string& id, const std::string& ch, const rt::Args& args) {
    // Runs before the call is recorded, so "b" and "c" are already off the channel when their turn
    // comes. They are still called because the running publication works on the subscribers it
    // started with.
    for (const char* s : {"a", "b", "c"}) hub.Unsub(s, "ch");
    return calls.Answer(true)(id, ch, args);
  };
  for (const char* s : {"a", "b", "c"}) hub.Sub(s, "ch", remover);
  EXPECT_EQ(hub.Pub("ch", 0, {}), 3);
  EXPECT_EQ(calls.ids.size(), 3u);
  // The removals show only now: nobody is left to call, and the recorded calls stay at three.
  EXPECT_EQ(hub.Pub("ch", 0, {}), 0);
  EXPECT_EQ(calls.ids.size(), 3u);
}

TEST(Subchannel, NestedPublishOnTheSameChannelCompletesFirst) {
  Subchannel hub;
  std::vector<std::string> trace;
  int depth = 0;
  hub.Sub("s", "ch", [&](const std::string&, const std::string&, const rt::Args& args) {
    trace.push_back("in" + std::to_string(depth));
    // The increment happens before the nested Pub, so the inner call sees depth 1 and does not
    // publish again. Without that the callback would recurse without end.
    if (depth++ == 0) trace.push_back("inner=" + std::to_string(hub.Pub("ch", 0, {})));
    trace.push_back("out");
    return true;
  });
  EXPECT_EQ(hub.Pub("ch", 0, {}), 1);
  EXPECT_EQ(trace, (std::vector<std::string>{"in0", "in1", "out", "inner=1", "out"}));
}

TEST(Subchannel, FaultInCallbackPassesOutAndHubStaysUsable) {
  Subchannel hub;
  // The body has no return statement, so the result type is written out; a lambda deduced as void
  // would not convert to a callback that answers bool.
  hub.Sub("bad", "ch", [](auto&, auto&, auto&) -> bool { rt::Panic("boom"); });
  EXPECT_THROW(hub.Pub("ch", 0, {}), rt::Fault);
  hub.Unsub("bad", "ch");
  hub.Sub("good", "ch", [](auto&, auto&, auto&) { return true; });
  EXPECT_EQ(hub.Pub("ch", 0, {}), 1);
}

// Publishers and subscribers on one channel from several threads.
TEST(Subchannel, ConcurrentPubAndSub) {
  Subchannel hub;
  std::atomic<int> calls{0};
  // Stays subscribed throughout, and the other subscribers decline, so each publication must
  // answer exactly 1 however the threads interleave.
  hub.Sub("fixed", "ch", [&](auto&, auto&, auto&) {
    calls++;
    return true;
  });
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      std::string id = "s" + std::to_string(t);
      while (!stop) {
        hub.Sub(id, "ch", [](auto&, auto&, auto&) { return false; });
        hub.Unsub(id, "ch");
      }
    });
  }
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) EXPECT_EQ(hub.Pub("ch", 0, {i}), 1);
    });
  }
  // The publishers sit at indexes 3 to 5 and are joined first. The subscriber threads loop until
  // `stop` is set, so waiting for them before that would hang.
  for (size_t i = 3; i < threads.size(); ++i) threads[i].join();
  stop = true;
  for (size_t i = 0; i < 3; ++i) threads[i].join();
  // Three publishers with 2000 publications each reach the fixed subscriber 6000 times.
  EXPECT_EQ(calls.load(), 6000);
  EXPECT_EQ(hub.GetChannelSessionCount("ch"), 1);
}

}  // namespace
}  // namespace subpub
