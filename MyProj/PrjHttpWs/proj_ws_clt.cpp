// Frame texts of PublishMessage, by payload:
//   a text holding "__topic" anywhere          the text unchanged
//   the empty text                             nothing
//   "{...}" longer than 3 bytes                {"__topic":"<topic>", ...the rest after "{"
//   any other text                             {"__topic":"<topic>","__msg":"<text>"} (escaped)
//   a value tree                               "__topic" set in the tree, its indented JSON
//   any other value                            indented {"__topic": topic, "__msg": value}
#include "MyProj/PrjHttpWs/proj_ws_clt.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "MyProj/PrjHttpWs/ws_common.h"
#include "goutils/utils/default_logger.h"
#include "goutils/utils/json_builder.h"
#include "goutils/utils/panic_handler.h"
#include "goutils/utils/text.h"
#include "plg/plgbase/capability.h"

namespace prjhttpws {

namespace {

bool IsTrimmed(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

// The topics of a comma list, trimmed of blanks, CR, LF and tabs; empty
// items skipped.
std::vector<std::string> SplitTopics(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound includes list.size() so the item after the last comma is still looked at; a list
  // without a comma is one item. Setting start past the end then stops the loop.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    size_t b = start, e = comma;
    while (b < e && IsTrimmed(list[b])) ++b;
    while (e > b && IsTrimmed(list[e - 1])) --e;
    // An item of blanks has shrunk to b == e and is dropped: " a ,,\r\n" gives just "a".
    // Duplicates stay in the result.
    if (e > b) out.push_back(list.substr(b, e - b));
    start = comma + 1;
  }
  return out;
}

}  // namespace

std::shared_ptr<WsHttpClt> NewWsHttpClt(const std::string& url, const std::string& origin,
                                        WsClientOptions options) {
  auto ws = NewWsClient(options);
  ws->ConfigWsReqUrl(url, origin);
  auto c = std::make_shared<WsHttpClt>(ws, plgbase::NewObjectNumber());
  // The hooks hold the client weakly because the client owns the WsClient that stores them; a
  // shared_ptr here would form a cycle and neither would be freed. Each hook does nothing once the
  // client is gone.
  std::weak_ptr<WsHttpClt> weak = c;
  ws->SetOnConnect([weak](WsClient&) {
    if (auto s = weak.lock()) s->OnConnected();
  });
  ws->SetOnRecv([weak](WsClient&, int type, const std::string& bytes) {
    if (auto s = weak.lock()) s->OnRecv(type, bytes);
  });
  ws->SetOnConnectErr([weak, url](WsClient&, const rt::Error& err) {
    auto s = weak.lock();
    if (!s) return;
    utils::CurrILogger()->WarnTypef(s->LogTypeStr(), "[%d]连接服务器[%s]失败:%s", s->ObjectDNA(), url,
                                    err.Message());
  });
  return c;
}

WsHttpClt::WsHttpClt(std::shared_ptr<WsClient> ws, uint64_t dna) : objectDNA_(dna), ws_(std::move(ws)) {}

void WsHttpClt::Start() {
  // The ping tasks come first because the next call blocks until the loop has ended.
  ws_->CheckStartPingTask();
  ws_->Start();
}

void WsHttpClt::Stop() { ws_->Stop(); }

bool WsHttpClt::WaitFor() { return ws_->WaitFor(10 * rt::kSecond); }

void WsHttpClt::ConfigOnRecvTopic(RecvTopicHook h) {
  // OnRecv copies the hook under the same lock for each frame, so a replacement counts from the
  // next frame on, while a call already under way finishes with the old one.
  std::lock_guard lock(mu_);
  onRecvTopic_ = std::move(h);
}

void WsHttpClt::SetOnConnectedFunc(ConnectedHook h) {
  std::lock_guard lock(mu_);
  onConnected_ = std::move(h);
}

void WsHttpClt::SetLogTypeStr(std::string type) {
  std::lock_guard lock(mu_);
  logType_ = std::move(type);
}

std::string WsHttpClt::LogTypeStr() const {
  std::lock_guard lock(mu_);
  return logType_;
}

// ---- Publishing ----------------------------------------------------------------------------

std::string WsHttpClt::FrameText(const std::string& topic, const rt::Any& payload) {
  if (payload.IsText()) {
    const std::string& text = payload.AsText();
    // This test comes before the splice below, which would otherwise give an object a second
    // "__topic". The topic argument plays no part in this case.
    if (text.find("__topic") != std::string::npos) return text;
    if (text.empty()) return {};
    // The length test keeps "{}" and "{ }" out, since the splice would turn "{}" into
    // {"__topic":"t", }, which is not JSON. Only the outer braces are checked, not what lies
    // between them.
    if (text.size() > 3 && text.front() == '{' && text.back() == '}') {
      // The topic is escaped by hand because it goes straight between quotes. With topic t,
      // {"a":1} loses its "{" and becomes {"__topic":"t", "a":1}.
      return "{\"__topic\":\"" + utils::EscapeJsonStrSimple(topic) + "\", " + text.substr(1);
    }
    utils::JSONBuilder b;
    b.ObjectBegin().AddEscapeStr("__topic", topic).Spliter().AddEscapeStr("__msg", text).ObjectEnd();
    return b.String();
  }
  if (wrapper::SuperValue tree = wrapper::SuperValue::FromAny(payload)) {
    tree.SetKeyValue("__topic", topic);
    return tree.AsJSONBytes(false);
  }
  wrapper::SuperValue obj = wrapper::NewSVObjectCache(false);
  obj.SetKeyValues(rt::Args{rt::Any("__topic"), rt::Any(topic), rt::Any("__msg"), payload});
  return obj.AsJSONBytes(false);
}

rt::Error WsHttpClt::PublishMessage(const std::string& topic, const rt::Any& payload) {
  // Checked before the send, so an empty text succeeds even without a connection, where SendMsg
  // would answer an error.
  if (payload.IsText() && payload.AsText().empty()) return {};
  std::string text = FrameText(topic, payload);
  return ws_->SendMsg(kTextMessage, std::move(text));
}

// ---- Topics --------------------------------------------------------------------------------

std::string WsHttpClt::SubscribeCommand(const std::string& channels) const {
  // Read once, so the comparison and the value sent agree even if another thread changes the flag
  // in between.
  int64_t attach = RequestAttachInfoFlag.load();
  if (attach == -1) {
    return utils::JSONBuilder().AddObject("__topic", "/cmd", "cmd", "subscribe", "channels", channels).String();
  }
  return utils::JSONBuilder()
      .AddObject("__topic", "/cmd", "cmd", "subscribe", "channels", channels, "request-attach", attach)
      .String();
}

void WsHttpClt::SubScribleTopic(const std::string& topics) {
  // Held over the whole loop so that OnConnected cannot take its list between storing a topic and
  // deciding whether to send it.
  std::lock_guard lock(subMu_);
  for (const std::string& t : SplitTopics(topics)) {
    // ok means the topic was already in the set, so a repeated topic, also within one list, sends
    // nothing.
    if (scribleChannelsMap_.LoadOrStore(rt::Any(t), rt::Any(t)).ok) continue;
    auto conn = ws_->CurrentConn();
    // A topic goes out on its own only if this connection has already had its list. Otherwise
    // OnConnected, which needs subMu_ too, will find it in the set. The send result is dropped
    // because the topic stays in the set for the next connection.
    if (conn && listSentOn_.lock() == conn) ws_->SendMsg(kTextMessage, SubscribeCommand(t));
  }
}

rt::Error WsHttpClt::UnsubScribleTopic(const std::string& topics) {
  // Without a connection only the set changes, and the next connection's list simply lacks these
  // topics.
  if (IsConnected()) {
    std::string cmd =
        utils::JSONBuilder().AddObject("__topic", "/cmd", "cmd", "unsubscribe", "channels", topics).String();
    if (rt::Error err = ws_->SendMsg(kTextMessage, cmd)) return err;
  }
  std::lock_guard lock(subMu_);
  for (const std::string& t : SplitTopics(topics)) scribleChannelsMap_.Remove(rt::Any(t));
  return {};
}

std::string WsHttpClt::GetSubscribleTopics() const {
  // The order is that of the map, without the sorting OnConnected does. The trailing comma does no
  // harm if the result is passed to SubScribleTopic, as empty items are skipped.
  std::string out;
  scribleChannelsMap_.Range([&](const rt::Any& k, const rt::Any&) {
    if (k.IsText()) out += k.AsText() + ",";
    return true;
  });
  return out;
}

// ---- The client's hooks --------------------------------------------------------------------

void WsHttpClt::OnConnected() {
  {
    // Held until listSentOn_ is set, so a topic added meanwhile is either in this list or sent
    // separately. LogTypeStr takes mu_ inside this lock, so never take subMu_ while holding mu_.
    std::lock_guard lock(subMu_);
    std::vector<std::string> topics;
    scribleChannelsMap_.Range([&](const rt::Any& k, const rt::Any&) {
      if (k.IsText()) topics.push_back(k.AsText());
      return true;
    });
    std::sort(topics.begin(), topics.end());
    std::string list;
    for (const auto& t : topics) list += (list.empty() ? "" : ",") + t;
    if (!list.empty()) {
      ws_->SendMsg(kTextMessage, SubscribeCommand(list));
      utils::CurrILogger()->InfoTypef(LogTypeStr(), "[%d]连接服务器(%s)成功, 发送订阅请求:%s", objectDNA_,
                                      ws_->RemoteAddr(), list);
    }
    // Set even when the set was empty and nothing was sent; otherwise topics added later on this
    // connection would never be sent on it.
    listSentOn_ = ws_->CurrentConn();
  }
  ConnectedHook h;
  {
    std::lock_guard lock(mu_);
    // Copied so that the hook runs with neither mutex held and may itself call SubScribleTopic or
    // replace the hooks without deadlock.
    h = onConnected_;
  }
  if (h) h(*this);
}

void WsHttpClt::OnRecv(int type, const std::string& bytes) {
  RecvTopicHook hook;
  {
    std::lock_guard lock(mu_);
    hook = onRecvTopic_;
  }
  // Without a hook the frame is not even parsed, so subscription replies and malformed data are
  // not logged either.
  if (!hook || type != kTextMessage) return;
  utils::PanicHandlerWithDebugString("", [&] {
    auto [tree, err] = wrapper::NewSVFromBufCache(bytes, false);
    if (err) {
      utils::CurrILogger()->WarnTypef(LogTypeStr(), "非法的数据:%s, 解析异常:%s",
                                      utils::BufToHexStr(bytes, 0, " "), err.Message());
      return;
    }
    std::string topic = tree.StringByName("__topic", "");
    if (topic.empty()) {
      std::string channels = tree.StringByName("channels", "");
      // A missing code counts as 0, so a reply needs only "channels" to pass as success;
      // {"code":1,"channels":"a"} gets the warning. Neither kind reaches the hook.
      if (tree.AsInt64("code", 0) == 0 && !channels.empty()) {
        utils::CurrILogger()->InfoTypef(LogTypeStr(), "[%d]订阅通过成功:%s", objectDNA_, channels);
      } else {
        utils::CurrILogger()->WarnTypef(LogTypeStr(), "非法的数据:%s, 未指定TOPIC",
                                        utils::BufToHexStr(bytes, 0, " "));
      }
      return;
    }
    rt::Any msg = tree.VarByName("__msg");
    // "__msg" takes precedence: the hook gets its value alone, and any other keys of the message
    // are not passed on.
    if (!msg.IsNone()) {
      hook(*this, topic, msg);
      return;
    }
    // The topic was copied into its own string above, so it outlives the removal of the key.
    if (tree.IsObject()) tree.RemoveKey("__topic");
    hook(*this, topic, tree.AsAny());
  });
}

}  // namespace prjhttpws
