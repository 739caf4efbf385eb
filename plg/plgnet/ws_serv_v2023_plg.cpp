/*
 * Runs a websocket endpoint that relays JSON frames between clients and plug-ins through one topic
 * hub. ReloadConf builds the scheduler and mounts the URL, Upgrade wraps each accepted stream in a
 * connection object, and that object reads one frame at a time, handles it on a hook worker and
 * only then asks for the next. Whatever the hub delivers goes back out through Queue, the
 * scheduler and the stream's own write queue. A connection and the plug-in hold each other
 * strongly until End removes the connection from conns_, so each way of closing has to lead there.
 */
#include "plg/plgnet/ws_serv_v2023_plg.h"

#include <utility>
#include <vector>

#include "MyProj/PrjHttpWs/ws_conn.h"
#include "MyProj/PrjHttpWs/ws_upgrade.h"
#include "dedure/text.h"
#include "goutils/dnet/io_loops.h"
#include "goutils/gohttp/comm.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/utils/default_logger.h"
#include "goutils/utils/panic_handler.h"
#include "goutils/utils/timefn.h"
#include "plg/plgbase/plg_msg_list.h"
#include "rt/fmt.h"

namespace plgnet {

namespace {

constexpr int32_t kSendWorkersMax = 32;
constexpr int32_t kMsgListMax = 1024;

// Every element of the comma list, trimmed (empty ones kept).
std::vector<std::string> SplitAll(const std::string& channels) {
  // "a/+, b,,a/+" gives four elements: "a/+", "b", "" and "a/+". An empty string gives none, so a
  // subscribe without channels is answered with n 0.
  std::vector<std::string> out;
  if (channels.empty()) return out;
  for (std::string_view piece : dedure::SplitN(channels, ",", -1)) out.push_back(dedure::Trim(piece));
  return out;
}

}  // namespace

namespace internal {

// One connection: its subscriber key and filters, its read loop.
class WsV2023Conn : public std::enable_shared_from_this<WsV2023Conn> {
 public:
  // Members initialise in declaration order, and req_ is declared after origin_ and remote_, so
  // both are read from req before it is moved away. Declaring req_ earlier would leave them empty.
  WsV2023Conn(std::shared_ptr<PlgHttpWsServV2023> owner, prjhttpws::WsConnPtr conn,
              std::shared_ptr<gohttp::Request> req, std::string id)
      : owner_(std::move(owner)),
        id_(std::move(id)),
        origin_(req ? req->Header.Get("Origin") : std::string()),
        remote_(req ? req->RemoteAddr : std::string()),
        conn_(std::move(conn)),
        req_(std::move(req)) {}

  // Called once, after the object is owned by a shared_ptr, because Subscribe and ReadNext use
  // shared_from_this(). The count goes up before the first read, since End, which takes it down
  // again, can follow on another thread as soon as a read is pending. The filters of the URL are
  // in place before any frame is handled.
  void Begin() {
    owner_->online_.fetch_add(1);
    std::string channels = req_ ? req_->Query().Get("channels") : std::string();
    req_.reset();
    for (const auto& f : SplitAll(channels)) Subscribe(f);
    ReadNext();
  }

  // Closes the stream only. Filters, online count and the entry in conns_ stay until the pending
  // read fails and the read loop calls End.
  void CloseConn() {
    if (auto c = Conn()) c->Close();
  }

  // The websocket stream; null once ended.
  prjhttpws::WsConnPtr Conn() const {
    std::lock_guard lock(mu_);
    return conn_;
  }

