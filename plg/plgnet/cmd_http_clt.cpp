#include "plg/plgnet/cmd_http_clt.h"

#include <utility>

#include "MyProj/PrjHttpClt/json_fetch.h"
#include "MyProj/PrjHttpUtils/json2table.h"
#include "MyProj/PrjHttpUtils/resp_helper.h"
#include "dedure/timeconv.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/plug_registry.h"
#include "plg/plgnet/trace_text.h"
#include "rt/fmt.h"

namespace plgnet {

namespace {

// Writes "****" for the value of every "conf" member, at any depth.
void MaskConf(const wrapper::SuperValue& node) {
  const bool object = node.IsObject();
  if (!object && !node.IsArray()) return;
  const int64_t n = node.Length();
  for (int64_t i = 0; i < n; ++i) {
    if (object && node.KeyNameByIndex(i) == "conf") {
      node.SetKeyValue("conf", std::string(kMaskedValue));
      continue;
    }
    MaskConf(node.ValueByIndex(i));
  }
}

// A reply as people may see it: whole while the host shows configurations,
// else with every item's "conf" masked (indented like the stored text).
std::string ShownReply(const std::string& text) {
  if (text.empty() || plgbase::ShowPlugConf()) return text;
  auto [tree, err] = wrapper::NewSVFromBufCache(text, false);
  if (err) return text;
  MaskConf(tree);
  std::string out = tree.AsJSONBytes(false);
  tree.Clear();
  return out;
}

wrapper::SuperValue ListOfReply(const wrapper::SuperValue& reply) {
  if (reply.IsArray()) return reply;
  if (wrapper::SuperValue list = reply.Find("list")) return list;
  return reply.Find("cmd-list");
}

}  // namespace

PlgCmdHttpClt::PlgCmdHttpClt(std::string id, HttpPollOptions options)
    : HttpPollPlg(std::move(id), options) {}

PlgCmdHttpClt::~PlgCmdHttpClt() = default;

rt::Error PlgCmdHttpClt::ReloadConf(const wrapper::SuperValue& conf) {
  if (!conf || conf.Val() == nullptr) return {};
  ApplyURLConf(conf, true);
  conf.CheckExistsIntFunc("check-list", [this](int64_t v) {
    std::lock_guard<std::mutex> lock(mu_);
    check_list_flag_ = v;
  });
  std::call_once(timer_once_, [this] {
    std::weak_ptr<PlgCmdHttpClt> weak = std::static_pointer_cast<PlgCmdHttpClt>(shared_from_this());
    timer_.SetTrigID(rt::Any(rt::Sprintf("%s-reload-%d", PlugId(), timer_.ObjectDNA())));
    timer_.SetOnTimer([weak](const rt::Any&) {
      if (auto self = weak.lock()) self->Request();
    });
  });
  timer_.ConfigInterval(conf.AsInt64("reload-interval-secs", 0) * rt::kSecond,
                        utils::Timer::kPlainInterval);
  StartPoll();
  return {};
}

void PlgCmdHttpClt::Release() {
  HttpPollPlg::Release();
  timer_.Close();
}

void PlgCmdHttpClt::Request() {
  // The list loaded below may release this plug-in: it lives until the end.
  auto hold = shared_from_this();
  std::lock_guard<std::mutex> fetch(fetch_mu_);
  if (IsRelease()) return;
  const std::string url = Snapshot().url;
  prjhttpclt::TreeResult r = prjhttpclt::GetUrlAsJSON(Client(), url);
  if (r.err) {
    LogWarn("获取命令数据异常:%s, url:%s",
            {rt::Any(MaskURLPasswordIn(r.err.Message(), url)), rt::Any(MaskURLPassword(url))});
    r.tree.Clear();
    return;
  }
  std::string text = r.tree.AsJSONBytes(false);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (text == fields_.last_resp) {
      r.tree.Clear();
      return;
    }
    fields_.last_resp = text;
    fields_.last_resp_t = rt::Time::Now();
  }
  wrapper::SuperValue list = ListOfReply(r.tree);
  if (!list || !(list.IsArray() || list.IsObject()) || list.Length() == 0) {
    LogWarn("缺少命令数据:%s", {rt::Any(ShownReply(text))});
    r.tree.Clear();
    return;
  }
  plgbase::PlugListResult res = plgbase::ReloadPlgFromJSONList(list);
  r.tree.Clear();
  if (res.err) LogWarn("处理命令异常:(%d)%s", {rt::Any(res.code), rt::Any(res.err.Message())});
  if (res.count > 0) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++fields_.request_succ_n;
      fields_.lastRequestURL = url;
    }
    LogInfo("加载成功插件:%d", {rt::Any(res.count)});
  }
}

int64_t PlgCmdHttpClt::CheckListFlag() const {
  std::lock_guard<std::mutex> lock(mu_);
  return check_list_flag_;
}

std::string PlgCmdHttpClt::ShownResp() const { return ShownReply(Snapshot().last_resp); }

HttpOpResult PlgCmdHttpClt::OnHttpStatus(const PlgHttpRecPtr& rec) {
  gohttp::ResponseWriter* w = rec->RespW;
  if (w == nullptr) return {};
  switch (rec->QryAsInt("type", 0)) {
    case 99: {
      const Fields f = Snapshot();
      wrapper::SuperValue st = wrapper::NewSVObjectCache(false);
      st.SetKeyValue("request_succ_n", f.request_succ_n);
      st.SetKeyValue("startflag", static_cast<int64_t>(StartFlag()));
      st.SetKeyValue("last_request_task_t", dedure::DateTimeString2(f.last_request_task_t));
      st.SetKeyValue("last_resp", ShownReply(f.last_resp));
      st.SetKeyValue("last-resp-t", dedure::DateTimeString2(f.last_resp_t));
      prjhttputils::JSON2TableRec(*w, "", st.AsJSONBytesEx(false, false));
      st.Clear();
      break;
    }
    case 1:
      if (rec->QryAsInt("json", 0) == 1) {
        prjhttputils::ResponseAsJSONBuf(w, "[]");
      } else {
        prjhttputils::JSON2Table(*w, "", "[]");
      }
      break;
    case 2:
      rec->ResponseBuf(ShownResp());
      break;
    default:
      (void)prjhttputils::ResponseBodyHtml(
          *w, rt::Sprintf("<div><a href=\"%s\">%s</a></div>", "status?type=99", "status") +
                  rt::Sprintf("<div><a href=\"%s\">%s</a></div>", "status?type=2", "last-get"));
      break;
  }
  return {};
}

factory::CreateResult CreateCmdHttpCltPlugFunc(const rt::Args& args) {
  std::string id = !args.empty() && args[0].IsText() ? args[0].AsText() : std::string();
  return {std::make_shared<PlgCmdHttpClt>(std::move(id)), {}};
}

}  // namespace plgnet
