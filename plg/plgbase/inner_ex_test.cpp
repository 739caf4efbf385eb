/*
 * Drives InnerEx against small in-memory targets that record what reaches them, covering settings,
 * lookup, topics, publishing and the interval task. A target is either created through the factory
 * and stored in the plug registry under a unique id, so InnerEx must find it, or handed over
 * directly with SetPlug. The recorded logs are compared in order, which checks both the capability
 * chosen and the final topic. Where another thread is involved, the tests wait for a condition
 * with a time limit, so a missing event fails a test and does not hang it.
 */
#include "plg/plgbase/inner_ex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dedure/factory/factory.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/obj_pojo.h"
#include "goutils/utils/subscribe_center.h"
#include "plg/plgbase/plug_registry.h"
#include "plg/plgbase/plug_test_util.h"

namespace plgbase {
namespace {

// A target that records which capability each call reached.
class RecTarget : public rt::Object,
                  public IDispatchData,
                  public ISendKVs,
                  public utils::ISubscribe,
                  public utils::IUnSubscribe {
 public:
  rt::Error DispatchData(const std::string& topic, const rt::Any&, const rt::Any&,
                         const rt::Any&) override {
    Add("dispatch:" + topic);
    return {};
  }
  // Present so that the order matters: the tests expect no "kvs:" entry from this class, as
  // IDispatchData comes first in both orders.
  rt::Error SendKVs(const std::string& topic, const rt::Args&) override {
    Add("kvs:" + topic);
    return {};
  }
  void SubscribeChannel(const std::string& ch, const rt::Any&, utils::SubscribeCallBack) override {
    Add("sub:" + ch);
  }
  bool UnsubscribeChannel(const std::string& ch, const rt::Any&) override {
    Add("unsub:" + ch);
    return true;
  }
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> l(mu);
    log.push_back(s);
  }
  // Returns a copy made under the lock, so the caller can compare it while further calls may still
  // add entries.
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> l(mu);
    return log;
  }
  std::mutex mu;
  std::vector<std::string> log;
};

// Has ISendKVs as its sole capability, so both the dispatch and the output order must pass over
// the others to reach it.
class KVsOnly : public rt::Object, public ISendKVs {
 public:
  rt::Error SendKVs(const std::string& topic, const rt::Args&) override {
    got.push_back("kvs:" + topic);
    return {};
  }
  std::vector<std::string> got;
};

// Implements no capability, which leads calls into their "not supported" branches.
class Bare : public rt::Object {};

// Registers the test plug-in types once per process (each test may run alone).
void RegisterTestTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    factory::RegisterCreateFunc("test.innerex.rec", [](const rt::Args&) {
      return factory::CreateResult{std::make_shared<RecTarget>(), {}};
    });
    factory::RegisterCreateFunc("test.innerex.bare", [](const rt::Args&) {
      return factory::CreateResult{std::make_shared<Bare>(), {}};
    });
  });
}

// Creates an object of the given type in the plug registry and returns its id. The id is new on
// each call, so tests in one process do not find each other's targets.
std::string LoadTarget(const std::string& type) {
  RegisterTestTypes();
  std::string id = testutil::UniqueId("ix");
  auto pojo = utils::CheckGetObjPojoByGroup(PlugRegistry(), id);
  // CheckInnerObject returns an error that converts to true when set, so false means the object
  // was created.
  EXPECT_FALSE(pojo->CheckInnerObject(type, nullptr, nullptr));
  return id;
}

