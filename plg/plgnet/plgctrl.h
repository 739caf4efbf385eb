// NetHttpPlgCtrl ("net.http.plgctrl"): the process's HTTP front door. It
// listens on its "addr" (IPv4) with the process route table
// (gohttp::GoHttpServeMux, created by the first control plug-in) as handler,
// installs the table's entry hook (a global token bucket, then one per
// request path, with a record per path for the status pages), and can serve
// a directory at "/". The control interface has no login of its own: listen
// on a loopback or management address. Its routes (all below but the web
// root) answer 403 to requests whose Host is not an IP literal, "localhost"
// or a name of "allowed-hosts", and to requests a browser sends for a page
// of another origin (cross-site, or "Sec-Fetch-Site" other than
// "same-origin" and "none"; control_access.h), so that web pages cannot
// drive it; their replies all carry "X-Content-Type-Options: nosniff".
//
//   {"id":"net.http.plgctrl","type":"net.http.plgctrl",
//    "conf":{"addr":"127.0.0.1:8610","caption":"插件框架控制","webrootpath":"www"}}
//
// Configuration (ReloadConf, in this order):
//   "caption"                 display name (taken when non-empty)
//   "addr"                    "host:port" or ":port"; "$$name$$" placeholders
//                             are filled from the process variables; taken
//                             when non-empty; a changed address closes the
//                             running server and the listener moves
//   "http-allow-cross-access" boolean text, default true
//   "allowed-hosts"           comma-separated host names the control routes
//                             answer besides IP literals and "localhost";
//                             default none
//   "ratelimit"               global limit "rate/burst" (rate_limit.h),
//                             default DefaultRateLimitN(); the same text
//                             again keeps the bucket as it is
//   "ratelimit-per"           per-path limit, default DefaultRateLimitNPer();
//                             a new text gives every path a full new bucket
//   "webrootpath"             directory served at "/" (HTML, no listings);
//                             present and empty withdraws it; the same
//                             directory again is tried again when another
//                             handler held "/"
// Without "addr" the address comes from the flag -cmd-addr=, and the process
// variable "startup.cmd-addr" then answers it.
//
// The control plug-in that makes the route table announces it once its own
// routes are in (route_set.h): plug-ins loaded before it publish their
// waiting routes then.
//
// Process variables: "<id>-addr-port" (the port; the real one once
// listening, so ":0" gives the port the system chose) and "localhttp"
// ("http://127.0.0.1:<port>"). Once listening, the channel named by the
// identifier of plgbase::SysNotifyHub() gets the argument 1.
//
// The control API (registered by OnCreate on the patterns still free; the
// ones marked * are withdrawn by Close, the others stay for any listener):
//   /plug/logs/ *          the working directory's "log/", HTML listings
//   /echo                  the body back ({"msg":"hello", "t":N} without one);
//                          a body that would be sniffed as HTML or XML comes
//                          back as text/plain with nosniff
//   /plug/<id>[/<action>…] * index (IHttpIndex), "do" (IHttpDo), "status"
//                          (IStatusRequest, else IHttpStatus) or "reload"
//                          (IHttpReload), actions compared without case; a
//                          missing interface falls back to the index
//   /sys/cmd *             loads the posted item (or array of items)
//   /sys/reload *          publishes "/plug/reload" on SysNotifyHub
//   /plug/warning          the host's load failures, newest first
//   /plug/status *         ?id= a plug-in's status as JSON; else the process
//                          status object
//   /plug/statuslist *     ?type=99 short status, 1 the request records
//                          (most requested first, "n", "searchval"), 98
//                          nothing, else a page of links; "json"=1 for JSON
//   /plug/status/workers, /plug/status/dedure/workers,
//   /plug/status/dedure/chantask, /plug/status/cron   executor status texts
//   /plug/do *             ?id= a plug-in's action
//   /plug/changed *        the change list ("searchval", "json")
// Status answers on "/plug/<id>/status": a value tree as an HTML table page
// ("json"=1: indented JSON, with "jsonkey" the text at that dotted path or
// "defval"), a message ring as its lines ("n", "searchval", "clean",
// "configmax"), bytes or text as they are, an error as 503, anything else
// "request done!". Lookup failures are plain-text 404/503 replies; operation
// errors {"code":-1,"errcode":…,"msg":…}.
//
// Refusals: the global limit answers 503 "访问接口限流, 请稍后进行尝试!"
// (counted in BlockN(), no path record touched); a path's limit answers 503
// "接口访问过于频繁" (counted in the record's BlockN).
//
// The listener thread (one per plug-in, under dedure::DeferCatchPanic)
// listens on "tcp4" with 120 s read and write time-outs; when listening
// fails it warns "[%s]服务启动失败, 10秒后重试!:%v" and tries again after
// 10 s (at once when the address changes meanwhile); a server that ran 10 s
// or more and stops listens again at once. The timings are PlgCtrlOptions.
//
// Thread safety: the host calls OnCreate, ReloadConf and Close one at a time;
// the entry hook runs on every request thread; the getters may be called
// from any thread. Settings are guarded by mu_, the global limiter handle by
// limMu_; counters are atomics.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "MyProj/wrapper/interfaces.h"
#include "MyProj/wrapper/super_value.h"
#include "dedure/factory/factory.h"
#include "goutils/gohttp/listener.h"
#include "goutils/gohttp/request.h"
#include "goutils/gohttp/response_writer.h"
#include "goutils/gohttp/serv.h"
#include "goutils/utils/capability.h"
#include "goutils/utils/group_map.h"
#include "goutils/utils/ilogger.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgnet/control_access.h"
#include "plg/plgnet/plgctrl_req.h"
#include "plg/plgnet/rate_limit.h"
#include "plg/plgnet/route_set.h"
#include "rt/time.h"

