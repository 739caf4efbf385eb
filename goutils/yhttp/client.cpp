/*
 * Carries out HTTP requests for blocking callers on one libcurl thread per client. Do wraps a
 * request in a Transfer, queues it, wakes the thread and waits; Run takes the queue, Begin gives
 * the transfer an easy handle, the callbacks gather the reply, and Complete builds the result and
 * wakes the caller through Finish. The queue and the closing flag are shared under Impl::mu, while
 * the easy handles belong to the transfer thread alone. Once the client is closing, queued,
 * running and new requests end with the same error.
 */
#include "goutils/yhttp/client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "rt/fmt.h"

namespace yhttp {

namespace {

using Clock = std::chrono::steady_clock;

long Millis(rt::Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}
long Seconds(rt::Duration d) {
  long s = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  return s > 0 ? s : 1;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// "Get", "Post": the operation's name in error texts.
std::string OpName(const std::string& method) {
  std::string op = method;
  for (size_t i = 0; i < op.size(); ++i) {
    char c = op[i];
    if (i == 0 && c >= 'a' && c <= 'z') op[i] = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') op[i] = static_cast<char>(c - 'A' + 'a');
  }
  return op;
}

bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

void GlobalInit() {
  // A static local is initialised once even when clients are made on several threads at once; New
  // calls this before it creates any handle.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

const rt::Error& ErrClosed() {
  static const rt::Error* e = new rt::Error(rt::Error::New("http: client closed"));
  return *e;
}

}  // namespace

// One request on its way through the transfer thread.
struct Transfer {
  // libcurl keeps a pointer to req.body and does not copy it, so the request must stay here
  // unchanged until Release.
  ClientRequest req;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  ClientSettings settings;
  std::string host_key;
  bool https = false;
  Clock::time_point start;
  bool tls_timed_out = false;
  bool any_header = false;
  std::vector<int> sockets;             // sockets opened for this transfer
  std::optional<Clock::time_point> tcp_connected;  // when one of them connected
  // The header block being received (the last one is the reply's).
  int block_code = 0;
  std::string block_status;
  gohttp::Header block_header;
  bool block_done = false;
  std::string body;
  // Filled by libcurl with details of a failure; it must live as long as the easy handle does.
  char errbuf[CURL_ERROR_SIZE] = {};

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  ResponseResult result;  // guarded by mu

  // The notification can come after the lock is dropped, because the thread that calls this holds
  // its own reference to the transfer, even if the woken caller lets go of its one at once.
  void Finish(ResponseResult r) {
    {
      std::lock_guard lock(mu);
      result = std::move(r);
      done = true;
    }
    cv.notify_all();
  }
};

struct Client::Impl {
  explicit Impl(const ClientSettings& s) : settings(s) {}

  // Refers to the settings inside the owning Client, so the Impl must not outlive it.
  const ClientSettings& settings;
  CURLM* multi = nullptr;
  std::thread thread;
  std::mutex closeMu;  // serialises Close
  std::mutex mu;
  std::deque<std::shared_ptr<Transfer>> incoming;  // guarded by mu
  bool closing = false;                            // guarded by mu
  std::map<CURL*, std::shared_ptr<Transfer>> running;  // transfer thread only
  std::map<std::string, int> per_host;                 // transfer thread only
  std::atomic<int64_t> opened{0};

  void Run();
  void Begin(const std::shared_ptr<Transfer>& t);
  void Complete(CURL* easy, CURLcode code);
  void Release(Transfer& t);
};

namespace {

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  // Each status line starts a new block and drops the one before, so interim replies and followed
  // redirects leave nothing behind. From "HTTP/1.1 404 Not Found" the status becomes "404 Not
  // Found", and atoi stops at the blank and gives 404.
  if (line.substr(0, 5) == "HTTP/") {
    std::string_view rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    t->block_status = std::string(Trim(rest));
    t->block_code = std::atoi(t->block_status.c_str());
    t->block_header = gohttp::Header();
    t->block_done = false;
    t->body.clear();
    t->any_header = true;
    return len;
  }
  std::string_view text = Trim(line);
  if (text.empty()) {
    t->block_done = true;
    return len;
  }
  size_t colon = text.find(':');
  // The split is at the first colon, so a value with colons of its own stays whole; a line without
  // one is skipped.
  if (colon != std::string_view::npos) {
    t->block_header.Add(Trim(text.substr(0, colon)), std::string(Trim(text.substr(colon + 1))));
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->body.append(data, size * n);
  // A smaller count would make libcurl abort the transfer as a write error.
  return size * n;
}

// Notes the sockets a transfer opens (reused connections open none).
int OnSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN) t->sockets.push_back(fd);
  return CURL_SOCKOPT_OK;
}

// Aborts a transfer whose new TLS connection has been connected (TCP) for
// longer than the handshake time-out without finishing its handshake. The
// library times the connection only once TLS is up, so the TCP connection
// is seen here, on the first call that finds one of the transfer's sockets
// connected (calls come at least once a second).
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->https || t->any_header || t->sockets.empty()) return 0;
  curl_off_t tls_us = 0;
  curl_easy_getinfo(t->easy, CURLINFO_APPCONNECT_TIME_T, &tls_us);
  if (tls_us > 0) return 0;
  Clock::time_point now = Clock::now();
  if (!t->tcp_connected) {
    for (int fd : t->sockets) {
      sockaddr_storage peer{};
      socklen_t len = sizeof(peer);
      // This succeeds only on a socket that has a peer, which is the sign that TCP is connected.
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        t->tcp_connected = now;
        break;
      }
    }
    return 0;
  }
  if (now - *t->tcp_connected > t->settings.tls_handshake_timeout) {
    // The abort reaches Complete as a general callback error, so this flag is what lets it name
    // the time-out.
    t->tls_timed_out = true;
    return 1;
  }
  return 0;
}

