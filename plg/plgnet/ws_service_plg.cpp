/*
 * Relays JSON frames by topic between websocket clients and other plug-ins through one in-process
 * hub. An accepted upgrade becomes a connection that subscribes to its own session, announces
 * itself, then alternates between reading a frame on the I/O loop and handling it on a hook
 * worker. Outgoing data takes the other path: a hub delivery or direct send is turned into bytes
 * on the calling thread, posted to the scheduler under the session's group, and handed from there
 * to the socket's write queue. The plug-in's connection set and each connection's owner pointer
 * refer to each other, and ending the connection breaks that cycle. Sending needs the scheduler,
 * which the first non-null configuration starts.
 */
#include "plg/plgnet/ws_service_plg.h"

#include <utility>
#include <vector>

#include "MyProj/PrjHttpUtils/json2table.h"
#include "MyProj/PrjHttpWs/ws_upgrade.h"
#include "dedure/text.h"
#include "goutils/dnet/io_loops.h"
#include "goutils/gohttp/comm.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/utils/default_logger.h"
#include "goutils/utils/panic_handler.h"
#include "goutils/utils/text.h"
#include "goutils/utils/timefn.h"
#include "rt/fmt.h"

namespace plgnet {

namespace {

// Default upper bound of the scheduler's workers; the constructor copies it into sendWorkers_,
// which the first ReloadConf reads.
constexpr int32_t kSendWorkersMax = 32;

// Empty pieces are dropped but duplicates are kept: "a, b,,a" gives a, b, a. The callers count a
// repeated name once, because the second insert into or erase from channelMap_ finds nothing to
// do.
std::vector<std::string> SplitChannels(const std::string& channels) {
  std::vector<std::string> out;
  for (std::string_view piece : dedure::SplitN(channels, ",", -1)) {
    std::string name = dedure::Trim(piece);
    if (!name.empty()) out.emplace_back(name);
  }
  return out;
}

// The text of the tree a dispatch on this thread is delivering. The hub
// delivers on the dispatching thread, so every connection one dispatch
// reaches shares the one text made by the first of them: a message is held
// once, whatever the number of its subscribers.
class DispatchFrame {
 public:
  // Only the raw object pointer is kept, so the caller's Any must outlive this frame; both users
  // declare the Any first. Saving the previous frame lets a subscriber dispatch another tree on
  // the same thread, after which the outer frame is current again.
  explicit DispatchFrame(const rt::Any& tree) : tree_(tree.AsObject().get()), prev_(current_) {
    current_ = this;
  }
  ~DispatchFrame() { current_ = prev_; }
  DispatchFrame(const DispatchFrame&) = delete;
  DispatchFrame& operator=(const DispatchFrame&) = delete;

  // The shared text when `data` is the tree being dispatched, else null.
  static prjhttpws::FrameBytes For(const rt::Any& data, const wrapper::SuperValue& tree) {
    DispatchFrame* f = current_;
    // The match is by object identity, not by content. A subscriber that sends some other tree
    // during the dispatch gets null here and has its own text made.
    if (f == nullptr || f->tree_ == nullptr || data.AsObject().get() != f->tree_) return nullptr;
    // The text is made on first demand, so a dispatch that reaches no connection costs no
    // serialization. Later deliveries in the same dispatch reuse it, even if the tree has been
    // changed in between.
    if (!f->bytes_)
      f->bytes_ = std::make_shared<const std::string>(tree.AsJSONBytesEx(false, true));
    return f->bytes_;
  }

