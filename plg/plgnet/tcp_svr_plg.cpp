/*
 * Runs a TCP server as a plug-in and passes bytes between its clients and other plug-ins. The
 * first configuration builds the server and its hooks, and later ones only adjust them. Input from
 * DispatchData or the subscription meets in SendToClients, while bytes from a client go through
 * OnRecv to the output. The shared references live under mu_, and methods copy them out and then
 * work without the lock, so that slow calls and server hooks do not block one another. Release and
 * Close both take the server away, after which input is dropped and the status page shows empty
 * values.
 */
#include "plg/plgnet/tcp_svr_plg.h"

#include <utility>
#include <vector>

#include "MyProj/PrjConf/app_uuid.h"
#include "MyProj/PrjHttpUtils/json2table.h"
#include "MyProj/PrjHttpUtils/resp_helper.h"
#include "dedure/timeconv.h"
#include "goutils/gohttp/comm.h"
#include "goutils/gohttp/status.h"
#include "goutils/utils/text.h"
#include "goutils/utils/timefn.h"
#include "plg/plgbase/inner_output.h"
#include "rt/fmt.h"

namespace plgnet {

namespace {

// Covers both a missing tree and a tree that holds a null value; ReloadConf treats either as
// nothing to do.
bool IsNone(const wrapper::SuperValue& v) { return !v || v.Val() == nullptr; }

// Maps the row keys written by ClientList to the table's column titles. A key renamed there must
// be renamed here too.
constexpr char kClientCaptions[] =
    R"J({"from":"连接地址","recv-info":"接收统计","send-info":"发送统计","start-t":"连接时间",)J"
    R"J("timeout-t":"交互延迟(s)","cache-size":"发送队列","lastwarning":"信息"})J";

std::string Link(const char* href, const char* label) {
  return rt::Sprintf("<div><a href=\"%s\">%s</a></div>", href, label);
}

}  // namespace

PlgNetTCPSvr::PlgNetTCPSvr(std::string id)
    : PlgBase(std::move(id)), msgs_(*this, /*level_variant=*/true) {}

// By now the last shared reference is gone, so the hooks' weak references no longer lock and a
// late server event does nothing.
PlgNetTCPSvr::~PlgNetTCPSvr() { StopServer(); }

// Works only while a shared_ptr owns the object, so a plug-in must be made with make_shared, as
// CreatePlgTCPSvrFunc does, before it is configured.
std::shared_ptr<PlgNetTCPSvr> PlgNetTCPSvr::Self() {
  return std::static_pointer_cast<PlgNetTCPSvr>(shared_from_this());
}

// Hands out a copy, so the server stays alive for the caller even if StopServer drops the member
// meanwhile. The result can be null.
dnet::TcpServerPtr PlgNetTCPSvr::Server() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tcpsvr_;
}

std::shared_ptr<plgbase::InnerEx> PlgNetTCPSvr::Output() const {
  std::lock_guard<std::mutex> lock(mu_);
  return outputEx_;
}