std::string HostKey(const std::string& url, bool* https) {
  std::string key = url;
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    // The scheme's default port is filled in, so an https URL without a port and one with port 443
    // share a key. A URL that does not parse is its own key and leaves *https alone.
    curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    key = rt::Sprintf("%s://%s:%s", scheme ? scheme : "", host ? host : "", port ? port : "");
    *https = scheme != nullptr && std::string_view(scheme) == "https";
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return key;
}

// The client's settings and the request on a new easy handle.
void ApplySettings(Transfer& t, bool forbid_reuse) {
  // libcurl gets pointers to the transfer, its error buffer and its body below, so the transfer
  // must stay at one address until Release.
  CURL* e = t.easy;
  const ClientSettings& s = t.settings;
  curl_easy_setopt(e, CURLOPT_URL, t.req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  // HTTP/1.1 only: the status line keeps its reason phrase.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects followed, at most max_redirects.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, s.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(s.max_redirects));
  // Overall and connect time-outs; the TLS handshake's is OnProgress.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, Millis(s.timeout));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, Millis(s.connect_timeout));
  // The progress callback is off by default; without this OnProgress would never run, and a stuck
  // handshake would last until the connect or overall time-out.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, OnSocket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &t);
  // Keep-alive probes.
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, Seconds(s.keepalive_interval));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, Seconds(s.keepalive_interval));
  // Idle connections are not reused (and are closed) after this long.
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, Seconds(s.idle_conn_timeout));
  // Beyond the idle connections kept per host this one is closed after use.
  if (forbid_reuse) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  // No proxy, whatever the environment says.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  // Verified TLS.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!s.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, s.ca_file.c_str());
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  // No "Expect: 100-continue": bodies go out at once.
  t.headers = curl_slist_append(t.headers, "Expect:");
  for (const auto& [name, values] : t.req.header) {
    for (const std::string& v : values) t.headers = curl_slist_append(t.headers, (name + ": " + v).c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);

  const std::string& m = t.req.method;
  if (m == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (m == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      // Only the method word changes; POSTFIELDS below makes the rest behave as a POST.
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.req.body.data());
    // The size is given so that a body with zero bytes in it is sent whole.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.req.body.size()));
  }
}

}  // namespace

