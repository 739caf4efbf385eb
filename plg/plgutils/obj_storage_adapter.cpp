/*
 * Forwards lease, ping and release calls to a pool over HTTP and turns each reply into the result
 * or error the caller gets. ReloadConf has to run first, because it creates the worker group
 * without which Post refuses. GetValue and OperaAction check the request object, build the route's
 * URL and hand the object's JSON to Post, which blocks until a worker has sent it or the wait runs
 * out. The request object is input and output at once: reply fields are written back into it. mu_
 * is held only to copy or swap settings, so no post runs under it.
 */
#include "plg/plgutils/obj_storage_adapter.h"

#include <utility>
#include <vector>

#include "MyProj/PrjHttpClt/json_fetch.h"
#include "MyProj/PrjHttpUtils/json2table.h"
#include "dedure/text.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/timefn.h"
#include "plg/plgutils/plg_common.h"
#include "rt/fmt.h"

namespace plgutils {

namespace {

constexpr int32_t kMinWorkers = 1;
constexpr int32_t kMaxWorkers = 5;
constexpr int32_t kQueuePerSession = 128;

bool IsEmptyConf(const wrapper::SuperValue& conf) { return !conf || conf.Val() == nullptr; }

// Objects and arrays are serialized, so a replacement can hit keys as well as values; anything
// else goes through its plain string form.
std::string DataText(const wrapper::SuperValue& d) {
  if (!d) return "";
  if (d.IsObject() || d.IsArray()) return d.AsJSONBytesEx(false, false);
  return d.String();
}

}  // namespace

ObjStorageAdapter::ObjStorageAdapter(std::string id)
    : PlgBase(std::move(id)), msgs_(*this, false) {}

ObjStorageAdapter::~ObjStorageAdapter() {
  // The group is moved out under the lock but stopped after it, so mu_ stays free while Stop runs.
  std::shared_ptr<utils::MultiGroupTask> w;
  {
    std::lock_guard<std::mutex> lock(mu_);
    w = std::move(workers_);
  }
  if (w) w->Stop();
}

std::string ObjStorageAdapter::Url() const {
  std::lock_guard<std::mutex> lock(mu_);
  return url_;
}

std::shared_ptr<utils::MultiGroupTask> ObjStorageAdapter::Workers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return workers_;
}

// An empty configuration changes nothing and is no error. Repeated calls are allowed: the worker
// group from the first call stays, while url and pairs are replaced.
rt::Error ObjStorageAdapter::ReloadConf(const wrapper::SuperValue& conf) {
  if (IsEmptyConf(conf)) return {};
  msgs_.MakeList();
  // Set only by the call that creates the group, so Start runs once, and outside the lock.
  std::shared_ptr<utils::MultiGroupTask> start;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!workers_) {
      workers_ = utils::NewMultiGroupTask();
      workers_->Id = PlugId();
      workers_->ConfigWorkType(2)
          .ConfigMinWork(kMinWorkers)
          .ConfigMaxWork(kMaxWorkers)
          .ConfigChannelMaxQueueSize(kQueuePerSession);
      start = workers_;
    }
    const std::string repl = conf.StringByName("data-repl", "");
    // Pairs are parsed again only when their raw text changed. A published map is never modified,
    // just replaced, which lets ReplaceData keep using its own pointer after it has released mu_.
    if (repl != data_repl_raw_) {
      data_repl_raw_ = repl;
      if (repl.empty()) {
        data_repl_map_.reset();
      } else {
        auto m = std::make_shared<dedure::StrMap>();
        m->ParseKVPairs(repl, "=", "\n");
        data_repl_map_ = std::move(m);
      }
    }
    std::string url = utils::ReplacePlaceholder(conf.StringByName("url", ""), "$$", "$$");
    // Routes are appended as "/get" and the like, so a base ending in "/objs/" is cut to "/objs"
    // and gives "/objs/get" instead of "/objs//get". One slash is removed, not a run of them.
    if (!url.empty() && url.back() == '/') url.pop_back();
    url_ = std::move(url);
  }
  if (start) start->Start();
  return {};
}

