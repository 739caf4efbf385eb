// The baseline monitor against MariaDB: day rows, segment rows, gaps, day
// changes, expiry, input it cannot use and configuration.
#include <string>
#include <vector>

#include "apps/pkg/cors_line/line_test_fixture.h"
#include "rt/fault.h"

namespace cors_line {
namespace {

using testutil::LinePlugTest;
using testutil::Payload;

wrapper::SuperValue Json(const std::string& text) { return wrapper::NewSVObjectFromString(text); }

class LineRows : public LinePlugTest {
 protected:
  // The closed rows of a day row, "start|end|CGRE rating" by start.
  std::string Closed(const std::string& line_key, const std::string& day_fid) {
    return db_.Str(
        "SELECT COALESCE(GROUP_CONCAT(CONCAT_WS('|', TIME(fstatime), TIME(fendtime), "
        "JSON_VALUE(fdata, '$.linestatus.CGRE')) ORDER BY fstatime SEPARATOR ','), '') FROM " +
        Seg(line_key) + " WHERE fmasterid='" + day_fid + "' AND fid<>'" + line_key + "'");
  }
  // The current row, "start|end|fmasterid|CGRE rating".
  std::string Current(const std::string& line_key) {
    return db_.Str(
        "SELECT CONCAT_WS('|', TIME(fstatime), TIME(fendtime), fmasterid, "
        "COALESCE(JSON_VALUE(fdata, '$.linestatus.CGRE'), '-')) FROM " +
        Seg(line_key) + " WHERE fid='" + line_key + "'");
  }
  static int64_t Counter(const std::shared_ptr<InfoRec>& rec, const std::string& name) {
    return Json(DataOf(rec)).AsInt64(name, -1);
  }
};

TEST_F(LineRows, DayRowCountsRatingChangesAndGoesOnAfterRestart) {
  auto p = Configured();
  const std::string key = "V1_A001_B_01_2024-05-01";
  // GPS good, GLONASS warn; then GPS warn, bad, bad, good with GLONASS warn
  // throughout.
  p->inputData(Payload("A001", "B_01", "2024-05-01 08:00:01", 5, 1), "LINE_V1");
  auto day = p->FindDay(key);
  ASSERT_TRUE(day);
  EXPECT_EQ(day->WheChange.load(), 1);
  const std::string fid = FkeyOf(day);
  {
    std::lock_guard<std::mutex> lock(day->mu);
    EXPECT_EQ(day->Flag, 1);
    EXPECT_EQ(fid.size(), 12u);
    EXPECT_EQ(day->Data.AsJSONBytesEx(false, false),
              R"({"CGREwarnn":0,"CGREbadn":0,"BDSwarnn":0,"BDSbadn":0,"GPSwarnn":0,"GPSbadn":0,)"
              R"("GLOwarnn":0,"GLObadn":0,"GALwarnn":0,"GALbadn":0,"BD2warnn":0,"BD2badn":0,)"
              R"("BD3warnn":0,"BD3badn":0,"time":"2024-05-01","base":"A001","rove":"B_01",)"
              R"("vrsid":"V1","linestatus":{"CGRE":"good","BDS":"good","GPS":"good","GLO":"warn",)"
              R"("GAL":"good","BD2":"good","BD3":"good"}})");
  }
  ASSERT_TRUE(
      WaitStr("SELECT CONCAT_WS('|', fbase, frove, fvrsid, ftime, fdata) FROM cors_line_m "
              "WHERE fid='" +
                  fid + "'",
              "A001|B_01|V1|2024-05-01|{}"));
  int sec = 2;
  for (int gps : {4, 2, 2, 5}) {
    p->inputData(Payload("A001", "B_01", "2024-05-01 08:00:0" + std::to_string(sec++), gps, 1),
                 "LINE_V1");
  }
  // Each change counts the systems whose previous rating was warn or bad,
  // GLONASS too although it stayed warn.
  EXPECT_EQ(Counter(day, "GLOwarnn"), 3);
  EXPECT_EQ(Counter(day, "CGREwarnn"), 1);
  EXPECT_EQ(Counter(day, "GPSwarnn"), 1);
  EXPECT_EQ(Counter(day, "CGREbadn"), 1);
  EXPECT_EQ(Counter(day, "GPSbadn"), 1);
  EXPECT_EQ(Counter(day, "BDSwarnn"), 0);

  // Five messages, one statement; none while nothing changes.
  EXPECT_EQ(p->RunStaPass(), 1);
  EXPECT_EQ(p->RunStaPass(), 0);
  ASSERT_TRUE(Settle(*p));
  EXPECT_EQ(db_.Str("SELECT fdata FROM cors_line_m WHERE fid='" + fid + "'"), DataOf(day));
  EXPECT_NE(DataOf(day).find("\r\n  \"GLOwarnn\":3,"), std::string::npos) << DataOf(day);

  // Another plug-in (a restart) finds the row and counts on.
  p->Close();
  auto p2 = Configured();
  p2->inputData(Payload("A001", "B_01", "2024-05-01 09:00:00", 5, 2), "LINE_V1");
  auto day2 = p2->FindDay(key);
  ASSERT_TRUE(day2);
  {
    std::lock_guard<std::mutex> lock(day2->mu);
    EXPECT_EQ(day2->Flag, 2);
    EXPECT_EQ(day2->FkeyId, fid);
  }
  EXPECT_EQ(Counter(day2, "GLOwarnn"), 4);
  EXPECT_EQ(Counter(day2, "GPSbadn"), 1);
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM cors_line_m"), 1);
}

TEST_F(LineRows, SegmentsCloseWhenTheRatingChanges) {
  auto p = Configured();
  struct Step {
    const char* time;
    int gps;
  };
  struct Case {
    const char* rove;
    std::vector<Step> steps;
    const char* closed;
    const char* current;
  };
  const Case cases[] = {
      {"R1",
       {{"08:00:01", 5}, {"08:00:02", 5}, {"08:00:03", 4}, {"08:00:04", 4}},
       "08:00:01|08:00:02|good",
       "08:00:02|08:00:04|warn"},
      // The segment that opens at t2 after the change has no length: a
      // second change stores nothing.
      {"R2",
       {{"08:00:01", 5}, {"08:00:02", 5}, {"08:00:03", 4}, {"08:00:04", 2}},
       "08:00:01|08:00:02|good",
       "08:00:02|08:00:02|bad"},
      // An earlier time moves the end back.
      {"R3", {{"08:00:05", 5}, {"08:00:03", 5}}, "", "08:00:05|08:00:03|good"},
      // A rating that changes at every message stores no closed row.
      {"R4",
       {{"08:00:01", 5}, {"08:00:02", 4}, {"08:00:03", 2}, {"08:00:04", 5}},
       "",
       "08:00:01|08:00:01|good"},
      {"R5",
       {{"08:00:01", 5}, {"08:00:02", 4}, {"08:00:03", 4}, {"08:00:04", 5}},
       "08:00:01|08:00:03|warn",
       "08:00:03|08:00:03|good"},
  };
  for (const Case& c : cases) {
    for (const Step& s : c.steps) {
      p->inputData(Payload("A", c.rove, std::string("2024-05-01 ") + s.time, s.gps), "LINE_V1");
    }
  }
  ASSERT_TRUE(Settle(*p));  // the current rows are in
  EXPECT_EQ(p->RunLinePass(), 5);
  EXPECT_EQ(p->RunLinePass(), 0);
  ASSERT_TRUE(Settle(*p));
  for (const Case& c : cases) {
    const std::string key = std::string("V1_A_") + c.rove;
    const std::string fid = FkeyOf(p->FindDay(key + "_2024-05-01"));
    EXPECT_EQ(Closed(key, fid), c.closed) << c.rove;
    const std::string cur = c.current;
    EXPECT_EQ(Current(key), cur.substr(0, 18) + fid + cur.substr(17)) << c.rove;
  }
  auto seg = p->FindLine("V1_A_R1");
  ASSERT_TRUE(seg);
  EXPECT_EQ(db_.Str("SELECT fdata FROM " + Seg("V1_A_R1") + " WHERE fid='V1_A_R1'"), DataOf(seg));
  EXPECT_EQ(Json(DataOf(seg)).AsJSONBytesEx(false, false),
            R"({"statime":"2024-05-01 08:00:02","endtime":"2024-05-01 08:00:04","base":"A",)"
            R"("rove":"R1","vrsid":"V1","baseline_running_span":"2天 3时",)"
            R"("main_runing_span":"4分","satelList":"B2:0,B3:0,C:0,G:4,R:2,E:0",)"
            R"("linestatus":{"CGRE":"warn","BDS":"good","GPS":"warn","GLO":"good","GAL":"good",)"
            R"("BD2":"good","BD3":"good"}})");
}

TEST_F(LineRows, GapOfMoreThanTenMinutesClosesTheStoredSegment) {
  auto p = Configured();
  const std::string key = "V1_A_B";
  p->inputData(Payload("A", "B", "2024-05-01 08:00:01", 5), "LINE_V1");
  AddClock(5);
  p->inputData(Payload("A", "B", "2024-05-01 08:00:05", 5), "LINE_V1");
  AddClock(600);  // exactly ten minutes: no gap
  p->inputData(Payload("A", "B", "2024-05-01 08:10:05", 5), "LINE_V1");
  const std::string fid = FkeyOf(p->FindDay(key + "_2024-05-01"));
  ASSERT_TRUE(Settle(*p));
  p->RunLinePass();
  ASSERT_TRUE(Settle(*p));
  EXPECT_EQ(Current(key), "08:00:01|08:10:05|" + fid + "|good");
  EXPECT_EQ(Closed(key, fid), "");

  AddClock(601);
  p->inputData(Payload("A", "B", "2024-05-01 08:20:06", 5), "LINE_V1");
  ASSERT_TRUE(Settle(*p));
  EXPECT_EQ(Closed(key, fid), "08:00:01|08:10:05|good");
  EXPECT_EQ(DataText(p->FindLine(key), "statime"), "2024-05-01 08:20:06");
  EXPECT_EQ(DataText(p->FindLine(key), "endtime"), "2024-05-01 08:20:06");
}

TEST_F(LineRows, NewDayClosesTheSegmentUnderThePreviousDay) {
  auto p = Configured();
  SetClock("2024-05-01 23:59:00");
  // R1's segment is written before midnight; R2's only at the day change.
  for (const char* t : {"23:59:50", "23:59:58"}) {
    p->inputData(Payload("A", "R1", std::string("2024-05-01 ") + t, 5), "LINE_V1");
  }
  ASSERT_TRUE(Settle(*p));
  p->RunLinePass();
  ASSERT_TRUE(Settle(*p));
  for (const char* t : {"23:59:50", "23:59:58"}) {
    p->inputData(Payload("A", "R2", std::string("2024-05-01 ") + t, 5), "LINE_V1");
  }
  ASSERT_TRUE(Settle(*p));
  const std::string d1r1 = FkeyOf(p->FindDay("V1_A_R1_2024-05-01"));
  const std::string d1r2 = FkeyOf(p->FindDay("V1_A_R2_2024-05-01"));
  EXPECT_EQ(Current("V1_A_R2"), "23:59:00|23:59:00|" + d1r2 + "|-");

  SetClock("2024-05-02 00:00:06");
  p->inputData(Payload("A", "R1", "2024-05-02 00:00:05", 5), "LINE_V1");
  p->inputData(Payload("A", "R2", "2024-05-02 00:00:05", 5), "LINE_V1");
  ASSERT_TRUE(Settle(*p));
  const std::string d2r1 = FkeyOf(p->FindDay("V1_A_R1_2024-05-02"));
  const std::string d2r2 = FkeyOf(p->FindDay("V1_A_R2_2024-05-02"));
  ASSERT_FALSE(d2r1.empty());
  EXPECT_NE(d2r1, d1r1);
  // R1: the stored segment became a closed row of the previous day.
  EXPECT_EQ(Closed("V1_A_R1", d1r1), "23:59:50|23:59:58|good");
  // R2: its final state was written to its current row.
  EXPECT_EQ(Current("V1_A_R2"), "23:59:50|23:59:58|" + d1r2 + "|good");
  EXPECT_EQ(FkeyOf(p->FindLine("V1_A_R1")), d2r1);

  EXPECT_EQ(p->RunLinePass(), 2);
  ASSERT_TRUE(Settle(*p));
  EXPECT_EQ(Current("V1_A_R1"), "00:00:05|00:00:05|" + d2r1 + "|good");
  EXPECT_EQ(Current("V1_A_R2"), "00:00:05|00:00:05|" + d2r2 + "|good");
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM cors_line_m"), 4);
}

TEST_F(LineRows, RecordsIdleForTwoDaysAreForgottenAndReloaded) {
  auto p = Configured();
  p->inputData(Payload("A", "B", "2024-05-01 08:00:01", 5), "LINE_V1");
  ASSERT_TRUE(Settle(*p));
  const std::string fid = FkeyOf(p->FindDay("V1_A_B_2024-05-01"));
  AddClock(2 * 86400);
  EXPECT_EQ(p->RunStaPass(), 1);
  EXPECT_EQ(p->RunLinePass(), 1);
  EXPECT_EQ(p->DayCount(), 1);
  EXPECT_EQ(p->LineCount(), 1);
  AddClock(1);
  EXPECT_EQ(p->RunStaPass(), 0);
  EXPECT_EQ(p->RunLinePass(), 0);
  EXPECT_EQ(p->DayCount(), 0);
  EXPECT_EQ(p->LineCount(), 0);
  ASSERT_TRUE(Settle(*p));

  p->inputData(Payload("A", "B", "2024-05-01 08:00:02", 4), "LINE_V1");
  auto day = p->FindDay("V1_A_B_2024-05-01");
  ASSERT_TRUE(day);
  std::lock_guard<std::mutex> lock(day->mu);
  EXPECT_EQ(day->Flag, 2);
  EXPECT_EQ(day->FkeyId, fid);
  EXPECT_EQ(day->Data.ValueByName("linestatus").StringByName("GPS", ""), "warn");
  EXPECT_EQ(day->Data.AsInt64("GPSwarnn", -1), 0);
}

TEST_F(LineRows, InputItCannotUseChangesNothing) {
  auto p = Configured();
  const std::string good = Payload("A", "B", "2024-05-01 08:00:01", 5);
  const std::pair<std::string, std::string> cases[] = {
      {"LINEV1", good},
      {"LINE_", good},
      {"LINE_V1", "not json"},
      {"LINE_V1", "[1,2]"},
      {"LINE_V1", Payload("", "B", "2024-05-01 08:00:01", 5)},
      {"LINE_V1", Payload("A", "", "2024-05-01 08:00:01", 5)},
      {"LINE_V1", R"({"rove":"B"})"},
  };
  for (const auto& [topic, payload] : cases) p->inputData(payload, topic);
  EXPECT_EQ(p->DayCount(), 0);
  EXPECT_EQ(p->LineCount(), 0);
  EXPECT_EQ(p->Queue()->Pushed(), 0);

  // Events are accepted and dropped; calls without a payload are refused.
  EXPECT_TRUE(p->OnSubscription("s", "LINE_V1", {rt::Any(3), rt::Any("connected")}));
  EXPECT_FALSE(p->OnSubscription("s", "LINE_V1", {rt::Any(0)}));
  EXPECT_FALSE(p->OnSubscription("s", "LINE_V1", {rt::Any("0"), rt::Any(good)}));
  // A message goes through the plug-in's group.
  EXPECT_TRUE(p->OnSubscription("s", "LINE_V1",
                                {rt::Any(0), rt::Any::FromBytes(good), rt::Any("LINE_V1")}));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return p->LineCount() == 1; }));
  EXPECT_EQ(p->DayCount(), 1);
  EXPECT_TRUE(Msgs(*p).empty());
}

