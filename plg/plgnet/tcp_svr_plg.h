// PlgNetTCPSvr ("net.tcpsvr"): relays byte streams between TCP clients and
// the plug-in data flow. Byte strings handed to it (DispatchData, or its
// "input" subscription) go to every connected client through the server's
// send queues; bytes a client sends go to the "output" plug-in with the
// connection as sender, in order per connection.
//
//   {"id":"rtcm-out","type":"net.tcpsvr",
//    "conf":{"addr":":2101","output":"decoder","input":{"id":"caster","topic":"rtcm"},
//            "maxonline":1000,"timeout-secs":60}}
//
// Disconnects are listed with their reason in the message list, received
// data as text or hexadecimal ("monitor-recv-flag" 1 or 2). Status pages
// ("type"): 1 clients, 96 display level, 97 received-data display, 98
// messages, 99 status; a status output ("status-o") reports "plugid" and
// "online".
//
// Thread safety: configuration and release from the host's thread, status
// pages from request threads, input from publishers' threads, the server's
// hooks from its hook workers. The server and output references are one
// snapshot swapped under `mu_`; flags are atomics; the message list locks
// itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "MyProj/wrapper/interfaces.h"
#include "MyProj/wrapper/super_value.h"
#include "dedure/factory/factory.h"
#include "goutils/dnet/tcp_server.h"
#include "goutils/utils/capability.h"
#include "goutils/utils/monitor.h"
#include "plg/plgbase/capability.h"
#include "plg/plgbase/inner_ex.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgbase/plg_msg_list.h"
#include "plg/plgnet/plg_http_rec.h"
#include "rt/any.h"
#include "rt/error.h"

namespace plgnet {

inline constexpr char kTcpSvrType[] = "net.tcpsvr";

class PlgNetTCPSvr : public plgbase::PlgBase,
                     public wrapper::IReloadConf,
                     public utils::IObjectNotify,
                     public plgbase::IDispatchData,
                     public IHttpStatus {
 public:
  explicit PlgNetTCPSvr(std::string id = "");
  ~PlgNetTCPSvr() override;

  std::string TypeName() const override { return "*plgnet.PlgNetTCPSvr"; }

  // Applies the configuration; the first one makes the server, the message
  // list, the input monitor and the output reference. Always no error.
  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // Code 2: ReloadConf with a tree, else "非法的JSON配置"; code 1: release.
  utils::ValueResult OnObjectNotify(const rt::Any& sender, int code, const rt::Any& data) override;
  // A byte string goes to every client; anything else is ignored. No error.
  rt::Error DispatchData(const std::string& topic, const rt::Any& sender, const rt::Any& data,
                         const rt::Any& tag) override;
  bool OnInputSubscribeCallback(const rt::Any& sender, const std::string& channel,
                                const rt::Any& subscriber, const rt::Any& data, const rt::Any& tag,
                                bool& stop);
  HttpOpResult OnHttpStatus(const PlgHttpRecPtr& rec) override;
  // Disconnects the clients, stops the server, then the base's Close.
  rt::Error Close();

  // ---- Views (status pages, tests) ----
  dnet::TcpServerPtr Server() const;
  std::shared_ptr<utils::SyncCycleList> MsgList() const { return msgs_.List(); }
  int8_t MsgShowLvl() const { return msgs_.MsgShowLvl(); }
  int8_t MonitorRecvFlag() const { return monitor_recv_flag_.load(); }
  // The status object of "type" 99 (without "opera"); the caller releases it.
  wrapper::SuperValue StatusJSON() const;

 private:
  std::shared_ptr<PlgNetTCPSvr> Self();
  std::shared_ptr<plgbase::InnerEx> Output() const;
  void SendToClients(const rt::Any& data);
  void OnRecv(const dnet::TcpConnPtr& conn, const std::string& bytes);
  void OnDis(const dnet::TcpConnPtr& conn);
  void StopServer();
  void Release();
  void ClientList(const PlgHttpRecPtr& rec);
  void StatusPage(const PlgHttpRecPtr& rec);

  std::atomic<int8_t> monitor_recv_flag_{0};
  plgbase::PlgMsgList msgs_;

  mutable std::mutex mu_;  // guards the references below
  bool configured_ = false;
  std::shared_ptr<utils::MonitorSpeedSizeRec> monitor_input_;
  dnet::TcpServerPtr tcpsvr_;
  std::shared_ptr<plgbase::InnerEx> outputEx_;
  std::string lastwarn_;
};

factory::CreateResult CreatePlgTCPSvrFunc(const rt::Args& args);

}  // namespace plgnet
