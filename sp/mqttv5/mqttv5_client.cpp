#include "sp/mqttv5/mqttv5_client.h"

#include <mqtt/async_client.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <utility>

#include "dedure/factory/factory.h"
#include "dedure/panic_record.h"
#include "dedure/timeconv.h"
#include "goutils/utils/default_logger.h"
#include "plg/plgbase/hub_session.h"
#include "rt/fmt.h"
#include "sp/mqttv5/topic_filter.h"
#include "sp/sputils/sp_client.h"

namespace mqttv5 {

namespace {

constexpr auto kNever = std::chrono::steady_clock::time_point::max();

const std::string kNotify(sputils::kEvtNotify);
const std::string kNotifyExt(sputils::kEvtNotifyExt);

std::string Stamp() { return dedure::NowString(); }

// The error of a failed library call.
rt::Error LibError(const std::exception& e) { return rt::Error::New(e.what()); }

// The error of a SUBSCRIBE or UNSUBSCRIBE that failed: a refusal by the
// broker (reason code 0x80 or above) names the topics and the code.
rt::Error RequestError(const char* request, const std::vector<std::string>& topics,
                       const mqtt::exception& e) {
  int code = e.get_reason_code();
  if (code < 0x80) return LibError(e);
  std::string list;
  for (const std::string& t : topics) list += (list.empty() ? "" : ",") + t;
  return rt::Error::New(rt::Sprintf("%s %s refused, reason code: 0x%02x (%s)", request, list, code,
                                    e.get_reason_code_str()));
}

// A decimal number of the form text's key within [lo, hi]; `def` when
// absent, not a number or out of range.
int64_t FormInt(const dedure::StrMap& m, std::string_view key, int64_t def, int64_t lo,
                int64_t hi) {
  int64_t v = m.IntByName(key, def);
  return v < lo || v > hi ? def : v;
}

}  // namespace

// What the library reported, in arrival order. A message's topic and
// payload are copied out on the library's thread: the library's message
// object never crosses to the delivery thread, so it is made, read and
// freed on one thread (its reference count lives in code built without
// ThreadSanitizer, which could not see a hand-over).
struct MqttV5Client::Event {
  // kWake only makes the delivery thread read the clock again.
  enum Kind : uint8_t { kConnected, kMessage, kLost, kDisconnected, kConnectFailed, kWake };
  Kind kind = kConnected;
  // kMessage: the topic; kLost: the cause; kDisconnected: the reason
  // string; kConnectFailed: why
  std::string text;
  bool has_reason = false;  // kDisconnected: the DISCONNECT had a reason string
  int code = 0;             // kDisconnected: its reason code
  rt::Bytes payload;        // kMessage
};

// The queue between the library's handlers and the delivery thread.
// Unbounded: the handlers never wait and nothing is dropped.
class MqttV5Client::Inbox {
 public:
  void Push(Event&& ev) noexcept {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      q_.push_back(std::move(ev));
    }
    cv_.notify_one();
  }
  // The next event, waiting until `deadline` at most: kEvent with it,
  // kTimeout, or kClosed once closed and drained.
  enum class Got : uint8_t { kEvent, kTimeout, kClosed };
  Got PopUntil(std::chrono::steady_clock::time_point deadline, Event* out) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [this] { return closed_ || !q_.empty(); })) {
      return Got::kTimeout;
    }
    if (q_.empty()) return Got::kClosed;
    *out = std::move(q_.front());
    q_.pop_front();
    return Got::kEvent;
  }
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> q_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

// The outcome of a connect attempt: a failure is queued as an event, on
// which the delivery thread schedules the next attempt.
class MqttV5Client::ConnectListener final : public mqtt::iaction_listener {
 public:
  explicit ConnectListener(std::weak_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}
  void on_failure(const mqtt::token& tok) override {
    auto in = inbox_.lock();
    if (!in) return;
    std::string why =
        mqtt::exception::printable_error(tok.get_return_code(), tok.get_reason_code());
    in->Push(Event{Event::kConnectFailed, std::move(why), false, 0, {}});
  }
  void on_success(const mqtt::token&) override {}