// A "base" or "rove" that is an object, an array or longer than the
// station columns is refused: nothing stored, one warning for a run of such
// messages and one line with their count when a well-formed one comes.
// Numbers are taken as their text.
TEST_F(LineRows, MalformedStationNamesAreRefused) {
  auto p = Configured();
  auto msg = [](const std::string& base, const std::string& rove) {
    std::string m = Payload("@B", "@R", "2024-05-01 08:00:01", 5);
    m.replace(m.find("\"@B\""), 4, base);
    m.replace(m.find("\"@R\""), 4, rove);
    return m;
  };
  const std::string longest(64, 'N');
  const std::pair<std::string, std::string> refused[] = {
      {R"(["S001"])", "7"},
      {R"("S001")", R"({"id":"R"})"},
      {"\"" + longest + "N\"", R"("R")"},
      {R"("S001")", "\"" + std::string(1 << 20, 'x') + "\""},
  };
  for (const auto& [base, rove] : refused) p->inputData(msg(base, rove), "LINE_V1");
  EXPECT_EQ(p->DayCount(), 0);
  EXPECT_EQ(p->LineCount(), 0);
  EXPECT_EQ(p->Queue()->Pushed(), 0);
  std::vector<std::string> msgs = Msgs(*p);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_NE(msgs[0].find("station name refused: \"base\" is an array; nothing is stored for "
                         "such names"),
            std::string::npos)
      << msgs[0];

  p->inputData(msg(R"("S001")", "7"), "LINE_V1");
  p->inputData(msg("\"" + longest + "\"", R"("R")"), "LINE_V1");
  EXPECT_EQ(p->DayCount(), 2);
  EXPECT_TRUE(
      WaitStr("SELECT CONCAT_WS('|', fbase, frove) FROM cors_line_m WHERE fbase='S001'", "S001|7"));
  EXPECT_TRUE(WaitInt("SELECT COUNT(*) FROM cors_line_m WHERE fbase='" + longest + "'", 1));
  msgs = Msgs(*p);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_NE(msgs[1].find("station names well-formed again, 4 refused"), std::string::npos)
      << msgs[1];
  // The next run gets its own warning.
  p->inputData(msg(R"("S001")", R"(["R"])"), "LINE_V1");
  msgs = Msgs(*p);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_NE(msgs[2].find("\"rove\" is an array"), std::string::npos) << msgs[2];
}

