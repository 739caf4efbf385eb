#include "plg/plgbase/pub_sub_node.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dedure/log.h"
#include "plg/plgbase/hub_session.h"
#include "plg/plgbase/node_test_util.h"
#include "plg/plgbase/plug_test_util.h"

namespace plgbase {
namespace {

using testutil::Transports;
using testutil::UniqueId;
using Lines = std::vector<std::string>;

// The step text without its time stamp; "<bad stamp>" when it has none.
std::string Step(const std::string& text) {
  static const std::regex stamp(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\](.*)$)");
  std::smatch m;
  return std::regex_match(text, m, stamp) ? m[1].str() : "<bad stamp>" + text;
}

wrapper::SuperValue Json(const std::string& text) { return wrapper::NewSVObjectFromString(text); }
wrapper::SuperValue Text(const std::string& text) {
  return wrapper::NewSVObjectFromString("\"" + text + "\"");
}

// Accepts every event and counts them.
struct Events {
  std::atomic<int> n{0};
  subpub::SubFunc Fn() {
    return [this](const std::string&, const std::string&, const rt::Args&) {
      ++n;
      return true;
    };
  }
};

class PubSubNodeTest : public ::testing::Test {
 protected:
  void SetUp() override { testutil::RegisterNodeTransports(); }
};

// Which factory name and settings a configuration leads to, and how a set-up
// that cannot have its transport fails, for both node kinds.
TEST_F(PubSubNodeTest, SettingsAndFailedSetUps) {
  const std::string nopub = UniqueId("nopub"), nosub = UniqueId("nosub");
  struct Case {
    wrapper::SuperValue conf;
    std::string pub_err;  // "" when the publish node sets up
    std::string sub_err;
    std::string connstr;  // the transport's, when one is made
  } cases[] = {
      {Text("conntype=x&topic=a"), "x:conntype=x&topic=a", "x:conntype=x&topic=a", ""},
      // Members override what "url" sets; "url" is a setting too.
      {Json(R"({"url":"conntype=x&topic=a","topic":"b","n":5})"),
       "x:conntype=x&n=5&topic=b&url=conntype%3Dx%26topic%3Da",
       "x:conntype=x&n=5&topic=b&url=conntype%3Dx%26topic%3Da", ""},
      {Text("topic=a"), "[subnode.]未注册创建方法", "[subnode.]未注册创建方法", ""},
      {Json("5"), "[subnode.]未注册创建方法", "[subnode.]未注册创建方法", ""},
      {Text("conntype=testbare"), "subnode.testbare不是dedure.ObjectInnerRef对象",
       "subnode.testbare不是dedure.ObjectInnerRef对象", ""},
      // A transport without the node's capability is given straight back,
      // before anything is subscribed.
      {Text("conntype=testsub&connstr=" + nopub), "subnode.testsub不支持IPub接口", "", nopub},
      {Text("conntype=testpub&connstr=" + nosub), "", "subnode.testpub不支持ISubA接口", nosub},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(SessionConfText(c.conf));
    BasePubNode pub("pfx");
    BaseSubNode sub("pfx");
    Events ev;
    rt::Error perr = pub.ReloadConf(c.conf, ev.Fn());
    rt::Error serr = sub.ReloadConf(c.conf, ev.Fn());
    if (!c.pub_err.empty()) {
      EXPECT_EQ(perr.Message(), c.pub_err);
      EXPECT_EQ(Step(pub.GetStepMsg()), "checkPubNode->checkGetObj:-1, err:" + c.pub_err);
      EXPECT_FALSE(pub.Valid());
      EXPECT_EQ(pub.Pub("t", 0, {1}), -1);
      // The failed set-up keeps its identifier and text: the same
      // configuration is not retried, and Close has nothing to give back.
      EXPECT_TRUE(std::regex_match(pub.GetSubSessionID(), std::regex("pfx-pub-[0-9]+")));
      EXPECT_EQ(pub.ConfString(), SessionConfText(c.conf));
      EXPECT_FALSE(pub.ReloadConf(c.conf, ev.Fn()));
      EXPECT_FALSE(pub.Close());
      EXPECT_FALSE(pub.Close());
    }
    if (!c.sub_err.empty()) {
      EXPECT_EQ(serr.Message(), c.sub_err);
      EXPECT_EQ(Step(sub.GetStepMsg()), "checkSub->AddSession:-1, err:" + c.sub_err);
      EXPECT_FALSE(sub.Valid());
      EXPECT_TRUE(std::regex_match(sub.GetSubSessionID(), std::regex("pfx-sub-[0-9]+")));
    }
    // Only the node that set up holds the transport.
    if (!c.connstr.empty()) {
      EXPECT_EQ(Transports().Entry(c.connstr)->RefCount(), 1);
      EXPECT_EQ(Transports().Get(c.connstr)->SubCount(), c.sub_err.empty() ? 3u : 0u);
    }
    EXPECT_EQ(ev.n.load(), 0);
  }
}

TEST_F(PubSubNodeTest, PubNodeSetUpPublishAndClose) {
  const std::string connstr = UniqueId("pub");
  BasePubNode node("bridge");
  Events ev;
  const std::string conf =
      "conntype=test&connstr=" + connstr + "&topic=out&templ=" + "%7B%22a%22%3A1%7D";
  EXPECT_FALSE(node.ReloadConnConfString(conf, ev.Fn()));
  const std::string sid = node.GetSubSessionID();
  EXPECT_TRUE(std::regex_match(sid, std::regex("bridge-pub-[0-9]+"))) << sid;
  EXPECT_EQ(Step(node.GetStepMsg()), "checkPubNode->checkGetObj:2");
  EXPECT_EQ(node.StatusText(), conf + ", step:" + node.GetStepMsg());

  auto t = Transports().Get(connstr);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Journal(), (Lines{"sub:" + sid + ":evt-pub", "sub:" + sid + ":evt", "start"}));
  // The same configuration again: no second set-up.
  EXPECT_FALSE(node.ReloadConnConfString(conf, ev.Fn()));
  EXPECT_EQ(t->Journal().size(), 3u);

