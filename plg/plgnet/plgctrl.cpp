/*
 * Governs requests entering the process route table and keeps the settings that the listener
 * thread works from. OnCreate installs the entry hook, which asks the global bucket first and the
 * path's record second. ReloadConf stores the settings, replaces the buckets whose limit text
 * changed and starts the listener; Close withdraws routes, closes the server and waits for the
 * listener to end. These calls and the listener share state under mu_ and wake each other through
 * cv_, while the global bucket has its own lock, limMu_.
 */
#include "plg/plgnet/plgctrl.h"

#include <chrono>
#include <thread>
#include <vector>

#include "dedure/text.h"
#include "goutils/gohttp/comm.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/gohttp/status.h"
#include "goutils/httpfs/file_handler.h"
#include "goutils/httpfs/funcs.h"
#include "goutils/utils/default_logger.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/flagset.h"
#include "goutils/utils/monitor.h"
#include "plg/plgbase/rate_limit_defaults.h"

namespace plgnet {

namespace {

std::chrono::nanoseconds Ns(rt::Duration d) { return d; }

}  // namespace

NetHttpPlgCtrl::NetHttpPlgCtrl(std::string id, PlgCtrlOptions options)
    : PlgBase(std::move(id)), options_(std::move(options)) {}

NetHttpPlgCtrl::~NetHttpPlgCtrl() = default;

std::shared_ptr<NetHttpPlgCtrl> NetHttpPlgCtrl::Self() {
  return std::static_pointer_cast<NetHttpPlgCtrl>(shared_from_this());
}

void NetHttpPlgCtrl::LogInfo(utils::LogFormat format, const rt::Args& args) {
  utils::CurrILogger()->InfoTypefArgs(PlugId(), format.text, args, format.loc);
}

void NetHttpPlgCtrl::LogWarn(utils::LogFormat format, const rt::Args& args) {
  utils::CurrILogger()->WarnTypefArgs(PlugId(), format.text, args, format.loc);
}

void NetHttpPlgCtrl::OnCreate() {
  bool created = false;
  auto mux = CheckRouteTable(&created);
  // The hook holds the plug-in: it keeps governing requests after Close,
  // until another control plug-in installs its own.
  auto self = Self();
  mux->SetOnHttpRequestEntry([self](gohttp::ResponseWriter& w, gohttp::Request& r) {
    return self->OnHttpRequestEntry(w, r);
  });
  registerRoutes();
  // Plug-ins loaded before the table publish their waiting routes now,
  // after the control routes.
  if (created) AnnounceRouteTable();
}

// Copies the handle under the lock, so a request can call Allow without holding limMu_ and keeps
// its bucket alive while ReloadConf swaps in another.
TokenBucketPtr NetHttpPlgCtrl::GlobalLimiter() const {
  std::lock_guard lock(limMu_);
  return rateLimiter_;
}

bool NetHttpPlgCtrl::OnHttpRequestEntry(gohttp::ResponseWriter& w, gohttp::Request& r) {
  // A null bucket, as before the first ReloadConf, means no global limit.
  if (TokenBucketPtr limiter = GlobalLimiter(); limiter != nullptr && !limiter->Allow()) {
    gohttp::Error(w, kGlobalLimitRefusal, gohttp::StatusServiceUnavailable);
    blockN_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return checkGetReqRec(r.Url.Path)->OnRequest(w, r);
}

PlgCtrlHttpRequestRecPtr NetHttpPlgCtrl::checkGetReqRec(const std::string& path) {
  const rt::Any key(path);
  if (auto found = reqlst_.storeMap.Load(key); found.ok) {
    return found.value.As<PlgCtrlHttpRequestRec>();
  }
  // RateLimitNPer locks mu_, which is not recursive, so checkGetReqRec must not be called with mu_
  // held.
  auto new_limiter = [this] { return NewRateLimiter(RateLimitNPer(), options_.clock); };
  // Known paths have returned above, so the bound affects new ones alone: with 10000 records
  // counted, the next new path gets the shared record. That record sits in reqlst_ too, so limit
  // changes and monitor removal reach it, but it is not counted in reqCount_.
  if (reqCount_.load(std::memory_order_relaxed) >= options_.max_path_records) {
    std::call_once(otherOnce_, [&] {
      otherRec_ = std::make_shared<PlgCtrlHttpRequestRec>(kOtherPathsRecord, new_limiter());
      reqlst_.Store(rt::Any(std::string(kOtherPathsRecord)), rt::Any(otherRec_));
      (void)utils::DefaultMonitorCenter().AddMonitor(rt::Any(otherRec_->ReqMonitor));
    });
    return otherRec_;
  }
  auto stored = reqlst_.LoadOrStoreFunc2(
      key, [&] { return rt::Any(std::make_shared<PlgCtrlHttpRequestRec>(path, new_limiter())); });
  auto rec = stored.value.As<PlgCtrlHttpRequestRec>();
  // ok means the path already had a record, perhaps stored by another thread since the Load above.
  // Counting and adding the monitor just for a newly stored record keeps both from happening twice
  // for one path.
  if (!stored.ok) {
    reqCount_.fetch_add(1, std::memory_order_relaxed);
    (void)utils::DefaultMonitorCenter().AddMonitor(rt::Any(rec->ReqMonitor));
  }
  return rec;
}

void NetHttpPlgCtrl::ReleaseStatReqLst() {
  reqlst_.Range([](const rt::Any&, const rt::Any& v) {
    if (auto rec = v.As<PlgCtrlHttpRequestRec>()) {
      utils::DefaultMonitorCenter().RemoveMonitorRec(rt::Any(rec->ReqMonitor));
    }
    return true;
  });
}

rt::Error NetHttpPlgCtrl::ReloadConf(const wrapper::SuperValue& given) {
  wrapper::SuperValue conf = given;
  if (conf.IsNil() || conf.Val() == nullptr) conf = wrapper::NewSVObjectCache(false);

  // 1. Caption and address.
  std::string caption = conf.StringByName("caption", "");
  std::string addr = conf.StringByName("addr", "");
  if (!addr.empty()) addr = utils::ReplacePlaceholder(addr, "$$", "$$");
  std::shared_ptr<gohttp::GoHttpServ> to_close;
  {
    std::lock_guard lock(mu_);
    if (!caption.empty()) caption_ = caption;
    if (!addr.empty() && addr != addr_) {
      addr_ = addr;
      // The server is only noted here and closed once mu_ is released, so getters and the listener
      // are not held up by its Close.
      to_close = httpsvr_;
    }
    // 2. Cross-origin switch of the control routes.
    allowCross_ = conf.BoolByName("http-allow-cross-access", true);
  }
  access_->SetAllowedHosts(conf.StringByName("allowed-hosts", ""));
  if (to_close != nullptr) (void)to_close->Close();
  cv_.notify_all();

  // 3. The global limit; the same text keeps the bucket as it is.
  std::string limit = conf.StringByName("ratelimit", plgbase::DefaultRateLimitN());
  bool new_limit = false;
  {
    std::lock_guard lock(mu_);
    new_limit = limit != ratelimitN_;
    if (new_limit) ratelimitN_ = limit;
  }
  if (new_limit) {
    TokenBucketPtr limiter = NewRateLimiter(limit, options_.clock);
    std::lock_guard lock(limMu_);
    rateLimiter_ = std::move(limiter);
  }

  // 4. The per-path limit: a new text gives every path a full new bucket.
  std::string per = conf.StringByName("ratelimit-per", plgbase::DefaultRateLimitNPer());
  bool new_per = false;
  {
    std::lock_guard lock(mu_);
    new_per = per != ratelimitNPer_;
    if (new_per) ratelimitNPer_ = per;
  }
  if (new_per) {
    // ratelimitNPer_ was stored before this walk, so a record whose bucket is built from now on
    // starts with the new limit. Each existing record gets a bucket of its own, not a shared one.
    reqlst_.Range([&](const rt::Any&, const rt::Any& v) {
      if (auto rec = v.As<PlgCtrlHttpRequestRec>()) {
        rec->SetRateLimiter(NewRateLimiter(per, options_.clock));
      }
      return true;
    });
  }

  // 5. No address configured: the command line's -cmd-addr.
  if (Addr().empty()) {
    auto flag = std::make_shared<utils::stringValue>();
    utils::TryFlagParse([&](utils::FlagSet& fs) { fs.Var(flag, "cmd-addr", ""); });
    if (std::string from_flag = flag->value(); !from_flag.empty()) {
      {
        std::lock_guard lock(mu_);
        addr_ = from_flag;
      }
      // The registered function can outlive the plug-in, so it holds it weakly and answers an
      // empty text once it is gone.
      std::weak_ptr<NetHttpPlgCtrl> weak = Self();
      utils::RegisterFactoryVarFunc("startup.cmd-addr", [weak](const rt::Any&, const rt::Args&) {
        auto self = weak.lock();
        return rt::Any(self != nullptr ? self->Addr() : std::string());
      });
      cv_.notify_all();
    }
  }

  // 6. The web root.
  conf.CheckExistsStrFunc("webrootpath",
                          [this](const std::string& path) { configWebRootPath(path); });

  // 7, 8. Warn without an address; the port variables from the address.
  const std::string now_addr = Addr();
  if (now_addr.empty()) LogWarn("[%s]缺少addr配置, 无法启动服务", {rt::Any(Caption())});
  {
    // Once the listener has bound this address the variables hold the port
    // it got (":0" binds a free one): keep them.
    std::lock_guard lock(mu_);
    if (boundAddr_.empty() || boundAddr_ != addr_) {
      registerPortVars(dedure::Split2Str(now_addr, ":").second);
    }
  }

  // 9. The listener (once per plug-in), then a short wait for it to try the
  // address, so plug-ins loaded next find the port variables set.
  startHttpService();
  if (!now_addr.empty()) {
    // The wait ends early on release, when no listener runs, or when the current address has been
    // tried, whether or not that succeeded. Comparing with addr_ keeps an attempt at the former
    // address from counting. Running out of time is not an error.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, Ns(options_.reload_wait), [&] {
      return IsRelease() || !listenerRunning_ || (tried_ && triedAddr_ == addr_);
    });
  }
  return {};
}