// ---- The transfer thread ----

void Client::Impl::Begin(const std::shared_ptr<Transfer>& t) {
  t->easy = curl_easy_init();
  if (t->easy == nullptr) {
    t->Finish({{}, rt::Error::New("http: cannot make a transfer")});
    return;
  }
  t->host_key = HostKey(t->req.url, &t->https);
  // The entry starts at 0 and is compared before it is raised: with 2 idle connections allowed per
  // host, a third transfer running at once finds busy at 2, and its connection is closed after
  // use.
  int& busy = per_host[t->host_key];
  bool forbid_reuse = busy >= settings.max_idle_conns_per_host;
  ++busy;
  t->start = Clock::now();
  ApplySettings(*t, forbid_reuse);
  running[t->easy] = t;
  curl_multi_add_handle(multi, t->easy);
}

void Client::Impl::Release(Transfer& t) {
  auto it = per_host.find(t.host_key);
  if (it != per_host.end() && --it->second <= 0) per_host.erase(it);
  // The handle leaves the multi before it is destroyed, and the header list is freed last because
  // the handle still points to it.
  curl_multi_remove_handle(multi, t.easy);
  curl_easy_cleanup(t.easy);
  t.easy = nullptr;
  curl_slist_free_all(t.headers);
  t.headers = nullptr;
}

void Client::Impl::Complete(CURL* easy, CURLcode code) {
  auto it = running.find(easy);
  if (it == running.end()) return;
  std::shared_ptr<Transfer> t = it->second;
  running.erase(it);
  long connects = 0;
  // Has to be read before Release destroys the handle.
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  if (connects > 0) opened.fetch_add(connects);

  ResponseResult r;
  std::string where = rt::Sprintf("%s %q: ", OpName(t->req.method), t->req.url);
  if (code == CURLE_OK) {
    r.resp.StatusCode = t->block_code;
    r.resp.Status = std::move(t->block_status);
    r.resp.Header = std::move(t->block_header);
    r.resp.Body = std::move(t->body);
  } else {
    std::string why = t->errbuf[0] != '\0' ? std::string(t->errbuf) : curl_easy_strerror(code);
    if (t->tls_timed_out) {
      why = "TLS handshake timeout";
    } else if (code == CURLE_TOO_MANY_REDIRECTS) {
      why = rt::Sprintf("stopped after %d redirects", settings.max_redirects);
    }
    // A final reply has a finished header block, a code of at least 200, and is not a redirect
    // that was to be followed. A 200 whose body breaks off thus gives a reply with BodyErr, while
    // a 302 with a Location gives a plain error, unless redirects are off.
    bool have_reply = t->block_done && t->block_code >= 200 &&
                      !(IsRedirect(t->block_code) && t->block_header.Has("Location") &&
                        settings.max_redirects > 0);
    if (have_reply) {
      // The reply's header arrived; its body broke off.
      r.resp.StatusCode = t->block_code;
      r.resp.Status = std::move(t->block_status);
      r.resp.Header = std::move(t->block_header);
      r.resp.Body = std::move(t->body);
      r.resp.BodyErr = rt::Error::New(why);
    } else {
      r.err = rt::Error::New(where + why);
    }
  }
  // Released first, so that the caller, once awake, finds its host's count already lowered for its
  // next request.
  Release(*t);
  t->Finish(std::move(r));
}

