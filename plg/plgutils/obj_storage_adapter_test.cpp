/*
 * Checks what a caller of the adapter sees, namely the request object, the error texts and the
 * message list, with real HTTP over loopback in between. The fixture writes a file with a single
 * object "a", loads it into a pool under a unique route prefix and points an adapter there, so one
 * lease is enough to exhaust the pool. The last two tests build adapters of their own: one has no
 * url, the other talks to a handler that blocks until it is told to go on.
 */
#include "plg/plgutils/obj_storage_adapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "goutils/gohttp/serve_mux.h"
#include "plg/plgutils/obj_storage.h"
#include "plg/plgutils/plgutils_test_util.h"
#include "rt/fmt.h"
#include "testsupport/httptest/server.h"
#include "testsupport/services.h"

namespace plgutils {
namespace {

using testutil::Conf;
using testutil::WaitFor;

// A pool in this process serving its routes on a loopback server, and an
// adapter that reaches it over HTTP, as a client process would.
class ObjStorageAdapterTest : public ::testing::Test {
 protected:
  // The order matters: the pool loads the file when it is configured, and the adapter needs the
  // server's URL and the prefix.
  void SetUp() override {
    (void)gohttp::CheckDefaultGoHttpServeMux();
    srv_ = std::make_unique<httptest::TestServer>(nullptr);
    prefix_ = "/" + testsupport::UniqueName("objs");
    file_ =
        (std::filesystem::path(::testing::TempDir()) / (testsupport::UniqueName("objs") + ".json"))
            .string();
    std::ofstream(file_) << R"([{"id":"a","data":{"user":"ua","host":"h1"}}])";
    pool_ = std::make_shared<ObjStoragePlg>(testsupport::UniqueName("pool"));
    ObjStorageTimings t;
    t.startup_window = rt::Duration::zero();
    pool_->SetTimings(t);
    ASSERT_FALSE(pool_->ReloadConf(
        Conf(rt::Sprintf(R"({"local-file":"%s","api-prefix":"%s"})", file_, prefix_))));
    // The trailing slash exercises the trimming in ReloadConf, and the upper-case key UA has to
    // match the "ua" in the file.
    ad_ = MakeAdapter(rt::Sprintf(R"({"url":"%s%s/","data-repl":"UA=u2"})", srv_->URL(), prefix_));
  }
  void TearDown() override {
    // The adapter goes first, so its workers stop while the pool they call still exists.
    ad_->Close();
    pool_->Close();
    std::filesystem::remove(file_);
  }

  static std::shared_ptr<ObjStorageAdapter> MakeAdapter(const std::string& conf) {
    auto ad = std::make_shared<ObjStorageAdapter>(testsupport::UniqueName("adapter"));
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and need a
    // void function.
    EXPECT_FALSE(ad->ReloadConf(Conf(conf)));
    return ad;
  }

  // Leaves "id" out when it is empty, which serves get requests and the missing-id cases alike.
  static wrapper::SuperValue Req(const std::string& sid, const std::string& id = "") {
    auto req = wrapper::NewSVObjectCache(false);
    req.SetKeyString("sessionid", sid);
    if (!id.empty()) req.SetKeyString("id", id);
    return req;
  }

