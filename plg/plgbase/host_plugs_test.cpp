// The host's own plug-in types as the host loads them, and the two smallest:
// "plg.hello" and "plg.fileloader".
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "goutils/utils/default_logger.h"
#include "goutils/utils/executor_test_util.h"
#include "goutils/utils/factory_vars.h"
#include "plg/plgbase/file_loader_plg.h"
#include "plg/plgbase/hello_plg.h"
#include "plg/plgbase/host_plug_types.h"
#include "plg/plgbase/logger_test_util.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/plug_registry.h"
#include "plg/plgbase/plug_test_util.h"
#include "rt/proc.h"

namespace plgbase {
namespace {

using testutil::JournalStore;
using testutil::UniqueId;
using utils::testutil::WaitUntil;

// Fixture that loads plug-ins through the host's JSON item path and closes them afterwards. An id
// listed in `loaded_` is closed in TearDown, so a test whose plug-ins come from a list file must
// add those ids itself.
class HostPlugsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterHostPlugTypes();
    testutil::RegisterFakePlugTypes();
  }
  void TearDown() override {
    for (const auto& id : loaded_) PlgLoadCloseConfEx(id, 0);
  }
  rt::ObjectPtr Load(const std::string& id, const std::string& type,
                     const std::string& conf = "{}") {
    // Recorded before the load, so the id is closed in TearDown even when the load reports an
    // error. Loading an id twice records it twice.
    loaded_.push_back(id);
    auto r = PlgCheckReloadFromJSONStr(R"({"id":")" + id + R"(","type":")" + type + R"(","conf":)" +
                                       conf + "}");
    EXPECT_FALSE(r.err) << type << ": " << r.err.Message();
    return r.obj;
  }
  std::vector<std::string> loaded_;
};

// Every type loads from an item and offers what the host and its callers
// look for.
TEST_F(HostPlugsTest, TypesLoadWithTheirCapabilities) {
  // The two flags state which optional capabilities a type must have and, just as strictly, which
  // it must not have.
  struct Case {
    std::string type;
    bool status;   // IStatusRequest
    bool request;  // utils::IRequestIntf
  } cases[] = {
      {"plg.hello", true, false},           {"plg.fileloader", false, false},
      {"plg.request.impl.ex", false, true}, {"plg.request.from.ex", false, false},
      {"plgs.subpubnode", true, false},
  };
  for (const auto& c : cases) {
    const std::string id = UniqueId("t");
    rt::Any obj(Load(id, c.type));
    EXPECT_TRUE(obj.As<wrapper::IReloadConf>()) << c.type;
    EXPECT_TRUE(obj.As<utils::ICloser>()) << c.type;
    EXPECT_EQ(static_cast<bool>(obj.As<IStatusRequest>()), c.status) << c.type;
    EXPECT_EQ(static_cast<bool>(obj.As<utils::IRequestIntf>()), c.request) << c.type;
    auto base = obj.As<PlgBase>();
    ASSERT_TRUE(base) << c.type;
    EXPECT_EQ(base->GetPlugID(), id);
    // A number of 0 would mean that none was drawn for the plug-in.
    EXPECT_NE(base->PlugDNA(), 0u);
  }
}

TEST_F(HostPlugsTest, HelloAnswersKeepsItsListAndLetsGo) {
  const std::string id = UniqueId("hello");
  // Watches the plug-in without owning it; the strong reference `hello` lives in the inner block,
  // so after the block the test itself no longer keeps the object alive.
  std::weak_ptr<HelloPlg> weak;
  {
    auto hello = std::dynamic_pointer_cast<HelloPlg>(Load(id, "plg.hello"));
    ASSERT_TRUE(hello);
    weak = hello;
    for (const rt::Args& q : {rt::Args{}, rt::Args{"type=99"}, rt::Args{"type=98"}, rt::Args{5}}) {
      EXPECT_EQ(hello->DoStatusRequestRequest(q), rt::Any("hello world")) << rt::Any(q);
    }
    auto list = hello->MsgList();
    ASSERT_TRUE(list);
    hello->LogInfoMessage("one %d", 1);
    // Same id and type, so the existing object is reconfigured; the message logged before must
    // still be in its list.
    Load(id, "plg.hello", R"({"again":1})");  // configured again: the same list
    EXPECT_EQ(hello->MsgList(), list);
    EXPECT_EQ(list->Count(), 1);

    // After Close messages still reach the logger, but no list.
    auto logger = std::make_shared<testutil::RecordingLogger>();
    // The current logger is process-wide, so it is saved here and restored before the checks on
    // the records.
    auto saved = utils::CurrILogger();
    utils::SetCurrILogger(logger);
    PlgLoadCloseConfEx(id, 0);
    EXPECT_FALSE(hello->MsgList());
    hello->LogWarnMessage("after %s", "close");
    utils::SetCurrILogger(saved);
    auto recs = logger->Recs();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back().type, id);
    EXPECT_EQ(recs.back().msg, "after close");
    // The test still holds the old list; its count stays 1, so the late message did not go there.
    EXPECT_EQ(list->Count(), 1);
  }
  // Nothing (the periodic hook included) holds the plug-in once closed.
  EXPECT_TRUE(WaitUntil([&] { return weak.expired(); }));
}