void Client::Impl::Run() {
  for (;;) {
    std::deque<std::shared_ptr<Transfer>> fresh;
    {
      std::lock_guard lock(mu);
      if (closing) break;
      fresh.swap(incoming);
    }
    for (auto& t : fresh) Begin(t);
    int still = 0;
    curl_multi_perform(multi, &still);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      // Handle and result are copied into the call, since the message is no longer valid once
      // Complete removes the handle from the multi.
      if (m->msg == CURLMSG_DONE) Complete(m->easy_handle, m->data.result);
    }
    // Sleeps until there is socket activity, a wake-up or one second has passed. A wake-up sent
    // before the call is not lost: it makes the poll return at once.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // Closing: every transfer fails.
  for (auto& [easy, t] : running) {
    Release(*t);
    t->Finish({{}, ErrClosed()});
  }
  running.clear();
  std::deque<std::shared_ptr<Transfer>> rest;
  {
    std::lock_guard lock(mu);
    rest.swap(incoming);
  }
  // These never got an easy handle, so there is nothing to release. Do refuses requests once
  // closing is set, so the queue stays empty.
  for (auto& t : rest) t->Finish({{}, ErrClosed()});
}

// ---- Client ----

ClientSettings LibClientSettings() {
  ClientSettings s;
  s.max_conns_per_host = 200;
  return s;
}

ClientSettings DefaultClientSettings() { return ClientSettings(); }

Client::Client(ClientSettings settings) : settings_(std::move(settings)) {}

std::shared_ptr<Client> Client::New(ClientSettings settings) {
  GlobalInit();
  std::shared_ptr<Client> c(new Client(std::move(settings)));
  c->impl_ = std::make_unique<Impl>(c->settings_);
  Impl* impl = c->impl_.get();
  impl->multi = curl_multi_init();
  // The multi's connection cache holds the idle connections kept in all.
  curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(c->settings_.max_idle_conns));
  if (c->settings_.max_conns_per_host > 0) {
    curl_multi_setopt(impl->multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                      static_cast<long>(c->settings_.max_conns_per_host));
  }
  // Started last, when the multi is fully set up; the bare pointer holds because Close joins the
  // thread before the Impl goes.
  impl->thread = std::thread([impl] { impl->Run(); });
  return c;
}

Client::~Client() { Close(); }

void Client::Close() noexcept {
  if (!impl_) return;
  std::lock_guard close_lock(impl_->closeMu);
  // A second Close waits for the first on closeMu, then finds the thread joined and returns.
  if (!impl_->thread.joinable()) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closing = true;
  }
  curl_multi_wakeup(impl_->multi);
  impl_->thread.join();
  curl_multi_cleanup(impl_->multi);
  impl_->multi = nullptr;
}

ResponseResult Client::Do(ClientRequest req) {
  auto t = std::make_shared<Transfer>();
  t->req = std::move(req);
  t->settings = settings_;
  {
    // Woken under the lock: Close cleans the multi up only after it has set
    // `closing` under the same lock and joined the thread.
    std::lock_guard lock(impl_->mu);
    if (impl_->closing) return {{}, ErrClosed()};
    impl_->incoming.push_back(t);
    curl_multi_wakeup(impl_->multi);
  }
  std::unique_lock lock(t->mu);
  // The test of done covers a Finish that ran before this wait began.
  t->cv.wait(lock, [&] { return t->done; });
  return std::move(t->result);
}

ResponseResult Client::Get(std::string_view url) {
  ClientRequest req;
  req.url = std::string(url);
  return Do(std::move(req));
}

ResponseResult Client::Post(std::string_view url, std::string_view content_type, std::string body) {
  ClientRequest req;
  req.method = "POST";
  req.url = std::string(url);
  req.header.Set("Content-Type", std::string(content_type));
  req.body = std::move(body);
  return Do(std::move(req));
}

// Raised when a transfer completes, so connections of transfers still running are not yet counted.
int64_t Client::ConnectionsOpened() const { return impl_->opened.load(); }

Client& LibClient() {
  // The pointer is never deleted, so no destructor closes the client at program exit.
  static auto* c = new std::shared_ptr<Client>(Client::New(LibClientSettings()));
  return **c;
}

Client& DefaultClient() {
  static auto* c = new std::shared_ptr<Client>(Client::New(DefaultClientSettings()));
  return **c;
}

}  // namespace yhttp
