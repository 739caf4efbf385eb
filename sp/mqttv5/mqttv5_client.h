// MqttV5Client: the shared MQTT 5 client behind the factory names
// "sp.mqttv5client" and "sp.mqtt" (see sputils/sp_client.h for the contract
// with subscription sessions).
//
// All sessions whose settings give the same sharing key share one client and
// one broker connection. The client keeps the connection up by itself (it
// makes the connection again itself, not through the MQTT library's
// reconnect, also when the broker is down at start: see below), tracks which
// topics the broker should have subscribed and brings the broker in line on
// its own worker thread, publishes every received message and its own
// events on its router, and publishes messages when asked.
//
//   mqttv5::RegisterMqttV5Client();      // at program start
//   ... sessions: factory "sp.mqtt" with settings "connstr=127.0.0.1:1883&clientid=x"
//
// Topic table: every filter a session holds is in state 1 (to subscribe), 0
// (the broker confirmed it) or 2 (to unsubscribe). Sub and Unsub only change
// the table and queue a command (waiting at most 100 ms for room); the worker
// sends all pending subscriptions in one SUBSCRIBE and all pending
// unsubscriptions in one UNSUBSCRIBE, checks the whole table every 10 s
// without commands, and after every (re)connect subscribes everything again.
// Topics that begin with "evt/" stay in process. A filter that breaks
// MQTT 5's rules (topic_filter.h) is refused by CheckTopicFilter, which
// sessions ask before they subscribe, and by Sub: it never reaches the
// broker, which would drop the connection every session shares. So is a
// topic name that breaks MQTT 5's string rules given to Pub.
//
// The client re-makes its connection itself (the library's own reconnect
// runs on a coarse clock): 1 s after a loss or a failed attempt, then every
// 2 s while the broker stays away. The process log gets one warning when the
// connection is lost (or cannot be made at start) and one line when it is
// back.
//
// Threads: one worker thread and one delivery thread per started client. The
// MQTT library calls its handlers on its own threads (one receive thread for
// all clients of the process, which also sends the keep-alives): they only
// queue the event, and the delivery thread runs the handlers in arrival order
// under the fault catcher and makes the connect attempts. It publishes each
// message on the router, where each session only queues it for its own
// delivery task (sp_base_sub.h): session callbacks never hold it up, and may
// call Pub, Sub and Unsub of this client.
//
// Thread safety: every public method may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "dedure/connect_object.h"
#include "dedure/strmap.h"
#include "dedure/subpub/interfaces.h"
#include "goutils/utils/outage_log.h"
#include "rt/any.h"
#include "rt/error.h"
#include "rt/sync.h"
#include "sp/sputils/sp_client.h"
#include "sp/sputils/subscribe.h"

namespace mqtt {
class async_client;
}

