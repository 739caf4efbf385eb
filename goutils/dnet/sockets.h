// Small socket helpers shared by the TCP and websocket code: taking over a
// connected descriptor as an Asio socket, and the texts of endpoints and
// socket errors.
//
//   auto [sock, err] = dnet::AdoptTcpSocket(dnet::DefaultIoLoops().Next(), fd);
//   std::string peer = dnet::EndpointText(sock.remote_endpoint());   // "1.2.3.4:80"
//
// Thread safety: pure functions; an adopted socket belongs to its loop.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "rt/error.h"

namespace dnet {

// "1.2.3.4:80" or "[::1]:80"; an IPv4-mapped IPv6 address as IPv4.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);
// The socket's peer as EndpointText; empty when it has none.
std::string PeerText(const boost::asio::ip::tcp::socket& sock);

// "EOF" for the peer's orderly end of stream, "use of closed network
// connection" for a socket closed or cancelled here, else the system's
// message.
std::string SocketErrorText(const boost::system::error_code& ec);

struct AdoptResult {
  boost::asio::ip::tcp::socket sock;
  rt::Error err;
};
// Takes over the connected descriptor `fd` as a socket of `ioc` (TCP_NODELAY
// on); on failure the descriptor is closed and the error answered.
AdoptResult AdoptTcpSocket(boost::asio::io_context& ioc, int fd);

}  // namespace dnet
