// Results of MariaDB Connector/C: column descriptions and cells of both
// protocols.
#include "goutils/db-utils/mysql_conn.h"

// mariadb_ctype.h needs the size_t that mysql.h (above) brings.
#include <mariadb_ctype.h>

#include <cstddef>
#include <cstring>
#include <limits>

#include "rt/fmt.h"
#include "rt/num.h"

namespace dbutils::internal {

namespace {

// In MySQL's protocol a character column and its byte twin (TEXT and BLOB, CHAR and BINARY) share
// a type code; only this charset number marks the bytes.
constexpr unsigned kBinaryCharset = 63;

// TextCell and Bind both choose the integer path with this test, so a type added here changes both
// protocols together.
bool IsIntegerType(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

// TIME is left out because it is a span that may be negative or exceed 24 hours, which a point in
// time cannot hold; its cells stay bytes.
bool IsDateType(enum_field_types t) {
  return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_NEWDATE || t == MYSQL_TYPE_DATETIME ||
         t == MYSQL_TYPE_TIMESTAMP;
}

// Types whose declared length is a number of characters.
bool HasLength(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
      return true;
    default:
      return false;
  }
}

// The server reports a column only by type code, flags and charset, so the name is put together
// from all three: the flag gives the UNSIGNED prefix, the charset picks between text and byte
// names.
const char* TypeName(const MYSQL_FIELD& f) {
  const bool uns = (f.flags & UNSIGNED_FLAG) != 0;
  const bool bin = f.charsetnr == kBinaryCharset;
  switch (f.type) {
    case MYSQL_TYPE_TINY:
      return uns ? "UNSIGNED TINYINT" : "TINYINT";
    case MYSQL_TYPE_SHORT:
      return uns ? "UNSIGNED SMALLINT" : "SMALLINT";
    case MYSQL_TYPE_INT24:
      return uns ? "UNSIGNED MEDIUMINT" : "MEDIUMINT";
    case MYSQL_TYPE_LONG:
      return uns ? "UNSIGNED INT" : "INT";
    case MYSQL_TYPE_LONGLONG:
      return uns ? "UNSIGNED BIGINT" : "BIGINT";
    case MYSQL_TYPE_YEAR:
      return "YEAR";
    case MYSQL_TYPE_FLOAT:
      return "FLOAT";
    case MYSQL_TYPE_DOUBLE:
      return "DOUBLE";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return "DECIMAL";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return "DATE";
    case MYSQL_TYPE_DATETIME:
      return "DATETIME";
    case MYSQL_TYPE_TIMESTAMP:
      return "TIMESTAMP";
    case MYSQL_TYPE_TIME:
      return "TIME";
    case MYSQL_TYPE_BIT:
      return "BIT";
    case MYSQL_TYPE_JSON:
      return "JSON";
    case MYSQL_TYPE_NULL:
      return "NULL";
    case MYSQL_TYPE_GEOMETRY:
      return "GEOMETRY";
    case MYSQL_TYPE_ENUM:
      return "ENUM";
    case MYSQL_TYPE_SET:
      return "SET";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
      // ENUM and SET columns arrive as string types carrying a flag, so the flags have to be
      // tested before the charset decides the name.
      if (f.flags & ENUM_FLAG) return "ENUM";
      if (f.flags & SET_FLAG) return "SET";
      return bin ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_STRING:
      if (f.flags & ENUM_FLAG) return "ENUM";
      if (f.flags & SET_FLAG) return "SET";
      return bin ? "BINARY" : "CHAR";
    case MYSQL_TYPE_TINY_BLOB:
      return bin ? "TINYBLOB" : "TINYTEXT";
    case MYSQL_TYPE_BLOB:
      return bin ? "BLOB" : "TEXT";
    case MYSQL_TYPE_MEDIUM_BLOB:
      return bin ? "MEDIUMBLOB" : "MEDIUMTEXT";
    case MYSQL_TYPE_LONG_BLOB:
      return bin ? "LONGBLOB" : "LONGTEXT";
    default:
      return "UNKNOWN";
  }
}

// Gives U64 only when the value does not fit a signed 64-bit integer, the same split TextCell
// makes. An unsigned 5 becomes I64(5); the bits of -1 in an unsigned column become
// U64(18446744073709551615).
rt::Any IntegerCell(int64_t v, bool is_unsigned) {
  if (is_unsigned && v < 0) return rt::Any::U64(static_cast<uint64_t>(v));
  return rt::Any::I64(v);
}

// Both protocols build their times here, so equal cells give equal times. Microseconds are scaled
// to nanoseconds: 120000 becomes 120000000.
rt::Time TimeOf(unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
                unsigned long micros, const rt::Zone& loc) {
  // The all-zero date has no valid month or day, so it maps to the default time instead of going
  // through Date, and loc plays no part.
  if (y == 0 && mo == 0 && d == 0 && h == 0 && mi == 0 && s == 0 && micros == 0) {
    return rt::Time();  // the zero date
  }
  return rt::Time::Date(static_cast<int>(y), static_cast<int>(mo), static_cast<int>(d),
                        static_cast<int>(h), static_cast<int>(mi), static_cast<int>(s),
                        static_cast<int64_t>(micros) * 1000, loc);
}

// "2006-01-02", "2006-01-02 15:04:05" and "2006-01-02 15:04:05.999999".
bool ParseTimeText(std::string_view s, const rt::Zone& loc, rt::Time* out) {
  // Reads exactly n digits at pos. It fails on a non-digit or when the text is too short, and then
  // leaves *v as it was.
  auto num = [&](size_t pos, size_t n, unsigned* v) {
    if (pos + n > s.size()) return false;
    unsigned x = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      x = x * 10 + static_cast<unsigned>(s[i] - '0');
    }
    *v = x;
    return true;
  };
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  unsigned long micros = 0;
  if (s.size() < 10 || s[4] != '-' || s[7] != '-' || !num(0, 4, &y) || !num(5, 2, &mo) ||
      !num(8, 2, &d)) {
    return false;
  }
  if (s.size() > 10) {
    if (s.size() < 19 || s[10] != ' ' || s[13] != ':' || s[16] != ':' || !num(11, 2, &h) ||
        !num(14, 2, &mi) || !num(17, 2, &sec)) {
      return false;
    }
    // Size 20 would be a dot with no digits after it, and 26 is the longest form, with six
    // fraction digits.
    if (s.size() > 19) {
      if (s[19] != '.' || s.size() > 26 || s.size() == 20) return false;
      unsigned frac = 0;
      if (!num(20, s.size() - 20, &frac)) return false;
      micros = frac;
      // Scales a short fraction to microseconds. For "2006-01-02 15:04:05.12" the size is 22, so
      // frac is 12, the loop runs for i = 2 to 5 and micros ends as 120000.
      for (size_t i = s.size() - 20; i < 6; ++i) micros *= 10;
    }
  }
  *out = TimeOf(y, mo, d, h, mi, sec, micros, loc);
  return true;
}

// One cell of the text protocol.
rt::Any TextCell(const FieldInfo& f, const ColumnDesc& col, const char* p, unsigned long len,
                 const DsnConfig& cfg, rt::Error* err) {
  // A null pointer is SQL NULL and gives an empty Any; an empty string has a valid pointer and len
  // 0, so the two stay distinct.
  if (p == nullptr) return {};
  const std::string_view s(p, len);
  if (IsIntegerType(f.type)) {
    auto [v, e] = rt::ParseInt(s, 10, 64);
    if (!e) return rt::Any::I64(v);
    // Reached when the text does not parse as signed, as with 18446744073709551615 from an
    // unsigned BIGINT. If this fails too, control falls through to the error at the end.
    auto [u, ue] = rt::ParseUint(s, 10, 64);
    if (!ue) return rt::Any::U64(u);
  } else if (f.type == MYSQL_TYPE_FLOAT || f.type == MYSQL_TYPE_DOUBLE) {
    auto [v, e] = rt::ParseFloat(s, 64);
    if (!e) return v;
  } else if (IsDateType(f.type) && cfg.parse_time) {
    rt::Time t;
    if (ParseTimeText(s, cfg.loc, &t)) return t;
  } else {
    // Everything else stays as the server's bytes: strings, DECIMAL (so no digits are lost), TIME,
    // BIT, JSON, and dates when parse_time is off. This branch cannot fail.
    return rt::Any::FromBytes(std::string(s));
  }
  *err = rt::Errorf("column %s: cannot read the %s value %q", col.name, col.database_type_name, s);
  return {};
}

}  // namespace

