#include "goutils/utils/outage_log.h"

#include <gtest/gtest.h>

#include "testsupport/log_recorder.h"

namespace utils {
namespace {

// One warning per outage however many failures it has, one line when it
// ends, nothing while the link works.
TEST(OutageLogTest, OneWarningPerOutageAndOneLineBack) {
  testsupport::LogRecorder log;
  OutageLog link("mqtt 127.0.0.1:1");
  EXPECT_EQ(link.State(), "unknown");
  EXPECT_FALSE(link.Up());  // the first success is no return
  EXPECT_EQ(link.State(), "up");
  EXPECT_TRUE(log.Recs().empty());

  EXPECT_TRUE(link.Down("Connection refused"));
  EXPECT_FALSE(link.Down("Connection refused"));
  EXPECT_FALSE(link.Down("timed out"));
  EXPECT_TRUE(link.IsDown());
  EXPECT_EQ(link.State().rfind("down since ", 0), 0u) << link.State();
  EXPECT_NE(link.State().find(": Connection refused"), std::string::npos) << link.State();
  EXPECT_TRUE(link.Up(", 3 rows dropped"));
  EXPECT_FALSE(link.Up());

  auto recs = log.Recs();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].level, kLevelWarn);
  EXPECT_EQ(recs[0].msg, "mqtt 127.0.0.1:1: connection lost: Connection refused");
  EXPECT_EQ(recs[1].level, kLevelInfo);
  EXPECT_EQ(recs[1].msg.rfind("mqtt 127.0.0.1:1: connection back after ", 0), 0u) << recs[1].msg;
  EXPECT_EQ(recs[1].msg.substr(recs[1].msg.size() - 16), ", 3 rows dropped");

  // A link that never worked is "not reachable".
  OutageLog never("questdb 127.0.0.1:2");
  never.Down("Connection refused");
  EXPECT_EQ(log.Recs().back().msg, "questdb 127.0.0.1:2: not reachable: Connection refused");
}

}  // namespace
}  // namespace utils
