// Where the loopback servers of the "services" tests are.
//
// scripts/services.sh starts MariaDB, Redis and Mosquitto on loopback and
// exports ZUB_* variables naming them; tests read them here. A test that
// needs a server it is not given is skipped, unless ZUB_REQUIRE_SERVICES is
// set (as the test script sets it), where it fails instead.
//
//   TEST(Dao, Insert) {
//     auto db = testsupport::MySql();
//     ZUB_NEED_SERVICE(db, "MariaDB");
//     ... db->host, db->port ...
//   }
//
// The servers are shared by every test process running at once: name
// databases, keys and topics after testsupport::UniqueName().
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include <unistd.h>

namespace testsupport {

struct MySqlServer {
  std::string host;
  int port = 0;
  std::string user;
  std::string pass;
  std::string db;  // a database that exists and the user may use
};

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

inline bool ServicesRequired() { return !Env("ZUB_REQUIRE_SERVICES").empty(); }

inline std::optional<MySqlServer> MySql() {
  if (Env("ZUB_MYSQL_HOST").empty()) return std::nullopt;
  return MySqlServer{Env("ZUB_MYSQL_HOST"), std::atoi(Env("ZUB_MYSQL_PORT").c_str()),
                     Env("ZUB_MYSQL_USER"), Env("ZUB_MYSQL_PASS"), Env("ZUB_MYSQL_DB")};
}

// "127.0.0.1:16379", or empty.
inline std::string RedisAddr() { return Env("ZUB_REDIS_ADDR"); }

// "tcp://127.0.0.1:11883", or empty.
inline std::string MqttUrl() { return Env("ZUB_MQTT_URL"); }

// The broker's listener that admits only the user of its password file.
struct MqttAuthServer {
  std::string url;  // "tcp://127.0.0.1:11884"
  std::string user;
  std::string pass;
};

inline std::optional<MqttAuthServer> MqttAuth() {
  if (Env("ZUB_MQTT_AUTH_URL").empty()) return std::nullopt;
  return MqttAuthServer{Env("ZUB_MQTT_AUTH_URL"), Env("ZUB_MQTT_AUTH_USER"),
                        Env("ZUB_MQTT_AUTH_PASS")};
}

// A name no other test process uses, running or earlier on the same
// servers: prefix, process id, a tag drawn once per process and a counter
// ("zt_1234_k3x9q_1"). Process ids come round again within one test run
// (threads take them too), and a test that fails may leave its table or
// key behind, so the process id alone does not tell two processes apart.
inline std::string UniqueName(const std::string& prefix = "zt") {
  static const std::string tag = [] {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    uint32_t v = std::random_device{}();
    std::string s;
    for (int i = 0; i < 5; i++, v /= 36) s.push_back(kDigits[v % 36]);
    return s;
  }();
  static std::atomic<int> n{0};
  return prefix + "_" + std::to_string(::getpid()) + "_" + tag + "_" + std::to_string(++n);
}

}  // namespace testsupport

// Skips (or, with ZUB_REQUIRE_SERVICES, fails) the current test when `have`
// is empty. Use in the test body.
#define ZUB_NEED_SERVICE(have, what)                                           \
  do {                                                                         \
    if (!(have)) {                                                             \
      if (::testsupport::ServicesRequired()) {                                 \
        FAIL() << what << " is required but its ZUB_* variables are not set"; \
      } else {                                                                 \
        GTEST_SKIP() << what << " not available (run . scripts/services.sh)";  \
      }                                                                        \
    }                                                                          \
  } while (0)