// Settings may be a bare value, taken as the id, or an object with named keys.
TEST(InnerExTest, ReloadConfIdentifierRules) {
  std::string b = LoadTarget("test.innerex.rec");
  auto ex = NewInnerEx();
  ex->ReloadConf(wrapper::NewSVFromBufCache("\"" + b + "\"", false).sv);
  EXPECT_EQ(ex->GetInnerPlugId(), b);
  EXPECT_TRUE(ex->ConfIsChanged());
  EXPECT_EQ(ex->CheckGetPlug(), FindPlugin(b));

  // A bare number becomes the id in text form. No such plug-in exists, so the lookup gives null
  // and the status shows "(nil)".
  ex->ReloadConf(wrapper::NewSVFromBufCache("123", false).sv);
  EXPECT_EQ(ex->GetInnerPlugId(), "123");
  EXPECT_EQ(ex->CheckGetPlug(), nullptr);
  EXPECT_EQ(ex->StatusString(), "123(nil)");

  auto conf = wrapper::NewSVObjectFromString(R"({"id":")" + b + R"(","topic":"t","topic-prefix":"p/"})");
  ex->ReloadConf(conf);
  // The first reload differs from the stored settings and counts as a change; repeating the same
  // object does not.
  EXPECT_TRUE(ex->ConfIsChanged());
  ex->ReloadConf(conf);
  EXPECT_FALSE(ex->ConfIsChanged());
  // An empty id is ignored and the old one stays. The missing topic key leaves "t" in place too,
  // whereas an explicit empty topic, tried next, does clear it.
  ex->ReloadConf(wrapper::NewSVObjectFromString(R"({"id":""})"));
  EXPECT_EQ(ex->GetInnerPlugId(), b);
  EXPECT_EQ(ex->GetOutputTopic(), "t");
  ex->ReloadConf(wrapper::NewSVObjectFromString(R"({"topic":""})"));
  EXPECT_EQ(ex->GetOutputTopic(), "");
  // An empty handle, unlike an object without an id, resets the id.
  ex->ReloadConf(wrapper::SuperValue());
  EXPECT_EQ(ex->GetInnerPlugId(), "");
}

TEST(InnerExTest, LookupThenCache) {
  RegisterTestTypes();
  std::string id = testutil::UniqueId("late");
  auto ex = NewInnerEx();
  // The id is set before any such plug-in exists. The failed lookup must not be remembered, or the
  // later CheckGetPlug could not find the object.
  ex->SetInnerPlugId(id);
  EXPECT_FALSE(ex->IsValid());  // not loaded yet: nothing cached
  auto pojo = utils::CheckGetObjPojoByGroup(PlugRegistry(), id);
  ASSERT_FALSE(pojo->CheckInnerObject("test.innerex.bare", nullptr, nullptr));
  rt::ObjectPtr first = ex->CheckGetPlug();
  ASSERT_TRUE(first);
  // A replaced plug-in is not noticed: the cached object stays.
  ASSERT_FALSE(pojo->CheckInnerObject("test.innerex.rec", nullptr, nullptr));
  EXPECT_EQ(ex->CheckGetPlug(), first);
}

TEST(InnerExTest, SubscribeWithPrefixAndErrors) {
  std::string b = LoadTarget("test.innerex.rec");
  auto target = std::dynamic_pointer_cast<RecTarget>(FindPlugin(b));
  auto ex = NewInnerEx();
  // No id is set yet, hence the empty brackets in the message.
  EXPECT_EQ(ex->Subscribe("t", nullptr).Message(), "[]找不到对应的插件进行订阅");
  ex->ReloadConf(wrapper::NewSVObjectFromString(R"({"id":")" + b + R"(","topic-prefix":"p/"})"));
  EXPECT_FALSE(ex->Subscribe("t", nullptr));
  // Reports success without reaching the target again, which is why the log below holds "sub:p/t"
  // only once.
  EXPECT_FALSE(ex->Subscribe("t", nullptr));  // already subscribed
  EXPECT_EQ(ex->String(), "InnerEx-p/t");
  // RecTarget has no ISub, so this fails, but the earlier subscription is removed first.
  EXPECT_EQ(ex->Sub("u", nullptr).Message(), "不支持ISub接口");
  EXPECT_EQ(ex->SubscribeEx("", rt::Any(), nullptr).err.Message(), "请指定订阅主题!");
  // The prefix has to be cleared as well, since with "p/" in place an empty topic would still give
  // a name that is not empty.
  ex->ReloadConf(wrapper::NewSVObjectFromString(R"({"topic-prefix":""})"));
  EXPECT_EQ(ex->Subscribe("", nullptr).Message(), "没有设定订阅主题");
  // Sub removed "p/t" and kept "p/u" recorded although it could not subscribe.
  EXPECT_EQ(target->Log(), (std::vector<std::string>{"sub:p/t", "unsub:p/t", "unsub:p/u"}));
  ex->Release();
  EXPECT_EQ(ex->Subscribe("x", nullptr).Message(), "当前插件已经被释放");
}

