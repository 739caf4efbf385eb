// A QuestDB stand-in for tests: the two interfaces the server uses, on
// loopback ports the system chooses.
//
// - Line protocol over TCP (IlpAddr): each line "table[,tag=v...] col=v,...
//   [nanoseconds]" is unescaped (a backslash takes the next byte as it is),
//   the table and its columns are made on first use (string, double, long
//   "12i", boolean, symbol for tags), and the row is stamped in the column
//   "timestamp" with its arrival time, or with the line's own timestamp. A
//   line it cannot read ends the connection, as QuestDB does; the fault is
//   kept in Errors().
// - HTTP GET "/exec" with the parameter "query" (HttpAddr): a small SELECT
//   (query.h) answered as QuestDB answers: {"query", "columns": [{"name",
//   "type"}], "timestamp", "dataset": [[...]], "count"}; a query it refuses
//   (an unknown table or column, bad syntax) is status 400 with {"query",
//   "error", "position"} and no "columns".
//
//   questdbtest::QuestDbStandIn qdb;
//   conf.SetKeyValues("questdb-input", qdb.IlpAddr(), "questdb-output", qdb.HttpAddr());
//   qdb.Seed("enu,base=A pos=\"{}\" 1714552200000000000\n");
//   ASSERT_TRUE(testsupport::WaitUntil([&] { return qdb.RowCount("enu") == 2; }));
//
// Pause stands for a hung server: line-protocol connections are no longer
// read (their rows wait in the socket buffers, then the sender's writes
// block) and "/exec" requests are held unanswered, until Resume.
// PauseQueries holds "/exec" requests alone, until ResumeQueries; the
// option exec_delay stands for a slow one (each answer waits that long).
//
// Thread safety: every method may be called from any thread while the
// stand-in serves; it runs one thread per TCP connection and the HTTP
// server's threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/questdb/table.h"

namespace httptest {
class TestServer;
}

namespace questdbtest {

struct StandInOptions {
  // Keep rows and raw lines; off, rows are only counted (benchmarks).
  bool keep_rows = true;
  // How long each "/exec" request waits before it is answered.
  std::chrono::milliseconds exec_delay{0};
};

class QuestDbStandIn {
 public:
  explicit QuestDbStandIn(StandInOptions options = {});
  ~QuestDbStandIn();
  QuestDbStandIn(const QuestDbStandIn&) = delete;
  QuestDbStandIn& operator=(const QuestDbStandIn&) = delete;

  // "127.0.0.1:port" of the line-protocol listener and of the HTTP server.
  std::string IlpAddr() const { return ilp_addr_; }
  std::string HttpAddr() const;

  // The rows of a table (copies; empty for an unknown table).
  std::vector<Row> Rows(const std::string& table) const;
  int64_t RowCount(const std::string& table) const;
  // Rows taken since the start, every table.
  int64_t TotalRows() const { return total_rows_.load(); }
  // Raw lines as received (escapes kept, no LF), in arrival order.
  std::vector<std::string> Lines() const;
  // Faults of refused lines.
  std::vector<std::string> Errors() const;
  // Queries received through Exec and "/exec", in order.
  std::vector<std::string> Queries() const;
  // Connections accepted so far; connections open now.
  int Connections() const { return accepted_.load(); }
  int OpenConnections() const;

  // Closes every open line-protocol connection from this side.
  void DropConnections();
  // Sends the text on a connection of its own and returns once the stand-in
  // has read and stored all of it (rows with explicit timestamps seed a day).
  void Seed(const std::string& lines);

  // Holds reads and answers until Resume (see above). The destructor
  // resumes.
  void Pause();
  void Resume();
  void PauseQueries();
  void ResumeQueries();
  // "/exec" requests held by a pause right now.
  int HeldRequests() const;

  // Answers the query as "/exec" does: the HTTP status and the JSON body.
  struct ExecReply {
    int status = 200;
    std::string body;
  };
  ExecReply Exec(const std::string& query) const;

 private:
  void AcceptLoop();
  // Returns once no pause holds (or the stand-in closes).
  void WaitNotPaused();
  void ServeConn(int fd);
  // Stores one parsed line; false with the fault.
  bool Store(const ParsedLine& line, std::string& fault);

  const StandInOptions options_;
  int listen_fd_ = -1;
  std::string ilp_addr_;
  std::thread acceptor_;
  std::atomic<bool> closing_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int64_t> total_rows_{0};

  mutable std::mutex pause_mu_;  // guards paused_, queries_paused_ and held_
  std::condition_variable pause_cv_;
  bool paused_ = false;
  bool queries_paused_ = false;
  int held_ = 0;

  mutable std::mutex conns_mu_;       // guards conns_ and threads_
  std::map<int, bool> conns_;         // open connections (fd → open)
  std::vector<std::thread> threads_;  // one per accepted connection

  mutable std::mutex mu_;  // guards tables_, lines_, errors_, queries_
  std::map<std::string, Table> tables_;
  std::vector<std::string> lines_;
  std::vector<std::string> errors_;
  mutable std::vector<std::string> queries_;

  std::unique_ptr<httptest::TestServer> http_;
};

}  // namespace questdbtest
