// The ENU monitor against MariaDB and the QuestDB stand-in: rows, day
// records, configuration and status.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "apps/pkg/cors_enu/enu_test_fixture.h"
#include "rt/fault.h"

namespace cors_enu {
namespace {

using testutil::EnuPlugTest;
using testutil::IlpEscaped;
using testutil::Json;
using testutil::Message;
using testutil::ReadFile;
using testutil::Solution;

// A loopback "host:port" that refuses connections while the object lives.
struct DeadPort {
  // Bound but never set to listen, so a connect is refused, while the bind keeps the port from
  // being given to another listener. Port 0 lets the system choose, and getsockname reads back the
  // number for addr.
  DeadPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }
  // Frees the port, so the object has to outlive the connects that are meant to fail.
  ~DeadPort() { ::close(fd); }
  int fd;
  std::string addr;
};

// Follows one element from message to stored row. "main_runing-span" arrives as column
// main_runing, "summy" also yields the sat_sys rating, and "extra" appears nowhere in the line.
TEST_F(EnuPlugTest, OneSolutionIsOneLineWithItsAdditions) {
  auto p = Configured();
  const std::string msg =
      Message({R"({"type":"ppp_status","base":"A001","time":"2024-05-01 08:30:00",)"
               R"("main_runing-span":"RunningTime:1days",)"
               R"("pos":{"refx":[0,0,6356752.3142],"xest":[1,2],"dENU":[0.01,-0.02,0.03]},)"
               R"("summy":{"B":[10,2],"C":[10,2],"E":[10,2],"G":[12,3],"J":[10,2]},)"
               R"("sigma":0.5,"zdd_vmf1":2.3,"ztdcor":0.1,"zwd_vmf1":0.2,"extra":1})"});
  EXPECT_TRUE(p->inputData(msg));
  // Rows wait in the buffer for the flush.
  EXPECT_EQ(qdb_.RowCount(table_), 0);
  ASSERT_TRUE(FlushUntilRows(*p, 1));

  // The expected text goes through the same JSON writer as the plugin's, so layout and line breaks
  // agree. refxblh is the addition: the message did not have it.
  const std::string pos =
      Json(R"({"refx":[0,0,6356752.3142],"xest":[1,2],"dENU":[0.01,-0.02,0.03],)"
           R"("refxblh":["0.0000","0.0000","0.0000"]})")
          .String();
  const std::string summy =
      Json(R"({"B":[10,2],"C":[10,2],"E":[10,2],"G":[12,3],"J":[10,2]})").String();
  // Only G differs in the input, [12,3] against [10,2], and it is GPS and the combined GECJ that
  // turn to "warn".
  const std::string rating =
      Json(R"({"GECJ":"warn","BD2":"good","BD3":"good","GAL":"good","GPS":"warn","QZS":"good"})")
          .String();
  // Makes sure the text really holds line breaks. Unescaped, one would end the row in the line
  // protocol, and the check for a single line below would prove nothing.
  ASSERT_NE(pos.find("\r\n"), std::string::npos);
  ASSERT_EQ(qdb_.Lines().size(), 1u);
  EXPECT_EQ(qdb_.Lines()[0], table_ + " base=\"A001\",main_runing=\"RunningTime:1days\",pos=\"" +
                                 IlpEscaped(pos) + "\",summy=\"" + IlpEscaped(summy) +
                                 "\",sigma=0.5,sat_sys=\"" + IlpEscaped(rating) +
                                 "\",time=\"2024-05-01 08:30:00\",zdd_vmf1=2.3,ztdcor=0.1,"
                                 "zwd_vmf1=0.2");
  // Reading the column back gives the text before escaping.
  EXPECT_EQ(qdb_.Rows(table_)[0].Str("pos"), pos);
}

// Six elements give four rows: the one of type "other" and the one without "base" are skipped. The
// two date styles used for A001 and ST_01 lead to the same day.
TEST_F(EnuPlugTest, ElementsRecordsAndDayRows) {
  auto p = Configured();
  p->inputData(Message({
      Solution("A001", "2024-05-01 08:30:00", "[1,2,3]"),
      R"({"type":"other","base":"A001","time":"2024-05-01 08:30:00"})",
      R"({"type":"ppp_status","time":"2024-05-01 08:30:00","pos":{"dENU":[1,1,1]}})",
      R"({"type":"ppp_status","base":"B002","time":"2024-05-01 09:00:00","sigma":1})",
      Solution("ST_01", "2024/05/01 120000.00", "[-1,-2,-3]"),
      Solution("C003", "2024-05-01 08:30:00", "[0,1.2,3.4]"),
  }));
  ASSERT_TRUE(FlushUntilRows(*p, 4));
  ASSERT_TRUE(Loaded(*p));
  EXPECT_EQ(qdb_.RowCount(table_), 4);
  for (const questdbtest::Row& row : qdb_.Rows(table_)) {
    if (row.Str("base") == "B002") {
      EXPECT_EQ(row.Str("pos"), "");  // without "pos": still a row
    }
  }
  EXPECT_EQ(p->RecordCount(), 4);

  // state is the expected WheChange: 1 for statistics not yet written, 0 for nothing to write.
  struct Want {
    const char* key;
    int64_t state;
    int64_t samples;
  };
  // C003 is the odd case: its "dENU" of [0,1.2,3.4] marks the record changed but isn't counted as
  // a sample. B002 has no "pos", so neither happens.
  for (const Want& w : {Want{"A001_2024-05-01", 1, 1}, Want{"B002_2024-05-01", 0, 0},
                        Want{"ST_01_2024-05-01", 1, 1}, Want{"C003_2024-05-01", 1, 0}}) {
    auto rec = p->FindRecord(w.key);
    ASSERT_TRUE(rec) << w.key;
    EXPECT_EQ(rec->WheChange.load(), w.state) << w.key;
    std::lock_guard<std::mutex> lock(rec->mu);
    EXPECT_EQ(rec->stats.Count(), w.samples) << w.key;
    // Twelve characters is the length ResolveDayRow asks of RandHexString for a new row.
    EXPECT_EQ(rec->FkeyId.size(), 12u) << w.key;
  }
  // One INSERT of zeros per station and day.
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return db_.Int("SELECT COUNT(*) FROM cors_enu_msg_m") == 4; }));
  auto a = p->FindRecord("A001_2024-05-01");
  // Still zeros although A001 has a sample: the INSERT of a first lookup carries no statistics,
  // and those wait for the writer.
  EXPECT_EQ(db_.Str("SELECT CONCAT(fbaseid, '|', ftime, '|', fe_ave, '|', fu_95) FROM "
                    "cors_enu_msg_m WHERE fid='" +
                    a->FkeyId + "'"),
            "A001|2024-05-01 00:00:00|0|0");

  // The writer: changed records become UPDATEs by fid; the others stay.
  p->RunWriter(rt::Time::Now());
  EXPECT_EQ(a->WheChange.load(), 0);
  // Two rows, not three: A001 and ST_01 get an average, while C003 is written too but has no
  // counted sample, so its average stays 0.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return db_.Int("SELECT COUNT(*) FROM cors_enu_msg_m WHERE fe_ave <> 0") == 2; }));
  // From the single sample [-1,-2,-3]: average -1, RMS of the north part sqrt(4) = 2, 95% value of
  // the up part -3. The name also shows that the key ST_01_2024-05-01 is split at its last
  // underscore.
  EXPECT_EQ(db_.Str("SELECT CONCAT(fbaseid, '|', ftime, '|', fe_ave, '|', fn_rms, '|', fu_95) "
                    "FROM cors_enu_msg_m WHERE fe_ave < 0"),
            "ST_01|2024-05-01 00:00:00|-1|2|-3");
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM cors_enu_msg_m WHERE fuptime IS NOT NULL AND "
                    "fcreatetime IS NOT NULL"),
            4);
}

