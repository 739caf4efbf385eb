/*
 * Drives the subscribe-to-publish relay over test transports that record what is published. The
 * plug-in is loaded from JSON through the host's loader, and the transports are then found by the
 * connection names written into its configuration. Events either go in through a transport's Fire,
 * which takes the whole path through the node, or straight into the node callbacks when only their
 * answer matters. Results are read back from the publications, the two monitors, the message list,
 * the last event text and the status replies.
 */
#include "plg/plgbase/sub_pub_bridge.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "goutils/utils/monitor.h"
#include "plg/plgbase/host_plug_types.h"
#include "plg/plgbase/node_test_util.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/plug_registry.h"
#include "plg/plgbase/plug_test_util.h"

namespace plgbase {
namespace {

using testutil::Transports;
using testutil::UniqueId;
using Lines = std::vector<std::string>;

// Texts without their leading "[time]" stamp.
std::string Unstamped(const std::string& text) {
  // The dot does not match a line break, so a stamped text of several lines also comes back marked
  // as bad. The mark makes a comparison with the plain expected text fail and still shows the
  // whole input.
  static const std::regex stamp(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\](.*)$)");
  std::smatch m;
  return std::regex_match(text, m, stamp) ? m[1].str() : "<bad stamp>" + text;
}

// Copies argument 0 of each list entry, without its stamp, in the order Range gives them. A
// plug-in without a list yields an empty result.
Lines Messages(const PlgSubPubNode& p) {
  Lines out;
  if (auto l = p.MsgList()) {
    l->Range([&](const rt::Args& e) {
      out.push_back(Unstamped(e.at(0).AsText()));
      return true;
    });
  }
  return out;
}

// Wraps a real error value, because the callbacks treat an error and a text with the same words
// differently: {10, "x"} is refused while {10, Err("x")} is logged.
rt::Any Err(const std::string& text) { return rt::Any(rt::Error::New(text)); }

// The three names are made anew for each fixture object, so one test's plug-in and transports are
// not found by the next test.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterHostPlugTypes();
    testutil::RegisterNodeTransports();
  }
  // Closes by identifier, so it also covers a test that stopped early at a failed ASSERT.
  void TearDown() override { PlgLoadCloseConfEx(id_, 0); }

  // Loads the bridge with the conf members given as JSON text.
  std::shared_ptr<PlgSubPubNode> Load(const std::string& members) {
    // The members are pasted inside the braces of "conf", so an addition to Confs() has to begin
    // with its own comma, as in ,"msgshowlvl":3.
    auto r = PlgCheckReloadFromJSONStr(R"({"id":")" + id_ +
                                       R"(","type":"plgs.subpubnode","conf":{)" + members + "}}");
    EXPECT_FALSE(r.err) << r.err.Message();
    return std::dynamic_pointer_cast<PlgSubPubNode>(r.obj);
  }
  // The connstr value is the name under which Transports() hands out the same transport to the
  // test.
  std::string Confs() const {
    return R"("subconf":"conntype=test&connstr=)" + sub_ +
           R"(","pubconf":"conntype=test&topic=out&connstr=)" + pub_ + R"(")";
  }

  const std::string id_ = UniqueId("bridge");
  const std::string sub_ = UniqueId("bsub");
  const std::string pub_ = UniqueId("bpub");
};

