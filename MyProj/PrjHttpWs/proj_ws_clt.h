// WsHttpClt: the client side of the websocket topic protocol
// (proj_ws_svr.h): one reconnecting WsClient, the set of subscribed topics
// (sent again, sorted, on every new connection), publishing of texts, value
// trees and other values as topic messages, and a hook that receives every
// topic message.
//
//   auto c = prjhttpws::NewWsHttpClt("ws://127.0.0.1:9000/ws", "");
//   c->ConfigOnRecvTopic([](prjhttpws::WsHttpClt&, const std::string& topic, const rt::Any& v) {});
//   c->SubScribleTopic("a,b");
//   std::thread t([c] { c->Start(); });           // returns once stopped
//   c->PublishMessage("a", rt::Any("hello"));     // {"__topic":"a","__msg":"hello"}
//   c->Stop();  t.join();
//
// The received value is the native value of "__msg" (an object or array as
// its compact JSON text), or the message's tree (a wrapper::SuperValue as
// rt::Any) without "__topic"; it belongs to the hook's call.
//
// Thread safety: every method may be called from any thread; Start blocks
// its caller. The hooks run on the client's loop thread and hold back the
// next message while they run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "MyProj/PrjHttpWs/ws_client.h"
#include "MyProj/wrapper/super_value.h"
#include "goutils/utils/group_map.h"
#include "rt/any.h"
#include "rt/error.h"
#include "rt/object.h"

namespace prjhttpws {

class WsHttpClt : public rt::Object, public std::enable_shared_from_this<WsHttpClt> {
 public:
  using RecvTopicHook = std::function<void(WsHttpClt& c, const std::string& topic, const rt::Any& value)>;
  using ConnectedHook = std::function<void(WsHttpClt& c)>;

  // Use NewWsHttpClt.
  WsHttpClt(std::shared_ptr<WsClient> ws, uint64_t dna);

  // Starts the ping tasks, then runs the WsClient's loop until Stop.
  void Start();
  void Stop();
  // Waits up to 10 s for the loop to end.
  bool WaitFor();

  // Builds one frame text (see the header of proj_ws_clt.cpp) and queues it
  // as a text frame: "尚未建立连接..." while there is no connection; an empty
  // text sends nothing and answers no error. A value tree gets "__topic" in
  // the caller's tree.
  rt::Error PublishMessage(const std::string& topic, const rt::Any& payload);
  rt::Error PublishMessage(const std::string& topic, const wrapper::SuperValue& tree) {
    return PublishMessage(topic, tree.AsAny());
  }
  // The frame text PublishMessage sends for the payload; empty for nothing.
  static std::string FrameText(const std::string& topic, const rt::Any& payload);

  // Adds the topics of the comma list to the set; each new one is
  // subscribed at once on a live connection.
  void SubScribleTopic(const std::string& topics);
  // Sends the unsubscribe command while connected (answering its queueing
  // error, set unchanged), then removes the topics from the set.
  rt::Error UnsubScribleTopic(const std::string& topics);
  // Every topic followed by ",".
  std::string GetSubscribleTopics() const;

  // ---- Forwarders ----
  std::string GetWsUrl() const { return ws_->GetWsReqUrl(); }
  std::string GetWsOrgUrl() const { return ws_->GetOriginUrl(); }
  bool ConfigWsReqUrl(const std::string& url, const std::string& origin) {
    return ws_->ConfigWsReqUrl(url, origin);
  }
  void ConfigWsOnConnectErr(WsClient::ErrHook h) { ws_->SetOnConnectErr(std::move(h)); }
  void ConfigWsOnDis(WsClient::Hook h) { ws_->SetOnDis(std::move(h)); }
  void ConfigMonitor(std::shared_ptr<utils::MonitorSpeedSizeRec> send,
                     std::shared_ptr<utils::MonitorSpeedSizeRec> recv) {
    ws_->ConfigMonitor(std::move(send), std::move(recv));
  }
  bool IsConnected() const { return ws_ && ws_->IsConnected(); }
  bool GetTerminated() const { return ws_->Terminated(); }
  std::string LastDisreason() const { return ws_->DisMsg(); }
  void BreakConnect(const std::string& reason) { ws_->RequestDisconnect(reason); }
  int64_t GetConnNum() const { return ws_ ? ws_->ConnNum() : 0; }
  void ConfigOnRecvTopic(RecvTopicHook h);
  void SetOnConnectedFunc(ConnectedHook h);
  const std::shared_ptr<WsClient>& Ws() const { return ws_; }
  uint64_t ObjectDNA() const { return objectDNA_; }

  // "request-attach" of subscribe commands; -1 leaves the key out.
  std::atomic<int64_t> RequestAttachInfoFlag{0};
  void SetLogTypeStr(std::string type);
  std::string LogTypeStr() const;

  std::string TypeName() const override { return "*ws.WsHttpClt"; }

 private:
  friend std::shared_ptr<WsHttpClt> NewWsHttpClt(const std::string&, const std::string&, WsClientOptions);
  void OnConnected();
  void OnRecv(int type, const std::string& bytes);
  std::string SubscribeCommand(const std::string& channels) const;

  const uint64_t objectDNA_;
  utils::GSyncMapGroup scribleChannelsMap_;  // topic → topic
  const std::shared_ptr<WsClient> ws_;

  mutable std::mutex mu_;
  RecvTopicHook onRecvTopic_;   // guarded by mu_
  ConnectedHook onConnected_;   // guarded by mu_
  std::string logType_;         // guarded by mu_
  // Orders the connection step's topic list against SubScribleTopic: a
  // topic added after the list was taken is sent on its own.
  std::mutex subMu_;
  std::weak_ptr<WsConnEx> listSentOn_;  // guarded by subMu_: the connection the list went to
};

// A topic client for the URL; an empty Origin is derived from the URL.
// Nothing connects before Start.
std::shared_ptr<WsHttpClt> NewWsHttpClt(const std::string& url, const std::string& origin,
                                        WsClientOptions options = {});

}  // namespace prjhttpws
