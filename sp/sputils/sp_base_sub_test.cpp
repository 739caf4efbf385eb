#include "sp/sputils/sp_base_sub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "dedure/factory/factory.h"
#include "plg/plgbase/hub_session.h"
#include "rt/fault.h"
#include "rt/sync.h"
#include "sp/sputils/detail/delivery.h"
#include "sp/sputils/sp_client.h"
#include "sp/sputils/subscribe.h"
#include "testsupport/wait.h"

namespace sputils {
namespace {

// An in-process client kind ("sp.ztest") that keeps the contract of
// sp_client.h without a broker: its "broker" is the set of topics it would
// have subscribed, and `Deliver` stands for a received message.
class TestClient final : public rt::Object,
                         public subpub::ISubPub,
                         public dedure::CheckEngineStarter,
                         public dedure::StatuGetter,
                         public dedure::Closer {
 public:
  explicit TestClient(std::string key) : key(std::move(key)) {}

  rt::Error CheckStart() override {
    {
      std::lock_guard lock(mu);
      if (started) return {};
      started = true;
    }
    ex->Pub(std::string(kEvtNotify), 0, {kEvtStarted});
    return {};
  }
  void Sub(const std::string& id, const std::string& topic, subpub::SubFunc fn) override {
    if (ex->SubN(id, topic, std::move(fn)) == 1 && !IsEventTopic(topic)) {
      std::lock_guard lock(mu);
      broker.insert(topic);
    }
  }
  bool Unsub(const std::string& id, const std::string& topic) override {
    if (ex->UnsubN(id, topic).left == 0 && !IsEventTopic(topic)) {
      std::lock_guard lock(mu);
      broker.erase(topic);
    }
    return true;
  }
  int Pub(const std::string& topic, int limit, const rt::Args& args) override {
    return ex->Pub(topic, limit, args);
  }
  std::string GetStatus(const rt::Args&) override {
    std::lock_guard lock(mu);
    return status;
  }
  rt::Error Close() override {
    closed.Notify();
    return {};
  }
  int Deliver(const std::string& topic, const std::string& payload) {
    return ex->Pub(topic, 0, {kEvtMessage, rt::Any::FromBytes(payload), topic});
  }
  std::set<std::string> Broker() {
    std::lock_guard lock(mu);
    return broker;
  }

  const std::string key;
  const std::shared_ptr<Subscribe> ex = NewSubscribe();
  rt::Signal closed;
  std::mutex mu;
  bool started = false;          // guarded by mu
  std::string status;            // guarded by mu
  std::set<std::string> broker;  // guarded by mu
};

std::shared_ptr<dedure::ConnectObjectRefStorage> TestClients() {
  static auto* registry = new std::shared_ptr<dedure::ConnectObjectRefStorage>(
      dedure::NewConnectObjectRefStorage([](const std::string& key) -> rt::ObjectPtr {
        return std::make_shared<TestClient>(key);
      }));
  return *registry;
}

class SpBaseSubTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    factory::RegisterCreateFunc("sp.ztest", NewSpCreator(TestClients()));
    factory::RegisterCreateFunc("sp.zother", [](const rt::Args&) -> factory::CreateResult {
      return {std::make_shared<dedure::StrMap>(), {}};
    });
  }

  // The client of the settings' sharing key (made when missing).
  static std::shared_ptr<TestClient> ClientOf(const std::string& form) {
    dedure::StrMap m;
    m.URLFormDecode(form);
    auto ref = TestClients()->CheckGetRef(SharingKey(m));
    auto client = std::dynamic_pointer_cast<TestClient>(ref->GetObject());
    ref->ReleaseRef();
    return client;
  }
};

// Collects deliveries.
struct Inbox {
  std::mutex mu;
  std::vector<std::pair<std::string, rt::Args>> got;
  subpub::SubFunc Fn() {
    return [this](const std::string&, const std::string& topic, const rt::Args& args) {
      std::lock_guard lock(mu);
      got.emplace_back(topic, args);
      return true;
    };
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return got.size();
  }
  // Deliveries run on the delivery workers: waits until `n` have arrived.
  bool WaitSize(size_t n) {
    return testsupport::WaitUntil([&] { return Size() >= n; });
  }
  std::vector<std::string> Payloads() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [topic, args] : got) {
      if (args.size() > 1 && args[1].kind() == rt::Kind::kBytes) out.push_back(args[1].AsBytes());
    }
    return out;
  }
};