// Adds a temporary working directory and restores the process arguments, since the loader finds
// its file through the command line.
class FileLoaderTest : public HostPlugsTest {
 protected:
  void SetUp() override {
    HostPlugsTest::SetUp();
    saved_args_ = rt::ProcessArgs();
  }
  void TearDown() override {
    // Plug-ins are closed while the test's arguments are still in place; the saved ones return
    // afterwards.
    HostPlugsTest::TearDown();
    rt::SetProcessArgsForTest(saved_args_);
  }
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before a load reads it.
  void WriteList(const std::string& items) { std::ofstream(file_) << "[" << items << "]"; }
  static std::string Item(const std::string& id, const std::string& type) {
    return R"({"id":")" + id + R"(","type":")" + type + R"(","conf":{}})";
  }
  // Counts the configurations the fake plug-in wrote to the journal under this id, recognised by
  // the prefix "ReloadConf:".
  size_t Configured(const std::string& id) {
    size_t n = 0;
    for (const auto& l : JournalStore::Get().For(id)) n += l.starts_with("ReloadConf:") ? 1 : 0;
    return n;
  }

  utils::testutil::TempCwd cwd_;
  // A relative name, resolved against the temporary directory.
  const std::string file_ = "app.config.json";
  std::vector<std::string> saved_args_;
};

// Each configuration loads the list file named by -config-file again.
TEST_F(FileLoaderTest, LoadsTheListOnEveryConfiguration) {
  const std::string fake = UniqueId("listed"), loader = UniqueId("loader");
  // The fake is created by the list file and not by Load, so its id is added by hand for TearDown.
  loaded_.push_back(fake);
  WriteList(Item(fake, "test.lc.all"));
  // "-work-n" is a flag the loader does not declare; parsing must skip it and still find
  // "-config-file".
  rt::SetProcessArgsForTest({"prog", "-work-n=4", "-config-file=" + file_});
  Load(loader, "plg.fileloader");
  EXPECT_EQ(Configured(fake), 1u);
  Load(loader, "plg.fileloader", R"({"x":1})");
  EXPECT_EQ(Configured(fake), 2u);
  auto var = utils::InvokeFactoryVarFunc("startup.config-file", rt::Any());
  EXPECT_TRUE(var.found);
  EXPECT_EQ(var.value, rt::Any(file_));
}

TEST_F(FileLoaderTest, WithoutTheFlagLoadsNothing) {
  const std::string fake = UniqueId("listed");
  WriteList(Item(fake, "test.lc.all"));
  // A missing flag and one with an empty value both leave the file name empty. The list file does
  // exist, so the fake's absence shows that it was not read.
  for (const auto& args :
       {std::vector<std::string>{"prog"}, std::vector<std::string>{"prog", "-config-file="}}) {
    rt::SetProcessArgsForTest(args);
    Load(UniqueId("loader"), "plg.fileloader");
    EXPECT_FALSE(FindPlugEntry(fake));
  }
}

// A list that names its own loader reconfigures it from inside the load;
// the file is loaded once, not without end.
TEST_F(FileLoaderTest, ListNamingItsLoaderLoadsOnce) {
  const std::string fake = UniqueId("listed"), loader = UniqueId("loader"),
                    other = UniqueId("loader");
  loaded_.push_back(fake);
  loaded_.push_back(other);
  // The order drives the trace: the first item re-enters the running loader and returns at once,
  // the second creates another loader that reads the same file, and the fake comes last.
  WriteList(Item(loader, "plg.fileloader") + "," + Item(other, "plg.fileloader") + "," +
            Item(fake, "test.lc.all"));
  rt::SetProcessArgsForTest({"prog", "-config-file=" + file_});
  Load(loader, "plg.fileloader");
  // The first loader's load, and the one of the second loader it made.
  EXPECT_EQ(Configured(fake), 2u);
  EXPECT_TRUE(FindPlugin(other));
}

}  // namespace
}  // namespace plgbase