 private:
  const std::weak_ptr<Inbox> inbox_;
};

std::shared_ptr<MqttV5Client> MqttV5Client::New(const std::string& key) {
  return New(key, Options());
}

std::shared_ptr<MqttV5Client> MqttV5Client::New(const std::string& key, Options opts) {
  return std::shared_ptr<MqttV5Client>(new MqttV5Client(key, opts));
}

namespace {
dedure::StrMap DecodeKey(const std::string& key) {
  dedure::StrMap m;
  m.URLFormDecode(key);
  return m;
}
}  // namespace

MqttV5Client::MqttV5Client(const std::string& key, Options opts)
    : MqttV5Client(DecodeKey(key), opts) {}

MqttV5Client::MqttV5Client(const dedure::StrMap& settings, Options opts)
    : opts_(opts),
      addr_(settings.StringByName("connstr", "")),
      clientId_(settings.StringByName("clientid", "")),
      user_(settings.StringByName("user", "")),
      pass_(settings.StringByName("pass", "")),
      ex_(sputils::NewSubscribe()),
      inbox_(std::make_shared<Inbox>()),
      outage_("mqtt " + addr_) {}

MqttV5Client::~MqttV5Client() {
  inbox_->Close();
  cmdlst_.Close();
}

void MqttV5Client::SetStatus(std::string text) {
  std::lock_guard lock(statuslk_);
  statusText_ = std::move(text);
}

std::string MqttV5Client::GetStatus(const rt::Args&) {
  std::lock_guard lock(statuslk_);
  return statusText_;
}

void MqttV5Client::Notify(const rt::Args& args) { ex_->Pub(kNotify, 0, args); }

std::shared_ptr<mqtt::async_client> MqttV5Client::Conn() const {
  std::shared_lock lock(startlk_);
  return cm_;
}

rt::Error MqttV5Client::CheckStart() {
  rt::Error err;
  {
    std::unique_lock lock(startlk_);
    if (closed_) return plgbase::ErrClosedPipe();
    if (startedflag_ == 1) return {};
    SetStatus(rt::Sprintf("[%s]创建ConnectionManager, 等待与服务器建立连接", Stamp()));
    auto self = shared_from_this();
    std::thread([self] { self->Deliver(); }).detach();
    err = CheckConnect();
    if (err) SetStatus(rt::Sprintf("[%s]创建连接异常:%s", Stamp(), err.Message()));
    workerRan_ = true;
    std::thread([self] { self->StartWork(); }).detach();
    startedflag_ = 1;
  }
  // Published after the start lock is released, so that a callback may use
  // this client; a session that starts the client subscribes only after this.
  if (err) Notify({sputils::kEvtStartFailed, err});
  Notify({sputils::kEvtStarted});
  return err;
}

void MqttV5Client::StartConnect(mqtt::async_client& cli, ConnectListener& listener) {
  attempts_.fetch_add(1, std::memory_order_relaxed);
  // Made afresh for every attempt, and kept until the call has copied them:
  // the library's copies of the options still point into their builder.
  mqtt::properties props;
  props.add(mqtt::property(mqtt::property::SESSION_EXPIRY_INTERVAL, 0));
  auto b = mqtt::connect_options_builder()
               .mqtt_version(MQTTVERSION_5)
               .clean_start(false)
               .properties(props)
               .keep_alive_interval(opts_.keep_alive);
  if (!user_.empty()) b.user_name(user_);
  if (!pass_.empty()) b.password(pass_);
  cli.connect(b.finalize(), nullptr, listener);
}