  // Posts a text frame on the scheduler under this connection's group; the
  // task hands it to the connection's write queue without waiting for the
  // write, so a peer that stops reading holds no worker. The bytes are
  // shared: one publication is held once for all its subscribers.
  void Queue(prjhttpws::FrameBytes frame) {
    // There is no scheduler before the first ReloadConf; a frame queued then is dropped, as is a
    // null one.
    auto wks = owner_->Workers();
    if (wks == nullptr || frame == nullptr) return;
    // Tasks hold the connection weakly: a task left queued in a stopped
    // scheduler (which the plug-in owns) must not keep the plug-in alive.
    std::weak_ptr<WsV2023Conn> weak = shared_from_this();
    (void)wks->PostTaskFunc(rt::Any(id_), [weak, frame = std::move(frame)]() mutable {
      auto self = weak.lock();
      prjhttpws::WsConnPtr c = self ? self->Conn() : nullptr;
      if (!c) return;
      // Taken now because the frame pointer is moved into the write call below and the callback
      // still needs the size.
      const auto size = static_cast<int64_t>(frame->size());
      // The outcome holds the connection: its failure is reported even when
      // the read loop has ended it meanwhile. The connection's queue lets
      // go of it once the frame is written or has failed.
      c->AsyncWriteFrame(prjhttpws::kTextMessage, std::move(frame),
                         [self, size](const rt::Error& err) {
                           if (err) {
                             self->SendFailed(err);
                             return;
                           }
                           // Only frames written without an error count towards the send monitor.
                           self->owner_->monitor_send_->Delta(size);
                         });
    });
  }

 private:
  // True only when the filter is new to this connection; an empty one, a duplicate or one arriving
  // after End changes nothing. The set is updated under mu_ but the hub is called with mu_ free.
  // End cannot slip in between, because subscribing happens before the next read is started and
  // End follows only from a read.
  bool Subscribe(const std::string& filter) {
    if (filter.empty()) return false;
    {
      std::lock_guard lock(mu_);
      if (ended_ || !filters_.insert(filter).second) return false;
    }
    std::weak_ptr<WsV2023Conn> weak = shared_from_this();
    // The callback holds the connection weakly: the plug-in owns the hub and the connection owns
    // the plug-in, so a strong capture would close a cycle that lasts as long as the subscription.
    owner_->wsex_->Sub(id_, filter,
                       [weak](const std::string&, const std::string&, const rt::Args& args) {
                         auto self = weak.lock();
                         if (self && !args.empty() && args[0].IsText())
                           self->Queue(prjhttpws::FrameBytesOf(args[0]));
                         return true;
                       });
    return true;
  }

  // True only when the filter was held, which lets the caller count real removals.
  bool Unsubscribe(const std::string& filter) {
    {
      std::lock_guard lock(mu_);
      if (filters_.erase(filter) == 0) return false;
    }
    owner_->wsex_->Unsub(id_, filter);
    return true;
  }

  // A failed send closes the connection (its read loop then ends it). On
  // the connection's loop: the reason of a closing by the send limits goes
  // to the message list once, from a hook worker.
  void SendFailed(const rt::Error& err) {
    CloseConn();
    // The test order matters: an error of another kind returns before the flag is touched, so a
    // later slow-peer error is still logged. Of several frames failing for a slow peer, only the
    // first gets past exchange(true).
    if (!prjhttpws::IsSlowPeerError(err) || closeLogged_.exchange(true)) return;
    auto owner = owner_;
    std::string id = id_, remote = remote_, reason = err.Message();
    (void)dnet::HookWorkers()->Post([owner, id, remote, reason] {
      owner->LogWarnMessage("[%s][%s]发送失败,关闭连接:%s",
                            {rt::Any(id), rt::Any(remote), rt::Any(reason)});
    });
  }

  // Keeps at most one read pending per connection, which gives arrival order and keeps Handle and
  // End from overlapping. The captured self keeps the object alive while the read waits.
  void ReadNext() {
    prjhttpws::WsConnPtr c = Conn();
    if (!c) return;
    auto self = shared_from_this();
    c->AsyncRead([self](prjhttpws::WsMessage m) {
      // If the hook workers refuse the task nobody would continue the loop, so the connection is
      // ended right here.
      if (!dnet::HookWorkers()->Post([self, m = std::move(m)]() mutable { self->OnFrame(std::move(m)); })) {
        self->End();
      }
    });
  }

