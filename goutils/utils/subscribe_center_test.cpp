/*
 * Drives subscribe centres through real subscriptions and dispatches and checks the answered
 * counts, the callbacks that ran, the counters and the status texts. Apart from the last test,
 * which uses the process-wide centre, the tests make centres of their own, so counts start from
 * zero. Overlap and full queues are forced with a pair of signals: a callback notifies one to say
 * it is running, then waits on the other until the test lets it go. Tests that run asynchronous
 * deliveries first give the centre its own scheduler, and stop it through a scope guard before the
 * locals captured by the callbacks are destroyed.
 */
#include "goutils/utils/subscribe_center.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "goutils/utils/executor_test_util.h"
#include "rt/fault.h"
#include "rt/sync.h"

namespace utils {
namespace {

using namespace std::chrono_literals;
using testutil::WaitUntil;

// A callback that records (subscriber, channel) of every call and answers `result`.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> calls;  // guarded by mu

  // The callback keeps a pointer to this recorder, so the recorder must stay alive for as long as
  // a dispatch can still reach it. The result is fixed when the callback is made; a call is
  // recorded even when the answer is false.
  SubscribeCallBack Cb(bool result = true) {
    return [this, result](const rt::Any&, const std::string& channel, const rt::Any& sub,
                          const rt::Any&, const rt::Any&, bool&) {
      std::lock_guard lock(mu);
      calls.push_back(rt::ToString(sub) + "@" + channel);
      return result;
    };
  }
  // Answers a copy made under the lock, so a comparison never reads the vector while a callback
  // appends to it.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

TEST(SubscribeCenterTest, ChannelAndAllChannelsSubscribersReceive) {
  auto c = NewSubscribeCenter();
  Recorder r;
  c->SubscribeAllChannel("all", r.Cb());
  // Nobody on "none": only the all-channels subscriber, and no record is made.
  EXPECT_EQ(c->DispatchSimple("none", 1), 1);
  EXPECT_EQ(c->ChannelCount(), 0);
  // The all-channels subscriber is told the channel that was dispatched, not "*".
  EXPECT_EQ(r.Calls(), (std::vector<std::string>{"all@none"}));

  // One subscriber on "x" and on all channels receives twice, both times as "x".
  c->SubscribeChannel("x", "all", r.Cb());
  // One delivery through the all-channels record plus one through the record of "x" gives 2,
  // although the subscriber key is the same: a key is unique within one record only.
  EXPECT_EQ(c->DispatchData("x", "me", 2, rt::Any()), 2);
  EXPECT_EQ(r.Calls(), (std::vector<std::string>{"all@none", "all@x", "all@x"}));

  // With the all-channels flag off only the channel's subscribers receive.
  c->AllTopicDispFlag.store(0);
  EXPECT_EQ(c->DispatchSimple("x", 3), 1);
  // A refusing callback does not count.
  c->SubscribeChannel("y", "s", r.Cb(false));
  EXPECT_EQ(c->DispatchSimple("y", 4), 0);
  // Four dispatches were made: "none", "x" twice and "y". They ran 1 + 2 + 1 + 1 = 5 callbacks,
  // because the refusing callback on "y" still counts as an execution although its dispatch
  // answered 0.
  EXPECT_EQ(c->Monitor_Push->CurrN.load(), 4);
  EXPECT_EQ(c->Monitor_Exec->CurrN.load(), 5);
}

TEST(SubscribeCenterTest, SubscribeReplacesAndUnsubscribeReportsHooks) {
  auto c = NewSubscribeCenter();
  std::vector<std::string> hooks;
  c->SetOnSubChannel(
      [&](const std::string& ch, int n) { hooks.push_back(rt::Sprintf("+%s:%d", ch, n)); });
  c->SetOnUnSubChannel(
      [&](const std::string& ch, int n) { hooks.push_back(rt::Sprintf("-%s:%d", ch, n)); });
  Recorder first, second;
  c->SubscribeChannel("x", "s", first.Cb());
  // Same channel and same key: the second callback takes the first one's place, so the count stays
  // 1 and only the second recorder sees the dispatch.
  c->SubscribeChannel("x", "s", second.Cb());
  EXPECT_EQ(c->ChannelSubscribeCount("x"), 1);
  EXPECT_EQ(c->DispatchSimple("x", 1), 1);
  EXPECT_TRUE(first.Calls().empty());
  EXPECT_EQ(second.Calls().size(), 1u);

  EXPECT_FALSE(c->UnsubscribeChannel("nochannel", "s"));
  EXPECT_FALSE(c->UnsubscribeChannel("x", "other"));
  EXPECT_EQ(c->UnsubscribeChannelV0("nochannel", "s"), -1);
  // The answer is the number of subscribers left, not whether one was removed. Here nothing is
  // removed and "s" remains, giving 1; two lines down "t" really goes and the answer is again 1.
  EXPECT_EQ(c->UnsubscribeChannelV0("x", "other"), 1);
  c->SubscribeChannel("x", "t", first.Cb());
  EXPECT_EQ(c->UnsubscribeChannelV0("x", "t"), 1);
  EXPECT_TRUE(c->UnsubscribeChannel("x", "s"));
  c->SubscribeAllChannel("a", first.Cb());
  EXPECT_TRUE(c->UnSubscribeAllChannel("a"));
  EXPECT_FALSE(c->UnSubscribeAllChannel("a"));
  // Replacing "s" reports a count of 1 a second time, and adding "t" reports 2. The removals that
  // found no record or no subscriber leave no entry, so a hook call always stands for a change
  // that took place here.
  EXPECT_EQ(hooks,
            (std::vector<std::string>{"+x:1", "+x:1", "+x:2", "-x:1", "-x:0", "+*:1", "-*:0"}));

  // The record outlives its last subscriber.
  auto counts = c->ChannelCountEx();
  EXPECT_EQ(counts.total, 1);
  EXPECT_EQ(counts.live, 0);
  EXPECT_EQ(c->ChannelSubscribeCount("nochannel"), 0);
}

TEST(SubscribeCenterTest, StopFlagEndsTheRecordsWalkOnly) {
  // The stop flag must work whether or not the callback that sets it counts as a successful
  // delivery, so both answers are tried.
  for (bool result : {true, false}) {
    auto c = NewSubscribeCenter();
    std::atomic<int> channel_calls{0}, all_calls{0};
    c->SubscribeAllChannel("all", [&](const rt::Any&, const std::string&, const rt::Any&,
                                      const rt::Any&, const rt::Any&, bool&) {
      ++all_calls;
      return true;
    });
    for (const char* s : {"s1", "s2", "s3"}) {
      c->SubscribeChannel("x", s,
                          [&, result](const rt::Any&, const std::string&, const rt::Any&,
                                      const rt::Any&, const rt::Any&, bool& stop) {
                            ++channel_calls;
                            stop = true;
                            return result;
                          });
    }
    // The all-channels delivery always adds 1, and the one channel callback that runs adds 1 only
    // when it answers true: 2 in the first round, 1 in the second. Which of s1 to s3 runs is left
    // open, since a record's table has no defined order.
    EXPECT_EQ(c->DispatchSimple("x", 1), 1 + (result ? 1 : 0));
    EXPECT_EQ(channel_calls.load(), 1);
    EXPECT_EQ(all_calls.load(), 1);
  }
}

TEST(SubscribeCenterTest, FilterDecidesEachDelivery) {
  auto c = NewSubscribeCenter();
  Recorder r;
  c->SubscribeChannel("x", "yes", r.Cb());
  c->SubscribeChannel("x", "no", r.Cb());
  // A delivery the filter turns down neither runs the callback nor adds to the answer, so two
  // subscribers give 1.
  c->SetOnFilter([](const rt::Any&, const std::string&, const rt::Any& sub, const rt::Any&,
                    const rt::Any&, bool&) { return sub == rt::Any("yes"); });
  EXPECT_EQ(c->DispatchSimple("x", 1), 1);
  EXPECT_EQ(r.Calls(), (std::vector<std::string>{"yes@x"}));
}

// Mode 0 refuses a dispatch on a busy record with -1; once the record has
// been busy longer than the limit each refusal writes the blocking warning.
TEST(SubscribeCenterTest, ModeZeroRefusesOverlapAndWarnsWhenBlocked) {
  SubscribeCenterOptions opts;
  opts.block_warn_after = 50 * rt::kMillisecond;
  for (bool short_limit : {false, true}) {
    // The first round keeps the default limit of 10 seconds, which the short hold cannot reach, so
    // the refusal must stay silent. The second uses 50 ms.
    auto c = short_limit ? NewSubscribeCenter(opts) : NewSubscribeCenter();
    rt::Signal entered, gate;
    c->SubscribeChannel("x", "s",
                        [&](const rt::Any&, const std::string&, const rt::Any&, const rt::Any&,
                            const rt::Any&, bool&) {
                          entered.Notify();
                          gate.Wait();
                          return true;
                        });
    std::thread first([&] { EXPECT_EQ(c->DispatchSimple("x", 1), 1); });
    // The second dispatch must find the record busy, so it may start only once the first is known
    // to be inside the callback.
    entered.Wait();
    // The 100 ms pause takes the busy time past the 50 ms limit before the refusal, which is the
    // moment the limit is looked at.
    if (short_limit) std::this_thread::sleep_for(100ms);
    testing::internal::CaptureStderr();
    // The all-channels record has no subscribers and adds 0, so the -1 of the busy channel record
    // is the whole sum.
    EXPECT_EQ(c->DispatchSimple("x", 2), -1);
    std::string err = testing::internal::GetCapturedStderr();
    // Opened before the texts are checked, so that the first dispatch can finish and be joined
    // whatever the checks find.
    gate.Notify();
    first.join();
    if (short_limit) {
      EXPECT_NE(err.find("[SubscribeCenter]["), std::string::npos) << err;
      EXPECT_NE(err.find("][警告]通道[x]逻辑执行堵塞, lastdispinfo:\r\n"), std::string::npos)
          << err;
      EXPECT_NE(c->GetChannel("x")->LastDispWarn().find("[警告]通道[x]"), std::string::npos);
    } else {
      EXPECT_EQ(err.find("[SubscribeCenter]"), std::string::npos) << err;
      EXPECT_EQ(c->GetChannel("x")->LastDispWarn(), "");
    }
    // This runs the callback again, and it passes the gate without another Notify: the test relies
    // on the signal staying set.
    EXPECT_EQ(c->DispatchSimple("x", 3), 1);  // free again
  }
}

TEST(SubscribeCenterTest, ModeOneLetsDispatchesOverlap) {
  auto c = NewSubscribeCenter();
  c->ConfigDispMode(1);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  c->SubscribeChannel("x", "s",
                      [&](const rt::Any&, const std::string&, const rt::Any&, const rt::Any&,
                          const rt::Any&, bool&) {
                        ++inside;
                        // The count is never lowered, so once both callbacks are inside, the
                        // condition holds for both, even if one of them leaves first. The 10
                        // second limit keeps a failure from hanging the test.
                        overlapped.store(WaitUntil([&] { return inside.load() == 2; }, 10s));
                        return true;
                      });
  // Both dispatches must count their delivery; in mode 0 the one that met the busy record would
  // answer -1.
  std::thread a([&] { EXPECT_EQ(c->DispatchSimple("x", 1), 1); });
  std::thread b([&] { EXPECT_EQ(c->DispatchSimple("x", 2), 1); });
  a.join();
  b.join();
  EXPECT_TRUE(overlapped.load());
}

TEST(SubscribeCenterTest, FaultInSyncCallbackPassesOutAndFreesTheRecord) {
  // Modes 0 and 2 are the ones that mark the record busy. In mode 0 a mark left behind would make
  // the next dispatch answer -1; mode 2 does not refuse, so there the direct look at dispflag is
  // what shows it.
  for (uint8_t mode : {0, 2}) {
    auto c = NewSubscribeCenter();
    c->ConfigDispMode(mode);
    std::atomic<bool> fail{true};
    c->SubscribeChannel("x", "s",
                        [&](const rt::Any&, const std::string&, const rt::Any&, const rt::Any&,
                            const rt::Any&, bool&) {
                          if (fail.load()) rt::Panic("boom");
                          return true;
                        });
    EXPECT_THROW(c->DispatchSimple("x", 1), rt::Fault);
    EXPECT_EQ(c->GetChannel("x")->dispflag.load(), 0);
    fail.store(false);
    EXPECT_EQ(c->DispatchSimple("x", 2), 1);
  }
}

TEST(SubscribeCenterTest, AsyncCentreUsesDefaultWorkersInModeOne) {
  auto c = NewSubscribeCenterASync();
  // Compares addresses: the centre must use the process-wide scheduler itself, not one set up like
  // it.
  EXPECT_EQ(c->InnerTask().get(), &DefaultWorkers());
  EXPECT_TRUE(c->IsASyncDispatch());
  EXPECT_EQ(c->DispMode.load(), 1);
}

// Deliveries go through the centre's scheduler under the subscriber as key
// (a scheduler of the test's own here, so the test can stop it).
TEST(SubscribeCenterTest, AsyncDeliveriesOfOneSubscriberRunInOrderOneAtATime) {
  auto c = NewSubscribeCenter();
  c->CreateSingleTask();
  // Two to eight workers leave room for deliveries to overlap, so that running one at a time comes
  // from the subscriber key and not from a lack of threads. The queue of 64 easily holds the five
  // deliveries.
  c->ConfigInnerTask(2, 8, 64);
  c->ConfigASyncDispatch(true).ConfigDispMode(1);
  std::atomic<int> inside{0};
  std::atomic<bool> concurrent{false};
  std::mutex mu;
  std::vector<int64_t> got;                                     // guarded by mu
  // Declared after the locals the callback captures, and therefore destroyed first.
  rt::ScopeGuard stop([&] { c->ConfigASyncDispatch(false); });  // before the locals go
  c->SubscribeChannel("x", "async-sub",
                      [&](const rt::Any&, const std::string&, const rt::Any&, const rt::Any& data,
                          const rt::Any&, bool&) {
                        if (++inside > 1) concurrent.store(true);
                        // Holds the delivery open for a moment, so that an overlapping or
                        // overtaking one would have time to show.
                        std::this_thread::sleep_for(2ms);
                        {
                          std::lock_guard lock(mu);
                          got.push_back(data.AsInt());
                        }
                        --inside;
                        return true;
                      });
  // In asynchronous delivery the 1 means the task was posted, not that the callback has run; hence
  // the wait that follows.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(c->DispatchSimple("x", i), 1);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return got.size() == 5;
  }));
  EXPECT_FALSE(concurrent.load());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(got, (std::vector<int64_t>{0, 1, 2, 3, 4}));
  }
  auto rec = c->GetChannel("x");
  EXPECT_EQ(rec->pushMonitor->CurrN.load(), 5);
  // Posts are counted by the time the dispatch returns, while starts are counted on worker
  // threads, so only this count is polled.
  EXPECT_TRUE(WaitUntil([&] { return rec->popMonitor->CurrN.load() == 5; }));
  EXPECT_EQ(c->Monitor_Exec->CurrN.load(), 5);
}

