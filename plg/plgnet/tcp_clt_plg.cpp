/*
 * Bridges one reconnecting TCP client and the plug-in data flow. The first usable configuration
 * builds the client, its two traffic monitors and the output reference together; later ones adjust
 * these same objects. Received bytes pass from the client's hook to the output, while most
 * outgoing bytes funnel through one send routine that picks the direct or the queued path. Client
 * hooks and delayed work hold the plug-in weakly and do nothing once it is gone. State under the
 * mutex is copied out before the client is called, because the hooks take that same mutex.
 */
#include "plg/plgnet/tcp_clt_plg.h"

#include <utility>

#include "MyProj/PrjConf/app_uuid.h"
#include "MyProj/PrjHttpUtils/json2table.h"
#include "MyProj/PrjHttpUtils/resp_helper.h"
#include "dedure/timeconv.h"
#include "goutils/utils/default_logger.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/monitor.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/text.h"
#include "goutils/utils/time_wheel.h"
#include "rt/fmt.h"

namespace plgnet {

namespace {

// Covers both an empty wrapper and a wrapper around a null value, so ReloadConf leaves everything
// as it is for either.
bool IsNone(const wrapper::SuperValue& v) { return !v || v.Val() == nullptr; }

std::string Link(const char* href, const char* label) {
  return rt::Sprintf("<div><a href=\"%s\">%s</a></div>", href, label);
}

}  // namespace

PlgNetTcpClt::PlgNetTcpClt(std::string id, TcpCltPlgOptions options)
    : PlgBase(std::move(id)), options_(options) {}

PlgNetTcpClt::~PlgNetTcpClt() = default;

// Works only while a shared_ptr owns the plug-in, so an instance must come from make_shared, as in
// CreateTcpClientPlugFunc, before it is configured.
std::shared_ptr<PlgNetTcpClt> PlgNetTcpClt::Self() {
  return std::static_pointer_cast<PlgNetTcpClt>(shared_from_this());
}

// Null until the first ReloadConf. The returned copy keeps the client alive after the lock is
// dropped, and Release leaves the member set, so a stopped client can still be returned.
std::shared_ptr<dnet::TcpClt> PlgNetTcpClt::Client() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tcpclt_;
}

// Set in the same locked block as the client and not reset afterwards, which is why ReloadConf may
// use the result without a null check.
std::shared_ptr<plgbase::InnerEx> PlgNetTcpClt::Output() const {
  std::lock_guard<std::mutex> lock(mu_);
  return outputEx_;
}

std::string PlgNetTcpClt::LastDis() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_dis_;
}

void PlgNetTcpClt::SetLastDis(std::string text) {
  std::lock_guard<std::mutex> lock(mu_);
  last_dis_ = std::move(text);
}

void PlgNetTcpClt::LogDebug(utils::LogFormat format, const rt::Args& args) {
  if (debugmode_.load() != 1) return;
  utils::CurrILogger()->InfoTypefArgs(PlugId(), format.text, args, format.loc);
}

