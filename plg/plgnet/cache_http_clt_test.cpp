/*
 * Tests the caching HTTP client against a local stub server that records each request. The fixture
 * leaves the worker thread off and calls OnTaskWork itself, so the number and content of posts
 * after each pass are exact. The cases cover packing, retry and dropping, which replies count as
 * delivered, release in a stopping process, the output route and the status text. The last test
 * starts the real worker and therefore has to wait for its posts.
 */
#include "plg/plgnet/cache_http_clt.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "goutils/utils/factory_vars.h"
#include "plg/plgbase/process_stop.h"
#include "plg/plgnet/http_clt_test_util.h"
#include "rt/fault.h"
#include "rt/sync.h"
#include "testsupport/httptest/doc_stub.h"
#include "testsupport/log_recorder.h"
#include "testsupport/wait.h"

namespace plgnet {
namespace {

using testutil::Conf;

// Item(3) is the tree {"n":3}; the number lets a test follow a value through packing and posting.
wrapper::SuperValue Item(int n) { return Conf(rt::Sprintf(R"({"n":%d})", n)); }

// The "n" of every item of a posted package, in order.
std::vector<int64_t> Ns(const std::string& json) {
  // An item without "n" yields -1, which no test sends, so a malformed package shows up in the
  // comparison.
  std::vector<int64_t> out;
  wrapper::SuperValue p = Conf(json);
  wrapper::SuperValue list = p.Find("list");
  for (int64_t i = 0; i < list.Length(); ++i) out.push_back(list.ValueByIndex(i).AsInt64("n", -1));
  return out;
}

// A plug-in whose passes the test runs itself, posting to the stub's "/push".
class CacheHttpCltTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stub_.Set("/push", 200, R"({"code":0})");
    // The null client selects the library's own, so posts really travel over HTTP to the stub;
    // false keeps the worker from starting.
    plug_ = std::make_shared<PlgCacheHttpClt>("cache-1", CacheHttpCltOptions{nullptr, false});
    plug_->ReloadConf(Conf(rt::Sprintf(R"({"url":"%s"})", stub_.URL("/push"))));
  }
  // Code 1 is the release. Outside a stopping process it drops what a test left behind without
  // posting it.
  void TearDown() override { plug_->OnObjectNotify(rt::Any(), 1, rt::Any()); }

  std::vector<std::string> Posts() const {
    // Holds all requests since the stub was created, so tests that post in stages compare from an
    // offset.
    std::vector<std::string> out;
    for (const auto& r : stub_.Received()) {
      EXPECT_EQ(r.method, "POST");
      out.push_back(r.body);
    }
    return out;
  }

  httptest::DocStub stub_;
  std::shared_ptr<PlgCacheHttpClt> plug_;
};

