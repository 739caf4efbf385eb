// A TLS stand-in for outside HTTPS services in tests: a self-signed
// certificate for 127.0.0.1 and localhost made at start, and a listener on
// 127.0.0.1 that either completes handshakes and answers every request with
// "ok" (keeping the connection open; "/slow" answers after `slow_delay`), or
// accepts connections and never starts the handshake.
//
//   httptest::TlsStub tls(httptest::TlsStub::Mode::kServe);
//   settings.ca_file = tls.CaFile();    // trust it explicitly
//   client->Get(tls.URL() + "/");
//
// Thread safety: the getters may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rt/time.h"

namespace httptest {

class TlsStub {
 public:
  enum class Mode { kServe, kSilent };
  explicit TlsStub(Mode mode, rt::Duration slow_delay = rt::Duration::zero());
  ~TlsStub();
  TlsStub(const TlsStub&) = delete;
  TlsStub& operator=(const TlsStub&) = delete;

  std::string URL() const;                    // "https://127.0.0.1:<port>"
  const std::string& CaFile() const { return ca_file_; }  // the certificate, PEM
  int Handshakes() const { return handshakes_.load(); }    // completed so far
  int Accepted() const { return accepted_.load(); }        // TCP connections so far

 private:
  void Loop();
  void Serve(int fd);

  Mode mode_;
  rt::Duration slow_delay_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::string ca_file_;
  void* ctx_ = nullptr;  // SSL_CTX
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;  // silent mode: accepted sockets kept open (Loop's thread)
  std::thread thread_;
};

}  // namespace httptest
