/*
 * Puts a plug-in's handlers on the process route table under a configurable prefix and traces
 * their exchanges. ReloadConf sets the switches and the prefix and may withdraw routes; the owner
 * then registers its handlers again, and the RouteSet decides what gets published. A request
 * reaches JSONApiAdapter, which answers or refuses early, or decodes the body, lets CheckInitial
 * hook the reply and calls the owner's function. Configuration and request threads meet in two
 * atomics and the fields behind mu_.
 */
#include "plg/plgnet/inner_http.h"

#include <chrono>
#include <vector>

#include "MyProj/PrjHttpUtils/http_tools.h"
#include "MyProj/PrjHttpUtils/resp_helper.h"
#include "goutils/gohttp/body.h"
#include "goutils/gohttp/comm.h"
#include "goutils/gohttp/status.h"
#include "goutils/utils/default_logger.h"
#include "plg/plgbase/capability.h"
#include "plg/plgnet/trace_text.h"
#include "rt/fmt.h"

namespace plgnet {

namespace {

// Exact, case-sensitive match without trimming: "True" or " 1" counts as false.
bool IsTrueText(std::string_view s) {
  return s == "true" || s == "TRUE" || s == "1" || s == "YES" || s == "yes" || s == "是";
}

// The JSON route adapter: one HttpRec per request, then the handler.
class JSONApiAdapter : public gohttp::Handler {
 public:
  JSONApiAdapter(std::weak_ptr<InnerHttp> inner, JSONApiFunc fn, bool pooled)
      : inner_(std::move(inner)), fn_(std::move(fn)), pooled_(pooled) {}

  // The cross-origin headers come first so that the early OPTIONS reply carries them too. When the
  // InnerHttp is gone the handler still runs, just without those headers and the trace.
  void ServeHTTP(gohttp::ResponseWriter& w, gohttp::Request& r) override {
    auto rec = prjhttputils::NewHttpRec(&w, &r);
    InnerHttpPtr inner = inner_.lock();
    if (inner != nullptr && inner->AllowCrossAccess()) prjhttputils::AllowCrossAccessSet(&w);
    if (r.Method == "OPTIONS") {
      rec->ResponseText("succ");
      return;
    }
    if (r.ContentLength > rec->MaxBodyBytes) {
      // Declared past what the record reads: refused before any of it is
      // sent.
      gohttp::Error(w, gohttp::ErrBodyTooLarge().Message(), gohttp::StatusRequestEntityTooLarge);
      return;
    }
    (void)rec->DecodeRequestBodyAsJSONCache(pooled_);
    // After decoding, because the trace copies rec->BodyBuf, and before fn_, so the reply hook is
    // in place when the handler answers.
    if (inner != nullptr) inner->CheckInitial(*rec);
    fn_(rec);
    if (pooled_ && !rec->Req.IsNil()) rec->Req.Clear();
  }
  std::string TypeName() const override { return "*plgnet.JSONApiAdapter"; }