void NetHttpPlgCtrl::configWebRootPath(const std::string& path) {
  RouteSetPtr routes;
  {
    std::lock_guard lock(mu_);
    if (webroot_ == nullptr) {
      // The plug-in owns webroot_, so a strong pointer in its callback would form an ownership
      // cycle.
      std::weak_ptr<NetHttpPlgCtrl> weak = Self();
      webroot_ = RouteSet::New([weak](const std::string& pattern) {
        if (auto self = weak.lock()) self->LogWarn(kRouteWaitFormat, {rt::Any(pattern)});
      });
    }
    routes = webroot_;
    // The same directory again changes nothing, unless another handler held
    // "/" when it was tried.
    if (path == webrootPath_ && routes->StateOf("/") != RouteSet::State::kTaken) return;
    webrootPath_ = path;
  }
  if (path.empty()) {
    routes->Withdraw("/");
    return;
  }
  auto fh = std::make_shared<httpfs::FileHandler>();
  fh->Root = std::make_shared<httpfs::Dir>(path);
  fh->listtype = 0;
  fh->ListFiles = false;
  fh->OnAcceptRequest = [](gohttp::ResponseWriter&, gohttp::Request&) { return true; };
  (void)routes->Publish("/", "/", httpfs::StripPrefix("/", fh));
}