// Builds the client on the first call, then applies the settings on every call. A null
// configuration or a released plug-in changes nothing.
rt::Error PlgNetTcpClt::ReloadConf(const wrapper::SuperValue& conf) {
  if (IsNone(conf) || IsRelease()) return utils::UnChangedErr();
  // The plug-in owns the client and the client stores the hooks; a strong pointer in them would
  // form a cycle and neither would be destroyed.
  std::weak_ptr<PlgNetTcpClt> weak = Self();
  std::shared_ptr<dnet::TcpClt> client;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Runs once per plug-in. The hooks are in place before Start is called below, so the first
    // connection already finds them.
    if (!tcpclt_) {
      // With the id "caster-up" and a CheckDNA() of 7 the key is "tcpclt-caster-up-7".
      group_key_ = rt::Sprintf("tcpclt-%s-%d", PlugId(), CheckDNA());
      outputEx_ = plgbase::NewInnerEx();
      tcpclt_ = std::make_shared<dnet::TcpClt>(options_.client);
      tcpclt_->RecvMonitor = std::make_shared<utils::MonitorSpeedSizeRec>();
      tcpclt_->RecvMonitor->Id = PlugId() + "-recv";
      tcpclt_->SendMonitor = std::make_shared<utils::MonitorSpeedSizeRec>();
      tcpclt_->SendMonitor->Id = PlugId() + "-send";
      (void)utils::DefaultMonitorCenter().AddMonitor(rt::Any(tcpclt_->RecvMonitor));
      (void)utils::DefaultMonitorCenter().AddMonitor(rt::Any(tcpclt_->SendMonitor));
      tcpclt_->AfterRecvBuf = [weak](dnet::TcpClt&, std::string bytes) {
        auto s = weak.lock();
        if (!s) return;
        auto out = s->Output();
        // Bytes that arrive after the output was released are dropped here.
        if (out && out->ReleaseFlag() == 0) out->OutputBufferEx(bytes, rt::Any(), rt::Any());
      };
      tcpclt_->AfterConnected = [weak](dnet::TcpClt&) {
        if (auto s = weak.lock()) s->OnConnected();
      };
      tcpclt_->ConnectedFail = [weak](dnet::TcpClt&, const rt::Error& err) {
        auto s = weak.lock();
        if (!s) return;
        s->SetLastDis(rt::Sprintf("[%s]连接失败:%s", dedure::NowString(), err.Message()));
        s->LogDebug("连接失败:%s", {rt::Any(err.Message())});
      };
      tcpclt_->AfterDisconnected = [weak](dnet::TcpClt& c) {
        auto s = weak.lock();
        if (!s) return;
        const std::string why = c.DisReason();
        s->SetLastDis(rt::Sprintf("[%s]%s", dedure::NowString(), why));
        s->LogDebug("断线:%s", {rt::Any(why)});
      };
    }
    client = tcpclt_;
    // Read again on each reload; when the setting is missing it becomes empty and nothing is sent
    // after connecting.
    afterconnected_sendstr_ = conf.StringByPath("afterconnected.str", "");
  }
  debugmode_.store(static_cast<int8_t>(conf.AsInt64("debug-mode", 0)));
  send_queue_.store(static_cast<int8_t>(conf.AsInt64("send-queue", 0)));

  bool changed = false;
  // Placeholders are replaced before the comparison, so a new value behind the same
  // "$$caster-host$$:2101" counts as a changed address.
  const std::string addr =
      utils::ReplacePlaceholder(conf.StringByName("remoteaddr", ""), "$$", "$$");
  // An empty address does not stop a running client; it keeps the address it had.
  if (!addr.empty() && addr != client->GetRemoteAddr()) {
    changed = true;
    // The new address is set before the disconnect, so the redial that follows uses it.
    client->SetAddress(addr);
    if (client->Active()) {
      client->RequestDisconnect("配置改变");
    } else {
      client->Start();
    }
  }
  (void)Output()->ReloadConf(conf.Find("output"));
  // Without an "input" entry, ReloadInputConf is not called.
  if (wrapper::SuperValue input = conf.Find("input")) {
    (void)ReloadInputConf(
        input, [weak](const rt::Any& sender, const std::string& channel, const rt::Any& subscriber,
                      const rt::Any& data, const rt::Any& tag, bool& stop) {
          auto s = weak.lock();
          return s != nullptr &&
                 s->OnInputSubscribeCallback(sender, channel, subscriber, data, tag, stop);
        });
  }
  // The output, input, flags and after-connect text have been applied by now even when the answer
  // is UnChangedErr().
  return changed ? rt::Error() : utils::UnChangedErr();
}

// Codes other than configure and release are ignored with an empty result.
utils::ValueResult PlgNetTcpClt::OnObjectNotify(const rt::Any&, int code, const rt::Any& data) {
  if (code == utils::kObjectNotifyConfigure) {
    wrapper::SuperValue conf = wrapper::SuperValue::FromAny(data);
    if (!conf) return {rt::Any(), rt::Error::New("非法的JSON配置")};
    return {rt::Any(), ReloadConf(conf)};
  }
  if (code == utils::kObjectNotifyRelease) Release();
  return {};
}

