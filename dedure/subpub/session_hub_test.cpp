/*
 * Checks both session hubs together with the factory, using a fake session that records its
 * creator's arguments and counts Start and Close. The tests follow a session from adding through a
 * publication on the notifier to deletion, then cover the refusals, SubHub's fallback type and the
 * process-wide hubs. Tests that use the fake kinds call RegisterTestCreators first.
 */
#include "dedure/subpub/session_hub.h"

#include <gtest/gtest.h>

#include <atomic>

#include "dedure/factory/factory.h"

namespace subpub {
namespace {

// A session double offering both session interfaces; it keeps what its
// creator was given and reaches its owner through the notifier.
class FakeSession : public rt::Object, public PubSessionIntf, public SubSessionIntf {
 public:
  FakeSession(std::string id, std::shared_ptr<dedure::StrMap> settings, rt::ObjectPtr notify)
      : id_(std::move(id)), settings_(std::move(settings)), notify_(std::move(notify)) {}
  // The error returned here lets the tests show that DelSession drops it and goes on to remove the
  // session.
  rt::Error Close() override {
    closes++;
    return rt::Error::New("ignored");
  }
  int Pub(const std::string&, int, const rt::Args&) override { return 0; }
  rt::Error PostData(const rt::Args& args) override {
    std::dynamic_pointer_cast<IPub>(notify_)->Pub(id_, 0, args);
    return {};
  }
  void Start() override { starts++; }