rt::Error MqttV5Client::CheckConnect() {
  if (addr_.empty()) return rt::Error::New("invalid server addr");
  url_ = addr_.find("//") == std::string::npos ? "mqtt://" + addr_ : addr_;
  try {
    // No persistence: nothing is written to the working directory.
    auto cli = std::make_shared<mqtt::async_client>(url_, clientId_,
                                                    mqtt::create_options(MQTTVERSION_5), nullptr);
    std::weak_ptr<Inbox> inbox = inbox_;
    // The library's threads only queue what they report.
    cli->set_connected_handler([inbox](const std::string&) {
      if (auto in = inbox.lock()) in->Push(Event{Event::kConnected, {}, false, 0, {}});
    });
    cli->set_connection_lost_handler([inbox](const std::string& cause) {
      if (auto in = inbox.lock()) in->Push(Event{Event::kLost, cause, false, 0, {}});
    });
    cli->set_disconnected_handler([inbox](const mqtt::properties& props, mqtt::ReasonCode rc) {
      auto in = inbox.lock();
      if (!in) return;
      Event ev{Event::kDisconnected, {}, false, static_cast<int>(rc), {}};
      try {
        if (props.contains(mqtt::property::REASON_STRING)) {
          ev.text = mqtt::get<std::string>(props, mqtt::property::REASON_STRING);
          ev.has_reason = true;
        }
      } catch (...) {
        // An unreadable reason string: the reason code stands.
      }
      in->Push(std::move(ev));
    });
    cli->set_message_callback([inbox](mqtt::const_message_ptr msg) {
      if (auto in = inbox.lock()) {
        in->Push(Event{Event::kMessage, msg->get_topic(), false, 0, msg->get_payload_str()});
      }
    });

    // The broker may be down: a failed attempt is reported to the delivery
    // thread, which tries again (so does a lost connection), and the
    // connected handler reports the connection when it is up.
    connListener_ = std::make_shared<ConnectListener>(inbox_);
    StartConnect(*cli, *connListener_);
    cm_ = std::move(cli);
  } catch (const std::exception& e) {
    return LibError(e);
  }
  return {};
}

std::chrono::steady_clock::time_point MqttV5Client::Now() const {
  return opts_.clock ? opts_.clock() : std::chrono::steady_clock::now();
}

void MqttV5Client::WakeForTest() { inbox_->Push(Event{Event::kWake, {}, false, 0, {}}); }

void MqttV5Client::Deliver() {
  for (;;) {
    const auto at = reconnectAt_.load();
    if (at != kNever && Now() >= at) {
      reconnectAt_ = kNever;
      Reconnect();
      continue;
    }
    // On a clock from the options (a test's), the wait only bounds the time
    // until that clock is read again; WakeForTest ends it early.
    auto until = at;
    if (at != kNever && opts_.clock) until = std::chrono::steady_clock::now() + (at - Now());
    Event ev;
    switch (inbox_->PopUntil(until, &ev)) {
      case Inbox::Got::kClosed:
        return;
      case Inbox::Got::kTimeout:
        continue;
      case Inbox::Got::kEvent:
        dedure::DeferCatchPanicArgs([&] { HandleEvent(ev); }, {"mqttv5 deliver", addr_});
        continue;
    }
  }
}

void MqttV5Client::ScheduleReconnect() {
  if (reconnectAt_.load() != kNever) return;
  reconnectAt_ = Now() + backoff_;
  backoff_ = std::min(backoff_ * 2, opts_.reconnect_max);
}

void MqttV5Client::Reconnect() {
  if (linkUp_) return;
  // The attempt is made under the start lock: a Close waits for it and then
  // disconnects and drops that very connection. Made after the lock was let
  // go, it could connect a client that Close had already dropped.
  std::shared_lock lock(startlk_);
  if (closed_ || startedflag_ != 1 || !cm_ || !connListener_) return;
  if (cm_->is_connected()) {
    // The library has not told of the loss yet: look again later.
    ScheduleReconnect();
    return;
  }
  try {
    StartConnect(*cm_, *connListener_);
  } catch (const std::exception& e) {
    // Refused at once (an attempt still under way, say): try again later.
    ScheduleReconnect();
  }
}

