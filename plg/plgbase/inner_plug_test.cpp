/*
 * Tests InnerPlug against objects loaded in the instance registry: FullTarget, which offers many
 * capabilities and logs calls, and Bare, which offers none. Load puts an object under an
 * identifier, usually one from UniqueId so that tests sharing the process-wide registry stay
 * apart, and FullOf fetches that object back so that a test can read its log or set its release
 * flag. The tests cover configuration, late and repeated lookup, forwarding, failure answers, the
 * state after Release and use from several threads.
 */
#include "plg/plgbase/inner_plug.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dedure/factory/factory.h"
#include "goutils/utils/obj_pojo.h"
#include "plg/plgbase/plug_registry.h"
#include "plg/plgbase/plug_test_util.h"

namespace plgbase {
namespace {

// A target offering every capability InnerPlug forwards to, with a release
// flag it reports through IPlugUtils.
class FullTarget : public rt::Object,
                   public IPlugUtils,
                   public IDispatchData,
                   public utils::IRequestIntf,
                   public utils::ISubscribe,
                   public utils::IMutexOpera,
                   public IPickOne,
                   public ISyncMap,
                   public IPlgMap {
 public:
  std::string GetPluginID() override { return "full"; }
  int64_t GetReleaseFlag() override { return released.load(); }
  rt::Error DispatchData(const std::string& topic, const rt::Any&, const rt::Any&,
                         const rt::Any&) override {
    // The topic is part of the entry, so a log shows both the order of calls and that the topic
    // arrived unchanged.
    Add("dispatch:" + topic);
    return {};
  }
  rt::Any DoRequest(const rt::Args& args) override {
    Add("request");
    return args.empty() ? rt::Any() : args[0];
  }
  // Offering ISubscribe but not ISubscribeEx sends SubscribeEx down its second branch, where the
  // topic itself is the answer. The callback is ignored, so tests may pass null.
  void SubscribeChannel(const std::string& ch, const rt::Any&, utils::SubscribeCallBack) override {
    Add("sub:" + ch);
  }
  utils::ValueResult CreateMutex(const std::string& name, rt::Duration) override {
    Add("mutex:" + name);
    return {rt::Any(name), {}};
  }
  rt::Error MutextLock(const rt::Any&) override {
    Add("lock");
    return {};
  }
  utils::FlagResult MutextUnLock(const rt::Any&) override {
    Add("unlock");
    return {true, {}};
  }
  void GradeOne(const rt::Any&, int64_t grade, const rt::Args&) override {
    Add("grade:" + std::to_string(grade));
  }
  // Writes no log entry, like the shared-map calls, GetValue and RemoveValue, so expected logs
  // leave these out.
  rt::Any PickOne(const rt::Args&) override { return rt::Any("picked"); }
  void ReleaseOne(const rt::Any&, const rt::Args&) override { Add("releaseone"); }
  ValueFlag LoadOrStore(const rt::Any& key, const rt::Any& value) override {
    std::lock_guard<std::mutex> l(mu);
    // emplace keeps an existing entry, so the flag is true when the key was already there: storing
    // 1 and then 2 under "k" answers {1, true} the second time.
    auto [it, added] = store.emplace(key.AsText(), value);
    return {it->second, !added};
  }
  ValueFlag RemoveAndGet(const rt::Any& key) override {
    std::lock_guard<std::mutex> l(mu);
    auto it = store.find(key.AsText());
    if (it == store.end()) return {};
    // The value is copied out first, because erase invalidates the iterator.
    ValueFlag out{it->second, true};
    store.erase(it);
    return out;
  }
  MapGetResult GetValue(const std::string& key) override { return {rt::Any("v:" + key), {}}; }
  MapRemoveResult RemoveValue(const std::string&) override { return {true, {}}; }
  rt::Error SetValue(const std::string& key, const rt::Any&) override {
    Add("set:" + key);
    return {};
  }
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> l(mu);
    log.push_back(s);
  }
  // Returns a copy made under the mutex, so a test can compare it while other threads add entries.
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> l(mu);
    return log;
  }

  // Tests set this to 1 to make CheckGetPlug give up the cached object.
  std::atomic<int64_t> released{0};
  // Guards log and store.
  std::mutex mu;
  std::vector<std::string> log;
  std::map<std::string, rt::Any> store;
};

// Without IPlugUtils it cannot report a release, so CheckGetPlug keeps answering it for as long as
// it is cached.
class Bare : public rt::Object {};

