// Listener: a listening TCP socket, opened by Listen and served by
// GoHttpServ::Serve (or handed to the server's on-listen hook).
//
//   auto [l, err] = gohttp::Listen("tcp4", "127.0.0.1:0");
//   int port = l.Port();                    // the port the system chose
//
// Networks: "tcp4" (IPv4 only), "tcp6", and "tcp" (both, through an IPv6
// socket that also takes IPv4 when the host is empty). Addresses are
// "host:port", ":port" (every interface) or "[v6]:port"; a host name is
// resolved.
//
// Thread safety: a listener is a plain owned value; move it between threads.
#pragma once

#include <string>
#include <string_view>

#include "rt/error.h"

namespace gohttp {

class Listener {
 public:
  Listener() = default;
  Listener(int fd, std::string network, std::string addr, int port, bool v6)
      : fd_(fd), network_(std::move(network)), addr_(std::move(addr)), port_(port), v6_(v6) {}
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Closes the socket unless it was released.
  ~Listener();

  bool Valid() const { return fd_ >= 0; }
  // The bound address, "127.0.0.1:41234" or "[::]:8080".
  const std::string& Addr() const { return addr_; }
  const std::string& Network() const { return network_; }
  int Port() const { return port_; }
  bool IsV6() const { return v6_; }
  int fd() const { return fd_; }
  // Gives up ownership of the socket.
  int Release();

 private:
  int fd_ = -1;
  std::string network_;
  std::string addr_;
  int port_ = 0;
  bool v6_ = false;
};

struct ListenResult {
  Listener listener;
  rt::Error err;
};

// Opens a listening socket (address reuse on). Errors read like
// "listen tcp4: address 8080: missing port in address" or
// "listen tcp4 127.0.0.1:80: bind: Address already in use".
ListenResult Listen(std::string_view network, std::string_view addr);

}  // namespace gohttp
