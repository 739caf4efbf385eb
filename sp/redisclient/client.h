// The Redis client of the server: a bounded pool of lazily dialled
// connections for commands, and subscriptions on connections of their own.
//
// Creating a client contacts nothing; the first command dials. Every step is
// bounded by the options' time-outs (see options.h), and a command may give a
// deadline of its own that caps all of its steps. A connection that failed,
// timed out or was closed by the server is dropped and the next command
// dials a new one, so the client recovers from server restarts by itself.
//
//   auto clt = redisclient::Client::New({.addr = "127.0.0.1:6379"});
//   if (auto err = clt->Set("k", "v", std::chrono::seconds(10))) ...;
//   auto [n, err] = clt->Publish("DATA", "x", std::chrono::seconds(1));
//   clt->Close();
//
// Replies: a nil reply answers ErrNil() (reply.h); a server error reply an
// error with the server's text; failures of connecting or I/O an error naming
// the address (IsTimeout() for time-outs).
//
// Outages: the process log gets one warning when commands start failing on
// their connections (dialling, authenticating, sending, reading, time-outs):
// "redis <addr>: connection lost: <why>" ("not reachable" when no command
// ever worked), and one line when a command works again ("redis <addr>:
// connection back after <duration>"). Only a command begun after the last
// such line counts, so that commands still under way when the state changed
// do not make it flap. An error reply, a full pool or a closed client is no
// outage. Subscriptions log their own (pubsub.h).
//
// Thread safety: every method may be called from any thread at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "goutils/utils/outage_log.h"
#include "rt/error.h"
#include "sp/redisclient/options.h"
#include "sp/redisclient/pubsub.h"
#include "sp/redisclient/reply.h"

namespace redisclient {

namespace internal {
class Conn;
}

// The client layer's version text: "hiredis <major>.<minor>.<patch>".
std::string Version();

class Client : public std::enable_shared_from_this<Client> {
 public:
  // A client on the options (zero settings take their defaults). Never
  // fails: a bad address is reported by the commands.
  static std::shared_ptr<Client> New(Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The options in use, defaults applied.
  const Options& options() const { return opts_; }

  struct PoolStats {
    int idle = 0;   // connections waiting for a command
    int total = 0;  // connections open (idle, busy, or being dialled)
  };
  // Idle connections that the server closed meanwhile are dropped first.
  PoolStats Stats();

  // Closes the idle connections and every subscription made on the client;
  // busy connections close when their command ends. Afterwards commands
  // answer ErrClosed(). A second Close answers ErrClosed().
  rt::Error Close();

  // Any command. `timeout` > 0 caps the whole call (waiting for a
  // connection, dialling, sending, reading); 0 leaves the options' bounds.
  // A nil reply gives ErrNil() beside it; an error reply an error with its
  // text (tag kServerErrorTag) beside it.
  Result Do(const std::vector<std::string>& args, Millis timeout = Millis::zero());

  rt::Error Ping(Millis timeout = Millis::zero());
  // SET; an expiry > 0 adds EX (whole seconds) or PX.
  rt::Error Set(const std::string& key, const std::string& value, Millis expiry = Millis::zero(),
                Millis timeout = Millis::zero());
  StringResult Get(const std::string& key, Millis timeout = Millis::zero());
  IntResult Del(const std::vector<std::string>& keys, Millis timeout = Millis::zero());
  StringsResult Keys(const std::string& pattern, Millis timeout = Millis::zero());

  StringResult HGet(const std::string& key, const std::string& field,
                    Millis timeout = Millis::zero());
  IntResult HSet(const std::string& key, const std::string& field, const std::string& value,
                 Millis timeout = Millis::zero());
  IntResult HDel(const std::string& key, const std::vector<std::string>& fields,
                 Millis timeout = Millis::zero());
  IntResult HIncrBy(const std::string& key, const std::string& field, int64_t incr,
                    Millis timeout = Millis::zero());

  IntResult SAdd(const std::string& key, const std::vector<std::string>& members,
                 Millis timeout = Millis::zero());
  IntResult SRem(const std::string& key, const std::vector<std::string>& members,
                 Millis timeout = Millis::zero());
  BoolResult SIsMember(const std::string& key, const std::string& member,
                       Millis timeout = Millis::zero());
  IntResult SCard(const std::string& key, Millis timeout = Millis::zero());
  StringsResult SMembers(const std::string& key, Millis timeout = Millis::zero());
  // An empty set answers ErrNil().
  StringResult SPop(const std::string& key, Millis timeout = Millis::zero());

  IntResult LLen(const std::string& key, Millis timeout = Millis::zero());
  StringsResult LRange(const std::string& key, int64_t start, int64_t stop,
                       Millis timeout = Millis::zero());
  IntResult LPush(const std::string& key, const std::vector<std::string>& values,
                  Millis timeout = Millis::zero());
  IntResult RPush(const std::string& key, const std::vector<std::string>& values,
                  Millis timeout = Millis::zero());
  // An empty list answers ErrNil().
  StringResult LPop(const std::string& key, Millis timeout = Millis::zero());
  StringResult RPop(const std::string& key, Millis timeout = Millis::zero());
  // LREM key count value: count 0 removes every occurrence.
  IntResult LRem(const std::string& key, int64_t count, const std::string& value,
                 Millis timeout = Millis::zero());

  // The number of clients that received the message.
  IntResult Publish(const std::string& channel, const std::string& payload,
                    Millis timeout = Millis::zero());

  // The script's SHA1 digest.
  StringResult ScriptLoad(const std::string& script, Millis timeout = Millis::zero());
  // EVALSHA digest, the keys and the arguments: the script's reply as it is
  // (a nil reply with ErrNil()). A server that lacks the script answers its
  // "NOSCRIPT ..." error; the client does not load it again by itself.
  Result EvalSha(const std::string& sha, const std::vector<std::string>& keys,
                 const std::vector<std::string>& args, Millis timeout = Millis::zero());

  // Subscriptions on a connection of their own (see pubsub.h); the lists
  // may be empty. On a closed client the subscription is closed already.
  std::shared_ptr<PubSub> Subscribe(const std::vector<std::string>& channels);
  std::shared_ptr<PubSub> PSubscribe(const std::vector<std::string>& patterns);

 private:
  explicit Client(Options opts);
  struct Acquired;
  // A dial that fails is reported to the outage log as of `epoch`.
  Acquired Acquire(std::chrono::steady_clock::time_point deadline, uint64_t epoch);
  void Release(std::unique_ptr<internal::Conn> conn);
  // Drops the idle connections that are no longer usable. REQUIRES: mu_.
  void PruneIdleLocked();
  // A command's outcome for the outage log: a failure (`err` set) or a
  // success, taken only when the log's state has not changed since
  // `epoch`, read when the command began.
  void ReportLink(uint64_t epoch, const rt::Error& err);
  std::shared_ptr<PubSub> NewPubSub(const std::vector<std::string>& channels,
                                    const std::vector<std::string>& patterns);

  const Options opts_;
  mutable std::mutex mu_;       // guards idle_, total_, closed_, subs_
  std::condition_variable cv_;  // a connection came back or a slot freed
  std::vector<std::unique_ptr<internal::Conn>> idle_;
  int total_ = 0;
  bool closed_ = false;
  std::vector<std::weak_ptr<PubSub>> subs_;

  std::mutex link_mu_;                   // orders the reports; guards outage_'s changes
  std::atomic<uint64_t> link_epoch_{0};  // written under link_mu_: one more per change
  utils::OutageLog outage_;              // the command connections' outages
};

}  // namespace redisclient
