// Status pages of the baseline monitor.
#include <algorithm>
#include <string>
#include <vector>

#include "apps/pkg/cors_line/line_test_fixture.h"

namespace cors_line {
namespace {

using testutil::LinePlugTest;
using testutil::Payload;

// Fixture with five messages already taken in, so each test starts from the same records and only
// moves the clock or asks for pages.
class LineStatus : public LinePlugTest {
 protected:
  void SetUp() override {
    LinePlugTest::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the plug-in
    // would be configured with no database.
    if (IsSkipped()) return;
    p_ = Configured();
    // Clock 08:00:00. B002 is current (GPS warn); B003's last message is
    // 61 s old; C004 runs under two VRS ids (GPS bad); D005's time does not
    // read.
    p_->inputData(Payload("A001", "B002", "2024-05-01 08:00:00", 4), "LINE_V1");
    p_->inputData(Payload("A001", "B003", "2024-05-01 07:58:59", 5), "LINE_V1");
    // The two C004 messages differ in their "tag", which lets a test see which of the two records
    // a reply came from.
    p_->inputData(Payload("A001", "C004", "2024-05-01 07:59:30", 2, 2, R"(,"tag":"v1")"),
                  "LINE_V1");
    p_->inputData(Payload("A001", "C004", "2024-05-01 07:59:31", 2, 2, R"(,"tag":"v2")"),
                  "LINE_V2");
    p_->inputData(Payload("A001", "D005", "unknown", 5), "LINE_V1");
    // The record pages are compared with WheChange 1, so the queued statements have to finish
    // before a test reads them.
    ASSERT_TRUE(Settle(*p_));
  }

