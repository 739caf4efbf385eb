#include "plg/plgbase/inner_ex.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "dedure/factory/factory.h"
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
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> l(mu);
    return log;
  }
  std::mutex mu;
  std::vector<std::string> log;
};

class KVsOnly : public rt::Object, public ISendKVs {
 public:
  rt::Error SendKVs(const std::string& topic, const rt::Args&) override {
    got.push_back("kvs:" + topic);
    return {};
  }
  std::vector<std::string> got;
};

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

std::string LoadTarget(const std::string& type) {
  RegisterTestTypes();
  std::string id = testutil::UniqueId("ix");
  auto pojo = utils::CheckGetObjPojoByGroup(PlugRegistry(), id);
  EXPECT_FALSE(pojo->CheckInnerObject(type, nullptr, nullptr));
  return id;
}

TEST(InnerExTest, ReloadConfIdentifierRules) {
  std::string b = LoadTarget("test.innerex.rec");
  auto ex = NewInnerEx();
  ex->ReloadConf(wrapper::NewSVFromBufCache("\"" + b + "\"", false).sv);
  EXPECT_EQ(ex->GetInnerPlugId(), b);
  EXPECT_TRUE(ex->ConfIsChanged());
  EXPECT_EQ(ex->CheckGetPlug(), FindPlugin(b));

  ex->ReloadConf(wrapper::NewSVFromBufCache("123", false).sv);
  EXPECT_EQ(ex->GetInnerPlugId(), "123");
  EXPECT_EQ(ex->CheckGetPlug(), nullptr);
  EXPECT_EQ(ex->StatusString(), "123(nil)");

  auto conf = wrapper::NewSVObjectFromString(R"({"id":")" + b + R"(","topic":"t","topic-prefix":"p/"})");
  ex->ReloadConf(conf);
  EXPECT_TRUE(ex->ConfIsChanged());
  ex->ReloadConf(conf);
  EXPECT_FALSE(ex->ConfIsChanged());
  ex->ReloadConf(wrapper::NewSVObjectFromString(R"({"id":""})"));
  EXPECT_EQ(ex->GetInnerPlugId(), b);
  EXPECT_EQ(ex->GetOutputTopic(), "t");
  ex->ReloadConf(wrapper::NewSVObjectFromString(R"({"topic":""})"));
  EXPECT_EQ(ex->GetOutputTopic(), "");
  ex->ReloadConf(wrapper::SuperValue());
  EXPECT_EQ(ex->GetInnerPlugId(), "");
}

TEST(InnerExTest, LookupThenCache) {
  RegisterTestTypes();
  std::string id = testutil::UniqueId("late");
  auto ex = NewInnerEx();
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
  EXPECT_EQ(ex->Subscribe("t", nullptr).Message(), "[]找不到对应的插件进行订阅");
  ex->ReloadConf(wrapper::NewSVObjectFromString(R"({"id":")" + b + R"(","topic-prefix":"p/"})"));
  EXPECT_FALSE(ex->Subscribe("t", nullptr));
  EXPECT_FALSE(ex->Subscribe("t", nullptr));  // already subscribed
  EXPECT_EQ(ex->String(), "InnerEx-p/t");
  EXPECT_EQ(ex->Sub("u", nullptr).Message(), "不支持ISub接口");
  EXPECT_EQ(ex->SubscribeEx("", rt::Any(), nullptr).err.Message(), "请指定订阅主题!");
  ex->ReloadConf(wrapper::NewSVObjectFromString(R"({"topic-prefix":""})"));
  EXPECT_EQ(ex->Subscribe("", nullptr).Message(), "没有设定订阅主题");
  // Sub removed "p/t" and kept "p/u" recorded although it could not subscribe.
  EXPECT_EQ(target->Log(), (std::vector<std::string>{"sub:p/t", "unsub:p/t", "unsub:p/u"}));
  ex->Release();
  EXPECT_EQ(ex->Subscribe("x", nullptr).Message(), "当前插件已经被释放");
}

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
  ex->SetPlug(kvs);
  ex->DispatchData("", rt::Any(), rt::Any(1), rt::Any());
  ex->OutputBufferTag("b", rt::Any());
  EXPECT_EQ(kvs->got, (std::vector<std::string>{"kvs:p/task", "kvs:task"}));
}

TEST(InnerExTest, MapAndRequestFailures) {
  auto ex = NewInnerEx();
  ex->SetInnerPlugId("nobody-here");
  EXPECT_EQ(ex->GetValue("k").err.Message(), "插件不存在");
  ex->SetPlug(std::make_shared<Bare>());
  EXPECT_EQ(ex->GetValue("k").err.Message(), "插件[nobody-here]不支持IPlgMap接口");
  auto reply = wrapper::NewSVObjectCache(false);
  ex->RequestSV(wrapper::SuperValue(), reply);
  EXPECT_EQ(reply.StringByName("msg", ""), "nobody-here 不支持ISVRequest, 无法进行调用RequestSV");
  ex->Release();
  EXPECT_EQ(ex->SetValue("k", rt::Any(1)).Message(), "插件已经释放!");
  ex->RequestSV(wrapper::SuperValue(), wrapper::SuperValue());  // no reply: nothing
}

}  // namespace
}  // namespace plgbase
