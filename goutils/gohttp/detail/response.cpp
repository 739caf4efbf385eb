/*
 * Turns what a handler writes into an HTTP/1 reply and hands it to the connection. Written bytes
 * wait in pending_ until Commit settles the framing and builds the header; from then on they are
 * framed into wbuf_ and sent in batches. Commit runs at most once, from Flush or else from
 * FinishRequest, and not at all after a hijack. Exchange shares ownership of the connection and
 * core and owns the request, which ResponseImpl merely refers to, and it runs the handler and then
 * FinishRequest.
 */
#include "goutils/gohttp/detail/response.h"

#include <algorithm>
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
  // The reference returned is to this thread's own string, which the thread's first call in a
  // later second overwrites.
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
  // Digits are filled in from the right, at most 16 for a 64-bit size: 300 yields c, 2 and 1,
  // hence "12c".
  do {
    tmp[--i] = kHex[n & 15];
    n >>= 4;
  } while (n != 0);
  out.append(tmp + i, 20 - i);
  out += "\r\n";
}

}  // namespace

ResponseImpl::ResponseImpl(Conn& conn, Request& req, const ServerCore& core)
    : conn_(conn),
      req_(req),
      core_(core),
      isHead_(req.Method == "HEAD"),
      pending_(core.settings().reply_budget),
      wbuf_(core.settings().reply_budget) {}

void ResponseImpl::WriteHeader(int status) {
  if (hijacked_ || wroteHeader_) return;
  if (status < 100 || status > 999) rt::Panic(rt::Sprintf("invalid WriteHeader code %v", status));
  wroteHeader_ = true;
  status_ = status;
  // The length is read from the first value when the status is set, and later writes are checked
  // against it. One that does not parse or is negative is dropped, which leaves Commit to choose
  // the framing.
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
  if (source_ != nullptr) return {0, ErrBodySent()};
  if (refused_) return {0, ErrReplyMemoryFull()};
  const auto n = static_cast<int64_t>(data.size());
  // Too much is refused whole: with 10 declared and 8 written, a write of 3 takes nothing. The
  // bytes of a HEAD reply count here too, though they are never sent.
  if (declaredLen_ >= 0 && written_ + n > declaredLen_) return {0, ErrContentLength()};
  if (!committed_) {
    if (!pending_.Append(data)) {
      // Nothing was sent yet: the reply becomes the 503 of a spent budget.
      refused_ = true;
      pending_.Clear();
      return {0, ErrReplyMemoryFull()};
    }
    written_ += n;
    return {n, {}};
  }
  written_ += n;
  Frame(data);
  if (wbuf_.size() >= kBufferBeforeChunking) {
    if (rt::Error err = SendFramed()) return {0, err};
  }
  return {n, {}};
}

rt::Error ResponseImpl::SendBody(std::shared_ptr<BodySource> body, int64_t length) {
  if (hijacked_) return ErrHijacked();
  if (!wroteHeader_) WriteHeader(StatusOK);
  if (body == nullptr || length <= 0) return {};
  if (!BodyAllowedForStatus(status_)) return ErrBodyNotAllowed();
  if (source_ != nullptr) return ErrBodySent();
  if (refused_) return ErrReplyMemoryFull();
  if (declaredLen_ >= 0 && written_ + length > declaredLen_) return ErrContentLength();
  // Under chunking each piece needs its size line, so the source is copied through Write, which
  // also adds to written_. Otherwise the source is kept for FinishRequest, and once set it ends
  // the body: later writes get ErrBodySent.
  if (committed_ && chunked_) return CopySource(*body, length);
  written_ += length;
  source_ = std::move(body);
  sourceLen_ = length;
  return {};
}