// A "base" that is an object, an array or longer than the station column is
// refused: no row, no record, one warning for a run of such elements and one
// line with their count when a well-formed one comes. Numbers are taken as
// their text.
TEST_F(EnuPlugTest, MalformedStationNamesAreRefused) {
  auto p = Configured();
  auto names = [&] {  // the messages about station names
    std::vector<std::string> out;
    for (const std::string& m : Msgs(*p)) {
      if (m.find("station name") != std::string::npos) out.push_back(m);
    }
    return out;
  };
  // The base is inserted as raw JSON, so a caller can pass an object, an array or a number as well
  // as a quoted text.
  auto element = [](const std::string& base) {
    return R"({"type":"ppp_status","base":)" + base +
           R"(,"time":"2024-05-01 08:30:00","pos":{"dENU":[1,1,1]}})";
  };
  // Sixty-four characters is the longest name accepted; the list below adds one more to cross the
  // limit.
  const std::string longest(64, 'N');
  p->inputData(
      Message({element(R"({"id":"S001"})"), element(R"(["S001"])"), element("\"" + longest + "N\""),
               element("\"" + std::string(1 << 20, 'x') + "\"")}));
  EXPECT_EQ(p->RecordCount(), 0);
  // Refusal comes before the day record, so not even a day row INSERT reaches the queue.
  EXPECT_EQ(p->Queue()->Pushed(), 0);
  std::vector<std::string> msgs = names();
  // Four refusals, one message; it describes the first of them, the object.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_NE(msgs[0].find("station name refused: \"base\" is an object; nothing is stored for "
                         "such names"),
            std::string::npos)
      << msgs[0];

  // The number 7 becomes the station "7". The first good name ends the run of refusals and brings
  // the line with the count of 4.
  p->inputData(Message({element("7"), element("\"" + longest + "\"")}));
  ASSERT_TRUE(FlushUntilRows(*p, 2));
  std::vector<std::string> bases;
  for (const questdbtest::Row& row : qdb_.Rows(table_)) bases.push_back(row.Str("base"));
  std::sort(bases.begin(), bases.end());  // the two days load side by side
  EXPECT_EQ(bases, (std::vector<std::string>{"7", longest}));
  EXPECT_TRUE(p->FindRecord("7_2024-05-01"));
  EXPECT_EQ(p->RecordCount(), 2);
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return db_.Int("SELECT COUNT(*) FROM cors_enu_msg_m") == 2; }));
  msgs = names();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_NE(msgs[1].find("station names well-formed again, 4 refused"), std::string::npos)
      << msgs[1];
}

