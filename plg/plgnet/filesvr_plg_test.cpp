/*
 * Drives the plug-in through its creator, ReloadConf and OnObjectNotify, then asks the
 * process-wide mux directly for pages, without a socket. The fixture builds two directories whose
 * x.txt differ, "ax" in a and "bx" in b, so a reply body tells which directory is being served.
 * The mux outlives each test, so plug-ins made by Make are released in TearDown and the tests use
 * different patterns.
 */
#include "plg/plgnet/filesvr_plg.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "goutils/gohttp/serve_mux.h"
#include "plg/plgbase/logger_test_util.h"
#include "plg/plgnet/plgctrl_test_util.h"
#include "rt/fault.h"
#include "testsupport/httptest/recorder.h"

namespace plgnet {
namespace {

namespace fs = std::filesystem;
using testutil::Conf;

class FileSvrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_logger_ = utils::CurrILogger();
    logger_ = std::make_shared<plgbase::testutil::RecordingLogger>();
    utils::SetCurrILogger(logger_);
    // Prepares the mux before any plug-in is configured; without a route table a pattern would
    // only wait.
    gohttp::CheckDefaultGoHttpServeMux();
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/filesvr_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    fs::create_directories(base_ / "a" / "sub");
    fs::create_directories(base_ / "b");
    std::ofstream(base_ / "a" / "x.txt") << "ax";
    std::ofstream(base_ / "b" / "x.txt") << "bx";
  }
  void TearDown() override {
    // Releases before the directories go away. A test may already have released its plug-in, so
    // this can be a second release.
    for (auto& p : plugs_) p->OnObjectNotify({}, utils::kObjectNotifyRelease, {});
    utils::SetCurrILogger(saved_logger_);
    fs::remove_all(base_);
  }
  std::shared_ptr<NetHttpFileSvrPlugin> Make(const std::string& id) {
    auto [obj, err] = CreateNetHttpFileSvrPlugFunc({rt::Any(id)});
    EXPECT_FALSE(err);
    auto p = std::dynamic_pointer_cast<NetHttpFileSvrPlugin>(obj);
    plugs_.push_back(p);
    return p;
  }
  std::string Dir(const char* name) const { return (base_ / name).string(); }
  static testutil::Reply Get(const std::string& target) {
    httptest::ResponseRecorder w;
    auto r = httptest::NewRequest("GET", target, "");
    gohttp::DefaultGoHttpServeMux()->ServeHTTP(w, *r);
    testutil::Reply rep{w.Code, w.Body, "", w.Result()};
    rep.type = rep.header.Get("Content-Type");
    return rep;
  }

  std::shared_ptr<utils::ILogger> saved_logger_;
  std::shared_ptr<plgbase::testutil::RecordingLogger> logger_;
  fs::path base_;
  std::vector<std::shared_ptr<NetHttpFileSvrPlugin>> plugs_;
};

// Each call passes only the keys that change, so the steps depend on their order: the pattern in
// the second call uses the path from the first.
TEST_F(FileSvrTest, PublishesRepublishesAndWithdraws) {
  auto p = Make("fs-1");
  // "path" alone publishes nothing.
  p->ReloadConf(Conf(R"({"path":")" + Dir("a") + R"("})"));
  EXPECT_EQ(p->Pattern(), "");
  EXPECT_EQ(Get("/fst1/x.txt").code, 404);

  p->ReloadConf(Conf(R"({"pattern":"/fst1/"})"));
  auto r = Get("/fst1/x.txt");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, "ax");
  EXPECT_EQ(r.header.Get("Access-Control-Allow-Origin"), "*");
  // No call named a list type; the default was filled in when the pattern arrived.
  EXPECT_EQ(p->ListType(), "html");
  EXPECT_NE(Get("/fst1/").type.find("text/html"), std::string::npos);

  // A "path" change under the same pattern serves the new directory.
  p->ReloadConf(Conf(R"({"path":")" + Dir("b") + R"("})"));
  EXPECT_EQ(Get("/fst1/x.txt").body, "bx");

  // Moving the pattern withdraws the old one.
  p->ReloadConf(Conf(R"({"pattern":"/fst2/","listtype":"JSON"})"));
  EXPECT_EQ(Get("/fst1/x.txt").code, 404);
  auto list = Get("/fst2/");
  EXPECT_EQ(list.code, 200);
  EXPECT_NE(list.body.find("x.txt"), std::string::npos);
  EXPECT_EQ(list.body.front(), '[') << list.body;

  // Release answers 404.
  p->OnObjectNotify({}, utils::kObjectNotifyRelease, {});
  EXPECT_EQ(Get("/fst2/x.txt").code, 404);
}

