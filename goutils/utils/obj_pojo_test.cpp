/*
 * Checks the holder through a shared event log: fake plug-ins, their creators and the callbacks
 * append to it, and the tests compare whole sequences, which shows the order of steps and also
 * what was not called. The plug types offer different capabilities, so configuring and releasing
 * take their different branches. SetUp empties the log and the planned error before each
 * ObjPojoTest case. The group and concurrency tests at the end start threads and keep off the log,
 * which has no lock.
 */
#include "goutils/utils/obj_pojo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dedure/factory/factory.h"
#include "goutils/utils/capability.h"
#include "rt/fault.h"
#include "rt/fmt.h"

namespace utils {
namespace {

// What the fake plug-ins and the callbacks did, in order.
std::vector<std::string>& Events() {
  static std::vector<std::string> events;
  return events;
}
void Record(const std::string& e) { Events().push_back(e); }

// The error the next SetConfig of a ConfigPlug answers.
rt::Error& NextSetConfigErr() {
  // Using the error does not clear it: SetConfig goes on answering it until a test or SetUp
  // assigns another.
  static rt::Error err;
  return err;
}

// Offers no capability itself; the callbacks and tests cast held objects back to it to read the
// id.
class Plug : public rt::Object {
 public:
  explicit Plug(std::string id) : id(std::move(id)) {}
  std::string id;
};

// Offers OnObjectNotify only.
class NotifyPlug : public Plug, public IObjectNotify {
 public:
  using Plug::Plug;
  ValueResult OnObjectNotify(const rt::Any& sender, int code, const rt::Any& data) override {
    // Code and data go into the log as text, for example notify:p1:2:c1 for a configure call with
    // c1. The sender is kept apart so that a test can compare it as a value.
    Record(rt::Sprintf("notify:%s:%d:%v", id, code, data));
    last_sender = sender;
    return {};
  }
  rt::Any last_sender;
};

// Offers SetConfig and OnObjectNotify.
class ConfigPlug : public NotifyPlug, public IConfigSet {
 public:
  using NotifyPlug::NotifyPlug;
  rt::Error SetConfig(const rt::Any& conf) override {
    Record(rt::Sprintf("setconfig:%s:%v", id, conf));
    return NextSetConfigErr();
  }
};

// Offers Close only.
class ClosePlug : public Plug, public ICloser {
 public:
  using Plug::Plug;
  rt::Error Close() override {
    Record("close:" + id);
    // An error on purpose: ReleaseObj must still answer no error and drop the object.
    return rt::Error::New("ignored");
  }
};

// Builds a creator that logs its call before making a T. An argument count other than one puts "?"
// in the log, so an entry such as create:pojo.notify:p1 also proves that the holder's id was the
// single argument.
template <class T>
factory::t_createfun Creator(std::string type) {
  return [type](const rt::Args& a) -> factory::CreateResult {
    std::string id = a.size() == 1 ? a[0].AsText() : "?";
    Record("create:" + type + ":" + id);
    return {std::make_shared<T>(id), {}};
  };
}

class ObjPojoTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The factory registrations outlive the suite, and gtest can set a suite up again in one
    // process when tests are repeated; the flag keeps them to one round.
    static std::once_flag once;
    std::call_once(once, [] {
      factory::RegisterCreateFunc("pojo.notify", Creator<NotifyPlug>("pojo.notify"));
      factory::RegisterCreateFunc("pojo.config", Creator<ConfigPlug>("pojo.config"));
      factory::RegisterCreateFunc("pojo.close", Creator<ClosePlug>("pojo.close"));
      // Logs before failing, so a test can count how often the factory was really asked.
      factory::RegisterCreateFunc("pojo.fail", [](const rt::Args&) -> factory::CreateResult {
        Record("create:pojo.fail");
        return {nullptr, rt::Error::New("boom")};
      });
    });
  }
  // Both are function statics shared by the whole process, so leftovers of an earlier test would
  // otherwise spoil the comparisons.
  void SetUp() override {
    Events().clear();
    NextSetConfigErr() = rt::Error();
  }