  void OnFrame(prjhttpws::WsMessage m) {
    if (m.err) {
      End();
      return;
    }
    // Counted before parsing, so a frame that turns out not to be JSON is included.
    owner_->monitor_recv_->Delta(static_cast<int64_t>(m.data.size()));
    bool keep = true;
    // A message whose handling breaks off is given up, but the connection stays open and the next
    // frame is read.
    if (!utils::PanicHandlerWithDebugString("WsHttpService-onHttpHandle",
                                            [&] { keep = Handle(m.type, std::move(m.data)); })) {
      keep = true;
    }
    if (!keep) {
      End();
      return;
    }
    ReadNext();
  }

  // False when the connection is to be closed.
  bool Handle(int type, std::string data) {
    auto [tree, err] = wrapper::NewSVFromBufCache(data, false);
    if (err) {
      if (owner_->debugmode_ != 0) {
        owner_->LogWarnMessage("[%s]非法的数据, msgtype:%d, msg:%s, err:%s",
                               {rt::Any(origin_), rt::Any(type), rt::Any(rt::Sprintf("%X", data)),
                                rt::Any(err.Message())});
      }
      return false;
    }
    // Valid JSON that is not an object, such as [1,2], has no topic and is published under "".
    const std::string topic = tree.IsObject() ? tree.StringByName("__topic", "") : "";
    // A "/cmd" frame with a cmd other than the two below gets no reply, and the connection stays
    // open.
    if (topic == "/cmd") {
      const std::string cmd = tree.StringByName("cmd", "");
      const std::string channels = tree.StringByName("channels", "");
      if (cmd == "subscribe") {
        // The reply's n is the length of the list, not the number of new filters: "a/+, b,,a/+"
        // answers 4 while at most two filters are added.
        auto list = SplitAll(channels);
        for (const auto& f : list) Subscribe(f);
        Reply({rt::Any("code"), rt::Any(0), rt::Any("cmd"), rt::Any("subscribe"), rt::Any("channels"),
               rt::Any(channels), rt::Any("n"), rt::Any(static_cast<int64_t>(list.size())),
               rt::Any("client-addr"), rt::Any(origin_)});
      } else if (cmd == "unsubscribe") {
        // Here n counts filters really removed: "a/+,zz" answers 1 when only "a/+" was held.
        int64_t n = 0;
        for (const auto& f : SplitAll(channels)) n += Unsubscribe(f) ? 1 : 0;
        Reply({rt::Any("code"), rt::Any(0), rt::Any("cmd"), rt::Any("unsubscribe"), rt::Any("channels"),
               rt::Any(channels), rt::Any("n"), rt::Any(n), rt::Any("client-addr"), rt::Any(origin_)});
      }
      return true;
    }
    if (topic == "__ECHO") {
      // Queue writes text frames, so an echo of a binary frame comes back as text with the same
      // bytes.
      Queue(std::make_shared<const std::string>(std::move(data)));
      return true;
    }
    // The hub is not told who publishes, so a client with a matching filter receives its own
    // message besides the acknowledgement.
    const int n = owner_->wsex_->Pub(topic, 0, {rt::Any(tree.AsJSONBytes(false))});
    Reply({rt::Any("code"), rt::Any(0), rt::Any("topic"), rt::Any(topic), rt::Any("n"),
           rt::Any(static_cast<int64_t>(n))});
    return true;
  }

  // kvs alternates keys and values. Replies take the same scheduler path as publications, so they
  // too are dropped once the connection has ended.
  void Reply(const rt::Args& kvs) {
    wrapper::SuperValue sv = wrapper::NewSVObjectCache(false);
    sv.SetKeyValues(kvs);
    Queue(std::make_shared<const std::string>(sv.AsJSONBytes(true)));
  }

  // Undoes Begin exactly once; ended_ turns later calls into no-ops. The state is moved out under
  // mu_, and the hub and the stream are then called without the lock. Callers hold a shared_ptr,
  // so the object outlives its removal from conns_.
  void End() {
    std::set<std::string> filters;
    prjhttpws::WsConnPtr c;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      filters.swap(filters_);
      c = std::move(conn_);
      conn_.reset();
    }
    for (const auto& f : filters) owner_->wsex_->Unsub(id_, f);
    owner_->online_.fetch_sub(1);
    if (c) c->Close();
    // The connection's own mu_ must be free by now: ConnsForTest locks the plug-in's mu_ first and
    // a connection's second, so nesting them the other way round here could deadlock.
    std::lock_guard lock(owner_->mu_);
    owner_->conns_.erase(shared_from_this());
  }