void MqttV5Client::HandleEvent(Event& ev) {
  switch (ev.kind) {
    case Event::kMessage: {
      ex_->Pub(ev.text, 0,
               {sputils::kEvtMessage, rt::Any::FromBytes(std::move(ev.payload)), ev.text});
      return;
    }
    case Event::kWake:
      return;
    case Event::kConnected: {
      outage_.Up();
      reconnectAt_ = kNever;
      backoff_ = opts_.reconnect_min;
      linkUp_ = true;
      int64_t n = connectN_.fetch_add(1, std::memory_order_relaxed) + 1;
      SetStatus(rt::Sprintf("[%s]连接成功, 连接次数:%d", Stamp(), n));
      {
        // The broker keeps no session (expiry 0): everything is subscribed
        // again, and pending unsubscriptions have nothing left to end.
        std::unique_lock lock(sublk_);
        for (auto it = sublst_.begin(); it != sublst_.end();) {
          if (it->second.state == State::kToUnsubscribe) {
            it = sublst_.erase(it);
            continue;
          }
          it->second.state = State::kToSubscribe;
          ++it;
        }
      }
      std::string url;
      {
        std::shared_lock lock(startlk_);
        url = url_;
      }
      Notify({sputils::kEvtConnected, url, ""});
      PushCmd(Command{4, {}, {}});
      return;
    }
    case Event::kConnectFailed:
      linkUp_ = false;
      outage_.Down(ev.text);
      ScheduleReconnect();
      return;
    case Event::kLost: {
      std::string text = ev.text.empty() ? "connection lost" : ev.text;
      linkUp_ = false;
      outage_.Down(text);
      ScheduleReconnect();
      SetStatus(rt::Sprintf("[%s]断开连接:%s", Stamp(), text));
      Notify({sputils::kEvtDisconnected, "", text});
      return;
    }
    case Event::kDisconnected: {
      std::string reason =
          ev.has_reason && !ev.text.empty() ? ev.text : rt::Sprintf("reason code: %d", ev.code);
      linkUp_ = false;
      outage_.Down("server DISCONNECT: " + reason);
      ScheduleReconnect();
      Notify({sputils::kEvtDisconnected, "", reason});
      return;
    }
  }
}

bool MqttV5Client::PushCmd(Command cmd) {
  // A full queue drops the command: the table still holds the wanted state
  // and the next check catches up.
  return cmdlst_.PushFor(std::move(cmd), opts_.push_wait);
}

void MqttV5Client::StartWork() {
  for (;;) {
    std::optional<Command> cmd = cmdlst_.PopFor(opts_.idle);
    if (!cmd) {
      if (cmdlst_.Closed()) break;
      cmd = Command{4, {}, {}};
    }
    if (cmd->action == 0) break;
    {
      std::shared_lock lock(startlk_);
      if (startedflag_ != 1) continue;
    }
    dedure::DeferCatchPanicArgs([&] { ProcessCmd(*cmd); }, {"mqttv5 worker", addr_});
  }
  SetStatus(rt::Sprintf("[%s]终止工作", Stamp()));
  closewg_.Notify();
}

void MqttV5Client::ProcessCmd(const Command& cmd) {
  switch (cmd.action) {
    case 1:
      ProcessSubCmd(cmd.subs);
      return;
    case 2:
      ProcessUnsubCmd(cmd.topics);
      return;
    case 3: {
      if (cmd.topics.empty()) return;
      const std::string& topic = cmd.topics[0];
      std::optional<SubOption> opt;
      {
        std::shared_lock lock(sublk_);
        auto it = sublst_.find(topic);
        if (it != sublst_.end()) opt = it->second;
      }
      if (!opt) return;
      if (opt->state == State::kToSubscribe) ProcessSubCmd({{topic, opt->qos}});
      if (opt->state == State::kToUnsubscribe) ProcessUnsubCmd({topic});
      return;
    }
    case 4:
      CheckSublst();
      return;
    default:
      return;
  }
}

