/*
 * Relays topic messages between a local hub and a websocket client that runs on its own thread.
 * The first usable url given to ReloadConf creates the client, wires its callbacks and starts that
 * thread; later urls only redirect it. Incoming messages pass from the client's callback into the
 * hub, while outgoing ones are queued on the default workers and reach the client in Publish, so
 * senders learn of failures only from the status. Callbacks hold the plug-in weakly, because it
 * owns the hub and the client that store them. Shutdown stops the client before joining its
 * thread.
 */
#include "plg/plgnet/wsclt_ex_plg.h"

#include <utility>

#include "MyProj/PrjHttpUtils/json2table.h"
#include "goutils/utils/default_logger.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/panic_handler.h"
#include "goutils/utils/timefn.h"
#include "plg/plgbase/host_helpers.h"
#include "rt/fmt.h"

namespace plgnet {

namespace {

// Reads every text of the tree once, which resolves escaped texts in place.
void ResolveTexts(const wrapper::SuperValue& sv) {
  if (sv.IsObject() || sv.IsArray()) {
    // Containers recurse and leaves are read: for {"a":["x",1]} the walk goes through the object
    // and the array, then calls String() on "x" and on 1.
    sv.Range([](const std::string&, const wrapper::SuperValue& child) {
      ResolveTexts(child);
      return true;
    });
    return;
  }
  (void)sv.String();
}

}  // namespace

ProjWsCltExPlug::ProjWsCltExPlug(std::string id)
    : PlgBase(id),
      plugId_(std::move(id)),
      ex_(utils::NewSubscribeCenterASync()),
      monitor_send_(std::make_shared<utils::MonitorSpeedSizeRec>()),
      monitor_recv_(std::make_shared<utils::MonitorSpeedSizeRec>()) {}

// Covers a plug-in dropped without Release: destroying a std::thread that is still joinable would
// terminate the process.
ProjWsCltExPlug::~ProjWsCltExPlug() {
  if (wsclt_) wsclt_->Stop();
  if (loop_.joinable()) loop_.join();
}

std::shared_ptr<ProjWsCltExPlug> NewProjWsCltExPlug(std::string id) {
  // The hooks need shared_from_this(), which works only once a shared_ptr owns the object, so they
  // cannot be installed in the constructor.
  auto p = std::make_shared<ProjWsCltExPlug>(std::move(id));
  p->InstallHubHooks();
  return p;
}

void ProjWsCltExPlug::InstallHubHooks() {
  std::weak_ptr<ProjWsCltExPlug> weak = std::static_pointer_cast<ProjWsCltExPlug>(shared_from_this());
  ex_->SetOnSubChannel([weak](const std::string& channel, int) {
    auto self = weak.lock();
    if (!self || channel == "*" || self->wssubtag_.load() != 1) return;
    if (auto c = self->Client()) c->SubScribleTopic(channel);
  });
  // wssubtag_ is not consulted here, so a topic forwarded earlier is still withdrawn after the
  // setting has been switched to 0.
  ex_->SetOnUnSubChannel([weak](const std::string& channel, int count) {
    auto self = weak.lock();
    if (!self || count != 0 || channel == "*") return;
    if (auto c = self->Client()) (void)c->UnsubScribleTopic(channel);
  });
}

std::shared_ptr<prjhttpws::WsHttpClt> ProjWsCltExPlug::Client() const {
  std::lock_guard lock(mu_);
  return wsclt_;
}

std::string ProjWsCltExPlug::LastWarn() const {
  std::lock_guard lock(mu_);
  return lastWarn_;
}

// Each key is applied only if present, so a partial configuration leaves the other settings as
// they were. mu_ is held throughout, which keeps two concurrent calls from both creating a client.
rt::Error ProjWsCltExPlug::ReloadConf(const wrapper::SuperValue& conf) {
  if (!conf) return {};
  std::weak_ptr<ProjWsCltExPlug> weak = std::static_pointer_cast<ProjWsCltExPlug>(shared_from_this());
  std::lock_guard lock(mu_);
  // Registered once, however often the configuration is reloaded; Release removes the records by
  // the same keys.
  if (!configured_) {
    configured_ = true;
    utils::DefaultMonitorCenter().AddMonitorRec(rt::Any(monitor_send_), monitor_send_);
    utils::DefaultMonitorCenter().AddMonitorRec(rt::Any(monitor_recv_), monitor_recv_);
  }
  if (conf.ValueByName("request-attach")) {
    request_attach_.store(conf.AsInt64("request-attach", 0));
    if (wsclt_) wsclt_->RequestAttachInfoFlag.store(request_attach_.load());
  }
  if (conf.ValueByName("wssubtag")) wssubtag_.store(conf.AsInt64("wssubtag", 1));
  if (!conf.ValueByName("url")) return {};
  std::string url = utils::ReplacePlaceholder(conf.StringByName("url", ""), "$$", "$$");
  url = plgbase::ReplacePlaceholderForFileName(url);
  // The existing client keeps its thread, callbacks and topics; only its address changes.
  if (wsclt_) {
    (void)wsclt_->ConfigWsReqUrl(url, "");
    return {};
  }
  // The release check keeps a late configuration from starting a client and thread after shutdown.
  if (url.empty() || IsRelease()) return {};
  auto c = prjhttpws::NewWsHttpClt(url, "", clientOptions_);
  c->RequestAttachInfoFlag.store(request_attach_.load());
  c->SetLogTypeStr(PlugId());
  c->ConfigOnRecvTopic([weak](prjhttpws::WsHttpClt& clt, const std::string& topic, const rt::Any& value) {
    auto self = weak.lock();
    if (!self) return;
    // The tree goes to several subscribers' tasks at once, and reading an
    // escaped text changes it: resolve every text here, first.
    if (wrapper::SuperValue sv = wrapper::SuperValue::FromAny(value)) ResolveTexts(sv);
    self->ex_->DispatchData(topic, rt::Any(clt.shared_from_this()), value, rt::Any(self));
  });
  const uint32_t dna = CheckDNA();
  c->ConfigWsOnConnectErr([weak, dna](prjhttpws::WsClient& ws, const rt::Error& err) {
    auto self = weak.lock();
    if (!self) return;
    utils::CurrILogger()->WarnTypef(self->PlugId(), "[%d]连接服务器(%s)异常:%s", dna, ws.GetWsReqUrl(),
                                    err.Message());
  });
  // Counts every established connection, redials included, so one cut followed by a reconnect
  // takes it from 1 to 2.
  c->SetOnConnectedFunc([weak](prjhttpws::WsHttpClt&) {
    if (auto self = weak.lock()) self->conn_n_.fetch_add(1);
  });
  c->ConfigMonitor(monitor_send_, monitor_recv_);
  // Started after all callbacks are set, so the first connection is already counted and no early
  // message is missed. The lambda's own reference keeps the client alive until Start returns.
  loop_ = utils::GoFunc2([c] { c->Start(); });
  wsclt_ = std::move(c);
  return {};
}

utils::ValueResult ProjWsCltExPlug::OnObjectNotify(const rt::Any&, int code, const rt::Any& data) {
  if (code == utils::kObjectNotifyConfigure) {
    wrapper::SuperValue conf = wrapper::SuperValue::FromAny(data);
    // Data that is no tree, such as the number 1, is refused before any setting is touched.
    if (!conf) return {rt::Any(), rt::Error::New("非法的JSON配置")};
    return {rt::Any(), ReloadConf(conf)};
  }
  if (code == utils::kObjectNotifyRelease) Release();
  return {};
}

void ProjWsCltExPlug::Release() {
  PlgBase::Release();
  std::shared_ptr<prjhttpws::WsHttpClt> c;
  std::thread t;
  {
    // Only the handover happens under mu_; joining with it held would block Client(), LastWarn()
    // and failing publications until the loop ends. Moving the thread out leaves a repeated call
    // nothing to join, while wsclt_ stays set so the status can still describe the stopped client.
    std::lock_guard lock(mu_);
    c = wsclt_;
    t = std::move(loop_);
  }
  if (c) c->Stop();
  if (t.joinable()) t.join();
  utils::DefaultMonitorCenter().RemoveMonitorRec(rt::Any(monitor_send_));
  utils::DefaultMonitorCenter().RemoveMonitorRec(rt::Any(monitor_recv_));
}

void ProjWsCltExPlug::SubscribeChannel(const std::string& channel, const rt::Any& subscriber,
                                       utils::SubscribeCallBack callback) {
  ex_->SubscribeChannel(channel, subscriber, std::move(callback));
}

bool ProjWsCltExPlug::UnsubscribeChannel(const std::string& channel, const rt::Any& subscriber) {
  return ex_->UnsubscribeChannel(channel, subscriber);
}

rt::Error ProjWsCltExPlug::DispatchData(const std::string& topic, const rt::Any&, const rt::Any& data,
                                        const rt::Any&) {
  return SendKVs(topic, {data});
}

rt::Error ProjWsCltExPlug::SendKVs(const std::string& topic, const rt::Args& args) {
  rt::Args copy = args;
  // A tree belongs to its caller's thread: the task publishes a copy.
  for (auto& a : copy) {
    if (wrapper::SuperValue sv = wrapper::SuperValue::FromAny(a)) a = sv.CloneCache(false).AsAny();
  }
  // The plug-in itself is the task group's key, which the status uses to report the queue. A task
  // that finds the plug-in gone drops its publication.
  std::weak_ptr<ProjWsCltExPlug> weak = std::static_pointer_cast<ProjWsCltExPlug>(shared_from_this());
  (void)utils::DefaultWorkers().PostTaskFunc(rt::Any(shared_from_this()), [weak, topic, copy]() {
    if (auto self = weak.lock()) self->Publish(topic, copy);
  });
  return {};
}

// A single argument is published as it is; otherwise the arguments are taken as alternating names
// and values, so "k", 1 becomes {"k":1}.
void ProjWsCltExPlug::Publish(const std::string& topic, const rt::Args& args) {
  rt::Error err;
  auto c = Client();
  if (!c) {
    err = rt::Error::New("WS连接尚未进行创建");
  } else if (args.size() == 1) {
    err = c->PublishMessage(topic, args[0]);
  } else {
    wrapper::SuperValue sv = wrapper::NewSVObjectCache(false);
    sv.SetKeyValues(args);
    err = c->PublishMessage(topic, sv);
  }
  if (err) {
    // Locked only after PublishMessage has returned, so a slow send does not hold up readers of
    // the client or the warning.
    std::lock_guard lock(mu_);
    lastWarn_ = rt::Sprintf("[%s]推送异常:%s", utils::NowString(), err.Message());
    wsclterrcnt_.fetch_add(1);
  }
}

void ProjWsCltExPlug::BreakConnect() {
  // The text becomes the disconnect reason that the status shows as "lastdis". Without a client
  // nothing happens.
  if (auto c = Client()) c->BreakConnect(rt::Sprintf("[%s]HttpDo请求断线!", utils::NowString()));
}

HttpOpResult ProjWsCltExPlug::OnHttpDo(const PlgHttpRecPtr& rec) {
  if (rec->QryAsInt("action", 0) == 1) {
    BreakConnect();
    rec->ResponseJSONValues("code", 0, "msg", "请求断线成功!");
    return {};
  }
  // Any other action, or none, cuts nothing and answers with a table of the available actions.
  wrapper::SuperValue help = wrapper::NewSVObjectCache(false);
  help.SetKeyValue("action-1", "请求断线");
  if (rec->RespW != nullptr) prjhttputils::JSON2TableRec(*rec->RespW, "", help.AsJSONBytesEx(false, false));
  return {};
}

HttpOpResult ProjWsCltExPlug::OnHttpStatus(const PlgHttpRecPtr& rec) {
  // Fetched once so that all the fields below describe the same client; without one the texts are
  // empty and "connected" is false.
  auto c = Client();
  auto info = [](const utils::MonitorSpeedSizeRec& m) {
    return rt::Sprintf("%s, %s", m.SpeedSize(), m.SpeedIO());
  };
  wrapper::SuperValue sv = wrapper::NewSVObjectCache(false);
  sv.SetKeyValues("send-info", info(*monitor_send_), "recv-info", info(*monitor_recv_), "conn-n",
                  ConnN(), "pub-err-n", PubErrN(), "pub-worker",
                  utils::DefaultWorkers().GroupSimpleStatus(rt::Any(shared_from_this())), "lastwarn",
                  LastWarn(), "ex", ex_->StatusString(), "ws-host",
                  c ? rt::Sprintf("%s,%s", c->GetWsUrl(), c->GetWsOrgUrl()) : std::string(),
                  "ws-sub-topic", c ? c->GetSubscribleTopics() : std::string(), "connected",
                  c != nullptr && c->IsConnected(), "lastdis", c ? c->LastDisreason() : std::string());
  if (rec->RespW != nullptr) prjhttputils::JSON2TableRec(*rec->RespW, "", sv.AsJSONBytesEx(false, false));
  return {};
}

factory::CreateResult CreateProjWsCltExPlugFunc(const rt::Args& args) {
  // A missing or non-text first argument gives an empty identifier instead of an error.
  std::string id = !args.empty() && args[0].IsText() ? args[0].AsText() : std::string();
  return {NewProjWsCltExPlug(std::move(id)), {}};
}

}  // namespace plgnet
