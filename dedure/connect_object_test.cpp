/*
 * Exercises the shared-object storage with a fake client that counts its starts and closes.
 * Fixture's creator counts how often it runs and picks the kind of object by connection string:
 * "plain" gives one without capabilities, "none" gives no object, and other strings give a
 * FakeClient. The tests compare entry pointers, reference counts and these counters. Since closing
 * happens on another thread, a test must wait for the client's signal before it reads what Close
 * recorded.
 */
#include "dedure/connect_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "dedure/log.h"
#include "dedure/strmap.h"
#include "rt/sync.h"

namespace dedure {
namespace {

using namespace std::chrono_literals;

// A shared client double that offers every capability and records closes.
class FakeClient : public rt::Object,
                   public CheckEngineStarter,
                   public StatuGetter,
                   public ActionExecutor,
                   public Closer {
 public:
  explicit FakeClient(std::string key) : key_(std::move(key)) {}
  rt::Error CheckStart() override {
    starts++;
    return {};
  }
  std::string GetStatus(const rt::Args& args) override {
    // Echoes the number of arguments, so a test can tell that they were forwarded.
    return "up/" + std::to_string(args.size());
  }
  ActionResult ExecuteAction(int code, const rt::Args& args) override {
    return {rt::Any(code + static_cast<int>(args.size())), {}};
  }
  rt::Error Close() override {
    // Has to come before Notify: the id is a plain field, and the test reads it once the signal
    // has arrived.
    close_thread = std::this_thread::get_id();
    closes++;
    closed.Notify();
    return rt::Error::New("close errors are not looked at");
  }

  const std::string key_;
  std::atomic<int> starts{0};
  std::atomic<int> closes{0};
  std::thread::id close_thread;  // written before closed is notified
  rt::Signal closed;
};

// A shared object that offers no capability.
class PlainObject : public rt::Object {};

// The creator captures this, so a Fixture has to stay where it was built. creates is declared
// first and is therefore ready before the storage exists.
struct Fixture {
  std::atomic<int> creates{0};
  std::shared_ptr<ConnectObjectRefStorage> storage =
      NewConnectObjectRefStorage([this](const std::string& connstr) -> rt::ObjectPtr {
        creates++;
        if (connstr == "plain") return std::make_shared<PlainObject>();
        if (connstr == "none") return nullptr;
        return std::make_shared<FakeClient>(connstr);
      });
};

TEST(ConnectObjectRefStorage, ConcurrentGetsShareOneEntryMadeOnce) {
  Fixture f;
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<ObjectInnerRef>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it. Each thread writes only its own
    // slot, so the vector needs no lock.
    threads.emplace_back([&, i] { got[i] = f.storage->CheckGetRef("connstr=tcp://h:1&user=u"); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.creates.load(), 1);
  for (const auto& e : got) EXPECT_EQ(e, got[0]);
  // Each of the eight calls added a reference, also those that found the entry already made.
  EXPECT_EQ(got[0]->RefCount(), kThreads);
  EXPECT_EQ(f.storage->Len(), 1u);
}

TEST(ConnectObjectRefStorage, DifferentConnectionStringsGiveSeparateObjects) {
  Fixture f;
  // The whole string is the key: a differing connrand alone is enough to get a separate client for
  // the same clientid.
  auto a = f.storage->CheckGetRef("clientid=1&connrand=a");
  auto b = f.storage->CheckGetRef("clientid=1&connrand=b");
  auto c = f.storage->CheckGetRef("clientid=2&connrand=a");
  EXPECT_NE(a, b);
  EXPECT_NE(a->GetObject(), b->GetObject());
  EXPECT_NE(a->GetObject(), c->GetObject());
  EXPECT_EQ(f.creates.load(), 3);
}

TEST(ConnectObjectRefStorage, LastReleaseRemovesAndClosesOnAnotherThread) {
  Fixture f;
  auto e1 = f.storage->CheckGetRef("k");
  auto e2 = f.storage->CheckGetRef("k");
  auto client = std::dynamic_pointer_cast<FakeClient>(e1->GetObject());
  ASSERT_TRUE(client);

  // e1 and e2 are the same entry with a count of 2, so the first release leaves the client in
  // place for the other user.
  EXPECT_EQ(e1->ReleaseRef(), 0);
  EXPECT_EQ(e2->GetObject(), client);
  EXPECT_EQ(f.storage->Len(), 1u);

  EXPECT_EQ(e2->ReleaseRef(), 1);
  // The caller's pointer keeps the entry itself alive, but the object has already been moved out
  // of it.
  EXPECT_EQ(e2->GetObject(), nullptr);
  EXPECT_EQ(f.storage->Len(), 0u);
  ASSERT_TRUE(client->closed.WaitFor(10s));
  EXPECT_NE(client->close_thread, std::this_thread::get_id());
  EXPECT_EQ(client->closes.load(), 1);

  // A later request makes a new entry and a new object.
  auto e3 = f.storage->CheckGetRef("k");
  // e2 still exists as an emptied entry. It is no longer in the map, so the same string starts
  // over with a second creator call.
  EXPECT_NE(e3, e2);
  EXPECT_NE(e3->GetObject(), client);
  EXPECT_EQ(f.creates.load(), 2);
  f.storage->ReleaseRef(e3);
  EXPECT_EQ(f.storage->Len(), 0u);
}

TEST(ConnectObjectRefStorage, CapabilitiesAreForwarded) {
  Fixture f;
  auto e = f.storage->CheckGetRef("k");
  EXPECT_FALSE(e->CheckStart());
  EXPECT_EQ(std::dynamic_pointer_cast<FakeClient>(e->GetObject())->starts.load(), 1);
  EXPECT_EQ(e->GetStatus({1, 2}), "up/2");
  auto [value, err] = e->ExecuteAction(40, {1, 2});
  EXPECT_FALSE(err);
  // The fake adds the argument count to the code: 40 + 2 = 42, so both must have been passed on.
  EXPECT_EQ(value, rt::Any(42));
  e->ReleaseRef();
}

TEST(ConnectObjectRefStorage, MissingCapabilitiesAnswerTheSharedUnsupportedError) {
  Fixture f;
  for (const char* key : {"plain", "none"}) {
    SCOPED_TRACE(key);
    auto e = f.storage->CheckGetRef(key);
    EXPECT_EQ(e->GetObject() == nullptr, std::string(key) == "none");
    EXPECT_EQ(e->CheckStart(), ErrUnsupported());
    auto [value, err] = e->ExecuteAction(1, {});
    EXPECT_EQ(err, ErrUnsupported());
    EXPECT_TRUE(value.IsNone());
    EXPECT_EQ(e->GetStatus({}), "");
    // The answer tells that the entry left the storage, so it is 1 even where there was nothing to
    // close.
    EXPECT_EQ(e->ReleaseRef(), 1);
  }
}

TEST(ConnectObjectRefStorage, StatusIsSortedAndMasksThePassword) {
  Fixture f;
  StrMap conf{{"connstr", "tcp://h:1883"},
              {"user", "u"},
              {"pass", "s3cret"},
              {"clientid", "c"},
              {"connrand", "1"}};
  // The keys are written in the order given here, which is also the order the status text shows,
  // with the address percent-encoded.
  std::string withpass =
      conf.URLFormEncodeKeylst({"connstr", "user", "pass", "clientid", "connrand"});
  auto c = f.storage->CheckGetRef("plain");
  auto a = f.storage->CheckGetRef(withpass);
  auto b = f.storage->CheckGetRef(withpass);
  auto n = f.storage->CheckGetRef("none");

  // The entry with the password comes first because its string begins with "connstr", and 'c'
  // sorts before 'n' and 'p'. The two requests for it show as ref:2, and the one argument as up/1.
  EXPECT_EQ(f.storage->GetStatus({7}),
            "connstr:connstr=tcp%3A%2F%2Fh%3A1883&user=u&pass=****&clientid=c&connrand=1\n"
            "ref:2\n:status:up/1\n\n"
            "connstr:none\nref:1\n\n"
            "connstr:plain\nref:1\n\n");
  // The lookup key keeps the real password.
  EXPECT_EQ(a->ConnStr(), withpass);
  // This lookup takes a third reference on the entry that a and b share, which is why a appears
  // twice in the release list below.
  EXPECT_EQ(f.storage->CheckGetRef(withpass), a);
  for (auto& e : {a, a, b, c, n}) e->ReleaseRef();
  EXPECT_EQ(f.storage->Len(), 0u);
}

TEST(ConnectObjectRefStorage, MaskConnStrPass) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"pass=x", "pass=****"},
      {"a=1&pass=x&b=2", "a=1&pass=****&b=2"},
      {"pa%73s=x", "pa%73s=****"},
      {"pass=", "pass="},
      {"passwd=x&xpass=y", "passwd=x&xpass=y"},
      {"", ""},
      {"a&&pass=1", "a&&pass=****"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskConnStrPass(c.in), c.want) << c.in;
}

// Five entries are held, and the filter leaves the three fake clients. It also makes the static
// casts in the comparison and the visitor valid.
TEST(ConnectObjectRefStorage, RangeFiltersSortsAndStops) {
  Fixture f;
  std::vector<std::shared_ptr<ObjectInnerRef>> held;
  for (const char* k : {"c", "a", "plain", "b", "none"}) held.push_back(f.storage->CheckGetRef(k));
  std::vector<std::string> seen;
  f.storage->Range(
      [](const rt::ObjectPtr& o) { return std::dynamic_pointer_cast<FakeClient>(o) != nullptr; },
      [](const rt::ObjectPtr& x, const rt::ObjectPtr& y) {
        return std::static_pointer_cast<FakeClient>(x)->key_ <
               std::static_pointer_cast<FakeClient>(y)->key_;
      },
      [&](const rt::ObjectPtr& o) {
        seen.push_back(std::static_pointer_cast<FakeClient>(o)->key_);
        // Answers false once "b" is in the list, so "c" passes the filter but is never visited.
        return seen.size() < 2;
      });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  int all = 0;
  f.storage->Range(nullptr, nullptr, [&](const rt::ObjectPtr&) { return ++all > 0; });
  EXPECT_EQ(all, 4);  // the entry without an object is skipped
  for (auto& e : held) e->ReleaseRef();
}

// Users taking and giving back one key concurrently: every object made is
// closed exactly once and the storage ends empty.
TEST(ConnectObjectRefStorage, ConcurrentGetAndReleaseCloseEachObjectOnce) {
  // Guards made, which the creator fills from whichever thread finds the key missing.
  std::mutex mu;
  std::vector<std::shared_ptr<FakeClient>> made;
  auto storage = NewConnectObjectRefStorage([&](const std::string& k) -> rt::ObjectPtr {
    auto c = std::make_shared<FakeClient>(k);
    std::lock_guard lock(mu);
    made.push_back(c);
    return c;
  });
  std::atomic<int> last_releases{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      // Six threads make 1800 rounds in total. How many objects that takes depends on how often
      // the count falls to zero, so the checks compare with made.size() and not with a fixed
      // number.
      for (int i = 0; i < 300; ++i) {
        auto e = storage->CheckGetRef("shared");
        EXPECT_NE(e->GetObject(), nullptr);  // never closed while held
        last_releases += e->ReleaseRef();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(storage->Len(), 0u);
  std::lock_guard lock(mu);
  // More last releases than objects are possible: one thread drops the count to 0, another takes
  // the entry and drops it to 0 again, and then both find 0 under the lock and answer 1 for one
  // object.
  EXPECT_GE(last_releases.load(), static_cast<int>(made.size()));
  for (const auto& c : made) {
    // The closing threads are detached, so joining the workers does not wait for them; the signal
    // does.
    ASSERT_TRUE(c->closed.WaitFor(10s));
    EXPECT_EQ(c->closes.load(), 1);
  }
}

}  // namespace
}  // namespace dedure