// The server declares length in bytes, at the charset's widest character, so dividing gives
// characters: a VARCHAR(50) in utf8mb4 reports 200, and 200 / 4 is 50. Binary columns and charsets
// the library does not know keep a divisor of 1, leaving the byte count.
ColumnDesc DescribeField(const MYSQL_FIELD& f) {
  ColumnDesc c;
  c.name.assign(f.name, f.name_length);
  c.database_type_name = TypeName(f);
  if (HasLength(f.type)) {
    unsigned maxlen = 1;
    if (f.charsetnr != kBinaryCharset) {
      const MARIADB_CHARSET_INFO* cs = mariadb_get_charset_by_nr(f.charsetnr);
      if (cs != nullptr && cs->char_maxlen > 0) maxlen = cs->char_maxlen;
    }
    c.length = static_cast<int64_t>(f.length / maxlen);
  }
  return c;
}

// ---- MyRows ----------------------------------------------------------------

MyRows::MyRows(MyConn* conn, const MYSQL_FIELD* fields, unsigned n) : conn_(conn) {
  // The field array belongs to the library's result, which Finish frees. Copying what is needed
  // keeps Columns() valid after the rows are closed.
  cols_.reserve(n);
  fields_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    cols_.push_back(DescribeField(fields[i]));
    fields_.push_back({fields[i].type, fields[i].flags, fields[i].charsetnr, fields[i].length});
  }
}

