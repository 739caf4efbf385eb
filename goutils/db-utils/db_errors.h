// Errors of the MySQL layer: server and client errors keep their number and
// SQL state in the text ("Error 1050 (42S01): Table 't' already exists"), and
// failed network operations (server gone, connection lost or refused, a
// killed connection) are tagged so callers can tell them from statement
// errors.
//
//   if (dbutils::IsNetworkError(err)) ...   // not a missing table, say
//   dbutils::MySQLErrorNumber(err);          // 1050, or 0 for other errors
//
// Thread safety: immutable values.
#pragma once

#include <string>
#include <string_view>

#include "rt/error.h"

namespace dbutils {

// Tags of the errors made here.
inline constexpr std::string_view kNetworkErrorTag = "dbutils.network";
inline constexpr std::string_view kMySQLErrorTag = "dbutils.mysql";

// An error reported by the server or the client library.
class MySQLError : public rt::Error::Rep {
 public:
  MySQLError(unsigned number, std::string sqlstate, std::string message, bool network);
  unsigned number() const { return number_; }
  const std::string& sqlstate() const { return sqlstate_; }
  std::string TypeName() const override { return "dbutils.MySQLError"; }

 private:
  unsigned number_;
  std::string sqlstate_;
};

// "Error <number> (<state>): <message>", tagged kNetworkErrorTag for the
// client's connection errors and a killed connection, else kMySQLErrorTag.
rt::Error MakeMySQLError(unsigned number, std::string_view sqlstate, std::string_view message);

// True for errors of a failed network operation.
bool IsNetworkError(const rt::Error& err);

// The server or client error number; 0 for other errors and for success.
unsigned MySQLErrorNumber(const rt::Error& err);

// The error of a statement on a closed pool.
rt::Error ErrDBClosed();

}  // namespace dbutils