void NetHttpPlgCtrl::registerPortVars(const std::string& port) {
  utils::RegisterFactoryVar(rt::Any(PortVarName()), rt::Any(port));
  // The host is loopback whatever host addr names; for a port of 8610 the value ends in 8610.
  utils::RegisterFactoryVar(rt::Any("localhttp"), rt::Any("http://127.0.0.1:" + port));
}

rt::Error NetHttpPlgCtrl::Close() {
  // Withdraw each control route only while it still holds this plug-in's
  // handler.
  std::vector<std::pair<std::string, gohttp::HandlerPtr>> routes;
  {
    std::lock_guard lock(mu_);
    // Swapping empties the list under the lock, so a second Close has no routes to withdraw and
    // the table is called without mu_ held.
    routes.swap(ownRoutes_);
  }
  if (auto mux = gohttp::DefaultGoHttpServeMux()) {
    for (const auto& [pattern, handler] : routes) mux->UnRegisterHandler(pattern, handler);
  }
  ReleaseStatReqLst();
  (void)PlgBase::Close();
  // The base was closed just above, before the server, so a listener whose server stops finds the
  // release flag already set and does not listen again.
  std::shared_ptr<gohttp::GoHttpServ> srv;
  {
    std::lock_guard lock(mu_);
    srv = httpsvr_;
  }
  if (srv != nullptr) (void)srv->Close();
  cv_.notify_all();
  std::unique_lock lock(mu_);
  // On the listener thread itself this wait would be for its own end and would block forever. If
  // no listener was started, listenerRunning_ is false and the wait returns at once.
  if (listenerThread_ != std::this_thread::get_id()) {
    cv_.wait(lock, [this] { return !listenerRunning_; });
  }
  return {};
}

std::string NetHttpPlgCtrl::Caption() const {
  std::lock_guard lock(mu_);
  return caption_;
}
std::string NetHttpPlgCtrl::Addr() const {
  std::lock_guard lock(mu_);
  return addr_;
}
rt::Time NetHttpPlgCtrl::StartT() const {
  std::lock_guard lock(mu_);
  return startT_;
}
bool NetHttpPlgCtrl::AllowCrossAccess() const {
  std::lock_guard lock(mu_);
  return allowCross_;
}
std::string NetHttpPlgCtrl::WebRootPath() const {
  std::lock_guard lock(mu_);
  return webrootPath_;
}
std::string NetHttpPlgCtrl::RateLimitN() const {
  std::lock_guard lock(mu_);
  return ratelimitN_;
}
std::string NetHttpPlgCtrl::RateLimitNPer() const {
  std::lock_guard lock(mu_);
  return ratelimitNPer_;
}
// The identifier must be set before ReloadConf registers the variable; an empty one would give the
// name "-addr-port".
std::string NetHttpPlgCtrl::PortVarName() const { return PlugId() + "-addr-port"; }
std::shared_ptr<gohttp::GoHttpServ> NetHttpPlgCtrl::HttpSvr() const {
  std::lock_guard lock(mu_);
  return httpsvr_;
}
bool NetHttpPlgCtrl::ListenerRunning() const {
  std::lock_guard lock(mu_);
  return listenerRunning_;
}

factory::CreateResult CreateNetHttpPlgCtrlFunc(const rt::Args&) {
  return {std::make_shared<NetHttpPlgCtrl>(), {}};
}

}  // namespace plgnet
