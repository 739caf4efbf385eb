#include "goutils/db-utils/db_errors.h"

#include <memory>

#include "rt/fmt.h"

namespace dbutils {

namespace {

bool IsNetworkNumber(unsigned n) {
  switch (n) {
    case 1927:  // the connection was killed
    case 2001:  // cannot create a socket
    case 2002:  // cannot connect (local socket)
    case 2003:  // cannot connect (host)
    case 2004:  // cannot create a TCP socket
    case 2005:  // unknown host
    case 2006:  // server has gone away
    case 2013:  // lost connection during a query
    case 2055:  // lost connection (extended)
    case 5013:  // read error
    case 5014:  // write error
      return true;
    default:
      return false;
  }
}

}  // namespace

MySQLError::MySQLError(unsigned number, std::string sqlstate, std::string message, bool network)
    : Rep(std::move(message), std::string(network ? kNetworkErrorTag : kMySQLErrorTag)),
      number_(number),
      sqlstate_(std::move(sqlstate)) {}

rt::Error MakeMySQLError(unsigned number, std::string_view sqlstate, std::string_view message) {
  std::string text = sqlstate.empty() ? rt::Sprintf("Error %d: %s", number, message)
                                      : rt::Sprintf("Error %d (%s): %s", number, sqlstate, message);
  return rt::Error(std::make_shared<MySQLError>(number, std::string(sqlstate), std::move(text),
                                                IsNetworkNumber(number)));
}

bool IsNetworkError(const rt::Error& err) { return err && err.Tag() == kNetworkErrorTag; }

unsigned MySQLErrorNumber(const rt::Error& err) {
  auto e = std::dynamic_pointer_cast<const MySQLError>(err.rep());
  return e ? e->number() : 0;
}

rt::Error ErrDBClosed() {
  static const rt::Error* err = new rt::Error(rt::Error::New("database pool is closed"));
  return *err;
}

}  // namespace dbutils
