// Test helpers of the database package: data source names for the loopback
// MariaDB of testsupport/services.h and a condition wait.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "testsupport/services.h"

namespace dbutils::testutil {

// "user:pass@tcp(host:port)/db?opts".
inline std::string Dsn(const testsupport::MySqlServer& s, const std::string& db,
                       const std::string& opts = "") {
  std::string dsn =
      s.user + ":" + s.pass + "@tcp(" + s.host + ":" + std::to_string(s.port) + ")/" + db;
  if (!opts.empty()) dsn += "?" + opts;
  return dsn;
}

// Polls `cond` until it holds; false after `limit` (a broken test, not a
// slow machine: limits are generous).
inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace dbutils::testutil
