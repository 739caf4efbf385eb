/*
 * Checks the hub through its reload helpers and through plain subscriptions. Reload callbacks run
 * on threads of their own, so those tests wait for a counter to change, while a plain subscriber
 * has finished by the time PubNotify returns. The hub outlives each test, so every test that
 * subscribes also removes its owners.
 */
#include "plg/plgbase/sys_notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "dedure/panic_record.h"
#include "goutils/utils/executor_test_util.h"
#include "rt/fault.h"

namespace plgbase {
namespace {

using utils::testutil::WaitUntil;

TEST(SysNotifyTest, ReloadNoticeRunsTheOwnersLatestCallback) {
  // The counters are shared pointers captured by value, because a detached callback thread may
  // outlast the test body.
  auto first = std::make_shared<std::atomic<int>>(0);
  auto second = std::make_shared<std::atomic<int>>(0);
  auto owner = std::make_shared<rt::Object>();
  AddSysReloadNotify(rt::Any(owner), [first] { ++*first; });
  AddSysReloadNotify(rt::Any(owner), [second] { ++*second; });
  // One session after two calls shows that the second replaced the first under the same owner key.
  EXPECT_EQ(SysNotifyHub().GetChannelSessionCount(kPlugReloadChannel), 1);

  PubNotify(kPlugReloadChannel, {rt::Any("reload")});
  ASSERT_TRUE(WaitUntil([&] { return second->load() == 1; }));
  EXPECT_EQ(first->load(), 0);

  DelSysReloadNotify(rt::Any(owner));
  EXPECT_EQ(SysNotifyHub().GetChannelSessionCount(kPlugReloadChannel), 0);
  DelSysReloadNotify(rt::Any("never-subscribed"));  // nothing happens
}

TEST(SysNotifyTest, OwnerKeys) {
  auto a = std::make_shared<rt::Object>();
  auto b = std::make_shared<rt::Object>();
  EXPECT_EQ(SysNotifyOwnerKey(rt::Any(a)), SysNotifyOwnerKey(rt::Any(a)));
  EXPECT_NE(SysNotifyOwnerKey(rt::Any(a)), SysNotifyOwnerKey(rt::Any(b)));
  EXPECT_EQ(SysNotifyOwnerKey(rt::Any("startup-app")), SysNotifyOwnerKey(rt::Any("startup-app")));
  EXPECT_NE(SysNotifyOwnerKey(rt::Any("startup-app")), SysNotifyOwnerKey(rt::Any("other")));
}

// A fault in one reload callback is caught on its own thread; the hub and the
// other subscribers go on.
TEST(SysNotifyTest, FaultInCallbackIsCaught) {
  utils::testutil::TempCwd cwd;
  auto ran = std::make_shared<std::atomic<int>>(0);
  AddSysReloadNotify(rt::Any("fault-owner"), [] { rt::Panic("reload fault"); });
  AddSysReloadNotify(rt::Any("good-owner"), [ran] { ++*ran; });
  PubNotify(kPlugReloadChannel, {});
  ASSERT_TRUE(WaitUntil([&] { return ran->load() == 1; }));
  // The second notice proves that the fault in the first round did not cost the good owner its
  // subscription.
  PubNotify(kPlugReloadChannel, {});
  ASSERT_TRUE(WaitUntil([&] { return ran->load() == 2; }));
  DelSysReloadNotify(rt::Any("fault-owner"));
  DelSysReloadNotify(rt::Any("good-owner"));
}

// A plain int is enough here, since both subscribers run on this thread inside PubNotify.
TEST(SysNotifyTest, PubNotifyReachesEverySubscriber) {
  int got = 0;
  SysNotifyHub().Sub("a", kSysConfigChangedChannel,
                     [&](const std::string&, const std::string&, const rt::Args& args) {
                       got += static_cast<int>(args.size());
                       return true;
                     });
  SysNotifyHub().Sub("b", kSysConfigChangedChannel,
                     [&](const std::string&, const std::string&, const rt::Args&) {
                       got += 10;
                       return false;
                     });
  PubNotify(kSysConfigChangedChannel, {rt::Any(0), rt::Any("StatusUpdate")});
  // Subscriber "a" adds the 2 arguments and "b" adds 10, so 12 means each ran once.
  EXPECT_EQ(got, 12);
  // Both callbacks refer to the local `got`, so they must leave the hub before it goes out of
  // scope.
  SysNotifyHub().Unsub("a", kSysConfigChangedChannel);
  SysNotifyHub().Unsub("b", kSysConfigChangedChannel);
}

}  // namespace
}  // namespace plgbase