// The pointers are copied under the lock and used outside it, since a hook running during Stop may
// need mu_. A plug-in that was never configured has no client and returns early.
void PlgNetTcpClt::Release() {
  PlgBase::Release();
  std::shared_ptr<dnet::TcpClt> client;
  std::shared_ptr<plgbase::InnerEx> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    client = tcpclt_;
    out = outputEx_;
  }
  if (out) out->Release();
  if (!client) return;
  utils::DefaultMonitorCenter().RemoveMonitorRec(rt::Any(client->RecvMonitor));
  utils::DefaultMonitorCenter().RemoveMonitorRec(rt::Any(client->SendMonitor));
  client->Stop();
}

void PlgNetTcpClt::OnConnected() {
  // Counts reconnections too, not just the first connection.
  conn_n_.fetch_add(1);
  LogDebug("连接服务器成功!", {});
  std::weak_ptr<PlgNetTcpClt> weak = Self();
  std::string key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The suffix keeps the delayed send's key apart from the group key of the queued sends.
    key = group_key_ + "-after";
  }
  (void)utils::AfterExecute(rt::Any(key), options_.after_connect_delay, [weak] {
    // The plug-in may have been destroyed or released during the delay, so both are checked again.
    auto s = weak.lock();
    if (!s || s->IsRelease()) return;
    std::string text;
    {
      // The text is read when the delay ends, so a reload in between takes effect. The lock must
      // end before Send, which takes mu_ itself.
      std::lock_guard<std::mutex> lock(s->mu_);
      text = s->afterconnected_sendstr_;
    }
    if (!text.empty()) s->Send(std::move(text));
  });
}

void PlgNetTcpClt::WriteLogged(const std::shared_ptr<dnet::TcpClt>& client,
                               const std::string& bytes) {
  dnet::TcpClt::WriteResult r = client->Write(bytes);
  const int64_t n = static_cast<int64_t>(bytes.size());
  if (r.err) {
    LogDebug("发送数据异常[%d]:%s, err:%s",
             {rt::Any(n), rt::Any(utils::BufToHexStr(bytes, 100, "")), rt::Any(r.err.Message())});
  } else {
    LogDebug("发送数据成功[%d]:%s", {rt::Any(n), rt::Any(utils::BufToHexStr(bytes, 100, ""))});
  }
}

// Bytes sent before the first configuration are dropped silently; SendKVs checks for the client
// beforehand so that its caller gets an error.
void PlgNetTcpClt::Send(std::string bytes) {
  std::shared_ptr<dnet::TcpClt> client;
  std::string key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    client = tcpclt_;
    key = group_key_;
  }
  if (!client) return;
  if (send_queue_.load() == 1) {
    // One group per plug-in: queued sends go out one at a time, in order.
    // A task the group refuses (full) is dropped.
    auto self = Self();
    (void)utils::DefaultWorkers().PostTaskFunc(
        rt::Any(key), [self, client, b = std::move(bytes)] { self->WriteLogged(client, b); });
    // The bytes were moved into the task, so falling through to the direct write would send an
    // emptied string.
    return;
  }
  WriteLogged(client, bytes);
}

// Success means the bytes were handed to Send, not that they reached the server.
rt::Error PlgNetTcpClt::SendKVs(const std::string&, const rt::Args& args) {
  if (!Client()) return rt::Error::New("WS连接尚未进行创建");
  // Tested before the parity check, which would refuse a single byte string because 1 % 2 is 1.
  if (args.size() == 1) {
    if (args[0].kind() != rt::Kind::kBytes) return rt::Errorf("未知的发送数据:%v", args[0]);
    Send(args[0].AsBytes());
    return {};
  }
  // Three arguments are refused; none pass, as 0 % 2 is 0, and the JSON of an object without keys
  // is sent.
  if (args.size() % 2 != 0) return rt::Error::New("kv Pairs 长度必须是双数");
  wrapper::SuperValue value = wrapper::NewSVObjectCache(false);
  value.SetKeyValues(args);
  std::string json = value.AsJSONBytesEx(false, true);
  value.Clear();
  Send(std::move(json));
  return {};
}