 private:
  static thread_local DispatchFrame* current_;
  const rt::Object* const tree_;
  DispatchFrame* const prev_;
  prjhttpws::FrameBytes bytes_;
};

thread_local DispatchFrame* DispatchFrame::current_ = nullptr;

// Text (shared), tree (indented JSON) or bytes (shared) as the bytes of a
// frame; null for any other data.
prjhttpws::FrameBytes ToFrameBytes(const rt::Any& data) {
  // Texts and bytes are tried before the tree conversion, so the shared text of a dispatch matters
  // only for trees.
  if (prjhttpws::FrameBytes b = prjhttpws::FrameBytesOf(data)) return b;
  wrapper::SuperValue sv = wrapper::SuperValue::FromAny(data);
  if (!sv) return nullptr;
  if (prjhttpws::FrameBytes b = DispatchFrame::For(data, sv)) return b;
  return std::make_shared<const std::string>(sv.AsJSONBytesEx(false, true));
}

}  // namespace

// ---- WsServiceConn ------------------------------------------------------------------------

WsServiceConn::WsServiceConn(std::shared_ptr<PlgHttpWsService> owner, prjhttpws::WsConnPtr conn,
                             std::shared_ptr<gohttp::Request> request)
    : sessionid_(dedure::RandKeyString(24)),
      remoteAddr_(request ? request->RemoteAddr : std::string()),
      owner_(std::move(owner)),
      conn_(std::move(conn)),
      request_(std::move(request)) {}

prjhttpws::WsConnPtr WsServiceConn::Conn() const {
  // The pointer is copied under the lock and used outside it. A caller can therefore go on with
  // the socket while End clears conn_, and must expect null.
  std::lock_guard lock(mu_);
  return conn_;
}

std::shared_ptr<gohttp::Request> WsServiceConn::Request() const {
  std::lock_guard lock(mu_);
  return request_;
}

utils::SubscribeCallBack WsServiceConn::Delivery() {
  // The hub's callback holds the connection weakly, so the closure does not keep it alive; a
  // delivery that comes after its destruction does nothing. It returns true in either case, and a
  // send error is not passed to the dispatcher.
  std::weak_ptr<WsServiceConn> weak = shared_from_this();
  return [weak](const rt::Any&, const std::string&, const rt::Any&, const rt::Any& data,
                const rt::Any&, bool&) {
    if (auto self = weak.lock()) (void)self->SendV(data);
    return true;
  };
}

rt::Error WsServiceConn::SendV(const rt::Any& data) {
  if (data.IsNone()) return {};
  // Serialization happens here, on the caller's thread, so changing the tree after this call does
  // not alter what is sent.
  prjhttpws::FrameBytes frame = ToFrameBytes(data);
  if (!frame) return rt::Error::New(rt::Sprintf("未知的发送数据:%v", data));
  if (frame->empty()) return {};
  auto wks = owner_->Workers();
  // There is no scheduler until ReloadConf has been given a non-null configuration.
  if (wks == nullptr) return rt::Error::New("尚未建立连接");
  // Tasks hold the connection weakly: a task left queued in a stopped
  // scheduler (which the plug-in owns) must not keep the plug-in alive. The
  // task hands the frame to the connection's write queue without waiting
  // for the write, so a peer that stops reading holds no worker.
  std::weak_ptr<WsServiceConn> weak = shared_from_this();
  // The session identifier is the group key, which keeps the frames of one connection in posting
  // order while other sessions use other workers. The returned error concerns the posting alone; a
  // failed write is reported later through SendFailed.
  return wks->PostTaskFunc(rt::Any(sessionid_), [weak, frame = std::move(frame)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    prjhttpws::WsConnPtr c = self->Conn();
    if (!c) {
      self->owner_->Warn("发送Websocket数据异常:%s", {rt::Any("尚未建立连接")});
      return;
    }
    // The size is taken before the frame is moved into the write call, since the completion
    // callback needs it afterwards.
    const auto size = static_cast<int64_t>(frame->size());
    // The outcome holds the connection: its failure is reported even when
    // the read loop has ended it meanwhile. The connection's queue lets go
    // of it once the frame is written or has failed.
    c->AsyncWriteFrame(prjhttpws::kTextMessage, std::move(frame),
                       [self, size](const rt::Error& err) {
                         if (err) {
                           self->SendFailed(err);
                           return;
                         }
                         // Bytes are counted once the write has succeeded, so failed frames do not
                         // enter the send figures.
                         self->owner_->monitor_send_->Delta(size);
                       });
  });
}

void WsServiceConn::SendFailed(const rt::Error& err) {
  // On the connection's loop: the warning is written from a hook worker. A
  // failed write ends the connection's stream (a peer that stopped reading
  // included: the connection closed itself), and every frame queued behind
  // it fails with the same error: the connection is reported once.
  if (closeLogged_.exchange(true)) return;
  bool slow = prjhttpws::IsSlowPeerError(err);
  // The task gets copies of the owner and the strings, so the warning can be written even if the
  // connection is gone by then.
  auto owner = owner_;
  std::string session = sessionid_, remote = remoteAddr_, reason = err.Message();
  (void)dnet::HookWorkers()->Post([owner, slow, session, remote, reason] {
    if (slow) {
      owner->Warn("[%s][%s]发送失败,关闭连接:%s",
                  {rt::Any(session), rt::Any(remote), rt::Any(reason)});
    } else {
      owner->Warn("发送Websocket数据异常:%s", {rt::Any(reason)});
    }
  });
}

rt::Error WsServiceConn::SendKVS(const rt::Args& args) {
  if (args.empty()) return rt::Error::New("没有需要发送的数据");
  // A lone argument is sent as it is, not treated as a key without a value.
  if (args.size() == 1) return SendV(args[0]);
  wrapper::SuperValue sv = wrapper::NewSVObjectCache(false);
  sv.SetKeyValues(args);
  return SendV(sv.AsAny());
}

int WsServiceConn::SubscribleChannel(const std::string& channels) {
  int n = 0;
  for (const auto& name : SplitChannels(channels)) {
    {
      std::lock_guard lock(mu_);
      // The insert decides whether the name is new, so two threads adding the same name subscribe
      // it once. After End has set ended_, nothing is added. The lock is released before the hub
      // is called.
      if (ended_ || !channelMap_.insert(name).second) continue;
    }
    owner_->ws_ex_->SubscribeChannel(name, rt::Any(shared_from_this()), Delivery());
    n++;
  }
  return n;
}

int WsServiceConn::UnsubscribleChannel(const std::string& channels) {
  int n = 0;
  for (const auto& name : SplitChannels(channels)) {
    {
      std::lock_guard lock(mu_);
      // Names this connection did not subscribe are skipped: with only "a" held, "a,zz" returns 1.
      if (channelMap_.erase(name) == 0) continue;
    }
    owner_->ws_ex_->UnsubscribeChannel(name, rt::Any(shared_from_this()));
    n++;
  }
  return n;
}

void WsServiceConn::RequestDis() {
  if (Conn() == nullptr) return;
  (void)SendKVS({rt::Any("code"), rt::Any(-1), rt::Any("msg"), rt::Any("token is invalid!")});
  CloseConn();
}

void WsServiceConn::CloseConn() {
  // conn_ is left in place here; clearing it and leaving the hub are the work of End, reached when
  // the pending read fails.
  if (auto c = Conn()) c->Close();
}

// The order matters. The session channel is subscribed first, so a handler of "/onconnected" can
// already answer through the hub by session identifier. Reading starts last, so no client frame is
// handled before the event has been dispatched and the URL's channels are subscribed.
void WsServiceConn::Begin() {
  auto self = shared_from_this();
  owner_->ws_ex_->SubscribeChannel(sessionid_, rt::Any(self), Delivery());
  utils::PanicHandlerWithDebugString("WsHttpService-onHttpHandle", [&] {
    owner_->ws_ex_->DispatchData("/onconnected", rt::Any(self), rt::Any("onconnect"), rt::Any());
  });
  // Counted after the event, so a handler of "/onconnected" that reads Online() does not yet see
  // this connection in it.
  owner_->online_.fetch_add(1);
  if (auto req = Request()) {
    std::string channels = req->Query().Get("channels");
    if (!channels.empty()) SubscribleChannel(channels);
  }
  ReadNext();
}

void WsServiceConn::ReadNext() {
  prjhttpws::WsConnPtr c = Conn();
  if (!c) return;
  auto self = shared_from_this();
  // The callback holds the connection strongly, which keeps it alive while a read is pending.
  c->AsyncRead([self](prjhttpws::WsMessage m) {
    // Handled off the I/O loop, one frame at a time: the next read starts
    // when this one has been handled.
    if (!dnet::HookWorkers()->Post([self, m = std::move(m)]() mutable { self->OnFrame(std::move(m)); })) {
      // When the hook workers refuse the task, OnFrame will not run and no further read would
      // start, so the connection is ended here.
      self->End();
    }
  });
}

void WsServiceConn::OnFrame(prjhttpws::WsMessage m) {
  // A read error is the normal way out of the loop: End runs and no new read is started.
  if (m.err) {
    End();
    return;
  }
  owner_->monitor_recv_->Delta(static_cast<int64_t>(m.data.size()));
  // A frame that is not text is counted and warned about but does not end the connection; reading
  // goes on.
  if (m.type != prjhttpws::kTextMessage) {
    owner_->Warn("收到非法的Websocket数据, msgtype:%d, from:%s", {rt::Any(m.type), rt::Any(remoteAddr_)});
  } else {
    utils::PanicHandlerWithDebugString("WsHttpService-onHttpHandle", [&] { HandleText(m.data); });
  }
  ReadNext();
}

void WsServiceConn::HandleText(const std::string& text) {
  auto [tree, err] = wrapper::NewSVFromBufCache(text, false);
  if (err) {
    // The log shows at most 127 bytes of the frame: a text of 200 bytes appears as its first 127
    // plus "...", one of 127 bytes appears whole.
    std::string shown = text.size() > 127 ? text.substr(0, 127) + "..." : text;
    owner_->Warn("收到非法的Websocket数据:%s, from:%s, err:%s",
                 {rt::Any(shown), rt::Any(remoteAddr_), rt::Any(err.Message())});
    return;
  }
  // Valid JSON that is not an object, such as an array, has no topic and so goes to the hub under
  // "unkown".
  std::string topic = tree.IsObject() ? tree.StringByName("__topic", "") : "";
  if (topic.empty()) topic = "unkown";
  // Commands are answered here and do not reach the hub. A "cmd" other than the two below gets no
  // reply.
  if (topic == "/cmd") {
    const std::string cmd = tree.StringByName("cmd", "");
    const std::string channels = tree.StringByName("channels", "");
    if (cmd == "subscribe") {
      int n = SubscribleChannel(channels);
      // The flag changes only when the key is present: 1 sets it, another value clears it, and a
      // subscribe without the key leaves it as it was.
      if (tree.ValueByName("request-attach")) {
        trans_attach_info_.store(tree.AsInt64("request-attach", 0) == 1);
      }
      (void)SendKVS({rt::Any("code"), rt::Any(0), rt::Any("channels"), rt::Any(channels), rt::Any("n"),
                     rt::Any(n), rt::Any("client-addr"), rt::Any(remoteAddr_)});
    } else if (cmd == "unsubscribe") {
      int n = UnsubscribleChannel(channels);
      (void)SendKVS({rt::Any("code"), rt::Any(0), rt::Any("channels"), rt::Any(channels), rt::Any("n"),
                     rt::Any(n)});
    }
    return;
  }
  if (topic == "__ECHO") {
    (void)SendV(tree.AsAny());
    return;
  }
  const rt::Any data = tree.AsAny();
  // Must stay in scope during the dispatch below, as the subscribers' sends look it up to share
  // one text.
  DispatchFrame frame(data);
  owner_->ws_ex_->DispatchData(topic, rt::Any(shared_from_this()), data, rt::Any());
}

// Takes the state out under the lock, then does the hub and socket calls without it. The ended_
// check makes a second call return early, so online_ drops once per connection.
void WsServiceConn::End() {
  auto self = shared_from_this();
  std::set<std::string> channels;
  prjhttpws::WsConnPtr c;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    channels.swap(channelMap_);
    c = std::move(conn_);
    conn_.reset();
    request_.reset();
  }
  owner_->online_.fetch_sub(1);
  // The session channel was subscribed directly in Begin and is not in channelMap_, so it needs
  // its own removal.
  owner_->ws_ex_->UnsubscribeChannel(sessionid_, rt::Any(self));
  for (const auto& ch : channels) owner_->ws_ex_->UnsubscribeChannel(ch, rt::Any(self));
  if (c) c->Close();
  // self was declared first and is destroyed last, after this lock is released. If erasing drops
  // the set's reference, the connection, and perhaps the plug-in it holds, is therefore not
  // destroyed while the plug-in's mutex is locked.
  std::lock_guard lock(owner_->mu_);
  owner_->conns_.erase(self);
}

