#include "plg/plgbase/inner_output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dedure/factory/factory.h"
#include "goutils/utils/obj_pojo.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgbase/plug_registry.h"
#include "plg/plgbase/plug_test_util.h"

namespace plgbase {
namespace {

struct Got {
  std::string way;  // "dispatch" or "kvs"
  std::string topic;
  rt::Any sender;
  rt::Any data;
  rt::Any tag;
};

// A target that keeps what each capability received.
class Rec : public rt::Object, public IDispatchData, public ISendKVs {
 public:
  rt::Error DispatchData(const std::string& topic, const rt::Any& sender, const rt::Any& data,
                         const rt::Any& tag) override {
    Add({"dispatch", topic, sender, data, tag});
    return {};
  }
  rt::Error SendKVs(const std::string& topic, const rt::Args& args) override {
    Add({"kvs", topic, rt::Any(), args.empty() ? rt::Any() : args[0], rt::Any()});
    return {};
  }
  void Add(Got g) {
    std::lock_guard<std::mutex> l(mu);
    got.push_back(std::move(g));
  }
  std::vector<Got> Got_() {
    std::lock_guard<std::mutex> l(mu);
    return got;
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(mu);
    return got.size();
  }
  std::mutex mu;
  std::vector<Got> got;
};

class DispatchOnly : public rt::Object, public IDispatchData {
 public:
  rt::Error DispatchData(const std::string& topic, const rt::Any&, const rt::Any&,
                         const rt::Any&) override {
    topics.push_back(topic);
    return {};
  }
  std::vector<std::string> topics;
};

// A Rec loaded in the instance registry under a fresh identifier.
std::pair<std::string, std::shared_ptr<Rec>> LoadRec() {
  static std::once_flag once;
  std::call_once(once, [] {
    factory::RegisterCreateFunc("test.innerout.rec", [](const rt::Args&) {
      return factory::CreateResult{std::make_shared<Rec>(), {}};
    });
  });
  std::string id = testutil::UniqueId("io");
  auto pojo = utils::CheckGetObjPojoByGroup(PlugRegistry(), id);
  EXPECT_FALSE(pojo->CheckInnerObject("test.innerout.rec", nullptr, nullptr));
  return {id, std::dynamic_pointer_cast<Rec>(FindPlugin(id))};
}

wrapper::SuperValue Conf(const std::string& json) { return wrapper::NewSVFromBufCache(json, false).sv; }

// Waits (bounded) until pred holds.
template <class P>
bool WaitFor(P pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Counts the callbacks of the interval task.
struct Calls {
  std::atomic<int> start{0}, tick{0}, stop{0};
};

TEST(InnerOutputTest, ConfigurationAndDefaultTag) {
  auto [id, rec] = LoadRec();
  ASSERT_TRUE(rec);
  auto out = NewInnerOutput();
  out->ReloadConf(Conf(rt::Sprintf(R"({"id":"%s","topic":"s"})", id)), {}, {}, {});
  EXPECT_EQ(out->checkGetPlug(), rec);
  EXPECT_EQ(out->OutputTopic(), "s");

  // No "tag" configured: an empty text, not none.
  out->OutputData("", rt::Any(1), rt::Any("snd"), rt::Any());
  // An empty "topic"/"tag" keeps the current value; a given tag wins.
  out->ReloadConf(Conf(R"({"topic":"","tag":"x"})"), {}, {}, {});
  out->OutputData("", rt::Any(2), rt::Any(), rt::Any());
  out->OutputData("t2", rt::Any(3), rt::Any(), rt::Any("own"));
  auto g = rec->Got_();
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0].topic, "s");
  ASSERT_TRUE(g[0].tag.IsText());
  EXPECT_EQ(g[0].tag.AsText(), "");
  EXPECT_EQ(g[0].sender.AsText(), "snd");
  EXPECT_EQ(g[1].topic, "s");
  EXPECT_EQ(g[1].tag.AsText(), "x");
  EXPECT_EQ(g[2].topic, "t2");
  EXPECT_EQ(g[2].tag.AsText(), "own");

  // An "id" that names no plug-in forgets the cached target.
  out->ReloadConf(Conf(R"({"id":"io-none"})"), {}, {}, {});
  EXPECT_EQ(out->checkGetPlug(), nullptr);
  out->SendStatus("dropped");
  EXPECT_EQ(rec->Count(), 3u);
}

TEST(InnerOutputTest, CapabilityOrderPerOperation) {
  auto out = NewInnerOutput();
  auto d = std::make_shared<DispatchOnly>();
  out->SetPlug(d);
  out->ReloadConf(Conf(R"({"topic":"s"})"), {}, {}, {});
  out->OutputBuffer(rt::Bytes{'a'});
  out->SendStatus("st");
  out->OutputData("", rt::Any(1), rt::Any(), rt::Any());
  out->SendJsonFunc("j", [](const wrapper::SuperValue&) { return true; });
  out->OutputBufferTag(rt::Bytes{'b'}, rt::Any());          // IDispatchData not tested
  out->OutputBufferEx(rt::Bytes{'c'}, rt::Any(), rt::Any());  // nor here
  EXPECT_EQ(d->topics, (std::vector<std::string>{"s", "s", "s", "j"}));

  // Dispatch comes before SendKVs; without dispatch, SendKVs gets [data].
  auto rec = std::make_shared<Rec>();
  out->SetPlug(rec);
  out->SendStatus("st");
  out->OutputBufferTag(rt::Bytes{'b'}, rt::Any("tg"));
  auto g = rec->Got_();
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].way, "dispatch");
  EXPECT_EQ(g[0].data.AsText(), "st");
  EXPECT_EQ(g[0].sender.AsObject(), out);  // the output itself is the sender
  EXPECT_EQ(g[1].way, "kvs");
  out->Release();  // the target keeps the output as sender: break the cycle
}