TEST_F(FileSvrTest, ListingSwitchesAndStyles) {
  struct Case {
    const char* conf;
    int code;
    bool json;
  };
  // The rows build on each other, because a key left out keeps its earlier value. Row two sets
  // JSON, rows three and four leave listing off, and row five turns it on and still gets JSON from
  // row two.
  const Case cases[] = {
      {R"("listtype":"xml","listfiles":"true")", 200, false},
      {R"("listtype":"Json")", 200, true},
      {R"("listfiles":"false")", 404, false},
      {R"("listfiles":"")", 404, false},  // empty: unchanged
      {R"("listfiles":"是")", 200, true},  // the style stays JSON
      {R"("listfiles":"0")", 404, false},
  };
  auto p = Make("fs-2");
  p->ReloadConf(Conf(R"({"pattern":"/fsl/","path":")" + Dir("a") + R"("})"));
  for (const auto& c : cases) {
    p->ReloadConf(Conf(std::string("{") + c.conf + "}"));
    // sub is created empty, so a 200 reply can only be a listing.
    auto r = Get("/fsl/sub/");
    EXPECT_EQ(r.code, c.code) << c.conf;
    if (c.code == 200) {
      EXPECT_EQ(r.body.front() == '[', c.json) << c.conf;
    }
  }
}

TEST_F(FileSvrTest, PatternWithoutSlashServesTheTopOnly) {
  auto p = Make("fs-3");
  p->ReloadConf(Conf(R"({"pattern":"/fstop","path":")" + Dir("a") + R"("})"));
  auto r = Get("/fstop");
  EXPECT_EQ(r.code, 200);
  EXPECT_NE(r.body.find("x.txt"), std::string::npos);
  // A mux pattern without a closing slash matches that exact path only, so this request never
  // reaches the handler.
  EXPECT_EQ(Get("/fstop/x.txt").code, 404);
}

// A taken pattern faults and stays the first plug-in's; the same settings
// again try again (a pattern counts as published only when the table took
// it), so the second publishes once the first has let go.
TEST_F(FileSvrTest, TakenPatternFaultsAndIsTriedAgain) {
  auto first = Make("fs-4");
  first->ReloadConf(Conf(R"({"pattern":"/fsdup/","path":")" + Dir("a") + R"("})"));
  auto second = Make("fs-5");
  const std::string conf = R"({"pattern":"/fsdup/","path":")" + Dir("b") + R"("})";
  // Round one faults because the settings are new and Publish finds the pattern taken. In round
  // two nothing has changed, and only the remembered kTaken state gets the call past the early
  // return to fault again.
  for (int i = 0; i < 2; i++) {
    try {
      second->ReloadConf(Conf(conf));
      ADD_FAILURE() << "no fault, round " << i;
    } catch (const rt::Fault& f) {
      EXPECT_NE(std::string(f.what()).find("注册失败, 请检查是否启用http插件"), std::string::npos);
    }
  }
  EXPECT_EQ(Get("/fsdup/x.txt").body, "ax");
  first->OnObjectNotify({}, utils::kObjectNotifyRelease, {});
  // The second plug-in does not step in by itself; it needs another ReloadConf.
  EXPECT_EQ(Get("/fsdup/x.txt").code, 404);
  EXPECT_NO_THROW(second->ReloadConf(Conf(conf)));
  EXPECT_EQ(Get("/fsdup/x.txt").body, "bx");
  // Published: the same settings again change nothing.
  EXPECT_NO_THROW(second->ReloadConf(Conf(conf)));
  EXPECT_EQ(Get("/fsdup/x.txt").body, "bx");
}

TEST_F(FileSvrTest, NotifyConfiguresOrRefusesNonTrees) {
  auto p = Make("fs-6");
  // A plain text is not a value tree, so it is refused before ReloadConf runs.
  auto res = p->OnObjectNotify({}, utils::kObjectNotifyConfigure, rt::Any("x"));
  EXPECT_EQ(res.err.Message(), "非法的JSON配置");
  res = p->OnObjectNotify({}, utils::kObjectNotifyConfigure,
                          Conf(R"({"pattern":"/fsn/","path":")" + Dir("a") + R"("})").AsAny());
  EXPECT_FALSE(res.err);
  EXPECT_EQ(Get("/fsn/x.txt").body, "ax");
}

}  // namespace
}  // namespace plgnet
