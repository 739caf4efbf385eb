/*
 * Turns a network name and a "host:port" text into a listening socket. Listen checks and splits
 * the text, then ListenOn opens, binds and listens through a short-lived asio acceptor and takes
 * the bare descriptor out of it. The Listener owns that descriptor and closes it unless Release
 * has handed it on. Failures, exceptions included, come back as the error of the ListenResult.
 */
#include "goutils/gohttp/listener.h"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <exception>
#include <utility>

#include "rt/fmt.h"
#include "rt/num.h"

namespace gohttp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The source is left with -1, which means no descriptor, so that only one of the two closes the
// socket.
Listener::Listener(Listener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      network_(std::move(o.network_)),
      addr_(std::move(o.addr_)),
      port_(o.port_),
      v6_(o.v6_) {}

Listener& Listener::operator=(Listener&& o) noexcept {
  // Assigning a listener to itself would otherwise close its own socket.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    network_ = std::move(o.network_);
    addr_ = std::move(o.addr_);
    port_ = o.port_;
    v6_ = o.v6_;
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

// The caller must close the descriptor from here on. Only fd_ changes, so the address and the
// family can still be read afterwards.
int Listener::Release() { return std::exchange(fd_, -1); }

namespace {

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return rt::Sprintf("[%s]:%d", a.to_string(), static_cast<int>(ep.port()));
  return rt::Sprintf("%s:%d", a.to_string(), static_cast<int>(ep.port()));
}

// Opens the socket for an address already checked.
ListenResult ListenOn(std::string_view network, std::string_view addr, std::string_view host,
                      std::string_view port_text, uint16_t port) {
  ListenResult r;
  // Moves the result out, so the caller must return at once; the same goes for the helper `where`
  // below.
  auto fail = [&](const std::string& what) {
    r.err = rt::Error::New(rt::Sprintf("listen %s: %s", network, what));
    return std::move(r);
  };
  asio::io_context ioc;
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    // With no host, "tcp" binds the IPv6 wildcard, which takes IPv4 clients too because v6_only is
    // turned off for it below.
    ep = tcp::endpoint(network == "tcp4" ? tcp::v4() : tcp::v6(), port);
  } else {
    // A literal address is tried first and anything else is looked up as a name. For "tcp" the
    // lookup asks for IPv4 only, and the first answer is used.
    auto ip = asio::ip::make_address(std::string(host), ec);
    if (ec) {
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(network == "tcp4" ? tcp::v4() : (network == "tcp6" ? tcp::v6() : tcp::v4()),
                                      std::string(host), std::string(port_text), ec);
      if (ec || results.empty()) {
        return fail(rt::Sprintf("lookup %s: %s", host, ec ? ec.message() : "no such host"));
      }
      ip = results.begin()->endpoint().address();
    }
    if ((network == "tcp4" && !ip.is_v4()) || (network == "tcp6" && !ip.is_v6())) {
      return fail(rt::Sprintf("address %s: no suitable address", addr));
    }
    ep = tcp::endpoint(ip, port);
  }

  tcp::acceptor acc(ioc);
  auto where = [&](const char* op) {
    r.err = rt::Error::New(rt::Sprintf("listen %s %s: %s: %s", network, addr, op, ec.message()));
    return std::move(r);
  };
  acc.open(ep.protocol(), ec);
  if (ec) return where("socket");
  // Address reuse must be set before bind; it lets a restarted server bind while old connections
  // of the port linger in TIME_WAIT.
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (ep.address().is_v6()) acc.set_option(asio::ip::v6_only(network == "tcp6"), ec);
  acc.bind(ep, ec);
  if (ec) return where("bind");
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return where("listen");
  // Read back from the socket because port 0 lets the system choose the port.
  tcp::endpoint local = acc.local_endpoint(ec);
  if (ec) return where("getsockname");
  // Takes the descriptor from the acceptor, whose destructor would otherwise close it on return.
  int fd = acc.release(ec);
  if (ec) return where("release");
  r.listener = Listener(fd, std::string(network), EndpointText(local), local.port(), ep.address().is_v6());
  return r;
}

}  // namespace

ListenResult Listen(std::string_view network, std::string_view addr) {
  ListenResult r;
  auto fail = [&](const std::string& what) {
    r.err = rt::Error::New(rt::Sprintf("listen %s: %s", network, what));
    return std::move(r);
  };
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return fail("unknown network " + std::string(network));
  }
  // The last colon parts host and port: "[::1]:8080" gives "[::1]" and "8080", and the brackets
  // are then stripped. "[::1]" without a port splits inside the brackets into "[:" and "1]" and
  // fails for its colons.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return fail(rt::Sprintf("address %s: missing port in address", addr));
  }
  std::string_view host = addr.substr(0, colon);
  std::string_view port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail(rt::Sprintf("address %s: too many colons in address", addr));
  }
  // Parsed as 16 bits, so that the cast to uint16_t below loses nothing.
  auto port = rt::ParseUint(port_text, 10, 16);
  if (port.err || port_text.empty()) return fail(rt::Sprintf("address %s: invalid port", addr));
  // The I/O context and its reactor need descriptors of their own: out of
  // them, their making throws, which is this listen's error.
  try {
    return ListenOn(network, addr, host, port_text, static_cast<uint16_t>(port.value));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace gohttp
