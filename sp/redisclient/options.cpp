/*
 * Fills in client settings and splits server addresses. The two functions work independently:
 * WithDefaults replaces an empty address but does not check a given one, so a malformed address
 * comes to light only when ParseAddr runs.
 */
#include "sp/redisclient/options.h"

#include <charconv>

#include "rt/fmt.h"

namespace redisclient {

Options WithDefaults(Options o) {
  if (o.addr.empty()) o.addr = kDefaultAddr;
  if (o.pool_size <= 0) o.pool_size = kDefaultPoolSize;
  if (o.dial_timeout <= Millis::zero()) o.dial_timeout = kDefaultDialTimeout;
  if (o.read_timeout <= Millis::zero()) o.read_timeout = kDefaultReadTimeout;
  if (o.write_timeout <= Millis::zero()) o.write_timeout = kDefaultWriteTimeout;
  // Builds on the read time-out, so it must come after that default is settled: with both unset it
  // gives 3000 + 1000 = 4000 ms.
  if (o.pool_timeout <= Millis::zero()) o.pool_timeout = o.read_timeout + Millis(1000);
  if (o.min_retry_backoff <= Millis::zero()) o.min_retry_backoff = kDefaultMinRetryBackoff;
  if (o.max_retry_backoff <= Millis::zero()) o.max_retry_backoff = kDefaultMaxRetryBackoff;
  // A minimum above the maximum wins: 60000 ms against the default 2000 ms raises the maximum to
  // 60000 ms.
  if (o.max_retry_backoff < o.min_retry_backoff) o.max_retry_backoff = o.min_retry_backoff;
  if (o.message_queue == 0) o.message_queue = kDefaultMessageQueue;
  return o;
}

HostPortResult ParseAddr(std::string_view addr) {
  auto bad = [&] { return HostPortResult{{}, rt::Errorf("redis: invalid address %q", addr)}; };
  std::string_view host = addr;
  std::string_view port;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return bad();
    host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad();
      port = rest.substr(1);
      if (port.empty()) return bad();
    }
  } else {
    size_t colon = addr.rfind(':');
    if (colon != std::string_view::npos) {
      // More than one colon without brackets: a bare IPv6 address.
      if (addr.find(':') != colon) {
        // "::1" is taken whole and keeps port 6379; another port needs brackets, as in
        // "[::1]:7000".
        host = addr;
      } else {
        host = addr.substr(0, colon);
        port = addr.substr(colon + 1);
        if (port.empty()) return bad();
      }
    }
  }
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return bad();
  int p = 6379;
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // The number must use up the whole text: "80x" stops at the x and is refused.
    if (ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535) return bad();
  }
  return {{std::string(host), p}, {}};
}

}  // namespace redisclient
