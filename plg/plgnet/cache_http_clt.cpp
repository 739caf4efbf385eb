/*
 * Buffers value trees in two stages and pushes them out as JSON. SendKVs puts values into a raw
 * queue; a pass of the single worker (OnTaskWork) packs up to ten of them, adds the package to a
 * small cache, and checkPost sends that cache oldest first to an output plug-in or a URL. The
 * first ReloadConf creates the raw queue, so configuration has to come before data. `mu_` covers
 * the queue pointer, the URL and the texts StatusText shows, while `stopping_` and `flushing_`
 * decide whether a pass during release drops or still sends what is cached.
 */
#include "plg/plgnet/cache_http_clt.h"

#include <chrono>
#include <utility>

#include "MyProj/PrjHttpUtils/http_tools.h"
#include "dedure/timeconv.h"
#include "goutils/utils/default_logger.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/timefn.h"
#include "goutils/yhttp/fetch.h"
#include "plg/plgbase/host_helpers.h"
#include "plg/plgbase/inner_ex.h"
#include "plg/plgbase/process_stop.h"
#include "plg/plgnet/trace_text.h"
#include "rt/fault.h"
#include "rt/fmt.h"

namespace plgnet {

namespace {

bool IsNone(const wrapper::SuperValue& v) { return !v || v.Val() == nullptr; }

// Zero and negative settings become a short pause instead of no pause: 0 gives 100 ms, 5 gives 5
// s.
rt::Duration IdleOfSecs(int64_t secs) {
  return secs <= 0 ? 100 * rt::kMillisecond : secs * rt::kSecond;
}

}  // namespace

PlgCacheHttpClt::PlgCacheHttpClt(std::string id, CacheHttpCltOptions options)
    : PlgBase(std::move(id)), options_(options) {}

PlgCacheHttpClt::~PlgCacheHttpClt() {
  // A plug-in dropped without a release still ends its worker (which holds
  // the plug-in only weakly, so this never runs on it while it posts).
  if (auto q = Queue()) q->Stop();
}

// REQUIRES: the object is owned by a shared_ptr, so this must not be called from the constructor
// or destructor.
std::shared_ptr<PlgCacheHttpClt> PlgCacheHttpClt::Self() {
  return std::static_pointer_cast<PlgCacheHttpClt>(shared_from_this());
}

// Returns a copy of the pointer taken under `mu_`, so callers use the queue without holding the
// lock and keep it alive meanwhile. Null until the first configuration.
std::shared_ptr<utils::QueueTask> PlgCacheHttpClt::Queue() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cacheQueue_;
}

void PlgCacheHttpClt::LogWarn(utils::LogFormat format, const rt::Args& args) {
  utils::CurrILogger()->WarnTypefArgs(PlugId(), format.text, args, format.loc);
}

rt::Error PlgCacheHttpClt::ReloadConf(const wrapper::SuperValue& conf) {
  if (IsNone(conf)) return {};
  // The callbacks below hold the plug-in weakly; a strong capture in the worker's callback would
  // form a cycle through `cacheQueue_` and the destructor would not run.
  std::weak_ptr<PlgCacheHttpClt> weak = Self();
  (void)ReloadInputConf(conf.Find("input-ex"),
                        [weak](const rt::Any&, const std::string& channel, const rt::Any&,
                               const rt::Any& data, const rt::Any&, bool&) {
                          auto self = weak.lock();
                          if (!self) return false;
                          (void)self->SendKVs(channel, rt::Args{data});
                          return true;
                        });

  uint32_t expected = 0;
  // Only the first configuration wins this exchange. Later ones adjust the same queue, so values
  // already waiting survive a reload.
  if (startflag_.compare_exchange_strong(expected, 1)) {
    auto q = utils::NewQueueTaskFunc();
    q->Id = PlugId();
    q->ConfigMaxQueueSize(kRawQueueMax)
        ->ConfigWorkNum(1, 1)
        ->ConfigGrowWorkerIfTaskNum(0)
        ->ConfigIntervalCallBack(rt::kSecond, [weak] {
          if (auto self = weak.lock()) self->OnTaskWork();
        });
    {
      std::lock_guard<std::mutex> lock(mu_);
      cacheQueue_ = q;
    }
    // Started after `cacheQueue_` is published, because a pass that finds no queue returns at
    // once.
    if (options_.start_worker) q->Start();
  }
  std::shared_ptr<utils::QueueTask> q = Queue();

  conf.CheckExistsStrFunc("url", [this](const std::string& v) {
    // Registered variables ("$$name$$") are filled in first, then date placeholders such as
    // "$yyyy$". This happens when the configuration is applied, not per post, so the stored URL
    // stays fixed until the next reload. The text is built before taking the lock.
    std::string url =
        plgbase::ReplacePlaceholderForFileName(utils::ReplacePlaceholder(v, "$$", "$$"));
    std::lock_guard<std::mutex> lock(mu_);
    url_ = std::move(url);
  });
  conf.CheckExistsIntFunc("maxcache", [&](int64_t v) { q->ConfigMaxQueueSize(v); });
  conf.CheckExistsIntFunc("idle_sleep_interval_secs",
                          [&](int64_t v) { q->ConfigIdleSleepTime(IdleOfSecs(v)); });
  (void)ReloadOutputConf(conf.Find("output"));
  return {};
}

