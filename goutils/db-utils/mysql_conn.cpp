/*
 * Runs SQL over one MySQL client handle: statements without arguments go out as text, those with
 * arguments are prepared and bound. The handle carries one conversation at a time, so Exec, Query
 * and Ping first detach the rows still being read, which active_ points to without owning them.
 * Network and out-of-sync errors set broken_, after which IdleCheck reports the connection as
 * unusable. The flag beside the error in a StmtOutcome is false for failures before the statement
 * was sent to run and true from then on.
 */
#include "goutils/db-utils/mysql_conn.h"

#include <errmsg.h>
#include <poll.h>

#include <mutex>

#include "goutils/db-utils/db_errors.h"
#include "rt/fmt.h"

namespace dbutils::internal {

namespace {

// mysql_library_init is not thread-safe, and mysql_init would otherwise call it implicitly; the
// once flag keeps threads that open their first connections together from racing.
void LibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Storage of the bound arguments of one execution; sized once, so the
// pointers in `binds` stay valid.
struct ParamStore {
  // Slot i of each vector belongs to argument i, and binds[i] points into the slots. The store
  // therefore has to live until mysql_stmt_execute has read them.
  explicit ParamStore(size_t n) : binds(n), ints(n), dbls(n), times(n), lens(n) {}
  std::vector<MYSQL_BIND> binds;
  std::vector<int64_t> ints;
  std::vector<double> dbls;
  std::vector<MYSQL_TIME> times;
  std::vector<unsigned long> lens;
};

MYSQL_TIME ToMyTime(const rt::Time& t, const rt::Zone& loc) {
  MYSQL_TIME mt{};
  mt.time_type = MYSQL_TIMESTAMP_DATETIME;
  if (t.IsZero()) return mt;  // 0000-00-00 00:00:00
  // A DATETIME carries no zone, so the fields sent are the wall clock in the connection's zone.
  const rt::Time lt = t.In(loc);
  mt.year = static_cast<unsigned>(lt.Year());
  mt.month = static_cast<unsigned>(lt.Month());
  mt.day = static_cast<unsigned>(lt.Day());
  mt.hour = static_cast<unsigned>(lt.Hour());
  mt.minute = static_cast<unsigned>(lt.Minute());
  mt.second = static_cast<unsigned>(lt.Second());
  // Microseconds, cut off and not rounded: 123456789 ns gives 123456.
  mt.second_part = static_cast<unsigned long>(lt.Nanosecond() / 1000);
  return mt;
}

// Binds argument i; an error for kinds that have no SQL form.
rt::Error BindParam(ParamStore& ps, size_t i, const rt::Any& v, const rt::Zone& loc) {
  MYSQL_BIND& b = ps.binds[i];
  b = MYSQL_BIND{};
  if (v.IsSigned() || v.IsUnsigned() || v.kind() == rt::Kind::kBool ||
      v.kind() == rt::Kind::kDuration) {
    if (v.IsSigned()) {
      ps.ints[i] = v.AsInt();
    } else if (v.IsUnsigned()) {
      // Keeps the 64 bits as they are; is_unsigned makes the client read them back as unsigned.
      // The largest uint64, stored as -1, is still sent as 18446744073709551615.
      ps.ints[i] = static_cast<int64_t>(v.AsUint());
      b.is_unsigned = 1;
    } else if (v.kind() == rt::Kind::kBool) {
      ps.ints[i] = v.AsBool() ? 1 : 0;
    } else {
      ps.ints[i] = v.AsDuration().count();
    }
    b.buffer_type = MYSQL_TYPE_LONGLONG;
    b.buffer = &ps.ints[i];
    return {};
  }
  switch (v.kind()) {
    case rt::Kind::kNone:
      b.buffer_type = MYSQL_TYPE_NULL;
      return {};
    case rt::Kind::kFloat32:
    case rt::Kind::kFloat64:
      ps.dbls[i] = v.AsFloat();
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &ps.dbls[i];
      return {};
    case rt::Kind::kText:
    case rt::Kind::kBytes: {
      const std::string& s = v.IsText() ? v.AsText() : v.AsBytes();
      b.buffer_type = v.IsText() ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
      // Nothing is copied here: the buffer points at the bytes of s, which must stay in place
      // until execution. The cast is needed because MYSQL_BIND has a non-const pointer; the client
      // only reads input buffers.
      b.buffer = const_cast<char*>(s.data());
      b.buffer_length = static_cast<unsigned long>(s.size());
      ps.lens[i] = static_cast<unsigned long>(s.size());
      b.length = &ps.lens[i];
      return {};
    }
    case rt::Kind::kTime:
      ps.times[i] = ToMyTime(v.AsTime(), loc);
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &ps.times[i];
      return {};
    default:
      return rt::Errorf("argument %d: a value of type %s cannot be bound", i + 1, v.TypeName());
  }
}

}  // namespace

MyConn::ConnectResult MyConn::Connect(const DsnConfig& cfg) {
  LibraryInit();
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return {nullptr, rt::Error::New("mysql_init: out of memory")};
  // Options take effect only when set between mysql_init and mysql_real_connect. A value of 0
  // leaves the client's default alone.
  if (cfg.timeout_secs > 0) {
    unsigned v = cfg.timeout_secs;
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &v);
  }
  if (cfg.read_timeout_secs > 0) {
    unsigned v = cfg.read_timeout_secs;
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &v);
  }
  if (cfg.write_timeout_secs > 0) {
    unsigned v = cfg.write_timeout_secs;
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &v);
  }
  // No LOAD DATA LOCAL: a server must not be able to read the client's files.
  unsigned no_infile = 0;
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &no_infile);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Named explicitly because the client library would otherwise take the host "localhost" to mean
  // the Unix socket, ignoring the port.
  unsigned protocol = cfg.unix_socket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  const char* db = cfg.dbname.empty() ? nullptr : cfg.dbname.c_str();
  if (mysql_real_connect(m, cfg.unix_socket ? nullptr : cfg.host.c_str(), cfg.user.c_str(),
                         cfg.passwd.c_str(), db, cfg.unix_socket ? 0 : cfg.port,
                         cfg.unix_socket ? cfg.socket_path.c_str() : nullptr, 0) == nullptr) {
    // The error must be read before mysql_close frees the handle that holds it.
    rt::Error err = MakeMySQLError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
    mysql_close(m);
    return {nullptr, err};
  }
  return {std::unique_ptr<MyConn>(new MyConn(m, cfg)), {}};
}

