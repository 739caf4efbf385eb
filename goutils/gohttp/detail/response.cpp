#include "goutils/gohttp/detail/response.h"

#include <ctime>
#include <utility>

#include "goutils/gohttp/sniff.h"
#include "goutils/gohttp/status.h"
#include "goutils/utils/panic_handler.h"
#include "rt/fault.h"
#include "rt/fmt.h"
#include "rt/num.h"

namespace gohttp::detail {

namespace {

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7F || c == ':') return false;
  }
  return true;
}

// A header value with CR and LF replaced by blanks, so that no value can end
// the header block.
void AppendValue(std::string& out, std::string_view v) {
  for (char c : v) out += (c == '\r' || c == '\n') ? ' ' : c;
}

// The Date header text of this second ("Mon, 02 Jan 2006 15:04:05 GMT"),
// made once per second and thread.
const std::string& DateText() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached_sec = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_sec) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    cached = rt::Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                         kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_sec = now;
  }
  return cached;
}

constexpr char kHex[] = "0123456789abcdef";

void AppendChunkHeader(std::string& out, size_t n) {
  char tmp[20];
  int i = 20;
  do {
    tmp[--i] = kHex[n & 15];
    n >>= 4;
  } while (n != 0);
  out.append(tmp + i, 20 - i);
  out += "\r\n";
}

}  // namespace

ResponseImpl::ResponseImpl(Conn& conn, Request& req, const ServerCore& core)
    : conn_(conn), req_(req), core_(core), isHead_(req.Method == "HEAD") {}

void ResponseImpl::WriteHeader(int status) {
  if (hijacked_ || wroteHeader_) return;
  if (status < 100 || status > 999) rt::Panic(rt::Sprintf("invalid WriteHeader code %v", status));
  wroteHeader_ = true;
  status_ = status;
  if (const auto* cl = header_.Values("Content-Length"); cl != nullptr && !cl->empty()) {
    auto v = rt::ParseInt(cl->front(), 10, 64);
    if (!v.err && v.value >= 0) {
      declaredLen_ = v.value;
    } else {
      header_.Del("Content-Length");
    }
  }
}

WriteResult ResponseImpl::Write(std::string_view data) {
  if (hijacked_) return {0, ErrHijacked()};
  if (!wroteHeader_) WriteHeader(StatusOK);
  if (data.empty()) return {0, {}};
  if (!BodyAllowedForStatus(status_)) return {0, ErrBodyNotAllowed()};
  if (declaredLen_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declaredLen_) {
    return {0, ErrContentLength()};
  }
  written_ += static_cast<int64_t>(data.size());
  if (!committed_) {
    pending_.append(data);
    if (pending_.size() <= kBufferBeforeChunking) return {static_cast<int64_t>(data.size()), {}};
    Commit(false);
  } else {
    Frame(data);
  }
  if (wbuf_.size() >= kBufferBeforeChunking) {
    if (rt::Error err = SendFramed()) return {0, err};
  }
  return {static_cast<int64_t>(data.size()), {}};
}

rt::Error ResponseImpl::Flush() {
  if (hijacked_) return ErrHijacked();
  if (!wroteHeader_) WriteHeader(StatusOK);
  if (!committed_) Commit(false);
  return SendFramed();
}

HijackResult ResponseImpl::Hijack() {
  if (hijacked_) return {{}, ErrHijacked()};
  if (committed_) return {{}, rt::Error::New("http: Hijack after the reply was sent")};
  HijackResult r = conn_.Hijack();
  if (!r.err) hijacked_ = true;
  return r;
}

void ResponseImpl::Frame(std::string_view data) {
  if (isHead_ || data.empty()) return;
  if (chunked_) {
    AppendChunkHeader(wbuf_, data.size());
    wbuf_.append(data);
    wbuf_ += "\r\n";
  } else {
    wbuf_.append(data);
  }
}

rt::Error ResponseImpl::SendFramed() {
  if (sendErr_) return sendErr_;
  if (wbuf_.empty()) return {};
  std::string out;
  out.swap(wbuf_);
  sendErr_ = conn_.Send(std::move(out));
  return sendErr_;
}

void ResponseImpl::SettleRequestBody() {
  if (closeAfter_ || req_.ContentLength == 0 || conn_.BodyDone()) return;
  if (conn_.ContinuePending()) {
    // The client waits for our go-ahead before it sends the body; it was
    // never given, so the next bytes on the wire are unknown.
    closeAfter_ = true;
    conn_.CloseBody();
    return;
  }
  char scratch[16 * 1024];
  int64_t total = 0;
  for (;;) {
    ReadResult r = conn_.ReadBody(scratch, sizeof(scratch));
    total += static_cast<int64_t>(r.n);
    if (r.err == ErrEOF()) return;
    if (r.err || total > kMaxPostHandlerReadBytes) break;
  }
  closeAfter_ = true;
  conn_.CloseBody();
}

