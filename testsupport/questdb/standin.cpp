/*
 * Runs a loopback TCP listener for line protocol and an HTTP server for "/exec" over one shared
 * set of tables. AcceptLoop starts a ServeConn thread for each connection it takes; that thread
 * cuts the stream into lines with ParseLine and hands them to Store, while the HTTP handler passes
 * queries to Exec, which runs RunQuery on the same tables. Three mutexes split the state: mu_ for
 * data and logs, conns_mu_ for connections and their threads, pause_mu_ for the pause flags.
 * Shutdown depends on the order of steps in the destructor.
 */
#include "testsupport/questdb/standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "goutils/gohttp/request.h"
#include "goutils/gohttp/response_writer.h"
#include "rt/fault.h"
#include "testsupport/httptest/server.h"
#include "testsupport/questdb/query.h"

namespace questdbtest {

namespace {

// Microseconds, the unit in which timestamp cells are stored and compared.
int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int Listen(std::string& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) rt::Panic("QuestDbStandIn: socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // The zeroed port asks the system for a free one; getsockname below reads back which it chose.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, 64) != 0) {
    rt::Panic("QuestDbStandIn: cannot listen on loopback");
  }
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  return fd;
}

}  // namespace

QuestDbStandIn::QuestDbStandIn(StandInOptions options) : options_(options) {
  // The socket is listening before the acceptor thread exists, so early clients queue in the
  // backlog instead of being refused.
  listen_fd_ = Listen(ilp_addr_);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  http_ = std::make_unique<httptest::TestServer>(
      gohttp::HandlerFunc([this](gohttp::ResponseWriter& w, gohttp::Request& r) {
        w.Header().Set("Content-Type", "application/json; charset=utf-8");
        if (r.Url.Path != "/exec") {
          w.WriteHeader(404);
          w.Write("{\"error\":\"not found\"}");
          return;
        }
        {
          std::unique_lock<std::mutex> lock(pause_mu_);
          // While the wait need not block, the mutex is not released between this and the
          // decrement, so HeldRequests sees only requests that are really held.
          ++held_;
          pause_cv_.wait(lock,
                         [this] { return (!paused_ && !queries_paused_) || closing_.load(); });
          --held_;
        }
        // A slow server (the handler's own thread waits).
        if (options_.exec_delay.count() > 0) std::this_thread::sleep_for(options_.exec_delay);
        ExecReply reply = Exec(r.Query().Get("query"));
        w.WriteHeader(reply.status);
        w.Write(reply.body);
      }));
}

QuestDbStandIn::~QuestDbStandIn() {
  {
    // The flag is set under the mutex so that a waiter cannot test it, find it false and then
    // sleep through the notification.
    std::lock_guard<std::mutex> lock(pause_mu_);
    closing_.store(true);
  }
  pause_cv_.notify_all();
  // Must follow the notification, as handlers held by a pause have to wake before the server can
  // finish them.
  http_.reset();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The shutdown above wakes the blocked accept. The descriptor is closed after the join, so its
  // number cannot be reused while the loop still uses it.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  DropConnections();
  std::vector<std::thread> threads;
  {
    // The threads are joined outside the lock because ServeConn takes conns_mu_ as it ends;
    // joining with it held would deadlock.
    std::lock_guard<std::mutex> lock(conns_mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::string QuestDbStandIn::HttpAddr() const { return http_->Addr(); }

void QuestDbStandIn::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (closing_.load()) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Held until the thread is registered, so a connection that ends at once cannot erase its
    // conns_ entry before it is made.
    std::lock_guard<std::mutex> lock(conns_mu_);
    if (closing_.load()) {
      ::close(fd);
      return;
    }
    accepted_.fetch_add(1);
    conns_[fd] = true;
    threads_.emplace_back([this, fd] { ServeConn(fd); });
  }
}

// buf carries an incomplete line over from one read to the next. The loop ends at end of stream,
// on a socket error or on the first refused line.
void QuestDbStandIn::ServeConn(int fd) {
  std::string buf;
  char chunk[65536];
  bool ok = true;
  while (ok) {
    WaitNotPaused();
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t off = 0;
    for (;;) {
      ParsedLine line;
      std::string fault;
      size_t used = 0;
      ParseStatus st = ParseLine(std::string_view(buf).substr(off), used, line, fault);
      if (st == ParseStatus::kNeedMore) break;
      // fault is set by ParseLine or by Store. Lines behind the refused one are dropped, even if
      // they were already received.
      if (st == ParseStatus::kError || (st == ParseStatus::kOk && !Store(line, fault))) {
        std::lock_guard<std::mutex> lock(mu_);
        errors_.push_back(fault);
        ok = false;
        break;
      }
      off += used;
    }
    buf.erase(0, off);
  }
  // Erased and closed under one lock, so DropConnections cannot shut down a descriptor number that
  // has since been given to another socket.
  std::lock_guard<std::mutex> lock(conns_mu_);
  conns_.erase(fd);
  ::close(fd);
}

bool QuestDbStandIn::Store(const ParsedLine& line, std::string& fault) {
  // Line timestamps are in nanoseconds, stored ones in microseconds.
  const int64_t ts = line.has_timestamp ? line.timestamp_ns / 1000 : NowMicros();
  // In this mode no table is made and no column type is checked, so of the row counters only
  // TotalRows moves.
  if (!options_.keep_rows) {
    total_rows_.fetch_add(1);
    return true;
  }
  std::lock_guard<std::mutex> lock(mu_);
  Table& t = tables_[line.table];
  // Created first, so "timestamp" is column 0 in each table and row[0] below is its cell.
  if (t.columns.empty()) t.columns.push_back({"timestamp", ColType::kTimestamp});
  std::vector<Cell> row(t.columns.size());
  for (const auto& [name, cell] : line.values) {
    int c = t.Find(name);
    if (c < 0) {
      // The first line that names a column fixes its type; row and columns grow together so that
      // index c fits both.
      t.columns.push_back({name, cell.type});
      row.emplace_back();
      c = static_cast<int>(t.columns.size()) - 1;
    }
    Cell v = cell;
    const ColType want = t.columns[static_cast<size_t>(c)].type;
    // Two conversions are accepted: a long into a double column, so 12i is stored as 12.0, and a
    // symbol into a string column. Other mismatches refuse the line.
    if (want != v.type) {
      if (want == ColType::kDouble && v.type == ColType::kLong) {
        v.d = static_cast<double>(v.i);
      } else if (!(want == ColType::kString && v.type == ColType::kSymbol)) {
        fault = "cast error for column " + name + " of table " + line.table;
        return false;
      }
      v.type = want;
    }
    row[static_cast<size_t>(c)] = std::move(v);
  }
  Cell stamp;
  stamp.type = ColType::kTimestamp;
  stamp.null = false;
  stamp.i = ts;
  row[0] = stamp;
  t.rows.push_back(std::move(row));
  lines_.push_back(line.raw);
  total_rows_.fetch_add(1);
  return true;
}

std::vector<Row> QuestDbStandIn::Rows(const std::string& table) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Row> out;
  auto it = tables_.find(table);
  if (it == tables_.end()) return out;
  for (const auto& r : it->second.rows) {
    Row row;
    for (size_t i = 0; i < r.size() && i < it->second.columns.size(); ++i) {
      // Null cells are left out of the map, so a missing key means null.
      if (!r[i].null) row.cells[it->second.columns[i].name] = r[i];
    }
    out.push_back(std::move(row));
  }
  return out;
}