void MqttV5Client::CheckSublst() {
  std::vector<std::pair<std::string, uint8_t>> subs;
  std::vector<std::string> unsubs;
  {
    std::shared_lock lock(sublk_);
    for (const auto& [topic, opt] : sublst_) {
      if (opt.state == State::kToSubscribe) subs.emplace_back(topic, opt.qos);
      if (opt.state == State::kToUnsubscribe) unsubs.push_back(topic);
    }
  }
  // Subscriptions first; the rest waits for the next check.
  if (!subs.empty()) {
    PushCmd(Command{1, std::move(subs), {}});
  } else if (!unsubs.empty()) {
    PushCmd(Command{2, {}, std::move(unsubs)});
  }
}

void MqttV5Client::ProcessSubCmd(const std::vector<std::pair<std::string, uint8_t>>& topics) {
  if (topics.empty()) return;
  std::vector<int> codes;
  rt::Error err;
  std::shared_ptr<mqtt::async_client> cli = Conn();
  if (!cli) {
    err = plgbase::ErrClosedPipe();
  } else {
    try {
      auto filters = std::make_shared<mqtt::string_collection>();
      mqtt::iasync_client::qos_collection qos;
      for (const auto& [topic, q] : topics) {
        filters->push_back(topic);
        qos.push_back(q);
      }
      mqtt::token_ptr tok = cli->subscribe(filters, qos);
      if (!tok->wait_for(opts_.sub_timeout)) {
        err = rt::Error::New("SUBSCRIBE: no SUBACK within the deadline");
      } else {
        const mqtt::subscribe_response rsp = tok->get_subscribe_response();
        for (mqtt::ReasonCode rc : rsp.get_reason_codes()) {
          codes.push_back(static_cast<int>(rc));
        }
      }
    } catch (const mqtt::exception& e) {
      std::vector<std::string> names;
      for (const auto& t : topics) names.push_back(t.first);
      err = RequestError("SUBSCRIBE", names, e);
    } catch (const std::exception& e) {
      err = LibError(e);
    }
  }
  if (err) {
    Notify({sputils::kEvtSubFailed, err});
    return;
  }
  // A SUBACK that refuses some topics may also come back as a success with
  // a code per topic: a refused one (0x80 or above) stays to subscribe and is
  // reported, the others are confirmed.
  std::vector<std::string> done;
  std::vector<rt::Error> refused;
  {
    std::unique_lock lock(sublk_);
    for (size_t i = 0; i < topics.size(); ++i) {
      const std::string& topic = topics[i].first;
      int code = i < codes.size() ? codes[i] : 0;
      if (code >= 0x80) {
        refused.push_back(
            rt::Error::New(rt::Sprintf("SUBSCRIBE %s refused, reason code: 0x%02x (%s)", topic,
                                       code, mqtt::exception::reason_code_str(code))));
        continue;
      }
      auto it = sublst_.find(topic);
      if (it == sublst_.end()) {
        // Nobody wants it any more: unsubscribe it later.
        sublst_.emplace(topic, SubOption{topic, topics[i].second, State::kToUnsubscribe});
      } else if (it->second.state == State::kToSubscribe) {
        it->second.state = State::kSubscribed;
        done.push_back(topic);
      }
    }
  }
  for (const rt::Error& e : refused) Notify({sputils::kEvtSubFailed, e});
  for (const std::string& topic : done) {
    Notify({sputils::kEvtSubDone, rt::Sprintf("%s sub succ", topic)});
  }
}