TEST_F(EnuPlugTest, ExistingRowIsTakenNotInserted) {
  db_.Exec(
      "INSERT INTO cors_enu_msg_m (fid, fbaseid, ftime) VALUES ('EXISTING0001', 'A001', "
      "'2024-05-01 00:00:00')");
  auto p = Configured();
  // The last second of the day still belongs to the row stamped 00:00:00.
  p->inputData(Message({Solution("A001", "2024-05-01 23:59:59", "[1,1,1]")}));
  ASSERT_TRUE(Loaded(*p));
  auto rec = p->FindRecord("A001_2024-05-01");
  ASSERT_TRUE(rec);
  // The lookup found the row, so its fid is used and no new one is made. The writer's UPDATE goes
  // by this fid, and the table keeps its single row.
  EXPECT_EQ(rec->FkeyId, "EXISTING0001");
  EXPECT_EQ(rec->WheChange.load(), 1);
  p->RunWriter(rt::Time::Now());
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return db_.Int("SELECT COUNT(*) FROM cors_enu_msg_m WHERE fid='EXISTING0001' AND fe_ave=1") ==
           1;
  }));
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM cors_enu_msg_m"), 1);
}

// A row lookup that fails on a database error leaves the record unresolved
// (its statistics still run); the writer looks it up again, and once the
// database answers the day's row is made and written.
TEST_F(EnuPlugTest, FailedLookupIsRetriedByTheWriter) {
  // Without the table the lookup ends in a database error, which differs from finding no row:
  // LookupFailed is set and nothing is inserted.
  db_.Exec("DROP TABLE cors_enu_msg_m");
  qdb_.Seed(table_ + " base=\"A001\",pos=\"{}\"\n");  // the replay finds the table
  auto p = Configured();
  p->inputData(Message({Solution("A001", "2024-05-01 08:00:00", "[1,1,1]")}));
  p->inputData(Message({Solution("A001", "2024-05-01 08:00:01", "[2,2,2]")}));
  ASSERT_TRUE(Loaded(*p));
  auto rec = p->FindRecord("A001_2024-05-01");
  ASSERT_TRUE(rec);
  // Still -1, since ResolveDayRow moves it to 0 only after a lookup that worked. Samples arriving
  // meanwhile don't make it 1, so the writer has nothing to update.
  EXPECT_EQ(rec->WheChange.load(), -1);
  {
    std::lock_guard<std::mutex> lock(rec->mu);
    EXPECT_EQ(rec->FkeyId, "");
    EXPECT_EQ(rec->stats.Count(), 2);  // the statistics still run
  }
  p->RunWriter(rt::Time::Now());  // the table is still missing
  EXPECT_EQ(rec->WheChange.load(), -1);
  // The repeated lookup failed before building a statement, so the queue stays empty.
  EXPECT_EQ(p->Queue()->Count(), 0);
  EXPECT_TRUE(Msgs(*p).empty());  // the lookup's failure is not logged

  db_.Exec(ReadFile(std::string(ZUB_TESTDATA_DIR) + "/cors_enu_msg_m.sql"));
  p->RunWriter(rt::Time::Now());
  // The late INSERT already carries the statistics, so the state goes from -1 to 0 and no UPDATE
  // follows. One could overtake the INSERT in the queue and find no row.
  EXPECT_EQ(rec->WheChange.load(), 0);
  std::string fid;
  {
    std::lock_guard<std::mutex> lock(rec->mu);
    fid = rec->FkeyId;
  }
  ASSERT_EQ(fid.size(), 12u);
  // The average of the samples 1 and 2, written by the INSERT itself.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return db_.Int("SELECT COUNT(*) FROM cors_enu_msg_m WHERE fid='" + fid +
                   "' AND fbaseid='A001' AND fe_ave=1.5") == 1;
  }));
}

