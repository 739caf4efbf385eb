#include "plg/plgbase/request_plg.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "goutils/utils/executor_test_util.h"
#include "goutils/utils/subscribe_center.h"
#include "plg/plgbase/host_plug_types.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/plug_registry.h"
#include "plg/plgbase/plug_test_util.h"

namespace plgbase {
namespace {

using testutil::UniqueId;

constexpr char kBusType[] = "test.req.bus";
constexpr char kImplType[] = "test.req.impl";
constexpr char kEchoType[] = "test.req.echo";

// The path between the two request plug-ins: data dispatched to it reaches
// the subscribers of its centre under the topic.
class BusPlug : public PlgBase, public IDispatchData, public IGetSubscriber, public utils::ICloser {
 public:
  explicit BusPlug(std::string id) : PlgBase(std::move(id)) { centre_->ConfigDispMode(1); }
  rt::Error DispatchData(const std::string& topic, const rt::Any& sender, const rt::Any& data,
                         const rt::Any& tag) override {
    centre_->DispatchData(topic, sender, data, tag);
    return {};
  }
  rt::ObjectPtr GetSubscriber() override { return centre_; }
  rt::Error Close() override { return PlgBase::Close(); }
  const std::shared_ptr<utils::SubscribeCenter> centre_ = utils::NewSubscribeCenter();
};

// The implementation behind the path: {"q": x} answers {"echo": x, "tagged":
// whether it saw "__request_uuid"}; {"fail": 1} an error; {"raw": 1} a text
// that is no JSON.
class ImplPlug : public PlgBase, public utils::IRequestIntf, public utils::ICloser {
 public:
  using PlgBase::PlgBase;
  rt::Any DoRequest(const rt::Args& args) override {
    wrapper::SuperValue req = wrapper::SuperValue::FromAny(args.at(0));
    if (req.AsInt64("fail", 0) == 1) return rt::Any(rt::Error::New("impl failed"));
    if (req.AsInt64("raw", 0) == 1) return rt::Any("not json {");
    wrapper::SuperValue reply = wrapper::NewSVObjectCache(false);
    reply.SetKeyString("echo", req.StringByName("q", ""));
    reply.SetKeyBool("tagged", req.Exists(kRequestUUIDKey));
    return reply.AsAny();
  }
  rt::Error Close() override { return PlgBase::Close(); }
};

// A request target that answers at once, on the dispatching thread, through
// the bus named by its identifier's suffix.
class EchoPlug : public PlgBase, public IDispatchData, public utils::ICloser {
 public:
  using PlgBase::PlgBase;
  rt::Error DispatchData(const std::string&, const rt::Any& sender, const rt::Any& data,
                         const rt::Any&) override {
    wrapper::SuperValue req = wrapper::SuperValue::FromAny(data);
    wrapper::SuperValue reply = wrapper::NewSVObjectCache(false);
    reply.SetKeyString(kRequestUUIDKey, req.StringByName(kRequestUUIDKey, ""));
    reply.SetKeyString("at", "once");
    auto bus =
        std::dynamic_pointer_cast<BusPlug>(FindPlugin(PlugId().substr(PlugId().find('@') + 1)));
    return bus->DispatchData("resp", sender, reply.AsAny(), rt::Any());
  }
  rt::Error Close() override { return PlgBase::Close(); }
};

template <class T>
factory::CreateResult Make(const rt::Args& args) {
  return {std::make_shared<T>(args.at(0).AsText()), {}};
}

class RequestPlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterHostPlugTypes();
    static std::once_flag once;
    std::call_once(once, [] {
      factory::RegisterCreateFunc(kBusType, Make<BusPlug>);
      factory::RegisterCreateFunc(kImplType, Make<ImplPlug>);
      factory::RegisterCreateFunc(kEchoType, Make<EchoPlug>);
    });
  }
  void TearDown() override {
    for (const auto& id : loaded_) PlgLoadCloseConfEx(id, 0);
  }

  rt::ObjectPtr Load(const std::string& id, const std::string& type, const std::string& conf) {
    auto r = PlgCheckReloadFromJSONStr(R"({"id":")" + id + R"(","type":")" + type + R"(","conf":)" +
                                       conf + "}");
    EXPECT_FALSE(r.err) << r.err.Message();
    loaded_.push_back(id);
    return r.obj;
  }
  std::string Ref(const std::string& topic) const {
    return R"({"id":")" + bus_ + R"(","topic":")" + topic + R"("})";
  }
  // The bus, the serving side (with `impl` as "impl-plg" when not empty) and
  // the calling side; answers the calling side.
  std::shared_ptr<RequestImplExPlg> Pair(const std::string& impl) {
    Load(bus_, kBusType, "{}");
    Load(impl_, kImplType, "{}");
    Load(from_, "plg.request.from.ex",
         R"({"req-plg":)" + Ref("req") + R"(,"resp-plg":)" + Ref("resp") +
             (impl.empty() ? "" : R"(,"impl-plg":")" + impl + R"(")") + "}");
    return std::dynamic_pointer_cast<RequestImplExPlg>(
        Load(caller_, "plg.request.impl.ex",
             R"({"req-plg":)" + Ref("req") + R"(,"resp-plg":)" + Ref("resp") + "}"));
  }