// A full group queue refuses the delivery: it is not counted, the channel's
// failure count rises and the warning shows the subscriber cut to 80 bytes on
// a character boundary and at most 128 bytes of the data in hexadecimal.
TEST(SubscribeCenterTest, RefusedAsyncPostIsCountedAndDescribed) {
  auto c = NewSubscribeCenter();
  c->CreateSingleTask();
  // One to two workers and room for a single waiting delivery per subscriber: one running, one
  // queued, and the third is refused.
  c->ConfigInnerTask(1, 2, 1);
  c->ConfigASyncDispatch(true);
  EXPECT_EQ(c->GetASyncTaskDefaultMaxQueue(), 1);
  // 79 one-byte characters and one of three bytes. A cut at exactly 80 bytes would split the last
  // character, so the text shown ends after 79.
  const std::string sub = std::string(79, 'k') + "中";  // 82 bytes
  rt::Signal entered, gate;
  std::atomic<int> runs{0};
  // The gate is opened first, so that a delivery still waiting there can end when the scheduler is
  // stopped.
  rt::ScopeGuard stop([&] {
    gate.Notify();
    c->ConfigASyncDispatch(false);
  });
  c->SubscribeChannel("x", sub,
                      [&](const rt::Any&, const std::string&, const rt::Any&, const rt::Any&,
                          const rt::Any&, bool&) {
                        if (++runs == 1) {
                          entered.Notify();
                          gate.Wait();
                        }
                        return true;
                      });
  EXPECT_EQ(c->DispatchSimple("x", 1), 1);
  // Until the first delivery has left the queue it takes up the only place, and the second
  // dispatch could be refused instead of the third.
  entered.Wait();
  EXPECT_EQ(c->DispatchSimple("x", 2), 1);  // queued: the group queue is now full
  rt::Bytes data;
  for (int i = 0; i < 200; ++i) data.push_back(static_cast<char>(i));
  EXPECT_EQ(c->DispatchSimple("x", rt::Any::FromBytes(data)), 0);

  auto rec = c->GetChannel("x");
  EXPECT_EQ(rec->fail_cnt.load(), 1);
  std::string warn = c->LastWarn_TaskPush();
  EXPECT_EQ(rec->TaskPushFailMsg(), warn);
  // The data has 200 bytes with values 0 to 199; only the first 128 are shown, so the expected
  // text runs from 00 to 7F, which is 256 digits.
  std::string hex;
  for (int i = 0; i < 128; ++i) hex += rt::Sprintf("%02X", i);
  std::string want = "][]压入订阅者[" + std::string(79, 'k') + "](channelid:x, data:" + hex +
                     "), 处理任务队列时异常:队列[";
  EXPECT_EQ(warn.find('['), 0u);
  EXPECT_NE(warn.find(want), std::string::npos) << warn;
  EXPECT_TRUE(warn.ends_with("超过堆积数量[1]！\n")) << warn;

  // With OnPushFail set the hook replaces the warning text.
  std::atomic<int> hook_calls{0};
  c->SetOnPushFail(
      [&](const rt::Any&, const std::string& ch, const rt::Any& s, const rt::Any&, const rt::Any&) {
        if (ch == "x" && s == rt::Any(sub)) ++hook_calls;
      });
  // The gate is still closed and the queue still full, so this is refused too. The failure count
  // rises to 2 with or without a hook, but the stored warning remains the earlier one.
  EXPECT_EQ(c->DispatchSimple("x", 4), 0);
  EXPECT_EQ(hook_calls.load(), 1);
  EXPECT_EQ(rec->fail_cnt.load(), 2);
  EXPECT_EQ(c->LastWarn_TaskPush(), warn);
  EXPECT_NE(c->StatusSimple().find("channel total/live(sub > 0):1/1, task-warn:["),
            std::string::npos);

  gate.Notify();
  // Two runs are all there can be: the held delivery and the queued one. The two refused
  // deliveries are not tried again.
  EXPECT_TRUE(WaitUntil([&] { return runs.load() == 2; }));
}