// Applies settings in a fixed order: build once, set limits, then address and start, then output,
// status output and input. A key that is absent is either left as it was ("maxonline",
// "timeout-secs", "addr") or put back to its default ("monitor-flag", "sending-max-cache",
// "monitor-recv-flag"), so a partial configuration is not purely additive.
rt::Error PlgNetTCPSvr::ReloadConf(const wrapper::SuperValue& conf) {
  if (IsNone(conf) || IsRelease()) return {};
  auto self = Self();
  // The hooks below are stored in objects this plug-in owns. Capturing a strong reference would
  // form a cycle and keep the plug-in alive for ever.
  std::weak_ptr<PlgNetTCPSvr> weak = self;
  dnet::TcpServerPtr srv;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Runs once per object. The hooks are set here, before the server can be started further down,
    // so no early connection or listen result is missed.
    if (!configured_) {
      configured_ = true;
      msgs_.MakeList();
      monitor_input_ = std::make_shared<utils::MonitorSpeedSizeRec>();
      monitor_input_->Id = PlugId() + "-input";
      (void)utils::DefaultMonitorCenter().AddMonitor(rt::Any(monitor_input_));
      outputEx_ = plgbase::NewInnerEx();
      outputEx_->ConfigOwnerPlug(self);

      tcpsvr_ = dnet::NewTcpServerEx(PlugId());
      tcpsvr_->LogTypeStr = PlugId();
      tcpsvr_->UseQueueSend.store(true);
      tcpsvr_->OnRecvBufEvent = [weak](const dnet::TcpConnPtr& c, std::string bytes) {
        if (auto s = weak.lock()) s->OnRecv(c, bytes);
      };
      tcpsvr_->OnDisEvent = [weak](const dnet::TcpConnPtr& c) {
        if (auto s = weak.lock()) s->OnDis(c);
      };
      // Logged at level 2, so it is listed at display level 2 but not at 5. The same holds for the
      // failure below.
      tcpsvr_->OnListenSucc = [weak](dnet::TcpServer& server) {
        if (auto s = weak.lock()) s->msgs_.LogInfoMessage(2, "[%s]侦听成功", server.GetAddr());
      };
      tcpsvr_->OnErr = [weak](dnet::TcpServer& server, const rt::Error& err) {
        if (auto s = weak.lock()) {
          s->msgs_.LogInfoMessage(2, "[%s]侦听失败:%s", server.GetAddr(), err.Message());
        }
      };
    }
    srv = tcpsvr_;
  }

  msgs_.ReadMsgShowLvl(conf);
  // An absent key means 1, so a later configuration without it turns byte counting on again.
  srv->MonitorFlag.store(static_cast<int>(conf.AsInt64("monitor-flag", 1)));
  // Connections accepted from now on take it (out of 1025..10485760: 10240).
  srv->ConfigMaxSendingQueueSize(conf.AsInt64("sending-max-cache", 102400));
  // The cast keeps the low byte only. OnRecv lists data for 1 and 2, so other values act as off.
  monitor_recv_flag_.store(static_cast<int8_t>(conf.AsInt64("monitor-recv-flag", 0)));
  // The cast to unsigned turns a negative number into a very large limit: -1 becomes 4294967295.
  conf.CheckExistsIntFunc("maxonline",
                          [&](int64_t v) { srv->SetMaxOnline(static_cast<uint32_t>(v)); });
  conf.CheckExistsIntFunc("timeout-secs", [&](int64_t v) { srv->ConfigKickTimeOut(v); });
  const std::string addr = conf.StringByName("addr", "");
  if (!addr.empty()) {
    // The address must be set before Start. A server that is already active is not started again;
    // it takes the new address through SetAddress alone.
    srv->SetAddress(addr);
    if (!srv->GetActive()) srv->Start();
  }
  (void)Output()->ReloadConf(conf.Find("output"));

  wrapper::SuperValue status_o = conf.Find("status-o");
  // Both spellings of the key are accepted; the one with the hyphen wins when both are present.
  if (!status_o) status_o = conf.Find("status_o");
  if (status_o) {
    (void)ReloadStatusOConf(
        status_o,
        [weak] {
          // Runs later, on each report, so the plug-in, its output and its server are looked up
          // afresh. A server that has been stopped is reported with 0 online.
          auto s = weak.lock();
          if (!s) return;
          auto out = s->StatusOutputEx();
          dnet::TcpServerPtr server = s->Server();
          if (!out) return;
          const int64_t online = server ? server->GetOnlineCnt() : 0;
          const std::string id = s->PlugId();
          out->SendStatusFunc([&](const wrapper::SuperValue& report) {
            report.SetKeyValue("plugid", id);
            report.SetKeyValue("online", online);
          });
        },
        [] {}, [] {});
  }
  if (wrapper::SuperValue input = conf.Find("input")) {
    (void)ReloadInputConf(
        input, [weak](const rt::Any& sender, const std::string& channel, const rt::Any& subscriber,
                      const rt::Any& data, const rt::Any& tag, bool& stop) {
          // Answers false once the plug-in is gone; a living one answers true, even for data it
          // ignores.
          auto s = weak.lock();
          return s != nullptr &&
                 s->OnInputSubscribeCallback(sender, channel, subscriber, data, tag, stop);
        });
  }
  return {};
}

