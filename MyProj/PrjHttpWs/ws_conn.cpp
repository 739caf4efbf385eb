/*
 * Opens websocket connections from either end and lays blocking calls over asynchronous ones. A
 * client dial parses the URL, picks an I/O loop and runs lookup, connect, optional TLS and the
 * opening handshake there as a chain of callbacks, while the caller waits on a future. A server
 * upgrade adopts a socket whose HTTP request was already read and feeds that request to the
 * handshake. Blocking calls refuse to start on an I/O loop thread, since they could be waiting for
 * a completion that this same thread has to run. The write limits are process-wide and guarded by
 * one mutex.
 */
#include "MyProj/PrjHttpWs/ws_conn.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <sstream>

#include "MyProj/PrjHttpWs/detail/ws_conn_impl.h"
#include "rt/fmt.h"

namespace prjhttpws {

namespace detail {

namespace http = beast::http;

// An orderly websocket close and a bare end of the stream both become "EOF", so the text does not
// tell them apart.
std::string WsErrorText(const boost::system::error_code& ec) {
  if (ec == websocket::error::closed || ec == asio::error::eof) return "EOF";
  return dnet::SocketErrorText(ec);
}

rt::Error LoopThreadError(const char* what) {
  return rt::Error::New(rt::Sprintf("websocket: %s on an I/O loop thread", what));
}

namespace {

// Allocated once and not destroyed, so threads still running during process exit can lock it.
std::mutex& LimitsMu() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
WriteLimits& Limits() {
  static WriteLimits* l = new WriteLimits;  // guarded by LimitsMu()
  return *l;
}

}  // namespace

// Returns a copy taken under the lock; a later change of the limits does not reach a caller that
// holds one.
WriteLimits CurrentWriteLimits() {
  std::lock_guard lock(LimitsMu());
  return Limits();
}

namespace {

// Built once, on first use, and shared by the TLS dials. If the default certificate paths fail to
// load, the error is dropped here, but verify_peer still makes handshakes fail for want of a known
// issuer.
asio::ssl::context& ClientTlsContext() {
  static asio::ssl::context* ctx = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    c->set_default_verify_paths(ec);
    c->set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return *ctx;
}

// One dial: resolve, connect, TLS (wss), opening handshake, under one
// deadline. Runs on the connection's loop; the caller waits on the future.
template <class Ws>
class Dialer : public std::enable_shared_from_this<Dialer<Ws>> {
 public:
  // The resolver and timer use the connection's own io_context, so their handlers run where the
  // socket's handlers do.
  Dialer(std::shared_ptr<WsConnImpl<Ws>> conn, WsUrl url, std::string origin, rt::Duration timeout)
      : conn_(std::move(conn)),
        url_(std::move(url)),
        origin_(std::move(origin)),
        timeout_(timeout),
        resolver_(conn_->ioc()),
        timer_(conn_->ioc()) {}

  // Call once, on an object owned by a shared_ptr: each handler holds `self`, which keeps the
  // dialer alive after the caller has dropped its pointer.
  std::future<DialResult> Start() {
    auto f = result_.get_future();
    auto self = this->shared_from_this();
    asio::post(conn_->ioc(), [self] {
      // Armed before the lookup, so a single timeout covers all the stages together rather than
      // each one separately.
      self->timer_.expires_after(std::chrono::nanoseconds(self->timeout_.count()));
      self->timer_.async_wait([self](const boost::system::error_code& ec) {
        // ec is set when Finish cancels the timer; finished_ covers an expiry that was already
        // queued when the cancel came.
        if (ec || self->finished_) return;
        // The timer does not deliver the result itself. Cancelling the lookup and closing the
        // socket make the pending step end with an error, and its handler calls Finish, where this
        // flag turns the abort into "i/o timeout".
        self->timedOut_ = true;
        self->resolver_.cancel();
        boost::system::error_code ignored;
        beast::get_lowest_layer(self->conn_->ws()).close(ignored);
      });
      self->resolver_.async_resolve(
          self->url_.host, self->url_.port,
          [self](const boost::system::error_code& ec, tcp::resolver::results_type results) {
            // Finish appends the cause, so a failed lookup of h on port 80 reads "dial tcp h:80:
            // lookup: " and then the system's text.
            if (ec) return self->Finish(ec, "dial tcp " + self->url_.host + ":" + self->url_.port + ": lookup");
            self->Connect(results);
          });
    });
    return f;
  }