TEST_F(EnuPlugTest, ReplayCountsTheDaysGoodRows) {
  // 2024-05-01 12:00 UTC, inside the day's window whatever the local zone.
  const int64_t noon = 1714564800LL * 1000000000LL;
  // Ends a seeded line with its arrival stamp in nanoseconds, the given seconds after noon.
  auto at = [&](int64_t secs) { return " " + std::to_string(noon + secs * 1000000000LL) + "\n"; };
  // Only the first two rows should count. The others fail one by one: not JSON, an array instead
  // of an object, a "dENU" that isn't counted, another station, and a stamp one day (86400 s)
  // later.
  qdb_.Seed(table_ + " base=\"A001\",pos=\"{\\\"dENU\\\":[1,1,1]}\"" + at(0) + table_ +
            " base=\"A001\",pos=\"{\\\"dENU\\\":[2,2,2]}\"" + at(1) + table_ +
            " base=\"A001\",pos=\"not json\"" + at(2) + table_ + " base=\"A001\",pos=\"[1,2]\"" +
            at(3) + table_ + " base=\"A001\",pos=\"{\\\"dENU\\\":[0,1.2,3.4]}\"" + at(4) + table_ +
            " base=\"B002\",pos=\"{\\\"dENU\\\":[9,9,9]}\"" + at(5) + table_ +
            " base=\"A001\",pos=\"{\\\"dENU\\\":[9,9,9]}\"" + at(86400));
  auto p = Configured();
  p->inputData(Message({Solution("A001", "2024-05-01 08:30:00", "[3,3,3]")}));
  ASSERT_TRUE(Loaded(*p));
  auto rec = p->FindRecord("A001_2024-05-01");
  ASSERT_TRUE(rec);
  std::lock_guard<std::mutex> lock(rec->mu);
  // Two replayed samples and the live one: 1, 2 and 3, so the average is 2 and the 95% value 3.
  EXPECT_EQ(rec->stats.Count(), 3);
  EXPECT_DOUBLE_EQ(rec->stats.Ave(0), 2);
  EXPECT_DOUBLE_EQ(rec->stats.P95(2), 3);
}

TEST_F(EnuPlugTest, FailedReplayIsLoggedAndTheDayStartsNow) {
  DeadPort dead;
  struct Case {
    std::string name;
    std::string conf;
    std::string logged;
  };
  // An unknown table gets a reply without "columns", which ReplayDay reports with its own text.
  // For the refused connection only the prefix is compared, as the rest comes from the network
  // error.
  const Case cases[] = {
      {"no columns", R"({"table-name": "nosuch"})", "加载信息出现异常:返回值异常"},
      {"unreachable", R"({"questdb-output": ")" + dead.addr + "\"}", "加载信息出现异常:"},
  };
  for (const Case& c : cases) {
    auto p = Configured(c.conf);
    p->inputData(Message({Solution("A001", "2024-05-01 08:30:00", "[3,3,3]")}));
    ASSERT_TRUE(Loaded(*p)) << c.name;
    EXPECT_TRUE(HasMsg(*p, c.logged)) << c.name;
    auto rec = p->FindRecord("A001_2024-05-01");
    ASSERT_TRUE(rec) << c.name;
    // The row lookup doesn't depend on the replay: the record is resolved and due for writing
    // although the day's earlier rows couldn't be read.
    EXPECT_EQ(rec->WheChange.load(), 1) << c.name;
    std::lock_guard<std::mutex> lock(rec->mu);
    // Only the live solution, which waited for the load and is applied after its failure.
    EXPECT_EQ(rec->stats.Count(), 1) << c.name;
  }
}