TEST(InnerOutputTest, ReportTemplateAndFill) {
  auto rec = std::make_shared<Rec>();
  auto owner = std::make_shared<PlgBase>("own-1");
  auto out = NewInnerOutput();
  out->SetPlug(rec);
  out->ConfigOwnerPlug(owner);
  out->ReloadConf(Conf(R"({"topic":"s","templ":"{\"id\":\"$plugid$\",\"t\":\"$now$\"}"})"), {}, {}, {});
  out->SendStatusFunc([](const wrapper::SuperValue& sv) { sv.SetKeyValues("online", 1); });
  // A fill that answers false sends nothing.
  out->SendStatusFuncEx([](const wrapper::SuperValue&) { return false; });
  auto g = rec->Got_();
  ASSERT_EQ(g.size(), 1u);
  auto sv = wrapper::SuperValue::FromAny(g[0].data);
  EXPECT_EQ(sv.StringByPath("id", ""), "own-1");
  std::string now = sv.StringByPath("t", "");
  EXPECT_FALSE(now.empty());
  EXPECT_EQ(now.find('$'), std::string::npos);
  EXPECT_EQ(sv.Int64ByPath("online", 0), 1);
  out->Release();  // the target keeps the output as sender: break the cycle

  // Without an owner "$plugid$" is empty; a template that is not JSON gives
  // an empty object.
  auto bare = NewInnerOutput();
  bare->ReloadConf(Conf(R"({"templ":"$plugid$-x"})"), {}, {}, {});
  EXPECT_EQ(bare->GetTempl(), "-x");
  EXPECT_EQ(CompactJSON(bare->createReportJSON()), "{}");
}

// The time wheel takes fixed intervals of one second or more: intervals of
// 10 units of 100 ms tick every second.
constexpr rt::Duration kUnit = 100 * rt::kMillisecond;

TEST(InnerOutputTest, IntervalRule) {
  auto out = NewInnerOutput();
  out->ConfigIntervalUnit(kUnit);
  Calls c;
  auto reload = [&](int n) {
    out->ReloadConf(Conf(rt::Sprintf(R"({"interval":%d})", n)), [&c] { ++c.tick; },
                    [&c] { ++c.start; }, [&c] { ++c.stop; });
  };
  reload(0);  // unchanged 0: nothing
  EXPECT_EQ(c.start.load(), 0);
  reload(10);  // 0 -> 10: start, then ticks
  EXPECT_EQ(c.start.load(), 1);
  ASSERT_TRUE(WaitFor([&] { return c.tick.load() >= 1; }));
  reload(10);  // 10 -> 10: nothing
  EXPECT_EQ(c.start.load(), 1);
  EXPECT_EQ(c.stop.load(), 0);
  reload(0);  // 10 -> 0: stop at once, and again when the old task ends
  EXPECT_GE(c.stop.load(), 1);
  ASSERT_TRUE(WaitFor([&] { return c.stop.load() == 2; }));
  int ticks = c.tick.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // a whole period
  EXPECT_EQ(c.tick.load(), ticks);
  EXPECT_EQ(c.start.load(), 1);
  EXPECT_NE(out->CheckDNA(), 0u);  // drawn for the task's name
}

TEST(InnerOutputTest, ReleaseEndsReports) {
  auto [id, rec] = LoadRec();
  ASSERT_TRUE(rec);
  auto out = NewInnerOutput();
  out->ConfigIntervalUnit(kUnit);
  Calls c;
  std::weak_ptr<InnerOutput> w = out;
  out->ReloadConf(Conf(rt::Sprintf(R"({"id":"%s","topic":"s","interval":10})", id)),
                  [w, &c] {
                    ++c.tick;
                    if (auto o = w.lock()) o->SendStatusFunc([](const wrapper::SuperValue&) {});
                  },
                  {}, [&c] { ++c.stop; });
  ASSERT_TRUE(WaitFor([&] { return rec->Count() >= 1; }));
  out->Release();
  out->Release();  // runs again without harm
  EXPECT_EQ(out->ReleaseFlag(), 1);
  ASSERT_TRUE(WaitFor([&] { return c.stop.load() == 1; }));
  size_t n = rec->Count();
  out->SendStatus("late");  // a released output delivers nothing
  out->OutputData("", rt::Any(1), rt::Any(), rt::Any());
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // a whole period
  EXPECT_EQ(rec->Count(), n);
  EXPECT_EQ(c.stop.load(), 1);
  // A reload does not clear the release flag.
  out->ReloadConf(Conf(R"({"topic":"s2"})"), {}, {}, {});
  EXPECT_EQ(out->ReleaseFlag(), 1);
}

}  // namespace
}  // namespace plgbase