  // The type 3 list as sorted "rove:state:stainfo" entries.
  std::vector<std::string> Baselines(const std::string& query) {
    rt::Any r = p_->DoStatusRequestRequest({rt::Any(query)});
    wrapper::SuperValue v = wrapper::SuperValue::FromAny(r);
    std::vector<std::string> out;
    for (int64_t i = 0; i < v.Length(); ++i) {
      wrapper::SuperValue e = v.ValueByIndex(i);
      EXPECT_EQ(e.StringByName("base", ""), "A001");
      // This is the clock at which the message came in, not its own "time_c": C004 reports
      // 07:59:30 and still shows 08:00:00, also after a test has moved the clock on.
      EXPECT_EQ(e.StringByName("lastuptime", ""), "2024-05-01 08:00:00");
      out.push_back(e.StringByName("rove", "") + ":" + e.StringByName("state", "") + ":" +
                    e.StringByName("stainfo", ""));
    }
    v.Clear();
    // Sorting frees the expectations from the order of the reply and makes B002 the first entry
    // whenever it is listed.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<PlgCorsLine> p_;
};

TEST_F(LineStatus, DayAndSegmentRecordLists) {
  // An empty "fid", or none, selects nothing instead of everything.
  EXPECT_EQ(Status(*p_, "type=1&fid="), "[]");
  EXPECT_EQ(Status(*p_, "type=1"), "[]");
  EXPECT_EQ(Status(*p_, "type=2&flag=1"), "[]");
  // "_" lists every record, by key.
  const std::string days = Status(*p_, "type=1&fid=_");
  // Each search starts at the previous hit, so the loop proves the order of the keys as well as
  // their presence. The unreadable time of D005 gives its day key the date 0001-01-01.
  size_t at = 0;
  for (const char* k :
       {"V1_A001_B002_2024-05-01", "V1_A001_B003_2024-05-01", "V1_A001_C004_2024-05-01",
        "V1_A001_D005_0001-01-01", "V2_A001_C004_2024-05-01"}) {
    const size_t next = days.find(k, at);
    ASSERT_NE(next, std::string::npos) << k << " in " << days;
    at = next;
  }
  // "tid" numbers the entries from 1 in list order, so the last of five has 5.
  EXPECT_NE(days.find("\"tid\":5,\"Fid\":\"V2_A001_C004_2024-05-01\""), std::string::npos);

  auto day = p_->FindDay("V1_A001_B002_2024-05-01");
  wrapper::SuperValue want = wrapper::NewSVArrayCache(false);
  // The reply is compared as exact text, so the members must be set in the order in which the page
  // writes them.
  want.AppendObject().SetKeyValues("tid", 1, "Fid", "V1_A001_B002_2024-05-01",
                                   "WheChange(0未入库,1已入库)", 1, "Flag(1转点,2重启)", 1,
                                   "FkeyId", FkeyOf(day), "Data", DataOf(day), "LastReloadT",
                                   "2024-05-01 08:00:00");
  EXPECT_EQ(Status(*p_, "type=1&fid=B002&json=1"), want.AsJSONBytesEx(false, false));

  auto seg = p_->FindLine("V1_A001_B002");
  std::string data2;
  {
    // Data2 is copied under the record's lock, and the block releases it before the status
    // requests below.
    std::lock_guard<std::mutex> lock(seg->mu);
    data2 = seg->Data2.String();
  }
  want = wrapper::NewSVArrayCache(false);
  wrapper::SuperValue o = want.AppendObject();
  o.SetKeyValues("tid", 1, "Fid", "V1_A001_B002", "WheChange(0未入库,1已入库)", 1, "FkeyId",
                 FkeyOf(day), "Data", DataOf(seg), "LastReloadT", "2024-05-01 08:00:00");
  EXPECT_EQ(Status(*p_, "type=2&fid=B002&flag=0"), want.AsJSONBytesEx(false, false));
  // The object belongs to the array in "want", so adding the member here extends the expected
  // text; flag=1 differs from flag=0 only by this last member.
  o.SetKeyValue("Data2", data2);
  EXPECT_EQ(Status(*p_, "type=2&fid=B002&flag=1"), want.AsJSONBytesEx(false, false));
  EXPECT_NE(data2.find("\"data\":{\r\n"), std::string::npos) << data2;
}

TEST_F(LineStatus, CurrentBaselinesBySystem) {
  // B003 is left out at 61 s of age, while C004 at 30 s and 29 s appears once for each VRS id.
  EXPECT_EQ(Baselines("type=3"),
            (std::vector<std::string>{
                "B002:warn:B2:0,B3:0,C:0,G:4,R:2,E:0", "C004:bad:B2:0,B3:0,C:0,G:2,R:2,E:0",
                "C004:bad:B2:0,B3:0,C:0,G:2,R:2,E:0", "D005:good:B2:0,B3:0,C:0,G:5,R:2,E:0"}));
  // GLONASS has 2 fixed satellites against a good threshold of 2, so B002 is good here although
  // its GPS count of 4 is only warn.
  EXPECT_EQ(Baselines("type=3&sys=GLO").front(), "B002:good:B2:0,B3:0,C:0,G:4,R:2,E:0");
  EXPECT_EQ(Baselines("type=3&sys=GPS")[1], "C004:bad:B2:0,B3:0,C:0,G:2,R:2,E:0");
  // An unknown system name rates as bad, while an empty one on the next line gives no entries at
  // all.
  EXPECT_EQ(Baselines("type=3&sys=XYZ").front(), "B002:bad:B2:0,B3:0,C:0,G:4,R:2,E:0");
  EXPECT_TRUE(Baselines("type=3&sys=").empty());
  // 40 s later B002 (ended 08:00:00) is current, C004 (07:59:31) is not;
  // D005 has no end.
  AddClock(40);
  // B002 is now 40 s old and stays, the C004 records are 70 s and 69 s old and drop out, and D005
  // is the second entry.
  EXPECT_EQ(Baselines("type=3").size(), 2u);
}

TEST_F(LineStatus, LastMessageOfABaseline) {
  const std::string msg = Status(*p_, "type=4&base=A001&rove=B002");
  // Searching backwards from position 0 can only match at the start, so this checks the prefix and
  // leaves the satellite list open. "RunningTime:2days 3hour" must arrive as "2天 3时" and
  // "RunningTime:4min" as "4分".
  EXPECT_EQ(msg.rfind("{\"base\":\"A001\",\"rove\":\"B002\",\"time_c\":\"2024-05-01 08:00:00\","
                      "\"bs_time_up2now\":\"2天 3时\",\"time_up2now\":\"4分\","
                      "\"bs_satellites\":[",
                      0),
            0u)
      << msg;
  // The kept message itself now holds the rewritten texts.
  EXPECT_NE(Status(*p_, "type=2&fid=V1_A001_B002&flag=1").find("2天 3时"), std::string::npos);
  const std::string c4 = Status(*p_, "type=4&base=A001&rove=C004");
  // Two records match this base and rover, and the test accepts the message of either.
  EXPECT_TRUE(c4.find("\"tag\":\"v1\"") != std::string::npos ||
              c4.find("\"tag\":\"v2\"") != std::string::npos)
      << c4;
  EXPECT_EQ(Status(*p_, "type=4&base=A001"), "[]");
  EXPECT_EQ(Status(*p_, "type=4&base=A001&rove=B00"), "[]");  // the whole rover name
  EXPECT_EQ(Status(*p_, "type=4&base=A00&rove=B002"), "[]");
  EXPECT_EQ(Status(*p_, "type=4&base=A001&rove=Z9"), "[]");
}

TEST_F(LineStatus, StandardPages) {
  EXPECT_EQ(Status(*p_, "type=97&lvl=1"), "{\"code\":0,\"lvl\":1}");
  const std::string s99 = Status(*p_, "type=99");
  EXPECT_EQ(s99.rfind("{\"msgShowLvl\":1,\"开始时间\":\"[", 0), 0u) << s99;
  EXPECT_NE(s99.find("处理数据结束,耗时: ["), std::string::npos) << s99;  // the queue's end text
  EXPECT_NE(s99.find(",\"now\":\""), std::string::npos) << s99;
  EXPECT_EQ(Status(*p_, ""),
            "<div><a href=\"status?type=99\">status</a></div>"
            "<div><a href=\"status?type=98&n=100&searchval=\">msglist</a></div>"
            "<div><a href=\"status?type=97&lvl=\">msgshowlvl</a></div>"
            "<div><a href=\"status?type=1&fid=r11\">lstSta</a></div>"
            "<div><a href=\"status?type=2&fid=r11&flag=0\">lst</a></div>"
            "<div><a href=\"status?type=3&sys=\">baseline</a></div>"
            "<div><a href=\"status?type=4&base=&rove=\">baseline-detail</a></div>");
  // A type without a page of its own gets the same link list as an empty query.
  EXPECT_EQ(Status(*p_, "type=5"), Status(*p_, ""));
  // This reply is a reference to the message list and not JSON, so it is asked for directly
  // instead of through Status.
  rt::Any list = p_->DoStatusRequestRequest({rt::Any("type=98")});
  EXPECT_TRUE(list.As<plgbase::MsgListRef>());
}

}  // namespace
}  // namespace cors_line
