/*
 * Sends Redis commands over a bounded pool of connections. A command passes through Do, which
 * acquires a connection, writes the arguments, reads one reply and releases the connection; the
 * typed methods build the arguments and convert the result. The mutex mu_ guards the idle list,
 * the connection count, the closed flag and the weak list of subscriptions, while cv_ wakes
 * callers waiting for a connection. ReportLink passes link successes and failures to outage_ under
 * a separate lock. Subscriptions take nothing from the pool, but Close ends them too.
 */
#include "sp/redisclient/client.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <utility>

#include "rt/fmt.h"
#include "sp/redisclient/conn.h"

namespace redisclient {

using internal::Clock;
using internal::Conn;
using internal::Deadline;
using internal::kNoDeadline;
using internal::Within;

namespace {

// An error in the result wins over the reply type. After Do that includes server errors and nil,
// so a missing key arrives here as ErrNil.
StringResult ToString(Result r) {
  if (r.err) return {{}, r.err};
  if (r.reply.type == Reply::Type::kString || r.reply.type == Reply::Type::kStatus) {
    return {std::move(r.reply.str), {}};
  }
  return {{}, UnexpectedReply(r.reply)};
}

IntResult ToInt(const Result& r) {
  if (r.err) return {0, r.err};
  if (r.reply.type == Reply::Type::kInteger) return {r.reply.integer, {}};
  return {0, UnexpectedReply(r.reply)};
}

StringsResult ToStrings(Result r) {
  if (r.err) return {{}, r.err};
  if (r.reply.type != Reply::Type::kArray) return {{}, UnexpectedReply(r.reply)};
  std::vector<std::string> out;
  out.reserve(r.reply.elements.size());
  // An empty array, as SMEMBERS gives for a missing key, becomes an empty list without an error.
  for (auto& e : r.reply.elements) out.push_back(std::move(e.str));
  return {std::move(out), {}};
}

rt::Error ToStatus(const Result& r) {
  if (r.err) return r.err;
  if (r.reply.type != Reply::Type::kStatus) return UnexpectedReply(r.reply);
  return {};
}

// Puts the command and its fixed arguments before a variable list: {"HDEL", "h"} with {"a", "b"}
// gives HDEL h a b.
std::vector<std::string> Cmd(std::initializer_list<std::string> head,
                             const std::vector<std::string>& rest) {
  std::vector<std::string> args(head);
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

}  // namespace

// Holds either a connection or an error. A connection occupies one slot of total_ until it is
// given back through Release.
struct Client::Acquired {
  std::unique_ptr<Conn> conn;
  rt::Error err;
};

std::string Version() {
  // These macros give the version of the headers compiled against, not of a library loaded at run
  // time.
  return rt::Sprintf("hiredis %d.%d.%d", HIREDIS_MAJOR, HIREDIS_MINOR, HIREDIS_PATCH);
}

std::shared_ptr<Client> Client::New(Options opts) {
  return std::shared_ptr<Client>(new Client(std::move(opts)));
}

// The outage name reads the address after the defaults are applied, so opts_ must be initialized
// before outage_.
Client::Client(Options opts)
    : opts_(WithDefaults(std::move(opts))), outage_("redis " + opts_.addr) {}

Client::~Client() { Close(); }

Client::PoolStats Client::Stats() {
  std::lock_guard lock(mu_);
  // Pruning first keeps connections that died while idle out of both numbers. The total also
  // covers connections lent out or being dialled.
  PruneIdleLocked();
  return {static_cast<int>(idle_.size()), total_};
}

// Takes the idle connections and subscriptions out under the lock and closes them after it is
// released. Connections lent out at that moment stay counted until Release sees closed_ and drops
// them. A second call answers ErrClosed.
rt::Error Client::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  std::vector<std::weak_ptr<PubSub>> subs;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrClosed();
    closed_ = true;
    idle.swap(idle_);
    total_ -= static_cast<int>(idle.size());
    subs.swap(subs_);
  }
  // Wakes the whole queue, since each waiter has to see closed_ and give up.
  cv_.notify_all();
  idle.clear();
  for (auto& w : subs) {
    if (auto s = w.lock()) s->Close();
  }
  return {};
}

// Requires mu_ to be held. With 5 idle connections of which 2 are unhealthy, 3 remain and total_
// drops by 5 - 3 = 2.
void Client::PruneIdleLocked() {
  size_t before = idle_.size();
  std::erase_if(idle_, [](const std::unique_ptr<Conn>& c) { return !c->Healthy(); });
  total_ -= static_cast<int>(before - idle_.size());
}

void Client::ReportLink(uint64_t epoch, const rt::Error& err) {
  std::lock_guard lock(link_mu_);
  // Ignores outcomes of commands begun before the last change of state. If two commands start at
  // epoch 4 and one fails and moves it to 5, the other's late success still carries 4 and cannot
  // report the link up.
  if (link_epoch_.load(std::memory_order_relaxed) != epoch) return;
  if (err ? outage_.Down(err.Message()) : outage_.Up()) {
    link_epoch_.fetch_add(1, std::memory_order_relaxed);
  }
}