void ResponseImpl::Commit(bool handler_done) {
  committed_ = true;
  int code = status_;
  bool allowed = BodyAllowedForStatus(code);
  bool is11 = req_.ProtoAtLeast(1, 1);

  if (req_.Close || !core_.KeepAlives() || core_.Draining() ||
      HeaderValuesContainsToken(header_, "Connection", "close")) {
    closeAfter_ = true;
  }
  SettleRequestBody();

  bool has_te = header_.Has("Transfer-Encoding");
  if (has_te) {
    // Only chunking is ours to do; any other coding the handler named is
    // dropped and the reply framed as below.
    if (EqualFoldASCII(header_.Get("Transfer-Encoding"), "chunked") && is11) {
      chunked_ = true;
      header_.Del("Content-Length");
      declaredLen_ = -1;
    }
    header_.Del("Transfer-Encoding");
  }
  bool has_cl = declaredLen_ >= 0;
  if (handler_done && !chunked_ && allowed && !has_cl && (!isHead_ || !pending_.empty())) {
    header_.Set("Content-Length", rt::Itoa(static_cast<int64_t>(pending_.size())));
    has_cl = true;
  }

  if (allowed) {
    if (!header_.Has("Content-Type") && !pending_.empty()) {
      header_.Set("Content-Type", DetectContentType(pending_));
    }
  } else {
    if (code == StatusNotModified) header_.Del("Content-Type");
    header_.Del("Content-Length");
    chunked_ = false;
    has_cl = true;  // no body to frame
  }

  if (!has_cl && !chunked_ && !isHead_) {
    if (is11) {
      chunked_ = true;
    } else {
      closeAfter_ = true;  // the end of the body is the end of the connection
    }
  }
  if (chunked_) header_.Set("Transfer-Encoding", "chunked");

  if (!is11 && !closeAfter_) {
    if (HeaderValuesContainsToken(req_.Header, "Connection", "keep-alive")) {
      header_.Set("Connection", "keep-alive");
    } else {
      closeAfter_ = true;
    }
  }
  if (closeAfter_ && is11) {
    header_.Set("Connection", "close");
  } else if (closeAfter_) {
    header_.Del("Connection");
  }
  if (!header_.Has("Date")) header_.Set("Date", DateText());

  std::string& out = wbuf_;
  out.reserve(out.size() + 256 + pending_.size());
  out += is11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += rt::Itoa(code);
  out += ' ';
  const char* text = StatusText(code);
  out += *text ? std::string(text) : rt::Sprintf("status code %d", code);
  out += "\r\n";
  for (const auto& [name, values] : header_) {
    if (!ValidFieldName(name)) continue;
    for (const std::string& v : values) {
      out += name;
      out += ": ";
      AppendValue(out, v);
      out += "\r\n";
    }
  }
  out += "\r\n";
  std::string held;
  held.swap(pending_);
  if (allowed) Frame(held);
}

void ResponseImpl::FinishRequest() {
  if (hijacked_) return;
  if (!wroteHeader_) WriteHeader(StatusOK);
  if (!committed_) Commit(true);
  if (chunked_ && !isHead_) wbuf_ += "0\r\n\r\n";
  if (declaredLen_ >= 0 && !isHead_ && BodyAllowedForStatus(status_) && written_ != declaredLen_) {
    closeAfter_ = true;  // the declared length was not written: the framing is broken
  }
  if (sendErr_) closeAfter_ = true;
  std::string tail;
  tail.swap(wbuf_);
  conn_.Finish(std::move(tail), closeAfter_);
}

Exchange::Exchange(std::shared_ptr<Conn> conn, std::unique_ptr<Request> req,
                   std::shared_ptr<const ServerCore> core, std::shared_ptr<Body> body)
    : conn_(std::move(conn)),
      req_(std::move(req)),
      core_(std::move(core)),
      body_(std::move(body)) {}

void Exchange::Run() {
  req_->SetBody(std::move(body_));
  ResponseImpl w(*conn_, *req_, *core_);
  const HandlerPtr& handler = core_->settings().handler;
  utils::PanicHandlerWithDebugString(req_->RequestURI, [&] { handler->ServeHTTP(w, *req_); });
  utils::PanicHandler([&] { w.FinishRequest(); });
}

}  // namespace gohttp::detail
