/*
 * Checks the log output by capturing standard error, and the shared errors by comparing them. The
 * expected lines fix the whole format: stamp, space, message and exactly one newline.
 */
#include "dedure/log.h"

#include <gtest/gtest.h>

#include "re2/re2.h"

namespace {

TEST(LogTest, HookWritesOneTimeStampedLine) {
  testing::internal::CaptureStderr();
  dedure::LogPrintf("start %s %d", "x", 3);
  // A message that brings its own newline must not get a second one.
  dedure::LogPrintf("already ends\n");
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(RE2::FullMatch(out,
                             R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d start x 3\n)"
                             R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d already ends\n)"))
      << out;
}

TEST(LogTest, SysLoggerDropsMessagesBelowItsLevel) {
  dedure::SysLogger logger("s", 0, 2);
  logger.SetShowLvl(3);
  testing::internal::CaptureStderr();
  logger.LogPrintf(2, "dropped");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  logger.LogPrintf(3, "kept %d", 1);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find(" kept 1\n"), std::string::npos) << out;
}

TEST(LogTest, SentinelErrorsKeepTheirIdentity) {
  EXPECT_EQ(dedure::ErrUnsupported().Message(), "unsupported");
  EXPECT_EQ(dedure::ErrInvalidObject().Message(), "invalid object");
  EXPECT_EQ(dedure::ErrClosedPipe().Message(), "io: read/write on closed pipe");
  EXPECT_EQ(dedure::ErrClosedPipe(), dedure::ErrClosedPipe());
  EXPECT_EQ(dedure::ErrUnsupported(), dedure::ErrUnsupported());
  // Equality goes by identity: a new error with the same text is a different error, so callers
  // must compare against the shared object.
  EXPECT_FALSE(dedure::ErrUnsupported() == rt::Error::New("unsupported"));
}

}  // namespace