rt::Error ResponseImpl::CopySource(BodySource& body, int64_t length) {
  std::string buf(kBufferBeforeChunking, '\0');
  for (int64_t off = 0; off < length;) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length - off, kBufferBeforeChunking));
    ReadResult rr = body.ReadAt(off, buf.data(), want);
    // A read may be short, and `off` advances by what came; one that yields nothing before
    // `length` is reached is an error even if the source names none.
    if (rr.n == 0) return rr.err ? rr.err : ErrUnexpectedEOF();
    if (WriteResult wr = Write(std::string_view(buf.data(), rr.n)); wr.err) return wr.err;
    off += static_cast<int64_t>(rr.n);
  }
  return {};
}

rt::Error ResponseImpl::Flush() {
  if (hijacked_) return ErrHijacked();
  if (refused_) return ErrReplyMemoryFull();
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
  // An empty chunk must not be framed: its size line of 0 would end the body for the client.
  if (isHead_ || data.empty()) return;
  // What is framed goes out before the handler writes more: it is charged
  // whatever the budget holds.
  if (chunked_) {
    std::string size;
    AppendChunkHeader(size, data.size());
    wbuf_.Append(size, true);
    wbuf_.Append(data, true);
    wbuf_.Append("\r\n", true);
  } else {
    wbuf_.Append(data, true);
  }
}

rt::Error ResponseImpl::SendFramed() {
  if (sendErr_) return sendErr_;
  if (wbuf_.empty()) return {};
  // The bytes take their charge along, and a fresh buffer on the same budget replaces them, since
  // a moved-from one has no budget. The first error sticks: later calls return it without sending.
  sendErr_ = conn_.Send(std::exchange(wbuf_, OutBytes(core_.settings().reply_budget)));
  return sendErr_;
}

