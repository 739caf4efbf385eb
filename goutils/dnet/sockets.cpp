/*
 * Wraps an already connected descriptor in an Asio socket and turns endpoints and error codes into
 * texts. AdoptTcpSocket owns the descriptor from the call on: it ends up in the returned socket or
 * closed, so the caller must not close it.
 */
#include "goutils/dnet/sockets.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "rt/fmt.h"

namespace dnet {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return rt::Sprintf("[%s]:%d", a.to_string(), static_cast<int>(ep.port()));
  return rt::Sprintf("%s:%d", a.to_string(), static_cast<int>(ep.port()));
}

std::string PeerText(const tcp::socket& sock) {
  boost::system::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

std::string SocketErrorText(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "EOF";
  if (ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted) {
    return "use of closed network connection";
  }
  return ec.message();
}

AdoptResult AdoptTcpSocket(asio::io_context& ioc, int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  // Asio has to be told the protocol when it takes a descriptor, so the address family is asked of
  // the socket itself.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return {tcp::socket(ioc), rt::Error::New(boost::system::error_code(e, boost::system::system_category()).message())};
  }
  tcp::socket sock(ioc);
  boost::system::error_code ec;
  sock.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return {tcp::socket(ioc), rt::Error::New(ec.message())};
  }
  sock.set_option(tcp::no_delay(true), ec);
  return {std::move(sock), {}};
}

}  // namespace dnet