rt::Error PlgCacheHttpClt::SendKVs(const std::string& topic, const rt::Args& args) {
  // Checked before the queue test, so a released plug-in swallows data silently instead of
  // reporting an error.
  if (IsRelease() || stopping_.load()) return {};
  if (!Queue()) return rt::Error::New("插件尚未进行初始化");
  if (args.size() == 1) {
    wrapper::SuperValue tree = wrapper::SuperValue::FromAny(args[0]);
    if (tree) {
      // The clone lets the sender go on changing its own tree, and lets Enqueue and the worker
      // clear theirs.
      Enqueue(tree.CloneCache(false));
      return {};
    }
  }
  // A single argument that is no tree also ends here, since 1 is odd. No arguments at all pass the
  // test and queue an object holding just the topic.
  if (args.size() % 2 != 0) rt::Panic("kv Pairs 长度必须是双数");
  wrapper::SuperValue value = wrapper::NewSVObjectCache(false);
  value.SetKeyValue("topic", topic);
  value.SetKeyValues(args);
  Enqueue(value);
  return {};
}

// Takes over `value`: a tree the queue does not accept is counted and cleared here. Both callers
// hand in a tree of their own, so the clearing cannot touch the sender's data. `stopping_` is read
// again because a release may have begun since SendKVs tested it.
void PlgCacheHttpClt::Enqueue(const wrapper::SuperValue& value) {
  std::shared_ptr<utils::QueueTask> q = Queue();
  if (q && !stopping_.load() && !q->Push(value.AsAny())) return;
  pushfail_.fetch_add(1);
  value.Clear();
}

utils::ValueResult PlgCacheHttpClt::OnObjectNotify(const rt::Any&, int code, const rt::Any& data) {
  if (code == utils::kObjectNotifyConfigure) {
    wrapper::SuperValue conf = wrapper::SuperValue::FromAny(data);
    if (!conf) return {rt::Any(), rt::Error::New("非法的JSON配置")};
    return {rt::Any(), ReloadConf(conf)};
  }
  if (code == utils::kObjectNotifyRelease) Release();
  return {};
}

void PlgCacheHttpClt::Release() {
  // Must come before the stop: it turns new values away and makes a pass still running drop its
  // cache instead of posting on.
  stopping_.store(true);
  std::shared_ptr<utils::QueueTask> q = Queue();
  // Waits for the current pass (unless the release comes from the worker
  // itself, through an output plug-in: then the stop is only requested).
  if (q) q->Stop();
  if (q && q->WorkerNum() == 0 && plgbase::ProcessStopping()) PostHeldForStop(*q);
  (void)PlgBase::Close();
  if (q) {
    while (auto item = q->PopTaskArg()) {
      if (!item->empty()) wrapper::SuperValue::FromAny((*item)[0]).Clear();
    }
  }
  // The cache belongs to the worker until it has ended; a worker still in
  // its pass (a release from inside it) drops what is left when it sees the
  // stop.
  if (q && q->WorkerNum() == 0) {
    while (true) {
      utils::QueueItem item = postCache_.Pop();
      if (!item.ok) break;
      wrapper::SuperValue::FromAny(item.item).Clear();
    }
  }
}

// Runs passes on the releasing thread. With 3 packages cached and 22 values queued, the first pass
// packs 10 and posts 4 packages, the next two post 10 and 2 values. The deadline is tested between
// passes, so this loop does not cut short a post under way. What remains is only counted and
// logged here; Release clears it.
void PlgCacheHttpClt::PostHeldForStop(utils::QueueTask& q) {
  const auto deadline = plgbase::StopDeadline();
  // `stopping_` is already set, so without this flag checkPost would drop the cache instead of
  // posting it.
  flushing_.store(true);
  // Pass after pass until everything went, a package stays undelivered (the
  // peer is down) or the deadline comes.
  while ((q.Count() > 0 || postCache_.Count() > 0) && std::chrono::steady_clock::now() < deadline) {
    OnTaskWork();
    // checkPost leaves something behind only when a delivery failed, so another pass would just
    // try the same package again.
    if (postCache_.Count() > 0) break;
  }
  flushing_.store(false);
  const int32_t values = q.Count();
  const int32_t packages = postCache_.Count();
  if (values > 0 || packages > 0) {
    LogWarn("停止时未能提交, 丢弃数据包:%d, 未打包数据:%d", {rt::Any(packages), rt::Any(values)});
  }
}

