#include "plg/plgbase/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "goutils/utils/debug_level.h"
#include "goutils/utils/executor_test_util.h"
#include "goutils/utils/multi_group_task.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/plug_registry.h"
#include "plg/plgbase/plug_test_util.h"
#include "plg/plgbase/startup_loaders.h"
#include "plg/plgbase/sys_notify.h"
#include "rt/proc.h"

namespace plgbase {
namespace {

using testutil::UniqueId;

// Failure-ring texts about the "sys-monitor" item.
int MonitorFailures() {
  int n = 0;
  PlugFailureRing().Range([&](const rt::Args& e) {
    if (e.at(0).AsText().find("sys-monitor") != std::string::npos) ++n;
    return true;
  });
  return n;
}

// Restores the process arguments, the debug level and the reload hook of
// start-up after each test.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::RegisterFakePlugTypes();
    saved_args_ = rt::ProcessArgs();
    saved_level_ = utils::DebugLevel();
    DelSysReloadNotify(rt::Any("startup-app"));
  }
  void TearDown() override {
    DelSysReloadNotify(rt::Any("startup-app"));
    rt::SetProcessArgsForTest(saved_args_);
    utils::SetDebugLevel(saved_level_);
  }
  static StartupOptions Quick() {
    StartupOptions o;
    o.settle_wait = rt::Duration::zero();
    return o;
  }

  std::vector<std::string> saved_args_;
  int32_t saved_level_ = 0;
};

// `debug-mode` -1 and `work-n` below 1 change nothing; a flag whose value is
// a separate argument ends the parse, so the flags behind it are not read.
TEST_F(StartupTest, StartupConfigByArgsTable) {
  auto& workers = utils::DefaultWorkers();
  struct Case {
    std::vector<std::string> args;
    int32_t want_level, want_max;
  } cases[] = {
      {{"prog", "-debug-mode=5", "-work-n=64"}, 5, 64},
      {{"prog", "-debug-mode=-1", "-work-n=0"}, 7, 100},
      {{"prog", "-work-n=-3", "-debug-mode=2"}, 2, 100},
      {{"prog", "-debugmode=4", "-work-n=32"}, 7, 32},
      {{"prog", "-cmd-addr", ":8080", "-debug-mode=5", "-work-n=64"}, 7, 100},
      // Beyond 32 bits: refused, not cut to a count below 1.
      {{"prog", "-work-n=2147483648"}, 7, 100},
      {{"prog", "-work-n=9223372036854775807"}, 7, 100},
      {{"prog", "-work-n=-4294967232"}, 7, 100},
      {{"prog", "-work-n=2147483647"}, 7, 2147483647},
  };
  for (const auto& c : cases) {
    utils::SetDebugLevel(7);
    workers.ConfigMaxWork(100);
    rt::SetProcessArgsForTest(c.args);
    StartupConfigByArgs();
    EXPECT_EQ(utils::DebugLevel(), c.want_level) << c.args[1];
    EXPECT_EQ(workers.MaxWork(), c.want_max) << c.args[1];
  }
  workers.ConfigMaxWork(128);
}

// `debug-mode` wins over `debugmode` unless it is -1; `worktype` decides the
// scheduler (default 2); the worker maximum is 128 unless `work-n` is at
// least 1.
TEST_F(StartupTest, RunStartupFlagPrecedence) {
  auto& workers = utils::DefaultWorkers();
  struct Case {
    std::vector<std::string> args;
    int32_t want_level, want_max;
    uint8_t want_type;
  } cases[] = {
      {{"prog", "-debugmode=3", "-debug-mode=5", "-work-n=64"}, 5, 64, 2},
      {{"prog", "-debugmode=3", "-debug-mode=-1", "-work-n=0", "-worktype=1"}, 3, 128, 1},
      {{"prog", "-worktype=258"}, 0, 128, 2},
      // A work type that would never run a task is refused: the default 2.
      {{"prog", "-worktype=1"}, 0, 128, 1},
      {{"prog", "-worktype=7"}, 0, 128, 2},
  };
  for (const auto& c : cases) {
    utils::testutil::TempCwd cwd;
    rt::SetProcessArgsForTest(c.args);
    StartupReport rep = RunStartup(Quick());
    EXPECT_FALSE(rep.list_file_branch);
    EXPECT_EQ(utils::DebugLevel(), c.want_level) << c.args[1];
    EXPECT_EQ(workers.MaxWork(), c.want_max) << c.args[1];
    EXPECT_EQ(workers.GetWorkType(), c.want_type) << c.args[1];
  }
}

// Without arguments: "log/" is made, the monitor's failed load is recorded,
// nothing else is started by flags, and only "plugs/<name>.json" files load.
TEST_F(StartupTest, RunStartupWithoutArguments) {
  namespace fs = std::filesystem;
  utils::testutil::TempCwd cwd;
  const std::string good = UniqueId("start-good"), upper = UniqueId("start-upper"),
                    inner = UniqueId("start-inner");
  auto item = [](const std::string& id) {
    return R"({"id":")" + id + R"(","type":"test.lc.bare"})";
  };
  fs::create_directories("plugs/sub");
  std::ofstream("plugs/good.json") << item(good);
  std::ofstream("plugs/notes.json") << "not json at all";
  std::ofstream("plugs/UPPER.JSON") << item(upper);
  std::ofstream("plugs/sub/inner.json") << item(inner);

  const int monitor_failures_before = MonitorFailures();

  rt::SetProcessArgsForTest({(fs::current_path() / "zubsrv").string()});
  StartupReport rep = RunStartup(Quick());

  EXPECT_TRUE(fs::is_directory("log"));
  EXPECT_FALSE(rep.list_file_branch);
  EXPECT_EQ(rep.plgs_loaded, 0);
  EXPECT_EQ(rep.dir_loaded, 1);
  EXPECT_TRUE(FindPlugin(good));
  EXPECT_FALSE(FindPlugEntry(upper));
  EXPECT_FALSE(FindPlugEntry(inner));
  EXPECT_FALSE(FindPlugEntry("net.http.plgctrl"));
  EXPECT_FALSE(FindPlugEntry(kStartupListFileId));

  EXPECT_EQ(MonitorFailures(), monitor_failures_before + 1);
  EXPECT_EQ(SysNotifyHub().GetChannelSessionCount(kPlugReloadChannel), 1);
  PlgLoadCloseConfEx(good, 0);
}

// A sole argument naming an existing file: only the list-file plug-in is
// tried; neither the monitor, nor "plugs", nor the reload hook.
TEST_F(StartupTest, RunStartupWithSoleExistingFile) {
  namespace fs = std::filesystem;
  utils::testutil::TempCwd cwd;
  const std::string good = UniqueId("start-skipped");
  fs::create_directories("plugs");
  std::ofstream("plugs/good.json") << R"({"id":")" + good + R"(","type":"test.lc.bare"})";
  std::ofstream("list.json") << "[]";
  const int monitor_failures_before = MonitorFailures();

  rt::SetProcessArgsForTest({"zubsrv", "list.json"});
  StartupReport rep = RunStartup(Quick());

  EXPECT_TRUE(rep.list_file_branch);
  EXPECT_EQ(rep.dir_loaded, 0);
  EXPECT_FALSE(FindPlugEntry(good));
  EXPECT_EQ(MonitorFailures(), monitor_failures_before);
  EXPECT_EQ(SysNotifyHub().GetChannelSessionCount(kPlugReloadChannel), 0);
}

}  // namespace
}  // namespace plgbase