 private:
  const std::weak_ptr<InnerHttp> inner_;
  const JSONApiFunc fn_;
  const bool pooled_;
};

}  // namespace

InnerHttp::InnerHttp(const rt::ObjectPtr& owner) : owner_(owner) {}

InnerHttpPtr NewInnerHttp(const rt::ObjectPtr& owner) {
  auto http = std::make_shared<InnerHttp>(owner);
  std::weak_ptr<InnerHttp> weak = http;
  // The callback holds a weak pointer because http owns routes_; a shared one would let the route
  // set keep its own owner alive.
  http->routes_ = RouteSet::New([weak](const std::string& pattern) {
    if (auto self = weak.lock()) self->warnWaiting(pattern);
  });
  return http;
}

InnerHttpPtr NewInnerHttp(const rt::ObjectPtr& owner, plgbase::PlgMsgList& msgs) {
  InnerHttpPtr http = NewInnerHttp(owner);
  std::weak_ptr<rt::Object> weak = owner;
  http->OnRoutesWait = [weak, list = &msgs](const std::string& text) {
    // The list lives as long as its owner.
    if (auto alive = weak.lock()) list->LogWarnMessage("%s", text);
  };
  return http;
}

void InnerHttp::warnWaiting(const std::string& pattern) {
  const std::string text = rt::Sprintf(kRouteWaitFormat, pattern);
  if (OnRoutesWait) {
    OnRoutesWait(text);
    return;
  }
  std::string type = "InnerHttp";
  if (auto id = std::dynamic_pointer_cast<plgbase::IPlugin_GetPlugID>(OwnerPlug())) {
    type = id->GetPlugID();
  }
  utils::CurrILogger()->WarnTypef(type, "%s", text);
}

std::string InnerHttp::WithSlash(std::string_view uri) {
  if (!uri.empty() && uri.front() == '/') return std::string(uri);
  return "/" + std::string(uri);
}

rt::Error InnerHttp::ReloadConf(const wrapper::SuperValue& conf) {
  {
    // Done before the nil check, so even an empty configuration leaves a trace list; later reloads
    // keep the list and its entries.
    std::lock_guard lock(mu_);
    if (tracelst_ == nullptr) tracelst_ = std::make_shared<utils::SyncCycleList>(kTraceListMax);
  }
  if (conf.IsNil() || conf.Val() == nullptr) return {};
  conf.CheckExistsStrFunc("http-allow-cross-access", [this](const std::string& v) {
    allowCross_.store(IsTrueText(v), std::memory_order_relaxed);
  });
  // Just the low byte is kept: 256 is stored as 0 and 257 as 1.
  traceFlag_.store(static_cast<uint8_t>(conf.IntByPath("trace-debug", 0) & 0xFF),
                   std::memory_order_relaxed);
  std::string prefix;
  if (!conf.CheckExistsStrFunc("api-prefix", [&prefix](const std::string& v) { prefix = v; })) {
    return {};
  }
  bool withdraw = false;
  {
    std::lock_guard lock(mu_);
    if (!prefix.empty()) {
      // "/api/" becomes "/api", "/" becomes "" and "/api//" becomes "/api/".
      if (prefix.back() == '/') prefix.pop_back();
      if (prefix != apiPrefix_) {
        withdraw = !apiPrefix_.empty();
        apiPrefix_ = prefix;
      }
    } else {
      withdraw = !apiPrefix_.empty();
    }
  }
  // Outside the lock, so mu_ is not held while the RouteSet works under its own mutex.
  if (withdraw) unRegister();
  return {};
}

void InnerHttp::CheckRegisterApiURI(std::string_view uri, gohttp::HandlerPtr handler) {
  std::string pattern = GetApiPrefix() + WithSlash(uri);
  // The slashed uri is the record's key, so "x" and "/x" share one record; with the prefix "/api"
  // both give the pattern "/api/x".
  CheckRegisterApi(WithSlash(uri), pattern, std::move(handler));
}

// The uri becomes the key unchanged. Pass it with its leading "/", because UnRegisterApi,
// RecordedPattern and Published look up the slashed form.
void InnerHttp::CheckRegisterApi(std::string_view uri, std::string_view pattern,
                                 gohttp::HandlerPtr handler) {
  // The same pattern again changes nothing once it is published, or while
  // an empty "api-prefix" keeps it withdrawn; one that another owner holds,
  // or that waits for the route table, is tried again.
  (void)routes_->PublishChanged(std::string(uri), std::string(pattern), std::move(handler));
}

void InnerHttp::CheckRegisterJSONApi(std::string_view uri, JSONApiFunc fn) {
  CheckRegisterApiURI(uri, JSONApiHandler(std::move(fn)));
}

gohttp::HandlerPtr InnerHttp::JSONApiHandler(JSONApiFunc fn) {
  // UseSvCache is copied into the adapter here, so changing it later does not reach handlers
  // already made.
  return std::make_shared<JSONApiAdapter>(weak_from_this(), std::move(fn), UseSvCache);
}

void InnerHttp::UnRegisterApi(std::string_view uri) { routes_->Forget(WithSlash(uri)); }

void InnerHttp::unRegister() { routes_->WithdrawAll(); }

void InnerHttp::Release() {
  unRegister();
  std::lock_guard lock(mu_);
  owner_.reset();
}

void InnerHttp::CheckInitial(prjhttputils::HttpRec& rec) {
  if (AllowCrossAccess()) prjhttputils::AllowCrossAccessSet(rec.RespW);
  if (TraceFlag() != 1 || rec.ReqR == nullptr) return;
  auto list = Tracelst();
  if (list == nullptr) return;
  const gohttp::Request& r = *rec.ReqR;
  std::string text = rt::Sprintf("[%s]请求参数\n", prjhttputils::GetHttpClientAddr(r));
  text += "url:" + MaskTokenQuery(r.RequestURI) + "\n";
  text += "Method:" + r.Method + "\n";
  text += RequestHeaderText(r.Header);
  text += "\n";
  text += rec.BodyBuf;
  text += "\n";
  const auto start = std::chrono::steady_clock::now();
  // The hook owns the request text and shares the list, so it needs neither the InnerHttp nor the
  // request when the reply is sent.
  rec.OnResponseFunc = [list, start, text = std::move(text)](const gohttp::Header& header,
                                                             std::string_view body) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    std::string entry = text;
    entry += rt::Sprintf("响应(%d ms)\n", static_cast<int64_t>(ms));
    entry += ResponseHeaderText(header);
    entry += "\n";
    entry += body;
    entry += "\n";
    // Passed as an argument, so a "%" in a body or URL is not read as a format directive.
    list->LogMsg("%s", entry);
  };
}

// The values are read under separate guards, so a reload in between can mix old and new ones. The
// count includes withdrawn and waiting records.
void InnerHttp::FillHttpStatus(const wrapper::SuperValue& status) const {
  const size_t n = routes_->Size();
  const std::string prefix = GetApiPrefix();
  status.SetKeyValue("api-prefix", prefix);
  status.SetKeyValue("trace-debug", static_cast<int64_t>(TraceFlag()));
  status.SetKeyValue("allow-cross", AllowCrossAccess());
  status.SetKeyValue("handle-cnt", static_cast<int64_t>(n));
}

std::string InnerHttp::GetApiPrefix() const {
  std::lock_guard lock(mu_);
  return apiPrefix_;
}

std::shared_ptr<utils::SyncCycleList> InnerHttp::Tracelst() const {
  std::lock_guard lock(mu_);
  return tracelst_;
}

rt::ObjectPtr InnerHttp::OwnerPlug() const {
  std::lock_guard lock(mu_);
  return owner_.lock();
}

std::string InnerHttp::RecordedPattern(std::string_view uri) const {
  return routes_->PatternOf(WithSlash(uri));
}

bool InnerHttp::Published(std::string_view uri) const {
  return routes_->StateOf(WithSlash(uri)) == RouteSet::State::kPublished;
}

}  // namespace plgnet
