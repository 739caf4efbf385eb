/*
 * Checks subscription and burst limiting by loading the plug-in between capturing plug-ins and
 * feeding the source by hand. Time comes from now_, which moves only when a test advances it, so
 * the interval is tested without sleeping. Dispatches run on worker threads, so a test calls
 * DrainChannels before it looks at what pub_ received.
 */
#include "plg/yredis/redis_test_plg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "plg/yredis/yredis_test_util.h"

namespace yredis {
namespace {

using namespace testutil;

// A test plug-in between three capturing plug-ins: "sub-ex", "pub-ex" and
// the source.
class TrafficTest : public ::testing::Test {
 protected:
  void SetUp() override {
    id_ = testsupport::UniqueName("rt");
    sub_id_ = testsupport::UniqueName("rtsub");
    pub_id_ = testsupport::UniqueName("rtpub");
    src_id_ = testsupport::UniqueName("rtsrc");
    sub_ = Load<Capture>(sub_id_, "test.yredis.capture", "{}");
    pub_ = Load<Capture>(pub_id_, "test.yredis.capture", "{}");
    src_ = Load<Capture>(src_id_, "test.yredis.capture", "{}");
  }
  void TearDown() override {
    for (const auto& id : {id_, sub_id_, pub_id_, src_id_}) Unload(id);
  }
  // pub_extra is spliced in behind the channel-prefix member, so it must be empty or begin with a
  // comma.
  std::shared_ptr<PlgRedisTest> LoadTest(const std::string& pub_extra) {
    auto p = Load<PlgRedisTest>(
        id_, "yredis.test",
        R"({"sub-ex":{"id":")" + sub_id_ + R"(","channel-prefix":"t","channel-num":3},
            "pub-ex":{"id":")" + pub_id_ + R"(","channel-prefix":"p")" + pub_extra +
            R"(,"src":{"id":")" + src_id_ + R"(","topic":"data"}}})");
    if (p) p->SetClockForTest([this] { return now_; });
    return p;
  }
  // Waits until the DefaultWorkers groups of the burst channels ran.
  void DrainChannels(int n) {
    for (int i = 0; i < n; ++i) {
      // The key has the same text as the channel OnSourceData posts under, so the empty task
      // queues behind that channel's dispatches; another key would wait for the wrong group.
      auto r = utils::DefaultWorkers().PostTaskFuncAndWait(rt::Any("p-" + std::to_string(i)),
                                                           30 * rt::kSecond, [] {});
      EXPECT_TRUE(r.ran);
    }
  }

  std::string id_, sub_id_, pub_id_, src_id_;
  std::shared_ptr<Capture> sub_, pub_, src_;
  rt::Time now_ = rt::Time::Unix(1700000000);
};

TEST_F(TrafficTest, SubscribesNumberedChannels) {
  ASSERT_TRUE(LoadTest(""));
  auto keys = sub_->SubKeys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"t-0|" + id_ + "-t-0", "t-1|" + id_ + "-t-1",
                                            "t-2|" + id_ + "-t-2"}));
  // A new prefix subscribes anew; the old channels stay.
  Reload(id_, "yredis.test", R"({"sub-ex":{"channel-prefix":"n","channel-num":1}})");
  // t-0, t-1 and t-2 from the first load plus n-0.
  EXPECT_EQ(sub_->SubKeys().size(), 4u);
}

TEST_F(TrafficTest, AtMostOneBurstPerInterval) {
  ASSERT_TRUE(LoadTest(R"(,"channel-num":2,"min-interval-secs":5)"));
  // d0 starts the first burst; d1 to d4 come 1 to 4 s later and are dropped, d5 is exactly 5 s
  // later and passes, and d10 likewise follows d5.
  for (int sec = 0; sec <= 10; ++sec) {
    src_->Feed(rt::Any("d" + std::to_string(sec)));
    now_ = now_.Add(rt::kSecond);
  }
  DrainChannels(2);
  std::vector<std::string> got;
  for (const auto& g : pub_->Got_()) got.push_back(g.topic + ":" + g.data);
  std::sort(got.begin(), got.end());
  // Text order puts d10 before d5.
  EXPECT_EQ(got, (std::vector<std::string>{"p-0:d0", "p-0:d10", "p-0:d5", "p-1:d0", "p-1:d10",
                                           "p-1:d5"}));
}

TEST_F(TrafficTest, DataAtTheSameMomentStartOneBurst) {
  ASSERT_TRUE(LoadTest(R"(,"channel-num":1,"min-interval-secs":5)"));
  std::vector<std::thread> ts;
  // All threads read the same now_: one sets the burst time, the others then find a difference of
  // 0, which is below 5 s.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { src_->Feed(rt::Any("x")); });
  for (auto& t : ts) t.join();
  DrainChannels(1);
  EXPECT_EQ(pub_->Count(), 1u);
}

TEST_F(TrafficTest, WithoutChannelsOrIntervalSettings) {
  ASSERT_TRUE(LoadTest(R"(,"channel-num":0)"));
  src_->Feed(rt::Any("x"));
  // Every datum starts a burst once channels are given.
  Reload(id_, "yredis.test", R"({"pub-ex":{"channel-num":1}})");
  // now_ stands still, but a difference of 0 is not less than an interval of 0, so both data pass.
  src_->Feed(rt::Any("a"));
  src_->Feed(rt::Any("b"));
  DrainChannels(1);
  std::vector<std::string> got;
  for (const auto& g : pub_->Got_()) got.push_back(g.data);
  // Not sorted: both dispatches share the group p-0, so the order of feeding is expected to hold.
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace yredis