// Data events of the subscribe transport are published unchanged (a text as
// its bytes) on the publish node's topic and counted.
TEST_F(BridgeTest, RelaysPayloadsAndCounts) {
  auto b = Load(Confs());
  ASSERT_TRUE(b);
  auto in = Transports().Get(sub_);
  auto out = Transports().Get(pub_);
  ASSERT_TRUE(in && out);
  // The explicit length 3 is needed because the data starts with a zero byte; built from the
  // literal alone the string would be empty.
  const rt::Any bytes = rt::Any::FromBytes(std::string("\x00\x01\x02", 3));
  // The payload's place depends on the code: argument 1 for code 3, argument 2 for codes 11 and
  // 33. The arguments between are skipped.
  EXPECT_EQ(in->Fire("sub", {3, "abc"}), 1);
  EXPECT_EQ(in->Fire("sub", {11, "not read", bytes}), 1);
  EXPECT_EQ(in->Fire("evt", {33, 7, "xy"}), 1);
  auto pubs = out->Publications();
  ASSERT_EQ(pubs.size(), 3u);
  EXPECT_EQ(pubs[0].channel, "out");
  EXPECT_EQ(pubs[0].args, (rt::Args{rt::Any::FromBytes("abc")}));
  EXPECT_EQ(pubs[1].args, (rt::Args{bytes}));
  EXPECT_EQ(pubs[2].args, (rt::Args{rt::Any::FromBytes("xy")}));
  // Three payloads of 3, 3 and 2 bytes give 3 items and 8 bytes.
  EXPECT_EQ(b->SubMonitor().CurrN.load(), 3);
  EXPECT_EQ(b->SubMonitor().CurrSize.load(), 8);

  // What the publish transport reports as sent.
  EXPECT_EQ(out->Fire("evt-pub", {4, rt::Any::FromBytes("12345")}), 1);
  // The count is 1 although three payloads were published above: this monitor follows the
  // transport's code 4 reports, here one of 5 bytes, and not the publish calls.
  EXPECT_EQ(b->PubMonitor().CurrN.load(), 1);
  EXPECT_EQ(b->PubMonitor().CurrSize.load(), 5);
}

// Events too short for their code, or with an argument of another kind,
// change nothing and are refused; unknown codes are accepted.
TEST_F(BridgeTest, MalformedEventsAreRefused) {
  auto b = Load(Confs());
  ASSERT_TRUE(b);
  // Code 3 needs a payload at 1, codes 11 and 33 need one at 2, and an integer is no payload. Code
  // 10 needs an error at 1, so {10} and {10, "x"} both fail, while code 21 only needs some
  // argument there.
  const rt::Args sub_refused[] = {{}, {3}, {3, 5}, {11, "a"}, {33, "a", 5}, {10}, {10, "x"}, {21}};
  for (const auto& a : sub_refused) EXPECT_FALSE(b->onRecvSub("s", "t", a)) << rt::Any(a);
  // The publish side is stricter about data: code 4 takes bytes only, so {4, "text"} is refused
  // where the subscribe side would relay a text. Code 5 needs a text at 1.
  const rt::Args pub_refused[] = {{}, {4}, {4, "text"}, {5}, {5, 1}, {10}, {10, "x"}, {21}};
  for (const auto& a : pub_refused) EXPECT_FALSE(b->onRecvPub("s", "t", a)) << rt::Any(a);
  // A code that is no integer counts as 0.
  for (const auto& a : {rt::Args{2}, rt::Args{5}, rt::Args{99, "x"}, rt::Args{rt::Any::U8(7)},
                        rt::Args{"3", "a"}}) {
    // {"3", "a"} shows the rule for codes: the text "3" is not read as code 3, so "a" is accepted
    // as an unknown event and not relayed.
    EXPECT_TRUE(b->onRecvSub("s", "t", a)) << rt::Any(a);
  }
  EXPECT_TRUE(b->onRecvPub("s", "t", {99}));
  // Without an error value the publish side accepts code 21 silently, whereas the subscribe side
  // logs such arguments as a message.
  EXPECT_TRUE(b->onRecvPub("s", "t", {21, "not an error"}));
  EXPECT_TRUE(Transports().Get(pub_)->Publications().empty());
  EXPECT_EQ(b->PubMonitor().CurrN.load(), 0);
  EXPECT_EQ(b->LastMsg(), "");
  EXPECT_TRUE(Messages(*b).empty());
}