Client::Acquired Client::Acquire(Deadline deadline, uint64_t epoch) {
  std::unique_lock lock(mu_);
  Deadline wait_until = Within(opts_.pool_timeout, deadline);
  for (;;) {
    if (closed_) return {nullptr, ErrClosed()};
    while (!idle_.empty()) {
      // Takes the connection released last, so under light load the same few are reused.
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      if (c->Healthy()) return {std::move(c), {}};
      --total_;  // closed by the server while idle: dial a new one instead
    }
    if (total_ < opts_.pool_size) {
      // Reserves the slot before unlocking, so callers arriving during the dial cannot exceed the
      // pool size. With a size of 2 and one connection open, the first caller raises total_ to 2
      // and a second one waits.
      ++total_;
      lock.unlock();
      auto [c, err] = Conn::Dial(opts_, deadline);
      if (err) {
        lock.lock();
        // Gives the reserved slot back and wakes a waiter, which may then dial for itself.
        --total_;
        lock.unlock();
        cv_.notify_one();
        ReportLink(epoch, err);
        return {nullptr, err};
      }
      return {std::move(c), {}};
    }
    // After other wakeups the loop starts over, because another caller may already have taken the
    // connection or slot.
    if (cv_.wait_until(lock, wait_until) == std::cv_status::timeout && Clock::now() >= wait_until) {
      return {nullptr, rt::Error::New("redis: connection pool timeout", std::string(kTimeoutTag))};
    }
  }
}

void Client::Release(std::unique_ptr<Conn> conn) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || conn->Broken()) {
      --total_;
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  // Both branches free something for one caller: an idle connection to reuse or a slot to dial in.
  cv_.notify_one();
  // A dropped connection closes here, outside the lock.
}

Result Client::Do(const std::vector<std::string>& args, Millis timeout) {
  if (args.empty()) return {{}, rt::Error::New("redis: empty command")};
  // One deadline serves the whole call: with 1000 ms, the pool wait, dial, write and read share
  // that second. With a timeout of zero or less, just the limits from the options apply.
  Deadline deadline = timeout > Millis::zero() ? Clock::now() + timeout : kNoDeadline;
  const uint64_t epoch = link_epoch_.load(std::memory_order_relaxed);
  auto [conn, err] = Acquire(deadline, epoch);
  // Nothing is reported here: Acquire has already reported a failed dial, and a pool timeout or a
  // closed client says nothing about the link.
  if (err) return {{}, err};
  conn->Append(args);
  Result r;
  r.err = conn->Flush(Within(opts_.write_timeout, deadline));
  if (!r.err) r = conn->Read(Within(opts_.read_timeout, deadline));
  Release(std::move(conn));
  // Reported before error replies become errors, so a refused command still counts as proof of a
  // working link.
  ReportLink(epoch, r.err);
  if (!r.err) {
    if (r.reply.type == Reply::Type::kError) {
      r.err = rt::Error::New(r.reply.str, std::string(kServerErrorTag));
    } else if (r.reply.IsNil()) {
      // Lets callers tell a missing value from an empty string.
      r.err = ErrNil();
    }
  }
  return r;
}

rt::Error Client::Ping(Millis timeout) { return ToStatus(Do({"PING"}, timeout)); }

rt::Error Client::Set(const std::string& key, const std::string& value, Millis expiry,
                      Millis timeout) {
  std::vector<std::string> args{"SET", key, value};
  if (expiry > Millis::zero()) {
    // Whole seconds go out as EX, others as PX: 2000 ms becomes EX 2 and 1500 ms becomes PX 1500.
    // Zero or a negative expiry sets none.
    if (expiry.count() % 1000 == 0) {
      args.insert(args.end(), {"EX", std::to_string(expiry.count() / 1000)});
    } else {
      args.insert(args.end(), {"PX", std::to_string(expiry.count())});
    }
  }
  return ToStatus(Do(args, timeout));
}

StringResult Client::Get(const std::string& key, Millis timeout) {
  return ToString(Do({"GET", key}, timeout));
}

IntResult Client::Del(const std::vector<std::string>& keys, Millis timeout) {
  return ToInt(Do(Cmd({"DEL"}, keys), timeout));
}

StringsResult Client::Keys(const std::string& pattern, Millis timeout) {
  return ToStrings(Do({"KEYS", pattern}, timeout));
}

StringResult Client::HGet(const std::string& key, const std::string& field, Millis timeout) {
  return ToString(Do({"HGET", key, field}, timeout));
}

IntResult Client::HSet(const std::string& key, const std::string& field, const std::string& value,
                       Millis timeout) {
  return ToInt(Do({"HSET", key, field, value}, timeout));
}

