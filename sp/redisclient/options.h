// Settings of a Redis client and the defaults the client layer gives those
// left at zero.
//
// hiredis waits for ever unless told otherwise, so every wait of the layer is
// bounded: a setting of 0 (or less) takes the default below.
//
//   redisclient::Options o;  o.addr = "127.0.0.1:6379";  o.read_timeout = 200ms;
//   auto clt = redisclient::Client::New(o);   // contacts nothing yet
//
// Thread safety: plain values.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "rt/error.h"

namespace redisclient {

using Millis = std::chrono::milliseconds;

inline constexpr std::string_view kDefaultAddr = "127.0.0.1:6379";
inline constexpr int kDefaultPoolSize = 10;
inline constexpr Millis kDefaultDialTimeout{5000};
inline constexpr Millis kDefaultReadTimeout{3000};
inline constexpr Millis kDefaultWriteTimeout{3000};
inline constexpr Millis kDefaultMinRetryBackoff{100};
inline constexpr Millis kDefaultMaxRetryBackoff{2000};
inline constexpr size_t kDefaultMessageQueue = 1000;

struct Options {
  // "host:port", "[v6-address]:port" or a host alone (port 6379); empty:
  // kDefaultAddr.
  std::string addr;
  // AUTH is sent on every new connection when either is set: "AUTH user
  // password" with a user name, "AUTH password" without one.
  std::string user;
  std::string password;
  // Most connections open at once for commands (subscriptions have their
  // own); 0: kDefaultPoolSize.
  int pool_size = 0;
  // Connecting (TCP connect only; AUTH counts as a command).
  Millis dial_timeout{0};
  // Reading one reply, and sending one command.
  Millis read_timeout{0};
  Millis write_timeout{0};
  // Waiting for a free connection when all pool_size are busy; 0: the read
  // time-out and one more second.
  Millis pool_timeout{0};
  // Pause before a subscription dials again after a failed attempt, doubled
  // on each further failure up to the maximum.
  Millis min_retry_backoff{0};
  Millis max_retry_backoff{0};
  // Received messages a subscription holds for its reader; when it is full
  // the subscription stops reading the server until there is room.
  size_t message_queue = 0;
};

// The options with every zero setting replaced by its default.
Options WithDefaults(Options o);

struct HostPort {
  std::string host;
  int port = 0;
};

struct HostPortResult {
  HostPort value;
  rt::Error err;
};

// Splits an address: "host:port", "[v6]:port", or a host alone with port
// 6379. An empty host, a port that is not a number in 1..65535 or a stray
// bracket give the error "redis: invalid address \"...\"".
HostPortResult ParseAddr(std::string_view addr);

}  // namespace redisclient