  ObjPojo::ObjFunc OnRelease() {
    return [](const rt::ObjectPtr& o) { Record("on-release:" + Id(o)); };
  }
  ObjPojo::ObjFunc OnCreated() {
    return [](const rt::ObjectPtr& o) { Record("on-created:" + Id(o)); };
  }
  // Answers "null" for a missing or foreign object, so a wrong callback argument shows up as a log
  // mismatch instead of a crash.
  static std::string Id(const rt::ObjectPtr& o) {
    auto p = std::dynamic_pointer_cast<Plug>(o);
    return p ? p->id : "null";
  }

  // gtest builds a fresh fixture for each test, so each starts with an empty holder. It is owned
  // by a shared_ptr because Self needs one to name the holder as sender.
  ObjPojoPtr holder = std::make_shared<ObjPojo>("p1");
};

TEST_F(ObjPojoTest, SameTypeCreatesOnceAndTypeChangeReleasesFirst) {
  ASSERT_FALSE(holder->CheckInnerObject("pojo.notify", OnRelease(), OnCreated()));
  rt::ObjectPtr first = holder->GetObject();
  ASSERT_NE(first, nullptr);
  ASSERT_FALSE(holder->CheckInnerObject("pojo.notify", OnRelease(), OnCreated()));
  // The same pointer and a log with a single create entry show that the second call returned
  // early.
  EXPECT_EQ(holder->GetObject(), first);
  EXPECT_EQ(Events(), (std::vector<std::string>{"create:pojo.notify:p1", "on-created:p1"}));

  Events().clear();
  ASSERT_FALSE(holder->CheckInnerObject("pojo.close", OnRelease(), OnCreated()));
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"on-release:p1", "create:pojo.close:p1", "on-created:p1"}));
  EXPECT_EQ(holder->GetObjType(), "pojo.close");

  Events().clear();
  ASSERT_FALSE(holder->CheckInnerObject("NONE", OnRelease(), OnCreated()));
  EXPECT_EQ(holder->GetObject(), nullptr);
  // The ClosePlug leaves without a close:p1 entry: CheckInnerObject only calls on_release, and
  // closing belongs to ReleaseObj.
  EXPECT_EQ(Events(), (std::vector<std::string>{"on-release:p1"}));
  // Empty callbacks are allowed, and asking for no object when none is held does nothing.
  ASSERT_FALSE(holder->CheckInnerObject("", nullptr, nullptr));
  EXPECT_EQ(holder->GetObject(), nullptr);
}

TEST_F(ObjPojoTest, FailedCreationHoldsNothingAndRetries) {
  ASSERT_FALSE(holder->CheckInnerObject("pojo.notify", OnRelease(), OnCreated()));
  Events().clear();

  rt::Error err = holder->CheckInnerObject("pojo.fail", OnRelease(), OnCreated());
  EXPECT_EQ(err.Message(), "boom");
  EXPECT_EQ(holder->GetObject(), nullptr);
  EXPECT_EQ(holder->GetObjType(), "pojo.fail");
  // The old object goes before the factory is asked, so a failed creation does not bring it back.
  EXPECT_EQ(Events(), (std::vector<std::string>{"on-release:p1", "create:pojo.fail"}));

  // Nothing is held, so the same type is tried again.
  Events().clear();
  EXPECT_EQ(holder->CheckInnerObject("pojo.fail", OnRelease(), OnCreated()).Message(), "boom");
  EXPECT_EQ(Events(), (std::vector<std::string>{"create:pojo.fail"}));

  // The factory's own message for an unregistered name reaches the caller unchanged.
  EXPECT_EQ(holder->CheckInnerObject("pojo.nobody", nullptr, nullptr).Message(),
            "[pojo.nobody]未注册创建方法");
}