// A callback that blocks until opened, recording what it was given. Its
// callbacks share its state, and it opens when it goes out of scope: a test
// that fails before Open leaves no delivery blocked on a gate that is gone.
class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() { Open(); }

  subpub::SubFunc Fn() {
    return [st = st_](const std::string&, const std::string&, const rt::Args& args) {
      std::unique_lock lock(st->mu);
      ++st->entered;
      st->cv.notify_all();
      st->cv.wait(lock, [&] { return st->open; });
      if (args.size() > 1 && args[1].kind() == rt::Kind::kBytes) {
        st->seen.push_back(args[1].AsBytes());
      }
      ++st->returned;
      return true;
    };
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(st_->mu);
    return st_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return st_->entered >= n; });
  }
  void Open() {
    {
      std::lock_guard lock(st_->mu);
      st_->open = true;
    }
    st_->cv.notify_all();
  }
  int Returned() {
    std::lock_guard lock(st_->mu);
    return st_->returned;
  }
  // The payloads of the calls that returned, in order.
  std::vector<std::string> Seen() {
    std::lock_guard lock(st_->mu);
    return st_->seen;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;              // guarded by mu
    int entered = 0;                // guarded by mu
    int returned = 0;               // guarded by mu
    std::vector<std::string> seen;  // guarded by mu
  };
  const std::shared_ptr<State> st_ = std::make_shared<State>();
};

// Waits until no delivery task is queued or running (the gates of earlier
// tests are open).
void WaitDeliveriesIdle() {
  auto pool = detail::DeliveryWorkers();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return pool->Busy() == 0 && pool->Queued() == 0; }));
}