// ---- PlgHttpWsService ----------------------------------------------------------------------

PlgHttpWsService::PlgHttpWsService(std::string id)
    : PlgBase(std::move(id)),
      ws_ex_(utils::NewSubscribeCenter()),
      monitor_recv_(std::make_shared<utils::MonitorSpeedSizeRec>()),
      monitor_send_(std::make_shared<utils::MonitorSpeedSizeRec>()),
      serviceUrl_(
          [this](const std::string& pattern) { Warn(kRouteWaitFormat, {rt::Any(pattern)}); }),
      sendWorkers_(kSendWorkersMax) {
  // Dispatches on one channel may overlap: two clients publishing on one
  // topic at once, or two connections arriving together, both get through.
  ws_ex_->ConfigDispMode(1);
}

PlgHttpWsService::~PlgHttpWsService() {
  // Covers a plug-in dropped without Close; workers_ is null if it was never configured.
  if (workers_) workers_->Stop();
}

void PlgHttpWsService::SetSendWorkersForTest(int32_t n) {
  std::lock_guard lock(mu_);
  sendWorkers_ = n;
}

std::shared_ptr<utils::MultiGroupTask> PlgHttpWsService::Workers() const {
  std::lock_guard lock(mu_);
  return workers_;
}

std::string PlgHttpWsService::ServiceUrl() const { return serviceUrl_.Url(); }