// Covers topic building together with the choice of capability. An empty topic becomes "p/task"
// and "g" becomes "p/g", while the OutputBuffer calls use the plain task topic "task".
TEST(InnerExTest, DispatchAndOutputOrders) {
  auto rec = std::make_shared<RecTarget>();
  auto kvs = std::make_shared<KVsOnly>();
  auto ex = NewInnerEx();
  ex->ReloadConf(wrapper::NewSVObjectFromString(R"({"topic":"task","topic-prefix":"p/"})"));
  ex->SetPlug(rec);
  ex->DispatchData("", rt::Any(), rt::Any(1), rt::Any());
  ex->DispatchData("g", rt::Any(), rt::Any(1), rt::Any());
  ex->OutputBufferEx("b", rt::Any(), rt::Any());
  ex->SendTopicBuffer("s", "b");
  EXPECT_EQ(rec->Log(), (std::vector<std::string>{"dispatch:p/task", "dispatch:p/g",
                                                  "dispatch:task", "dispatch:p/s"}));
  // The new target takes effect at once, and the same calls now arrive through ISendKVs.
  ex->SetPlug(kvs);
  ex->DispatchData("", rt::Any(), rt::Any(1), rt::Any());
  ex->OutputBufferTag("b", rt::Any());
  EXPECT_EQ(kvs->got, (std::vector<std::string>{"kvs:p/task", "kvs:task"}));
}

TEST(InnerExTest, MapAndRequestFailures) {
  auto ex = NewInnerEx();
  ex->SetInnerPlugId("nobody-here");
  EXPECT_EQ(ex->GetValue("k").err.Message(), "插件不存在");
  // SetPlug supplies a target but leaves the id alone, so the messages below still name
  // "nobody-here".
  ex->SetPlug(std::make_shared<Bare>());
  EXPECT_EQ(ex->GetValue("k").err.Message(), "插件[nobody-here]不支持IPlgMap接口");
  auto reply = wrapper::NewSVObjectCache(false);
  ex->RequestSV(wrapper::SuperValue(), reply);
  EXPECT_EQ(reply.StringByName("msg", ""), "nobody-here 不支持ISVRequest, 无法进行调用RequestSV");
  ex->Release();
  EXPECT_EQ(ex->SetValue("k", rt::Any(1)).Message(), "插件已经释放!");
  ex->RequestSV(wrapper::SuperValue(), wrapper::SuperValue());  // no reply: nothing
}


// A publish target: records each Pub and, while its gate is shut, waits for
// it (at most a few seconds) so a test can tell whether the publisher waited.
class PubTarget : public rt::Object, public subpub::IPub {
 public:
  // Waiting on the condition variable gives up the mutex, so a test can read got while a publisher
  // is held here. After five seconds the call goes on regardless of the gate. An entry reads
  // topic|limit|first argument.
  int Pub(const std::string& topic, int limit, const rt::Args& args) override {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::seconds(5), [&] { return open; });
    got.push_back(rt::Sprintf("%s|%d|%s", topic, limit, args.empty() ? "" : args[0].AsText()));
    // WaitFor sleeps on the same condition variable as the gate, so each new entry has to wake it.
    cv.notify_all();
    return 1;
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
  // May return fewer than n entries when time runs out, so callers check the size before indexing.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::seconds(5), [&] { return got.size() >= n; });
    return got;
  }
  std::mutex mu;
  std::condition_variable cv;
  // Starts open so that direct publishing, which runs on the test's own thread, is not held up.
  bool open = true;
  std::vector<std::string> got;
};