// A station's first solution of a day loads the day (row lookup and
// replay) beside the delivery path, several stations at once: meanwhile the
// stations whose day is loaded go on, and the solutions of a loading station
// wait, in order, to be counted and written once its replay has ended.
TEST_F(EnuPlugTest, DayLoadsRunBesideTheDeliveryPath) {
  const std::string noon = " 1714564800000000000\n";  // inside the day's window
  qdb_.Seed(table_ + " base=\"B002\",pos=\"{\\\"dENU\\\":[1,1,1]}\"" + noon + table_ +
            " base=\"B002\",pos=\"{\\\"dENU\\\":[2,2,2]}\"" + noon);
  auto p = Configured();
  auto count = [](const std::shared_ptr<InfoRec>& rec) {
    std::lock_guard<std::mutex> lock(rec->mu);
    return rec->stats.Count();
  };
  // The seeded rows have no "time" and are left out, so the result lists only rows the plugin
  // wrote, in stored order.
  auto times_of = [&](const std::string& base) {
    std::vector<std::string> out;
    for (const questdbtest::Row& row : qdb_.Rows(table_)) {
      if (row.Str("base") == base && !row.Str("time").empty()) out.push_back(row.Str("time"));
    }
    return out;
  };
  p->inputData(Message({Solution("A001", "2024-05-01 08:00:00", "[1,1,1]")}));
  // Two seeded rows and A001's first. A001's day is loaded before the pause, so it doesn't need
  // the held queries.
  ASSERT_TRUE(FlushUntilRows(*p, 3));
  ASSERT_TRUE(Loaded(*p));

  qdb_.PauseQueries();
  std::vector<std::string> times;
  for (int i = 1; i <= 3; ++i) times.push_back("2024-05-01 08:00:0" + std::to_string(i));
  std::thread delivery([&] {  // one message after the other, as a session delivers them
    for (const std::string& t : times) {
      p->inputData(Message({Solution("B002", t, "[3,3,3]"), Solution("C003", t, "[4,4,4]"),
                            Solution("A001", t, "[1,1,1]")}));
    }
  });
  // One held query each for B002 and C003. Their second and third messages join the waiting
  // solutions and start no further load.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return qdb_.HeldRequests() == 2; }));
  auto a = p->FindRecord("A001_2024-05-01");
  ASSERT_TRUE(a);
  // The first solution and the three sent during the pause: A001 isn't held up by the other two
  // stations.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return count(a) == 4; }));
  // Three solutions for each of the two loading stations.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return p->WaitingSolutions() == 6; }));
  // The three rows from before and A001's three new ones. A waiting solution's row isn't written
  // until its day is loaded.
  EXPECT_TRUE(FlushUntilRows(*p, 6));  // A's rows only
  EXPECT_TRUE(times_of("B002").empty());
  EXPECT_TRUE(times_of("C003").empty());

  qdb_.ResumeQueries();
  delivery.join();
  ASSERT_TRUE(Loaded(*p));
  // The six rows so far and the six that waited.
  ASSERT_TRUE(FlushUntilRows(*p, 12));
  EXPECT_EQ(times_of("B002"), times);
  EXPECT_EQ(times_of("C003"), times);
  EXPECT_EQ(count(p->FindRecord("B002_2024-05-01")), 2 + 3);  // the day's rows and each once
  EXPECT_EQ(count(p->FindRecord("C003_2024-05-01")), 3);
}

// At most waiting_limit solutions wait for their day, all stations
// together; the newest beyond are dropped, with one warning for the episode
// and one line with the count once none waits.
TEST_F(EnuPlugTest, SolutionsWaitingForTheirDayAreBounded) {
  CorsEnuOptions o = Opts();
  o.waiting_limit = 3;
  auto p = Configured("{}", o);
  // The table isn't seeded here, so the replay may log its own failure; such messages are left out
  // to count only those about waiting.
  auto about_waiting = [&] {
    std::vector<std::string> out;
    for (const std::string& m : Msgs(*p)) {
      if (m.find("加载信息出现异常") == std::string::npos) out.push_back(m);
    }
    return out;
  };
  qdb_.PauseQueries();
  std::thread delivery([&] {
    for (int i = 0; i < 5; ++i) {
      p->inputData(
          Message({Solution("B002", "2024-05-01 08:00:0" + std::to_string(i), "[1,1,1]")}));
    }
  });
  // Five solutions against a limit of 3 leave 2 dropped. The queries are paused, so none of the
  // waiting ones can be applied before the check.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return p->DroppedWaiting() == 2; }));
  EXPECT_EQ(p->WaitingSolutions(), 3);
  std::vector<std::string> msgs = about_waiting();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_NE(msgs[0].find("3 solutions wait for their station's day to load: dropping the newest"),
            std::string::npos)
      << msgs[0];
  qdb_.ResumeQueries();
  delivery.join();
  ASSERT_TRUE(Loaded(*p));
  msgs = about_waiting();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_NE(msgs[1].find("day loads caught up, 2 solutions dropped"), std::string::npos) << msgs[1];
  ASSERT_TRUE(FlushUntilRows(*p, 3));
  std::vector<std::string> times;
  for (const questdbtest::Row& row : qdb_.Rows(table_)) times.push_back(row.Str("time"));
  // The first three seconds survive, which shows that the newest were dropped and the order was
  // kept.
  EXPECT_EQ(times, (std::vector<std::string>{"2024-05-01 08:00:00", "2024-05-01 08:00:01",
                                             "2024-05-01 08:00:02"}));
}