class CapturingLogger : public dedure::Logger {
 public:
  void LogPrintfArgs(dedure::LogLevel level, std::string_view format,
                     const rt::Args& args) override {
    std::lock_guard lock(mu);
    lines.push_back(std::to_string(level) + ":" + rt::Format(format, args));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(SpBaseSubTest, OpensSharedClientAndSubscribesDataAndEventTopics) {
  const std::string conf = "conntype=ztest&connstr=h1&topic=pos/%2B&extra=1";
  SpBaseSub s("plug");
  Inbox in;
  ASSERT_FALSE(s.ReloadConfString(conf, in.Fn()));
  std::string id = s.GetSubSessionID();
  EXPECT_EQ(id.rfind("plug-sub-", 0), 0u) << id;
  EXPECT_EQ(s.ConfString(), "connstr=h1;conntype=ztest;extra=1;topic=pos/+");
  EXPECT_EQ(s.StatusText().find("connstr=h1;conntype=ztest;extra=1;topic=pos/+, step:["), 0u);
  EXPECT_NE(s.StatusText().find("]checkSub->AddSession:2"), std::string::npos);

  auto client = ClientOf(conf);
  EXPECT_EQ(client->ex->StatusDetail(),
            "topic:4,evt/exchange:1,evt/notify:1,evt/notifyext:1,pos/+:1");
  EXPECT_EQ(client->Broker(), std::set<std::string>{"pos/+"});
  EXPECT_EQ(in.Size(), 0u);  // the start event came before the subscription
  EXPECT_EQ(client->Deliver("pos/a", "x"), 1);
  ASSERT_TRUE(in.WaitSize(1));
  EXPECT_EQ(in.got[0].first, "pos/a");
  EXPECT_EQ(in.got[0].second, (rt::Args{0, rt::Any::FromBytes("x"), "pos/a"}));

  {
    std::lock_guard lock(client->mu);
    client->status = "client says";
  }
  EXPECT_EQ(s.StatusText(), "client says");

  // Equal settings: nothing happens, the new callback is not taken.
  Inbox other;
  ASSERT_FALSE(s.ReloadConfString("topic=pos/%2B&extra=1&conntype=ztest&connstr=h1", other.Fn()));
  EXPECT_EQ(s.GetSubSessionID(), id);
  client->Deliver("pos/a", "y");
  ASSERT_TRUE(in.WaitSize(2));
  EXPECT_EQ(other.Size(), 0u);

  // Any change reopens under a new identifier (closing first, so the client
  // that only this session held is closed and a new one made).
  ASSERT_FALSE(s.ReloadConfString("conntype=ztest&connstr=h1&topic=pos/%2B&extra=2", other.Fn()));
  EXPECT_NE(s.GetSubSessionID(), id);
  EXPECT_TRUE(client->closed.WaitFor(std::chrono::seconds(30)));
  client = ClientOf(conf);
  client->Deliver("pos/a", "z");
  ASSERT_TRUE(other.WaitSize(1));
  EXPECT_EQ(in.Size(), 2u);

  EXPECT_FALSE(s.Close());
  EXPECT_EQ(client->ex->TopicCount(), 0);  // every topic unsubscribed, events too
  EXPECT_EQ(client->Broker(), std::set<std::string>{});
  EXPECT_TRUE(client->closed.WaitFor(std::chrono::seconds(30)));  // the last session let go
  EXPECT_EQ(s.Close(), plgbase::ErrClosedPipe());
  EXPECT_EQ(s.GetSubSessionID(), "");
}

TEST_F(SpBaseSubTest, EvtSettingAndDefaultTopic) {
  struct Case {
    const char* evt;  // nullptr: absent
    int topics;
  } cases[] = {{nullptr, 4}, {"1", 4}, {"", 4}, {"x", 4}, {"0", 1}, {"2", 1}};
  for (const auto& c : cases) {
    std::string conf = "conntype=ztest&connstr=evt&topic=";
    if (c.evt) conf += std::string("&evt=") + c.evt;
    SpBaseSub s("p");
    Inbox in;
    ASSERT_FALSE(s.ReloadConfString(conf, in.Fn()));
    auto client = ClientOf(conf);
    EXPECT_EQ(client->ex->TopicCount(), c.topics) << conf;
    EXPECT_EQ(client->ex->GetTopicSubCount("DATA"), 1) << conf;
    s.Close();
  }
}

TEST_F(SpBaseSubTest, SessionsShareAClientByKey) {
  SpBaseSub a("a"), b("b"), c("c");
  Inbox ia, ib, ic;
  ASSERT_FALSE(a.ReloadConfString("conntype=ztest&connstr=share&clientid=1&topic=ta", ia.Fn()));
  ASSERT_FALSE(
      b.ReloadConfString("conntype=ztest&connstr=share&clientid=1&topic=tb&evt=0", ib.Fn()));
  ASSERT_FALSE(
      c.ReloadConfString("conntype=ztest&connstr=share&clientid=1&connrand=2&topic=ta", ic.Fn()));
  auto shared = ClientOf("connstr=share&clientid=1");
  auto own = ClientOf("connstr=share&clientid=1&connrand=2");
  ASSERT_NE(shared, own);
  EXPECT_EQ(shared->Broker(), (std::set<std::string>{"ta", "tb"}));
  shared->Deliver("ta", "1");
  shared->Deliver("tb", "2");
  ASSERT_TRUE(ia.WaitSize(1));
  ASSERT_TRUE(ib.WaitSize(1));
  EXPECT_EQ(ia.Size(), 1u);
  EXPECT_EQ(ib.Size(), 1u);
  EXPECT_EQ(ic.Size(), 0u);
  a.Close();
  EXPECT_FALSE(shared->closed.IsSet());
  b.Close();
  c.Close();
  EXPECT_TRUE(shared->closed.WaitFor(std::chrono::seconds(30)));
  EXPECT_TRUE(own->closed.WaitFor(std::chrono::seconds(30)));
}

TEST_F(SpBaseSubTest, FailedOpens) {
  CapturingLogger log;
  SpBaseSub s("p", &log);
  EXPECT_EQ(s.Close(), plgbase::ErrClosedPipe());  // never opened
  EXPECT_EQ(s.ExecuteAction(1, {}).err, dedure::ErrInvalidObject());

  rt::Error err = s.ReloadConfString("connstr=x", nullptr);
  EXPECT_EQ(err.Message(), "[sp.]未注册创建方法");
  EXPECT_NE(s.StatusText().find("]checkSub->AddSession:-1, err:[sp.]未注册创建方法"),
            std::string::npos);
  EXPECT_EQ(s.ReloadConfString("connstr=x", nullptr), rt::Error());  // not retried
  EXPECT_FALSE(s.Close());  // after a failed open: no error, nothing changes
  EXPECT_FALSE(s.GetSubSessionID().empty());

  err = s.ReloadConf(wrapper::SuperValue(), nullptr);  // no configuration: empty settings
  EXPECT_EQ(err.Message(), "[sp.]未注册创建方法");

  err = s.ReloadConfString("conntype=zother", nullptr);
  EXPECT_EQ(err.Message(), "sp.zother不是dedure.ObjectInnerRef对象");
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(log.lines[2], "3:创建插件异常:sp.zother不是dedure.ObjectInnerRef对象");

  // No settings at all closes an open session.
  ASSERT_FALSE(s.ReloadConfString("conntype=ztest&connstr=f", nullptr));
  EXPECT_EQ(s.ExecuteAction(1, {}).err, dedure::ErrUnsupported());
  EXPECT_FALSE(s.ReloadConfMap(nullptr, nullptr));
  EXPECT_EQ(s.Close(), plgbase::ErrClosedPipe());
}

TEST_F(SpBaseSubTest, ConfigurationObjectAndMaskedPasswords) {
  auto [conf, perr] = wrapper::NewSVFromBufCache(
      R"({"url":"conntype=ztest&connstr=m&pass=s1&topic=a","pass":"s2","user":"u"})", false);
  ASSERT_FALSE(perr);
  SpBaseSub s("p");
  ASSERT_FALSE(s.ReloadConf(conf, nullptr));
  // Members win over the pairs of "url"; the real values stay in the text.
  EXPECT_EQ(s.ConfString(),
            "connstr=m;conntype=ztest;pass=s2;topic=a;"
            "url=conntype=ztest&connstr=m&pass=s1&topic=a;user=u");
  EXPECT_EQ(ClientOf("connstr=m&user=u&pass=s2")->ex->TopicCount(), 4);
  std::string status = s.StatusText();
  EXPECT_EQ(status.find("connstr=m;conntype=ztest;pass=****;topic=a;"
                        "url=conntype=ztest&connstr=m&pass=****&topic=a;user=u, step:"),
            0u)
      << status;
  EXPECT_EQ(status.find("s1"), std::string::npos);
  EXPECT_EQ(status.find("s2"), std::string::npos);
}

// A callback that raises a fault is stopped at the session; the other
// sessions still get the message, and it gets the next one.
TEST_F(SpBaseSubTest, FaultingCallbackIsContained) {
  SpBaseSub bad("bad"), good("good");
  std::atomic<int> bad_calls{0};
  ASSERT_FALSE(
      bad.ReloadConfString("conntype=ztest&connstr=fault&evt=0", [&](auto&, auto&, auto&) -> bool {
        if (bad_calls++ == 0) throw std::runtime_error("boom");
        return true;
      }));
  Inbox in;
  ASSERT_FALSE(good.ReloadConfString("conntype=ztest&connstr=fault&evt=0&x=1", in.Fn()));
  auto client = ClientOf("connstr=fault");
  // Both sessions' queues take each delivery; the fault happens later, on
  // the bad session's own turn.
  EXPECT_EQ(client->Deliver("DATA", "1"), 2);
  EXPECT_EQ(client->Deliver("DATA", "2"), 2);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return bad_calls.load() == 2; }));
  EXPECT_TRUE(in.WaitSize(2));
}