// Has three ways to end: the group's own error, the timeout error when the task never ran, or
// whatever reply and error the HTTP call produced.
ObjStorageAdapter::PostResult ObjStorageAdapter::Post(const std::string& sid,
                                                      const std::string& url,
                                                      const std::string& json) {
  auto w = Workers();
  if (!w) return {{}, rt::Error::New("[停止工作]不能压入任务")};
  // The task shares this result and owns copies of url and json, so it does not depend on this
  // stack frame even if Post returns before it runs.
  auto out = std::make_shared<PostResult>();
  utils::MultiGroupTask::WaitResult r =
      w->PostTaskFuncAndWait(rt::Any(sid), rt::Duration(startWaitNs_.load()), [out, url, json] {
        prjhttpclt::TreeResult t = prjhttpclt::PostJsonEx2(url, json);
        out->reply = t.tree;
        out->err = t.err;
      });
  if (r.err) return {{}, r.err};
  // OperaAction recognises a timed-out release by this exact text, so the two strings must change
  // together.
  if (!r.ran) return {{}, rt::Error::New("排队执行超时")};
  return *out;
}

// Returns the reply's "data" as it is when there are no pairs or no data. Pairs work one after
// another on the same text, so a later pair can also change what an earlier one inserted.
wrapper::SuperValue ObjStorageAdapter::ReplaceData(const std::string& sid,
                                                   const wrapper::SuperValue& reply) {
  wrapper::SuperValue data = reply.Find("data");
  std::shared_ptr<const dedure::StrMap> pairs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pairs = data_repl_map_;
  }
  if (!pairs || pairs->Len() == 0 || !data) return data;
  std::string text = DataText(data);
  pairs->SortRange([&](const std::string& k, const std::string& v) {
    text = dedure::ReplaceAll(text, k, v);
    return true;
  });
  // Plain text replacement can break the JSON: replacing a quoted key with a bare x gives
  // {x:"ua"}. The caller then gets the data without replacements, and a warning is logged.
  auto [tree, err] = wrapper::NewSVFromBufCache(text, false);
  if (err) {
    msgs_.LogWarnMessage("[%s]替换后解析异常:%s, resp:%s", sid, err.Message(),
                         reply.AsJSONBytesEx(false, false));
    return data;
  }
  return tree;
}

// A kind other than 1, or a missing request, yields an empty value instead of an error.
rt::Any ObjStorageAdapter::GetValue(int kind, const rt::Args& args) {
  if (kind != 1 || args.empty()) return {};
  wrapper::SuperValue req = wrapper::SuperValue::FromAny(args[0]);
  if (!req) return {};
  const std::string sid = req.StringByName("sessionid", "");
  if (sid.empty()) return rt::Any(rt::Error::New("缺少sessionid参数"));
  PostResult r = Post(sid, rt::Sprintf("%s/get", Url()), req.AsJSONBytesEx(false, true));
  if (r.err) return rt::Any(r.err);
  // A missing "code" reads as 0 and counts as success. With errcode 102 the error text becomes
  // "102:msg"; with errcode below 1 it is the message alone.
  if (r.reply.AsInt64("code", 0) == -1) {
    const int64_t errcode = r.reply.AsInt64("errcode", 0);
    const std::string msg =
        r.reply.Exists("msg") ? r.reply.StringByName("msg", "") : "未知的认证错误消息";
    if (errcode < 1) return rt::Any(rt::Error::New(rt::Sprintf("%s", msg)));
    return rt::Any(rt::Error::New(rt::Sprintf("%d:%s", errcode, msg)));
  }
  req.SetKeyString("id", r.reply.StringByName("id", ""));
  // Without data in the reply, a "data" key the caller had already set stays as it was.
  if (wrapper::SuperValue d = ReplaceData(sid, r.reply)) {
    req.SetKeyValue("data", d.CloneCache(false));
  }
  return req.AsAny();
}

