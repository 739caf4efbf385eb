/*
 * Checks the listener set from outside: what a dispatch passes on and counts, how keys replace and
 * remove listeners, and what happens when a listener edits the set or faults. Listeners record
 * their calls in locals captured by reference, which works because dispatch runs them before it
 * returns.
 */
#include "goutils/utils/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rt/fault.h"
#include "rt/fmt.h"

namespace utils {
namespace {

TEST(DispatchTest, CallsEveryListenerWithSenderAndArguments) {
  Dispatch ls("");
  EXPECT_EQ(ls.DoDispatch("rec", {}), 0);

  std::vector<std::string> calls;
  ls.AddListener("a", [&](const rt::Any& s, const rt::Args& a) {
    calls.push_back(rt::Sprintf("a:%v:%v", s, a));
  });
  ls.AddListener(2, [&](const rt::Any& s, const rt::Args& a) {
    calls.push_back(rt::Sprintf("2:%v:%v", s, a));
  });
  EXPECT_EQ(ls.Count(), 2);
  EXPECT_EQ(ls.DoDispatch("rec", {"reply", 1}), 2);
  // Listeners run in no fixed order, so the records are sorted first; "2:" sorts before "a:".
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"2:rec:[reply 1]", "a:rec:[reply 1]"}));
}

TEST(DispatchTest, KeysReplaceAndRemove) {
  Dispatch ls;
  std::string last;
  ls.AddListener("k", [&](const rt::Any&, const rt::Args&) { last = "first"; });
  ls.AddListener("k", [&](const rt::Any&, const rt::Args&) { last = "second"; });
  EXPECT_EQ(ls.Count(), 1);
  EXPECT_EQ(ls.DoDispatch(rt::Any(), {}), 1);
  EXPECT_EQ(last, "second");

  EXPECT_FALSE(ls.RemoveListener("absent"));
  EXPECT_TRUE(ls.RemoveListener("k"));
  EXPECT_FALSE(ls.RemoveListener("k"));
  EXPECT_EQ(ls.DoDispatch(rt::Any(), {}), 0);
}

TEST(DispatchTest, ListenerMayChangeTheSetAndFaultsPassOut) {
  Dispatch ls;
  ls.AddListener("once", [&](const rt::Any&, const rt::Args&) {
    ls.RemoveListener("once");  // no lock is held during the call
    ls.AddListener("later", nullptr);
  });
  // The answer is not checked here, because "later", added during the walk, may or may not be
  // called in it.
  ls.DoDispatch(rt::Any(), {});
  EXPECT_EQ(ls.Count(), 1);
  EXPECT_EQ(ls.DoDispatch(rt::Any(), {}), 1);  // the empty listener does nothing

  Dispatch bad;
  bad.AddListener("boom", [](const rt::Any&, const rt::Args&) { rt::Panic("listener fault"); });
  // The fault reaches the caller as a C++ exception.
  EXPECT_THROW(bad.DoDispatch(rt::Any(), {}), rt::Fault);
}

}  // namespace
}  // namespace utils
