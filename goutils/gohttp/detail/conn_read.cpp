// Conn: reading a request, its header and the body read ahead, on the
// connection's loop thread.
#include <algorithm>
#include <boost/asio/write.hpp>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "goutils/gohttp/detail/conn.h"
#include "goutils/gohttp/detail/response.h"
#include "goutils/gohttp/header.h"
#include "goutils/gohttp/request.h"
#include "rt/fmt.h"

namespace gohttp::detail {

namespace {

// The smallest room a body read ahead gets: a trickling body does not grow
// its buffer a few bytes at a time.
constexpr size_t kMinAheadRoom = 1024;
// The largest socket read of a body read ahead.
constexpr size_t kMaxAheadChunk = 64 << 10;

// The number of transfer codings a Transfer-Encoding field lists (empty
// list elements do not count).
size_t CountCodings(std::string_view list) {
  size_t n = 0;
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (list.substr(0, comma).find_first_not_of(" \t") != std::string_view::npos) ++n;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return n;
}

}  // namespace

void Conn::ReadNext() {
  if (closed_) return;
  if (core_->Draining()) {
    Close();
    return;
  }
  StartRead();
}

void Conn::StartRead() {
  parser_.emplace();
  parser_->header_limit(
      static_cast<uint32_t>(std::min<int64_t>(core_->settings().max_header_bytes, UINT32_MAX)));
  parser_->body_limit(boost::none);
  headerTaken_ = 0;
  lineTaken_ = false;
  lineStart_ = scan_ = 0;
  state_ = State::kIdle;
  replyStarted_ = false;
  expectContinue_ = false;
  continueSent_ = false;
  if (buf_.size() > 0) {
    ReadHeader();
    return;
  }
  // A large header of an earlier request leaves no large buffer behind on
  // an idle connection.
  if (buf_.capacity() > 2 * kReadChunk) buf_.shrink_to_fit();
  rt::Duration idle = core_->settings().idle_timeout;
  if (idle.count() <= 0) idle = core_->settings().read_timeout;
  Arm(In(idle));
  auto self = shared_from_this();
  sock_.async_read_some(buf_.prepare(kReadChunk),
                        [self](const boost::system::error_code& ec, size_t n) {
                          self->Disarm();
                          if (self->closed_) return;
                          if (ec) {
                            self->Close();
                            return;
                          }
                          self->buf_.commit(n);
                          self->ReadHeader();
                        });
}

void Conn::ReadHeader() {
  state_ = State::kHeader;
  readDeadline_ = In(core_->settings().read_timeout);
  ContinueHeader();
}

void Conn::ContinueHeader() {
  switch (ParseHeader()) {
    case HeaderStep::kDone:
      Dispatch();
      return;
    case HeaderStep::kBad:
      WriteErrorAndClose("400 Bad Request");
      return;
    case HeaderStep::kTooLarge:
      WriteErrorAndClose("431 Request Header Fields Too Large");
      return;
    case HeaderStep::kMore:
      break;
  }
  // Read no further than one byte past the limit, into a buffer that grows
  // no larger than that.
  size_t limit = static_cast<size_t>(core_->settings().max_header_bytes);
  size_t held = headerTaken_ + buf_.size();
  size_t n = std::min(kReadChunk, limit + 1 - held);
  if (buf_.capacity() - buf_.size() < n) {
    buf_.reserve(
        std::min(std::max(2 * buf_.capacity(), buf_.size() + n), limit + 1 - headerTaken_));
  }
  Arm(readDeadline_);
  auto self = shared_from_this();
  sock_.async_read_some(buf_.prepare(n), [self](const boost::system::error_code& ec, size_t got) {
    self->Disarm();
    if (self->closed_) return;
    if (ec) {
      self->Close();  // time-out, end of stream or a broken connection
      return;
    }
    self->buf_.commit(got);
    self->ContinueHeader();
  });
}

Conn::HeaderStep Conn::ParseHeader() {
  const size_t limit = static_cast<size_t>(core_->settings().max_header_bytes);
  for (;;) {
    auto data = buf_.data();
    const char* p = static_cast<const char*>(data.data());
    size_t n = data.size();
    const void* nl = scan_ < n ? std::memchr(p + scan_, '\n', n - scan_) : nullptr;
    if (nl == nullptr) {
      scan_ = n;
      // No end within the limit: the header cannot fit any more.
      return headerTaken_ + n > limit ? HeaderStep::kTooLarge : HeaderStep::kMore;
    }
    size_t eol = static_cast<size_t>(static_cast<const char*>(nl) - p) + 1;
    if (headerTaken_ + eol > limit) return HeaderStep::kTooLarge;
    size_t line = eol - lineStart_;
    bool empty = line == 1 || (line == 2 && p[lineStart_] == '\r');
    if (lineTaken_ && !empty) {
      lineStart_ = scan_ = eol;
      continue;
    }
    // The request line alone (so that garbage is refused at once), or the
    // fields up to the empty line that ends them: the parser stores fields
    // only once the whole header has come.
    boost::system::error_code ec;
    size_t used;
    try {
      used = parser_->put(asio::buffer(p, eol), ec);
    } catch (const std::length_error&) {
      return HeaderStep::kTooLarge;  // a field longer than the parser can hold
    }
    if (ec == http::error::header_limit) return HeaderStep::kTooLarge;
    if (used != eol || (ec && ec != http::error::need_more)) return HeaderStep::kBad;
    buf_.consume(eol);
    headerTaken_ += eol;
    lineStart_ = scan_ = 0;
    if (lineTaken_) return parser_->is_header_done() ? HeaderStep::kDone : HeaderStep::kBad;
    lineTaken_ = true;
  }
}

void Conn::Dispatch() {
  auto& msg = parser_->get();
  unsigned version = msg.version();
  if (version / 10 != 1) {
    WriteErrorAndClose("505 HTTP Version Not Supported: unsupported protocol version");
    return;
  }
  auto req = std::make_unique<Request>();
  req->Method = std::string(msg.method_string());
  req->RequestURI = std::string(msg.target());
  auto [url, url_err] = ParseRequestURI(req->RequestURI);
  if (url_err) {
    WriteErrorAndClose("400 Bad Request");
    return;
  }
  req->Url = std::move(url);
  req->ProtoMajor = 1;
  req->ProtoMinor = static_cast<int>(version % 10);
  req->Proto = req->ProtoMinor == 1 ? "HTTP/1.1" : rt::Sprintf("HTTP/1.%d", req->ProtoMinor);
  int hosts = 0;
  bool transfer_encoding = false;
  size_t codings = 0;  // over every Transfer-Encoding field
  for (const auto& f : msg) {
    std::string name = CanonicalHeaderKey(f.name_string());
    if (name == "Host") {
      ++hosts;
      req->Host = std::string(f.value());
      continue;
    }
    if (name == "Transfer-Encoding") {
      transfer_encoding = true;
      codings += CountCodings(f.value());
    }
    req->Header.RawMap()[name].emplace_back(f.value());
  }
  msg.clear();  // the request holds the fields now
  if (hosts > 1) {
    WriteErrorAndClose("400 Bad Request: too many Host headers");
    return;
  }
  if (hosts == 0 && req->ProtoAtLeast(1, 1) && req->Method != "CONNECT") {
    WriteErrorAndClose("400 Bad Request: missing required Host header");
    return;
  }
  if (transfer_encoding && version == 10) {
    // HTTP/1.0 has no transfer codings: such a request's framing cannot be
    // trusted (a hop before may have framed it otherwise), so neither its
    // body nor what follows it is read.
    WriteErrorAndClose("400 Bad Request: transfer encoding in an HTTP/1.0 request");
    return;
  }
  if (transfer_encoding && !parser_->chunked()) {
    // A transfer coding that does not end in "chunked" leaves the body's
    // length unknown: what follows cannot be read as the next request.
    WriteErrorAndClose("400 Bad Request: unsupported transfer encoding");
    return;
  }
  if (transfer_encoding && codings > 1) {
    // Only "chunked" is decoded: a handler must not take a body still in
    // another coding for plain bytes.
    WriteErrorAndClose("501 Not Implemented: unsupported transfer encoding");
    return;
  }
  if (!req->Url.Host.empty()) req->Host = req->Url.Host;
  req->RemoteAddr = remote_;
  bool body_done = parser_->is_done();
  std::optional<uint64_t> length;
  if (parser_->chunked()) {
    req->ContentLength = -1;
    req->TransferEncoding = {"chunked"};
  } else if (auto len = parser_->content_length()) {
    length = *len;
    req->ContentLength = static_cast<int64_t>(*len);
  } else {
    req->ContentLength = 0;
  }
  req->Close = !parser_->keep_alive();
  std::string expect = req->Header.Get("Expect");
  if (!expect.empty()) {
    if (!req->ProtoAtLeast(1, 1) || !EqualFoldASCII(expect, "100-continue")) {
      WriteErrorAndClose("417 Expectation Failed");
      return;
    }
    expectContinue_ = !body_done;
  }
  pending_ = std::move(req);
  if (body_done) {
    HandOver(false, nullptr);
  } else if (length && *length > core_->settings().read_ahead_bytes) {
    // Larger than what is read ahead: the handler reads it, and a client
    // that waits for "100 Continue" gets it only when the handler asks.
    HandOver(true, nullptr);
  } else if (expectContinue_) {
    // A body that may fit is read ahead as any other: the client is told
    // to send it now, whatever the handler will make of it.
    SendContinueThenReadAhead();
  } else {
    state_ = State::kBody;
    ReadAhead();
  }
}

void Conn::SendContinueThenReadAhead() {
  continueSent_ = true;
  state_ = State::kBody;
  Arm(In(core_->settings().write_timeout));
  auto self = shared_from_this();
  asio::async_write(sock_, asio::buffer(kContinue.data(), kContinue.size()),
                    [self](const boost::system::error_code& ec, size_t) {
                      self->Disarm();
                      if (self->closed_) return;
                      if (ec) {
                        self->Close();
                        return;
                      }
                      self->ReadAhead();
                    });
}

void Conn::ReadAhead() {
  const size_t bound = core_->settings().read_ahead_bytes;
  auto& body = parser_->get().body();
  for (;;) {
    if (parser_->is_done()) {
      HandOver(false, std::make_shared<AheadBody>(TakeAhead(), nullptr));
      return;
    }
    size_t held = ahead_.size();
    if (held >= bound) break;  // longer than the bound: the rest is streamed
    bool more = buf_.size() == 0;
    if (!more) {
      // Room for the body bytes that can be in the buffer, growing the held
      // bytes geometrically up to the bound (and the declared length).
      size_t need = held + std::min(bound - held, buf_.size());
      size_t want = std::min(bound, std::max({need, 2 * ahead_.Capacity(), kMinAheadRoom}));
      if (auto len = parser_->content_length()) {
        need = static_cast<size_t>(std::min<uint64_t>(need, *len));
        want = static_cast<size_t>(std::min<uint64_t>(want, *len));
      }
      if (!ahead_.Grow(need, want)) break;  // the budget is spent: stream the rest
      body.data = ahead_.Room();
      body.size = ahead_.RoomSize();
      boost::system::error_code ec;
      size_t used = parser_->put(buf_.data(), ec);
      ahead_.Commit(ahead_.RoomSize() - body.size);
      body.data = nullptr;
      body.size = 0;
      buf_.consume(used);
      if (ec && ec != http::error::need_more && ec != http::error::need_buffer) {
        WriteErrorAndClose("400 Bad Request");  // a malformed chunked body
        return;
      }
      // A chunk header or the trailer is not whole yet.
      more = ec == http::error::need_more && used == 0;
    }
    if (more) {
      if (buf_.size() >= static_cast<size_t>(core_->settings().max_header_bytes)) {
        WriteErrorAndClose("400 Bad Request");  // a chunk line or trailer without end
        return;
      }
      // Small reads while little has come (a trickling body holds a small
      // buffer), larger ones once the body flows.
      size_t chunk = std::clamp(ahead_.size(), kReadChunk, kMaxAheadChunk);
      chunk = std::min(chunk, buf_.max_size() - buf_.size());
      Arm(readDeadline_);
      auto self = shared_from_this();
      sock_.async_read_some(buf_.prepare(chunk),
                            [self](const boost::system::error_code& ec, size_t n) {
                              self->Disarm();
                              if (self->closed_) return;
                              if (ec) {
                                self->Close();  // time-out, or the client left within its body
                                return;
                              }
                              self->buf_.commit(n);
                              self->ReadAhead();
                            });
      return;
    }
  }
  HandOver(true, std::make_shared<AheadBody>(TakeAhead(), shared_from_this()));
}

AheadBuffer Conn::TakeAhead() {
  return std::exchange(ahead_, AheadBuffer(core_->settings().read_ahead_budget));
}

void Conn::HandOver(bool stream, std::shared_ptr<Body> body) {
  // Hand-over to the worker: the worker-side state is set here, before the
  // post, and owned by the worker from then on.
  w_ = WorkerSide{};
  w_.body_done = parser_->is_done();
  w_.expect_continue = expectContinue_ && !continueSent_;
  state_ = State::kHandler;
  if (body == nullptr) body = std::make_shared<ConnBody>(shared_from_this());
  auto ex =
      std::make_shared<Exchange>(shared_from_this(), std::move(pending_), core_, std::move(body));
  const auto& pool = stream ? core_->settings().stream_workers : core_->settings().workers;
  if (!loop_.ioc.get_executor().running_in_this_thread()) {
    // A worker that wrote its reply at once reads the next request itself
    // when it is already buffered (pipelined).
    if (!pool->Post([ex] { ex->Run(); })) WriteErrorAndClose("503 Service Unavailable");
    return;
  }
  // The requests of one turn of the loop (its sockets found readable
  // together) go to the pool as one batch: one lock and at most one
  // wake-up for them all.
  if (loop_.handedOver.empty()) {
    asio::post(loop_.ioc, [loop = &loop_] { PostHandedOver(*loop); });
  }
  loop_.handedOver.push_back({pool.get(), shared_from_this(), [ex] { ex->Run(); }});
}

void Conn::PostHandedOver(IoLoop& loop) {
  std::vector<IoLoop::HandedOver> batch;
  batch.swap(loop.handedOver);
  std::vector<std::function<void()>> tasks;
  tasks.reserve(batch.size());
  for (size_t i = 0; i < batch.size();) {
    size_t end = i;
    tasks.clear();
    while (end < batch.size() && batch[end].pool == batch[i].pool) {
      tasks.push_back(std::move(batch[end].task));
      ++end;
    }
    size_t queued = batch[i].pool->PostBatch(tasks);
    for (size_t k = i + queued; k < end; ++k) {
      tasks[k - i] = nullptr;  // the refused request goes before its answer
      batch[k].conn->WriteErrorAndClose("503 Service Unavailable");
    }
    i = end;
  }
}

}  // namespace gohttp::detail
