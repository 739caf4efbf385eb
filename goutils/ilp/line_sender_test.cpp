#include "goutils/ilp/line_sender.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>

#include "testsupport/questdb/standin.h"
#include "testsupport/wait.h"

namespace ilp {
namespace {

using questdbtest::QuestDbStandIn;

std::unique_ptr<LineSender> MustConnect(const std::string& addr, SenderOptions o = {}) {
  auto [s, err] = LineSender::Connect(addr, o);
  EXPECT_FALSE(err) << err.Message();
  // The explicit move is needed: a structured binding is not moved implicitly on return, and
  // unique_ptr cannot be copied.
  return std::move(s);
}

// A loopback port with nobody listening (bound, never listened on, so
// connects are refused while the socket lives).
struct DeadPort {
  // The port in sa is left at 0, so the kernel picks a free one and getsockname reads it back. The
  // socket stays open until the destructor, which keeps the port from being given to another
  // process meanwhile.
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
  ~DeadPort() { ::close(fd); }
  int fd;
  std::string addr;
};

TEST(LineSender, RowTextEscapesAndRoundTrips) {
  QuestDbStandIn qdb;
  auto s = MustConnect(qdb.IlpAddr());
  // The table name holds a blank, a comma and an equals sign, and the values hold quotes,
  // backslashes and line ends, so both sets of escapes are exercised.
  s->Table("t a,b=c")
      .StringColumn("base", "A\"1\\x")
      .StringColumn("pos", "{\r\n  \"a\":1\r\n}")
      .Float64Column("sigma", 0.25)
      .Float64Column("big", 1e21)
      .Float64Column("nan", std::numeric_limits<double>::quiet_NaN())
      .Float64Column("inf", -std::numeric_limits<double>::infinity());
  ASSERT_FALSE(s->AtNow());
  // The row is far below the default buffer size, so AtNow keeps it and only Flush sends it.
  EXPECT_GT(s->Buffered(), 0u);
  ASSERT_FALSE(s->Flush());
  EXPECT_EQ(s->Buffered(), 0u);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return qdb.RowCount("t a,b=c") == 1; }));
  ASSERT_EQ(qdb.Lines().size(), 1u);
  // CR and LF are sent as the raw characters, each after a backslash, so one row spans several
  // text lines yet must arrive as a single entry in Lines().
  EXPECT_EQ(qdb.Lines()[0],
            "t\\ a\\,b\\=c base=\"A\\\"1\\\\x\",pos=\"{\\\r\\\n  \\\"a\\\":1\\\r\\\n}\","
            "sigma=0.25,big=1e+21,nan=NaN,inf=-Infinity");
  auto rows = qdb.Rows("t a,b=c");
  EXPECT_EQ(rows[0].Str("base"), "A\"1\\x");
  EXPECT_EQ(rows[0].Str("pos"), "{\r\n  \"a\":1\r\n}");
  EXPECT_EQ(rows[0].Num("sigma"), 0.25);
  EXPECT_TRUE(std::isnan(rows[0].cells.at("nan").d));
  // Stamped on arrival.
  EXPECT_GT(rows[0].cells.at("timestamp").i, 0);
}

TEST(LineSender, RowFaultsDropOnlyThatRow) {
  QuestDbStandIn qdb;
  auto s = MustConnect(qdb.IlpAddr());
  struct Case {
    const char* name;
    std::function<void(LineSender&)> write;
    const char* fault;
  };
  const Case cases[] = {
      {"empty table", [](LineSender& w) { w.Table("").Float64Column("a", 1); },
       "table name is empty"},
      {"empty column", [](LineSender& w) { w.Table("t").StringColumn("", "x"); },
       "column name is empty"},
      {"column first", [](LineSender& w) { w.Float64Column("a", 1); },
       "column given before the table"},
      {"no columns", [](LineSender& w) { w.Table("t"); }, "row has no columns"},
      {"no table", [](LineSender&) {}, "no table given for this row"},
  };
  // All cases share one sender on purpose: a fault or leftover text that survived AtNow would show
  // up in the next case.
  for (const Case& c : cases) {
    c.write(*s);
    rt::Error err = s->AtNow();
    EXPECT_EQ(err.Message(), c.fault) << c.name;
    EXPECT_EQ(s->Buffered(), 0u) << c.name;
  }
  // A good row after all the faults must be the only line the server gets, which shows that no
  // piece of a dropped row stayed in the buffer.
  s->Table("t").Float64Column("a", 2);
  ASSERT_FALSE(s->AtNow());
  ASSERT_FALSE(s->Flush());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return qdb.RowCount("t") == 1; }));
  EXPECT_EQ(qdb.Lines(), std::vector<std::string>{"t a=2"});
  EXPECT_TRUE(qdb.Errors().empty());
}

