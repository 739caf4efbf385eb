// A TCP forwarder for tests that cut a peer off and bring it back without
// stopping the shared server behind it (MariaDB, the broker): clients dial
// the forwarder's loopback port, and every connection is relayed to the
// target.
//
//   testsupport::TcpForwarder fwd("127.0.0.1", 3306);
//   ... connect to fwd.HostPort() ...
//   fwd.Cut();       // relayed connections are reset, new dials refused
//   fwd.Restore();   // new connections are relayed again
//
// While cut, nothing listens on the port: a dial is refused by the system,
// as when the server is down. Restore listens on the same port again (an
// ephemeral port, which another listener is most unlikely to take meanwhile;
// Restore answers false if one did).
//
// Thread safety: Cut, Restore and the counters may be called from any
// thread; the forwarder runs an acceptor thread and one thread per relayed
// connection, all joined by the destructor.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace testsupport {

class TcpForwarder {
 public:
  TcpForwarder(std::string target_host, int target_port)
      : host_(std::move(target_host)), target_port_(target_port) {
    listen_ = Listen(0);
    if (listen_ >= 0) acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  TcpForwarder(const TcpForwarder&) = delete;
  TcpForwarder& operator=(const TcpForwarder&) = delete;

  ~TcpForwarder() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    listening_.notify_all();
    Cut();
    if (acceptor_.joinable()) acceptor_.join();
    std::list<std::thread> relays;
    {
      std::lock_guard lock(mu_);
      relays.swap(relays_);
    }
    for (auto& t : relays) t.join();
  }

  int Port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

  // Resets every relayed connection; new dials are refused until Restore.
  void Cut() {
    std::lock_guard lock(mu_);
    if (listen_ < 0) return;
    // Stop listening at once: a bare close leaves the socket listening (and
    // the system accepting dials into its backlog) while the acceptor's poll
    // still holds it.
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    listen_ = -1;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Listens on the port again; false when it cannot be had.
  bool Restore() {
    std::lock_guard lock(mu_);
    if (listen_ < 0) listen_ = Listen(port_);
    listening_.notify_all();
    return listen_ >= 0;
  }
  // Connections relayed so far.
  int Relayed() const { return relayed_.load(); }

 private:
  static void Reset(int fd) {
    linger l{1, 0};  // close with a reset, as a refused dial looks
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    ::close(fd);
  }

  // A listening socket on the loopback port (0: one the system chooses,
  // kept in port_); -1 on failure.
  int Listen(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof(a);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(fd);
      return -1;
    }
    port_ = ntohs(a.sin_port);
    return fd;
  }

  int DialTarget() const {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host_.c_str(), std::to_string(target_port_).c_str(), &hints, &res) != 0) {
      return -1;
    }
    int fd = -1;
    for (addrinfo* p = res; p && fd < 0; p = p->ai_next) {
      fd = ::socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
      if (fd >= 0 && ::connect(fd, p->ai_addr, p->ai_addrlen) != 0) {
        ::close(fd);
        fd = -1;
      }
    }
    ::freeaddrinfo(res);
    return fd;
  }

  void AcceptLoop() {
    while (!stop_) {
      int fd = -1;
      {
        // Cut: nothing to accept until Restore (or the end).
        std::unique_lock lock(mu_);
        listening_.wait(lock, [this] { return listen_ >= 0 || stop_; });
        if (stop_) break;
        fd = listen_;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      std::lock_guard lock(mu_);
      if (listen_ != fd) continue;  // cut meanwhile (the number may be reused)
      int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) continue;
      int blocking = 0;  // the relay reads blocking, woken by poll
      ::ioctl(client, FIONBIO, &blocking);
      int target = DialTarget();
      if (target < 0 || stop_) {
        Reset(client);
        if (target >= 0) ::close(target);
        continue;
      }
      ++relayed_;
      fds_.insert(client);
      fds_.insert(target);
      relays_.emplace_back([this, client, target] { Relay(client, target); });
    }
  }

  void Relay(int a, int b) {
    char buf[16384];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    bool open = true;
    while (open && !stop_) {
      if (::poll(p, 2, 100) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof(buf), 0);
        if (n <= 0) {
          open = false;
          break;
        }
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::send(p[1 - i].fd, buf + off, n - off, MSG_NOSIGNAL);
          if (w <= 0) {
            open = false;
            break;
          }
          off += w;
        }
      }
    }
    std::lock_guard lock(mu_);
    fds_.erase(a);
    fds_.erase(b);
    Reset(a);
    Reset(b);
  }

  const std::string host_;
  const int target_port_;
  int listen_ = -1;  // -1 while cut
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> relayed_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;              // guards listen_, fds_ and relays_
  std::condition_variable listening_;  // signalled when listen_ is set or stop_
  std::set<int> fds_;                  // both ends of every relayed connection
  std::list<std::thread> relays_;
};

}  // namespace testsupport
