/*
 * Runs a real server on a loopback port and talks to it over a plain blocking socket. RawConn
 * gathers received bytes in buf_ through Fill, and its readers cut their part off the front, so
 * what lies beyond one reply waits for the next call. ReadResponse finds the end of the head
 * first, then picks the body's framing from the status and headers. PeerClosed is the exception:
 * it throws buffered bytes away.
 */
#include "testsupport/httptest/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "rt/fault.h"

namespace httptest {

TestServer::TestServer(gohttp::HandlerPtr handler,
                       const std::function<void(gohttp::GoHttpServ&)>& configure)
    : srv_(std::make_unique<gohttp::GoHttpServ>("127.0.0.1:0")) {
  srv_->Handler = std::move(handler);
  srv_->IoThreads = 2;
  if (configure) configure(*srv_);
  if (rt::Error err = srv_->Start("tcp4")) rt::Panic("TestServer: " + err.Message());
  // Read after Start, because port 0 is only replaced by a real port once the listener is bound.
  addr_ = srv_->ListenAddr();
}

TestServer::~TestServer() { srv_->Close(); }

int64_t SocketSendBufferMax() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  int64_t min = 0, def = 0, max = 0;
  // The file holds three figures, so "4096 16384 4194304" gives 4194304.
  if (in >> min >> def >> max && max > 0) return max;
  return 4 << 20;
}

std::string RawResponse::Get(const std::string& name) const {
  auto it = header.find(name);
  return it == header.end() ? std::string() : it->second;
}

RawConn::RawConn(const std::string& addr, int receive_buffer) {
  size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.substr(colon + 1).c_str())));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{20, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (receive_buffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  }
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    if (fd_ >= 0) ::close(fd_);  // no destructor runs for a failed constructor
    fd_ = -1;
    rt::Panic("RawConn: cannot connect to " + addr);
  }
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

void RawConn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // A failed send ends quietly; the caller notices it only through what it reads afterwards.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void RawConn::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

bool RawConn::Fill() {
  char tmp[16384];
  ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

bool RawConn::PeerClosed() {
  // Drains and drops incoming data until the stream ends, so replies of interest must be read
  // before this call. A reset counts as closed, while a receive time-out gives false.
  for (;;) {
    buf_.clear();
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

std::string RawConn::ReadUntilClose() {
  while (Fill()) {
  }
  std::string out;
  out.swap(buf_);
  return out;
}

std::string RawConn::ReadUntil(std::string_view marker) {
  while (buf_.find(marker) == std::string::npos) {
    if (!Fill()) break;
  }
  // Searched again because the loop also ends when the stream does, and then everything buffered
  // is returned. With "ab\r\ncd" and the marker "\r\n", end is 2 + 2 = 4: "ab\r\n" is returned and
  // "cd" stays.
  size_t end = buf_.find(marker);
  end = end == std::string::npos ? buf_.size() : end + marker.size();
  std::string out = buf_.substr(0, end);
  buf_.erase(0, end);
  return out;
}

// When the stream ends before the reply is complete, r comes back as far as it was filled, with ok
// still false.
RawResponse RawConn::ReadResponse(bool head) {
  RawResponse r;
  while (buf_.find("\r\n\r\n") == std::string::npos) {
    if (!Fill()) return r;
  }
  size_t end = buf_.find("\r\n\r\n");
  std::string head_text = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  size_t line_end = head_text.find("\r\n");
  r.status_line = head_text.substr(0, line_end);
  // "HTTP/1.1 200" has 12 characters and its code starts at offset 9; a shorter line leaves status
  // at 0.
  if (r.status_line.size() >= 12) r.status = std::atoi(r.status_line.c_str() + 9);
  size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
  while (pos < head_text.size()) {
    size_t next = head_text.find("\r\n", pos);
    if (next == std::string::npos) next = head_text.size();
    std::string line = head_text.substr(pos, next - pos);
    size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.header.emplace(line.substr(0, colon), value);
    pos = next + 2;
  }
  // These replies end at the blank line even if they carry a Content-Length, so waiting for a body
  // would block until the receive limit.
  bool no_body = head || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  if (no_body) {
    r.ok = true;
    return r;
  }
  if (r.Get("Transfer-Encoding") == "chunked") {
    r.chunked = true;
    for (;;) {
      while (buf_.find("\r\n") == std::string::npos) {
        if (!Fill()) return r;
      }
      size_t le = buf_.find("\r\n");
      size_t size = std::strtoul(buf_.substr(0, le).c_str(), nullptr, 16);
      // Waits for the size line, the data and both line ends. For "5\r\nhello\r\n" le is 1, so 1 +
      // 2 + 5 + 2 = 10 bytes are needed, the data starts at offset 3 and all 10 are erased.
      while (buf_.size() < le + 2 + size + 2) {
        if (!Fill()) return r;
      }
      r.body.append(buf_, le + 2, size);
      buf_.erase(0, le + 2 + size + 2);
      if (size == 0) break;
    }
    r.ok = true;
    return r;
  }
  if (r.Has("Content-Length")) {
    size_t len = std::strtoul(r.Get("Content-Length").c_str(), nullptr, 10);
    while (buf_.size() < len) {
      if (!Fill()) return r;
    }
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    r.ok = true;
    return r;
  }
  // With neither chunks nor a length, the body runs to the end of the stream.
  r.body = ReadUntilClose();
  r.ok = true;
  return r;
}

}  // namespace httptest
