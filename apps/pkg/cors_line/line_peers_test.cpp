// The baseline monitor with MariaDB missing at start, behind a forwarder
// that the test cuts and restores.
#include <string>

#include "apps/pkg/cors_line/line_test_fixture.h"

namespace cors_line {
namespace {

using testutil::LinePlugTest;
using testutil::Payload;

// Day and segment records made while MariaDB is away stay unresolved (the
// state says so, one warning in the log); once it is back the next passes
// make the day's row with what was gathered, and the baseline's segment is
// loaded again under it with its next message.
TEST_F(LinePlugTest, MariaDbMissingAtStart) {
  cors_tool::testutil::CutDatasource cut(db_);
  ASSERT_FALSE(cut.id.empty());
  auto p = Configured(R"({"datasource-id-host": ")" + cut.id + "\"}");
  const std::string key = "VRS01_A001_B002";
  p->inputData(Payload("A001", "B002", "2024-05-01 08:00:01", 5), "LINE_VRS01");
  AddClock(1);
  p->inputData(Payload("A001", "B002", "2024-05-01 08:00:02", 1), "LINE_VRS01");  // GPS bad
  AddClock(1);
  p->inputData(Payload("A001", "B002", "2024-05-01 08:00:03", 5), "LINE_VRS01");  // good again
  auto day = p->FindDay(key + "_2024-05-01");
  ASSERT_TRUE(day);
  EXPECT_EQ(day->WheChange.load(), -1);
  EXPECT_EQ(DataText(day, "GPSbadn"), "1");
  EXPECT_EQ(p->RunStaPass(), 0);
  EXPECT_EQ(p->RunLinePass(), 0);
  EXPECT_EQ(p->LineCount(), 0);  // the unresolved segment is dropped
  EXPECT_NE(Status(*p, "type=99").find("\"mysql\":\"down since "), std::string::npos)
      << Status(*p, "type=99");
  EXPECT_EQ(log_->Count(cut.log_name + "not reachable: "), 1);

  ASSERT_TRUE(cut.fwd.Restore());
  p->RunStaPass();
  const std::string fid = FkeyOf(day);
  ASSERT_EQ(fid.size(), 12u);
  EXPECT_TRUE(WaitInt(
      "SELECT COUNT(*) FROM cors_line_m WHERE fid='" + fid + "' AND fdata LIKE '%\"GPSbadn\":1,%'",
      1))
      << db_.Str("SELECT fdata FROM cors_line_m");
  EXPECT_NE(Status(*p, "type=99").find("\"mysql\":\"up\""), std::string::npos);
  EXPECT_EQ(log_->Count(cut.log_name + "connection back after "), 1);

  // The next message loads the baseline's segment under the day row.
  AddClock(1);
  p->inputData(Payload("A001", "B002", "2024-05-01 08:00:04", 5), "LINE_VRS01");
  EXPECT_TRUE(WaitInt(
      "SELECT COUNT(*) FROM " + Seg(key) + " WHERE fid='" + key + "' AND fmasterid='" + fid + "'",
      1));
  EXPECT_EQ(day->WheChange.load(), 1);
  EXPECT_EQ(p->RunStaPass(), 1);
}

}  // namespace
}  // namespace cors_line