// Does not detach: by the time this runs the derived part is gone and Finish is pure virtual here.
// Each derived class therefore calls Detach in its own destructor.
MyRows::~MyRows() = default;

// Safe to repeat, since a null conn_ means the work is done. Finish must run before conn_ is
// cleared because it reads the handle and errors through it; clearing active_ tells the connection
// that no result is open on it.
rt::Error MyRows::Detach() {
  has_row_ = false;
  if (conn_ == nullptr) return {};
  rt::Error err = Finish();
  conn_->active_ = nullptr;
  conn_ = nullptr;
  return err;
}

bool MyRows::Next() {
  if (conn_ == nullptr) return false;
  has_row_ = Fetch();
  if (!has_row_) {
    // The end of the rows or a failure finishes the result at once, so the connection is free
    // before the caller closes the rows. The first error is kept, since one from Finish may only
    // follow from it. A later Close returns no error, so callers must check Err().
    rt::Error err = Detach();
    if (!err_) err_ = err;
  }
  return has_row_;
}

rt::Error MyRows::ReadRow(rt::List& values) {
  if (!has_row_) return rt::Error::New("no current row: Next was not called or answered false");
  values = current_;
  return {};
}

// An error met while finishing here is only returned; it is not stored in err_.
rt::Error MyRows::Close() { return Detach(); }

// ---- Text protocol ---------------------------------------------------------

namespace {

// Rows of the text protocol. A null res stands for a command without a result set: there are no
// columns, the first Fetch answers false, and finishing still drains any further results.
class TextRows final : public MyRows {
 public:
  TextRows(MyConn* conn, MYSQL_RES* res)
      : MyRows(conn, res ? mysql_fetch_fields(res) : nullptr, res ? mysql_num_fields(res) : 0),
        res_(res) {}
  ~TextRows() override { Detach(); }

 protected:
  bool Fetch() override {
    if (res_ == nullptr) return false;
    MYSQL_ROW row = mysql_fetch_row(res_);
    if (row == nullptr) {
      // With an unbuffered result a null row means either the end or a failure part way through;
      // only the error number tells them apart.
      if (mysql_errno(conn_->handle()) != 0) err_ = conn_->LastError();
      return false;
    }
    // Cells may contain zero bytes, so the lengths must come from the library. They describe the
    // current row only and are asked for again after each fetch.
    const unsigned long* lens = mysql_fetch_lengths(res_);
    current_.resize(fields_.size());
    for (size_t i = 0; i < fields_.size(); ++i) {
      rt::Error err;
      current_[i] = TextCell(fields_[i], cols_[i], row[i], lens[i], conn_->cfg(), &err);
      if (err) {
        // An unreadable cell ends the whole result: Next sees false and detaches, so the
        // half-filled current_ is never handed out.
        err_ = err;
        return false;
      }
    }
    return true;
  }