 private:
  void Connect(const tcp::resolver::results_type& results) {
    auto self = this->shared_from_this();
    // Tries the resolved addresses in turn until one connects; ep is the one that did.
    asio::async_connect(beast::get_lowest_layer(conn_->ws()), results,
                        [self](const boost::system::error_code& ec, const tcp::endpoint& ep) {
                          if (ec) {
                            return self->Finish(ec, "dial tcp " + self->url_.host + ":" + self->url_.port);
                          }
                          boost::system::error_code ignored;
                          // Small frames go out without waiting to be merged with later ones. A
                          // failure is ignored because the connection works without the option.
                          beast::get_lowest_layer(self->conn_->ws()).set_option(tcp::no_delay(true), ignored);
                          self->conn_->SetRemote(dnet::EndpointText(ep));
                          // Decided at compile time, so Tls() is not instantiated for a plain
                          // stream, which has no SSL layer beneath it.
                          if constexpr (std::is_same_v<Ws, TlsWs>) {
                            self->Tls();
                          } else {
                            self->Handshake();
                          }
                        });
  }

  void Tls() {
    auto& ssl = conn_->ws().next_layer();
    boost::system::error_code ec;
    // The parse only tests what the host is: an error means a name, and only names may be sent as
    // the TLS server name. "::1" parses, so nothing is sent for it.
    asio::ip::make_address(url_.host, ec);
    if (ec) SSL_set_tlsext_host_name(ssl.native_handle(), url_.host.c_str());
    ssl.set_verify_mode(asio::ssl::verify_peer);
    // Beyond the certificate chain, the certificate must also match the host as dialled, without
    // its port.
    ssl.set_verify_callback(asio::ssl::host_name_verification(url_.host));
    auto self = this->shared_from_this();
    ssl.async_handshake(asio::ssl::stream_base::client, [self](const boost::system::error_code& ec) {
      if (ec) return self->Finish(ec, "tls handshake");
      self->Handshake();
    });
  }

  void Handshake() {
    std::string origin = origin_;
    // The stream keeps this decorator and applies it to the request before sending, hence the copy
    // of the origin instead of a reference to the dialer.
    conn_->ws().set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      req.set(http::field::origin, origin);
      req.erase(http::field::user_agent);
    }));
    auto self = this->shared_from_this();
    conn_->ws().async_handshake(url_.authority, url_.target, [self](const boost::system::error_code& ec) {
      if (ec) return self->Finish(ec, "websocket handshake");
      self->Finish(ec, "");
    });
  }

  // Ends the dial and fulfils the promise, which can be set only once; the first outcome wins and
  // later ones are dropped.
  void Finish(const boost::system::error_code& ec, const std::string& stage) {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    // A step may succeed just as the deadline fires. The timer has closed the socket by then, so
    // that success still counts as a timeout.
    if (!ec && !timedOut_) {
      result_.set_value({conn_, {}});
      return;
    }
    conn_->CloseNow();
    std::string text = timedOut_ ? "i/o timeout" : ec.message();
    result_.set_value({nullptr, rt::Error::New(stage + ": " + text)});
  }

  const std::shared_ptr<WsConnImpl<Ws>> conn_;
  const WsUrl url_;
  const std::string origin_;
  const rt::Duration timeout_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  // Both flags are touched only by handlers on the connection's loop, not by the waiting caller.
  bool finished_ = false;
  bool timedOut_ = false;
  std::promise<DialResult> result_;
};

}  // namespace

