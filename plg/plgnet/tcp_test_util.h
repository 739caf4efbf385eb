// Plain loopback sockets for the tests of the TCP relay plug-ins: a
// listener on 127.0.0.1 and a port of the system's choice that hands out
// accepted connections, and a blocking connection with a safety limit on
// every wait.
//
//   testutil::Listener l;                        // listening
//   plug->ReloadConf(Conf("{\"remoteaddr\":\"" + l.Addr() + "\"}"));
//   testutil::Conn c = l.Accept();  EXPECT_EQ(c.ReadN(5), "hello");
//
// Thread safety: none; each object belongs to one test thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace plgnet::testutil {

// Waits of these helpers end after this long (a failing test, not timing).
inline constexpr int kSocketWaitMs = 20000;

class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}
  Conn& operator=(Conn&& o) noexcept {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
    return *this;
  }
  ~Conn() { Close(); }

  // A connection to "127.0.0.1:<port>".
  static Conn Dial(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return Conn();
    }
    return Conn(fd);
  }

  bool Valid() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until n bytes have come (or the peer closed, or the limit); answers
  // the first n bytes read (fewer on an end) and keeps the rest.
  std::string ReadN(size_t n) {
    while (buf_.size() < n && Fill()) {
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }
  // Reads until the text has come; answers everything up to and with it.
  std::string ReadUntil(std::string_view marker) {
    size_t at;
    while ((at = buf_.find(marker)) == std::string::npos && Fill()) {
    }
    if (at == std::string::npos) return std::exchange(buf_, {});
    std::string out = buf_.substr(0, at + marker.size());
    buf_.erase(0, out.size());
    return out;
  }
  // True once the peer has closed (end of stream or reset).
  bool PeerClosed() {
    while (Fill()) {
    }
    return closed_;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool Fill() {
    if (fd_ < 0 || closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kSocketWaitMs) <= 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool closed_ = false;
  std::string buf_;
};

class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // The next connection; an invalid one after the wait limit.
  Conn Accept(int wait_ms = kSocketWaitMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return Conn();
    return Conn(::accept(fd_, nullptr, nullptr));
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace plgnet::testutil