// A dispatch target that keeps the last data it received.
class KeepTarget : public rt::Object, public IDispatchData {
 public:
  rt::Error DispatchData(const std::string& topic, const rt::Any&, const rt::Any& data,
                         const rt::Any&) override {
    last_topic = topic;
    last = wrapper::SuperValue::FromAny(data);
    return {};
  }
  std::string last_topic;
  wrapper::SuperValue last;
};

// The Chinese character shows that the JSON text keeps UTF-8 as it is and does not escape it.
auto FillAB = [](const wrapper::SuperValue& v) {
  v.SetKeyInt("a", 1);
  v.SetKeyString("b", "中");
};

TEST(InnerExTest, PubJSONDirectOrQueued) {
  auto target = std::make_shared<PubTarget>();
  auto ex = NewInnerEx();
  ex->SetPlug(target);
  EXPECT_FALSE(ex->PublishesQueued());
  EXPECT_FALSE(ex->PubJSON("t/x", FillAB));
  // Direct: the target's Pub with limit 0, topic unchanged, compact UTF-8 JSON.
  EXPECT_EQ(target->WaitFor(1), (std::vector<std::string>{R"(t/x|0|{"a":1,"b":"中"})"}));

  std::string que = testutil::UniqueId("ix-que");
  // The settings carry no id, so the target given through SetPlug stays in use.
  ex->ReloadConf(wrapper::NewSVObjectFromString(R"({"pubque":")" + que + R"("})"));
  ASSERT_TRUE(ex->PublishesQueued());
  {
    std::lock_guard<std::mutex> l(target->mu);
    target->open = false;
  }
  // Queued: PubJSON returns while the target's Pub is still held at the
  // gate (a direct call would have waited there).
  EXPECT_FALSE(ex->PubJSON("t/y", FillAB));
  {
    std::lock_guard<std::mutex> l(target->mu);
    // Still one entry, whether the job is waiting at the gate or has not begun. A direct call
    // would have sat out the five seconds and added a second entry before PubJSON returned.
    EXPECT_EQ(target->got.size(), 1u);
  }
  target->Open();
  std::vector<std::string> got = target->WaitFor(2);
  // Stops the test here if the job never arrived, as got[1] would otherwise read past the end.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], R"(t/y|0|{"a":1,"b":"中"})");

  // Without "pubque" publishing is direct again.
  ex->ReloadConf(wrapper::NewSVObjectFromString(R"({"x":1})"));
  EXPECT_FALSE(ex->PublishesQueued());
  EXPECT_EQ(ex->innerPubBufQueue("t", {rt::Any("x")}), 0);
  ex->Release();
  EXPECT_EQ(ex->PubJSON("t/z", FillAB).Message(), "EOF");
}

TEST(InnerExTest, SendTopicFieldsAndTopicPlaceholders) {
  std::string var = testutil::UniqueId("ixvar");
  utils::RegisterFactoryVar(var, "vv");
  auto target = std::make_shared<KeepTarget>();
  auto ex = NewInnerEx();
  ex->SetPlug(target);
  ex->ReloadConf(wrapper::NewSVObjectFromString(
      R"({"topic":"out/$$)" + var + R"($$/x","topic-prefix":"p/$$)" + var + R"($$/","jsonfields":"b;d"})"));
  // "topic" has its placeholders filled; "topic-prefix" is taken unchanged.
  EXPECT_EQ(ex->GetOutputTopic(), "out/vv/x");
  // Fills five keys so that the "b;d" list has something to leave out.
  auto five = [](const wrapper::SuperValue& v) {
    for (const char* k : {"a", "b", "c", "d", "e"}) v.SetKeyString(k, k);
  };
  // SendTopic adds no prefix, SendTopicEx does, and SendTaskTopic uses the configured topic
  // without it; last_topic shows each in turn.
  ex->SendTopic("st", five);
  EXPECT_EQ(target->last_topic, "st");
  ASSERT_TRUE(target->last);
  EXPECT_EQ(target->last.AsJSONBytesEx(false, false), R"({"b":"b","d":"d"})");
  ex->SendTopicEx("st", five);
  EXPECT_EQ(target->last_topic, "p/$$" + var + "$$/st");
  ex->SendTaskTopic(five);
  EXPECT_EQ(target->last_topic, "out/vv/x");

  // An empty field list sends the whole filled tree.
  ex->ReloadConf(wrapper::NewSVObjectFromString(R"({"jsonfields":""})"));
  ex->SendTopic("st", five);
  EXPECT_EQ(target->last.AsJSONBytesEx(false, false),
            R"({"a":"a","b":"b","c":"c","d":"d","e":"e"})");
}