void PlgHttpWsService::Warn(std::string_view format, const rt::Args& args) {
  utils::CurrILogger()->MsgfArgs(PlugId(), utils::kLevelWarn, 0, format, args,
                                 std::source_location::current());
}

rt::Error PlgHttpWsService::ReloadConf(const wrapper::SuperValue& conf) {
  // A null configuration leaves the plug-in unconfigured, so a later real one still counts as the
  // first.
  if (!conf) return {};
  {
    std::lock_guard lock(mu_);
    // Scheduler and monitors are set up once; later reloads go straight to the URLs.
    if (!configured_) {
      configured_ = true;
      workers_ = utils::NewMultiGroupTask();
      workers_->ConfigWorkType(2).ConfigMinWork(1).ConfigMaxWork(sendWorkers_);
      workers_->Start();
      utils::DefaultMonitorCenter().AddMonitorRec(rt::Any(monitor_recv_), monitor_recv_);
      utils::DefaultMonitorCenter().AddMonitorRec(rt::Any(monitor_send_), monitor_send_);
    }
  }
  // Both keys go to the same route, so the later one wins: "/wsvc-old" in "wsurl" and "/wsvc" in
  // "serviceurl" leave "/wsvc". An absent key changes nothing.
  conf.CheckExistsStrFunc("wsurl", [this](const std::string& v) { ConfigServiceURL(v); });
  conf.CheckExistsStrFunc("serviceurl", [this](const std::string& v) { ConfigServiceURL(v); });
  if (ServiceUrl().empty()) Warn("没有启动Ws服务, 没有配置serviceurl参数", {});
  return {};
}