// A channel large enough for its walk to be split over several threads:
// dispatches posted back to back reach every subscriber in their order, and
// a refused delivery is counted and described for its subscriber alone.
TEST(SubscribeCenterTest, LargeChannelKeepsEachSubscribersOrderAndReportsRefusals) {
  constexpr int kSubs = 3000;  // past the size at which the walk is split
  auto c = NewSubscribeCenter();
  c->CreateSingleTask();
  c->ConfigInnerTask(2, 8, 8);
  c->ConfigASyncDispatch(true).ConfigDispMode(1);
  // Per subscriber, the value expected next. The vector is sized once, because atomics cannot be
  // moved, and its elements start at 0.
  std::vector<std::atomic<int64_t>> next(kSubs);
  std::atomic<int> disorder{0};
  rt::Signal entered, gate;
  // Also covers an early exit through a failed ASSERT while subscriber 0 is still held at the
  // gate.
  rt::ScopeGuard stop([&] {
    gate.Notify();
    c->ConfigASyncDispatch(false);
  });
  for (int i = 0; i < kSubs; ++i) {
    c->SubscribeChannel("big", i,
                        [&, i](const rt::Any&, const std::string&, const rt::Any&,
                               const rt::Any& data, const rt::Any&, bool&) {
                          int64_t v = data.AsInt();
                          if (next[i].load() != v) disorder.fetch_add(1);
                          if (i == 0 && v == 5) {
                            entered.Notify();
                            gate.Wait();
                          }
                          // Stored after the gate, so next[0] stays at 5 for as long as subscriber
                          // 0 is held.
                          next[i].store(v + 1);
                          return true;
                        });
  }
  // True once subscribers 1 and up have all handled every value below v. Subscriber 0 is left out
  // because it is held for part of the test.
  auto othersAt = [&](int64_t v) {
    return WaitUntil([&] {
      for (int i = 1; i < kSubs; ++i) {
        if (next[i].load() != v) return false;
      }
      return true;
    });
  };
  // At most five deliveries per subscriber can be waiting, below the queue capacity of 8, so these
  // dispatches need no pause between them and none is refused.
  for (int v = 0; v < 5; ++v) EXPECT_EQ(c->DispatchSimple("big", v), kSubs);
  ASSERT_TRUE(othersAt(5));
  ASSERT_TRUE(WaitUntil([&] { return next[0].load() == 5; }));

  // Subscriber 0 is held in its delivery of 5 while 8 more fill its queue;
  // the next is refused for it alone.
  EXPECT_EQ(c->DispatchSimple("big", 5), kSubs);
  // The delivery of 5 must be out of the queue before the filling starts, or it would use one of
  // the eight places.
  entered.Wait();
  for (int v = 6; v < 14; ++v) {
    // Lets the other subscribers catch up before the next value, so that only the queue of
    // subscriber 0 grows: 6 to 13 are exactly eight entries.
    ASSERT_TRUE(othersAt(v));
    EXPECT_EQ(c->DispatchSimple("big", v), kSubs);
  }
  ASSERT_TRUE(othersAt(14));
  // Subscriber 0 has no place left for 14, while the other 2,999 take it.
  EXPECT_EQ(c->DispatchSimple("big", 14), kSubs - 1);
  auto rec = c->GetChannel("big");
  EXPECT_EQ(rec->fail_cnt.load(), 1);
  EXPECT_NE(c->LastWarn_TaskPush().find("压入订阅者[0](channelid:big, data:14)"), std::string::npos)
      << c->LastWarn_TaskPush();
  gate.Notify();
  ASSERT_TRUE(othersAt(15));
  // The last value subscriber 0 gets is 13, leaving its expected next value at 14; the others end
  // at 15.
  EXPECT_TRUE(WaitUntil([&] { return next[0].load() == 14; }));
  EXPECT_EQ(disorder.load(), 0);
  // Fifteen dispatches to 3,000 subscribers, less the one refusal: 44,999 posts.
  EXPECT_EQ(rec->pushMonitor->CurrN.load(), 15 * kSubs - 1);
}

