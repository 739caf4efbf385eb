// Stress of the plug-in host under concurrent use: threads load, reload,
// replace and release plug-ins whose configurations reference each other,
// while other calls look the same identifiers up and dispatch to them. The
// work is bounded by iteration counts; a fault shows as a crash or a
// sanitizer report (the test also runs under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "MyProj/wrapper/interfaces.h"
#include "MyProj/wrapper/super_value.h"
#include "dedure/factory/factory.h"
#include "goutils/utils/capability.h"
#include "goutils/utils/panic_handler.h"
#include "goutils/utils/subscribe_center.h"
#include "plg/plgbase/capability.h"
#include "plg/plgbase/inner_ex.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/plug_registry.h"
#include "plg/plgbase/plug_test_util.h"
#include "rt/fmt.h"
#include "rt/sync.h"
#include "rt/time.h"

namespace plgbase {
namespace {

constexpr char kDispatchType[] = "test.race.dispatch";  // takes data itself
constexpr char kCentreType[] = "test.race.centre";      // hands data to its subscribers

// Objects of the two types not yet destroyed, and the data they took.
std::atomic<int> g_live{0};
std::atomic<int64_t> g_taken{0};

// A plug-in configured like the shipped ones: "input" subscribes to another
// plug-in's topic, "output" names the plug-in it sends to. Each configuration
// sends one message through the output at once.
class RacePlug : public PlgBase, public wrapper::IReloadConf {
 public:
  explicit RacePlug(std::string id) : PlgBase(std::move(id)) { ++g_live; }
  ~RacePlug() override { --g_live; }

  rt::Error ReloadConf(const wrapper::SuperValue& conf) override {
    ReloadInputConf(conf.Find("input"), [](const rt::Any&, const std::string&, const rt::Any&,
                                           const rt::Any&, const rt::Any&, bool&) {
      ++g_taken;
      return true;
    });
    if (wrapper::SuperValue out = conf.Find("output")) ReloadOutputConf(out);
    if (auto out = OutputEx()) out->DispatchData("t1", rt::Any(), rt::Any("conf"), rt::Any());
    return {};
  }
};

class DispatchPlug : public RacePlug, public IDispatchData, public utils::ICloser {
 public:
  using RacePlug::RacePlug;
  std::string TypeName() const override { return "*plgbase.DispatchPlug"; }
  rt::Error DispatchData(const std::string&, const rt::Any&, const rt::Any&,
                         const rt::Any&) override {
    ++g_taken;
    return {};
  }
  rt::Error Close() override { return PlgBase::Close(); }
};

class CentrePlug : public RacePlug, public IGetSubscriber, public utils::IObjectNotify {
 public:
  using RacePlug::RacePlug;
  std::string TypeName() const override { return "*plgbase.CentrePlug"; }
  rt::ObjectPtr GetSubscriber() override { return centre_; }
  utils::ValueResult OnObjectNotify(const rt::Any&, int code, const rt::Any&) override {
    if (code == utils::kObjectNotifyRelease) PlgBase::Close();
    return {};
  }

 private:
  std::shared_ptr<utils::SubscribeCenter> centre_ = utils::NewSubscribeCenter();
};

void RegisterRaceTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    factory::RegisterCreateFunc(kDispatchType, [](const rt::Args& args) {
      return factory::CreateResult{std::make_shared<DispatchPlug>(args.at(0).AsText()), {}};
    });
    factory::RegisterCreateFunc(kCentreType, [](const rt::Args& args) {
      return factory::CreateResult{std::make_shared<CentrePlug>(args.at(0).AsText()), {}};
    });
  });
}

TEST(PlugRaceTest, LoadsReloadsReleasesAndLookupsAtOnce) {
  RegisterRaceTypes();
  constexpr int kThreads = 8;
  constexpr int kIds = 50;
  constexpr int kIterations = 800;
  const std::string stem = testutil::UniqueId("race") + "-p";
  auto id_of = [&](int i) { return stem + std::to_string(i); };
  const int alive_before = PlugAliveCount();
  // A fault raised anywhere in a load ends the test instead of being dumped.
  utils::SetPanicCatching(false);
  auto restore = rt::MakeScopeGuard([] { utils::SetPanicCatching(true); });
  std::atomic<int> bad_loads{0};

  // The C library makes its time-zone names on the first local-time
  // conversion, under a lock ThreadSanitizer does not see; the load log lines
  // convert from every thread, so the first conversion happens here.
  rt::Time::Now().Format("2006-01-02 15:04:05");

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<uint32_t>(t + 1));
      auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
      // A long-lived reference moved between identifiers, and one made anew
      // for each use (lookup on first use).
      InnerExPtr held = NewInnerEx();
      for (int it = 0; it < kIterations; ++it) {
        const std::string id = id_of(pick(kIds));
        const int op = pick(10);
        if (op < 5) {
          const bool dispatch = pick(2) == 0;
          const char* type = dispatch ? kDispatchType : kCentreType;
          std::string conf =
              rt::Sprintf(R"({"n":%d,"output":{"id":"%s"},"input":{"id":"%s","topic":"t1"}})", it,
                          id_of(pick(kIds)), id_of(pick(kIds)));
          PlugLoadResult r = PlgCheckReloadFromJSONStr(BuildPlugItemText(id, type, conf));
          // Loads of one identifier are serialised: each answers the object
          // of the type it asked for.
          bool as_asked = r.obj && !r.err &&
                          (dispatch ? std::dynamic_pointer_cast<DispatchPlug>(r.obj) != nullptr
                                    : std::dynamic_pointer_cast<CentrePlug>(r.obj) != nullptr);
          if (!as_asked) ++bad_loads;
        } else if (op < 6) {
          PlgLoadCloseConfEx(id, 0);
        } else if (op < 8) {
          held->ReloadConf(wrapper::NewSVFromBufCache("\"" + id + "\"", false).sv);
          held->DispatchData("", rt::Any(), rt::Any("held"), rt::Any());
          InnerExPtr fresh = NewInnerEx();
          fresh->SetInnerPlugId(id);
          fresh->DispatchData("t1", rt::Any(), rt::Any("fresh"), rt::Any());
          fresh->Release();
        } else {
          if (auto p = std::dynamic_pointer_cast<PlgBase>(FindPlugin(id))) p->GetPlugID();
          if (auto e = FindPlugEntry(id)) {
            rt::ObjectPtr o = e->GetObject();
            std::string type = e->GetObjType();
            if (o) o->TypeName();
          }
        }
      }
      held->Reset();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad_loads.load(), 0);
  EXPECT_GT(g_taken.load(), 0);  // the lookups did reach plug-ins

  for (int i = 0; i < kIds; ++i) PlgLoadCloseConfEx(id_of(i), 0);
  for (int i = 0; i < kIds; ++i) EXPECT_FALSE(FindPlugEntry(id_of(i))) << id_of(i);
  // Released plug-ins drop their references, so nothing keeps another alive.
  EXPECT_EQ(g_live.load(), 0);
  EXPECT_EQ(PlugAliveCount(), alive_before);
}

}  // namespace
}  // namespace plgbase