// The tree is checked before ReloadConf looks at the released state, so bad data answers the error
// even after release, while a good tree is then accepted and ignored.
utils::ValueResult PlgNetTCPSvr::OnObjectNotify(const rt::Any&, int code, const rt::Any& data) {
  if (code == utils::kObjectNotifyConfigure) {
    wrapper::SuperValue conf = wrapper::SuperValue::FromAny(data);
    if (!conf) return {rt::Any(), rt::Error::New("非法的JSON配置")};
    return {rt::Any(), ReloadConf(conf)};
  }
  if (code == utils::kObjectNotifyRelease) Release();
  return {};
}

// Common end of both input paths. A text is not converted: only the byte string kind is sent.
void PlgNetTCPSvr::SendToClients(const rt::Any& data) {
  if (IsRelease() || data.kind() != rt::Kind::kBytes) return;
  dnet::TcpServerPtr srv;
  std::shared_ptr<utils::MonitorSpeedSizeRec> mon;
  {
    std::lock_guard<std::mutex> lock(mu_);
    srv = tcpsvr_;
    mon = monitor_input_;
  }
  if (!srv) return;
  const rt::Bytes& bytes = data.AsBytes();
  // Counts each input once, however many clients there are: "hello" sent to two clients adds 5
  // bytes, not 10. It is counted even with nobody connected.
  if (mon) mon->DeltaBuf(bytes);
  (void)srv->Send2All(bytes);
}

rt::Error PlgNetTCPSvr::DispatchData(const std::string&, const rt::Any&, const rt::Any& data,
                                     const rt::Any&) {
  SendToClients(data);
  return {};
}

bool PlgNetTCPSvr::OnInputSubscribeCallback(const rt::Any&, const std::string&, const rt::Any&,
                                            const rt::Any& data, const rt::Any&, bool&) {
  SendToClients(data);
  return true;
}

// Runs on the server's hook workers. Flag 1 lists the bytes as they are, flag 2 as hexadecimal, so
// 01 AB appears as 01AB. Listing does not affect the relay, which follows in any case.
void PlgNetTCPSvr::OnRecv(const dnet::TcpConnPtr& conn, const std::string& bytes) {
  const int8_t flag = monitor_recv_flag_.load();
  if (flag == 1 || flag == 2) {
    if (auto list = msgs_.List()) {
      list->LogMsg("[%s][%s]:%s", dedure::NowString(), conn->GetRemoteAddr(),
                   flag == 1 ? bytes : utils::BufToHexStr(bytes, 0, ""));
    }
  }
  std::shared_ptr<plgbase::InnerEx> out = Output();
  if (out) out->OutputBufferEx(bytes, rt::Any(rt::ObjectPtr(conn)), rt::Any());
}

void PlgNetTCPSvr::OnDis(const dnet::TcpConnPtr& conn) {
  if (auto list = msgs_.List()) {
    list->LogMsg("[%s][%s]:%s", dedure::NowString(), conn->GetRemoteAddr(), conn->GetDisReason());
  }
}

// Can be called repeatedly: the first call takes the pointer out under the lock and later ones
// find null. Disconnecting happens after the lock is freed, because a running OnRecv needs mu_ to
// fetch the output.
void PlgNetTCPSvr::StopServer() {
  dnet::TcpServerPtr srv;
  {
    std::lock_guard<std::mutex> lock(mu_);
    srv = std::move(tcpsvr_);
    tcpsvr_.reset();
  }
  if (!srv) return;
  srv->DisconnectAll();
  srv->Stop();
}

// The base is released first so that SendToClients and ReloadConf turn callers away while the
// output and the server are being taken down.
void PlgNetTCPSvr::Release() {
  PlgBase::Release();
  if (auto out = Output()) out->Release();
  StopServer();
  std::shared_ptr<utils::MonitorSpeedSizeRec> mon;
  {
    std::lock_guard<std::mutex> lock(mu_);
    mon = monitor_input_;
  }
  // Undoes the AddMonitor of the first configuration; the centre would otherwise keep the entry.
  // The member itself stays set, so StatusJSON can still read it.
  if (mon) utils::DefaultMonitorCenter().RemoveMonitorRec(rt::Any(mon));
}