// Registers the test plug-in types once per process (each test may run alone).
void RegisterTestTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Two type names for one class: loading an identifier as "full" and then as "full2" makes the
    // registry replace the object, which the re-resolve test needs.
    for (const char* type : {"test.innerplug.full", "test.innerplug.full2"}) {
      factory::RegisterCreateFunc(type, [](const rt::Args&) {
        return factory::CreateResult{std::make_shared<FullTarget>(), {}};
      });
    }
    factory::RegisterCreateFunc("test.innerplug.bare", [](const rt::Args&) {
      return factory::CreateResult{std::make_shared<Bare>(), {}};
    });
  });
}

// Loads (or replaces) the plug-in `id` with an object of `type`.
void Load(const std::string& id, const std::string& type) {
  RegisterTestTypes();
  auto pojo = utils::CheckGetObjPojoByGroup(PlugRegistry(), id);
  // An error tests false when the load succeeded. ASSERT_FALSE leaves only this helper, so the
  // calling test runs on after a failed load.
  ASSERT_FALSE(pojo->CheckInnerObject(type, nullptr, nullptr));
}

std::string LoadNew(const std::string& type) {
  std::string id = testutil::UniqueId("ip");
  Load(id, type);
  return id;
}

// Null when nothing is loaded under id or the object is of another class.
std::shared_ptr<FullTarget> FullOf(const std::string& id) {
  return std::dynamic_pointer_cast<FullTarget>(FindPlugin(id));
}

// Builds a JSON text value by adding quotes. Nothing is escaped, so s must not contain quotes or
// backslashes.
wrapper::SuperValue Text(const std::string& s) {
  return wrapper::NewSVFromBufCache("\"" + s + "\"", false).sv;
}

// Takes one reference through the forms ReloadConf accepts. Each step starts from the state the
// step before left, so their order matters.
TEST(InnerPlugTest, ReloadConfRules) {
  std::string a = LoadNew("test.innerplug.full");
  auto ref = NewInnerPlug2(nullptr);
  EXPECT_FALSE(ref->ReloadConf(Text(a)));
  EXPECT_EQ(ref->GetInnerPlugID(), a);
  EXPECT_EQ(ref->TypeStr(), a);
  ASSERT_TRUE(ref->GetPlg());  // resolved at once
  EXPECT_EQ(ref->GetPlg(), FindPlugin(a));

  // The same identifier again changes nothing: the cache is kept.
  auto other = std::make_shared<Bare>();
  // The registry does not hold this object under the identifier, so finding it again after the
  // reload proves that the cache was neither cleared nor looked up anew.
  ref->ConfigInnerPlug(other);
  EXPECT_FALSE(ref->ReloadConf(Text(a)));
  EXPECT_EQ(ref->GetPlg(), other);

  // An object without "id" (or with an empty one) keeps the identifier.
  EXPECT_FALSE(ref->ReloadConf(wrapper::NewSVObjectFromString(R"({"x":1})")));
  EXPECT_FALSE(ref->ReloadConf(wrapper::NewSVObjectFromString(R"({"id":""})")));
  EXPECT_EQ(ref->GetInnerPlugID(), a);
  EXPECT_EQ(ref->GetPlg(), other);

  // An object with "id" switches; a non-text value uses its text form.
  ref->ReloadConf(wrapper::NewSVObjectFromString(R"({"id":"nobody-ip"})"));
  EXPECT_EQ(ref->GetInnerPlugID(), "nobody-ip");
  EXPECT_EQ(ref->GetPlg(), nullptr);
  EXPECT_EQ(ref->String(), "[nobody-ip]NULL");
  EXPECT_EQ(ref->StatusString(), "[nobody-ip]NULL");
  ref->ReloadConf(wrapper::NewSVFromBufCache("123", false).sv);
  EXPECT_EQ(ref->GetInnerPlugID(), "123");

  // None: the identifier becomes empty and the target is forgotten.
  ref->ReloadConf(Text(a));
  ASSERT_TRUE(ref->GetPlg());
  // rfind from position 0 can match only at the start, which makes this a prefix test; the
  // target's own text after the bracket is left open.
  EXPECT_EQ(ref->String().rfind("[" + a + "]", 0), 0u);
  EXPECT_NE(ref->String(), "[" + a + "]NULL");
  ref->ReloadConf(wrapper::SuperValue());
  EXPECT_EQ(ref->GetInnerPlugID(), "");
  EXPECT_EQ(ref->GetPlg(), nullptr);
  // An empty identifier is not looked up, so the answer stays null.
  EXPECT_EQ(ref->CheckGetPlug(), nullptr);
}