IntResult Client::HDel(const std::string& key, const std::vector<std::string>& fields,
                       Millis timeout) {
  return ToInt(Do(Cmd({"HDEL", key}, fields), timeout));
}

IntResult Client::HIncrBy(const std::string& key, const std::string& field, int64_t incr,
                          Millis timeout) {
  return ToInt(Do({"HINCRBY", key, field, std::to_string(incr)}, timeout));
}

IntResult Client::SAdd(const std::string& key, const std::vector<std::string>& members,
                       Millis timeout) {
  return ToInt(Do(Cmd({"SADD", key}, members), timeout));
}

IntResult Client::SRem(const std::string& key, const std::vector<std::string>& members,
                       Millis timeout) {
  return ToInt(Do(Cmd({"SREM", key}, members), timeout));
}

BoolResult Client::SIsMember(const std::string& key, const std::string& member, Millis timeout) {
  auto [n, err] = ToInt(Do({"SISMEMBER", key, member}, timeout));
  // On an error n is 0, so the value is false and err must be checked first.
  return {n == 1, err};
}

IntResult Client::SCard(const std::string& key, Millis timeout) {
  return ToInt(Do({"SCARD", key}, timeout));
}

StringsResult Client::SMembers(const std::string& key, Millis timeout) {
  return ToStrings(Do({"SMEMBERS", key}, timeout));
}

StringResult Client::SPop(const std::string& key, Millis timeout) {
  // An empty or missing set gives a nil reply and therefore ErrNil; LPop and RPop do the same for
  // lists.
  return ToString(Do({"SPOP", key}, timeout));
}

IntResult Client::LLen(const std::string& key, Millis timeout) {
  return ToInt(Do({"LLEN", key}, timeout));
}

StringsResult Client::LRange(const std::string& key, int64_t start, int64_t stop, Millis timeout) {
  return ToStrings(Do({"LRANGE", key, std::to_string(start), std::to_string(stop)}, timeout));
}

IntResult Client::LPush(const std::string& key, const std::vector<std::string>& values,
                        Millis timeout) {
  return ToInt(Do(Cmd({"LPUSH", key}, values), timeout));
}

IntResult Client::RPush(const std::string& key, const std::vector<std::string>& values,
                        Millis timeout) {
  return ToInt(Do(Cmd({"RPUSH", key}, values), timeout));
}

StringResult Client::LPop(const std::string& key, Millis timeout) {
  return ToString(Do({"LPOP", key}, timeout));
}

StringResult Client::RPop(const std::string& key, Millis timeout) {
  return ToString(Do({"RPOP", key}, timeout));
}

IntResult Client::LRem(const std::string& key, int64_t count, const std::string& value,
                       Millis timeout) {
  return ToInt(Do({"LREM", key, std::to_string(count), value}, timeout));
}

IntResult Client::Publish(const std::string& channel, const std::string& payload, Millis timeout) {
  return ToInt(Do({"PUBLISH", channel, payload}, timeout));
}

StringResult Client::ScriptLoad(const std::string& script, Millis timeout) {
  return ToString(Do({"SCRIPT", "LOAD", script}, timeout));
}

Result Client::EvalSha(const std::string& sha, const std::vector<std::string>& keys,
                       const std::vector<std::string>& args, Millis timeout) {
  // The key count tells the server where the keys end: one key k and arguments a, b give EVALSHA
  // sha 1 k a b. The raw result is returned because the script decides the reply type.
  std::vector<std::string> cmd{"EVALSHA", sha, std::to_string(keys.size())};
  cmd.insert(cmd.end(), keys.begin(), keys.end());
  cmd.insert(cmd.end(), args.begin(), args.end());
  return Do(cmd, timeout);
}

std::shared_ptr<PubSub> Client::Subscribe(const std::vector<std::string>& channels) {
  return NewPubSub(channels, {});
}

std::shared_ptr<PubSub> Client::PSubscribe(const std::vector<std::string>& patterns) {
  return NewPubSub({}, patterns);
}

std::shared_ptr<PubSub> Client::NewPubSub(const std::vector<std::string>& channels,
                                          const std::vector<std::string>& patterns) {
  auto sub = std::make_shared<PubSub>(opts_, channels, patterns);
  bool closed;
  {
    std::lock_guard lock(mu_);
    // Read under the lock Close uses to take the list, so a new subscription is either in that
    // list or closed below; none slips between.
    closed = closed_;
    if (!closed) {
      // Expired entries are removed on each addition, or the list would grow with every
      // subscription ever made.
      std::erase_if(subs_, [](const std::weak_ptr<PubSub>& w) { return w.expired(); });
      subs_.push_back(sub);
    }
  }
  // The caller gets a closed subscription rather than null, and the close runs outside the lock.
  if (closed) sub->Close();
  return sub;
}

}  // namespace redisclient
