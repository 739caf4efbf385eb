/*
 * Turns rows built by chained calls into line-protocol text and sends them over one TCP socket.
 * Connect parses the address, tries the resolved addresses under one shared deadline and hands the
 * socket to a new sender. Table and the column methods append straight to buf_ and only record
 * faults; AtNow then either commits the row by moving row_start_ past it or cuts it off again.
 * Everything before row_start_ is finished rows, the only bytes SendBuffered writes. A failed send
 * goes through SendError, which closes the socket, so rows worth keeping must be in unsent_ before
 * that.
 */
#include "goutils/ilp/line_sender.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include "rt/fmt.h"

namespace ilp {

namespace {

using Clock = std::chrono::steady_clock;

struct HostPort {
  std::string host;
  std::string port;
  bool ok = false;
};

// "host:port", "[v6]:port"; the port must be present.
HostPort SplitHostPort(std::string_view addr) {
  HostPort hp;
  // For "[::1]:9009" the bracket closes at index 4, so the host is characters 1 to 3, "::1", and
  // the port starts at index 6.
  if (!addr.empty() && addr.front() == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':') return hp;
    hp.host = std::string(addr.substr(1, end - 1));
    hp.port = std::string(addr.substr(end + 2));
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return hp;
    hp.host = std::string(addr.substr(0, colon));
    hp.port = std::string(addr.substr(colon + 1));
    // The last colon splits the text, so "::1:9009" would give host "::1"; a colon left in the
    // host means the port is ambiguous, and ok stays false.
    if (hp.host.find(':') != std::string::npos) return hp;  // a bare IPv6 address
  }
  hp.ok = !hp.port.empty();
  return hp;
}

int PollMillis(Clock::time_point deadline) {
  // The cast truncates, so less than a full millisecond left counts as 0 and poll only checks
  // without waiting.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 0x7fffffff ? 0x7fffffff : static_cast<int>(left.count());
}

// Connects one resolved address within the deadline: the socket, or -1 with
// errno's text in `why`.
int ConnectOne(const addrinfo& ai, Clock::time_point deadline, std::string& why) {
  // Non-blocking from the start, so connect returns at once and the wait can be bounded by poll.
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
  if (fd < 0) {
    why = std::strerror(errno);
    return -1;
  }
  int rc = ::connect(fd, ai.ai_addr, ai.ai_addrlen);
  if (rc != 0 && errno != EINPROGRESS) {
    why = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
      int n = ::poll(&p, 1, PollMillis(deadline));
      // A signal only interrupts the wait; the time-out is computed anew from the deadline, so
      // retries do not extend it.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        why = n == 0 ? "i/o timeout" : std::strerror(errno);
        ::close(fd);
        return -1;
      }
      break;
    }
    // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded or, say,
    // was refused.
    int soerr = 0;
    socklen_t len = sizeof(soerr);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) {
      why = std::strerror(soerr != 0 ? soerr : errno);
      ::close(fd);
      return -1;
    }
  }
  // Back to blocking writes, bounded by the write time-out.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

void SetWriteTimeout(int fd, rt::Duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  // Zero or less leaves the socket without a write time-out. Otherwise the value is split for
  // timeval: 1500 ms becomes 1 s and 500000 us. Once it runs out, send fails with EAGAIN, which
  // SendBuffered reports as "i/o timeout".
  if (us <= 0) return;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

void PutFloat(std::string& out, double v) {
  // Handled apart because to_chars would write "nan" and "inf", not the spellings wanted here.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "Infinity" : "-Infinity";
    return;
  }
  // The shortest form of a double takes at most 24 characters, so 64 are enough. The result has no
  // terminating zero, hence the append up to r.ptr.
  char tmp[64];
  auto r = std::to_chars(tmp, tmp + sizeof(tmp), v);
  out.append(tmp, r.ptr);
}

}  // namespace

LineSender::ConnectResult LineSender::Connect(std::string_view address, SenderOptions options) {
  HostPort hp = SplitHostPort(address);
  if (!hp.ok) {
    return {nullptr, rt::Errorf("dial tcp %s: missing port in address", std::string(address))};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // An empty host, as in ":9009", is passed as null, which without AI_PASSIVE resolves to the
  // loopback address.
  int gai =
      ::getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), hp.port.c_str(), &hints, &res);
  if (gai != 0) {
    return {nullptr, rt::Errorf("dial tcp %s: %s", std::string(address), ::gai_strerror(gai))};
  }
  // Set after resolving and shared by all addresses: a slow first address leaves less time for the
  // next. If all fail, `why` holds the reason of the last one tried.
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(options.connect_timeout);
  std::string why = "no address";
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ConnectOne(*ai, deadline, why);
  }
  ::freeaddrinfo(res);
  if (fd < 0) return {nullptr, rt::Errorf("dial tcp %s: %s", std::string(address), why)};
  SetWriteTimeout(fd, options.write_timeout);
  // From here the sender owns the socket and closes it in its destructor.
  return {std::unique_ptr<LineSender>(new LineSender(fd, std::string(address), options)), {}};
}

LineSender::LineSender(int fd, std::string address, SenderOptions options)
    : fd_(fd), address_(std::move(address)), options_(options) {
  // The extra room lets a row run past the threshold before the send without reallocating; longer
  // rows still grow the buffer.
  buf_.reserve(options_.buffer_size + 4096);
}

LineSender::~LineSender() { Close(); }