  EXPECT_EQ(node.Pub("", 0, {rt::Any::FromBytes("p1")}), 1);
  EXPECT_EQ(node.Pub("other", 0, {2}), 1);
  auto pubs = t->Publications();
  ASSERT_EQ(pubs.size(), 2u);
  EXPECT_EQ(pubs[0].channel, "out");
  EXPECT_EQ(pubs[0].args, (rt::Args{rt::Any::FromBytes("p1")}));
  EXPECT_EQ(pubs[1].channel, "other");
  EXPECT_EQ(t->Fire("evt", {20}), 1);
  EXPECT_EQ(ev.n.load(), 1);
  wrapper::SuperValue templ = node.CreateTemplateJSON(false);
  EXPECT_EQ(templ.AsJSONString(true), R"({"a":1})");

  EXPECT_FALSE(node.Close());
  EXPECT_EQ(t->Journal(), (Lines{"sub:" + sid + ":evt-pub", "sub:" + sid + ":evt", "start",
                                 "unsub:" + sid + ":evt", "unsub:" + sid + ":evt-pub"}));
  EXPECT_EQ(Transports().Entry(connstr)->RefCount(), 0);
  t->closed.Wait();
  EXPECT_EQ(Step(node.GetStepMsg()), "closePub->ReleaseRef:1");
  EXPECT_EQ(node.GetSubSessionID(), "");
  EXPECT_EQ(node.ConfString(), "");
  EXPECT_EQ(node.Pub("", 0, {1}), -1);
  EXPECT_EQ(node.Close(), ErrClosedPipe());

  // Set up again: a new session number.
  EXPECT_FALSE(node.ReloadConnConfString(conf, nullptr));
  EXPECT_NE(node.GetSubSessionID(), sid);
  EXPECT_FALSE(node.ReloadConf(wrapper::SuperValue(), nullptr));  // an empty handle closes
  EXPECT_EQ(node.GetSubSessionID(), "");
}