TEST_F(LineRows, UnreadableTimeIsDayOneAndNeverClosesOrRewritesTheSegment) {
  auto p = Configured();
  p->inputData(Payload("A", "B", "08:00:01", 5), "LINE_V1");
  p->inputData(Payload("A", "B", "2024-05-01T08:00:02", 4), "LINE_V1");
  auto day = p->FindDay("V1_A_B_0001-01-01");
  ASSERT_TRUE(day);
  EXPECT_EQ(DataText(p->FindLine("V1_A_B"), "statime"), "0001-01-01 00:00:00");
  ASSERT_TRUE(Settle(*p));
  EXPECT_EQ(p->Queue()->Pushed(), 2);  // the two inserts, no closed row
  EXPECT_EQ(p->RunLinePass(), 0);
  EXPECT_EQ(p->RunStaPass(), 1);
  ASSERT_TRUE(Settle(*p));
  EXPECT_EQ(db_.Str("SELECT CONCAT_WS('|', ftime, JSON_VALUE(fdata, '$.time')) FROM cors_line_m"),
            "0001-01-01|0001-01-01");
  EXPECT_EQ(db_.Str("SELECT fdata FROM " + Seg("V1_A_B")), "{}");
}

TEST_F(LineRows, StoredDataThatIsNotAnObjectFailsEveryMessageOfItsBaseline) {
  db_.Exec(
      "INSERT INTO cors_line_m (fid, fbase, frove, fvrsid, ftime, fdata) VALUES ('BADDAY000001', "
      "'A', 'B', 'V1', '2024-05-01', 'x')");
  db_.Exec("INSERT INTO " + Seg("V1_A_D") +
           " (fid, fmasterid, fdata) VALUES ('V1_A_D', 'OLDDAY000001', '[1]')");
  auto p = Configured();
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(p->inputData(Payload("A", "B", "2024-05-01 08:00:01", 5), "LINE_V1"), rt::Fault);
    EXPECT_THROW(p->inputData(Payload("A", "D", "2024-05-01 08:00:01", 5), "LINE_V1"), rt::Fault);
  }
  EXPECT_FALSE(p->FindDay("V1_A_B_2024-05-01"));  // not cached
  EXPECT_TRUE(p->FindDay("V1_A_D_2024-05-01"));   // its day row was fine
  EXPECT_FALSE(p->FindLine("V1_A_D"));

  // Through the group: the executor drops the message and goes on.
  EXPECT_TRUE(p->OnSubscription(
      "s", "LINE_V1", {rt::Any(0), rt::Any(Payload("A", "B", "2024-05-01 08:00:02", 5))}));
  EXPECT_TRUE(p->OnSubscription(
      "s", "LINE_V1", {rt::Any(0), rt::Any(Payload("A", "C", "2024-05-01 08:00:02", 5))}));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return p->FindLine("V1_A_C") != nullptr; }));
  EXPECT_FALSE(p->FindDay("V1_A_B_2024-05-01"));
  p->RunStaPass();
  p->RunLinePass();
  ASSERT_TRUE(Settle(*p));
  EXPECT_EQ(db_.Str("SELECT fdata FROM cors_line_m WHERE fid='BADDAY000001'"), "x");
  EXPECT_EQ(db_.Str("SELECT fdata FROM " + Seg("V1_A_D") + " WHERE fid='V1_A_D'"), "[1]");
}