// A session whose callback blocks holds back its own deliveries only: the
// client's thread and the other sessions go on, and the blocked session
// gets everything, in order, once its callback returns.
TEST_F(SpBaseSubTest, BlockedSessionHoldsOnlyItself) {
  SpBaseSub slow("slow"), fast("fast");
  Gate gate;
  Inbox in;
  ASSERT_FALSE(slow.ReloadConfString("conntype=ztest&connstr=block&evt=0", gate.Fn()));
  ASSERT_FALSE(fast.ReloadConfString("conntype=ztest&connstr=block&evt=0&x=1", in.Fn()));
  auto client = ClientOf("connstr=block");
  for (int i = 0; i < 100; ++i) client->Deliver("DATA", std::to_string(i));  // never waits
  ASSERT_TRUE(in.WaitSize(100));
  ASSERT_TRUE(gate.WaitEntered(1));
  EXPECT_EQ(slow.Queued(), 99u);
  gate.Open();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return gate.Returned() == 100; }));
  std::vector<std::string> want;
  for (int i = 0; i < 100; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(in.Payloads(), want);
  EXPECT_EQ(gate.Seen(), want);
  EXPECT_EQ(slow.Dropped(), 0u);
}

// However many sessions block (up to 256 at once), the others still get
// their deliveries at once, in order, and the blocked ones go on once let go.
TEST_F(SpBaseSubTest, ManyBlockedSessionsLeaveTheOthersWorking) {
  constexpr int kBlocked = 256;
  Gate gate;
  std::vector<std::unique_ptr<SpBaseSub>> blocked;
  for (int i = 0; i < kBlocked; ++i) {
    blocked.push_back(std::make_unique<SpBaseSub>("blocked"));
    ASSERT_FALSE(blocked.back()->ReloadConfString(
        "conntype=ztest&connstr=many&evt=0&topic=SLOW&n=" + std::to_string(i), gate.Fn()));
  }
  SpBaseSub free_session("free");
  Inbox in;
  ASSERT_FALSE(free_session.ReloadConfString("conntype=ztest&connstr=many&evt=0", in.Fn()));
  auto client = ClientOf("connstr=many");
  EXPECT_EQ(client->Deliver("SLOW", "x"), kBlocked);
  ASSERT_TRUE(gate.WaitEntered(kBlocked));
  std::vector<std::string> want;
  for (int i = 0; i < 100; ++i) {
    want.push_back(std::to_string(i));
    client->Deliver("DATA", want.back());
  }
  ASSERT_TRUE(in.WaitSize(100));
  EXPECT_EQ(in.Payloads(), want);
  gate.Open();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return gate.Returned() == kBlocked; }));
  for (auto& s : blocked) s->Close();
}