// Rebuilds the parsed request as a Beast message, because the handshake checks and answers that
// type. If the socket cannot be adopted, done runs before this function returns; otherwise it runs
// later, from the loop.
void AcceptUpgrade(int fd, std::string buffered, const gohttp::Request& r, AcceptDone done) {
  auto req = std::make_shared<http::request<http::empty_body>>();
  req->method_string(r.Method);
  req->target(r.RequestURI);
  // Beast encodes the version as one number: HTTP/1.1 becomes 1 * 10 + 1 = 11.
  req->version(r.ProtoMajor * 10 + r.ProtoMinor);
  for (const auto& [name, values] : r.Header) {
    // insert keeps repeated headers as separate fields, where set would leave only the last value.
    for (const auto& v : values) req->insert(name, v);
  }
  // set replaces a Host copied from the headers, so the request carries just one.
  if (!r.Host.empty()) req->set(http::field::host, r.Host);

  auto& ioc = dnet::DefaultIoLoops().Next();
  dnet::AdoptResult a = dnet::AdoptTcpSocket(ioc, fd);
  if (a.err) {
    done(nullptr, a.err);
    return;
  }
  auto conn = std::make_shared<WsConnImpl<ServerWs>>(ioc, std::move(a.sock));
  conn->SetRemote(r.RemoteAddr);
  // The handshake is started from the loop that will serve the socket, not from the caller's
  // thread.
  asio::post(ioc, [conn, req, buffered = std::move(buffered), done = std::move(done)] {
    auto after = [conn, req, done](const boost::system::error_code& ec) {
      if (ec) {
        conn->CloseNow();
        done(nullptr, rt::Error::New("websocket handshake: " + ec.message()));
        return;
      }
      done(conn, {});
    };
    if (buffered.empty()) {
      conn->ws().async_accept(*req, after);
      return;
    }
    // Bytes that followed the request's header: the handshake reads the
    // request again from the front of them and keeps the rest as frames.
    std::ostringstream os;
    os << *req;
    // asio::buffer only points into this string, so the completion handler holds it until the
    // accept is over.
    auto text = std::make_shared<std::string>(os.str() + buffered);
    conn->ws().async_accept(asio::buffer(*text),
                            [text, after](const boost::system::error_code& ec) { after(ec); });
  });
}

}  // namespace detail

// Swaps under one lock and hands back the old limits, so that a test can restore them.
WriteLimits SetWriteLimitsForTest(const WriteLimits& limits) {
  std::lock_guard lock(detail::LimitsMu());
  WriteLimits old = detail::Limits();
  detail::Limits() = limits;
  return old;
}

size_t SetTotalWriteLimit(size_t bytes) { return detail::SendBudget::Process().SetLimit(bytes); }

size_t TotalQueuedBytes() { return detail::SendBudget::Process().Used(); }

const rt::Error& ErrSendQueueFull() {
  static const rt::Error& e = *new rt::Error(rt::Error::New("发送队列已满"));
  return e;
}

const rt::Error& ErrSendTimeout() {
  static const rt::Error& e = *new rt::Error(rt::Error::New("发送超时"));
  return e;
}

// Any other failure, such as a socket error, gives false.
bool IsSlowPeerError(const rt::Error& err) {
  return err == ErrSendQueueFull() || err == ErrSendTimeout();
}

// Gives null for a value that is neither text nor bytes.
FrameBytes FrameBytesOf(const rt::Any& v) {
  if (!v.IsText() && v.kind() != rt::Kind::kBytes) return nullptr;
  // The value's buffer is shared and immutable: the frame holds a copy of
  // the value (not of its bytes) and points into it.
  auto holder = std::make_shared<const rt::Any>(v);
  const std::string& bytes = holder->IsText() ? holder->AsText() : holder->AsBytes();
  // Shares ownership with holder but points at the string inside it, so the value lives as long as
  // a frame refers to it.
  return FrameBytes(holder, &bytes);
}