// Twelve values make one package of 10 and one of 2; the third pass finds queue and cache empty
// and must not post an empty list.
TEST_F(CacheHttpCltTest, PacksUpToTenValuesPerPackageInOrder) {
  for (int i = 0; i < 12; ++i) ASSERT_FALSE(plug_->SendKVs("t", {Item(i).AsAny()}));
  plug_->OnTaskWork();
  plug_->OnTaskWork();
  plug_->OnTaskWork();  // nothing left: no post
  const auto posts = Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(Ns(posts[0]), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(Ns(posts[1]), (std::vector<int64_t>{10, 11}));
  const int64_t now = rt::Time::Now().UnixSec();
  // "t" is set at posting time in whole seconds; the tolerance of 5 allows for a slow run.
  EXPECT_NEAR(static_cast<double>(Conf(posts[1]).AsInt64("t", 0)), static_cast<double>(now), 5);
  // Indented, CR LF line ends, UTF-8 kept.
  EXPECT_EQ(posts[1].rfind("{\r\n  \"list\":[\r\n    {\r\n      \"n\":10\r\n    },", 0), 0u)
      << posts[1];
  EXPECT_EQ(plug_->CachedPackages(), 0);
}

TEST_F(CacheHttpCltTest, SendKVsCopiesOneTreeOrBuildsATopicObject) {
  wrapper::SuperValue mine = Conf(R"({"名":"值"})");
  ASSERT_FALSE(plug_->SendKVs("top", {mine.AsAny()}));
  mine.SetKeyValue("later", 1);  // the queued copy is not affected
  // Four arguments form two pairs. The key of the second, 7, is not text, so that pair is left out
  // and only "a":1 joins the topic.
  ASSERT_FALSE(plug_->SendKVs("top", {rt::Any("a"), rt::Any(1), rt::Any(7), rt::Any("skipped")}));
  plug_->OnTaskWork();
  const auto posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  wrapper::SuperValue list = Conf(posts[0]).Find("list");
  EXPECT_EQ(list.ValueByIndex(0).AsJSONBytesEx(false, false), R"({"名":"值"})");
  EXPECT_EQ(list.ValueByIndex(1).AsJSONBytesEx(false, false), R"({"topic":"top","a":1})");
  EXPECT_EQ(mine.AsJSONBytesEx(false, false), R"({"名":"值","later":1})");

  // What a dispatching plug-in hands over that is not a tree comes as one
  // argument: an odd pair list.
  EXPECT_THROW(plug_->SendKVs("top", {rt::Any::FromBytes("\x01\x02")}), rt::Fault);
  // The fault is raised before anything is queued, so the refused call leaves no value behind.
  EXPECT_EQ(plug_->RawCount(), 0);
}

// Passes 1 to 5 fill the cache with packages 0 to 4 and each tries package 0. Pass 6 drops 0 to
// make room and tries 1, pass 7 drops 1 and tries 2, which leaves 2 to 6.
TEST_F(CacheHttpCltTest, UndeliveredPackagesWaitAndTheOldestIsDropped) {
  stub_.Set("/push", 503, "busy");
  for (int i = 0; i < 7; ++i) {
    ASSERT_FALSE(plug_->SendKVs("t", {Item(i).AsAny()}));
    plug_->OnTaskWork();
  }
  EXPECT_EQ(plug_->CachedPackages(), 5);
  // Each pass tried the oldest package only.
  const auto tried = Posts();
  // Seven passes, seven posts: a failed delivery ends the pass, so the younger packages are not
  // tried.
  ASSERT_EQ(tried.size(), 7u);
  EXPECT_EQ(Ns(tried[4]), std::vector<int64_t>{0});
  EXPECT_EQ(Ns(tried[5]), std::vector<int64_t>{1});
  EXPECT_EQ(Ns(tried[6]), std::vector<int64_t>{2});
  const std::string status = plug_->StatusText();
  EXPECT_TRUE(std::regex_search(status, std::regex(R"(\r\n\[[-0-9: ]{19}\]响应异常\[503\]:)")))
      << status;
  // For a failure status the page shows the reply's headers instead of its body; 4 is the length
  // of "busy".
  EXPECT_NE(status.find("Content-Length:[4]\r\n"), std::string::npos) << status;

  stub_.Set("/push", 200, "");
  plug_->OnTaskWork();  // no new value: the cache alone is posted, oldest first
  const auto posts = Posts();
  // The 7 failed attempts plus the 5 waiting packages, so the retries start at index 7 and carry
  // the values 2 to 6.
  ASSERT_EQ(posts.size(), 12u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Ns(posts[7 + i]), std::vector<int64_t>{2 + i});
  EXPECT_EQ(plug_->CachedPackages(), 0);
}

// Each case sends one package. The 404 case has to stay last: its package remains cached and would
// spoil the count of a case after it.
TEST_F(CacheHttpCltTest, RepliesThatCountAsDelivered) {
  struct Case {
    int status;
    std::string body;
    bool kept;
    bool warned;
  } cases[] = {
      {200, R"({"code":0})", false, false}, {500, "oops", false, false},
      {400, "bad", false, false},           {200, R"({"code":-1,"msg":"x"})", false, true},
      {404, "none", true, false},
  };
  for (const Case& c : cases) {
    testsupport::LogRecorder log;
    stub_.Set("/push", c.status, c.body);
    ASSERT_FALSE(plug_->SendKVs("t", {Item(c.status).AsAny()}));
    plug_->OnTaskWork();
    EXPECT_EQ(plug_->CachedPackages(), c.kept ? 1 : 0) << c.status << c.body;
    // The brace in the search text checks that the warning quotes the posted JSON.
    EXPECT_EQ(log.Count("提交数据后,响应异常: {"), c.warned ? 1 : 0) << c.status << c.body;
    if (c.warned) {
      EXPECT_EQ(log.Find("提交数据后").type, "cache-1");
    } else if (!c.kept) {
      EXPECT_NE(plug_->StatusText().find("\r\n" + c.body), std::string::npos);
    }
  }
}

TEST_F(CacheHttpCltTest, TransportFailureKeepsThePackage) {
  auto gone = std::make_unique<httptest::DocStub>();
  const std::string url = "http://u:secret@" + gone->URL("/push").substr(7);
  gone.reset();  // nothing listens there any more
  plug_->ReloadConf(Conf(rt::Sprintf(R"({"url":"%s"})", url)));
  ASSERT_FALSE(plug_->SendKVs("t", {Item(1).AsAny()}));
  plug_->OnTaskWork();
  EXPECT_EQ(plug_->CachedPackages(), 1);
  const std::string status = plug_->StatusText();
  EXPECT_NE(status.find("]提交数据出现了异常:"), std::string::npos) << status;
  // Covers both places where the URL may show up: the "url:" line and the text of the transport
  // error.
  EXPECT_EQ(status.find("secret"), std::string::npos) << status;
}

// Released while the process stops, the plug-in posts what it holds, the
// waiting packages first, before it goes; a package its peer does not take
// ends the posting, and what is left is logged as dropped.
TEST_F(CacheHttpCltTest, ReleaseWhileStoppingPostsWhatIsHeld) {
  stub_.Set("/push", 503, "busy");
  // Each pass packs one value and fails, leaving three packages of one value each.
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(plug_->SendKVs("t", {Item(i).AsAny()}));
    plug_->OnTaskWork();
  }
  // Values 3 to 24 stay in the raw queue, since no pass runs before the release.
  for (int i = 3; i < 25; ++i) ASSERT_FALSE(plug_->SendKVs("t", {Item(i).AsAny()}));
  ASSERT_EQ(plug_->CachedPackages(), 3);
  stub_.Set("/push", 200, "");
  const size_t tried = Posts().size();

  // An hour keeps the deadline out of play, so only delivery or failure can end the posting.
  plgbase::BeginProcessStop(rt::kHour);
  // The stop state is shared by the whole process; without the reset, TearDown and later tests
  // would still run as if the process were stopping.
  auto resume = rt::MakeScopeGuard([] { plgbase::EndProcessStopForTest(); });
  plug_->OnObjectNotify(rt::Any(), 1, rt::Any());
  std::vector<int64_t> sent;
  const auto posts = Posts();
  for (size_t i = tried; i < posts.size(); ++i) {
    for (int64_t n : Ns(posts[i])) sent.push_back(n);
  }
  std::vector<int64_t> want(25);
  for (int i = 0; i < 25; ++i) want[i] = i;
  EXPECT_EQ(sent, want);
  // The first pass of the release packs 10 values behind the 3 waiting packages and posts all
  // four; the next two passes post 10 and 2 values.
  EXPECT_EQ(posts.size() - tried, 6u);  // the 3 waiting, then 22 values in 3 packages

  testsupport::LogRecorder log;
  httptest::DocStub busy;
  busy.Set("/push", 503, "busy");
  auto other = std::make_shared<PlgCacheHttpClt>("cache-2", CacheHttpCltOptions{nullptr, false});
  other->ReloadConf(Conf(rt::Sprintf(R"({"url":"%s"})", busy.URL("/push"))));
  for (int i = 0; i < 15; ++i) ASSERT_FALSE(other->SendKVs("t", {Item(i).AsAny()}));
  other->OnObjectNotify(rt::Any(), 1, rt::Any());
  // One pass packs 10 of the 15 values and fails, which ends the loop. That gives a single
  // request, one package dropped and 5 values never packed.
  EXPECT_EQ(busy.Received().size(), 1u);
  EXPECT_EQ(log.Count("停止时未能提交, 丢弃数据包:1, 未打包数据:5"), 1);
}