void MqttV5Client::ProcessUnsubCmd(const std::vector<std::string>& topics) {
  if (topics.empty()) return;
  std::vector<int> codes;
  rt::Error err;
  std::shared_ptr<mqtt::async_client> cli = Conn();
  if (!cli) {
    err = plgbase::ErrClosedPipe();
  } else {
    try {
      auto filters = mqtt::string_collection::create(topics);
      mqtt::token_ptr tok = cli->unsubscribe(filters);
      if (!tok->wait_for(opts_.sub_timeout)) {
        err = rt::Error::New("UNSUBSCRIBE: no UNSUBACK within the deadline");
      } else {
        const mqtt::unsubscribe_response rsp = tok->get_unsubscribe_response();
        for (mqtt::ReasonCode rc : rsp.get_reason_codes()) {
          codes.push_back(static_cast<int>(rc));
        }
      }
    } catch (const mqtt::exception& e) {
      err = RequestError("UNSUBSCRIBE", topics, e);
    } catch (const std::exception& e) {
      err = LibError(e);
    }
  }
  if (err) {
    Notify({sputils::kEvtSubFailed, err});
    return;
  }
  std::vector<std::string> done;
  std::vector<rt::Error> refused;
  {
    std::unique_lock lock(sublk_);
    for (size_t i = 0; i < topics.size(); ++i) {
      const std::string& topic = topics[i];
      int code = i < codes.size() ? codes[i] : 0;
      if (code >= 0x80) {
        refused.push_back(
            rt::Error::New(rt::Sprintf("UNSUBSCRIBE %s refused, reason code: 0x%02x (%s)", topic,
                                       code, mqtt::exception::reason_code_str(code))));
        continue;
      }
      auto it = sublst_.find(topic);
      if (it == sublst_.end()) continue;
      if (it->second.state == State::kToUnsubscribe) {
        sublst_.erase(it);
        done.push_back(topic);
      } else if (it->second.state == State::kSubscribed) {
        // Wanted again meanwhile: subscribe it at the next check.
        it->second.state = State::kToSubscribe;
      }
    }
  }
  for (const rt::Error& e : refused) Notify({sputils::kEvtSubFailed, e});
  for (const std::string& topic : done) {
    Notify({sputils::kEvtSubDone, rt::Sprintf("%s unsub succ", topic)});
  }
}

rt::Error MqttV5Client::CheckTopicFilter(std::string_view filter) const {
  return mqttv5::CheckTopicFilter(filter);
}

void MqttV5Client::Sub(const std::string& session, const std::string& topic, subpub::SubFunc fn) {
  if (!sputils::IsEventTopic(topic)) {
    if (rt::Error err = CheckTopicFilter(topic)) {
      utils::CurrILogger()->Warnf("mqtt %s: subscription of %s refused: %s", addr_, session,
                                  err.Message());
      return;
    }
  }
  if (ex_->SubN(session, topic, std::move(fn)) != 1 || sputils::IsEventTopic(topic)) return;
  std::unique_lock lock(sublk_);
  sublst_.insert_or_assign(topic, SubOption{topic, 1, State::kToSubscribe});
  PushCmd(Command{3, {}, {topic}});
}

bool MqttV5Client::Unsub(const std::string& session, const std::string& topic) {
  auto [left, changed] = ex_->UnsubN(session, topic);
  if (left != 0 || sputils::IsEventTopic(topic)) return true;
  std::unique_lock lock(sublk_);
  sublst_.insert_or_assign(topic, SubOption{topic, 1, State::kToUnsubscribe});
  PushCmd(Command{3, {}, {topic}});
  return true;
}

int MqttV5Client::Pub(const std::string& topic, int, const rt::Args& args) {
  if (args.empty()) return -1;
  const rt::Any& data = args[0];
  std::string payload;
  if (data.kind() == rt::Kind::kBytes) {
    payload = data.AsBytes();
  } else if (data.IsText()) {
    payload = data.AsText();
  } else {
    return -1;
  }
  int qos = 1;
  uint32_t expiry = 0;
  if (args.size() >= 2) {
    if (auto opt = args.back().As<PubArgOption>()) {
      qos = opt->qos;
      expiry = opt->expiry.value_or(0);
    } else if (args[1].IsText()) {
      dedure::StrMap form;
      form.URLFormDecode(args[1].AsText());
      qos = static_cast<int>(FormInt(form, "qos", 1, 0, 2));
      expiry =
          static_cast<uint32_t>(FormInt(form, "exp", 0, 0, std::numeric_limits<uint32_t>::max()));
    }
  }
  return PubMqtt(topic, qos, expiry, payload).n;
}

