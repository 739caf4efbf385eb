// Client: a shared HTTP/1.1 client for outside services, and the two
// process-wide clients (the library client and the process default client).
//
// Each client runs its transfers on one thread of its own through one
// libcurl multi handle, so every request borrows from one pool of
// connections: a request reuses an idle connection to its host or opens
// one (waiting when the host already has max_conns_per_host), and gives it
// back when its reply has been read. Callers block in Do until their reply
// has been read whole or the transfer failed.
//
//   auto [resp, err] = yhttp::LibClient().Get("https://example.org/list");
//   if (!err && resp.StatusCode == 200) Use(resp.Body);
//
// How each setting is met (see ApplySettings in client.cpp):
//   timeout                 CURLOPT_TIMEOUT_MS (connect to the end of the body)
//   connect_timeout         CURLOPT_CONNECTTIMEOUT_MS
//   tls_handshake_timeout   ours: the progress callback aborts a transfer whose
//                           new connection has been connected (TCP) longer than
//                           this without finishing its TLS handshake
//   keepalive_interval      CURLOPT_TCP_KEEPALIVE, _KEEPIDLE and _KEEPINTVL
//   idle_conn_timeout       CURLOPT_MAXAGE_CONN
//   max_idle_conns          CURLMOPT_MAXCONNECTS (the multi's connection cache)
//   max_idle_conns_per_host ours: a transfer that starts while this many to its
//                           host are running closes its connection when done
//   max_conns_per_host      CURLMOPT_MAX_HOST_CONNECTIONS (0: no limit)
//   max_redirects           CURLOPT_FOLLOWLOCATION and CURLOPT_MAXREDIRS
//   "100 Continue" wait     none needed: no "Expect:" header is ever sent
//   proxy                   CURLOPT_PROXY "" (environment proxies ignored)
//   TLS                     peer and host name verified (the defaults), against
//                           the system's roots or ca_file
//   HTTP/1.1                CURL_HTTP_VERSION_1_1, so the status line keeps
//                           its reason phrase ("404 Not Found")
//
// Thread safety: every method may be called from any thread at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "goutils/gohttp/header.h"
#include "rt/error.h"
#include "rt/time.h"

namespace yhttp {

struct ClientSettings {
  rt::Duration timeout = 120 * rt::kSecond;
  rt::Duration connect_timeout = 30 * rt::kSecond;
  rt::Duration tls_handshake_timeout = 10 * rt::kSecond;
  rt::Duration keepalive_interval = 30 * rt::kSecond;
  rt::Duration idle_conn_timeout = 90 * rt::kSecond;
  int max_idle_conns = 100;
  int max_idle_conns_per_host = 2;
  int max_conns_per_host = 0;  // 0: no limit
  int max_redirects = 10;
  std::string ca_file;  // trusted roots; empty: the system's
};

// The library client's settings (200 connections per host) and the process
// default client's (no limit per host).
ClientSettings LibClientSettings();
ClientSettings DefaultClientSettings();

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  gohttp::Header header;
  std::string body;
};

struct Response {
  int StatusCode = 0;
  std::string Status;  // code and reason phrase as received: "404 Not Found"
  gohttp::Header Header;
  std::string Body;
  rt::Error BodyErr;  // the body broke off: Body holds what arrived
};

// A transport failure (refused connection, time-out, too many redirects, a
// certificate that does not verify) is `err` with no response.
struct ResponseResult {
  Response resp;
  rt::Error err;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // A client with its transfer thread running.
  static std::shared_ptr<Client> New(ClientSettings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  ResponseResult Do(ClientRequest req);
  ResponseResult Get(std::string_view url);
  ResponseResult Post(std::string_view url, std::string_view content_type, std::string body);

  // Fails the transfers in flight and stops the thread. Idempotent.
  void Close() noexcept;

  const ClientSettings& settings() const { return settings_; }
  // New connections opened so far (for tests of connection reuse).
  int64_t ConnectionsOpened() const;

  struct Impl;  // the transfer thread's state (client.cpp)

 private:
  explicit Client(ClientSettings settings);
  const ClientSettings settings_;
  std::unique_ptr<Impl> impl_;
};

// The library client (made on first use, never destroyed): used by the
// fetch functions, the batched post plug-in, the web service and monitors.
Client& LibClient();
// The process default client (made on first use, never destroyed): for code
// without a client of its own.
Client& DefaultClient();

}  // namespace yhttp