// Runs one table of events through both callbacks. Each row must add exactly one message, while
// the last event text changes only in rows that name a new one. Arguments after an error appear in
// the message but not in the last event text, as the row with "x" and 2 shows.
TEST_F(BridgeTest, ConnectionEventsReachLastMsgAndMessages) {
  auto b = Load(Confs());
  ASSERT_TRUE(b);
  struct Case {
    bool sub;
    rt::Args args;
    std::string lastmsg;  // "" when unchanged
    std::string message;  // "" when none
  } cases[] = {
      {true, {10, Err("boom")}, "sub连接出现异常:boom", "sub连接出现异常:boom"},
      {true, {20, "a", 1}, "sub消息:[a 1]", "[sub][a 1]"},
      {true, {21, Err("e1")}, "sub异常:e1", "sub出现异常:e1"},
      {true, {21, Err("e2"), "x", 2}, "sub异常:e2", "sub出现异常:e2, [x 2]"},
      {true, {21, "plain", 3}, "", "sub出现异常:[plain 3]"},
      {false, {2}, "", "pub连接成功"},
      {false, {5, "bye"}, "", "pub连接断开:bye"},
      {false, {10, Err("down")}, "pub连接出现异常:down", "pub连接出现异常:down"},
      {false, {20, "m"}, "消息:[m]", "[pub][m]"},
      {false, {21, Err("e3")}, "pub异常:e3", "pub出现异常:e3"},
  };
  // Carries the expected text from row to row: after the "e2" row, the next three rows leave it
  // alone, so all of them still expect "sub异常:e2". The first row sets it, so the empty, unstamped
  // start value is not compared.
  std::string last;
  for (const auto& c : cases) {
    SCOPED_TRACE(rt::Sprintf("%v", rt::Any(c.args)));
    size_t before = Messages(*b).size();
    EXPECT_TRUE(c.sub ? b->onRecvSub("s", "t", c.args) : b->onRecvPub("s", "t", c.args));
    if (!c.lastmsg.empty()) last = c.lastmsg;
    EXPECT_EQ(Unstamped(b->LastMsg()), last);
    Lines msgs = Messages(*b);
    ASSERT_EQ(msgs.size(), before + 1);
    EXPECT_EQ(msgs.back(), c.message);
  }

  // Display level 3 silences the messages (all at level 2), not lastmsg.
  b = Load(Confs() + R"(,"msgshowlvl":3)");
  // Counted after the second load, so whatever the list holds by then does not affect the
  // comparison below.
  const size_t n = Messages(*b).size();
  EXPECT_TRUE(b->onRecvSub("s", "t", {10, Err("quiet")}));
  EXPECT_EQ(Unstamped(b->LastMsg()), "sub连接出现异常:quiet");
  EXPECT_EQ(Messages(*b).size(), n);
}