TEST(LineSender, SendsByItselfPastTheBufferSize) {
  QuestDbStandIn qdb;
  SenderOptions o;
  o.buffer_size = 64;
  auto s = MustConnect(qdb.IlpAddr(), o);
  // 17-byte rows: the fourth passes 64 bytes and sends all four, no Flush.
  int rows = 0;
  for (rows = 1; rows <= 10; ++rows) {
    s->Table("t").StringColumn("v", "0123456789");
    ASSERT_FALSE(s->AtNow());
    // Three rows make 51 bytes and stay; the fourth makes 68, above 64, and an empty buffer shows
    // that it was sent. Without a send the loop would end with rows at 11.
    if (s->Buffered() == 0) break;
  }
  EXPECT_EQ(rows, 4);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return qdb.RowCount("t") == 4; }));
}

// A server that has closed the connection (restarted) is found before a
// send, by a Flush or by a row past the buffer size: the send fails, and
// the rows, none of which was written, are kept for the next connection.
TEST(LineSender, PeerClosingFailsTheSendAndKeepsTheRowsUnsent) {
  SenderOptions o;
  // Rows of 17 bytes give 17, 34 and 51, so the third is the first to pass 40 and try a send.
  o.buffer_size = 40;
  const std::string row = "t v=\"0123456789\"\n";  // 17 bytes
  for (bool by_flush : {true, false}) {
    SCOPED_TRACE(by_flush ? "flush" : "row past the buffer size");
    QuestDbStandIn qdb;
    auto s = MustConnect(qdb.IlpAddr(), o);
    // The connection must be registered by the server before it can be dropped, and the close must
    // then have reached the client before the rows are written; otherwise the first send could
    // still succeed.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return qdb.OpenConnections() == 1; }));
    qdb.DropConnections();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return s->PeerGone(); }));
    rt::Error err;
    int rows = 0;
    while (!err && rows < 3) {
      s->Table("t").StringColumn("v", "0123456789");
      err = s->AtNow();
      ++rows;
      if (by_flush && !err) err = s->Flush();
    }
    // With Flush the first row already meets the closed peer; without it, the two rows below the
    // threshold are accepted and the third fails.
    EXPECT_EQ(rows, by_flush ? 1 : 3);
    EXPECT_EQ(err.Message(), "write tcp " + qdb.IlpAddr() + ": connection closed by peer");
    EXPECT_TRUE(s->Closed());
    EXPECT_EQ(s->Buffered(), 0u);
    // Building a row on a closed sender is allowed; the error comes from AtNow, and the attempt
    // must not disturb the rows kept as unsent.
    s->Table("t").Float64Column("a", 1);
    EXPECT_EQ(s->AtNow().Message(), "sender is closed");
    EXPECT_EQ(s->Flush().Message(), "sender is closed");
    std::string unsent = s->TakeUnsent();
    std::string want;
    for (int i = 0; i < rows; ++i) want += row;
    EXPECT_EQ(unsent, want);
    EXPECT_EQ(s->TakeUnsent(), "");

    // The next connection sends them ahead of its own rows.
    auto next = MustConnect(qdb.IlpAddr(), o);
    // The new row is finished before PutUnsent is called, so the expected order proves that the
    // old rows are inserted in front and not appended.
    next->Table("t").StringColumn("v", "next");
    ASSERT_FALSE(next->AtNow());
    next->PutUnsent(std::move(unsent));
    ASSERT_FALSE(next->Flush());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return qdb.RowCount("t") == rows + 1; }));
    std::vector<std::string> lines(static_cast<size_t>(rows), "t v=\"0123456789\"");
    lines.push_back("t v=\"next\"");
    EXPECT_EQ(qdb.Lines(), lines);
    EXPECT_TRUE(qdb.Errors().empty());
  }
}

TEST(LineSender, ConnectFailures) {
  DeadPort dead;
  auto [s, err] = LineSender::Connect(dead.addr);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(err.Message(), "dial tcp " + dead.addr + ": Connection refused");

  // No colon at all, so the address is refused before anything is resolved; the empty address
  // below fails the same way.
  auto [s2, err2] = LineSender::Connect("127.0.0.1");
  EXPECT_EQ(s2, nullptr);
  EXPECT_EQ(err2.Message(), "dial tcp 127.0.0.1: missing port in address");

  auto [s3, err3] = LineSender::Connect("");
  EXPECT_EQ(s3, nullptr);
  EXPECT_TRUE(err3);
}

}  // namespace
}  // namespace ilp
