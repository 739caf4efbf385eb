/*
 * Checks the topic client from single frame texts up to a whole session against a running service.
 * The first tests need no connection; the later ones run the client's blocking loop on its own
 * thread and record what the service and the hook receive. Those records are filled on other
 * threads, so they are locked, and checks wait for a count or a log line before reading. The long
 * session is cumulative: commands, messages and connections keep counting, so a step added in the
 * middle shifts later numbers.
 */
#include "MyProj/PrjHttpWs/proj_ws_clt.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MyProj/PrjHttpWs/ws_test_util.h"
#include "testsupport/log_recorder.h"
#include "testsupport/wait.h"

namespace prjhttpws {
namespace {

using testutil::Dial;
using testutil::ReadFor;
using testutil::TopicService;
using testsupport::WaitUntil;

// The rows sit on both sides of the length limit: "{}" and "{ }", with 2 and 3 bytes, are wrapped
// as text, while the 7 bytes of {"a":1} are spliced.
TEST(WsHttpClt, FrameTextsByPayload) {
  struct Case {
    rt::Any payload;
    std::string want;
  } cases[] = {
      {rt::Any(R"({"a":1})"), R"({"__topic":"t", "a":1})"},
      {rt::Any("hello"), R"({"__topic":"t","__msg":"hello"})"},
      {rt::Any(R"({"__topic":"x"})"), R"({"__topic":"x"})"},
      {rt::Any("{}"), R"({"__topic":"t","__msg":"{}"})"},
      {rt::Any("{ }"), R"({"__topic":"t","__msg":"{ }"})"},
      {rt::Any("say \"中\""), R"({"__topic":"t","__msg":"say \"\u4E2D\""})"},
      {rt::Any(""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WsHttpClt::FrameText("t", c.payload), c.want) << c.want;
  // A topic that needs escaping in the object-splice form.
  EXPECT_EQ(WsHttpClt::FrameText("a\"b", rt::Any(R"({"k":2})")), R"({"__topic":"a\"b", "k":2})");

  wrapper::SuperValue tree = wrapper::NewSVObjectFromString(R"({"a":1})");
  std::string text = WsHttpClt::FrameText("t", tree.AsAny());
  EXPECT_EQ(tree.KeyNameByIndex(1), "__topic") << "the caller's tree gets the topic, after a";
  // Serializing the tree after the call must give the same text, which shows that the frame is the
  // changed tree itself.
  EXPECT_EQ(text, tree.AsJSONBytes(false));
  EXPECT_NE(text.find("\r\n"), std::string::npos);

  // Parsed back instead of compared as text, so the indentation does not matter. The default of 0
  // makes a missing "__msg" fail against 5.
  auto five = wrapper::NewSVObjectFromString(WsHttpClt::FrameText("t", rt::Any(5)));
  EXPECT_EQ(five.KeyNameByIndex(0), "__topic");
  EXPECT_EQ(five.StringByName("__topic", ""), "t");
  EXPECT_EQ(five.AsInt64("__msg", 0), 5);
}

// No loop is started here, so the client never connects and every call takes its offline path.
TEST(WsHttpClt, OfflineTopicsAndPublishing) {
  auto c = NewWsHttpClt("ws://127.0.0.1:1/ws", "");
  EXPECT_EQ(c->GetWsOrgUrl(), "http://127.0.0.1:1");
  c->SubScribleTopic(" a ,,\r\n");
  EXPECT_EQ(c->GetSubscribleTopics(), "a,");
  // An error converts to true, so EXPECT_FALSE means success: offline, no command is sent that
  // could fail.
  EXPECT_FALSE(c->UnsubScribleTopic("a"));
  EXPECT_EQ(c->GetSubscribleTopics(), "");
  EXPECT_EQ(c->PublishMessage("t", rt::Any("x")).Message(), "尚未建立连接...");
  EXPECT_FALSE(c->PublishMessage("t", rt::Any(""))) << "an empty text sends nothing";
  EXPECT_FALSE(c->IsConnected());
  EXPECT_EQ(c->GetConnNum(), 0);
}

// Runs a topic client's loop on a thread of its own; stops and joins it at
// the end of the scope, also when an assertion fails.
struct Loop {
  // The thread captures its own copy of the shared_ptr, which keeps the client alive for as long
  // as Start runs.
  explicit Loop(std::shared_ptr<WsHttpClt> clt) : c(std::move(clt)), t([cc = c] { cc->Start(); }) {}
  ~Loop() { Join(); }
  void Join() {
    // Stop has to come before join, because Start returns only once stopped. After an explicit
    // Join the destructor calls this again; joinable() then skips the second join.
    c->Stop();
    if (t.joinable()) t.join();
  }
  // Must stay declared before t: members are initialized in this order, and the thread's lambda
  // copies c.
  std::shared_ptr<WsHttpClt> c;
  std::thread t;
};

// A service that records the command frames it receives.
struct Recording {
  std::mutex mu;
  std::vector<std::string> cmds;  // compact "channels|request-attach or -"
  size_t Count() {
    std::lock_guard lock(mu);
    return cmds.size();
  }
  std::string At(size_t i) {
    std::lock_guard lock(mu);
    // An index out of range gives an empty text, so a missing command shows up as a failed
    // comparison and not as an invalid read.
    return i < cmds.size() ? cmds[i] : "";
  }
};

TEST(WsHttpClt, SubscribesOnConnectSortedPerTopicWhileConnectedAndReceivesTopics) {
  testsupport::LogRecorder log;
  auto rec = std::make_shared<Recording>();
  TopicService ts([rec](WsHttpService& s) {
    s.OnTransTopic = [rec](WsHttpService&, const WsSvrConnPtr&, const std::string& topic,
                           const wrapper::SuperValue& tree) -> rt::Any {
      if (topic == "/cmd" && tree.StringByName("cmd", "") == "subscribe") {
        std::lock_guard lock(rec->mu);
        // "-" marks an absent key, which an empty value could not be told from otherwise. Topics a
        // and b with flag 1 are recorded as "a,b|1".
        rec->cmds.push_back(tree.StringByName("channels", "") + "|" +
                            (tree.Exists("request-attach") ? tree.StringByName("request-attach", "") : "-"));
      }
      // "raw" messages are relayed as the text they carry.
      if (topic == "raw") return rt::Any(tree.StringByName("text", ""));
      return rt::Any();
    };
  });

  auto c = NewWsHttpClt(ts.Url(), "");
  c->SetLogTypeStr("clt");
  c->RequestAttachInfoFlag.store(1);
  // The hook refers to mu and got, so both must be declared before loop, whose destructor joins
  // the thread that runs the hook.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;  // topic, value text
  c->ConfigOnRecvTopic([&mu, &got](WsHttpClt&, const std::string& topic, const rt::Any& v) {
    std::string text;
    if (auto tree = wrapper::SuperValue::FromAny(v)) {
      text = "tree:" + tree.AsJSONBytes(true);
    } else {
      text = v.IsText() ? v.AsText() : rt::Sprint(v);
    }
    std::lock_guard lock(mu);
    got.emplace_back(topic, text);
  });
  auto gotCount = [&] {
    std::lock_guard lock(mu);
    return got.size();
  };
  // Given unsorted and before the loop starts, so the first command must come from the connection
  // step and show its sorting.
  c->SubScribleTopic("raw,b,a");
  Loop loop(c);

  ASSERT_TRUE(WaitUntil([&] { return rec->Count() == 1; }));
  EXPECT_EQ(rec->At(0), "a,b,raw|1") << "one sorted command on connecting";
  ASSERT_TRUE(log.WaitFor("订阅通过成功:a,b,raw"));
  EXPECT_EQ(log.Find("订阅通过成功").level, utils::kLevelInfo);
  EXPECT_EQ(log.Count("连接服务器(" + ts.Url() + ")成功, 发送订阅请求:a,b,raw"), 1);
  ASSERT_TRUE(WaitUntil([&] { return c->IsConnected(); }));

  c->SubScribleTopic("d,c");
  c->SubScribleTopic("c,d");  // known topics send nothing
  // One command from connecting plus one each for d and c. These follow the order of the call, not
  // the sorted one, and the repeated "c,d" adds none.
  ASSERT_TRUE(WaitUntil([&] { return rec->Count() == 3; }));
  EXPECT_EQ(rec->At(1), "d|1");
  EXPECT_EQ(rec->At(2), "c|1");

  // Messages from another client, in both forms.
  WsConnPtr pub = Dial(ts.Url());
  ASSERT_FALSE(pub->WriteFrame(kTextMessage, R"({"__topic":"a","__msg":{"x":1}})"));
  ASSERT_FALSE(pub->WriteFrame(kTextMessage, R"({"__topic":"b","x":1})"));
  ASSERT_TRUE(WaitUntil([&] { return gotCount() == 2; }));
  {
    std::lock_guard lock(mu);
    // An object under "__msg" arrives as compact text, hence no "tree:" prefix; the second message
    // has no "__msg" and arrives as a tree.
    EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"a", R"({"x":1})"}));
    EXPECT_EQ(got[1].first, "b");
    ASSERT_EQ(got[1].second.rfind("tree:", 0), 0u);
    auto tree = wrapper::NewSVObjectFromString(got[1].second.substr(5));
    EXPECT_FALSE(tree.Exists("__topic")) << "the tree without __topic";
    EXPECT_EQ(tree.AsInt64("x", 0), 1);
    EXPECT_FALSE(tree.StringByPath("info.from-addr", "").empty()) << "request-attach 1 brings the sender";
  }

  // Frames without a topic that are no successful reply, and non-JSON.
  ASSERT_FALSE(pub->WriteFrame(kTextMessage, R"({"__topic":"raw","text":"{\"code\":1,\"channels\":\"a\"}"})"));
  ASSERT_TRUE(log.WaitFor("未指定TOPIC"));
  // The dump puts a space after every byte, also the last, which is why one stands before the
  // comma.
  EXPECT_EQ(log.Find("未指定TOPIC").msg, "非法的数据:7B 22 63 6F 64 65 22 3A 31 2C 22 63 68 61 6E 6E 65 6C 73 22 3A 22 61 22 "
                                      "7D , 未指定TOPIC");
  ASSERT_FALSE(pub->WriteFrame(kTextMessage, R"({"__topic":"raw","text":"oops"})"));
  ASSERT_TRUE(log.WaitFor("解析异常"));
  EXPECT_EQ(log.Find("解析异常").msg.rfind("非法的数据:6F 6F 70 73 , 解析异常:", 0), 0u);
  // Still the two messages from before: both bad frames were logged without reaching the hook.
  EXPECT_EQ(gotCount(), 2u);

  // After a reconnect the whole set goes in one sorted command.
  c->BreakConnect("test");
  ASSERT_TRUE(WaitUntil([&] { return rec->Count() == 4; }));
  EXPECT_EQ(rec->At(3), "a,b,c,d,raw|1");
  // The first connection and the one after BreakConnect.
  EXPECT_EQ(c->GetConnNum(), 2);

  // Publishing and unsubscribing while connected (once the service has
  // answered the subscription: commands and messages are handled apart).
  ASSERT_TRUE(log.WaitFor("订阅通过成功:a,b,c,d,raw"));
  ASSERT_FALSE(c->PublishMessage("a", rt::Any("mine")));
  // The client is subscribed to "a" itself, so its own message comes back as the third one.
  ASSERT_TRUE(WaitUntil([&] { return gotCount() == 3; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(got[2], (std::pair<std::string, std::string>{"a", "mine"}));
  }
  ASSERT_FALSE(c->UnsubScribleTopic("a"));
  // Searching for "a," is enough because none of the remaining topics b, c, d and raw ends in "a".
  EXPECT_EQ(c->GetSubscribleTopics().find("a,"), std::string::npos);

  loop.Join();
  EXPECT_TRUE(c->WaitFor());
  EXPECT_TRUE(c->GetTerminated());
}

TEST(WsHttpClt, AttachFlagMinusOneLeavesTheKeyOut) {
  auto rec = std::make_shared<Recording>();
  TopicService ts([rec](WsHttpService& s) {
    s.OnTransTopic = [rec](WsHttpService&, const WsSvrConnPtr&, const std::string& topic,
                           const wrapper::SuperValue& tree) -> rt::Any {
      if (topic == "/cmd") {
        std::lock_guard lock(rec->mu);
        // The whole command is kept as compact JSON, so the exact comparison below would reveal
        // any extra key.
        rec->cmds.push_back(tree.AsJSONBytes(true));
      }
      return rt::Any();
    };
  });
  auto c = NewWsHttpClt(ts.Url(), "");
  // Stored before the loop starts, since the command is built as soon as the connection is up.
  c->RequestAttachInfoFlag.store(-1);
  c->SubScribleTopic("z");
  Loop loop(c);
  ASSERT_TRUE(WaitUntil([&] { return rec->Count() == 1; }));
  EXPECT_EQ(rec->At(0), R"({"__topic":"/cmd","cmd":"subscribe","channels":"z"})");
}

}  // namespace
}  // namespace prjhttpws