TEST(SubscribeCenterTest, DefaultWorkersSettingsAreLeftAlone) {
  auto c = NewSubscribeCenter();
  // The scheduler is shared by the whole process, so its present settings are noted and compared
  // afterwards instead of assuming fixed numbers.
  int32_t before = c->GetASyncTaskDefaultMaxQueue();
  int32_t max_before = DefaultWorkers().MaxWork();
  c->ConfigASyncTaskDefaultMaxQueue(10240).ConfigASyncTaskMaxWorkNum(3);
  EXPECT_EQ(c->GetASyncTaskDefaultMaxQueue(), before);
  EXPECT_EQ(DefaultWorkers().MaxWork(), max_before);
  c->ConfigASyncDispatch(false);  // does not stop DefaultWorkers
  EXPECT_TRUE(DefaultWorkers().IsStarted());
}

TEST(SubscribeCenterTest, StatusTexts) {
  auto c = NewSubscribeCenter();
  Recorder r;
  c->SubscribeChannel("a", "s", r.Cb());
  c->UnsubscribeChannel("a", "s");        // no subscribers
  c->SubscribeChannel("b", "s", r.Cb());  // a few failures
  c->SubscribeChannel("c", "s", r.Cb());  // many failures
  // The failure counts are written directly, which gives the listing something to sort without
  // provoking thousands of refusals.
  c->GetChannel("b")->fail_cnt.store(5);
  c->GetChannel("c")->fail_cnt.store(2000);

  EXPECT_EQ(c->ChannelStatusString("none"), "");
  EXPECT_EQ(c->ChannelStatusString("b"),
            "id:\tb\r\nsub-n:\t1\r\npush:\t0(s) 0\r\npop:\t0(s) 0\r\nfail:\t5\r\n"
            "lastdisp_t:\t\r\nlastdisp_str:\t\r\n");
  // Even when 0 channels are asked for, the one with 2,000 failures is listed, while those with 5
  // and 0 are not.
  std::string one = c->ChannelDetails(0);
  EXPECT_EQ(one, c->ChannelStatusString("c") + "\r\n");
  // With room for all three, they come in falling order of failures: 2,000, 5, 0.
  EXPECT_EQ(c->ChannelDetails(10), c->ChannelStatusString("c") + "\r\n" +
                                       c->ChannelStatusString("b") + "\r\n" +
                                       c->ChannelStatusString("a") + "\r\n");

  // "a" lost its only subscriber but keeps its record, so it counts in the total of 3 and not
  // among the 2 live ones. No push has failed here, so no warning part follows.
  EXPECT_EQ(c->StatusSimple(), "channel total/live(sub > 0):3/2");
  EXPECT_EQ(c->StatusString(), "channel num:3\r\n阻塞的分发通道:\r\n");
  EXPECT_TRUE(c->String().starts_with("SubscribeCenter-0x")) << c->String();

  EXPECT_TRUE(c->GetChannelIDListEx(rt::kSecond * 60).empty());
  // "a" has no subscribers and nothing is delivered, yet the start of the dispatch is noted on its
  // record, which is enough to list it as recent.
  c->DispatchSimple("a", 1);
  EXPECT_EQ(c->GetChannelIDListEx(rt::kSecond * 60), (std::vector<std::string>{"a"}));
  std::string latest = c->LatestChannel(rt::kSecond * 60);
  EXPECT_TRUE(latest.starts_with("channel num:3\r\nlatestChannel:\r\n")) << latest;
  // "b" was never dispatched; it is still listed, with nothing between the brackets where a time
  // would stand.
  EXPECT_NE(latest.find("b[], sub:1\r\n"), std::string::npos) << latest;
  EXPECT_NE(latest.find("a[20"), std::string::npos) << latest;  // dispatched: its time
  // A window of zero takes in no past dispatch, so "a" drops out.
  EXPECT_EQ(c->LatestChannel(rt::Duration::zero()).find("a["), std::string::npos);

  // The comparison by id gives the result a fixed order, which the checks by position below depend
  // on.
  auto live = c->ListChannelEx(
      [](const std::string&, const subscribeChannel& rec) { return rec.Count() > 0; },
      [](const SubscribeChannelPtr& x, const SubscribeChannelPtr& y) { return x->Id() < y->Id(); });
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0]->Id(), "b");
  EXPECT_EQ(live[1]->Id(), "c");
  EXPECT_EQ(c->GetChannelIDList().size(), 3u);
  EXPECT_EQ(c->TaskGroupStatusString("no-such-group"), "NULL");
}

TEST(SubscribeCenterTest, DefaultCentreIsMadeOnce) {
  std::atomic<int> ok{0};
  // Both threads must get true, whichever of them makes the centre: the other waits for the
  // creation to end and does not report a centre still in the making.
  std::thread a([&] { ok += CheckDefaultSubscribeCenter() ? 1 : 0; });
  std::thread b([&] { ok += CheckDefaultSubscribeCenter() ? 1 : 0; });
  a.join();
  b.join();
  EXPECT_EQ(ok.load(), 2);
  auto c = DefaultSubscribeCenter();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c, DefaultSubscribeCenter());
  // The process-wide centre starts with the settings of NewSubscribeCenter, synchronous and mode
  // 0, not those of the asynchronous variant.
  EXPECT_FALSE(c->IsASyncDispatch());
  EXPECT_EQ(c->DispMode.load(), 0);
}

}  // namespace
}  // namespace utils