void LineSender::Close() {
  // Setting fd_ to -1 makes a second call harmless. unsent_ is deliberately not cleared here,
  // since SendError closes right after the rows were saved.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buf_.clear();
  row_start_ = 0;
  in_row_ = false;
  has_column_ = false;
  row_fault_ = nullptr;
}

void LineSender::Fail(const char* what) {
  // Only the pointer is stored, so `what` must outlive the row; the callers pass string literals.
  if (row_fault_ == nullptr) row_fault_ = what;
}

bool LineSender::PutName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    switch (c) {
      case ' ':
      case ',':
      case '=':
      case '\\':
      case '\r':
      case '\n':
        buf_ += '\\';
        break;
      default:
        break;
    }
    buf_ += c;
  }
  return true;
}

LineSender& LineSender::Table(std::string_view name) {
  if (in_row_) {
    // The text of the first Table call stays in buf_, but the fault makes AtNow drop the whole
    // row.
    Fail("table already given for this row");
    return *this;
  }
  in_row_ = true;
  if (!PutName(name)) Fail("table name is empty");
  return *this;
}

LineSender& LineSender::StringColumn(std::string_view name, std::string_view value) {
  if (!in_row_) {
    Fail("column given before the table");
    return *this;
  }
  // A blank ends the table name before the first column; a comma separates the later ones.
  buf_ += has_column_ ? ',' : ' ';
  has_column_ = true;
  if (!PutName(name)) Fail("column name is empty");
  buf_ += "=\"";
  for (char c : value) {
    if (c == '"' || c == '\\' || c == '\r' || c == '\n') buf_ += '\\';
    buf_ += c;
  }
  buf_ += '"';
  return *this;
}

LineSender& LineSender::Float64Column(std::string_view name, double value) {
  if (!in_row_) {
    Fail("column given before the table");
    return *this;
  }
  buf_ += has_column_ ? ',' : ' ';
  has_column_ = true;
  if (!PutName(name)) Fail("column name is empty");
  buf_ += '=';
  PutFloat(buf_, value);
  return *this;
}

rt::Error LineSender::AtNow() {
  // The fault is taken before the row state is reset, and the reset happens on every path, so a
  // bad row cannot affect the next one.
  const char* fault = row_fault_;
  if (fault == nullptr && !in_row_) fault = "no table given for this row";
  if (fault == nullptr && !has_column_) fault = "row has no columns";
  in_row_ = false;
  has_column_ = false;
  row_fault_ = nullptr;
  if (Closed()) {
    // The row methods do not check for a closed sender, so text appended since Close is discarded
    // here.
    buf_.clear();
    return rt::Error::New("sender is closed");
  }
  if (fault != nullptr) {
    // Cuts off just the faulty row; finished rows before it stay buffered.
    buf_.resize(row_start_);
    return rt::Error::New(fault);
  }
  buf_ += '\n';
  row_start_ = buf_.size();
  if (row_start_ > options_.buffer_size) return SendBuffered();
  return {};
}

rt::Error LineSender::Flush() {
  if (Closed()) return rt::Error::New("sender is closed");
  // Flushing in the middle of a row is allowed: only finished rows go out and the started one
  // stays.
  if (row_start_ > 0) return SendBuffered();
  if (PeerGone()) return SendError("connection closed by peer");
  return {};
}

std::string LineSender::TakeUnsent() { return std::exchange(unsent_, std::string()); }

void LineSender::PutUnsent(std::string rows) {
  if (Closed() || rows.empty()) return;
  // Both the finished rows and a started row shift by the inserted length, so the boundary moves
  // with them. No send is triggered here, even past the buffer size.
  row_start_ += rows.size();
  buf_.insert(0, rows);
}

bool LineSender::PeerGone() const {
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  // A zero time-out makes this a mere look. With fd_ at -1 poll ignores the entry and returns 0,
  // so a closed sender answers false.
  int n = ::poll(&p, 1, 0);
  if (n <= 0) return false;
  if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
  // Readable: the server never writes on this connection, so anything read
  // is the end of the stream or an error.
  char c;
  ssize_t r = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

rt::Error LineSender::SendError(const std::string& why) {
  // Callers must copy the rows they want kept into unsent_ first, because Close clears buf_.
  rt::Error err = rt::Errorf("write tcp %s: %s", address_, why);
  Close();
  return err;
}

rt::Error LineSender::SendBuffered() {
  // A socket whose peer has gone still takes the first write: the bytes
  // would be lost without an error. Found before any byte is written, the
  // rows are kept for another connection.
  if (PeerGone()) {
    unsent_ = buf_.substr(0, row_start_);
    return SendError("connection closed by peer");
  }
  size_t off = 0;
  while (off < row_start_) {
    // send may take only part of the bytes, so off advances until row_start_ is reached.
    // MSG_NOSIGNAL turns a broken pipe into EPIPE instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd_, buf_.data() + off, row_start_ - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved at once, because the copy below may change errno.
      const int e = errno;
      // After a partial write the rows are not kept, as sending them again could duplicate those
      // already delivered.
      if (off == 0) unsent_ = buf_.substr(0, row_start_);  // none of it was taken
      if (e == EAGAIN || e == EWOULDBLOCK) return SendError("i/o timeout");
      return SendError(std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  // An unfinished row moves to the front, where row_start_ = 0 now points.
  buf_.erase(0, row_start_);
  row_start_ = 0;
  return {};
}

}  // namespace ilp