rt::Error PlgNetTCPSvr::Close() {
  StopServer();
  (void)PlgBase::Close();
  if (auto out = Output()) out->Release();
  std::shared_ptr<utils::MonitorSpeedSizeRec> mon;
  {
    std::lock_guard<std::mutex> lock(mu_);
    mon = monitor_input_;
  }
  if (mon) utils::DefaultMonitorCenter().RemoveMonitorRec(rt::Any(mon));
  return {};
}

// Takes one snapshot under the lock and formats it outside. Without a server the same keys appear
// with empty, zero or false values, so readers can rely on them.
wrapper::SuperValue PlgNetTCPSvr::StatusJSON() const {
  dnet::TcpServerPtr srv;
  std::shared_ptr<utils::MonitorSpeedSizeRec> mon;
  std::shared_ptr<plgbase::InnerEx> out;
  std::string lastwarn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    srv = tcpsvr_;
    mon = monitor_input_;
    out = outputEx_;
    lastwarn = lastwarn_;
  }
  wrapper::SuperValue st = wrapper::NewSVObjectCache(false);
  st.SetKeyValue("plugid", PlugId());
  st.SetKeyValue("uuid", prjconf::AppUUID());
  st.SetKeyValue("input-size", mon ? mon->Info() : std::string());
  st.SetKeyValue("addr", srv ? srv->GetAddr() : std::string());
  st.SetKeyValue("online", static_cast<int64_t>(srv ? srv->GetOnlineCnt() : 0));
  st.SetKeyValue("sending-max-cache", srv ? srv->GetMaxSendingQueueSize() : int64_t{0});
  st.SetKeyValue("checktimeout-active", utils::HumanDuration(srv ? srv->GetActiveTimeOutInterval()
                                                                 : rt::Duration::zero()));
  st.SetKeyValue("maxonline", static_cast<int64_t>(srv ? srv->GetMaxOnline() : 0));
  st.SetKeyValue("active", srv != nullptr && srv->GetActive());
  st.SetKeyValue("output", out ? out->StatusString() : std::string());
  st.SetKeyValue("lastwarn", lastwarn);
  // The one optional key, present only when an input is set; it comes just before "now".
  if (auto in = InputEx()) st.SetKeyValue("input-ex", in->StatusString());
  st.SetKeyValue("now", dedure::NowString());
  return st;
}

void PlgNetTCPSvr::ClientList(const PlgHttpRecPtr& rec) {
  gohttp::ResponseWriter& w = *rec->RespW;
  dnet::TcpServerPtr srv = Server();
  // The rows show receive and send statistics, which need counting to be on. Opening this page
  // therefore enables it, and it stays on; a value other than 0 is kept.
  if (srv && srv->MonitorFlag.load() == 0) srv->MonitorFlag.store(1);
  wrapper::SuperValue rows = wrapper::NewSVArrayCache(false);
  if (srv) {
    srv->RangeOnlineList([&](const dnet::TcpConnPtr& c) {
      wrapper::SuperValue row = rows.AppendObject();
      row.SetKeyValue("from", c->GetRemoteAddr());
      row.SetKeyValue("recv-info", c->RecvMonitor->Info());
      row.SetKeyValue("send-info", c->SendMonitor->Info());
      row.SetKeyValue("start-t", utils::DateTimeString3(c->GetConnectedTime()));
      // Seconds with two decimals: 1500 ms gives "1.50(s)".
      row.SetKeyValue(
          "timeout-t",
          rt::Sprintf("%.2f(s)", std::chrono::duration<double>(c->GetTimeOut()).count()));
      row.SetKeyValue("cache-size", c->GetCacheInfo());
      row.SetKeyValue("lastwarning", c->LastWarning());
      return true;
    });
  }
  // No clients and no server end the same way, and this comes before the "json" check, so JSON
  // callers get the 503 text as well.
  if (rows.Length() == 0) {
    gohttp::Error(w, "503 none connection!", gohttp::StatusServiceUnavailable);
  } else if (rec->QryAsInt("json", 0) == 1) {
    prjhttputils::ResponseAsJSONBuf(&w, rows.AsJSONBytesEx(false, false));
  } else {
    prjhttputils::JSON2Table(w, kClientCaptions, rows.AsJSONBytesEx(false, false));
  }
  rows.Clear();
}