  rt::Error Finish() override {
    if (res_ != nullptr) {
      mysql_free_result(res_);  // reads the rows not read yet
      res_ = nullptr;
      if (mysql_errno(conn_->handle()) != 0) return conn_->LastError();
    }
    return DrainMore();
  }

 private:
  // Every pending result must be read before the connection accepts another command.
  // mysql_next_result answers 0 for another result, -1 for none and a positive number for an
  // error.
  rt::Error DrainMore() {
    MYSQL* m = conn_->handle();
    while (mysql_more_results(m)) {
      const int rc = mysql_next_result(m);
      if (rc > 0) return conn_->LastError();
      if (rc < 0) break;
      // A zero field count means a result without rows, such as the closing status of a procedure
      // call, so there is nothing to fetch or free.
      if (mysql_field_count(m) > 0) {
        MYSQL_RES* res = mysql_use_result(m);
        if (res != nullptr) mysql_free_result(res);
        if (mysql_errno(m) != 0) return conn_->LastError();
      }
    }
    return {};
  }

  MYSQL_RES* res_;
};

// ---- Prepared statements ---------------------------------------------------

constexpr unsigned long kMinStringBuffer = 64;
// Caps what is reserved per column at the start, since a LONGTEXT may declare gigabytes. Longer
// cells are handled by FetchWhole.
constexpr unsigned long kMaxInitialStringBuffer = 4096;

// Rows of an executed prepared statement. The library writes each row into cells_ through the
// pointers in binds_, and Cell turns a buffer into a value. Neither vector may be resized after
// the constructor, or those pointers would dangle.
class StmtRows final : public MyRows {
 public:
  StmtRows(MyConn* conn, MYSQL_STMT* stmt, MYSQL_RES* meta)
      : MyRows(conn, meta ? mysql_fetch_fields(meta) : nullptr, meta ? mysql_num_fields(meta) : 0),
        stmt_(stmt),
        meta_(meta),
        cells_(fields_.size()),
        binds_(fields_.size()) {
    for (size_t i = 0; i < fields_.size(); ++i) Bind(i);
    if (!binds_.empty() && mysql_stmt_bind_result(stmt_, binds_.data()) != 0) {
      err_ = conn_->StmtError(stmt_);
      // The constructor cannot return an error, so it is kept in err_ and this flag stops Fetch
      // and Finish from fetching into buffers that were not bound.
      bind_failed_ = true;
    }
  }
  ~StmtRows() override { Detach(); }

 protected:
  bool Fetch() override {
    if (meta_ == nullptr || bind_failed_) return false;
    const int rc = mysql_stmt_fetch(stmt_);
    if (rc == MYSQL_NO_DATA) return false;
    if (rc == 1) {
      err_ = conn_->StmtError(stmt_);
      return false;
    }
    current_.resize(fields_.size());
    for (size_t i = 0; i < fields_.size(); ++i) {
      // Truncation is reported for the row as a whole; the error flag of each cell shows which
      // ones need a second read.
      if (rc == MYSQL_DATA_TRUNCATED && cells_[i].error && !FetchWhole(i)) return false;
      current_[i] = Cell(i);
    }
    return true;
  }

  rt::Error Finish() override {
    rt::Error err;
    if (meta_ != nullptr) {
      if (!bind_failed_) {
        int rc = 0;
        // Unread rows are fetched and dropped to clear the connection. A truncated row counts as a
        // row here, as its content does not matter.
        while ((rc = mysql_stmt_fetch(stmt_)) == 0 || rc == MYSQL_DATA_TRUNCATED) {
        }
        if (rc == 1) err = conn_->StmtError(stmt_);
      }
      mysql_free_result(meta_);
      meta_ = nullptr;
    }
    // After a failed fetch the remaining results are not asked for; the statement is only closed.
    if (!err) {
      mysql_stmt_free_result(stmt_);
      while (mysql_stmt_more_results(stmt_)) {
        const int rc = mysql_stmt_next_result(stmt_);
        if (rc > 0) err = conn_->StmtError(stmt_);
        if (rc != 0) break;
        mysql_stmt_free_result(stmt_);
      }
    }
    mysql_stmt_close(stmt_);
    stmt_ = nullptr;
    return err;
  }

 private:
  // Targets for one column. Bind picks one of i, f, d, t and s by type; length, is_null and error
  // are filled in for every type.
  struct CellBuf {
    int64_t i = 0;
    float f = 0;
    double d = 0;
    MYSQL_TIME t{};
    std::string s;
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
  };