void PlgCacheHttpClt::OnTaskWork() {
  std::shared_ptr<utils::QueueTask> q = Queue();
  if (!q) return;
  wrapper::SuperValue package = wrapper::NewSVObjectCache(false);
  // `list` refers to the array inside `package`, so items appended to it become part of the
  // document.
  wrapper::SuperValue list = package.ForceArrayByPath("list");
  int appended = 0;
  q->PopTaskArgMaxFunc(kPackageMax, [&](const rt::Args& values) {
    if (values.empty()) {
      LogWarn("压入了空数据!!!", {});
      return true;
    }
    wrapper::SuperValue item = wrapper::SuperValue::FromAny(values[0]);
    if (!item) {
      LogWarn("非法的数据类型!!!", {});
      return true;
    }
    list.SetIndexValue(-1, item);
    ++appended;
    return true;
  });
  if (appended > 0) {
    // A full cache drops its oldest package first.
    if (postCache_.Count() >= kCacheMax) {
      utils::QueueItem old = postCache_.Pop();
      if (old.ok) wrapper::SuperValue::FromAny(old.item).Clear();
    }
    postCache_.Push(package.AsAny());
  } else {
    package.Clear();
  }
  // Runs even when nothing was packed, so waiting packages are retried without new data arriving.
  checkPost();
}

void PlgCacheHttpClt::checkPost() {
  while (postCache_.Count() > 0) {
    // Tested before each package, so a release that arrives during a post takes effect as soon as
    // that post returns.
    if (stopping_.load() && !flushing_.load()) {
      // Released while this pass ran: what is cached is dropped.
      while (true) {
        utils::QueueItem item = postCache_.Pop();
        if (!item.ok) break;
        wrapper::SuperValue::FromAny(item.item).Clear();
      }
      return;
    }
    // Peek leaves the package in the cache while it is being sent; it is popped only after
    // delivery, so a failure keeps both the package and its place. "t" is written anew for every
    // attempt and thus tells the time of sending, not of packing.
    utils::QueueItem first = postCache_.Peek();
    if (!first.ok) return;
    wrapper::SuperValue package = wrapper::SuperValue::FromAny(first.item);
    package.SetKeyValue("t", rt::Time::Now().UnixSec());
    if (!innerPost(package)) return;
    (void)postCache_.Pop();
    package.Clear();
  }
}

// A valid output takes precedence over the URL and counts as delivery, so only the URL route can
// keep a package for retry. On the output route `lastPostResp_` and `lastPostInfo_` keep the
// values of the last URL post.
bool PlgCacheHttpClt::innerPost(const wrapper::SuperValue& package) {
  const std::string json = package.AsJSONBytes(false);
  std::string url;
  {
    // Copies the URL out under the lock so that the slow post below runs without it and a reload
    // or status request need not wait.
    std::lock_guard<std::mutex> lock(mu_);
    lastPostData_ = json;
    lastPostT_ = rt::Time::Now();
    url = url_;
  }
  std::shared_ptr<plgbase::InnerEx> out = OutputEx();
  if (out && out->IsValid()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      lastPostUrl_ = out->StatusString();
    }
    // The receiver must not keep the package: it is released right after.
    if (out->ReleaseFlag() == 0)
      out->DispatchData("", rt::Any(rt::ObjectPtr(out)), package.AsAny(), rt::Any());
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    lastPostUrl_ = url;
  }
  // With neither output nor URL the package counts as delivered and leaves the cache.
  if (url.empty()) return true;
  const auto start = std::chrono::steady_clock::now();
  const bool delivered = PostToURL(url, json);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string info =
      rt::Sprintf("[%s]consume:%.2f (s)", utils::DateTimeStringForShortShow(rt::Time::Now()), secs);
  std::lock_guard<std::mutex> lock(mu_);
  lastPostInfo_ = std::move(info);
  return delivered;
}