// Counts the callbacks of an interval task.
struct TaskCounts {
  // Atomic because the callbacks may run on another thread than the one reading the counts. The
  // callbacks hold a plain pointer to this object, so it must outlive the task that uses them.
  std::atomic<int> start{0}, stop{0}, tick{0};
  TaskCallback Tick() { return [this] { ++tick; }; }
  TaskCallback Start() { return [this] { ++start; }; }
  TaskCallback Stop() { return [this] { ++stop; }; }
};

// Polls up to 500 times at 10 ms, about five seconds, then tests once more so that a change during
// the last sleep still counts.
bool WaitUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// No tick arrives within the next interval and a bit.
void ExpectNoMoreTicks(const TaskCounts& c) {
  int ticks = c.tick.load();
  // 1300 ms is longer than the one-second interval used by the test, so a task still running would
  // have ticked by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(c.tick.load(), ticks);
}

// Follows the counters through each kind of change: unchanged, off to on, on to off, on again, and
// released.
TEST(InnerExTest, IntervalTaskRule) {
  TaskCounts c;
  auto ex = NewInnerEx();
  // The time wheel takes fixed intervals of one second or more: 10 units of
  // 100 ms.
  ex->ConfigIntervalUnit(100 * rt::kMillisecond);
  auto conf = [](int n) {
    return wrapper::NewSVObjectFromString(R"({"interval":)" + std::to_string(n) + "}");
  };
  auto reload = [&](int n) { ex->ReloadTaskConf(conf(n), c.Tick(), c.Start(), c.Stop()); };

  reload(0);  // 0 → 0: nothing
  EXPECT_EQ(c.start + c.stop, 0);
  reload(10);  // 0 → 10: start, then ticks
  EXPECT_EQ(c.start, 1);
  ASSERT_TRUE(WaitUntil([&] { return c.tick >= 1; }));
  reload(10);  // 10 → 10: nothing
  EXPECT_EQ(c.start, 1);
  EXPECT_EQ(c.stop, 0);

  reload(0);  // 10 → 0: stop at once, and again when the old task ends
  // Only a lower bound, since the old task may already have ended and added its own stop by the
  // time this is read.
  EXPECT_GE(c.stop, 1);
  ASSERT_TRUE(WaitUntil([&] { return c.stop == 2; }));
  // Read after the old task's stop was counted, so it is a steady base for the checks that follow.
  int ticks = c.tick.load();
  ExpectNoMoreTicks(c);

  reload(10);  // 0 → 10: start again, ticks resume
  EXPECT_EQ(c.start, 2);
  ASSERT_TRUE(WaitUntil([&] { return c.tick >= ticks + 1; }));

  ex->Release();  // the task stops at its next tick
  // The third stop comes from the ending task itself. Waiting for it also ensures the task is done
  // with c before c goes out of scope.
  ASSERT_TRUE(WaitUntil([&] { return c.stop == 3; }));
  ExpectNoMoreTicks(c);
  EXPECT_EQ(c.start, 2);
}

}  // namespace
}  // namespace plgbase
