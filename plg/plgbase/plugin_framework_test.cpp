// End-to-end test of the plug-in framework: a small plug-in type built on
// PlgBase is loaded from item texts, linked to a second instance through its
// output reference, asked for its status and finally released again.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MyProj/wrapper/interfaces.h"
#include "MyProj/wrapper/super_value.h"
#include "dedure/factory/factory.h"
#include "goutils/utils/capability.h"
#include "plg/plgbase/capability.h"
#include "plg/plgbase/inner_ex.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgbase/plg_msg_list.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/plug_registry.h"
#include "plg/plgbase/plug_test_util.h"

namespace plgbase {
namespace {

using testutil::JournalStore;
using testutil::UniqueId;

constexpr char kEchoType[] = "test.fw.echo";

// A plug-in that reads its "input"/"output" references, keeps a message list,
// records what is dispatched to it and answers the standard status query.
class EchoPlug : public PlgBase,
                 public wrapper::IReloadConf,
                 public IDispatchData,
                 public IStatusRequest,
                 public utils::ICloser {
 public:
  explicit EchoPlug(std::string id) : PlgBase(std::move(id)), msgs_(*this, /*level_variant=*/false) {
    msgs_.MakeList();
  }
  ~EchoPlug() override { JournalStore::Get().Add(PlugId(), "destroyed"); }

  std::string TypeName() const override { return "*plgbase.EchoPlug"; }

  rt::Error ReloadConf(const wrapper::SuperValue& conf) override {
    JournalStore::Get().Add(PlugId(), "ReloadConf");
    ReloadInputConf(conf.Find("input"), nullptr);
    if (wrapper::SuperValue out = conf.Find("output")) {
      if (rt::Error err = ReloadOutputConf(out)) return err;
    }
    return {};
  }

  rt::Error DispatchData(const std::string& topic, const rt::Any&, const rt::Any& data,
                         const rt::Any&) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      received_.push_back(topic + ":" + data.AsText());
    }
    msgs_.LogInfoMessage("received %s", data.AsText());
    return {};
  }

  rt::Any DoStatusRequestRequest(const rt::Args& args) override {
    StatusHooks hooks;
    hooks.status = [this](const wrapper::SuperValue& r) { r.SetKeyInt("recv", ReceivedCount()); };
    return StatusRequest(msgs_, args, hooks);
  }

  rt::Error Close() override {
    JournalStore::Get().Add(PlugId(), "Close");
    return PlgBase::Close();
  }

  std::vector<std::string> Received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  int64_t ReceivedCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int64_t>(received_.size());
  }

 private:
  PlgMsgList msgs_;
  mutable std::mutex mu_;
  std::vector<std::string> received_;
};

void RegisterEchoType() {
  static std::once_flag once;
  std::call_once(once, [] {
    factory::RegisterCreateFunc(kEchoType, [](const rt::Args& args) {
      std::string id = args.empty() ? std::string() : args[0].AsText();
      return factory::CreateResult{std::make_shared<EchoPlug>(id), {}};
    });
  });
}

PlugLoadResult Load(const std::string& id, const std::string& type, const std::string& conf) {
  return PlgCheckReloadFromJSONStr(BuildPlugItemText(id, type, conf));
}

std::vector<std::string> MessagesOf(const rt::Any& reply) {
  std::vector<std::string> out;
  auto ref = reply.As<MsgListRef>();
  if (!ref || !ref->list) return out;
  ref->list->Range([&](const rt::Args& e) {
    out.push_back(e.empty() ? "" : e[0].AsText());
    return true;
  });
  return out;
}

class PluginFrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterEchoType(); }
};

