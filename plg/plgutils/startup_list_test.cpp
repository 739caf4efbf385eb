// Start-up with a list file as its sole argument, in process: the list-file
// plug-in of this package has every listed plug-in created before start-up
// goes on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "goutils/utils/debug_level.h"
#include "goutils/utils/executor_test_util.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/plug_registry.h"
#include "plg/plgbase/plug_test_util.h"
#include "plg/plgbase/startup.h"
#include "plg/plgbase/startup_loaders.h"
#include "plg/plgbase/sys_notify.h"
#include "plg/plgutils/register_plgutils.h"
#include "rt/proc.h"

namespace plgutils {
namespace {

TEST(StartupListTest, SoleListFileArgument) {
  namespace fs = std::filesystem;
  // Both sets of types have to be known before RunStartup, because the list file names the test
  // types and the list loader itself comes from this package.
  RegisterPlgUtils();
  plgbase::testutil::RegisterFakePlugTypes();
  // Arguments and debug level belong to the process, so they are saved here and restored after the
  // inner block.
  const auto saved_args = rt::ProcessArgs();
  const int32_t saved_level = utils::DebugLevel();
  {
    // The temporary directory lasts until the end of this block, and "list.json" is written and
    // looked up relative to it.
    utils::testutil::TempCwd cwd;
    const std::string a = plgbase::testutil::UniqueId("boot"), b = plgbase::testutil::UniqueId("boot");
    std::ofstream("list.json") << R"({"list":[{"id":")" << a << R"(","type":"test.lc.all"},{"id":")"
                               << b << R"(","type":"test.lc.bare"}]})";
    // The first entry stands for the program path, which leaves the list file as the sole real
    // argument.
    rt::SetProcessArgsForTest({(fs::current_path() / "zubsrv").string(), "list.json"});
    plgbase::StartupOptions o;
    o.settle_wait = rt::Duration::zero();
    plgbase::StartupReport rep = plgbase::RunStartup(o);
    EXPECT_TRUE(rep.list_file_branch);
    EXPECT_TRUE(plgbase::FindPlugin(plgbase::kStartupListFileId));
    EXPECT_TRUE(plgbase::FindPlugin(a));
    EXPECT_TRUE(plgbase::FindPlugin(b));
    // The loader and both listed plug-ins are closed by id, so that later tests do not find them
    // running.
    plgbase::PlgLoadCloseConfEx(plgbase::kStartupListFileId, 0);
    plgbase::PlgLoadCloseConfEx(a, 0);
    plgbase::PlgLoadCloseConfEx(b, 0);
  }
  rt::SetProcessArgsForTest(saved_args);
  utils::SetDebugLevel(saved_level);
}

}  // namespace
}  // namespace plgutils