TEST(InnerPlugTest, LateLoadAndOwner) {
  RegisterTestTypes();
  auto owner = std::make_shared<Bare>();
  auto ref = NewInnerPlug2(owner);
  EXPECT_EQ(ref->OwnerPlug(), owner);
  std::string id = testutil::UniqueId("ip-late");
  ref->ConfigInnerPlugId(id);
  // This lookup misses, and the miss is not remembered. The load below is therefore found without
  // configuring the identifier again.
  EXPECT_FALSE(ref->IsValid());
  EXPECT_EQ(ref->GetPlg(), nullptr);  // nothing cached while not found
  Load(id, "test.innerplug.bare");
  // Must come before the GetPlg check: IsValid does the lookup that fills the cache, while GetPlg
  // only reads it.
  EXPECT_TRUE(ref->IsValid());
  EXPECT_EQ(ref->GetPlg(), FindPlugin(id));
  // The owner is held weakly.
  std::weak_ptr<Bare> w = owner;
  // Drops the last strong reference; w would not expire if ref held one too.
  owner.reset();
  EXPECT_TRUE(w.expired());
  EXPECT_EQ(ref->OwnerPlug(), nullptr);
}

TEST(InnerPlugTest, ReResolvesWhenTargetReportsRelease) {
  std::string id = LoadNew("test.innerplug.full");
  auto first = FullOf(id);
  auto ref = NewInnerPlug2(nullptr);
  ref->ConfigInnerPlugId(id);
  ASSERT_EQ(ref->CheckGetPlug(), first);

  // Replaced in the registry: the cached object stays while it is alive.
  Load(id, "test.innerplug.full2");
  auto second = FullOf(id);
  // Without two distinct objects the comparisons below would prove nothing.
  ASSERT_NE(second, first);
  EXPECT_EQ(ref->CheckGetPlug(), first);
  EXPECT_EQ(ref->DoRequest({rt::Any(7)}).AsInt(), 7);
  EXPECT_EQ(first->Log(), (std::vector<std::string>{"request"}));

  // Once it reports release, the identifier is looked up again.
  first->released = 1;
  EXPECT_EQ(ref->CheckGetPlug(), second);
  EXPECT_EQ(ref->GetPlg(), second);
  // A default rt::Error means success.
  EXPECT_TRUE(ref->DispatchData("t", rt::Any(), rt::Any(1), rt::Any()) == rt::Error());
  EXPECT_EQ(second->Log(), (std::vector<std::string>{"dispatch:t"}));

  // Released and nothing found: none, and nothing cached.
  second->released = 1;
  std::string lone = testutil::UniqueId("ip-none");
  ref->ConfigInnerPlugId(lone);
  // Has to follow ConfigInnerPlugId, which clears the cache. CheckGetPlug then finds a cached
  // object with release flag 1, gets nothing for the new identifier and stores null in its place.
  ref->ConfigInnerPlug(second);
  EXPECT_EQ(ref->CheckGetPlug(), nullptr);
  EXPECT_EQ(ref->GetPlg(), nullptr);
}