void PlgNetTCPSvr::StatusPage(const PlgHttpRecPtr& rec) {
  gohttp::ResponseWriter& w = *rec->RespW;
  wrapper::SuperValue st = StatusJSON();
  if (rec->QryAsInt("json", 0) == 1) {
    prjhttputils::ResponseAsJSONBuf(&w, st.AsJSONBytes(false));
  } else {
    // The one cell of caller-built markup; every other cell is escaped.
    st.SetKeyValue("opera",
                   rt::Sprintf("【%s】-【%s】-【%s】",
                               R"(<a href="status?type=97&flag=0" target="_blank">关闭显示</a>)",
                               R"(<a href="status?type=97&flag=1" target="_blank">文本显示</a>)",
                               R"(<a href="status?type=97&flag=2" target="_blank">HEX显示</a>)"));
    // Naming "opera" exempts its links from escaping. Text from outside must not be put in that
    // cell.
    prjhttputils::JSON2TableRec(w, "", st.AsJSONBytesEx(false, false), {"opera"});
  }
  st.Clear();
}

HttpOpResult PlgNetTCPSvr::OnHttpStatus(const PlgHttpRecPtr& rec) {
  if (rec->RespW == nullptr) return {};
  switch (rec->QryAsInt("type", 0)) {
    case 1:
      ClientList(rec);
      break;
    case 96: {
      const int64_t lvl = rec->QryAsInt("lvl", -1);
      // A missing "lvl" is -1, whose low byte is 0xFF, and means read only. So lvl=5 sets 5, while
      // 255 changes nothing. The reply gives the level now in force.
      if ((lvl & 0xFF) != 0xFF) msgs_.SetMsgShowLvl(plgbase::LowByteLevel(lvl));
      rec->ResponseJSONValues("code", 0, "lvl", static_cast<int64_t>(msgs_.MsgShowLvl()));
      break;
    }
    case 97: {
      // Unlike the level above, a missing flag counts as 0 and switches the listing off.
      const int64_t flag = rec->QryAsInt("flag", 0);
      monitor_recv_flag_.store(static_cast<int8_t>(flag));
      rec->ResponseJSONValues("code", 0, "flag", static_cast<int64_t>(monitor_recv_flag_.load()));
      break;
    }
    case 98:
      // There is no list before the first configuration; the page is then empty rather than an
      // error.
      if (auto list = msgs_.List()) {
        rec->ResponseSyncListNEx(*list);
      } else {
        rec->ResponseBuf("");
      }
      break;
    case 99:
      StatusPage(rec);
      break;
    // Also reached without a "type", which reads as 0, so the bare status address serves as the
    // menu.
    default:
      (void)prjhttputils::ResponseBodyHtml(
          *rec->RespW, Link("status?type=99", "status") +
                           Link("status?type=98&n=100&searchval=", "msglist") +
                           Link("status?type=97&flag=0", "monitor-recv-flag") +
                           Link("status?type=96&lvl=", "msgshowlvl") +
                           Link("status?type=1&n=100&searchval=", "client-lst"));
      break;
  }
  return {};
}

factory::CreateResult CreatePlgTCPSvrFunc(const rt::Args& args) {
  // A missing or non-text first argument gives an empty id, not an error.
  std::string id = !args.empty() && args[0].IsText() ? args[0].AsText() : std::string();
  auto plug = std::make_shared<PlgNetTCPSvr>(std::move(id));
  plug->SetRealPlg(plug);
  return {plug, {}};
}

}  // namespace plgnet