void PlgHttpWsService::ConfigServiceURL(const std::string& url) {
  // The route's handler gets a weak reference, so a published URL does not by itself keep the
  // plug-in alive.
  std::weak_ptr<PlgHttpWsService> weak = std::static_pointer_cast<PlgHttpWsService>(shared_from_this());
  serviceUrl_.Configure(url, [weak] { return OwnerHandler(weak, &PlgHttpWsService::Upgrade); });
}

void PlgHttpWsService::Upgrade(gohttp::ResponseWriter& w, gohttp::Request& r) {
  auto self = std::static_pointer_cast<PlgHttpWsService>(shared_from_this());
  prjhttpws::UpgradeWebsocketEx(w, r, prjhttpws::AcceptAnyOrigin, [self](prjhttpws::UpgradedConn up) {
    if (up.err || up.conn == nullptr) return;
    auto c = std::make_shared<WsServiceConn>(self, up.conn, up.request);
    {
      std::lock_guard lock(self->mu_);
      // The release check and the insert share one lock with the copy made in Close. Once the
      // plug-in counts as released, a connection is either refused here or already in the set that
      // Close copies.
      if (self->IsRelease()) {
        up.conn->Close();
        return;
      }
      self->conns_.insert(c);
    }
    // Called after the lock is released, because the event runs other plug-ins' handlers, which
    // may call operations that take mu_.
    c->Begin();
  });
}