// Calls the capabilities one after another and compares the log once, which checks the arrival and
// the order of the calls together.
TEST(InnerPlugTest, ForwardsToCapabilities) {
  std::string id = LoadNew("test.innerplug.full");
  auto t = FullOf(id);
  auto ref = NewInnerPlug2(nullptr);
  ref->ConfigInnerPlugId(id);

  EXPECT_FALSE(ref->DispatchData("raw/topic", rt::Any(), rt::Any(1), rt::Any()));
  auto sub = ref->SubscribeEx("s", rt::Any(), nullptr);
  EXPECT_FALSE(sub.err);
  EXPECT_EQ(sub.value, "s");
  EXPECT_EQ(ref->CreateMutex("m", rt::kSecond).value.AsText(), "m");
  EXPECT_FALSE(ref->MutextLock(rt::Any("m")));
  EXPECT_TRUE(ref->MutextUnLock(rt::Any("m")).ok);
  EXPECT_TRUE(ref->GradeOne(rt::Any(1), 5, {}));
  EXPECT_TRUE(ref->ReleaseOne(rt::Any(1), {}));
  EXPECT_EQ(ref->PickOne({}).AsText(), "picked");
  EXPECT_FALSE(ref->SetMapValue("k", rt::Any(1)));
  EXPECT_EQ(ref->GetMapValue("k").value.AsText(), "v:k");
  EXPECT_TRUE(ref->RemoveMapValue("k").removed);
  EXPECT_EQ(t->Log(), (std::vector<std::string>{"dispatch:raw/topic", "sub:s", "mutex:m", "lock",
                                                "unlock", "grade:5", "releaseone", "set:k"}));

  // The first call stores 1. The calls with 2 and 3 get 1 back, and the 9 would appear only if the
  // target had no shared map. The first removal answers the 1, and the second finds no entry.
  ValueFlag first = ref->LoadOrStore(rt::Any("k"), rt::Any(1));
  EXPECT_FALSE(first.flag);
  ValueFlag again = ref->LoadOrStore(rt::Any("k"), rt::Any(2));
  EXPECT_TRUE(again.flag);
  EXPECT_EQ(again.value.AsInt(), 1);
  EXPECT_EQ(ref->LoadOrStoreDefault(rt::Any("k"), rt::Any(3), rt::Any(9)).AsInt(), 1);
  ValueFlag removed = ref->RemoveAndGet(rt::Any("k"));
  EXPECT_TRUE(removed.flag);
  EXPECT_EQ(removed.value.AsInt(), 1);
  EXPECT_FALSE(ref->RemoveAndGet(rt::Any("k")).flag);
}

// Runs first with an identifier that nothing is loaded under, then with a plug-in that lacks the
// capabilities. Most calls tell the two cases apart by message; the lock calls use one text for
// both.
TEST(InnerPlugTest, FailuresWithoutTargetOrCapability) {
  RegisterTestTypes();
  auto ref = NewInnerPlug2(nullptr);
  ref->ConfigInnerPlugId("nobody-ip");
  EXPECT_EQ(ref->DispatchData("t", rt::Any(), rt::Any(), rt::Any()).Message(),
            "找不到内置插件[nobody-ip]");
  EXPECT_EQ(ref->SubscribeEx("t", rt::Any(), nullptr).err.Message(),
            "[nobody-ip]找不到对应的插件进行订阅");
  EXPECT_EQ(ref->DoRequest({}).AsError().Message(), "内置插件不存在");
  EXPECT_EQ(ref->GetMapValue("k").err.Message(), "插件不存在");
  // Only the prefix is compared, because the message goes on with the text form of the null
  // target.
  EXPECT_EQ(ref->MutextLock(rt::Any()).Message().rfind("[nobody-ip]插件[", 0), 0u);
  EXPECT_TRUE(ref->PickOne({}).IsNone());
  EXPECT_FALSE(ref->LoadOrStore(rt::Any("k"), rt::Any(1)).flag);
  EXPECT_TRUE(ref->RemoveAndGet(rt::Any("k")).value.IsNone());
  EXPECT_FALSE(ref->GradeOne(rt::Any(1), 1, {}));
  EXPECT_FALSE(ref->ReleaseOne(rt::Any(1), {}));
  EXPECT_EQ(ref->LoadOrStoreDefault(rt::Any("k"), rt::Any(1), rt::Any(9)).AsInt(), 9);

  std::string b = LoadNew("test.innerplug.bare");
  ref->ConfigInnerPlugId(b);
  rt::ObjectPtr bare = FindPlugin(b);
  EXPECT_EQ(ref->DoRequest({}).AsError().Message(), "内置插件不支持IRequestIntf接口");
  EXPECT_EQ(ref->PickOne({}).AsObject(), bare);  // the target itself
  EXPECT_EQ(ref->GetMapValue("k").err.Message(), "插件[" + b + "]不支持IPlgMap接口");
  // The plug-in exists this time but gives no shared map, so the 9 comes back and the 1 is not
  // stored.
  EXPECT_EQ(ref->LoadOrStoreDefault(rt::Any("k"), rt::Any(1), rt::Any(9)).AsInt(), 9);
  std::string sub = ref->SubscribeEx("t", rt::Any(), nullptr).err.Message();
  // The middle of the message holds the target's text form, so the beginning and the end are
  // checked separately.
  EXPECT_EQ(sub.rfind("[" + b + "]插件[", 0), 0u) << sub;
  EXPECT_NE(sub.find("]不能进行阅"), std::string::npos) << sub;
  std::string mx = ref->CreateMutex("m", rt::kSecond).err.Message();
  EXPECT_NE(mx.find("]不支持IMutexOpera"), std::string::npos) << mx;
  std::string disp = ref->DispatchData("t", rt::Any(), rt::Any(), rt::Any()).Message();
  EXPECT_NE(disp.find("不支持分发接口"), std::string::npos) << disp;

  // An empty topic is refused before the target is looked for.
  auto none = NewInnerPlug2(nullptr);
  // This reference has no identifier either, so getting the topic message shows which check runs
  // first.
  EXPECT_EQ(none->SubscribeEx("", rt::Any(), nullptr).err.Message(), "请指定订阅主题!");
}