// Returns false only for a transport error or a status that counts as a failed fetch. Any other
// reply settles the package: a 500 is not retried, and neither is a reply whose body could not be
// read.
bool PlgCacheHttpClt::PostToURL(const std::string& url, const std::string& json) {
  yhttp::Client& client = options_.client != nullptr ? *options_.client : yhttp::LibClient();
  yhttp::ResponseResult r = client.Post(url, "application/json", json);
  std::string resp;
  bool delivered = true;
  if (r.err) {
    // The error text may quote the URL, and this string reaches the status page, so the password
    // is masked here.
    resp = rt::Sprintf("[%s]提交数据出现了异常:%s", dedure::NowString(),
                       MaskURLPasswordIn(r.err.Message(), url));
    delivered = false;
  } else if (yhttp::IsFetchFailureStatus(r.resp.StatusCode)) {
    resp = rt::Sprintf("[%s]响应异常[%d]:%s", dedure::NowString(), r.resp.StatusCode,
                       prjhttputils::GetRequestHeaderAsString(r.resp.Header));
    delivered = false;
  } else if (r.resp.BodyErr) {
    resp = prjhttputils::GetRequestHeaderAsString(r.resp.Header);
    LogWarn("提交数据后,读取响应异常:%s", {rt::Any(r.resp.BodyErr.Message())});
  } else {
    resp = r.resp.Body;
    if (!resp.empty()) {
      auto [reply, err] = wrapper::NewSVFromBufCache(resp, false);
      // A reply code of -1 is logged together with the posted JSON but does not cause a retry. The
      // default of 0 keeps replies without "code" quiet.
      if (!err && reply.IsObject() && reply.AsInt64("code", 0) == -1) {
        LogWarn("提交数据后,响应异常: %s", {rt::Any(json)});
      }
      reply.Clear();
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  lastPostResp_ = std::move(resp);
  return delivered;
}

std::string PlgCacheHttpClt::StatusText() const {
  std::shared_ptr<plgbase::InnerEx> out = OutputEx();
  std::string text;
  if (out) text = rt::Sprintf("output:%s", out->StatusString());
  std::lock_guard<std::mutex> lock(mu_);
  // Reads the member directly: Queue() would lock `mu_` a second time, and std::mutex is not
  // recursive.
  const int32_t raw = cacheQueue_ ? cacheQueue_->Count() : 0;
  text += rt::Sprintf("cache(raw in):%d, pushfail:%d\r\n", raw, pushfail_.load());
  text += rt::Sprintf("cache(pacakge):%d, max:%d\r\n", postCache_.Count(), kCacheMax);
  text += lastPostInfo_ + "\r\n";
  // `lastPostUrl_` holds the URL as used, password included, so it has to be masked on the way
  // out.
  text += rt::Sprintf("time:%s, url:%s\r\n", dedure::DateTimeString2(lastPostT_),
                      MaskURLPassword(lastPostUrl_));
  text += std::string(32, '=') + "\r\n";
  text += "post\r\n" + lastPostData_ + "\r\n\r\n\r\n";
  text += "response(响应如果出现异常, 则会中断, 而且会进行重试)\r\n" + lastPostResp_;
  return text;
}

HttpOpResult PlgCacheHttpClt::OnHttpStatus(const PlgHttpRecPtr& rec) {
  rec->ResponseBuf(StatusText());
  return {};
}

int32_t PlgCacheHttpClt::RawCount() const {
  std::shared_ptr<utils::QueueTask> q = Queue();
  return q ? q->Count() : 0;
}

// Returns the URL with its placeholders filled in and any password unmasked, so it is not fit for
// display as it is.
std::string PlgCacheHttpClt::URL() const {
  std::lock_guard<std::mutex> lock(mu_);
  return url_;
}

// Before the first configuration there is no queue to ask, so the default limit is reported.
int64_t PlgCacheHttpClt::MaxCache() const {
  std::shared_ptr<utils::QueueTask> q = Queue();
  return q ? q->MaxQueueSize() : kRawQueueMax;
}

rt::Duration PlgCacheHttpClt::IdleSleep() const {
  std::shared_ptr<utils::QueueTask> q = Queue();
  return q ? q->IdleSleep() : rt::kSecond;
}

// A first argument that is not text leaves the id empty. The plug-in comes back unconfigured, and
// make_shared provides the shared ownership that Self() relies on.
factory::CreateResult CreatePlgCacheHttpCltFunc(const rt::Args& args) {
  std::string id;
  if (!args.empty() && args[0].IsText()) id = args[0].AsText();
  return {std::make_shared<PlgCacheHttpClt>(std::move(id)), {}};
}

}  // namespace plgnet