TEST_F(EnuPlugTest, WriterWritesChangedRecordsBeforeForgettingThem) {
  // Statements of one queue may run out of order: each step waits for the
  // previous one to show before the next is queued.
  auto p = Configured();
  // Waits for the value to show in the database, as RunWriter only queues the UPDATE.
  auto a_ave = [&](int v) {
    return testsupport::WaitUntil([&] {
      return db_.Int("SELECT COUNT(*) FROM cors_enu_msg_m WHERE fbaseid='A001' AND fe_ave=" +
                     std::to_string(v)) == 1;
    });
  };
  p->inputData(Message({Solution("A001", "2024-05-01 08:30:00", "[1,1,1]"),
                        Solution("B002", "2024-05-01 08:30:00", "[2,2,2]")}));
  ASSERT_TRUE(Loaded(*p));
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return db_.Int("SELECT COUNT(*) FROM cors_enu_msg_m") == 2; }));
  // One fixed time; the later runs pass it moved ahead, so records age without any real waiting.
  const rt::Time now = rt::Time::Now();
  p->RunWriter(now);
  ASSERT_TRUE(a_ave(1));
  // A day later nothing is forgotten.
  p->inputData(Message({Solution("A001", "2024-05-01 08:30:01", "[3,3,3]")}));
  // The expiry is two days before the given time, here one day before the records' last update, so
  // both stay. A001's average is now (1+3)/2 = 2.
  p->RunWriter(now.AddDate(0, 0, 1));
  ASSERT_TRUE(a_ave(2));
  EXPECT_EQ(p->RecordCount(), 2);
  // Three days later both go, A's change written first.
  p->inputData(Message({Solution("A001", "2024-05-01 08:30:02", "[5,5,5]")}));
  // Now the expiry lies a day after the last updates, and both records go. B002 goes too, although
  // it has nothing new to write.
  p->RunWriter(now.AddDate(0, 0, 3));
  EXPECT_EQ(p->RecordCount(), 0);
  // (1+3+5)/3 = 3: the UPDATE was queued in the same pass before the record was removed.
  ASSERT_TRUE(a_ave(3));
}

// Run by its own CTest entry under TZ=Asia/Shanghai (UTC+8), where local
// 00:30 of 1 May is still 30 April in UTC.
using EnuPlugTz = EnuPlugTest;

TEST_F(EnuPlugTz, DayTextsFollowTheLocalDate) {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr || std::string(tz) != "Asia/Shanghai") {
    GTEST_SKIP() << "runs under TZ=Asia/Shanghai (CTest entry cors_enu_tz_Asia_Shanghai)";
  }
  // Checks that the zone is really in effect; with an unknown zone the local time could be UTC,
  // and the test would not tell the two dates apart.
  ASSERT_EQ(rt::Time::Date(2024, 5, 1, 0, 30, 0, 0, rt::Zone::Local()).Offset(), 8 * 3600);
  auto p = Configured();
  // Creates the table, so that the replay query gets a proper reply.
  qdb_.Seed(table_ + " base=\"x\"\n");
  // Half past midnight local time is 16:30 UTC on 30 April, yet the day must be 1 May. The quote
  // in the name tests the escaping in both databases.
  p->inputData(Message({Solution("O'B", "2024-05-01 00:30:00", "[1,1,1]")}));
  ASSERT_TRUE(Loaded(*p));
  const std::string last = qdb_.Queries().empty() ? "" : qdb_.Queries().back();
  EXPECT_TRUE(p->FindRecord("O'B_2024-05-01"));
  // The window is built from the local date, and the quote in the station name is doubled in the
  // literal.
  EXPECT_EQ(last, "select pos from " + table_ +
                      " where timestamp > to_timestamp('2024-05-01:00:00:00', "
                      "'yyyy-MM-dd:HH:mm:ss') and timestamp < to_timestamp('2024-05-01:23:59:59', "
                      "'yyyy-MM-dd:HH:mm:ss') and base = 'O''B'");
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return db_.Int("SELECT COUNT(*) FROM cors_enu_msg_m WHERE fbaseid='O''B'") == 1; }));
  EXPECT_EQ(db_.Str("SELECT CAST(ftime AS CHAR) FROM cors_enu_msg_m"), "2024-05-01 00:00:00");
}