rt::Error PlgHttpWsService::Close() {
  utils::DefaultMonitorCenter().RemoveMonitorRec(rt::Any(monitor_recv_));
  utils::DefaultMonitorCenter().RemoveMonitorRec(rt::Any(monitor_send_));
  std::shared_ptr<utils::MultiGroupTask> wks = Workers();
  if (wks) wks->Stop();
  ConfigServiceURL("");
  (void)PlgBase::Close();
  // The connections still open are closed; each ends as on a peer close.
  std::set<std::shared_ptr<WsServiceConn>> conns;
  {
    std::lock_guard lock(mu_);
    // The set is copied because each closed connection takes mu_ in End and erases itself from
    // conns_, which must not happen during the loop over it.
    conns = conns_;
  }
  for (const auto& c : conns) c->CloseConn();
  return {};
}

rt::Error PlgHttpWsService::SendKVs(const std::string& topic, const rt::Args& args) {
  wrapper::SuperValue tree;
  if (args.size() == 1) {
    // A single tree is used directly, so "__topic" is written into the caller's own object. A
    // value that is no tree is dropped without an error.
    tree = wrapper::SuperValue::FromAny(args[0]);
    if (!tree) return {};
    tree.SetKeyValue("__topic", topic);
  } else {
    // SendKVs("news", {"a", 1}) dispatches {"__topic":"news","a":1}; with no arguments the object
    // holds the topic alone.
    tree = wrapper::NewSVObjectCache(false);
    tree.SetKeyValue("__topic", topic);
    tree.SetKeyValues(args);
  }
  const rt::Any data = tree.AsAny();
  DispatchFrame frame(data);
  ws_ex_->DispatchData(topic, rt::Any(), data, rt::Any());
  return {};
}

// The sender and the tag are not passed on: subscribers see an empty sender, as with SendKVs.
rt::Error PlgHttpWsService::DispatchData(const std::string& topic, const rt::Any&, const rt::Any& data,
                                         const rt::Any&) {
  return SendKVs(topic, {data});
}

// Subscribers added here live in the hub alone, not in a connection's channelMap_, so a connection
// that ends does not remove them.
void PlgHttpWsService::SubscribeChannel(const std::string& channel, const rt::Any& subscriber,
                                        utils::SubscribeCallBack callback) {
  ws_ex_->SubscribeChannel(channel, subscriber, std::move(callback));
}

bool PlgHttpWsService::UnsubscribeChannel(const std::string& channel, const rt::Any& subscriber) {
  return ws_ex_->UnsubscribeChannel(channel, subscriber);
}

HttpOpResult PlgHttpWsService::OnHttpStatus(const PlgHttpRecPtr& rec) {
  // Null before the first configuration, in which case "workers" is shown as an empty text.
  auto wks = Workers();
  wrapper::SuperValue sv = wrapper::NewSVObjectCache(false);
  sv.SetKeyValues("now", utils::NowString(), "online-cnt", static_cast<int64_t>(Online()),
                  "service-url", ServiceUrl(), "recv-info", monitor_recv_->Info(), "send-info",
                  monitor_send_->Info(), "workers", wks ? wks->StatusSimpleString() : std::string());
  if (rec->RespW != nullptr) prjhttputils::JSON2TableRec(*rec->RespW, "", sv.AsJSONBytesEx(false, false));
  return {};
}

factory::CreateResult CreatePlgHttpWsServiceFunc(const rt::Args& args) {
  // A missing or non-text first argument gives an empty identifier. The plug-in made here has no
  // URL and no scheduler until ReloadConf is called.
  std::string id = !args.empty() && args[0].IsText() ? args[0].AsText() : std::string();
  return {std::make_shared<PlgHttpWsService>(std::move(id)), {}};
}

}  // namespace plgnet
