// RedisSpClient: the shared Redis client behind the factory name "sp.redis"
// (see sputils/sp_client.h for the contract with subscription sessions).
//
// All sessions whose settings give the same sharing key share one client:
// one Redis client for commands and one pattern subscription on it. A topic
// is pattern-subscribed (PSUBSCRIBE, the topic unchanged) when its first
// session subscribes it and unsubscribed when its last session leaves; every
// message of the subscription is published on the client's router under its
// channel name, so it reaches the sessions whose filters also match the
// channel level by level. The client pings the server every 60 s for its
// status text and publishes messages when asked.
//
//   redis::RegisterRedisSpClient();      // at program start
//   ... sessions: factory "sp.redis" with settings "connstr=127.0.0.1:6379&topic=DATA"
//
// Connection losses are the Redis client layer's business: it dials again,
// authenticates and subscribes every pattern again by itself.
//
// Threads: one receive thread (it publishes each message on the router,
// where sessions queue it for their own delivery tasks, sp_base_sub.h) and
// one ping thread per started client. The subscription's connection logs
// one warning when it is lost and one line when it is back.
//
// Thread safety: every public method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "dedure/connect_object.h"
#include "dedure/strmap.h"
#include "dedure/subpub/interfaces.h"
#include "rt/any.h"
#include "rt/error.h"
#include "rt/sync.h"
#include "sp/redisclient/client.h"
#include "sp/sputils/subscribe.h"

namespace redis {

class RedisSpClient final : public rt::Object,
                            public subpub::ISubPub,
                            public dedure::CheckEngineStarter,
                            public dedure::StatuGetter,
                            public dedure::Closer,
                            public std::enable_shared_from_this<RedisSpClient> {
 public:
  // Timings; the defaults are the production values.
  struct Options {
    std::chrono::milliseconds first_ping{100};       // after the start
    std::chrono::milliseconds ping_interval{60000};  // between PINGs
    std::chrono::milliseconds ping_step{500};        // the ping thread's pace
    std::chrono::milliseconds pub_timeout{1000};     // PUBLISH
  };

  // A client from its sharing key (URL form text: "connstr", "user",
  // "pass", "clientid"); not started, without a connection.
  static std::shared_ptr<RedisSpClient> New(const std::string& key);
  static std::shared_ptr<RedisSpClient> New(const std::string& key, Options opts);
  RedisSpClient(const RedisSpClient&) = delete;
  RedisSpClient& operator=(const RedisSpClient&) = delete;

  // Starts once: status "[time]初始化RedisClient", makes the Redis client
  // (address "connstr", "user", "pass"; the layer's defaults otherwise) and
  // its pattern subscription without contacting the server, starts the
  // receive and ping threads and publishes [5] on "evt/notify". An address
  // that cannot be used sets "[time]初始化RedisClient异常:<error>", publishes
  // [7, error text] and answers the error; the client counts as started all
  // the same. Later calls answer no error; after Close the closed-pipe error.
  rt::Error CheckStart() override;

  // The router's SubN; the filter's first session (1) sends PSUBSCRIBE with
  // the topic unless it begins with "evt/".
  void Sub(const std::string& session, const std::string& topic, subpub::SubFunc fn) override;
  // The router's UnsubN; when no session is left, PUNSUBSCRIBE unless the
  // topic begins with "evt/". Always true.
  bool Unsub(const std::string& session, const std::string& topic) override;

  // Publishes args[0] (bytes, or a text as its bytes) on the channel within
  // 1 s and answers the number of receivers the server reports; a success
  // publishes [9, payload length, payload, topic] on "evt/notifyext". Other
  // answers: -1 without a Redis client (before the start, after Close; with
  // [7, "pub:<topic>, err:redis is nil"] on "evt/notify") and for a payload
  // of another kind or none; 0 when PUBLISH fails (with [7, "pub:<topic>,
  // err:<error>"]). `limit` and further arguments are not used.
  int Pub(const std::string& topic, int limit, const rt::Args& args) override;

  // PING on the Redis client; dedure::ErrInvalidObject() without one.
  rt::Error Ping();

  // Publish options: this client has none (always null).
  static std::shared_ptr<rt::Object> ConvertArgs(int kind, const dedure::StrMap* settings);

  // The status text (each begins with the local time in square brackets).
  std::string GetStatus(const rt::Args& args) override;

  // Stops: the ping thread ends within its pace, the Redis client and its
  // subscription are closed, which ends the receive thread. Does not wait
  // for the threads (see WaitDone). No error.
  rt::Error Close() override;

  // Waits until the receive thread has ended (at once when it never ran).
  void WaitDone();
  bool WaitDoneFor(std::chrono::nanoseconds timeout);
  // The router sessions are subscribed on.
  const std::shared_ptr<sputils::Subscribe>& Router() const { return ex_; }

  std::string TypeName() const override { return "redis.RedisSpClient"; }

 private:
  RedisSpClient(const dedure::StrMap& settings, Options opts);

  rt::Error CheckConnect();  // REQUIRES: startlk_ held exclusively
  void CloseRedis();         // REQUIRES: startlk_ held exclusively
  std::shared_ptr<redisclient::Client> Redis() const;
  void SetStatus(std::string text);
  void Notify(const rt::Args& args);
  void StartWork(std::shared_ptr<redisclient::PubSub> sub);
  void CheckPing();
  // Waits `d` or until Close; true when closing.
  bool WaitStop(std::chrono::milliseconds d);

  const Options opts_;
  const std::string addr_;
  const std::string clientId_;  // kept, not sent
  const std::string user_;
  const std::string pass_;
  const std::shared_ptr<sputils::Subscribe> ex_;

  mutable std::shared_mutex startlk_;         // guards the fields below up to pub_
  int startedflag_ = 0;                       // 1 while started
  bool closed_ = false;                       // Close ran; never started again
  bool workerRan_ = false;                    // the receive thread was started
  std::shared_ptr<redisclient::Client> cm_;   // the Redis client while started
  std::shared_ptr<redisclient::PubSub> pub_;  // its pattern subscription

  std::mutex stoplk_;               // guards stopping_
  bool stopping_ = false;           // Close ran: the ping thread ends
  std::condition_variable stopcv_;  // wakes the ping thread on Close
  rt::Signal closewg_;              // the receive thread ended

  mutable std::mutex statuslk_;  // guards statusText_
  std::string statusText_;
};

// The process-wide registry of Redis subscription clients by sharing key.
std::shared_ptr<dedure::ConnectObjectRefStorage> RedisSpClients();

// Registers "sp.redis" in the factory (once; later calls do nothing).
void RegisterRedisSpClient();

}  // namespace redis
