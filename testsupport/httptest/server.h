// An HTTP server for tests: a GoHttpServ on 127.0.0.1 and a port the system
// chooses, started in the background and closed by the destructor; and a
// raw client that sends exact bytes and reads replies byte by byte.
//
//   httptest::TestServer srv(gohttp::HandlerFunc(Handle));
//   httptest::RawConn c(srv.Addr());
//   c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
//   httptest::RawResponse r = c.ReadResponse();   // r.status, r.header, r.body
//
// Stand-ins for outside HTTP services are TestServers with their handlers.
// Thread safety: a TestServer may be used from any thread; a RawConn belongs
// to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "goutils/gohttp/serv.h"

namespace httptest {

class TestServer {
 public:
  // Starts serving `handler` (null: the default dispatcher); `configure` may
  // set time-outs and the like before the start. Two I/O threads.
  explicit TestServer(gohttp::HandlerPtr handler,
                      const std::function<void(gohttp::GoHttpServ&)>& configure = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::string Addr() const { return addr_; }           // "127.0.0.1:41234"
  std::string URL() const { return "http://" + addr_; }
  gohttp::GoHttpServ& Server() { return *srv_; }

 private:
  std::unique_ptr<gohttp::GoHttpServ> srv_;
  std::string addr_;
};

struct RawResponse {
  bool ok = false;           // a whole reply was read
  std::string status_line;   // "HTTP/1.1 200 OK"
  int status = 0;
  std::multimap<std::string, std::string> header;  // names as received
  std::string body;          // de-chunked
  bool chunked = false;
  std::string Get(const std::string& name) const;  // first value, exact name
  bool Has(const std::string& name) const { return header.count(name) > 0; }
};

// The most a TCP socket's send buffer grows to on this machine (the last
// figure of net.ipv4.tcp_wmem; 4 MiB when it cannot be read): a reply
// larger than twice this cannot sit in the sockets of a client that does
// not read.
int64_t SocketSendBufferMax();

// A blocking TCP connection with a 20 s receive limit as a safety net.
// With `receive_buffer` > 0 its socket's receive buffer is set to that many
// bytes before it connects: a client that then never reads takes only a few
// kilobytes of a reply (the peer that does not read its replies).
class RawConn {
 public:
  explicit RawConn(const std::string& addr, int receive_buffer = 0);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  void Send(std::string_view bytes);
  // Reads one reply; a HEAD reply (no body) when `head` is set.
  RawResponse ReadResponse(bool head = false);
  // Reads until the peer closes (or the safety limit); answers what came.
  std::string ReadUntilClose();
  // Reads until `marker` has been received; answers everything read.
  std::string ReadUntil(std::string_view marker);
  // True once the peer has closed the connection (reads end of stream).
  bool PeerClosed();

  void CloseWrite();

 private:
  bool Fill();  // reads more into buf_; false at end or error
  int fd_ = -1;
  std::string buf_;
};

}  // namespace httptest