// A full queue drops its oldest deliveries: one warning when the overflow
// starts, one line with the count once the session has caught up.
TEST_F(SpBaseSubTest, FullQueueDropsTheOldestAndSaysSo) {
  SpBaseSub s("full", &dedure::DefaultSysLogger(), SpBaseSub::Options{5});
  std::mutex mu;
  std::vector<std::pair<bool, std::string>> notices;
  s.SetNotice([&](bool warn, const std::string& text) {
    std::lock_guard lock(mu);
    notices.emplace_back(warn, text);
  });
  Gate gate;
  ASSERT_FALSE(s.ReloadConfString("conntype=ztest&connstr=full&evt=0", gate.Fn()));
  auto client = ClientOf("connstr=full");
  client->Deliver("DATA", "0");
  ASSERT_TRUE(gate.WaitEntered(1));  // "0" is under way, the queue empty
  for (int i = 1; i <= 11; ++i) client->Deliver("DATA", std::to_string(i));
  EXPECT_EQ(s.Queued(), 5u);
  EXPECT_EQ(s.Dropped(), 6u);
  gate.Open();
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    std::lock_guard lock(mu);
    return notices.size() == 2;
  }));
  EXPECT_EQ(gate.Seen(), (std::vector<std::string>{"0", "7", "8", "9", "10", "11"}));
  std::lock_guard lock(mu);
  const std::string id = s.GetSubSessionID();
  EXPECT_EQ(notices[0], std::make_pair(true, "subscription " + id +
                                                 ": 5 deliveries waiting, dropping the oldest"));
  EXPECT_EQ(notices[1],
            std::make_pair(false, "subscription " + id + ": deliveries flow again, 6 dropped"));
}

// Closing drops what is queued: the callback under way may still finish,
// nothing queued starts afterwards. An overflow under way ends with a line
// counting its drops and the close's.
TEST_F(SpBaseSubTest, CloseDropsQueuedDeliveries) {
  SpBaseSub s("close", &dedure::DefaultSysLogger(), SpBaseSub::Options{2});
  std::mutex mu;
  std::vector<std::pair<bool, std::string>> notices;
  s.SetNotice([&](bool warn, const std::string& text) {
    std::lock_guard lock(mu);
    notices.emplace_back(warn, text);
  });
  Gate gate;
  ASSERT_FALSE(s.ReloadConfString("conntype=ztest&connstr=close&evt=0", gate.Fn()));
  auto client = ClientOf("connstr=close");
  client->Deliver("DATA", "0");
  ASSERT_TRUE(gate.WaitEntered(1));
  for (int i = 1; i < 5; ++i) client->Deliver("DATA", std::to_string(i));  // 1 and 2 dropped
  const std::string id = s.GetSubSessionID();
  EXPECT_FALSE(s.Close());
  gate.Open();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return gate.Returned() == 1; }));
  WaitDeliveriesIdle();
  EXPECT_EQ(gate.Returned(), 1);
  EXPECT_EQ(client->Deliver("DATA", "late"), 0);  // unsubscribed
  std::lock_guard lock(mu);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_TRUE(notices[0].first);
  EXPECT_EQ(notices[1], std::make_pair(false, "subscription " + id + ": closed, 4 dropped"));
}

}  // namespace
}  // namespace sputils
