/*
 * Plays requester and responder against the process-wide session table, mostly on one thread, with
 * a second one where the answer must come from outside. The table outlives each test, so the tests
 * use separate identifiers and wait on each session they obtain, which frees its identifier.
 */
#include "goutils/utils/request_session.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "rt/error.h"

namespace utils {
namespace {

std::string ErrText(const rt::Any& v) { return v.AsError().Message(); }

TEST(RequestSessionTest, ResponseBeforeTheWaitIsReturned) {
  auto s = GetRequestSession("rs_before");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->GetUuid(), "rs_before");
  EXPECT_TRUE(DoRequestSessionResp("rs_before", "resp"));
  EXPECT_FALSE(DoRequestSessionResp("rs_before", "second"));  // already answered
  // The refused second response has left the first one in place.
  EXPECT_EQ(RequestSessionWaitResp(s, 60 * rt::kSecond), rt::Any("resp"));
  // Released: the identifier is unknown again.
  EXPECT_FALSE(DoRequestSessionResp("rs_before", "late"));
}

TEST(RequestSessionTest, ResponseFromAnotherThreadEndsTheWait) {
  auto s = GetRequestSession("rs_thread");
  ASSERT_NE(s, nullptr);
  // The session is registered before this thread starts, so the loop ends once its answer is
  // accepted, whether that falls before or during the wait.
  std::thread responder([] {
    while (!DoRequestSessionResp("rs_thread", 42)) std::this_thread::yield();
  });
  EXPECT_EQ(RequestSessionWaitResp(s, 60 * rt::kSecond), rt::Any(42));
  responder.join();
}

TEST(RequestSessionTest, TimeOutRefusesLateResponses) {
  auto s = GetRequestSession("rs_late");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ErrText(RequestSessionWaitResp(s, rt::kMillisecond)), "等待响应超时");
  EXPECT_FALSE(DoRequestSessionResp("rs_late", "too late"));

  // A time-out of 0 gives up at once, unless the response is already there.
  s = GetRequestSession("rs_zero");
  EXPECT_EQ(ErrText(RequestSessionWaitResp(s, rt::Duration::zero())), "等待响应超时");
  // A wait that timed out also releases its session, so the identifier can be registered again.
  s = GetRequestSession("rs_zero");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(DoRequestSessionResp("rs_zero", "ready"));
  // A negative time-out skips the timed wait, but the doneflag of 1 set by the delivery still
  // yields the answer.
  EXPECT_EQ(RequestSessionWaitResp(s, -rt::kSecond), rt::Any("ready"));
}

TEST(RequestSessionTest, IdentifierInUseGivesNoSession) {
  auto first = GetRequestSession("rs_dup");
  ASSERT_NE(first, nullptr);
  auto second = GetRequestSession("rs_dup");
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(ErrText(RequestSessionWaitResp(second, 60 * rt::kSecond)),
            "获取的SESSION为空，UUID必须唯一");

  // The first request is not disturbed, and once it ends the id is free.
  EXPECT_TRUE(DoRequestSessionResp("rs_dup", "one"));
  EXPECT_EQ(RequestSessionWaitResp(first, 60 * rt::kSecond), rt::Any("one"));
  // This may be the same session object taken from the pool; the earlier answer "one" must not
  // show up in it.
  auto again = GetRequestSession("rs_dup");
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(DoRequestSessionResp("rs_dup", "two"));
  EXPECT_EQ(RequestSessionWaitResp(again, 60 * rt::kSecond), rt::Any("two"));

  EXPECT_FALSE(DoRequestSessionResp("rs_never", "x"));
}

}  // namespace
}  // namespace utils