// Splits the calls in two groups: those that test the release flag must fail without touching the
// target, and the rest must still reach it.
TEST(InnerPlugTest, ReleaseRefusesFlaggedCallsOnly) {
  std::string id = LoadNew("test.innerplug.full");
  auto t = FullOf(id);
  auto ref = NewInnerPlug2(nullptr);
  ref->ConfigInnerPlugId(id);
  ref->Release();
  ref->Release();  // again: same state
  EXPECT_EQ(ref->ReleaseFlag(), 1);
  EXPECT_EQ(ref->GetPlg(), nullptr);
  // The calls at the end of the test depend on the identifier surviving Release.
  EXPECT_EQ(ref->GetInnerPlugID(), id);
  EXPECT_FALSE(ref->IsValid());
  EXPECT_EQ(ref->DispatchData("t", rt::Any(), rt::Any(), rt::Any()).Message(), "已经被释放");
  EXPECT_EQ(ref->SubscribeEx("t", rt::Any(), nullptr).err.Message(), "当前插件已经被释放");
  EXPECT_EQ(ref->CreateMutex("m", rt::kSecond).err.Message(), "当前插件已经被释放");
  EXPECT_EQ(ref->MutextLock(rt::Any()).Message(), "当前插件已经被释放");
  EXPECT_EQ(ref->MutextUnLock(rt::Any()).err.Message(), "当前插件已经被释放");
  EXPECT_EQ(ref->SetMapValue("k", rt::Any(1)).Message(), "插件已经释放!");
  EXPECT_EQ(ref->GetMapValue("k").err.Message(), "插件已经释放!");
  EXPECT_FALSE(ref->RemoveMapValue("k").removed);
  // The target is still loaded and could have been found, so an empty log shows that the refusals
  // came before any forwarding.
  EXPECT_TRUE(t->Log().empty());

  // The unflagged calls find the target again by its identifier.
  EXPECT_EQ(ref->DoRequest({rt::Any(3)}).AsInt(), 3);
  EXPECT_EQ(ref->PickOne({}).AsText(), "picked");
  EXPECT_TRUE(ref->GradeOne(rt::Any(1), 2, {}));
  // PickOne reached the target as well but leaves no entry. Seeing the entries in t shows that the
  // second lookup found the same object as before.
  EXPECT_EQ(t->Log(), (std::vector<std::string>{"request", "grade:2"}));
}

// Three threads use the reference while this one switches it 300 times between a full and a bare
// target. Their answers are not checked, since a call may meet either target or the release flag;
// what counts is that all calls finish and the final state is right.
TEST(InnerPlugTest, ConcurrentUseWhileReconfigured) {
  std::string a = LoadNew("test.innerplug.full");
  std::string b = LoadNew("test.innerplug.bare");
  auto ref = NewInnerPlug2(nullptr);
  ref->ConfigInnerPlugId(a);
  std::atomic<bool> stop{false};
  std::vector<std::thread> users;
  for (int i = 0; i < 3; ++i) {
    users.emplace_back([&] {
      while (!stop.load()) {
        ref->DoRequest({rt::Any(1)});
        ref->DispatchData("t", rt::Any(), rt::Any(), rt::Any());
        (void)ref->String();
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    ref->ConfigInnerPlugId(i % 2 ? a : b);
    // Runs at i = 0, 50, 100, 150, 200 and 250. The flag stays set from the first time on, so
    // later dispatches are refused while DoRequest keeps resolving the changing identifier.
    if (i % 50 == 0) ref->Release();
  }
  stop = true;
  // The threads hold ref and stop by reference, so they must end before these leave scope. Joining
  // also leaves the last check to one thread.
  for (auto& t : users) t.join();
  // The last round, i = 299, is odd and left a configured, so this is a real change that clears
  // the cache.
  ref->ConfigInnerPlugId("");
  EXPECT_EQ(ref->CheckGetPlug(), nullptr);
}

}  // namespace
}  // namespace plgbase