  // Chooses the buffer type for a column. Cell switches on that same type, so a new case here
  // needs its match there.
  void Bind(size_t i) {
    const FieldInfo& f = fields_[i];
    CellBuf& c = cells_[i];
    MYSQL_BIND& b = binds_[i];
    b = MYSQL_BIND{};
    b.is_null = &c.is_null;
    b.error = &c.error;
    b.length = &c.length;
    if (IsIntegerType(f.type)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &c.i;
      b.is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
    } else if (f.type == MYSQL_TYPE_FLOAT) {
      b.buffer_type = MYSQL_TYPE_FLOAT;
      b.buffer = &c.f;
    } else if (f.type == MYSQL_TYPE_DOUBLE) {
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &c.d;
    } else if (IsDateType(f.type) && conn_->cfg().parse_time) {
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &c.t;
    } else {
      // The start size is the declared length held between 64 and 4096: 40 gives 64, 200 stays
      // 200, and 16777215 gives 4096.
      unsigned long size = f.length;
      if (size < kMinStringBuffer) size = kMinStringBuffer;
      if (size > kMaxInitialStringBuffer) size = kMaxInitialStringBuffer;
      c.s.resize(size);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = c.s.data();
      b.buffer_length = size;
    }
  }

  // A string cell longer than its buffer: grow the buffer (for this and the
  // later rows) and read the cell again.
  bool FetchWhole(size_t i) {
    CellBuf& c = cells_[i];
    MYSQL_BIND& b = binds_[i];
    // Only string buffers can grow; other types keep the value already fetched.
    if (b.buffer_type != MYSQL_TYPE_STRING) return true;
    c.s.resize(c.length);
    b.buffer = c.s.data();
    b.buffer_length = c.length;
    // Reads the cell again from offset 0 into the larger buffer. The second call is needed because
    // the library keeps its own copy of the binds, which still points at the old storage.
    if (mysql_stmt_fetch_column(stmt_, &b, static_cast<unsigned>(i), 0) != 0 ||
        mysql_stmt_bind_result(stmt_, binds_.data()) != 0) {
      err_ = conn_->StmtError(stmt_);
      return false;
    }
    c.error = 0;
    return true;
  }

  rt::Any Cell(size_t i) const {
    const CellBuf& c = cells_[i];
    const MYSQL_BIND& b = binds_[i];
    if (c.is_null) return {};
    switch (b.buffer_type) {
      case MYSQL_TYPE_LONGLONG:
        return IntegerCell(c.i, b.is_unsigned);
      case MYSQL_TYPE_FLOAT: {
        // The float's shortest text, read back as a double: the value the
        // text protocol gives for the same cell.
        auto [v, e] = rt::ParseFloat(rt::FormatFloat(c.f, 'g', -1, 32), 64);
        // Widening directly would turn 0.1f into 0.10000000149011612 where the text protocol gives
        // 0.1; the cast serves only if the text cannot be parsed.
        return e ? rt::Any(static_cast<double>(c.f)) : rt::Any(v);
      }
      case MYSQL_TYPE_DOUBLE:
        return c.d;
      case MYSQL_TYPE_DATETIME:
        return TimeOf(c.t.year, c.t.month, c.t.day, c.t.hour, c.t.minute, c.t.second,
                      c.t.second_part, conn_->cfg().loc);
      default:
        // The buffer is usually larger than the cell, so it is cut to the length reported for this
        // row: "abc" in a 64-byte buffer gives 3 bytes.
        return rt::Any::FromBytes(c.s.substr(0, std::min<size_t>(c.length, c.s.size())));
    }
  }

  MYSQL_STMT* stmt_;
  MYSQL_RES* meta_;
  std::vector<CellBuf> cells_;
  std::vector<MYSQL_BIND> binds_;
  bool bind_failed_ = false;
};

}  // namespace

std::unique_ptr<MyRows> NewTextRows(MyConn* conn, MYSQL_RES* res) {
  return std::make_unique<TextRows>(conn, res);
}

std::unique_ptr<MyRows> NewStmtRows(MyConn* conn, MYSQL_STMT* stmt, MYSQL_RES* meta) {
  return std::make_unique<StmtRows>(conn, stmt, meta);
}

}  // namespace dbutils::internal