  // Strong, so the plug-in lives while a connection is in conns_; End breaks the cycle.
  const std::shared_ptr<PlgHttpWsServV2023> owner_;
  // Serves as subscriber key in the hub, as group key in the scheduler and as the name in log
  // lines.
  const std::string id_;
  const std::string origin_;
  const std::string remote_;
  std::atomic<bool> closeLogged_{false};  // the reason of a closing by the send limits logged
  mutable std::mutex mu_;
  prjhttpws::WsConnPtr conn_;             // guarded by mu_; null once ended
  std::shared_ptr<gohttp::Request> req_;  // used by Begin only
  std::set<std::string> filters_;         // guarded by mu_
  bool ended_ = false;                    // guarded by mu_
};

}  // namespace internal

PlgHttpWsServV2023::PlgHttpWsServV2023(std::string id)
    : PlgBase(std::move(id)),
      wsex_(subpub::NewSubscribe()),
      monitor_recv_(std::make_shared<utils::MonitorSpeedSizeRec>()),
      monitor_send_(std::make_shared<utils::MonitorSpeedSizeRec>()),
      serviceUrl_([this](const std::string& pattern) {
        LogWarnMessage(kRouteWaitFormat, {rt::Any(pattern)});
      }),
      sendWorkers_(kSendWorkersMax) {}

// Has an effect only before the first ReloadConf, the one place where sendWorkers_ is read.
void PlgHttpWsServV2023::SetSendWorkersForTest(int32_t n) {
  std::lock_guard lock(mu_);
  sendWorkers_ = n;
}

std::vector<prjhttpws::WsConnPtr> PlgHttpWsServV2023::ConnsForTest() const {
  std::vector<prjhttpws::WsConnPtr> out;
  std::lock_guard lock(mu_);
  for (const auto& c : conns_) {
    // A connection that has ended but is not yet erased has a null stream and is skipped.
    if (auto ws = c->Conn()) out.push_back(std::move(ws));
  }
  return out;
}

PlgHttpWsServV2023::~PlgHttpWsServV2023() {
  if (workers_) workers_->Stop();
}

// Returns a copy so that callers post to or stop the scheduler without holding mu_; null until the
// first ReloadConf.
std::shared_ptr<utils::MultiGroupTask> PlgHttpWsServV2023::Workers() const {
  std::lock_guard lock(mu_);
  return workers_;
}

std::string PlgHttpWsServV2023::ServiceUrl() const { return serviceUrl_.Url(); }

// Must not be called with mu_ held, as it locks mu_ to copy the list pointer. Before the first
// ReloadConf there is no list and the line reaches the process logger only.
void PlgHttpWsServV2023::LogInfoMessage(std::string_view format, const rt::Args& args) {
  std::shared_ptr<utils::SyncCycleList> l;
  {
    std::lock_guard lock(mu_);
    l = msglst_;
  }
  if (l) l->LogMsgArgs(format, args);
  utils::CurrILogger()->MsgfArgs(PlugId(), utils::kLevelInfo, 0, format, args,
                                 std::source_location::current());
}

void PlgHttpWsServV2023::LogWarnMessage(std::string_view format, const rt::Args& args) {
  std::shared_ptr<utils::SyncCycleList> l;
  {
    std::lock_guard lock(mu_);
    l = msglst_;
  }
  if (l) l->LogMsgArgs(format, args);
  utils::CurrILogger()->MsgfArgs(PlugId(), utils::kLevelWarn, 0, format, args,
                                 std::source_location::current());
}

