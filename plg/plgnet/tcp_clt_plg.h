// PlgNetTcpClt ("net.tcpclt.raw"): relays a raw byte stream between one
// remote TCP server and the plug-in data flow. A reconnecting client dials
// "remoteaddr"; bytes from the server go to the "output" plug-in; byte
// strings handed to the plug-in (DispatchData, SendKVs, its "input"
// subscription) are written to the server, directly or, with "send-queue"
// 1, one at a time through DefaultWorkers. "afterconnected.str" is sent 1 s
// after each (re)connection.
//
//   {"id":"caster-up","type":"net.tcpclt.raw",
//    "conf":{"remoteaddr":"$$caster-host$$:2101","output":"decoder",
//            "afterconnected":{"str":"GET /RTCM3 HTTP/1.0\r\n\r\n"},"send-queue":1}}
//
// ReloadConf answers UnChangedErr() when the remote address did not change.
// SendKVs: one byte string is written as it is; key/value pairs as the
// indented JSON of an object; one other value is refused ("未知的发送数据:%v"),
// an odd count too ("kv Pairs 长度必须是双数"). Status pages: 99 status
// ("json" 1 as JSON), 1 an empty list, 98 an empty message list, else links.
//
// Thread safety: configuration and release from the host's thread; status
// pages from request threads; sends from any thread; the client's hooks on
// its loop thread, the after-connect send on the default group task. The
// client, the output reference and the texts are guarded by `mu_` (handed
// out as snapshots); flags and counters are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "MyProj/wrapper/interfaces.h"
#include "MyProj/wrapper/super_value.h"
#include "dedure/factory/factory.h"
#include "goutils/dnet/tcp_client.h"
#include "goutils/utils/capability.h"
#include "goutils/utils/ilogger.h"
#include "plg/plgbase/capability.h"
#include "plg/plgbase/inner_ex.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgnet/plg_http_rec.h"
#include "rt/any.h"
#include "rt/error.h"

namespace plgnet {

inline constexpr char kTcpCltRawType[] = "net.tcpclt.raw";

// Seams of the plug-in; the defaults are the production behaviour.
struct TcpCltPlgOptions {
  rt::Duration after_connect_delay = rt::kSecond;  // before "afterconnected.str"
  dnet::TcpCltOptions client;                      // the client's redial wait
};

class PlgNetTcpClt : public plgbase::PlgBase,
                     public wrapper::IReloadConf,
                     public utils::IObjectNotify,
                     public plgbase::IDispatchData,
                     public plgbase::ISendKVs,
                     public IHttpStatus {
 public:
  explicit PlgNetTcpClt(std::string id = "", TcpCltPlgOptions options = {});
  ~PlgNetTcpClt() override;

  std::string TypeName() const override { return "*plgnet.PlgNetTcpClt"; }

  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // Code 2: ReloadConf's answer with a tree, else "非法的JSON配置"; code 1:
  // release (client stopped with "STOP").
  utils::ValueResult OnObjectNotify(const rt::Any& sender, int code, const rt::Any& data) override;
  // Before the first configuration: "WS连接尚未进行创建". A write failure is
  // only logged (debug mode).
  rt::Error SendKVs(const std::string& topic, const rt::Args& args) override;
  // SendKVs(topic, {data}).
  rt::Error DispatchData(const std::string& topic, const rt::Any& sender, const rt::Any& data,
                         const rt::Any& tag) override;
  // A byte string is written at once on the caller's thread, unlogged.
  bool OnInputSubscribeCallback(const rt::Any& sender, const std::string& channel,
                                const rt::Any& subscriber, const rt::Any& data, const rt::Any& tag,
                                bool& stop);
  HttpOpResult OnHttpStatus(const PlgHttpRecPtr& rec) override;

  // ---- Views (status pages, tests) ----
  std::shared_ptr<dnet::TcpClt> Client() const;
  std::string LastDis() const;
  int64_t ConnN() const { return conn_n_.load(); }
  // The status object of "type" 99; the caller releases it.
  wrapper::SuperValue StatusJSON() const;

 private:
  std::shared_ptr<PlgNetTcpClt> Self();
  std::shared_ptr<plgbase::InnerEx> Output() const;
  // Writes the bytes (queued or direct, by "send-queue") and logs in debug
  // mode.
  void Send(std::string bytes);
  void WriteLogged(const std::shared_ptr<dnet::TcpClt>& client, const std::string& bytes);
  void OnConnected();
  void SetLastDis(std::string text);
  void Release();
  void LogDebug(utils::LogFormat format, const rt::Args& args);

  const TcpCltPlgOptions options_;
  std::atomic<int8_t> send_queue_{0};
  std::atomic<int8_t> debugmode_{0};
  std::atomic<int64_t> conn_n_{0};

  mutable std::mutex mu_;  // guards the fields below
  std::string last_dis_;
  std::string afterconnected_sendstr_;
  std::shared_ptr<dnet::TcpClt> tcpclt_;
  std::shared_ptr<plgbase::InnerEx> outputEx_;
  std::string group_key_;  // DefaultWorkers group of the queued sends
};

factory::CreateResult CreateTcpClientPlugFunc(const rt::Args& args);

}  // namespace plgnet