  std::unique_ptr<httptest::TestServer> srv_;
  std::string prefix_, file_;
  std::shared_ptr<ObjStoragePlg> pool_;
  std::shared_ptr<ObjStorageAdapter> ad_;
};

// The steps build on each other: the lease of s1 is why s2 is refused, and the release is why the
// later ping is refused.
TEST_F(ObjStorageAdapterTest, LeasesPingsAndReleasesThroughThePool) {
  wrapper::SuperValue req = Req("s1");
  req.SetKeyString("mine", "kept");
  rt::Any got = ad_->GetValue(1, {req.AsAny()});
  ASSERT_FALSE(got.AsError()) << got.AsError().Message();
  // Comparing the whole text shows that the caller's own key survives, that id and data are added
  // to the same object, and that "ua" became "u2".
  EXPECT_EQ(req.AsJSONBytesEx(false, false),
            R"({"sessionid":"s1","mine":"kept","id":"a","data":{"user":"u2","host":"h1"}})");
  EXPECT_EQ(pool_->OnlineCnt(), 1);

  // The pool has nothing left.
  EXPECT_EQ(ad_->GetValue(1, {Req("s2").AsAny()}).AsError().Message(), "102:没有可用账号");

  wrapper::SuperValue ping = Req("s1", "a");
  EXPECT_FALSE(ad_->OperaAction(1, {ping.AsAny()}));
  // The default -9 tells a missing code from a real 0.
  EXPECT_EQ(ping.AsInt64("code", -9), 0);
  EXPECT_FALSE(ad_->OperaAction(2, {Req("s1", "a").AsAny()}));
  EXPECT_EQ(pool_->OnlineCnt(), 0);
  // A refused ping is no error: the reply lands in the request.
  wrapper::SuperValue late = Req("s1", "a");
  EXPECT_FALSE(ad_->OperaAction(1, {late.AsAny()}));
  // The refusal shows up only here, as the call above returned no error.
  EXPECT_EQ(late.AsInt64("code", 0), -1);
  EXPECT_EQ(late.AsInt64("errcode", 0), 102);
  EXPECT_EQ(late.StringByName("msg", ""), "SESSION已经下线, a:s1");
  // A release of an unknown object is no error either.
  EXPECT_FALSE(ad_->OperaAction(2, {Req("s9", "zz").AsAny()}));

  // Refused before any call.
  struct Case {
    int kind;
    rt::Args args;
    std::string want;
  };
  // Ping and release word the same mistake differently, so the texts are pinned per kind. The last
  // case has no arguments at all and fails before the kind is considered.
  const std::vector<Case> cases = {
      {1, {Req("", "a").AsAny()}, "参数异常:SessionID为空"},
      {1, {Req("s", "").AsAny()}, "参数异常:对象ID为空"},
      {2, {Req("", "a").AsAny()}, "sessionid为空"},
      {2, {Req("s", "").AsAny()}, "对象ID为空"},
      {1, {}, "非法的传入参数"},
  };
  for (const auto& c : cases) EXPECT_EQ(ad_->OperaAction(c.kind, c.args).Message(), c.want);
  EXPECT_EQ(ad_->GetValue(1, {Req("").AsAny()}).AsError().Message(), "缺少sessionid参数");
  EXPECT_TRUE(ad_->GetValue(2, {Req("x").AsAny()}).IsNone());
}

TEST_F(ObjStorageAdapterTest, ReplacementThatBreaksTheDataKeepsIt) {
  // Reconfigures the running adapter. Its key includes the quotes, so {"user":"ua"} turns into
  // {x:"ua"}, which does not parse.
  ASSERT_FALSE(ad_->ReloadConf(
      Conf(rt::Sprintf(R"({"url":"%s%s","data-repl":"\"USER\"=x"})", srv_->URL(), prefix_))));
  wrapper::SuperValue req = Req("s3");
  ASSERT_FALSE(ad_->GetValue(1, {req.AsAny()}).AsError());
  EXPECT_EQ(req.Find("data").AsJSONBytesEx(false, false), R"({"user":"ua","host":"h1"})");
  std::string msgs;
  // Each entry is an argument list, not a finished line; it is flattened to text so that a
  // substring search works.
  ad_->Msgs().List()->Range([&](const rt::Args& e) {
    for (const auto& v : e) msgs += rt::Sprintf("%v ", v);
    return true;
  });
  EXPECT_NE(msgs.find("[s3]替换后解析异常:"), std::string::npos) << msgs;
}

TEST_F(ObjStorageAdapterTest, WithoutUrlTheClientErrorIsTheAnswer) {
  // With an empty url the target is just "/get", which has no host to connect to. Get and ping
  // pass that error on; release merely logs it and returns none.
  auto ad = MakeAdapter("{}");
  EXPECT_EQ(ad->Url(), "");
  EXPECT_TRUE(ad->GetValue(1, {Req("s").AsAny()}).AsError());
  EXPECT_TRUE(ad->OperaAction(1, {Req("s", "a").AsAny()}));
  EXPECT_FALSE(ad->OperaAction(2, {Req("s", "a").AsAny()}));
  ad->Close();
  EXPECT_TRUE(ad->GetValue(1, {Req("s").AsAny()}).AsError());  // stopped
}

// The first ping occupies session "q" inside the blocked handler, so further calls with the same
// session cannot start and run into the shortened wait.
TEST_F(ObjStorageAdapterTest, CallsQueuedTooLongGiveUp) {
  const std::string slow = "/" + testsupport::UniqueName("slow");
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, go = false;
  gohttp::HttpHandle(slow + "/ping",
                     gohttp::HandlerFunc([&](gohttp::ResponseWriter& w, gohttp::Request&) {
                       std::unique_lock<std::mutex> lock(mu);
                       entered = true;
                       cv.notify_all();
                       // Waiting releases mu, which lets the test set go. The 60 seconds keep a
                       // failed test from hanging forever.
                       cv.wait_for(lock, std::chrono::seconds(60), [&] { return go; });
                       w.Write(R"({"code":0})");
                     }));
  auto ad = MakeAdapter(rt::Sprintf(R"({"url":"%s%s"})", srv_->URL(), slow));
  std::thread first([&] { EXPECT_FALSE(ad->OperaAction(1, {Req("q", "a").AsAny()})); });
  {
    std::unique_lock<std::mutex> lock(mu);
    // The first ping must have reached the handler before the wait is shortened, otherwise it
    // could time out itself.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered; }));
  }
  // Calls of the same session wait behind the one in progress.
  ad->SetStartWait(20 * rt::kMillisecond);
  EXPECT_EQ(ad->OperaAction(1, {Req("q", "a").AsAny()}).Message(), "排队执行超时");
  EXPECT_EQ(ad->GetValue(1, {Req("q").AsAny()}).AsError().Message(), "排队执行超时");
  // A release that times out in the queue returns no error, unlike the ping and the get above.
  EXPECT_FALSE(ad->OperaAction(2, {Req("q", "a").AsAny()}));
  {
    std::lock_guard<std::mutex> lock(mu);
    go = true;
  }
  cv.notify_all();
  // The handler and the thread use locals by reference, so the thread has to end and the route has
  // to go before the test returns.
  first.join();
  ad->Close();
  gohttp::UnHandle(slow + "/ping");
}

}  // namespace
}  // namespace plgutils