TEST_F(PubSubNodeTest, SubNodeTopicsReconfigureAndClose) {
  const std::string c1 = UniqueId("sub"), c2 = UniqueId("sub");
  BaseSubNode node("bridge");
  Events ev;
  EXPECT_FALSE(node.ReloadConf(Json(R"({"conntype":"test","connstr":")" + c1 + R"("})"), ev.Fn()));
  const std::string sid = node.GetSubSessionID();
  auto t1 = Transports().Get(c1);
  ASSERT_TRUE(t1);
  EXPECT_EQ(t1->Journal(), (Lines{"sub:" + sid + ":evt-sub", "sub:" + sid + ":evt",
                                  "sub:" + sid + ":sub", "start"}));
  EXPECT_EQ(Step(node.GetStepMsg()), "checkSub->AddSession:2");
  EXPECT_EQ(t1->Fire("sub", {3, "data"}), 1);

  // A different configuration: the first transport is given back, and the
  // data topic follows "topic".
  EXPECT_FALSE(node.ReloadConf(Json(R"({"conntype":"test","topic":"d","connstr":")" + c2 + R"("})"),
                               ev.Fn()));
  EXPECT_EQ(Transports().Entry(c1)->RefCount(), 0);
  EXPECT_EQ(t1->SubCount(), 0u);
  const std::string sid2 = node.GetSubSessionID();
  EXPECT_NE(sid2, sid);
  auto t2 = Transports().Get(c2);
  EXPECT_EQ(t2->Fire("d", {3, "x"}), 1);
  EXPECT_EQ(t2->Fire("sub", {3, "x"}), 0);
  EXPECT_EQ(ev.n.load(), 2);

  EXPECT_FALSE(node.Close());
  EXPECT_EQ(t2->SubCount(), 0u);
  EXPECT_EQ(Transports().Entry(c2)->RefCount(), 0);
  EXPECT_EQ(Step(node.GetStepMsg()), "closeSub->DelSession:1");
  EXPECT_EQ(node.Close(), ErrClosedPipe());
}

// A transport without CheckStart: the set-up answers "unsupported" and says
// so, yet the node holds the transport and works.
TEST_F(PubSubNodeTest, StartUnsupportedStillHolds) {
  const std::string connstr = UniqueId("ns");
  const std::string conf = "conntype=testns&connstr=" + connstr;
  BasePubNode pub("p");
  BaseSubNode sub("p");
  Events ev;
  EXPECT_EQ(pub.ReloadConnConfString(conf, ev.Fn()), dedure::ErrUnsupported());
  EXPECT_EQ(sub.ReloadConnConfString(conf, ev.Fn()), dedure::ErrUnsupported());
  EXPECT_EQ(Step(pub.GetStepMsg()), "checkPubNode->checkGetObj:2, checkstart unsupoort!");
  EXPECT_EQ(Step(sub.GetStepMsg()), "checkSub->AddSession:2, checkstart unsupoort!");
  EXPECT_EQ(pub.Pub("", 0, {1}), 1);
  // Both nodes share the transport; each close gives back one reference.
  auto entry = Transports().Entry(connstr);
  EXPECT_EQ(entry->RefCount(), 2);
  EXPECT_FALSE(sub.Close());
  EXPECT_EQ(entry->RefCount(), 1);
  EXPECT_EQ(pub.Pub("", 0, {2}), 1);
  EXPECT_FALSE(pub.Close());
  EXPECT_EQ(entry->RefCount(), 0);
}

// Publishing from transport threads while the configuration path replaces
// and closes the transport, and status readers look on.
TEST_F(PubSubNodeTest, PubRacesReconfiguration) {
  const std::string c1 = UniqueId("race"), c2 = UniqueId("race");
  BasePubNode node("race");
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      while (!done.load()) {
        (void)node.Pub("", 0, {1});
        (void)node.StatusText();
        (void)node.GetSubSessionID();
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    (void)node.ReloadConnConfString("conntype=test&connstr=" + (i % 2 ? c1 : c2), nullptr);
    if (i % 7 == 0) (void)node.Close();
  }
  done = true;
  for (auto& t : threads) t.join();
  (void)node.Close();
  EXPECT_EQ(Transports().Entry(c1)->RefCount(), 0);
  EXPECT_EQ(Transports().Entry(c2)->RefCount(), 0);
}

}  // namespace
}  // namespace plgbase