TEST_F(ObjPojoTest, ReloadConfExConfiguresHeldAndNewObjects) {
  // New object: SetConfig is offered and used; OnObjectNotify is not.
  ASSERT_FALSE(holder->ReloadConfEx("pojo.config", "c1", OnRelease(), OnCreated()));
  // setconfig comes before on-created: a new object is configured first and only then held and
  // announced.
  EXPECT_EQ(Events(), (std::vector<std::string>{"create:pojo.config:p1", "setconfig:p1:c1",
                                                "on-created:p1"}));

  // Held object: UnChangedErr comes back as it is.
  Events().clear();
  // This value stays in force for the p2 holder below, where the same error has the opposite
  // outcome.
  NextSetConfigErr() = UnChangedErr();
  EXPECT_EQ(holder->ReloadConfEx("pojo.config", "c2", OnRelease(), OnCreated()), UnChangedErr());
  EXPECT_EQ(Events(), (std::vector<std::string>{"setconfig:p1:c2"}));

  // New object: UnChangedErr counts as success and the object is held.
  holder = std::make_shared<ObjPojo>("p2");
  Events().clear();
  EXPECT_FALSE(holder->ReloadConfEx("pojo.config", "c3", OnRelease(), OnCreated()));
  EXPECT_NE(holder->GetObject(), nullptr);
  EXPECT_EQ(Events().back(), "on-created:p2");

  // New object with another error: returned, the object is dropped unheld.
  holder = std::make_shared<ObjPojo>("p3");
  Events().clear();
  NextSetConfigErr() = rt::Error::New("bad conf");
  EXPECT_EQ(holder->ReloadConf("pojo.config", "c4").Message(), "bad conf");
  EXPECT_EQ(holder->GetObject(), nullptr);
  EXPECT_EQ(Events(), (std::vector<std::string>{"create:pojo.config:p3", "setconfig:p3:c4"}));
}

TEST_F(ObjPojoTest, ReloadConfExNotifiesObjectsWithoutSetConfig) {
  ASSERT_FALSE(holder->ReloadConfEx("pojo.notify", "c1", OnRelease(), OnCreated()));
  auto plug = std::dynamic_pointer_cast<NotifyPlug>(holder->GetObject());
  ASSERT_NE(plug, nullptr);
  // Self rebuilds a pointer to this very holder from its weak reference, so the two values compare
  // equal.
  EXPECT_EQ(plug->last_sender, rt::Any(holder));
  ASSERT_FALSE(holder->ReloadConf("pojo.notify", "c2"));
  // The second call finds the type already held, so it adds one code 2 notification and neither a
  // creation nor a callback.
  EXPECT_EQ(Events(), (std::vector<std::string>{"create:pojo.notify:p1", "notify:p1:2:c1",
                                                "on-created:p1", "notify:p1:2:c2"}));

  // Type change: the old object is released with code 1 before the new one
  // is made; an object offering neither capability is held unconfigured.
  Events().clear();
  ASSERT_FALSE(holder->ReloadConfEx("pojo.close", "c3", OnRelease(), OnCreated()));
  // The release notification carries an empty value, which the log prints as <nil>.
  EXPECT_EQ(Events(), (std::vector<std::string>{"notify:p1:1:<nil>", "on-release:p1",
                                                "create:pojo.close:p1", "on-created:p1"}));
}

TEST_F(ObjPojoTest, ReleaseObjNotifiesOrCloses) {
  ASSERT_FALSE(holder->ReleaseObj(OnRelease()));  // nothing held
  EXPECT_TRUE(Events().empty());

  // Only sets the scene; its create entry is cleared before the release is checked.
  holder->CheckInnerObject("pojo.notify", nullptr, nullptr);
  Events().clear();
  EXPECT_FALSE(holder->ReleaseObj(OnRelease()));
  EXPECT_EQ(holder->GetObject(), nullptr);
  EXPECT_EQ(Events(), (std::vector<std::string>{"notify:p1:1:<nil>", "on-release:p1"}));

  // Without OnObjectNotify: closed, and the release callback is not called.
  holder->CheckInnerObject("pojo.close", nullptr, nullptr);
  Events().clear();
  EXPECT_FALSE(holder->ReleaseObj(OnRelease()));
  EXPECT_EQ(holder->GetObject(), nullptr);
  EXPECT_EQ(Events(), (std::vector<std::string>{"close:p1"}));
}