// An empty conf returns before anything is set up, so it does not count as the first call. Later
// calls only apply the URL.
rt::Error PlgHttpWsServV2023::ReloadConf(const wrapper::SuperValue& conf) {
  if (!conf) return {};
  {
    std::lock_guard lock(mu_);
    if (!configured_) {
      configured_ = true;
      msglst_ = std::make_shared<utils::SyncCycleList>(kMsgListMax);
      workers_ = utils::NewMultiGroupTask();
      workers_->ConfigWorkType(2).ConfigMinWork(1).ConfigMaxWork(sendWorkers_);
      workers_->Start();
      // Each monitor is registered under its own pointer as key; Close passes the same pointers to
      // remove them.
      utils::DefaultMonitorCenter().AddMonitorRec(rt::Any(monitor_recv_), monitor_recv_);
      utils::DefaultMonitorCenter().AddMonitorRec(rt::Any(monitor_send_), monitor_send_);
    }
  }
  // Runs after mu_ is released, because the route's wait warning goes through LogWarnMessage,
  // which locks it again. Without the key the current URL stays, and the warning below appears
  // only if that is empty.
  conf.CheckExistsStrFunc("serviceurl", [this](const std::string& v) { ConfigServiceURL(v); });
  if (ServiceUrl().empty()) {
    utils::CurrILogger()->WarnTypef(PlugId(), "没有启动Ws服务, 没有配置serviceurl参数");
  }
  return {};
}

// The handler holds the plug-in weakly, so a mounted route does not keep it alive. Needs an object
// owned by a shared_ptr.
void PlgHttpWsServV2023::ConfigServiceURL(const std::string& url) {
  std::weak_ptr<PlgHttpWsServV2023> weak =
      std::static_pointer_cast<PlgHttpWsServV2023>(shared_from_this());
  serviceUrl_.Configure(url, [weak] { return OwnerHandler(weak, &PlgHttpWsServV2023::Upgrade); });
}

void PlgHttpWsServV2023::Upgrade(gohttp::ResponseWriter& w, gohttp::Request& r) {
  auto self = std::static_pointer_cast<PlgHttpWsServV2023>(shared_from_this());
  prjhttpws::UpgradeWebsocketEx(w, r, prjhttpws::AcceptAnyOrigin, [self](prjhttpws::UpgradedConn up) {
    if (up.err || up.conn == nullptr) return;
    // fetch_add returns the old value, hence the + 1: the first connection of plug-in "ws1"
    // becomes "ws11", the second "ws12".
    const std::string id = self->PlugId() + std::to_string(self->subsessionid_.fetch_add(1) + 1);
    auto c = std::make_shared<internal::WsV2023Conn>(self, up.conn, up.request, id);
    {
      std::lock_guard lock(self->mu_);
      // Check and insert share one hold of mu_ to pair with Close, which copies conns_ under mu_
      // after PlgBase::Close(). A connection inserted before that copy is closed by it; a later
      // one is caught here, and as Begin has not run there is nothing to undo.
      if (self->IsRelease()) {
        up.conn->Close();
        return;
      }
      self->conns_.insert(c);
    }
    // Comes after the insert, so that End finds the entry to erase, and outside mu_, which End
    // locks.
    utils::PanicHandlerWithDebugString("WsHttpService-onHttpHandle", [&] { c->Begin(); });
  });
}

rt::Error PlgHttpWsServV2023::Close() {
  utils::DefaultMonitorCenter().RemoveMonitorRec(rt::Any(monitor_recv_));
  utils::DefaultMonitorCenter().RemoveMonitorRec(rt::Any(monitor_send_));
  if (auto wks = Workers()) wks->Stop();
  ConfigServiceURL("");
  (void)PlgBase::Close();
  // Clients would otherwise stay connected with no delivery ever coming:
  // close them; each ends as on a peer close.
  std::set<std::shared_ptr<internal::WsV2023Conn>> conns;
  {
    std::lock_guard lock(mu_);
    // Works on a copy because End erases from conns_ on other threads while the streams are being
    // closed, and it needs mu_ for that.
    conns = conns_;
  }
  for (const auto& c : conns) c->CloseConn();
  return {};
}