int64_t QuestDbStandIn::RowCount(const std::string& table) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tables_.find(table);
  return it == tables_.end() ? 0 : static_cast<int64_t>(it->second.rows.size());
}

std::vector<std::string> QuestDbStandIn::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::vector<std::string> QuestDbStandIn::Errors() const {
  std::lock_guard<std::mutex> lock(mu_);
  return errors_;
}

int QuestDbStandIn::OpenConnections() const {
  std::lock_guard<std::mutex> lock(conns_mu_);
  return static_cast<int>(conns_.size());
}

void QuestDbStandIn::DropConnections() {
  std::lock_guard<std::mutex> lock(conns_mu_);
  // The serving thread sees the end of its stream and closes the socket.
  for (const auto& [fd, open] : conns_) ::shutdown(fd, SHUT_RDWR);
}

// Uses the real line-protocol path, so it blocks while Pause holds and a refused line cuts it
// short without an error to the caller.
void QuestDbStandIn::Seed(const std::string& lines) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(ilp_addr_.substr(10).c_str())));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    rt::Panic("QuestDbStandIn::Seed: cannot connect");
  }
  std::string_view rest = lines;
  while (!rest.empty()) {
    // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of SIGPIPE.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  // The stand-in closes its end once it has read and stored everything.
  char c;
  while (::recv(fd, &c, 1, 0) > 0) {
  }
  ::close(fd);
}

void QuestDbStandIn::Pause() {
  std::lock_guard<std::mutex> lock(pause_mu_);
  paused_ = true;
}

void QuestDbStandIn::Resume() {
  {
    std::lock_guard<std::mutex> lock(pause_mu_);
    paused_ = false;
  }
  pause_cv_.notify_all();
}

void QuestDbStandIn::PauseQueries() {
  std::lock_guard<std::mutex> lock(pause_mu_);
  queries_paused_ = true;
}

// Clears its own flag alone; requests stay held if Pause is still in force.
void QuestDbStandIn::ResumeQueries() {
  {
    std::lock_guard<std::mutex> lock(pause_mu_);
    queries_paused_ = false;
  }
  pause_cv_.notify_all();
}

int QuestDbStandIn::HeldRequests() const {
  std::lock_guard<std::mutex> lock(pause_mu_);
  return held_;
}

// Looks at paused_ alone, so PauseQueries does not stop line reads.
void QuestDbStandIn::WaitNotPaused() {
  std::unique_lock<std::mutex> lock(pause_mu_);
  pause_cv_.wait(lock, [this] { return !paused_ || closing_.load(); });
}

std::vector<std::string> QuestDbStandIn::Queries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queries_;
}

// Records the query before running it, so refused ones are logged too. Direct calls bypass pauses
// and exec_delay, which live in the HTTP handler. The lock keeps the tables unchanged during the
// run.
QuestDbStandIn::ExecReply QuestDbStandIn::Exec(const std::string& query) const {
  std::lock_guard<std::mutex> lock(mu_);
  queries_.push_back(query);
  QueryReply r = RunQuery(tables_, query);
  return {r.status, std::move(r.body)};
}

}  // namespace questdbtest