PubResult MqttV5Client::PubMqtt(const std::string& topic, int qos, uint32_t expiry,
                                const std::string& payload) {
  // The broker would drop the shared connection on such a topic.
  if (rt::Error err = CheckTopicName(topic)) return {-1, err};
  std::shared_ptr<mqtt::async_client> cli = Conn();
  if (!cli) return {-1, plgbase::ErrClosedPipe()};
  try {
    mqtt::message_ptr msg = mqtt::make_message(topic, payload, qos, false);
    mqtt::properties props;
    props.add(mqtt::property(mqtt::property::MESSAGE_EXPIRY_INTERVAL, expiry));
    msg->set_properties(std::move(props));
    mqtt::delivery_token_ptr tok = cli->publish(msg);
    if (!tok->wait_for(opts_.pub_timeout)) {
      return {-1, rt::Error::New("PUBLISH: not completed within the deadline")};
    }
  } catch (const std::exception& e) {
    return {-1, LibError(e)};
  }
  ex_->Pub(kNotifyExt, 0,
           {sputils::kEvtPublished, static_cast<int64_t>(payload.size()),
            rt::Any::FromBytes(payload), topic});
  return {1, {}};
}

std::shared_ptr<PubArgOption> MqttV5Client::ConvertArgs(int, const dedure::StrMap* settings) {
  if (!settings || settings->Empty()) return nullptr;
  std::shared_ptr<PubArgOption> opt;
  std::string exp = settings->StringByName("msgexp", "");
  if (!exp.empty()) {
    opt = std::make_shared<PubArgOption>();
    opt->expiry = static_cast<uint32_t>(
        FormInt(*settings, "msgexp", 0, 0, std::numeric_limits<uint32_t>::max()));
  }
  std::string qos = settings->StringByName("qos", "");
  if (!qos.empty()) {
    if (!opt) opt = std::make_shared<PubArgOption>();
    opt->qos = static_cast<uint8_t>(settings->IntByName("qos", 0));
  }
  return opt;
}

void MqttV5Client::CloseMqtt() {
  if (!cm_) return;
  try {
    mqtt::token_ptr tok = cm_->disconnect();
    if (!tok->wait_for(opts_.close_timeout)) {
      SetStatus(rt::Sprintf("[%s]停止出现异常:%s", Stamp(),
                            "DISCONNECT: not completed within the deadline"));
    }
  } catch (const std::exception& e) {
    SetStatus(rt::Sprintf("[%s]停止出现异常:%s", Stamp(), e.what()));
  }
  cm_.reset();
}

rt::Error MqttV5Client::Close() {
  std::unique_lock lock(startlk_);
  closed_ = true;
  if (startedflag_ == 1) {
    startedflag_ = 0;
    CloseMqtt();
  }
  // The worker leaves once the queued commands are drained (ignored now);
  // the delivery thread once the library's last events are handled.
  cmdlst_.Close();
  inbox_->Close();
  if (!workerRan_) closewg_.Notify();
  return {};
}

void MqttV5Client::WaitDone() {
  {
    std::shared_lock lock(startlk_);
    if (!workerRan_ && !closed_) return;
  }
  closewg_.Wait();
}

bool MqttV5Client::WaitDoneFor(std::chrono::nanoseconds timeout) {
  {
    std::shared_lock lock(startlk_);
    if (!workerRan_ && !closed_) return true;
  }
  return closewg_.WaitFor(timeout);
}

int MqttV5Client::TopicL() const {
  std::shared_lock lock(sublk_);
  return static_cast<int>(sublst_.size());
}

std::shared_ptr<dedure::ConnectObjectRefStorage> MqttV5Clients() {
  static auto* registry =
      new std::shared_ptr<dedure::ConnectObjectRefStorage>(dedure::NewConnectObjectRefStorage(
          [](const std::string& key) -> rt::ObjectPtr { return MqttV5Client::New(key); }));
  return *registry;
}

void RegisterMqttV5Client() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto creator = sputils::NewSpCreator(MqttV5Clients());
    factory::RegisterCreateFunc("sp.mqttv5client", creator);
    factory::RegisterCreateFunc("sp.mqtt", creator);
  });
}

}  // namespace mqttv5