// Checks the replies by their type number, first on an instance made by the factory and not
// configured, then on a loaded one. Member order is part of what is checked, not just presence.
TEST_F(BridgeTest, StatusQueries) {
  // Before the first configuration the members are there for fresh nodes.
  auto [obj, err] = factory::CreateInstance("plgs.subpubnode", {id_ + "-fresh"});
  ASSERT_FALSE(err);
  auto fresh = std::dynamic_pointer_cast<PlgSubPubNode>(obj);
  ASSERT_TRUE(fresh);
  const Lines keys{"submonitor", "subnode",    "pubmonitor", "pubnode",
                   "lastmsg",    "msgShowLvl", "now"};
  auto status = [](PlgSubPubNode& p) {
    return wrapper::SuperValue::FromAny(p.DoStatusRequestRequest({"type=99"}));
  };
  wrapper::SuperValue s0 = status(*fresh);
  ASSERT_EQ(s0.Length(), 7);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(s0.KeyNameByIndex(i), keys[i]);
  EXPECT_EQ(s0.StringByName("subnode", ""), ", step:");
  // The fallback -9 differs from the expected level, so a missing member cannot pass as the
  // default 2.
  EXPECT_EQ(s0.AsInt64("msgShowLvl", -9), 2);
  s0.Clear();

  auto b = Load(Confs() + R"(,"msgshowlvl":4)");
  wrapper::SuperValue s = status(*b);
  ASSERT_EQ(s.Length(), 7);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(s.KeyNameByIndex(i), keys[i]);
  EXPECT_EQ(s.StringByName("submonitor", ""), b->SubMonitor().Info());
  // The text after ", step:" (7 characters, hence the + 7) is a stamped step, so the stamp is cut
  // off before comparing.
  EXPECT_EQ(
      Unstamped(
          s.StringByName("subnode", "").substr(s.StringByName("subnode", "").find(", step:") + 7)),
      "checkSub->AddSession:2");
  EXPECT_EQ(s.AsInt64("msgShowLvl", -9), 4);
  s.Clear();

  wrapper::SuperValue lst = wrapper::SuperValue::FromAny(b->DoStatusRequestRequest({"type=1"}));
  EXPECT_TRUE(lst.IsArray());
  EXPECT_EQ(lst.Length(), 0);
  lst.Clear();
  // The reply carries the 1 from the query, not the 4 that was loaded.
  EXPECT_EQ(b->DoStatusRequestRequest({"type=97&lvl=1"}), rt::Any(R"({"code":0,"lvl":1})"));
  EXPECT_EQ(b->DoStatusRequestRequest({"type=0"}),
            rt::Any::FromBytes("<div><a href=\"status?type=99\">status</a></div>"
                               "<div><a href=\"status?type=98&n=100&searchval=\">msglist</a></div>"
                               "<div><a href=\"status?type=97&lvl=\">msgshowlvl</a></div>"
                               "<div><a href=\"status?type=1&n=100&searchval=\">lst</a></div>"));
}

// A reconfiguration keeps what did not change; Close gives back both
// transports and both monitors.
TEST_F(BridgeTest, ReconfigureAndClose) {
  // The monitor centre is shared by the process, so the test compares against this starting count
  // and not against fixed numbers.
  const int64_t monitors = utils::DefaultMonitorCenter().Count();
  auto b = Load(Confs());
  ASSERT_TRUE(b);
  EXPECT_EQ(utils::DefaultMonitorCenter().Count(), monitors + 2);
  auto in = Transports().Get(sub_);
  // A snapshot of what the subscribe transport has recorded; finding it equal after the reload
  // shows that the unchanged "subconf" caused no new entry there.
  const Lines journal = in->Journal();
  const std::string pub2 = UniqueId("bpub");
  Load(R"("subconf":"conntype=test&connstr=)" + sub_ +
       R"(","pubconf":"conntype=test&topic=out2&connstr=)" + pub2 + R"(")");
  EXPECT_EQ(in->Journal(), journal);  // the subscribe session stays
  EXPECT_EQ(Transports().Entry(pub_)->RefCount(), 0);
  // The kept subscription must now feed the new publish node, which the first publication on
  // "out2" confirms.
  EXPECT_EQ(in->Fire("sub", {3, "z"}), 1);
  EXPECT_EQ(Transports().Get(pub2)->Publications().at(0).channel, "out2");
  EXPECT_EQ(utils::DefaultMonitorCenter().Count(), monitors + 2);

  PlgLoadCloseConfEx(id_, 0);
  EXPECT_FALSE(FindPlugEntry(id_));
  EXPECT_EQ(Transports().Entry(sub_)->RefCount(), 0);
  EXPECT_EQ(Transports().Entry(pub2)->RefCount(), 0);
  EXPECT_EQ(in->SubCount(), 0u);
  EXPECT_EQ(utils::DefaultMonitorCenter().Count(), monitors);
  // Fire answered 1 while the plug-in was subscribed; 0 here means that no handler took the late
  // event.
  EXPECT_EQ(in->Fire("sub", {3, "late"}), 0);
}

}  // namespace
}  // namespace plgbase
