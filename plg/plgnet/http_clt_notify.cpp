/*
 * Performs the fetch step of a polled notification and reports its outcome. HttpPollPlg decides
 * when Request runs; Request stores the result in the shared fields under mu_, and the success
 * count and last URL it writes decide whether the next poll fetches again. StatusJSON works from a
 * snapshot of those fields.
 */
#include "plg/plgnet/http_clt_notify.h"

#include <utility>

#include "MyProj/PrjHttpClt/json_fetch.h"
#include "MyProj/PrjHttpUtils/json2table.h"
#include "dedure/timeconv.h"
#include "plg/plgnet/trace_text.h"
#include "rt/fmt.h"

namespace plgnet {

PlgHttpCltNotify::PlgHttpCltNotify(std::string id, HttpPollOptions options)
    : HttpPollPlg(std::move(id), options) {}

rt::Error PlgHttpCltNotify::ReloadConf(const wrapper::SuperValue& conf) {
  if (!conf || conf.Val() == nullptr) return {};
  ApplyURLConf(conf, false);
  StartPoll();
  return {};
}

void PlgHttpCltNotify::Request() {
  // The URL is copied and the fetch runs without mu_, so a slow server does not block status calls
  // or a new configuration.
  const std::string url = Snapshot().url;
  prjhttpclt::TreeResult r = prjhttpclt::GetUrlAsJSON(Client(), url);
  if (r.err) {
    // The error text may itself contain the URL, so both are masked.
    const std::string why = MaskURLPasswordIn(r.err.Message(), url);
    const std::string shown = MaskURLPassword(url);
    {
      std::lock_guard<std::mutex> lock(mu_);
      fields_.last_resp = rt::Sprintf("接口访问异常:%s, url:%s", why, shown);
      fields_.last_resp_t = rt::Time::Now();
    }
    LogWarn("请求异常:%s, url:%s", {rt::Any(why), rt::Any(shown)});
    r.tree.Clear();
    return;
  }
  std::string text = r.tree.AsJSONBytes(false);
  // A reply without "code" reads as 0 and counts as a success.
  const bool counts = r.tree.AsInt64("code", 0) != -1;
  r.tree.Clear();
  std::lock_guard<std::mutex> lock(mu_);
  fields_.last_resp = std::move(text);
  fields_.last_resp_t = rt::Time::Now();
  if (counts) ++fields_.request_succ_n;
  // Holds the URL actually fetched: if the configuration switched from A to B meanwhile, the next
  // Poll sees that B differs from A, zeroes the count and fetches B.
  fields_.lastRequestURL = url;
}

wrapper::SuperValue PlgHttpCltNotify::StatusJSON() const {
  const Fields f = Snapshot();
  wrapper::SuperValue st = wrapper::NewSVObjectCache(false);
  st.SetKeyValue("request_succ_n", f.request_succ_n);
  st.SetKeyValue("startflag", static_cast<int64_t>(StartFlag()));
  st.SetKeyValue("last_request_task_t", dedure::DateTimeString2(f.last_request_task_t));
  st.SetKeyValue("last_resp", f.last_resp);
  st.SetKeyValue("last-resp-t", dedure::DateTimeString2(f.last_resp_t));
  st.SetKeyValue("last-url", MaskURLPassword(f.lastRequestURL));
  return st;
}

HttpOpResult PlgHttpCltNotify::OnHttpStatus(const PlgHttpRecPtr& rec) {
  wrapper::SuperValue st = StatusJSON();
  if (rec->RespW != nullptr)
    prjhttputils::JSON2TableRec(*rec->RespW, "", st.AsJSONBytesEx(false, false));
  st.Clear();
  return {};
}

factory::CreateResult CreatePlgHttpCltNotifyFunc(const rt::Args& args) {
  std::string id = !args.empty() && args[0].IsText() ? args[0].AsText() : std::string();
  return {std::make_shared<PlgHttpCltNotify>(std::move(id)), {}};
}

}  // namespace plgnet
