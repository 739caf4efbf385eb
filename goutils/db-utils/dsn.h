// The data source name of a MySQL datasource: user, password, address,
// database and options in one text.
//
//   user:password@tcp(host:port)/database?option=value&option=value
//
// The address part may be "tcp(host:port)" (port 3306 when left out),
// "tcp(host)", "unix(/path/to/socket)" or empty (127.0.0.1:3306). The user
// part is everything before the last "@" before the address: the user up to
// its first ":", the password after it (so a password may hold ":" and "@").
// Option values are URL query-escaped. Options:
//   charset       utf8mb4 or utf8 (or a comma list of them); connections
//                 always speak utf8mb4, a superset of both, since literals
//                 are escaped for UTF-8. Any other character set is refused.
//   parseTime     true (default): DATE, DATETIME and TIMESTAMP cells are
//                 times; false: their text as bytes.
//   loc           Local (default) or UTC: the zone of DATETIME values read
//                 and of time arguments sent.
//   timeout       connect time-out, readTimeout and writeTimeout the
//                 time-outs of each network read and write ("10s", "500ms";
//                 whole seconds, rounded up; none by default).
// Any other option is refused with an error naming it.
//
//   auto [cfg, err] = dbutils::ParseDSN("zub:pw@tcp(127.0.0.1:3306)/db?loc=Local");
//   dbutils::MaskDSNPassword("zub:pw@tcp(127.0.0.1)/db");   // "zub:***@tcp(127.0.0.1)/db"
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rt/error.h"
#include "rt/time.h"

namespace dbutils {

struct DsnConfig {
  std::string user;
  std::string passwd;
  bool unix_socket = false;  // address is a socket path
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string socket_path;
  std::string dbname;
  bool parse_time = true;
  rt::Zone loc = rt::Zone::Local();
  unsigned timeout_secs = 0;        // 0: the client's default
  unsigned read_timeout_secs = 0;   // 0: none
  unsigned write_timeout_secs = 0;  // 0: none
};

struct DsnResult {
  DsnConfig cfg;
  rt::Error err;
};
// Reads a data source name; an error names what is wrong (never the password).
DsnResult ParseDSN(std::string_view dsn);

// The text with its password (between the first ":" and the last "@" that
// comes before the address) replaced by "***"; unchanged without one.
std::string MaskDSNPassword(std::string_view dsn);

}  // namespace dbutils