TEST_F(ObjPojoTest, HolderOutsideASharedPtrNotifiesWithNoneSender) {
  ObjPojo local("p9");
  // The notification is still sent without an owner; just its sender is empty.
  ASSERT_FALSE(local.ReloadConf("pojo.notify", "c"));
  auto plug = std::dynamic_pointer_cast<NotifyPlug>(local.GetObject());
  ASSERT_NE(plug, nullptr);
  EXPECT_TRUE(plug->last_sender.IsNone());
}

TEST(ObjPojoGroupTest, GroupHandsOutOneHolderPerId) {
  GSyncMapGroup group;
  EXPECT_EQ(FindObjPojoByGroup(group, "a"), nullptr);

  std::vector<ObjPojoPtr> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread writes its own slot of a vector sized beforehand, so the results need no lock.
    threads.emplace_back([&, t] { got[t] = CheckGetObjPojoByGroup(group, "a"); });
  }
  for (auto& th : threads) th.join();
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(got[0]->GetId(), "a");
  for (int t = 1; t < 4; ++t) EXPECT_EQ(got[t], got[0]);
  EXPECT_EQ(FindObjPojoByGroup(group, "a"), got[0]);
  // Several threads may each have built a holder, but only one was stored and handed to all four.
  EXPECT_EQ(group.Count(), 1);

  // A plain string under the id makes both lookups fault, the storing one too, since it finds the
  // id taken.
  group.Store("bad", "not a holder");
  EXPECT_THROW(FindObjPojoByGroup(group, "bad"), rt::Fault);
  EXPECT_THROW(CheckGetObjPojoByGroup(group, "bad"), rt::Fault);
}

// One thread changes what the holder holds while others read it: a reader
// gets a whole object it may keep using (or none), never a torn pointer.
TEST(ObjPojoConcurrencyTest, ReadersSeeWholeObjectsWhileTheOwnerChangesIt) {
  // This test is outside the ObjPojoTest fixture, so it registers its own types.
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* type : {"pojo.race.a", "pojo.race.b"}) {
      factory::RegisterCreateFunc(type, [](const rt::Args& a) -> factory::CreateResult {
        return {std::make_shared<Plug>(a.at(0).AsText()), {}};
      });
    }
  });
  auto holder = std::make_shared<ObjPojo>("shared");
  // Cycling through these never asks for the type already held: each group of three rounds creates
  // a, replaces it with b, then drops b. The 3000 rounds thus make 2000 objects.
  constexpr const char* kTypes[] = {"pojo.race.a", "pojo.race.b", "NONE"};
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        rt::ObjectPtr obj = holder->GetObject();
        // Read only to exercise the lock. The two getters lock separately, so the owner may change
        // the holder in between, and type and object need not match.
        std::string type = holder->GetObjType();
        auto plug = std::dynamic_pointer_cast<Plug>(obj);
        // Null is a valid answer, both after NONE and between letting one object go and holding
        // the next.
        if (obj && (!plug || plug->id != "shared")) ++wrong;
      }
    });
  }
  for (int i = 0; i < 3000; ++i) {
    if (holder->CheckInnerObject(kTypes[i % 3], nullptr, nullptr)) ++wrong;
  }
  done = true;
  // The joins must come before the vector is destroyed, as destroying a joinable thread ends the
  // process; they also make the count final.
  for (auto& th : readers) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace utils