namespace plgnet {

// Timings and bounds of the control plug-in; the defaults are production's.
struct PlgCtrlOptions {
  rt::Duration retry_wait = 10 * rt::kSecond;   // after a failed listen
  rt::Duration long_run = 10 * rt::kSecond;     // a server that ran this long listens again at once
  rt::Duration addr_wait = rt::kSecond;         // poll for an address while there is none
  rt::Duration reload_wait = rt::kSecond;       // ReloadConf waits at most this for the listener
  rt::Duration io_timeout = 120 * rt::kSecond;  // read and write time-outs of the server
  int io_threads = 0;                           // I/O threads of the server (0: one per core)
  // Paths with a record of their own; requests to further paths share one
  // record (kOtherPathsRecord), so unknown paths cannot grow memory.
  int64_t max_path_records = 10000;
  TokenBucket::Clock clock;  // of the token buckets; null: steady_clock
};

inline constexpr char kPlgCtrlType[] = "net.http.plgctrl";
inline constexpr char kGlobalLimitRefusal[] = "访问接口限流, 请稍后进行尝试!";
inline constexpr char kOtherPathsRecord[] = "*";

class NetHttpPlgCtrl : public plgbase::PlgBase,
                       public utils::IOnCreate,
                       public wrapper::IReloadConf,
                       public utils::ICloser {
 public:
  explicit NetHttpPlgCtrl(std::string id = "", PlgCtrlOptions options = {});
  ~NetHttpPlgCtrl() override;

  std::string TypeName() const override { return "*plgnet.NetHttpPlgCtrl"; }

  // Creates the route table when it does not exist, installs this plug-in's
  // entry hook on it (replacing any earlier hook) and registers the control
  // routes (those whose pattern is free).
  void OnCreate() override;
  // Applies the configuration (above), starts the listener thread on the
  // first call, and waits up to reload_wait until the listener has tried the
  // current address. Always answers no error.
  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // Withdraws the control routes it registered (while they still hold its
  // handlers; "/echo", "/plug/warning" and the executor routes stay), removes
  // the path monitors, closes the base (release flag), closes the server and
  // waits for the listener thread to end. The web root, the entry hook and
  // the table stay. Always no error.
  rt::Error Close() override;

  // The entry hook: the global limit, then the path's record. False when the
  // request was refused (and answered).
  bool OnHttpRequestEntry(gohttp::ResponseWriter& w, gohttp::Request& r);
  // The record of the path, made on first use (see max_path_records).
  PlgCtrlHttpRequestRecPtr checkGetReqRec(const std::string& path);
  // Removes every record's monitor from the monitor centre (records stay).
  void ReleaseStatReqLst();

  // ---- The control API (plgctrl_api.cpp) ----
  // "/plug/…": a plug-in's index, action, status or reload.
  void OnHttPlugService(gohttp::ResponseWriter& w, gohttp::Request& r);
  // "/plug/status": one plug-in's status by "id", or the process status.
  void OnHttPlugStatus(gohttp::ResponseWriter& w, gohttp::Request& r);
  // "/plug/statuslist": by "type", 99 the short status, 1 the request
  // records, 98 nothing, else the page of links.
  void OnHttPlugStatusList(gohttp::ResponseWriter& w, gohttp::Request& r);
  // "/plug/do": a plug-in's action by "id".
  void OnHttPlugDo(gohttp::ResponseWriter& w, gohttp::Request& r);
  // "/plug/changed": the host's change list.
  void OnHttPlugChanged(gohttp::ResponseWriter& w, gohttp::Request& r);
  // "/sys/cmd": loads the posted plug-in items.
  void OnHttpCmd(gohttp::ResponseWriter& w, gohttp::Request& r);
  // "/sys/reload": publishes the "/plug/reload" notice.
  void OnHttpReload(gohttp::ResponseWriter& w, gohttp::Request& r);

  // The process status object of "/plug/status" (full) or of
  // "/plug/statuslist?type=99" (short), for the request `r`.
  wrapper::SuperValue ProcessStatus(const gohttp::Request& r, bool short_form) const;

  // ---- State for the status pages ----
  int32_t BlockN() const { return blockN_.load(std::memory_order_relaxed); }
  std::string Caption() const;
  std::string Addr() const;
  rt::Time StartT() const;
  bool AllowCrossAccess() const;
  std::string WebRootPath() const;
  std::string RateLimitN() const;
  std::string RateLimitNPer() const;
  // The name of the port variable: "<id>-addr-port".
  std::string PortVarName() const;
  // The server of the latest listen attempt (null before the first).
  std::shared_ptr<gohttp::GoHttpServ> HttpSvr() const;
  // Request path → PlgCtrlHttpRequestRec.
  const utils::GSyncMapGroup& ReqList() const { return reqlst_; }
  // True while the listener thread runs.
  bool ListenerRunning() const;

 private:
  std::shared_ptr<NetHttpPlgCtrl> Self();
  TokenBucketPtr GlobalLimiter() const;
  // Logs under the plug-in's identifier as record type, at the caller's
  // position.
  void LogInfo(utils::LogFormat format, const rt::Args& args);
  void LogWarn(utils::LogFormat format, const rt::Args& args);

  void startHttpService();
  void listenLoop();
  void onListen(const gohttp::Listener& l, const std::string& configured);
  void markTried(const std::string& configured);
  void registerPortVars(const std::string& port);
  void registerRoutes();
  void configWebRootPath(const std::string& path);

  const PlgCtrlOptions options_;
  // The checks of the control routes; shared with their handlers, which
  // outlive the plug-in when they stay registered.
  const std::shared_ptr<ControlAccess> access_ = std::make_shared<ControlAccess>();
  std::atomic<int32_t> startedflag_{0};
  std::atomic<int32_t> blockN_{0};

  mutable std::mutex mu_;
  std::condition_variable cv_;         // listener waits; notified on changes
  bool allowCross_ = true;             // guarded by mu_
  std::string webrootPath_;            // guarded by mu_
  RouteSetPtr webroot_;                // guarded by mu_; "/" when a directory is served
  // Guarded by mu_; the control routes this plug-in registered and withdraws
  // on Close, with their handlers.
  std::vector<std::pair<std::string, gohttp::HandlerPtr>> ownRoutes_;
  std::string caption_;                          // guarded by mu_
  std::string addr_;                             // guarded by mu_
  rt::Time startT_;                              // guarded by mu_
  std::shared_ptr<gohttp::GoHttpServ> httpsvr_;  // guarded by mu_
  std::string ratelimitN_;                       // guarded by mu_
  std::string ratelimitNPer_;                    // guarded by mu_
  std::string triedAddr_;         // guarded by mu_; the address the listener last tried
  std::string boundAddr_;         // guarded by mu_; the address whose bound port the variables hold
  bool tried_ = false;            // guarded by mu_
  bool listenerRunning_ = false;  // guarded by mu_
  std::thread::id listenerThread_;  // guarded by mu_

  mutable std::mutex limMu_;
  TokenBucketPtr rateLimiter_;  // guarded by limMu_

  utils::GSyncMapGroup reqlst_;
  std::atomic<int64_t> reqCount_{0};
  std::once_flag otherOnce_;
  PlgCtrlHttpRequestRecPtr otherRec_;  // set once through otherOnce_
};

// The creator registered under "net.http.plgctrl": a new plug-in with every
// field zero (the host sets the identifier); its arguments are not read.
factory::CreateResult CreateNetHttpPlgCtrlFunc(const rt::Args& args);

}  // namespace plgnet
