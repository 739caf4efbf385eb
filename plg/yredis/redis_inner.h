// RedisInner: one Redis client built from a plug-in's configuration, with the
// key, hash, set and list commands the Redis plug-ins use, a conditional hash
// increment run by a server-side script, and connection texts that never
// show the password.
//
// It is not a plug-in: an owner (the publish and subscribe plug-ins, the
// object-storage pool) keeps one for its life, configures it and closes it.
//
//   yredis::RedisInner r;
//   if (r.ReloadConf(conf)) { r.Close(); r.CheckNewClt(); }   // settings changed
//   r.SetKeyValue("k", "v", rt::Duration::zero());
//   std::string s = r.StatusString();                        // "u:****@host:6379,"
//
// Settings read by ReloadConf ("$$name$$" placeholders filled from the
// process variables): "addr", "pool-size", "user", "pass", "readtimeout-ms",
// "writetimeout-ms"; a 0 pool size or time-out takes the client's default.
//
// Thread safety: any thread may call any operation. The client, the options,
// the last failure text and the script digest are each replaced as a whole
// under a small lock; client creation and the script load exclude each
// other through an atomic busy flag. Owners configure and close their holder
// from one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MyProj/wrapper/super_value.h"
#include "rt/any.h"
#include "rt/error.h"
#include "rt/time.h"
#include "sp/redisclient/client.h"

namespace yredis {

// "尚未创建连接": a command without a client.
const rt::Error& ErrNoConnection();
// "服务器尚未进行配置": SetKeyValue with no address configured.
const rt::Error& ErrNotConfigured();

// The connection options of a holder.
struct RedisOpt {
  std::string addr;
  std::string user;
  std::string pass;
  int64_t pool_size = 0;
  redisclient::Millis read_timeout{0};
  redisclient::Millis write_timeout{0};
  friend bool operator==(const RedisOpt&, const RedisOpt&) = default;
};

struct TextResult {
  std::string value;
  rt::Error err;
};
struct IntResult {
  int64_t value = 0;
  rt::Error err;
};
struct BoolResult {
  bool value = false;
  rt::Error err;
};
struct TextsResult {
  std::vector<std::string> value;
  rt::Error err;
};

class RedisInner {
 public:
  RedisInner() = default;
  ~RedisInner();
  RedisInner(const RedisInner&) = delete;
  RedisInner& operator=(const RedisInner&) = delete;

  // ---- Configuration and connection ----

  // Applies the settings of `conf` (see the file comment); false with no
  // configuration and nothing done. Answers whether any of the six values
  // changed. Never closes or creates the client: the owner does that.
  bool ReloadConf(const wrapper::SuperValue& conf);
  // Stores the address, user and password; whether any of them changed.
  bool Config(const std::string& addr, const std::string& user, const std::string& pass);
  // Replaces the client with a new one made from the options (contacting
  // nothing). While another caller creates a client or loads the script,
  // waits 1 ms and returns without creating anything.
  void CheckNewClt();
  // CheckNewClt when there is no client and an address is configured.
  void CheckInit();
  // CheckInit, then the current client (null without one).
  std::shared_ptr<redisclient::Client> CheckGetClt();
  // PING on the current client; ErrNoConnection() without one.
  rt::Error Ping();
  // Closes and forgets the current client; a fault raised while closing is
  // dumped by the utilities' fault catcher and does not reach the caller.
  void Close();
  // Closes and forgets the current client (the reason is not used).
  void RequestDis(const std::string& reason);
  // A pattern subscription on the current client, or null without one.
  std::shared_ptr<redisclient::PubSub> NewPSubscribe(const std::vector<std::string>& patterns);

  // The options; none before the first configuration.
  std::optional<RedisOpt> Options() const;

  // ---- Texts ----

  // The configured address; empty without options.
  std::string RedisAddr() const;
  // "user:****@addr" with a password, "user@addr" without; empty without
  // options.
  std::string ConnString() const;
  // "未配置", "连接信息尚未进行配置" (no address), "尚未创建连接到服务器" (no
  // client), else ConnString followed by "," and LastErr.
  std::string StatusString() const;
  // The last failure of SetKeyValue, GetKeys or StringByName, stamped
  // "[yyyy-mm-dd hh:mm:ss]".
  std::string LastErr() const;

  // ---- Commands (the client's time-outs apply) ----

  // These three create the client first when needed and record failures in
  // LastErr. SET with the expiry when positive (rounded up to milliseconds).
  rt::Error SetKeyValue(const std::string& key, const std::string& value, rt::Duration expiry);
  // KEYS; empty on failure (and for a nil reply).
  std::vector<std::string> GetKeys(const std::string& pattern);
  // GET; the empty text for an absent key, `def` on failure.
  std::string StringByName(const std::string& key, const std::string& def);

  // The others use the current client only; without one they answer their
  // zero value and ErrNoConnection() (HStringByName and HIntByName
  // redisclient::ErrClosed(); LPop and RPop the text "0").
  TextResult HStringByName(const std::string& key, const std::string& field);
  // HGET read as a decimal integer; 0 without an error when it is none.
  IntResult HIntByName(const std::string& key, const std::string& field);
  IntResult HSet(const std::string& key, const std::string& field, const std::string& value);
  IntResult HDel(const std::string& key, const std::string& field);
  IntResult HIncrby(const std::string& key, const std::string& field, int64_t incr);
  // Adds `incr` to the field unless the field holds a number and the sum
  // would pass `max` (then 0 and nothing changes); an absent field is set to
  // `incr`. Runs a server-side script, loading it first when its digest is
  // not known. A failed run forgets the digest, so the next call loads the
  // script again (a server restart or SCRIPT FLUSH costs one failed call);
  // while another caller loads it or creates the client the call answers
  // (0, "脚本尚未完成创建, 请稍后调用").
  IntResult HIncrbyIf(const std::string& key, const std::string& field, int64_t incr, int64_t max);
  IntResult SAdd(const std::string& key, const std::vector<std::string>& members);
  IntResult SDel(const std::string& key, const std::vector<std::string>& members);
  BoolResult SIsMember(const std::string& key, const std::string& member);
  IntResult SLen(const std::string& key);
  TextsResult GetSetMemberList(const std::string& key);
  TextResult SPop(const std::string& key);
  IntResult LLen(const std::string& key);
  IntResult LPush(const std::string& key, const std::string& value);
  IntResult RPush(const std::string& key, const std::string& value);
  TextResult LPop(const std::string& key);
  TextResult RPop(const std::string& key);
  // LREM key 0 value: every occurrence.
  IntResult LRem(const std::string& key, const std::string& value);
  // Whether an element of the list equals `value`, which must be a text (any
  // other kind never matches). A failure of LLEN or LRANGE is answered and
  // written to standard output as "Error LLEN: <error>" or "Error LRANGE: ...".
  BoolResult LIsMember(const std::string& key, const rt::Any& value);

  // Holds (true) or gives back (false) the busy flag, as a client creation
  // or script load in progress would.
  bool SetBusyForTest(bool busy);

 private:
  std::shared_ptr<redisclient::Client> Clt() const;
  void SetLastErr(const char* what, const std::string& err);

  std::atomic<int32_t> busyflag_{0};
  mutable std::mutex mu_;                     // guards everything below
  std::shared_ptr<redisclient::Client> clt_;  // the current client, or null
  std::optional<RedisOpt> opt_;               // none until first configured
  std::string last_err_;
  std::string hincrby_if_sha_;  // digest of the loaded script; empty: load first
};

}  // namespace yredis