rt::Error PlgNetTcpClt::DispatchData(const std::string& topic, const rt::Any&, const rt::Any& data,
                                     const rt::Any&) {
  return SendKVs(topic, rt::Args{data});
}

// Goes around Send, so with "send-queue" 1 these bytes can overtake queued ones. Data of another
// kind is ignored, where DispatchData would answer an error.
bool PlgNetTcpClt::OnInputSubscribeCallback(const rt::Any&, const std::string&, const rt::Any&,
                                            const rt::Any& data, const rt::Any&, bool&) {
  std::shared_ptr<dnet::TcpClt> client = Client();
  if (client && data.kind() == rt::Kind::kBytes) (void)client->Write(data.AsBytes());
  return true;
}

// Usable before the first configuration: the address and both monitor entries are then empty
// strings.
wrapper::SuperValue PlgNetTcpClt::StatusJSON() const {
  std::shared_ptr<dnet::TcpClt> client;
  std::string sendstr, lastdis;
  {
    std::lock_guard<std::mutex> lock(mu_);
    client = tcpclt_;
    sendstr = afterconnected_sendstr_;
    lastdis = last_dis_;
  }
  wrapper::SuperValue st = wrapper::NewSVObjectCache(false);
  st.SetKeyValue("plugid", PlugId());
  st.SetKeyValue("uuid", prjconf::AppUUID());
  st.SetKeyValue("remote-addr", client ? client->GetRemoteAddr() : std::string());
  st.SetKeyValue("recv-monitor",
                 client && client->RecvMonitor ? client->RecvMonitor->Info() : std::string());
  st.SetKeyValue("send-monitor",
                 client && client->SendMonitor ? client->SendMonitor->Info() : std::string());
  st.SetKeyValue("send-queue", static_cast<int64_t>(send_queue_.load()));
  st.SetKeyValue("send-afterconnected-str", sendstr);
  st.SetKeyValue("conn-n", conn_n_.load());
  st.SetKeyValue("debug-mode", static_cast<int64_t>(debugmode_.load()));
  st.SetKeyValue("lastdis", lastdis);
  return st;
}

HttpOpResult PlgNetTcpClt::OnHttpStatus(const PlgHttpRecPtr& rec) {
  if (rec->RespW == nullptr) return {};
  gohttp::ResponseWriter& w = *rec->RespW;
  // A request without "type" reads as 0 and gets the links page.
  switch (rec->QryAsInt("type", 0)) {
    case 99: {
      wrapper::SuperValue st = StatusJSON();
      if (rec->QryAsInt("json", 0) == 1) {
        prjhttputils::ResponseAsJSONBuf(&w, st.AsJSONBytes(false));
      } else {
        prjhttputils::JSON2TableRec(w, "", st.AsJSONBytesEx(false, false));
      }
      // Cleared only after the response was built from the tree.
      st.Clear();
      break;
    }
    case 1:
      if (rec->QryAsInt("json", 0) == 1) {
        prjhttputils::ResponseAsJSONBuf(&w, "[]");
      } else {
        prjhttputils::JSON2Table(w, "", "[]");
      }
      break;
    case 98:
      // The plug-in keeps no messages: an empty list.
      rec->ResponseBuf("");
      break;
    default:
      (void)prjhttputils::ResponseBodyHtml(
          w, Link("status?type=99", "status") + Link("status?type=98&n=100&searchval=", "msglist"));
      break;
  }
  return {};
}

// A missing or non-text first argument gives an empty id rather than an error. No connection is
// made until ReloadConf supplies an address.
factory::CreateResult CreateTcpClientPlugFunc(const rt::Args& args) {
  std::string id = !args.empty() && args[0].IsText() ? args[0].AsText() : std::string();
  return {std::make_shared<PlgNetTcpClt>(std::move(id)), {}};
}

}  // namespace plgnet