namespace mqttv5 {

// Publish options: the last argument of Pub (made by ConvertArgs).
class PubArgOption : public rt::Object {
 public:
  uint8_t qos = 0;
  std::optional<uint32_t> expiry;  // message expiry in seconds; none: 0
  std::string TypeName() const override { return "mqttv5.pubArgOption"; }
};

struct PubResult {
  int n = -1;  // 1 when published, -1 otherwise
  rt::Error err;
};

class MqttV5Client final : public rt::Object,
                           public subpub::ISubPub,
                           public dedure::CheckEngineStarter,
                           public dedure::StatuGetter,
                           public dedure::Closer,
                           public sputils::TopicFilterChecker,
                           public std::enable_shared_from_this<MqttV5Client> {
 public:
  // Timings; the defaults are the production values.
  struct Options {
    std::chrono::milliseconds idle{10000};          // table check without commands
    std::chrono::milliseconds push_wait{100};       // room in the command queue
    std::chrono::milliseconds sub_timeout{1000};    // SUBSCRIBE, UNSUBSCRIBE
    std::chrono::milliseconds pub_timeout{2000};    // PUBLISH
    std::chrono::milliseconds close_timeout{5000};  // DISCONNECT
    std::chrono::seconds keep_alive{5};
    // Delay of the next connect attempt after a loss or a failed attempt,
    // doubled after each failure up to the maximum.
    std::chrono::milliseconds reconnect_min{1000};
    std::chrono::milliseconds reconnect_max{2000};
    // The time the reconnect schedule reads; the steady clock when empty. A
    // test that moves it by hand calls WakeForTest afterwards.
    std::function<std::chrono::steady_clock::time_point()> clock{};
  };

  // A client from its sharing key (URL form text: "connstr", "clientid",
  // "user", "pass"); not started, without a connection.
  static std::shared_ptr<MqttV5Client> New(const std::string& key);
  static std::shared_ptr<MqttV5Client> New(const std::string& key, Options opts);
  ~MqttV5Client() override;
  MqttV5Client(const MqttV5Client&) = delete;
  MqttV5Client& operator=(const MqttV5Client&) = delete;

  // Starts once: status "[time]创建ConnectionManager, 等待与服务器建立连接",
  // issues the connect without waiting for the broker, starts the threads
  // and publishes [5] on "evt/notify". A connection that cannot even be set
  // up (empty "connstr": "invalid server addr"; a URL the library refuses; a
  // call failing at once) publishes [4, error] first, sets the status
  // "[time]创建连接异常:<error>" and answers the error; the client counts as
  // started all the same. Later calls answer no error; after Close the
  // closed-pipe error.
  rt::Error CheckStart() override;

  // MQTT 5's rules for a filter (topic_filter.h).
  rt::Error CheckTopicFilter(std::string_view filter) const override;

  // The router's SubN; the filter's first session (1) queues its broker
  // subscription (QoS 1) unless it begins with "evt/". A filter that
  // CheckTopicFilter refuses is neither routed nor sent (a warning is logged).
  void Sub(const std::string& session, const std::string& topic, subpub::SubFunc fn) override;
  // The router's UnsubN; the filter's last session (0 left) queues its broker
  // unsubscription unless it begins with "evt/". Always true.
  bool Unsub(const std::string& session, const std::string& topic) override;

  // Publishes args[0] (bytes or text; anything else, or nothing, answers -1)
  // on the topic. QoS and expiry: a last argument PubArgOption gives both
  // (args.size() >= 2); else a second argument of URL form text gives "qos"
  // (default 1) and "exp" (default 0) as decimal numbers; else QoS 1 and
  // expiry 0. `limit` is not used. Answers PubMqtt's first result.
  int Pub(const std::string& topic, int limit, const rt::Args& args) override;

  // Publishes with the message-expiry property always set (also to 0),
  // waiting at most 2 s: (1, no error), or (-1, error): the closed-pipe
  // error without a connection, CheckTopicName's error for a topic that
  // breaks MQTT 5's string rules (nothing is sent). A success publishes [9, payload length,
  // payload, topic] on "evt/notifyext".
  PubResult PubMqtt(const std::string& topic, int qos, uint32_t expiry, const std::string& payload);

  // Publish options from settings: "msgexp" (message expiry, decimal) and
  // "qos" (decimal, taken as one byte), each when not empty (0 when not a
  // number); null when neither is set or the settings are empty or null.
  // `kind` is not used.
  static std::shared_ptr<PubArgOption> ConvertArgs(int kind, const dedure::StrMap* settings);

  // The status text (each begins with the local time in square brackets).
  std::string GetStatus(const rt::Args& args) override;

  // Stops: disconnects (waiting at most 5 s), stops the worker and drops the
  // connection; a reconnect attempt being started is let finish starting
  // first, so that none starts afterwards. Does not wait for the threads
  // (see WaitDone). No error.
  rt::Error Close() override;

  // Waits until the worker thread has ended (at once when it never ran).
  void WaitDone();
  bool WaitDoneFor(std::chrono::nanoseconds timeout);
  // Entries in the topic table.
  int TopicL() const;
  // Successful connections since creation.
  int64_t ConnectN() const { return connectN_.load(std::memory_order_relaxed); }
  // Connect attempts made since creation.
  int64_t ConnectAttemptsForTest() const { return attempts_.load(std::memory_order_relaxed); }
  // When the next connect attempt is due on the options' clock;
  // time_point::max() while none is scheduled.
  std::chrono::steady_clock::time_point NextAttemptForTest() const { return reconnectAt_.load(); }
  // Makes the delivery thread read the clock again (after a test moved it).
  void WakeForTest();
  // The router sessions are subscribed on.
  const std::shared_ptr<sputils::Subscribe>& Router() const { return ex_; }

  std::string TypeName() const override { return "mqttv5.MqttV5Client"; }

 private:
  // A worker command: 0 stop, 1 SUBSCRIBE `subs`, 2 UNSUBSCRIBE `topics`,
  // 3 act on the state of `topics[0]`, 4 check the whole table.
  struct Command {
    uint8_t action = 0;
    std::vector<std::pair<std::string, uint8_t>> subs;
    std::vector<std::string> topics;
  };
  struct Event;
  class Inbox;
  class ConnectListener;
  enum class State : uint8_t { kSubscribed = 0, kToSubscribe = 1, kToUnsubscribe = 2 };
  struct SubOption {
    std::string topic;
    uint8_t qos = 1;
    State state = State::kToSubscribe;
  };

  MqttV5Client(const std::string& key, Options opts);
  MqttV5Client(const dedure::StrMap& settings, Options opts);

  rt::Error CheckConnect();  // REQUIRES: startlk_ held exclusively
  // Starts a connect attempt (its outcome comes as events, a failure
  // through `listener`). Throws the library's exceptions.
  void StartConnect(mqtt::async_client& cli, ConnectListener& listener);
  void CloseMqtt();  // REQUIRES: startlk_ held exclusively
  std::shared_ptr<mqtt::async_client> Conn() const;
  void SetStatus(std::string text);
  void Notify(const rt::Args& args);
  bool PushCmd(Command cmd);

  void StartWork();
  // The delivery thread: library events in arrival order, and the connect
  // attempts when one is due.
  void Deliver();
  // Delivery thread only: the next attempt after the back-off (unless one is
  // due already), and the attempt itself.
  void ScheduleReconnect();
  void Reconnect();
  std::chrono::steady_clock::time_point Now() const;  // the options' clock
  void HandleEvent(Event& ev);                        // moves a message's payload out
  void ProcessCmd(const Command& cmd);
  void CheckSublst();
  void ProcessSubCmd(const std::vector<std::pair<std::string, uint8_t>>& topics);
  void ProcessUnsubCmd(const std::vector<std::string>& topics);

  const Options opts_;
  const std::string addr_;
  const std::string clientId_;
  const std::string user_;
  const std::string pass_;
  const std::shared_ptr<sputils::Subscribe> ex_;
  std::atomic<int64_t> connectN_{0};
  std::atomic<int64_t> attempts_{0};

  mutable std::shared_mutex startlk_;  // guards the fields below up to cm_
  int startedflag_ = 0;                // 1 while started
  bool closed_ = false;                // Close ran; never started again
  bool workerRan_ = false;             // the worker thread was started
  std::string url_;                    // the server URL of the connection
  // Told when a connect attempt fails; outlives cm_, which may still use it.
  std::shared_ptr<ConnectListener> connListener_;
  std::shared_ptr<mqtt::async_client> cm_;  // the connection, when set up

  const std::shared_ptr<Inbox> inbox_;  // library events for the delivery thread
  utils::OutageLog outage_;             // the connection's losses and returns
  // When the next connect attempt is due (max: none), and the back-off after
  // it: written by the delivery thread only (reconnectAt_ is read by tests).
  std::atomic<std::chrono::steady_clock::time_point> reconnectAt_{
      std::chrono::steady_clock::time_point::max()};
  std::chrono::milliseconds backoff_ = opts_.reconnect_min;
  bool linkUp_ = false;                  // Delivery thread only: connected since the last loss
  rt::BoundedQueue<Command> cmdlst_{8};  // closed by Close
  rt::Signal closewg_;                   // the worker ended (or never ran)

  mutable std::mutex statuslk_;  // guards statusText_
  std::string statusText_;

  mutable std::shared_mutex sublk_;          // guards sublst_
  std::map<std::string, SubOption> sublst_;  // filter -> wanted state
};

// The process-wide registry of MQTT 5 clients by sharing key.
std::shared_ptr<dedure::ConnectObjectRefStorage> MqttV5Clients();

// Registers "sp.mqttv5client" and "sp.mqtt" in the factory (once; later
// calls do nothing).
void RegisterMqttV5Client();

}  // namespace mqttv5
