/*
 * Plays an HTTPS server with a certificate it makes itself. The constructor creates the key and
 * certificate, writes the certificate to a PEM file for clients to trust, binds a port and starts
 * one thread. On that thread Loop accepts connections and either parks them or passes them to
 * Serve, which handles one connection to its end before the next is accepted. The destructor sets
 * stop_ and joins the thread before releasing what it uses.
 */
#include "testsupport/httptest/tls_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "rt/fault.h"

namespace httptest {

namespace {

void AddExt(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is given as both issuer and subject, since it signs itself.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

TlsStub::TlsStub(Mode mode, rt::Duration slow_delay) : mode_(mode), slow_delay_(slow_delay) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Starting an hour in the past keeps the certificate valid for a clock that runs slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  AddExt(x, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  AddExt(x, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(x, NID_key_usage, "critical,digitalSignature,keyCertSign");
  X509_sign(x, key, EVP_sha256());

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, x);
  SSL_CTX_use_PrivateKey(ctx, key);
  ctx_ = ctx;

  ca_file_ = (std::filesystem::temp_directory_path() /
              ("tls-stub-" + std::to_string(getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".pem"))
                 .string();
  FILE* f = std::fopen(ca_file_.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  // The SSL_CTX holds its own references to the certificate and key, so these can go.
  X509_free(x);
  EVP_PKEY_free(key);

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(listen_fd_, 64) != 0) {
    rt::Panic("TlsStub: cannot listen");
  }
  // The bind left the port at 0, so the system's choice has to be asked for.
  socklen_t len = sizeof(sa);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  // Started last, because Loop uses the listening socket and ctx_ at once.
  thread_ = std::thread([this] { Loop(); });
}

TlsStub::~TlsStub() {
  stop_ = true;
  // Until Loop returns it may still use the socket and ctx_. The join can take a while if Serve is
  // waiting on an idle client, whose reads time out after 5 s.
  thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  std::filesystem::remove(ca_file_);
}

std::string TlsStub::URL() const { return "https://127.0.0.1:" + std::to_string(port_); }

void TlsStub::Loop() {
  while (!stop_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms limit lets the loop look at stop_ again when nobody connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    accepted_++;
    if (mode_ == Mode::kSilent) {
      held_.push_back(fd);
      continue;
    }
    Serve(fd);
  }
  for (int fd : held_) ::close(fd);
}

void TlsStub::Serve(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    handshakes_++;
    std::string buf;
    char tmp[4096];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        int n = SSL_read(ssl, tmp, sizeof(tmp));
        if (n <= 0) goto done;
        buf.append(tmp, static_cast<size_t>(n));
      }
      bool slow = buf.rfind("GET /slow", 0) == 0;
      // Bytes after the blank line stay in buf, so requests sent back to back are answered in
      // order.
      buf.erase(0, end + 4);
      if (slow) std::this_thread::sleep_for(slow_delay_);
      static const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      // The - 1 leaves out the literal's closing NUL, which Content-Length does not count.
      if (SSL_write(ssl, kReply, sizeof(kReply) - 1) <= 0) break;
    }
  }
done:
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace httptest
