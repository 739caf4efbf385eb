// PlgCacheHttpClt ("net.http.cache.clt"): collects value trees that other
// plug-ins hand over, packs up to 10 into one document {"list":[...],"t":s}
// and posts it as JSON to "url" (or hands it to the "output" plug-in when
// that resolves). Undelivered documents (no reply, status 404 or 503) wait in
// a cache of 5, the oldest dropped first, and are retried oldest first on
// every pass of the plug-in's single worker.
//
//   {"id":"push","type":"net.http.cache.clt",
//    "conf":{"url":"http://10.0.0.5/api/push","maxcache":1024,
//            "idle_sleep_interval_secs":1,"input-ex":{"id":"src","topic":"x"}}}
//
// Data arrives through SendKVs (one value tree: a copy of it; otherwise an
// object {"topic":topic} filled from key/value pairs) or the input reference.
// The status page is plain text; URLs shown there have their password
// written as "****".
//
// Thread safety: SendKVs from any thread; configuration from the host's
// thread; OnHttpStatus from request threads. One worker thread alone runs
// the passes, owns the package cache and writes the last-post fields under
// `mu_` (never held while posting or handing a package on).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "MyProj/wrapper/interfaces.h"
#include "MyProj/wrapper/super_value.h"
#include "dedure/factory/factory.h"
#include "goutils/utils/capability.h"
#include "goutils/utils/ilogger.h"
#include "goutils/utils/queue_max.h"
#include "goutils/utils/queue_task.h"
#include "goutils/yhttp/client.h"
#include "plg/plgbase/capability.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgnet/plg_http_rec.h"
#include "rt/any.h"
#include "rt/error.h"
#include "rt/time.h"

namespace plgnet {

inline constexpr char kCacheHttpCltType[] = "net.http.cache.clt";

// Seams of the plug-in; the defaults are the production behaviour.
struct CacheHttpCltOptions {
  // Where posts go; null: yhttp::LibClient().
  yhttp::Client* client = nullptr;
  // False: the worker thread is not started and the caller runs the passes
  // (OnTaskWork) itself, one at a time.
  bool start_worker = true;
};

class PlgCacheHttpClt : public plgbase::PlgBase,
                        public wrapper::IReloadConf,
                        public plgbase::ISendKVs,
                        public utils::IObjectNotify,
                        public IHttpStatus {
 public:
  static constexpr int kPackageMax = 10;   // values per package
  static constexpr int64_t kCacheMax = 5;  // packages kept for retry
  static constexpr int64_t kRawQueueMax = 1024;

  explicit PlgCacheHttpClt(std::string id = "", CacheHttpCltOptions options = {});
  ~PlgCacheHttpClt() override;

  std::string TypeName() const override { return "*plgnet.PlgCacheHttpClt"; }

  // Applies the configuration; the first one creates the package cache and
  // the raw queue and starts the worker. Always no error.
  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // Released: nothing. Never configured: "插件尚未进行初始化". One value
  // tree: a copy queued. Otherwise {"topic":topic} with the pairs queued; an
  // odd count raises the fault "kv Pairs 长度必须是双数". A full or stopped
  // queue drops the value (counted in PushFail); still no error.
  rt::Error SendKVs(const std::string& topic, const rt::Args& args) override;
  // Code 2: ReloadConf with a tree, else "非法的JSON配置"; code 1: release
  // (waits for the worker's current pass; what is held is dropped, except
  // while the process stops: then it is posted first, until everything is
  // delivered, a package is not (the peer is down) or the stop's deadline
  // comes, and what is dropped is logged); others nothing.
  utils::ValueResult OnObjectNotify(const rt::Any& sender, int code, const rt::Any& data) override;
  // Writes the status text; no value, code 0, no error.
  HttpOpResult OnHttpStatus(const PlgHttpRecPtr& rec) override;

  // One pass of the worker: packs up to 10 queued values and posts the
  // cache. REQUIRES: one caller at a time (the worker, or the test when the
  // worker is not started).
  void OnTaskWork();

  // ---- Views (status page, tests) ----
  std::string StatusText() const;
  int32_t RawCount() const;
  int32_t CachedPackages() const { return postCache_.Count(); }
  uint32_t PushFail() const { return pushfail_.load(); }
  // The settings as applied.
  std::string URL() const;
  int64_t MaxCache() const;
  rt::Duration IdleSleep() const;

 private:
  std::shared_ptr<PlgCacheHttpClt> Self();
  std::shared_ptr<utils::QueueTask> Queue() const;
  void Enqueue(const wrapper::SuperValue& value);
  void Release();
  // Release's posting in a stopping process. REQUIRES: the worker ended.
  void PostHeldForStop(utils::QueueTask& q);
  // Posts the cached packages oldest first until one is not delivered.
  void checkPost();
  // Delivers one package: true when it may leave the cache.
  bool innerPost(const wrapper::SuperValue& package);
  bool PostToURL(const std::string& url, const std::string& json);
  void LogWarn(utils::LogFormat format, const rt::Args& args);

  const CacheHttpCltOptions options_;
  std::atomic<uint32_t> startflag_{0};
  std::atomic<uint32_t> pushfail_{0};
  std::atomic<bool> stopping_{false};  // set first by the release
  std::atomic<bool> flushing_{false};  // a stopping process's release posts what is held

  // The package cache: changed by the worker only; Count from any thread.
  utils::QueueMax postCache_{kCacheMax};

  mutable std::mutex mu_;                         // guards the fields below
  std::shared_ptr<utils::QueueTask> cacheQueue_;  // set once, by the first configuration
  std::string url_;
  std::string lastPostData_;
  std::string lastPostResp_;
  rt::Time lastPostT_;
  std::string lastPostUrl_;
  std::string lastPostInfo_;
};

factory::CreateResult CreatePlgCacheHttpCltFunc(const rt::Args& args);

}  // namespace plgnet