// Arguments are checked before the kind, so an unknown kind passes silently only if an argument is
// present. Ping hands post errors to the caller, while release reports just bad parameters.
rt::Error ObjStorageAdapter::OperaAction(int kind, const rt::Args& args) {
  if (args.empty()) return rt::Error::New("非法的传入参数");
  if (kind != 1 && kind != 2) return {};
  wrapper::SuperValue req = wrapper::SuperValue::FromAny(args[0]);
  if (!req) return rt::Error::New("非法的传入参数");
  const std::string sid = req.StringByName("sessionid", "");
  const std::string id = req.StringByName("id", "");
  const std::string url = Url();
  if (kind == 1) {
    if (sid.empty()) return rt::Error::New("参数异常:SessionID为空");
    if (id.empty()) return rt::Error::New("参数异常:对象ID为空");
    const std::string json = req.AsJSONBytesEx(false, true);
    const std::string to = rt::Sprintf("%s/ping", url);
    PostResult r = Post(sid, to, json);
    if (r.err) {
      msgs_.LogWarnMessage("执行PING异常:%s, data:%s, url:%s", r.err.Message(), json, to);
      return r.err;
    }
    // The code is not looked at here: after an empty error the caller still has to read "code"
    // from the request. When the post fails, the request is left untouched.
    req.CopyFrom(r.reply);
    return {};
  }
  if (sid.empty()) return rt::Error::New("sessionid为空");
  if (id.empty()) return rt::Error::New("对象ID为空");
  const std::string json = req.AsJSONBytesEx(false, true);
  const std::string to = rt::Sprintf("%s/release", url);
  PostResult r = Post(sid, to, json);
  if (r.err && r.err.Message() == "排队执行超时") return {};
  if (r.err) {
    msgs_.LogWarnMessage("执行release异常:%s, data:%s, url:%s", r.err.Message(), json, to);
  } else if (r.reply.AsInt64("code", 0) == -1) {
    const std::string msg = r.reply.Exists("msg") ? r.reply.StringByName("msg", "") : "未知错误";
    msgs_.LogWarnMessage("执行release异常:%s, data:%s, url:%s", msg, json, to);
  }
  return {};
}

rt::Error ObjStorageAdapter::Close() {
  // The pointer stays in workers_, so the status page can still read the group after Close. The
  // destructor will call Stop on it again.
  if (auto w = Workers()) w->Stop();
  (void)PlgBase::Close();
  return {};
}

plgnet::HttpOpResult ObjStorageAdapter::OnHttpStatus(const plgnet::PlgHttpRecPtr& rec) {
  // Null until the first ReloadConf with a non-empty configuration, hence the fallbacks to empty
  // text below.
  auto w = Workers();
  switch (rec->QryAsInt("type", 0)) {
    case 99: {
      wrapper::SuperValue st = wrapper::NewSVObjectCache(false);
      st.SetKeyString("url", Url());
      st.SetKeyString("workers", w ? w->StatusSimpleString() : "");
      st.SetKeyString("now", utils::NowString());
      if (rec->QryAsInt("json", 0) == 1) {
        rec->ResponseBuf(st.AsJSONBytesEx(false, true));
      } else if (rec->RespW != nullptr) {
        prjhttputils::JSON2TableRec(*rec->RespW, "", st.AsJSONBytesEx(false, false));
      }
      break;
    }
    case 98:
      if (auto l = msgs_.List()) rec->ResponseSyncListNEx(*l);
      break;
    case 97:
      rec->ResponseBuf(w ? w->StatusString() : "");
      break;
    default:
      rec->ResponseBuf(plgbase::StatusLinkPage({{"status?type=99", "status"},
                                                {"status?type=98&n=100&searchval=", "msglist"},
                                                {"status?type=97", "worker-status"}}));
      break;
  }
  return {};
}

factory::CreateResult CreateObjStorageAdapterPlgFunc(const rt::Args& args) {
  // The new adapter has no workers yet and refuses posts until ReloadConf has run.
  return {std::make_shared<ObjStorageAdapter>(IdOfArgs(args)), {}};
}

}  // namespace plgutils