  const std::string id_;
  const std::shared_ptr<dedure::StrMap> settings_;
  const rt::ObjectPtr notify_;
  std::atomic<int> starts{0};
  std::atomic<int> closes{0};
};

// Implements neither session interface, so a kind that makes it gets past the factory and fails at
// the hub's cast.
class PlainObject : public rt::Object {};

// The static's initializer runs once per process, so each test may call this first and the kinds
// are still registered a single time.
void RegisterTestCreators() {
  static bool done = [] {
    auto make = [](const rt::Args& a) -> factory::CreateResult {
      return {std::make_shared<FakeSession>(a.at(0).AsText(), a.at(1).As<dedure::StrMap>(),
                                            a.at(2).AsObject()),
              {}};
    };
    factory::RegisterCreateFunc("pub.hubtest", make);
    factory::RegisterCreateFunc("sub.hubtest", make);
    for (const char* k : {"pub.hubplain", "sub.hubplain"}) {
      factory::RegisterCreateFunc(k, [](const rt::Args&) -> factory::CreateResult {
        return {std::make_shared<PlainObject>(), {}};
      });
    }
    return true;
  }();
  (void)done;
}

// A null conntype leaves the key out while an empty string stores it empty; the hubs treat both as
// no type given.
std::shared_ptr<dedure::StrMap> Settings(const char* conntype) {
  auto m = std::make_shared<dedure::StrMap>();
  if (conntype) m->Set("conntype", conntype);
  return m;
}

SubFunc Accept() {
  return [](const std::string&, const std::string&, const rt::Args&) { return true; };
}

TEST(PubHub, AddSessionMakesStoresSubscribesAndStarts) {
  RegisterTestCreators();
  PubHub hub;
  std::string owner_saw;
  auto settings = Settings("hubtest");
  auto [session, err] = hub.AddSession(
      "p1", settings, [&](const std::string& id, const std::string& ch, const rt::Args& args) {
        owner_saw = id + "|" + ch + "|" + args.at(0).AsText();
        return true;
      });
  ASSERT_FALSE(err) << err.Message();
  auto fake = std::dynamic_pointer_cast<FakeSession>(session);
  ASSERT_TRUE(fake);
  EXPECT_EQ(fake->starts.load(), 1);
  EXPECT_EQ(fake->id_, "p1");
  // Compares pointers: the creator got the caller's own map, not a copy.
  EXPECT_EQ(fake->settings_, settings);
  EXPECT_EQ(fake->notify_, std::dynamic_pointer_cast<rt::Object>(hub.Notify()));
  // The session reaches its owner by publishing under its own identifier.
  EXPECT_EQ(hub.Notify()->Pub("p1", 0, {"hello"}), 1);
  EXPECT_EQ(owner_saw, "p1|p1|hello");

  // The identifier is refused before the settings are read.
  EXPECT_EQ(hub.AddSession("p1", nullptr, Accept()).err.Message(), "[p1]已经存在");

  // The first deletion finds the channel p1 and answers true. Removing its only subscriber deleted
  // the channel, so the second answers false and a publication reaches nobody.
  EXPECT_TRUE(hub.DelSession("p1"));
  EXPECT_EQ(fake->closes.load(), 1);
  EXPECT_FALSE(hub.DelSession("p1"));
  EXPECT_EQ(hub.Notify()->Pub("p1", 0, {"x"}), 0);
}

TEST(PubHub, FailuresStoreAndSubscribeNothing) {
  RegisterTestCreators();
  struct Case {
    const char* conntype;
    const char* want;
  } cases[] = {
      {nullptr, "未指定conntype"},
      {"", "未指定conntype"},
      {"hubmissing", "[pub.hubmissing]未注册创建方法"},
      {"hubplain", "[pub.hubplain]类型插件不支持PubSessionIntf接口"},
  };
  PubHub hub;
  auto notify = std::dynamic_pointer_cast<Subchannel>(hub.Notify());
  ASSERT_TRUE(notify);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto [session, err] = hub.AddSession("p", Settings(c.conntype), Accept());
    EXPECT_EQ(session, nullptr);
    EXPECT_EQ(err.Message(), c.want);
    // Checked before DelSession, which would itself remove a stray subscription; its false answer
    // then confirms that the notifier had no channel p.
    EXPECT_EQ(notify->GetChannelCount(), 0);
    EXPECT_FALSE(hub.DelSession("p"));
  }
  // Nothing was stored under the identifier: it is still free.
  EXPECT_FALSE(hub.AddSession("p", Settings("hubtest"), Accept()).err);
  EXPECT_TRUE(hub.DelSession("p"));
}

TEST(SubHub, DefaultTypeStandsInForAMissingConnType) {
  RegisterTestCreators();
  SubHub hub;
  EXPECT_EQ(hub.AddSession("s", Settings(nullptr), Accept()).Message(), "未指定conntype");
  EXPECT_EQ(hub.AddSession("s", Settings("hubplain"), Accept()).Message(),
            "[sub.hubplain]类型插件不支持SubSessionIntf接口");
  EXPECT_EQ(hub.Notify()->GetChannelCount(), 0);

  // From here on the stored type serves settings whose conntype is empty, and the session made is
  // a sub.hubtest.
  hub.SetDefaultType("hubtest");
  EXPECT_FALSE(hub.AddSession("s", Settings(""), Accept()));
  EXPECT_EQ(hub.AddSession("s", nullptr, Accept()).Message(), "[s]已经存在");
  EXPECT_EQ(hub.Notify()->GetChannelSessionCount("s"), 1);
  EXPECT_TRUE(hub.DelSession("s"));
}

TEST(SubHub, DefaultHubRefusesTheUnregisteredDefaultType) {
  SubHub& hub = DefaultSubHub();
  EXPECT_EQ(&hub, &DefaultSubHub());
  hub.SetDefaultType("ntripcli");
  // The kind is built from the fallback type, and the factory's message comes back unchanged.
  EXPECT_EQ(hub.AddSession("loader", Settings(nullptr), Accept()).Message(),
            "[sub.ntripcli]未注册创建方法");
  EXPECT_FALSE(hub.DelSession("loader"));
  // The hub outlives this test, so the fallback type is put back to empty for whatever else uses
  // it in the process.
  hub.SetDefaultType("");
  EXPECT_EQ(&DefaultPubHub(), &DefaultPubHub());
}

}  // namespace
}  // namespace subpub