  const std::string bus_ = UniqueId("bus"), impl_ = UniqueId("impl"), from_ = UniqueId("from"),
                    caller_ = UniqueId("caller");
  std::vector<std::string> loaded_;
};

wrapper::SuperValue Tree(const std::string& json) { return wrapper::NewSVObjectFromString(json); }

std::string JsonOf(const rt::Any& v) {
  wrapper::SuperValue sv = wrapper::SuperValue::FromAny(v);
  return sv ? sv.AsJSONString(true) : "<not a tree: " + rt::Sprintf("%v", v) + ">";
}

// Requests cross the bus and come back; the serving side gets the request
// without its tag, the caller the reply without it, and the caller's own
// tree is left as it was. Several callers at once each get their own reply.
TEST_F(RequestPlgTest, RoundTrips) {
  auto caller = Pair(impl_);
  ASSERT_TRUE(caller);
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::string> failures;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string q = std::to_string(t) + "-" + std::to_string(i);
        wrapper::SuperValue req = Tree(R"({"q":")" + q + R"("})");
        std::string got = JsonOf(caller->DoRequest({req.AsAny(), 30}));
        std::string want = R"({"echo":")" + q + R"(","tagged":false})";
        std::string mine = req.AsJSONString(true);
        if (got != want || mine != R"({"q":")" + q + R"("})") {
          std::lock_guard<std::mutex> lock(mu);
          failures.push_back(got + " / " + mine);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(failures.empty()) << failures.front();

  // Errors of the implementation come back as "__resp_raw_err".
  EXPECT_EQ(JsonOf(caller->DoRequest({Tree(R"({"fail":1})").AsAny(), 30})),
            R"({"__resp_raw_err":"impl failed"})");

  // A result that is no tree is a warning of the serving side; the request
  // is still served after its caller has given up.
  EXPECT_EQ(caller->DoRequest({Tree(R"({"raw":1})").AsAny(), 0}).AsError().Message(),
            "等待响应超时");
  auto from = std::dynamic_pointer_cast<RequestFromExPlg>(FindPlugin(from_));
  ASSERT_TRUE(from);
  auto warned = [&] {
    bool found = false;
    from->MsgList()->Range([&](const rt::Args& e) {
      found = found || e.at(0).AsText().ends_with("]:接收到非法的数据:not json {");
      return true;
    });
    return found;
  };
  EXPECT_TRUE(utils::testutil::WaitUntil(warned));
}

// A serving side without its implementation plug-in answers every request
// with the error reply "内置插件不存在".
TEST_F(RequestPlgTest, MissingImplementation) {
  auto caller = Pair("");
  wrapper::SuperValue reply =
      wrapper::SuperValue::FromAny(caller->DoRequest({Tree(R"({"q":"x"})").AsAny(), 30}));
  EXPECT_EQ(reply.Length(), 1);
  EXPECT_EQ(reply.StringByName(kRespRawErrKey, ""), "内置插件不存在");
}

TEST_F(RequestPlgTest, TimeoutsAndBadArguments) {
  auto caller = std::dynamic_pointer_cast<RequestImplExPlg>(
      Load(caller_, "plg.request.impl.ex",
           R"({"req-plg":"no-such-plug","resp-plg":)" + Ref("resp") + "}"));
  ASSERT_TRUE(caller);
  caller->ConfigDefaultWait(10 * rt::kMillisecond);
  // No time-out given: the default wait; a missing target is only a time-out.
  EXPECT_EQ(caller->DoRequest({Tree("{}").AsAny()}).AsError().Message(), "等待响应超时");
  EXPECT_EQ(caller->DoRequest({Tree("{}").AsAny(), -5}).AsError().Message(), "等待响应超时");
  for (const rt::Args& a : {rt::Args{}, rt::Args{"{}"}, rt::Args{5}}) {
    EXPECT_EQ(caller->DoRequest(a).AsError().Message(), "非法的参数") << rt::Any(a);
  }
  // Never configured: no target yet.
  auto [obj, err] = factory::CreateInstance("plg.request.impl.ex", {UniqueId("fresh")});
  auto fresh = std::dynamic_pointer_cast<RequestImplExPlg>(obj);
  ASSERT_TRUE(fresh);
  fresh->ConfigDefaultWait(rt::Duration::zero());
  EXPECT_EQ(fresh->DoRequest({Tree("{}").AsAny()}).AsError().Message(), "等待响应超时");
}

// A reply that has completed the session by the time the wait would give up
// is answered, not the time-out.
TEST_F(RequestPlgTest, ReplyBeforeTimeoutWins) {
  Load(bus_, kBusType, "{}");
  const std::string echo = UniqueId("echo") + "@" + bus_;
  Load(echo, kEchoType, "{}");
  auto caller = std::dynamic_pointer_cast<RequestImplExPlg>(
      Load(caller_, "plg.request.impl.ex",
           R"({"req-plg":")" + echo + R"(","resp-plg":)" + Ref("resp") + "}"));
  EXPECT_EQ(JsonOf(caller->DoRequest({Tree("{}").AsAny(), 0})), R"({"at":"once"})");
}

// Replies that are no JSON or carry no identifier are warnings only.
TEST_F(RequestPlgTest, IllegalRepliesAreWarnings) {
  auto caller = Pair(impl_);
  auto bus = std::dynamic_pointer_cast<BusPlug>(FindPlugin(bus_));
  bus->DispatchData("resp", rt::Any(), Tree(R"({"x":1})").AsAny(), rt::Any());
  bus->DispatchData("resp", rt::Any(), rt::Any("not json"), rt::Any());
  bus->DispatchData("resp", rt::Any(), rt::Any(), rt::Any());  // nothing: no warning
  std::vector<std::string> msgs;
  caller->MsgList()->Range([&](const rt::Args& e) {
    const std::string& s = e.at(0).AsText();
    msgs.push_back(s.substr(s.find(']') + 1));
    return true;
  });
  EXPECT_EQ(msgs, (std::vector<std::string>{R"([非法数据]:接收到非法的数据:{"x":1})",
                                            "[非法数据]:接收到非法的数据:not json"}));
}

TEST_F(RequestPlgTest, StatusQueries) {
  auto caller = Pair(impl_);
  wrapper::SuperValue now =
      wrapper::SuperValue::FromAny(caller->OnRequestStatus({Tree(R"({"type":"99"})").AsAny()}));
  ASSERT_EQ(now.Length(), 1);
  EXPECT_EQ(now.KeyNameByIndex(0), "now");
  wrapper::SuperValue lst =
      wrapper::SuperValue::FromAny(caller->OnRequestStatus({Tree(R"({"type":1})").AsAny()}));
  EXPECT_TRUE(lst.IsArray());
  EXPECT_EQ(caller->OnRequestStatus({"type=99"}).AsError().Message(), "非法的参数");
  EXPECT_EQ(caller->OnRequestStatus({Tree("{}").AsAny()}),
            rt::Any::FromBytes("<div><a href=\"status?type=99\">status</a></div>"
                               "<div><a href=\"status?type=98&n=100&searchval=\">msglist</a></div>"
                               "<div><a href=\"status?type=1&n=100&searchval=\">lst</a></div>"));
  auto from = std::dynamic_pointer_cast<RequestFromExPlg>(FindPlugin(from_));
  ASSERT_TRUE(from);
  EXPECT_TRUE(from->OnRequestStatus({Tree(R"({"type":98})").AsAny()}).As<MsgListRef>());
}

// Close ends the subscriptions on the bus, and the plug-in object goes once
// the host lets it go (the periodic hook no longer holds it).
TEST_F(RequestPlgTest, CloseLetsGo) {
  std::weak_ptr<RequestImplExPlg> weak = Pair(impl_);
  auto bus = std::dynamic_pointer_cast<BusPlug>(FindPlugin(bus_));
  EXPECT_EQ(bus->centre_->ChannelSubscribeCount("resp"), 1);
  EXPECT_EQ(bus->centre_->ChannelSubscribeCount("req"), 1);
  PlgLoadCloseConfEx(caller_, 0);
  PlgLoadCloseConfEx(from_, 0);
  EXPECT_EQ(bus->centre_->ChannelSubscribeCount("resp"), 0);
  EXPECT_EQ(bus->centre_->ChannelSubscribeCount("req"), 0);
  EXPECT_TRUE(utils::testutil::WaitUntil([&] { return weak.expired(); }));
}

}  // namespace
}  // namespace plgbase