MyConn::~MyConn() {
  // Comes before mysql_close, so rows a caller still holds are detached while the handle exists.
  if (active_ != nullptr) active_->Detach();
  mysql_close(mysql_);
}

rt::Error MyConn::LastError() {
  const unsigned n = mysql_errno(mysql_);
  if (n == 0) return rt::Error::New("MySQL client: unknown error");
  rt::Error err = MakeMySQLError(n, mysql_sqlstate(mysql_), mysql_error(mysql_));
  // A statement the server merely refuses, such as one with a syntax error, leaves the connection
  // usable; a lost or out-of-step conversation does not.
  if (IsNetworkError(err) || n == CR_COMMANDS_OUT_OF_SYNC) broken_ = true;
  return err;
}

// Prepared statements keep their own error state; when it is empty, the connection's is used.
rt::Error MyConn::StmtError(MYSQL_STMT* stmt) {
  const unsigned n = mysql_stmt_errno(stmt);
  if (n == 0) return LastError();
  rt::Error err = MakeMySQLError(n, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
  if (IsNetworkError(err) || n == CR_COMMANDS_OUT_OF_SYNC) broken_ = true;
  return err;
}

bool MyConn::IdleCheck() {
  // Open rows make the connection busy, not broken, so broken_ is left as it is.
  if (broken_ || active_ != nullptr) return false;
  pollfd p{};
  p.fd = mysql_get_socket(mysql_);
  // With a time-out of 0 poll returns at once: 0 means silence, 1 means data or a hang-up, -1 a
  // failed call. Only 0 passes.
  p.events = POLLIN | POLLRDHUP;
  // An idle connection has nothing to read: anything there is the server's
  // end of the conversation (closed, killed, timed out).
  if (p.fd < 0 || poll(&p, 1, 0) != 0) broken_ = true;
  return !broken_;
}

void MyConn::EndActive() {
  if (active_ != nullptr) active_->Detach();
}

rt::Error MyConn::Ping() {
  EndActive();
  if (mysql_ping(mysql_) != 0) return LastError();
  return {};
}

// Reads past the remaining results of a multi-result reply, as the client accepts no new command
// before that. mysql_next_result gives 0 for another result, -1 for none and a positive number for
// an error.
rt::Error MyConn::DrainResults() {
  while (mysql_more_results(mysql_)) {
    const int rc = mysql_next_result(mysql_);
    if (rc > 0) return LastError();
    if (rc < 0) break;
    if (mysql_field_count(mysql_) > 0) {
      MYSQL_RES* res = mysql_use_result(mysql_);
      if (res != nullptr) mysql_free_result(res);
      // mysql_free_result fetches the unread rows but returns nothing, so a failure during that
      // shows only in mysql_errno.
      if (mysql_errno(mysql_) != 0) return LastError();
    }
  }
  return {};
}

StmtOutcome MyConn::Exec(std::string_view sql, const rt::Args& args, ExecResult* out) {
  EndActive();
  *out = ExecResult{};
  // The choice depends on the arguments alone: with none given, a "?" in the text goes to the
  // server unprepared and its placeholders are not counted.
  return args.empty() ? ExecText(sql, out) : ExecPrepared(sql, args, out);
}

StmtOutcome MyConn::Query(std::string_view sql, const rt::Args& args,
                          std::unique_ptr<IRows>* rows) {
  EndActive();
  rows->reset();
  return args.empty() ? QueryText(sql, rows) : QueryPrepared(sql, args, rows);
}

StmtOutcome MyConn::ExecText(std::string_view sql, ExecResult* out) {
  if (mysql_send_query(mysql_, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    return {LastError(), false};
  }
  // The statement has been sent, so even when the reply is lost it may have run; hence true.
  if (mysql_read_query_result(mysql_) != 0) return {LastError(), true};
  for (;;) {
    if (mysql_field_count(mysql_) > 0) {
      // A statement that answers rows: read and drop them.
      MYSQL_RES* res = mysql_use_result(mysql_);
      if (res != nullptr) mysql_free_result(res);
      if (mysql_errno(mysql_) != 0) return {LastError(), true};
    } else {
      // Each result without rows overwrites the one before, so after several statements the counts
      // of the last such one remain.
      out->rows_affected = static_cast<int64_t>(mysql_affected_rows(mysql_));
      out->last_insert_id = static_cast<int64_t>(mysql_insert_id(mysql_));
    }
    if (!mysql_more_results(mysql_)) break;
    const int rc = mysql_next_result(mysql_);
    if (rc > 0) return {LastError(), true};
    if (rc < 0) break;
  }
  return {{}, true};
}

// Every failure closes the statement and leaves *stmt null; on success the caller takes it over
// and has to close it.
StmtOutcome MyConn::PrepareExecute(std::string_view sql, const rt::Args& args, MYSQL_STMT** stmt) {
  *stmt = nullptr;
  MYSQL_STMT* st = mysql_stmt_init(mysql_);
  if (st == nullptr) return {LastError(), false};
  // Preparing runs nothing: a failure here means the statement did not run.
  if (mysql_stmt_prepare(st, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    rt::Error err = StmtError(st);
    mysql_stmt_close(st);
    return {err, false};
  }
  const unsigned long want = mysql_stmt_param_count(st);
  // mysql_stmt_bind_param reads one bind per placeholder and cannot see the array's size, so too
  // few arguments would make it read past the end.
  if (want != args.size()) {
    mysql_stmt_close(st);
    return {rt::Errorf("the statement takes %d arguments, %d given", want, args.size()), false};
  }
  ParamStore ps(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    if (rt::Error err = BindParam(ps, i, args[i], cfg_.loc)) {
      mysql_stmt_close(st);
      return {err, false};
    }
  }
  if (mysql_stmt_bind_param(st, ps.binds.data()) != 0) {
    rt::Error err = StmtError(st);
    mysql_stmt_close(st);
    return {err, false};
  }
  // Reads the argument buffers, after which ps may go out of scope. From here on the statement may
  // have run.
  if (mysql_stmt_execute(st) != 0) {
    rt::Error err = StmtError(st);
    mysql_stmt_close(st);
    return {err, true};
  }
  *stmt = st;
  return {{}, true};
}

StmtOutcome MyConn::ExecPrepared(std::string_view sql, const rt::Args& args, ExecResult* out) {
  MYSQL_STMT* st = nullptr;
  StmtOutcome o = PrepareExecute(sql, args, &st);
  if (o.err) return o;
  MYSQL_RES* meta = mysql_stmt_result_metadata(st);
  // No metadata means no result columns. The counts are taken now because closing the rows ends
  // the statement.
  if (meta == nullptr) {
    out->rows_affected = static_cast<int64_t>(mysql_stmt_affected_rows(st));
    out->last_insert_id = static_cast<int64_t>(mysql_stmt_insert_id(st));
  }
  // The rows own the statement; closing them reads whatever it answers.
  std::unique_ptr<MyRows> rest = NewStmtRows(this, st, meta);
  active_ = rest.get();
  // The statement has already executed, so an error while reading its answer is still reported
  // with true.
  if (rt::Error err = rest->Close()) return {err, true};
  return o;
}

StmtOutcome MyConn::QueryText(std::string_view sql, std::unique_ptr<IRows>* rows) {
  if (mysql_send_query(mysql_, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    return {LastError(), false};
  }
  if (mysql_read_query_result(mysql_) != 0) return {LastError(), true};
  MYSQL_RES* res = nullptr;
  if (mysql_field_count(mysql_) > 0) {
    // Rows are streamed, not stored, so the connection stays busy until they are read or detached.
    // A null result is an error only here, where columns were announced; a statement without any
    // passes null on.
    res = mysql_use_result(mysql_);
    if (res == nullptr) return {LastError(), true};
  }
  std::unique_ptr<MyRows> r = NewTextRows(this, res);
  // Set before the move below, which empties r. The caller owns the rows; active_ only lets the
  // next command or the destructor detach them.
  active_ = r.get();
  *rows = std::move(r);
  return {{}, true};
}

StmtOutcome MyConn::QueryPrepared(std::string_view sql, const rt::Args& args,
                                  std::unique_ptr<IRows>* rows) {
  MYSQL_STMT* st = nullptr;
  StmtOutcome o = PrepareExecute(sql, args, &st);
  if (o.err) return o;
  // The rows take over the statement, so it is not closed here; the metadata is null when the
  // statement has no result columns.
  std::unique_ptr<MyRows> r = NewStmtRows(this, st, mysql_stmt_result_metadata(st));
  active_ = r.get();
  *rows = std::move(r);
  return o;
}

}  // namespace dbutils::internal
