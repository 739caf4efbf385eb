#include "plg/plgutils/json_packer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "goutils/utils/timefn.h"
#include "plg/plgbase/inner_ex.h"
#include "plg/plgutils/plgutils_test_util.h"
#include "rt/fmt.h"
#include "testsupport/services.h"

namespace plgutils {
namespace {

using testutil::Conf;

// The output plug-in: keeps every package it is handed.
class Sink : public rt::Object, public plgbase::IDispatchData {
 public:
  // Locked because the periodic job delivers on a worker thread while the test thread polls Got.
  rt::Error DispatchData(const std::string& topic, const rt::Any&, const rt::Any& data,
                         const rt::Any&) override {
    std::lock_guard<std::mutex> lock(mu);
    got.push_back(data.AsText());
    topics.push_back(topic);
    return {};
  }
  std::vector<std::string> Got() {
    std::lock_guard<std::mutex> lock(mu);
    return got;
  }
  std::mutex mu;
  std::vector<std::string> got, topics;
};

// Order matters: OutputEx is used unchecked, so ReloadConf must come first and its configuration
// must have an "output"; SetPlug then puts the sink in place of the configured plug-in.
struct Packer {
  std::shared_ptr<JsonPackerPlg> p;
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  explicit Packer(const std::string& conf) {
    p = std::make_shared<JsonPackerPlg>(testsupport::UniqueName("pack"));
    EXPECT_FALSE(p->ReloadConf(Conf(conf)));
    p->OutputEx()->SetPlug(sink);
  }
  ~Packer() { p->Close(); }
};

// The package without its time.
std::string Body(const std::string& pkg) { return pkg.substr(pkg.find(", \"n\"")); }

TEST(JsonPackerTest, PackagesOfAtMostPackMaxNum) {
  // The interval is far longer than the test, leaving the packing to the explicit PackRun. The
  // quotes in the topic check that it is escaped.
  Packer k(R"({"interval-secs":3600,"output":{"id":"nowhere","topic":"tp/\"q\""}})");
  for (int i = 0; i < 25; ++i) k.p->Pub("c", 0, {rt::Any(rt::Sprintf(R"({"i":%d})", i))});
  EXPECT_EQ(k.p->PackRun(), 25);
  const auto got = k.sink->Got();
  // "pack-max-num" is not given, so its default of 10 splits the 25 records into 10, 10 and 5.
  ASSERT_EQ(got.size(), 3u);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(got[0].rfind("{\"t\":", 0), 0u);
  EXPECT_EQ(
      Body(got[2]),
      ", \"n\":5, \"topic\":\"tp/\\\"q\\\"\",\"list\":[{\"i\":20},\n{\"i\":21},\n{\"i\":22},\n"
      "{\"i\":23},\n{\"i\":24}]}");
  EXPECT_NE(got[1].find("\"n\":10,"), std::string::npos);
  for (const auto& g : got) EXPECT_FALSE(wrapper::NewSVFromBufCache(g, false).err) << g;
  EXPECT_NE(k.p->OutputMsg().find("处理数量：25"), std::string::npos);

  // An empty run sends nothing and keeps the last package.
  EXPECT_EQ(k.p->PackRun(), 0);
  EXPECT_EQ(k.p->LastOutput(), got[2]);
  EXPECT_EQ(k.sink->Got().size(), 3u);
}

TEST(JsonPackerTest, RecordsAsQueued) {
  // Two values are out of range on purpose: -1 seconds becomes 5, and a package size of 0 becomes
  // 10, so all five queued records fit in one package.
  Packer k(R"({"interval-secs":-1,"pack-max-num":0,"maxcache":4,"output":{"id":"nowhere"}})");
  auto tree = wrapper::NewSVObjectCache(false);
  tree.SetKeyString("名", "值");
  k.p->DispatchData("", rt::Any(), tree.AsAny(), rt::Any());
  k.p->Pub("c", 0, {rt::Any(std::string("not json"))});
  // Pasted in raw, this text would still give a parseable package, but with the list cut short and
  // an extra "x" key.
  k.p->Pub("c", 0, {rt::Any(std::string(R"({"a":1}],"x":[)"))});
  k.p->Pub("c", 0, {rt::Any(7)});  // ignored
  k.p->Pub("c", 0, {});
  k.p->Pub("c", 0, {rt::Any(std::string("[1,2]"))});
  k.p->Pub("c", 0, {rt::Any(std::string("3"))});
  k.p->Pub("c", 0, {rt::Any(std::string("4"))});  // the sixth: refused
  // The tree, the two texts queued as strings, `[1,2]` and `3`; the number 7 and the call without
  // arguments left nothing.
  EXPECT_EQ(k.p->CacheSize(), 5);
  EXPECT_EQ(k.p->PushFailNum(), 1);
  EXPECT_EQ(k.p->PackRun(), 5);
  EXPECT_EQ(Body(k.p->LastOutput()),
            ", \"n\":5, \"topic\":\"\",\"list\":[{\"名\":\"值\"},\n\"not json\",\n"
            "\"{\\\"a\\\":1}],\\\"x\\\":[\",\n[1,2],\n3]}");
  auto st = wrapper::SuperValue::FromAny(k.p->DoStatusRequestRequest({rt::Any("type=99")}));
  EXPECT_EQ(st.AsInt64("cachePushFail", 0), 1);
  EXPECT_EQ(st.StringByName("interval", ""), utils::HumanDuration(5 * rt::kSecond));
  EXPECT_EQ(rt::Sprintf("%v", k.p->DoStatusRequestRequest({rt::Any("type=1")})), k.p->LastOutput());

  k.p->Close();
  k.p->Pub("c", 0, {rt::Any(std::string("1"))});
  // PackRun had emptied the queue, so 0 shows that the push after Close was dropped.
  EXPECT_EQ(k.p->CacheSize(), 0);
}

TEST(JsonPackerTest, PatrolSendsWithoutBeingAsked) {
  // An interval of 0 is not negative and so is not replaced by 5 seconds, which keeps the wait
  // short.
  Packer k(R"({"interval-secs":0,"output":{"id":"nowhere"}})");
  k.p->Pub("c", 0, {rt::Any(std::string("1"))});
  EXPECT_TRUE(testutil::WaitFor([&] { return k.sink->Got().size() == 1; }));
}

}  // namespace
}  // namespace plgutils
