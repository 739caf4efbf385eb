#include "testsupport/questdb/standin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "testsupport/httptest/server.h"
#include "testsupport/questdb/query.h"
#include "testsupport/wait.h"

namespace questdbtest {
namespace {

// 2024-05-01 00:00:00 UTC in nanoseconds.
constexpr int64_t kMay1 = 1714521600LL * 1000000000LL;
constexpr int64_t kHour = 3600LL * 1000000000LL;

// Sends one raw request on a connection of its own. The target goes out as written, so the caller
// must encode it.
httptest::RawResponse Get(const QuestDbStandIn& qdb, const std::string& target) {
  httptest::RawConn c(qdb.HttpAddr());
  c.Send("GET " + target + " HTTP/1.1\r\nHost: q\r\nConnection: close\r\n\r\n");
  return c.ReadResponse();
}

TEST(QuestDbStandIn, ReplayWindowIsReadAsUtc) {
  QuestDbStandIn qdb;
  // The rows lie at 23:00 the day before, at 01:00 and 02:00 on the day, and at midnight after it.
  // The time window drops p0 and p3, the base condition drops p2, and p1 is left.
  qdb.Seed("enu base=\"A\",pos=\"p0\" " + std::to_string(kMay1 - kHour) + "\n" +
           "enu base=\"A\",pos=\"p1\" " + std::to_string(kMay1 + kHour) + "\n" +
           "enu base=\"B\",pos=\"p2\" " + std::to_string(kMay1 + 2 * kHour) + "\n" +
           "enu base=\"A\",pos=\"p3\" " + std::to_string(kMay1 + 24 * kHour) + "\n");
  ASSERT_EQ(qdb.RowCount("enu"), 4);
  const std::string q =
      "select pos from enu where timestamp > to_timestamp('2024-05-01:00:00:00', "
      "'yyyy-MM-dd:HH:mm:ss') and timestamp < to_timestamp('2024-05-01:23:59:59', "
      "'yyyy-MM-dd:HH:mm:ss') and base = 'A'";
  QuestDbStandIn::ExecReply r = qdb.Exec(q);
  EXPECT_EQ(r.status, 200);
  // The index is -1 because the query filters by timestamp but does not select it. The HTTP
  // queries below select it second and get 1.
  EXPECT_EQ(r.body, "{\"query\":" + JsonQuote(q) +
                        ",\"columns\":[{\"name\":\"pos\",\"type\":\"STRING\"}],\"timestamp\":-1,"
                        "\"dataset\":[[\"p1\"]],\"count\":1}");

  // Over HTTP: "+" and "%20" both stand for a blank in the parameter.
  for (const char* target :
       {"/exec?query=select+base+as+name,timestamp+from+enu+where+base+%3D+%27B%27",
        "/exec?query=select%20base%20as%20name,timestamp%20from%20enu%20where%20base%20%3D%20%27B%"
        "27"}) {
    auto resp = Get(qdb, target);
    EXPECT_EQ(resp.status, 200) << target;
    EXPECT_NE(resp.body.find("\"columns\":[{\"name\":\"name\",\"type\":\"STRING\"},"
                             "{\"name\":\"timestamp\",\"type\":\"TIMESTAMP\"}],\"timestamp\":1,"
                             "\"dataset\":[[\"B\",\"2024-05-01T02:00:00.000000Z\"]]"),
              std::string::npos)
        << resp.body;
  }
}

TEST(QuestDbStandIn, RefusedQueriesHaveNoColumns) {
  QuestDbStandIn qdb;
  // Creates the table and its base column, so that the cases below fail for their own reason and
  // not for a missing table.
  qdb.Seed("enu base=\"A\"\n");
  struct Case {
    std::string query;
    std::string error;
  };
  // The cases stop at different stages: table lookup, column lookup, tokenizing and parsing.
  const Case cases[] = {
      {"select pos from nosuch where base = 'x'", "table does not exist [table=nosuch]"},
      {"select nosuch from enu", "Invalid column: nosuch"},
      {"select base from enu where base = 'unclosed", "unclosed quoted string"},
      {"delete from enu", "SELECT expected"},
  };
  for (const Case& c : cases) {
    QuestDbStandIn::ExecReply r = qdb.Exec(c.query);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_NE(r.body.find("\"error\":" + JsonQuote(c.error)), std::string::npos) << r.body;
    // None of the queries contains the word "columns", so the echoed query text cannot cause a
    // false match.
    EXPECT_EQ(r.body.find("columns"), std::string::npos) << r.body;
  }
  auto resp = Get(qdb, "/exec?query=select+pos+from+nosuch");
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(resp.body.find("columns"), std::string::npos);
}

TEST(QuestDbStandIn, RefusedLineEndsTheConnection) {
  QuestDbStandIn qdb;
  // The first line makes column a and is stored, the second is refused, and the third is lost with
  // the connection, which leaves one row.
  qdb.Seed("t a=1\nt a=oops\nt a=3\n");
  EXPECT_EQ(qdb.RowCount("t"), 1);
  // Asserted, not expected, because the next check indexes the list.
  ASSERT_EQ(qdb.Errors().size(), 1u);
  EXPECT_EQ(qdb.Errors()[0], "invalid field value: oops");
}

// A paused stand-in holds "/exec" answers and line reads until resumed.
TEST(QuestDbStandIn, PauseHoldsAnswersAndReads) {
  QuestDbStandIn qdb;
  qdb.Pause();
  std::atomic<int> status{0};
  std::atomic<bool> seeded{false};
  // Runs in a thread because the answer is held until Resume.
  std::thread query([&] { status = Get(qdb, "/exec?query=select+pos+from+enu").status; });
  std::thread seed([&] {
    qdb.Seed("enu base=\"A\",pos=\"p\"\n");
    seeded = true;
  });
  // Both waits are needed before the checks below: they show that the request is held and the
  // connection accepted, so an empty table is due to the pause and not to slow threads.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return qdb.HeldRequests() == 1; }));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return qdb.Connections() == 1; }));
  EXPECT_EQ(qdb.RowCount("enu"), 0);
  EXPECT_FALSE(seeded.load());
  qdb.Resume();
  seed.join();
  query.join();
  EXPECT_EQ(qdb.RowCount("enu"), 1);
  // After Resume the query races with the seeding: it gets 400 if the table does not exist yet and
  // 200 otherwise. The test therefore asks only that some answer came.
  EXPECT_NE(status.load(), 0);
  EXPECT_EQ(qdb.HeldRequests(), 0);
}

TEST(QuestDbStandIn, ToTimestampPatterns) {
  int64_t us = 0;
  ASSERT_TRUE(ToTimestamp("2024-05-01:23:59:59", "yyyy-MM-dd:HH:mm:ss", us));
  // 23:59:59 is 86399 seconds after the midnight that kMay1 also stands for.
  EXPECT_EQ(us, (1714521600LL + 86399) * 1000000);
  // The refusals have different causes: a day beyond the 29 of that February, a blank where the
  // pattern has a colon, and an hour above 23.
  EXPECT_FALSE(ToTimestamp("2024-02-30:00:00:00", "yyyy-MM-dd:HH:mm:ss", us));
  EXPECT_FALSE(ToTimestamp("2024-05-01 00:00:00", "yyyy-MM-dd:HH:mm:ss", us));
  EXPECT_FALSE(ToTimestamp("2024-05-01:24:00:00", "yyyy-MM-dd:HH:mm:ss", us));
}

}  // namespace
}  // namespace questdbtest