TEST_F(CacheHttpCltTest, OutputPlugInTakesThePackagesInsteadOfTheURL) {
  auto sink = testutil::LoadSink("cache-sink");
  ASSERT_TRUE(sink);
  // This configuration has no "url", so the one from SetUp stays in force; the empty list of posts
  // shows that the output wins over it.
  plug_->ReloadConf(Conf(R"({"output":"cache-sink"})"));
  ASSERT_FALSE(plug_->SendKVs("t", {Item(1).AsAny()}));
  plug_->OnTaskWork();
  EXPECT_TRUE(Posts().empty());
  ASSERT_EQ(sink->Texts().size(), 1u);
  EXPECT_EQ(Ns(sink->Texts()[0]), std::vector<int64_t>{1});
  EXPECT_EQ(sink->Topics()[0], "");
  // The package is released after the hand-over: a kept handle sees no tree.
  EXPECT_EQ(sink->Kept()[0].Val(), nullptr);
  EXPECT_NE(plug_->StatusText().find("output:cache-sink-*testutil.Sink("), std::string::npos)
      << plug_->StatusText();

  // An output naming no plug-in leaves the URL in use.
  plug_->ReloadConf(Conf(R"({"output":"cache-nobody"})"));
  ASSERT_FALSE(plug_->SendKVs("t", {Item(2).AsAny()}));
  plug_->OnTaskWork();
  ASSERT_EQ(Posts().size(), 1u);
  // The sink still holds only the first package, so the second went to the URL alone.
  EXPECT_EQ(sink->Texts().size(), 1u);
  testutil::Unload("cache-sink");
}