rt::Error PlgHttpWsServV2023::SendKVs(const std::string& topic, const rt::Args& args) {
  std::string text;
  if (args.size() == 1) {
    // A text is passed on as it is, without "__topic", so its receivers see the topic only if the
    // text itself names it.
    if (args[0].IsText()) {
      text = args[0].AsText();
    } else if (wrapper::SuperValue sv = wrapper::SuperValue::FromAny(args[0])) {
      sv.SetKeyValue("__topic", topic);
      text = sv.AsJSONBytes(false);
    } else {
      return {};
    }
  } else {
    // Reached with no arguments or with several: topic "t" with "a", 1 gives "__topic":"t" and
    // "a":1, while no arguments give an object holding just "__topic".
    wrapper::SuperValue sv = wrapper::NewSVObjectCache(false);
    sv.SetKeyValue("__topic", topic);
    sv.SetKeyValues(args);
    text = sv.AsJSONBytes(false);
  }
  (void)wsex_->Pub(topic, 0, {rt::Any(std::move(text))});
  return {};
}

rt::Error PlgHttpWsServV2023::DispatchData(const std::string& topic, const rt::Any&, const rt::Any& data,
                                           const rt::Any&) {
  // Always a single argument, so data must be a text or a tree; anything else publishes nothing.
  // Sender and tag are not passed on.
  return SendKVs(topic, {data});
}

// An object is identified by its address, any other value by its printed form. Unsubscribing
// therefore needs the same object, or an equal value such as "plug".
std::string PlgHttpWsServV2023::SubscriberKey(const rt::Any& subscriber) {
  if (subscriber.IsObject()) {
    return rt::Sprintf("0x%x", static_cast<uint64_t>(reinterpret_cast<uintptr_t>(subscriber.AsObject().get())));
  }
  return rt::Sprintf("%v", subscriber);
}

void PlgHttpWsServV2023::SubscribeChannel(const std::string& filter, const rt::Any& subscriber,
                                          utils::SubscribeCallBack callback) {
  // The callback receives the concrete topic, not the filter: a subscriber to "z/#" sees "z/1".
  // Its result and the stop flag are not used, and the hub is told true each time.
  wsex_->Sub(SubscriberKey(subscriber), filter,
             [subscriber, callback](const std::string&, const std::string& topic, const rt::Args& args) {
               bool stop = false;
               (void)callback(rt::Any(), topic, subscriber, args.empty() ? rt::Any() : args[0], rt::Any(), stop);
               return true;
             });
}

bool PlgHttpWsServV2023::UnsubscribeChannel(const std::string& filter, const rt::Any& subscriber) {
  return wsex_->Unsub(SubscriberKey(subscriber), filter);
}

rt::Any PlgHttpWsServV2023::DoStatusRequestRequest(const rt::Args& args) {
  if (args.empty()) return rt::Any(rt::Error::New("非法的参数"));
  int64_t type = 0;
  // An argument that is not a tree leaves type at 0 and leads to the page of links.
  if (wrapper::SuperValue q = wrapper::SuperValue::FromAny(args[0])) type = q.AsInt64("type", 0);
  if (type == 1) return wrapper::NewSVArrayCache(false).AsAny();
  if (type == 98) {
    std::lock_guard lock(mu_);
    // Before the first ReloadConf a fresh empty list stands in, so the reference never holds null.
    return rt::Any(std::make_shared<plgbase::MsgListRef>(
        msglst_ ? msglst_ : std::make_shared<utils::SyncCycleList>(kMsgListMax)));
  }
  if (type == 99) {
    wrapper::SuperValue sv = wrapper::NewSVObjectCache(false);
    sv.SetKeyValue("now", utils::NowString());
    return sv.AsAny();
  }
  std::string page;
  const char* links[][2] = {{"status?type=99", "status"},
                            {"status?type=98&n=100&searchval=", "msglist"},
                            {"status?type=1&n=100&searchval=", "lst"}};
  // The links are relative, so they resolve against the address the page was requested under.
  for (const auto& l : links) page += rt::Sprintf("<div><a href=\"%s\">%s</a></div>", l[0], l[1]);
  return rt::Any::FromBytes(std::move(page));
}

factory::CreateResult CreatePlgHttpWsServV2023Func(const rt::Args& args) {
  // Without a first argument, or with one that is not a text, the plug-in gets an empty
  // identifier.
  std::string id = !args.empty() && args[0].IsText() ? args[0].AsText() : std::string();
  return {std::make_shared<PlgHttpWsServV2023>(std::move(id)), {}};
}

}  // namespace plgnet