rt::Error WsConn::WriteFrame(int type, std::string bytes) {
  if (dnet::OnIoLoopThread()) return detail::LoopThreadError("frame written");
  auto done = std::make_shared<std::promise<rt::Error>>();
  auto f = done->get_future();
  // The callback owns a share of the promise, so the promise does not depend on this stack frame.
  AsyncWriteFrame(type, std::make_shared<const std::string>(std::move(bytes)),
                  [done](const rt::Error& err) { done->set_value(err); });
  return f.get();
}

void WsConn::AsyncWriteFrame(int type, std::string bytes, WriteCallback done) {
  AsyncWriteFrame(type, std::make_shared<const std::string>(std::move(bytes)), std::move(done));
}

WsMessage WsConn::Read() {
  if (dnet::OnIoLoopThread()) return {0, {}, detail::LoopThreadError("read")};
  auto p = std::make_shared<std::promise<WsMessage>>();
  auto f = p->get_future();
  AsyncRead([p](WsMessage m) { p->set_value(std::move(m)); });
  return f.get();
}

WsUrlResult ParseWsUrl(const std::string& url) {
  WsUrlResult r;
  std::string rest;
  if (url.rfind("ws://", 0) == 0) {
    rest = url.substr(5);
  } else if (url.rfind("wss://", 0) == 0) {
    r.url.tls = true;
    rest = url.substr(6);
  } else {
    r.err = rt::Error::New("bad scheme: " + url);
    return r;
  }
  size_t slash = rest.find_first_of("/?");
  r.url.authority = rest.substr(0, slash);
  r.url.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!r.url.target.empty() && r.url.target[0] == '?') r.url.target = "/" + r.url.target;
  std::string hp = r.url.authority;
  if (size_t at = hp.rfind('@'); at != std::string::npos) hp = hp.substr(at + 1);
  std::string host = hp, port;
  // Brackets come first because an IPv6 address has colons of its own. In "[::1]:8443" the bracket
  // closes at index 4, so the host is the 3 characters from index 1 and the port starts at index
  // 6.
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == std::string::npos) {
      r.err = rt::Error::New("missing ']' in host: " + url);
      return r;
    }
    host = hp.substr(1, close - 1);
    if (close + 1 < hp.size() && hp[close + 1] == ':') port = hp.substr(close + 2);
  } else if (size_t colon = hp.rfind(':'); colon != std::string::npos) {
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
  }
  if (host.empty()) {
    r.err = rt::Error::New("missing host: " + url);
    return r;
  }
  r.url.host = host;
  // "h:" leaves the port empty just as "h" does, and both get the scheme's default.
  r.url.port = port.empty() ? (r.url.tls ? "443" : "80") : port;
  return r;
}

// Blocks until the dialer's Finish. URL errors return before any loop or socket is used.
DialResult DialWebsocket(const std::string& url, const std::string& origin, rt::Duration timeout) {
  if (dnet::OnIoLoopThread()) return {nullptr, detail::LoopThreadError("dial")};
  WsUrlResult u = ParseWsUrl(url);
  if (u.err) return {nullptr, u.err};
  auto& ioc = dnet::DefaultIoLoops().Next();
  if (u.url.tls) {
    auto conn = std::make_shared<detail::WsConnImpl<detail::TlsWs>>(ioc, ioc, detail::ClientTlsContext());
    auto d = std::make_shared<detail::Dialer<detail::TlsWs>>(conn, u.url, origin, timeout);
    return d->Start().get();
  }
  auto conn = std::make_shared<detail::WsConnImpl<detail::PlainWs>>(ioc, ioc);
  auto d = std::make_shared<detail::Dialer<detail::PlainWs>>(conn, u.url, origin, timeout);
  return d->Start().get();
}

}  // namespace prjhttpws