TEST_F(CacheHttpCltTest, StatusTextAndURLSettings) {
  // Supplies the value for the "$$cache-test-host$$" placeholder used at the end of this test.
  utils::RegisterFactoryVar(rt::Any(std::string("cache-test-host")), rt::Any(stub_.URL("")));
  const std::string host = stub_.URL("").substr(7);
  // A reload changes the existing queue: with "maxcache" 1 the first value fills it and the second
  // is counted as a push failure.
  plug_->ReloadConf(Conf(rt::Sprintf(
      R"({"url":"http://u:secret@%s/push?d=$yyyy$","maxcache":1,"idle_sleep_interval_secs":5})",
      host)));
  EXPECT_EQ(plug_->URL(),
            rt::Sprintf("http://u:secret@%s/push?d=%s", host, rt::Time::Now().Format("2006")));
  EXPECT_EQ(plug_->MaxCache(), 1);
  EXPECT_EQ(plug_->IdleSleep(), 5 * rt::kSecond);
  ASSERT_FALSE(plug_->SendKVs("t", {Item(1).AsAny()}));
  ASSERT_FALSE(plug_->SendKVs("t", {Item(2).AsAny()}));  // full: dropped, no error
  EXPECT_EQ(plug_->PushFail(), 1u);
  plug_->OnTaskWork();

  const std::string text = testutil::Status(*plug_, "").Body;
  // The pattern has to match the whole text, so a changed line, order or line end fails the test.
  // Only value 1 appears in the posted document, because value 2 was dropped.
  const std::string want =
      R"(output:\(nil\)cache\(raw in\):0, pushfail:1\r\n)"
      R"(cache\(pacakge\):0, max:5\r\n)"
      R"(\[\d{4} \d\d:\d\d:\d\d\]consume:\d+\.\d\d \(s\)\r\n)"
      R"(time:\d{4}-\d\d-\d\d \d\d:\d\d:\d\d, url:http://u:\*\*\*\*@[0-9.:]+/push\?d=\d{4}\r\n)"
      R"(={32}\r\n)"
      R"(post\r\n\{\r\n  "list":\[\r\n    \{\r\n      "n":1\r\n    \}\r\n  \],\r\n  "t":\d+\r\n\}\r\n\r\n\r\n)"
      R"(response\(响应如果出现异常, 则会中断, 而且会进行重试\)\r\n\{"code":0\})";
  EXPECT_TRUE(std::regex_match(text, std::regex(want))) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos);

  // Zero seconds is accepted and turns into the 100 ms minimum pause.
  plug_->ReloadConf(Conf(R"({"url":"$$cache-test-host$$/push","idle_sleep_interval_secs":0})"));
  EXPECT_EQ(plug_->URL(), stub_.URL("/push"));
  EXPECT_EQ(plug_->IdleSleep(), 100 * rt::kMillisecond);
}

TEST(CacheHttpCltLifeTest, NotConfiguredThenWorkerThenRelease) {
  httptest::DocStub stub;
  stub.Set("/push", 200, "");
  // Default options, so the first configuration starts the worker thread.
  auto plug = std::make_shared<PlgCacheHttpClt>("cache-2");
  EXPECT_EQ(plug->SendKVs("t", {Item(0).AsAny()}).Message(), "插件尚未进行初始化");
  // The number 1 is no value tree, so the configuration is refused before any queue is created.
  EXPECT_EQ(plug->OnObjectNotify(rt::Any(), 2, rt::Any(1)).err.Message(), "非法的JSON配置");

  ASSERT_FALSE(plug->OnObjectNotify(rt::Any(), 2,
                                    Conf(rt::Sprintf(R"({"url":"%s","idle_sleep_interval_secs":0})",
                                                     stub.URL("/push")))
                                        .AsAny())
                   .err);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(plug->SendKVs("t", {Item(i).AsAny()}));
  // The worker posts on its own; however the values were split, all arrive in order.
  std::vector<int64_t> got;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    // Received() returns everything so far, so each poll starts from an empty list to avoid
    // counting values twice.
    got.clear();
    for (const auto& r : stub.Received()) {
      for (int64_t n : Ns(r.body)) got.push_back(n);
    }
    return got.size() >= 3;
  }));
  EXPECT_EQ(got, (std::vector<int64_t>{0, 1, 2}));

  plug->OnObjectNotify(rt::Any(), 1, rt::Any());
  EXPECT_TRUE(plug->IsRelease());
  // After the release a value is ignored without an error. It is turned away before the queue is
  // tried, so the push failure counter stays at 0.
  EXPECT_FALSE(plug->SendKVs("t", {Item(9).AsAny()}));
  EXPECT_EQ(plug->RawCount(), 0);
  EXPECT_EQ(plug->PushFail(), 0u);
}

}  // namespace
}  // namespace plgnet