TEST_F(LineRows, FailedLookupKeepsTheRecordUnwritten) {
  db_.Exec("DROP TABLE cors_line_m");
  auto p = Configured();
  p->inputData(Payload("A", "B", "2024-05-01 08:00:01", 5), "LINE_V1");
  p->inputData(Payload("A", "B", "2024-05-01 08:00:02", 4), "LINE_V1");
  auto day = p->FindDay("V1_A_B_2024-05-01");
  ASSERT_TRUE(day);
  EXPECT_EQ(day->WheChange.load(), -1);
  EXPECT_EQ(FkeyOf(day), "");
  EXPECT_NE(DataOf(day).find("\"GPS\":\"warn\""), std::string::npos);  // memory goes on
  EXPECT_EQ(p->RunStaPass(), 0);
  EXPECT_EQ(day->WheChange.load(), -1);
  EXPECT_TRUE(Msgs(*p).empty());
}

TEST_F(LineRows, ConfigurationFaultsAndSettings) {
  // Without "confs": a fault, and nothing runs.
  auto bare = Make(Opts());
  wrapper::SuperValue conf = Conf();
  conf.RemoveKey("confs");
  EXPECT_THROW(bare->ReloadConf(conf), rt::Fault);
  EXPECT_FALSE(bare->Queue());
  EXPECT_FALSE(bare->SubscribedForTest());

  // "confs" as a text holding the object; "table-num" 0 is one table, _00;
  // without "subnotify" the plug-in is silent.
  auto p = Make(Opts());
  conf = Conf(R"({"table-num": 0})");
  conf.SetKeyValue("confs", R"({"good": {"G": 9}, "warn": {"G": 1}})");
  ASSERT_FALSE(p->ReloadConf(conf));
  Track(*p);
  auto queue = p->Queue();
  p->inputData(Payload("A", "B", "2024-05-01 08:00:01", 5), "LINE_V1");
  EXPECT_NE(DataOf(p->FindLine("V1_A_B")).find("\"GPS\":\"warn\""), std::string::npos);
  ASSERT_TRUE(WaitInt("SELECT COUNT(*) FROM cors_line_d_00 WHERE fid='V1_A_B'", 1));
  EXPECT_TRUE(Msgs(*p).empty());
  EXPECT_TRUE(log_->Of(p->GetPlugID()).empty());

  // A later "confs" that is no object: the settings before it are taken
  // (display level, table name), the thresholds and the queue stay.
  conf = Conf(R"({"msgshowlvl": 1, "table-name": "nosuch"})");
  conf.SetKeyValue("confs", "[1]");
  EXPECT_THROW(p->ReloadConf(conf), rt::Fault);
  EXPECT_EQ(p->Queue(), queue);
  EXPECT_NE(Status(*p, "type=99").find("\"msgShowLvl\":1"), std::string::npos);
  p->inputData(Payload("A", "C", "2024-05-01 08:00:01", 5), "LINE_V1");
  auto seg = p->FindLine("V1_A_C");
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->WheChange.load(), -1);  // its table does not exist
  EXPECT_NE(DataOf(seg).find("\"GPS\":\"warn\""), std::string::npos);

  // A session that cannot be opened is reported at level 2.
  EXPECT_FALSE(p->ReloadConf(Conf(R"({"subnotify": {"conntype": "nosuch"}})")));
  Track(*p);
  bool reported = false;
  for (const std::string& m : Msgs(*p))
    reported = reported || m.find("subconf:") != std::string::npos;
  EXPECT_TRUE(reported);
}

}  // namespace
}  // namespace cors_line
