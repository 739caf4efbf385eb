#include "MyProj/PrjHttpWs/proj_ws_svr_conn.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "MyProj/PrjHttpWs/detail/topic_message.h"
#include "MyProj/PrjHttpWs/proj_ws_svr.h"
#include "goutils/dnet/io_loops.h"
#include "goutils/utils/default_logger.h"
#include "goutils/utils/panic_handler.h"
#include "goutils/utils/timefn.h"
#include "rt/fmt.h"

namespace prjhttpws {

namespace {

// The object a value holds as a T, without a reference of its own (the value
// keeps it alive); null when it holds none.
template <class T>
T* ObjectOf(const rt::Any& v) {
  return v.kind() == rt::Kind::kObject ? dynamic_cast<T*>(v.AsObject().get()) : nullptr;
}

bool IsTrimmed(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

std::vector<std::string> SplitChannels(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    size_t b = start, e = comma;
    while (b < e && IsTrimmed(list[b])) ++b;
    while (e > b && IsTrimmed(list[e - 1])) --e;
    if (e > b) out.push_back(list.substr(b, e - b));
    start = comma + 1;
  }
  return out;
}

// The text of an unparsable frame in the warning: its first 127 bytes and
// "..." from 128 bytes on.
std::string Shorten(const std::string& text) {
  if (text.size() >= 128) return text.substr(0, 127) + "...";
  return text;
}

}  // namespace

WsSvrConn::WsSvrConn(std::shared_ptr<WsHttpService> owner, WsConnPtr conn, std::shared_ptr<gohttp::Request> req)
    : owner_(std::move(owner)),
      remoteAddr_(req ? req->RemoteAddr : (conn ? conn->RemoteAddr() : std::string())),
      conn_(std::move(conn)),
      request_(std::move(req)) {}

WsConnPtr WsSvrConn::Conn() const {
  std::lock_guard lock(mu_);
  return conn_;
}

std::shared_ptr<gohttp::Request> WsSvrConn::Request() const {
  std::lock_guard lock(mu_);
  return request_;
}

std::string WsSvrConn::LastWarning() const {
  std::lock_guard lock(mu_);
  return lastWarning_;
}

bool WsSvrConn::Ended() const { return Conn() == nullptr; }

// ---- Receiving ---------------------------------------------------------------------------

void WsSvrConn::Begin() {
  auto self = shared_from_this();
  if (owner_->OnWsConnected) {
    bool accepted = false;
    bool normal = utils::PanicHandlerWithDebugString(
        "WsHttpService-onHttpHandle", [&] { accepted = owner_->OnWsConnected(*owner_, self); });
    if (!normal || !accepted) {
      End();
      return;
    }
  }
  ReadNext();
}

void WsSvrConn::ReadNext() {
  WsConnPtr c = Conn();
  if (!c) return;
  auto self = shared_from_this();
  c->AsyncRead([self](WsMessage m) {
    // Frames are handled off the I/O thread, one at a time: the next read
    // starts when this one has been handled.
    auto task = [self, m = std::move(m)]() mutable { self->OnFrame(std::move(m)); };
    if (!dnet::HookWorkers()->Post(task)) self->End();
  });
}

void WsSvrConn::OnFrame(WsMessage m) {
  if (m.err) {
    utils::CurrILogger()->DebugTypef(owner_->LogTypeStr, "接收消息出现异常:%s", m.err.Message());
    End();
    return;
  }
  if (auto mon = owner_->RecvMonitor()) mon->Delta(static_cast<int64_t>(m.data.size()));
  if (m.type == kTextMessage) {
    utils::PanicHandlerWithDebugString("", [&] { HandleText(m.data); });
  }
  ReadNext();
}

void WsSvrConn::HandleText(const std::string& text) {
  auto [tree, err] = wrapper::NewSVFromBufCache(text, false);
  if (err) {
    utils::CurrILogger()->WarnTypef(owner_->LogTypeStr, "非法的数据:%s, from:%s, err:%s", Shorten(text),
                                    remoteAddr_, err.Message());
    return;
  }
  std::string topic = tree.IsObject() ? tree.StringByName("__topic", "") : "";
  if (topic.empty()) topic = "unkown";
  if (topic == "__ECHO") {
    SendV(tree.AsAny());
    return;
  }
  if (owner_->TransAttachInfoFlag.load() && tree.IsObject()) {
    tree.ForceByPath("__clients").SetKeyValue("from-addr", remoteAddr_);
  }
  auto self = shared_from_this();
  if (owner_->OnTransTopicEx) {
    owner_->OnTransTopicEx(*owner_, self, topic, tree);
    return;
  }
  rt::Any data;
  if (owner_->OnTransTopic) {
    rt::Any v = owner_->OnTransTopic(*owner_, self, topic, tree);
    if (!v.IsNone()) {
      if (wrapper::SuperValue other = wrapper::SuperValue::FromAny(v)) {
        data = rt::Any(std::make_shared<detail::TopicMessage>(other, remoteAddr_));
      } else {
        data = v;
      }
    }
  }
  if (data.IsNone()) data = rt::Any(std::make_shared<detail::TopicMessage>(tree, remoteAddr_));
  owner_->sc_->DispatchData(topic, rt::Any(self), data, rt::Any());
}

void WsSvrConn::End() {
  auto self = shared_from_this();
  std::vector<std::string> topics;
  {
    std::lock_guard lock(chanMu_);
    if (ended_) return;
    ended_ = true;
    channelMap_.Range([&](const rt::Any& k, const rt::Any&) {
      if (k.IsText()) topics.push_back(k.AsText());
      return true;
    });
    channelMap_.Clear();
  }
  for (const auto& t : topics) owner_->sc_->UnsubscribeChannel(t, rt::Any(self));
  utils::CurrILogger()->DebugTypef(owner_->LogTypeStr, "[断线][%s]", remoteAddr_);
  WsConnPtr c;
  {
    std::lock_guard lock(mu_);
    c = std::move(conn_);
    conn_.reset();
    request_.reset();
  }
  if (c) c->Close();
  owner_->online_.fetch_sub(1);
}

// ---- Subscriptions --------------------------------------------------------------------------

int WsSvrConn::SubscribleChannel(const std::string& channels) {
  auto self = shared_from_this();
  std::weak_ptr<WsSvrConn> weak = self;
  int n = 0;
  std::lock_guard lock(chanMu_);
  if (ended_) return 0;
  for (const std::string& t : SplitChannels(channels)) {
    if (channelMap_.Contain(rt::Any(t))) continue;
    utils::CurrILogger()->DebugTypef(owner_->LogTypeStr, "[订阅]通道:[%s], %s", t, remoteAddr_);
    owner_->sc_->SubscribeChannel(
        t, rt::Any(self),
        [weak](const rt::Any& sender, const std::string&, const rt::Any&, const rt::Any& data, const rt::Any&,
               bool&) {
          auto s = weak.lock();
          return s ? s->OnChannelRecv(sender, data) : false;
        });
    channelMap_.Store(rt::Any(t), rt::Any(t));
    ++n;
  }
  return n;
}

int WsSvrConn::UnsubscribleChannel(const std::string& channels) {
  auto self = shared_from_this();
  int n = 0;
  std::lock_guard lock(chanMu_);
  for (const std::string& t : SplitChannels(channels)) {
    if (!channelMap_.Contain(rt::Any(t))) continue;
    utils::CurrILogger()->DebugTypef(owner_->LogTypeStr, "[取消订阅]通道:[%s], %s", t, remoteAddr_);
    owner_->sc_->UnsubscribeChannel(t, rt::Any(self));
    channelMap_.Remove(rt::Any(t));
    ++n;
  }
  return n;
}

// ---- Sending ---------------------------------------------------------------------------------

rt::Error WsSvrConn::SendV(const rt::Any& value) {
  FrameBytes bytes = FrameBytesOf(value);
  if (!bytes) {
    wrapper::SuperValue tree = wrapper::SuperValue::FromAny(value);
    if (!tree) return rt::Error::New(rt::Sprintf("未知的发送数据:%v", value));
    bytes = std::make_shared<const std::string>(tree.AsJSONBytes(false));
  }
  WsConnPtr c = Conn();
  if (!c) return rt::Error::New("尚未建立连接");
  // The outcome holds this connection (see OnChannelRecv).
  auto self = shared_from_this();
  c->AsyncWriteFrame(kTextMessage, std::move(bytes), [self](const rt::Error& err) {
    if (err) self->OnSendFailed(err);
  });
  return {};
}

rt::Error WsSvrConn::SendKVSArgs(const rt::Args& args) {
  if (args.empty()) return rt::Error::New("没有需要发送的数据");
  if (args.size() == 1) return SendV(args[0]);
  wrapper::SuperValue obj = wrapper::NewSVObjectCache(false);
  obj.SetKeyValues(args);
  return SendV(obj.AsAny());
}

bool WsSvrConn::OnChannelRecv(const rt::Any& sender, const rt::Any& data) {
  WsConnPtr c = Conn();
  if (!c) return false;
  FrameBytes own = FrameBytesOf(data);
  const FrameBytes* bytes = &own;
  if (!own) {
    // The message is the dispatch's, which outlives the delivery: no
    // reference of its own is taken (one message, many threads).
    if (auto* msg = ObjectOf<detail::TopicMessage>(data)) {
      bool attach = trans_attach_info_.load() && ObjectOf<WsSvrConn>(sender) != nullptr;
      bytes = attach ? &msg->TextWithInfo() : &msg->Text();
    } else {
      std::fputs(rt::Sprintf("[WsSvrConn.onChannelRecv]未知的分发数据:%v\r\n", data).c_str(),
                 stderr);
      return false;
    }
  }
  // Queued on the connection without waiting for the write, so that a slow
  // subscriber holds no worker of DefaultWorkers; its frames keep their
  // order in the connection's queue, whose limits close a connection that
  // stops reading.
  // The outcome holds this connection, so that a failure is recorded even
  // when the read loop has ended it meanwhile; the connection's queue lets
  // go of it once the frame is written or has failed. A frame the socket
  // takes whole at once (the usual case) needs no outcome and holds
  // nothing: the bytes are counted here.
  const auto size = static_cast<int64_t>((*bytes)->size());
  auto outcome = [this, size]() -> WsConn::WriteCallback {
    return [s = shared_from_this(), size](const rt::Error& err) {
      if (err) {
        s->OnSendFailed(err);
        return;
      }
      if (auto mon = s->owner_->SendMonitor()) mon->Delta(size);
    };
  };
  switch (c->TryWriteFrameNow(kTextMessage, *bytes, outcome)) {
    case WsConn::WriteNow::kWhole:
      if (auto mon = owner_->SendMonitor()) mon->Delta(size);
      return true;
    case WsConn::WriteNow::kRestQueued:
      return true;
    case WsConn::WriteNow::kNotWritten:
      break;
  }
  c->AsyncWriteFrame(kTextMessage, *bytes, outcome());
  return true;
}

void WsSvrConn::OnSendFailed(const rt::Error& err) {
  {
    std::lock_guard lock(mu_);
    lastWarning_ = rt::Sprintf("[%s]发送数据出现异常:%s", utils::NowString(), err.Message());
  }
  // A peer that stopped reading: the connection closed itself; say why,
  // once, off the I/O loop.
  if (!IsSlowPeerError(err) || closeLogged_.exchange(true)) return;
  std::string logType = owner_->LogTypeStr, addr = remoteAddr_, reason = err.Message();
  (void)dnet::HookWorkers()->Post([logType, addr, reason] {
    utils::CurrILogger()->WarnTypef(logType, "[%s]发送失败,关闭连接:%s", addr, reason);
  });
}

}  // namespace prjhttpws