// On a connection that stays open, leftover body bytes would stand in front of the next request,
// so they are read away up to a bound, or else the connection is marked for closing. As part of
// Commit this also runs on an early Flush, and then uses up what the handler has not yet read from
// the connection.
void ResponseImpl::SettleRequestBody() {
  if (closeAfter_ || req_.ContentLength == 0 || conn_.BodyDone()) return;
  if (conn_.ContinuePending() || conn_.BodyLeft() > kMaxPostHandlerReadBytes) {
    // The client waits for our go-ahead before it sends the body, which was
    // never given, so the next bytes on the wire are unknown; or more is
    // declared than is worth reading away (the reply does not wait for it).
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
  // Has to precede the header work below, because it may set closeAfter_, which decides the
  // Connection header.
  SettleRequestBody();

  bool has_te = header_.Has("Transfer-Encoding");
  if (has_te) {
    // Only chunking is ours to do; any other coding the handler named is
    // dropped and the reply framed as below. A body read from a source has
    // its length known and goes unchunked.
    if (EqualFoldASCII(header_.Get("Transfer-Encoding"), "chunked") && is11 && source_ == nullptr) {
      chunked_ = true;
      header_.Del("Content-Length");
      declaredLen_ = -1;
    }
    header_.Del("Transfer-Encoding");
  }
  bool has_cl = declaredLen_ >= 0;
  // The whole body is known once the handler has returned or has handed a
  // source over (nothing can follow it).
  const bool body_known = handler_done || source_ != nullptr;
  const int64_t body_len = static_cast<int64_t>(pending_.size()) + sourceLen_;
  // A HEAD reply for which nothing was written gets no length, since the handler may simply have
  // skipped the body and a 0 would misstate it; one with 120 bytes written announces 120.
  if (body_known && !chunked_ && allowed && !has_cl && (!isHead_ || body_len > 0)) {
    header_.Set("Content-Length", rt::Itoa(body_len));
    has_cl = true;
  }

  if (allowed) {
    if (!header_.Has("Content-Type") && body_len > 0) {
      std::string first = pending_.Prefix(kSniffLen);
      // Bytes already written decide the type, however few; the source is read only when there are
      // none.
      if (first.empty() && source_ != nullptr) {
        first.resize(static_cast<size_t>(std::min<int64_t>(sourceLen_, kSniffLen)));
        size_t got = 0;
        while (got < first.size()) {
          ReadResult rr =
              source_->ReadAt(static_cast<int64_t>(got), first.data() + got, first.size() - got);
          if (rr.n == 0) break;
          got += rr.n;
        }
        first.resize(got);
      }
      header_.Set("Content-Type", DetectContentType(first));
    }
  } else {
    if (code == StatusNotModified) header_.Del("Content-Type");
    // declaredLen_ keeps its value here, which is why FinishRequest also tests `allowed` before it
    // compares lengths.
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

  // Stands after the framing choice, which may have set closeAfter_. An HTTP/1.0 connection stays
  // open only if the client asked for that and nothing above decided to close.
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

  std::string out;
  out.reserve(256);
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
  // The body held so far follows the header, as one chunk when chunked.
  if (allowed && !isHead_ && !pending_.empty()) {
    if (chunked_) {
      // The size is taken before the closing CRLF joins pending_, or the chunk would claim two
      // bytes too many. For "hello", `out` ends in "5\r\n" and pending_ becomes "hello\r\n"; the
      // body blocks are then moved, not copied, and the header goes in front.
      AppendChunkHeader(out, pending_.size());
      pending_.Append("\r\n", true);
    }
    wbuf_ = std::exchange(pending_, OutBytes(core_.settings().reply_budget));
  } else {
    pending_.Clear();
  }
  wbuf_.Prepend(out);
}

void ResponseImpl::AnswerMemoryFull() {
  // The handler's headers described the discarded body, so they all go. With declaredLen_ at -1
  // Commit derives the length from the new text, which is charged by force because the budget has
  // just refused bytes.
  header_ = gohttp::Header();
  header_.Set("Content-Type", "text/plain; charset=utf-8");
  header_.Set("X-Content-Type-Options", "nosniff");
  status_ = StatusServiceUnavailable;
  declaredLen_ = -1;
  source_.reset();
  sourceLen_ = 0;
  std::string body(kReplyMemoryFullText);
  body += '\n';
  pending_.Clear();
  pending_.Append(body, true);
  written_ = static_cast<int64_t>(body.size());
}

void ResponseImpl::FinishRequest() {
  if (hijacked_) return;
  if (!wroteHeader_) WriteHeader(StatusOK);
  if (refused_ && !committed_) AnswerMemoryFull();
  if (!committed_) Commit(true);
  const bool allowed = BodyAllowedForStatus(status_);
  if (chunked_ && !isHead_) wbuf_.Append("0\r\n\r\n", true);
  // Writes beyond the declared length were refused, so a mismatch means too few bytes: with 10
  // declared and 7 written the client would take the start of the next reply as the missing 3.
  if (declaredLen_ >= 0 && !isHead_ && allowed && written_ != declaredLen_) {
    closeAfter_ = true;  // the declared length was not written: the framing is broken
  }
  if (sendErr_) closeAfter_ = true;
  ReplyOut out;
  out.bytes = std::move(wbuf_);
  // For HEAD the source has served its purpose once Commit has used its length, and it is not
  // handed on.
  if (!isHead_ && allowed && source_ != nullptr) {
    out.source = std::move(source_);
    out.source_len = sourceLen_;
  }
  conn_.Finish(std::move(out), closeAfter_);
}

Exchange::Exchange(std::shared_ptr<Conn> conn, std::unique_ptr<Request> req,
                   std::shared_ptr<const ServerCore> core, std::shared_ptr<Body> body)
    : conn_(std::move(conn)),
      req_(std::move(req)),
      core_(std::move(core)),
      body_(std::move(body)) {}

void Exchange::Run() {
  // The body is moved out, so an Exchange is good for one run. `w` refers to objects this Exchange
  // holds, which must therefore outlive both calls below.
  req_->SetBody(std::move(body_));
  ResponseImpl w(*conn_, *req_, *core_);
  const HandlerPtr& handler = core_->settings().handler;
  utils::PanicHandlerWithDebugString(req_->RequestURI, [&] { handler->ServeHTTP(w, *req_); });
  utils::PanicHandler([&] { w.FinishRequest(); });
}

}  // namespace gohttp::detail