TEST_F(PluginFrameworkTest, OutputReachesPeerAndStatusShowsIt) {
  const int32_t alive_before = PlugAliveCount();
  const std::string a = UniqueId("fw-a");
  const std::string b = UniqueId("fw-b");

  // b first, so a's output reference finds it at once.
  PlugLoadResult lb = Load(b, kEchoType, "{}");
  ASSERT_FALSE(lb.err) << lb.err.Message();
  ASSERT_TRUE(lb.obj);
  PlugLoadResult la = Load(a, kEchoType, R"({"output":{"id":")" + b + R"("}})");
  ASSERT_FALSE(la.err) << la.err.Message();
  ASSERT_TRUE(la.obj);
  EXPECT_EQ(PlugAliveCount(), alive_before + 2);
  EXPECT_EQ(FindPlugin(b), lb.obj);

  auto pa = std::dynamic_pointer_cast<EchoPlug>(la.obj);
  auto pb = std::dynamic_pointer_cast<EchoPlug>(lb.obj);
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(pa->GetPlugID(), a);
  ASSERT_TRUE(pa->OutputEx());
  EXPECT_EQ(pa->OutputEx()->GetInnerPlugId(), b);
  EXPECT_EQ(pa->OutputEx()->CheckGetPlug(), lb.obj);

  pa->OutputEx()->DispatchData("news", rt::Any(la.obj), rt::Any("hello"), rt::Any());
  EXPECT_EQ(pb->Received(), (std::vector<std::string>{"news:hello"}));
  EXPECT_TRUE(pa->Received().empty());

  // Status of b: 98 the message list, 99 the tree ending with "now", any
  // other query the link page.
  std::vector<std::string> msgs = MessagesOf(pb->DoStatusRequestRequest({rt::Any("type=98&n=100")}));
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].starts_with("[")) << msgs[0];
  EXPECT_TRUE(msgs[0].ends_with("received hello")) << msgs[0];

  wrapper::SuperValue st =
      wrapper::SuperValue::FromAny(pb->DoStatusRequestRequest({rt::Any("type=99")}));
  ASSERT_TRUE(st);
  EXPECT_EQ(st.AsInt64("recv", 0), 1);
  EXPECT_EQ(st.KeyNameByIndex(st.Length() - 1), "now");
  st.Clear();

  rt::Any page = pb->DoStatusRequestRequest({rt::Any("a=1")});
  ASSERT_TRUE((page.kind() == rt::Kind::kBytes));
  const std::string text = page.AsBytes();
  EXPECT_TRUE(text.starts_with("<div><a href=\"status?type=99\">status</a></div>")) << text;

  // Reloading b with the same type configures the same object again.
  PlugLoadResult again = Load(b, kEchoType, R"({"x":1})");
  ASSERT_FALSE(again.err) << again.err.Message();
  EXPECT_EQ(again.obj, lb.obj);
  EXPECT_EQ(FindPlugin(b), lb.obj);

  // Removing both: Close runs, the objects are destroyed, the count is back.
  std::weak_ptr<rt::Object> wa = la.obj, wb = lb.obj;
  pa.reset();
  pb.reset();
  la = {};
  lb = {};
  again = {};
  PlugLoadResult ra = Load(a, "NONE", "");
  EXPECT_FALSE(ra.obj);
  PlugLoadResult rb = Load(b, "NONE", "");
  EXPECT_FALSE(rb.obj);
  EXPECT_FALSE(FindPlugin(a));
  EXPECT_FALSE(FindPlugin(b));
  EXPECT_TRUE(wa.expired());
  EXPECT_TRUE(wb.expired());
  EXPECT_EQ(PlugAliveCount(), alive_before);

  std::vector<std::string> jb = JournalStore::Get().For(b);
  EXPECT_EQ(std::count(jb.begin(), jb.end(), "ReloadConf"), 2);
  EXPECT_EQ(std::count(jb.begin(), jb.end(), "Close"), 1);
  EXPECT_EQ(std::count(jb.begin(), jb.end(), "destroyed"), 1);
}

TEST_F(PluginFrameworkTest, ReleasedPeerIsNoLongerReached) {
  const int32_t alive_before = PlugAliveCount();
  const std::string a = UniqueId("fw-a");
  const std::string b = UniqueId("fw-b");

  // a first: its output names b before b exists and finds it on use.
  auto pa = std::dynamic_pointer_cast<EchoPlug>(Load(a, kEchoType, R"({"output":")" + b + R"("})").obj);
  ASSERT_TRUE(pa);
  auto pb = std::dynamic_pointer_cast<EchoPlug>(Load(b, kEchoType, "{}").obj);
  ASSERT_TRUE(pb);
  pa->OutputEx()->DispatchData("t", rt::Any(), rt::Any("one"), rt::Any());
  EXPECT_EQ(pb->ReceivedCount(), 1);

  // Once b is removed, its object is closed and released.
  EXPECT_FALSE(Load(b, "NONE", "").obj);
  EXPECT_TRUE(pb->IsRelease());
  EXPECT_FALSE(FindPlugin(b));

  pb.reset();
  pa.reset();
  EXPECT_FALSE(Load(a, "NONE", "").obj);
  EXPECT_EQ(PlugAliveCount(), alive_before);
}

}  // namespace
}  // namespace plgbase