TEST_F(EnuPlugTest, RefusedSenderAtFirstConfiguration) {
  DeadPort dead;
  auto p = Make();
  // The unknown connection type would matter only to the subscription. With the sender refused,
  // FinishConf isn't reached and the setting is not tried.
  const std::string conf =
      R"({"questdb-input": ")" + dead.addr + R"(", "subnotify": {"conntype": "nosuch"}})";
  // An rt::Error that is false means no error: the refused connection is left to the retry and not
  // returned.
  EXPECT_FALSE(p->ReloadConf(Conf(conf)));
  EXPECT_FALSE(p->SubscribedForTest());
  EXPECT_FALSE(p->HasSender());
  // The failure is logged at level 1, which isn't shown yet. After type=97 sets that level, the
  // second ReloadConf brings the message.
  EXPECT_TRUE(Msgs(*p).empty());
  EXPECT_TRUE(log_->Of(p->GetPlugID()).empty());

  EXPECT_EQ(Status(*p, "type=97&lvl=1"), "{\"code\":0,\"lvl\":1}");
  EXPECT_FALSE(p->ReloadConf(Conf(conf)));
  EXPECT_TRUE(HasMsg(*p, "questDb连接异常: dial tcp " + dead.addr + ": Connection refused"));
  EXPECT_FALSE(p->SubscribedForTest());
  if (auto q = p->Queue()) queues_.push_back(q);
}

TEST_F(EnuPlugTest, ConfigurationWithoutConfsStopsAtTheFault) {
  auto p = Configured();
  auto queue = p->Queue();
  ASSERT_TRUE(p->HasSender());
  wrapper::SuperValue conf = Conf(R"({"msgshowlvl": 1})");
  // Conf() supplies a "confs" of its own, so it has to be taken out to cause the fault.
  conf.RemoveKey("confs");
  try {
    p->ReloadConf(conf);
    ADD_FAILURE() << "no fault";
  } catch (const rt::Fault& f) {
    // rfind with position 0 tests for a prefix: the fault's text must begin with the parse error.
    EXPECT_EQ(std::string(f.what()).rfind("解析", 0), 0u) << f.what();
  }
  // The same queue object as before, since the fault left ReloadConf ahead of step 3.
  EXPECT_EQ(p->Queue(), queue);
  EXPECT_TRUE(p->HasSender());
  // The display level is read before "confs", so it has changed in spite of the fault.
  EXPECT_NE(Status(*p, "type=99").find("\"msgShowLvl\":1"), std::string::npos);
}

// QuestDB restarted (its end of the connection closed): the flush that
// finds it gone drops the sender, and the next message connects a new one,
// which sends the rows the failed flush found unsent ahead of its own.
TEST_F(EnuPlugTest, FailedFlushDropsTheSenderAndTheNextMessageConnects) {
  auto p = Configured(R"({"msgshowlvl": 1})");
  p->inputData(Message({Solution("A001", "2024-05-01 08:30:00", "[1,1,1]")}));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return qdb_.OpenConnections() == 1; }));
  qdb_.DropConnections();
  // The close must have reached the plugin's side first; a write made earlier could still succeed,
  // and the flush would find no error.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return p->SenderPeerGoneForTest(); }));
  // Saves the unsent row in kept_rows_ before the sender is dropped.
  p->FlushJob();
  EXPECT_FALSE(p->HasSender());
  EXPECT_TRUE(HasMsg(*p, "questDb入库异常: write tcp " + qdb_.IlpAddr()));
  p->FlushJob();  // without a sender: nothing
  p->inputData(Message({Solution("A001", "2024-05-01 08:30:01", "[2,2,2]")}));
  EXPECT_TRUE(p->HasSender());
  // Counts all connections made so far: the dropped one and the new one.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return qdb_.Connections() == 2; }));
  ASSERT_TRUE(FlushUntilRows(*p, 2));
  ASSERT_EQ(qdb_.Lines().size(), 2u);
  // The kept row was put into the new sender before the new message's own row, so the older
  // solution comes first.
  EXPECT_NE(qdb_.Lines()[0].find("08:30:00"), std::string::npos);
  EXPECT_NE(qdb_.Lines()[1].find("08:30:01"), std::string::npos);
}

