/*
 * Tests the order in which DeferPlugs releases plug-ins and what loads answer once the process is
 * stopping. Fake types are registered with an intake and a provider rank, while the test.lc types
 * have none and so count as users. Plug-ins are loaded through Load, and the release order is read
 * from the release events on PlugEventHub.
 */
#include "plg/plgbase/process_stop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/plug_registry.h"
#include "plg/plgbase/plug_test_util.h"

namespace plgbase {
namespace {

using testutil::UniqueId;

PlugLoadResult Load(const std::string& id, const std::string& type) {
  return PlgCheckReloadFromJSONStr(BuildPlugItemText(id, type, ""));
}

class ProcessStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::RegisterFakePlugTypes();
    static std::once_flag once;
    std::call_once(once, [] {
      factory::RegisterCreateFunc("test.stop.intake", testutil::MakeFake<testutil::FakeBare>);
      factory::RegisterCreateFunc("test.stop.provider", testutil::MakeFake<testutil::FakeBare>);
      SetPlugStopRank("test.stop.intake", kStopRankIntake);
      SetPlugStopRank("test.stop.provider", kStopRankProvider);
    });
  }
  // The stopping state is process-wide; left on, it would make the loads of later tests fail.
  void TearDown() override { EndProcessStopForTest(); }
};

// Listeners and loaders go first, what others write through last, and the
// newest first within a rank; a replaced plug-in counts from its new object.
TEST_F(ProcessStopTest, DeferPlugsReleasesIntakeFirstProvidersLastNewestFirst) {
  const std::string p1 = UniqueId("p"), u1 = UniqueId("u"), i1 = UniqueId("i"), u2 = UniqueId("u"),
                    p2 = UniqueId("p"), u3 = UniqueId("u");
  ASSERT_TRUE(Load(p1, "test.stop.provider").obj);
  ASSERT_TRUE(Load(u1, "test.lc.bare").obj);
  ASSERT_TRUE(Load(u3, "test.lc.bare").obj);
  ASSERT_TRUE(Load(i1, "test.stop.intake").obj);
  ASSERT_TRUE(Load(u2, "test.lc.bare").obj);
  ASSERT_TRUE(Load(p2, "test.stop.provider").obj);
  ASSERT_TRUE(Load(u3, "test.lc.setconf").obj);  // made anew: now the newest user

  // The registry is shared by the whole process, so releases of plug-ins from other tests are
  // filtered out by this list.
  const std::vector<std::string> mine = {p1, u1, i1, u2, p2, u3};
  std::mutex mu;
  std::vector<std::string> order;
  PlugEventHub().Sub("stop-order", kPlugReleaseEvent,
                     [&](const std::string&, const std::string&, const rt::Args& args) {
                       if (args.size() > 1 && args[1].IsText() &&
                           std::find(mine.begin(), mine.end(), args[1].AsText()) != mine.end()) {
                         std::lock_guard lock(mu);
                         order.push_back(args[1].AsText());
                       }
                       return true;
                     });
  DeferPlugs();
  // The handler refers to local variables of this test and must be gone before they are.
  PlugEventHub().Unsub("stop-order", kPlugReleaseEvent);
  // The users were created in the order u1, u3, u2 and then u3 again. Had the replaced u3 kept its
  // first number, u2 would come before it.
  EXPECT_EQ(order, (std::vector<std::string>{i1, u3, u2, u1, p2, p1}));
}

// A stopping process starts nothing: a new item, or another type for a
// running plug-in, answers the refusal and changes nothing; "NONE" still
// releases.
TEST_F(ProcessStopTest, AStoppingProcessOnlyReleases) {
  const std::string running = UniqueId("running"), fresh = UniqueId("fresh");
  rt::ObjectPtr obj = Load(running, "test.lc.bare").obj;
  ASSERT_TRUE(obj);
  EXPECT_FALSE(ProcessStopping());
  EXPECT_EQ(StopDeadline(), std::chrono::steady_clock::time_point::max());
  BeginProcessStop(rt::kHour);
  EXPECT_TRUE(ProcessStopping());
  // The deadline was computed from an earlier reading of the steady clock, so it cannot lie beyond
  // an hour from now.
  EXPECT_LE(StopDeadline(), std::chrono::steady_clock::now() + rt::kHour);

  for (const auto& [id, type] : {std::pair{fresh, "test.lc.bare"}, {running, "test.lc.all"}}) {
    PlugLoadResult r = Load(id, type);
    EXPECT_FALSE(r.obj) << id;
    // A refusal shows in err alone; the code stays kPlugLoadOK, so checking the code is not
    // enough.
    EXPECT_EQ(r.code, kPlugLoadOK) << id;
    EXPECT_EQ(r.err, ErrProcessStopping()) << id;
  }
  EXPECT_FALSE(FindPlugEntry(fresh));
  // The refused change of type left the original object in place, not just some object under that
  // identifier.
  EXPECT_EQ(FindPlugin(running), obj);
  EXPECT_FALSE(Load(running, "NONE").err);
  EXPECT_FALSE(FindPlugEntry(running));
}

}  // namespace
}  // namespace plgbase