TEST_F(EnuPlugTest, StatusPages) {
  db_.Exec(
      "INSERT INTO cors_enu_msg_m (fid, fbaseid, ftime) VALUES ('EXISTING0001', 'B002', "
      "'2024-05-01 00:00:00')");
  auto p = Configured();
  p->inputData(Message({Solution("B002", "2024-05-01 08:30:00", "[3,-1,1]"),
                        Solution("B002", "2024-05-01 08:30:01", "[1,-2,1]"),
                        Solution("A001", "2024-05-01 08:30:00", "[1,1,1]")}));
  ASSERT_TRUE(Loaded(*p));
  // An empty "fid" returns an empty list, not all records.
  EXPECT_EQ(Status(*p, "type=1&fid="), "[]");
  // Each key holds an underscore before its date, so this lists both records, sorted by key.
  const std::string all = Status(*p, "type=1&fid=_");
  EXPECT_LT(all.find("\"tid\":1,\"Fid\":\"A001_2024-05-01\""),
            all.find("\"tid\":2,\"Fid\":\"B002_2024-05-01\""));
  // The numbering follows the filtered list, so B002 is 1 here and 2 above. flag=1 adds the sorted
  // samples: 3 and 1 come back as [1,3].
  const std::string b = Status(*p, "type=1&fid=B00&flag=1");
  EXPECT_NE(b.find("{\"tid\":1,\"Fid\":\"B002_2024-05-01\",\"FkeyId\":\"EXISTING0001\","
                   "\"WheChange(0未入库,1已入库)\":1,\"Data\":"),
            std::string::npos)
      << b;
  EXPECT_NE(b.find("\"ve\":[1,3],\"vn\":[-2,-1],\"vu\":[1,1]}]"), std::string::npos) << b;
  EXPECT_EQ(b.find("A001"), std::string::npos);

  // A station's day from the databases, in a record of its own.
  const std::string noon = " 1714564800000000000\n";
  // Seeded after the live load, so the day record doesn't know these rows; only a new read from
  // QuestDB can find them.
  qdb_.Seed(table_ + " base=\"B002\",pos=\"{\\\"dENU\\\":[1,1,1]}\"" + noon + table_ +
            " base=\"B002\",pos=\"{\\\"dENU\\\":[2,2,2]}\"" + noon);
  const std::string day = Status(*p, "type=2&fbase=B002&ftme=2024-05-01+10:00:00");
  EXPECT_EQ(day.rfind("[{\"fbase\":\"B002\",\"data\":", 0), 0u) << day;
  // The two seeded rows. The quotes are escaped because the statistics are JSON text inside a JSON
  // string.
  EXPECT_NE(day.find("\\\"sum\\\":2"), std::string::npos) << day;
  // Still the two records from the messages: the one StatusDay loads into is not added to the
  // list.
  EXPECT_EQ(p->RecordCount(), 2);
  // Without a station nothing is loaded; the reply has code -1 and the time as it was read.
  EXPECT_EQ(Status(*p, "type=2&fbase=&ftme=2024-05-01+10:00:00"),
            "[{\"fbase\":\"\",\"code\":-1,\"time\":\"2024-05-01 10:00:00\"}]");

  const std::string s99 = Status(*p, "type=99");
  EXPECT_EQ(s99.rfind("{\"msgShowLvl\":2,\"now\":", 0), 0u) << s99;
  EXPECT_NE(s99.find("\"开始时间\":\"["), std::string::npos) << s99;
  EXPECT_NE(s99.find("处理数据结束,耗时: ["), std::string::npos) << s99;
  // No type gives the page of links: three common ones, then the two this plugin passes in as
  // extra_links.
  EXPECT_EQ(Status(*p, ""),
            "<div><a href=\"status?type=99\">status</a></div>"
            "<div><a href=\"status?type=98&n=100&searchval=\">msglist</a></div>"
            "<div><a href=\"status?type=97&lvl=\">msgshowlvl</a></div>"
            "<div><a href=\"status?type=1&fid=&flag=0\">lst</a></div>"
            "<div><a href=\"status?type=2&fbase=&ftme=\">enu_time</a></div>");
}

}  // namespace
}  // namespace cors_enu
