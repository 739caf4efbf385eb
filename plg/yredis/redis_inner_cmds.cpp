// The commands of RedisInner.
#include <cstdio>
#include <string_view>

#include "plg/yredis/redis_inner.h"
#include "rt/fmt.h"
#include "rt/num.h"
#include "rt/sync.h"

namespace yredis {

namespace {

using redisclient::ErrNil;

// Adds the increment unless the field holds a number and the sum would pass
// the maximum; an absent (or non-numeric) field is not compared.
constexpr std::string_view kHIncrbyIfScript = R"(
local cur = tonumber(redis.call('HGET', KEYS[1], ARGV[1]))
if cur ~= nil and cur + tonumber(ARGV[2]) > tonumber(ARGV[3]) then
  return 0
end
return redis.call('HINCRBY', KEYS[1], ARGV[1], ARGV[2])
)";

// Errors pass through unchanged, including redisclient::ErrNil() for a nil reply, so callers must
// tell absent from failed themselves.
IntResult Int(const redisclient::IntResult& r) { return {r.value, r.err}; }
TextResult Text(redisclient::StringResult r) { return {std::move(r.value), r.err}; }

}  // namespace

rt::Error RedisInner::SetKeyValue(const std::string& key, const std::string& value,
                                  rt::Duration expiry) {
  auto clt = CheckGetClt();
  if (!clt) {
    SetLastErr("Set", ErrNotConfigured().Message());
    return ErrNotConfigured();
  }
  redisclient::Millis ms{0};
  // Rounding up keeps a positive expiry under one millisecond from becoming 0, which here stands
  // for no expiry; 1.2 ms becomes 2 ms.
  if (expiry > rt::Duration::zero()) ms = std::chrono::ceil<redisclient::Millis>(expiry);
  rt::Error err = clt->Set(key, value, ms);
  if (err) SetLastErr("Set", err.Message());
  return err;
}

std::vector<std::string> RedisInner::GetKeys(const std::string& pattern) {
  auto clt = CheckGetClt();
  if (!clt) {
    SetLastErr("Get", ErrNotConfigured().Message());
    return {};
  }
  auto [keys, err] = clt->Keys(pattern);
  // A nil reply would also pass the error test below, so it is sorted out first and leaves LastErr
  // untouched.
  if (err == ErrNil()) return {};
  if (err) {
    SetLastErr("Get", err.Message());
    return {};
  }
  return keys;
}

std::string RedisInner::StringByName(const std::string& key, const std::string& def) {
  auto clt = CheckGetClt();
  if (!clt) {
    SetLastErr("Get", ErrNotConfigured().Message());
    return def;
  }
  auto [v, err] = clt->Get(key);
  // Absent is not failed: the caller gets the empty text, so `def` must not be read as the sign of
  // a missing key.
  if (err == ErrNil()) return {};
  if (err) {
    SetLastErr("Get", err.Message());
    return def;
  }
  return v;
}

TextResult RedisInner::HStringByName(const std::string& key, const std::string& field) {
  auto clt = Clt();
  if (!clt) return {{}, redisclient::ErrClosed()};
  return Text(clt->HGet(key, field));
}

IntResult RedisInner::HIntByName(const std::string& key, const std::string& field) {
  auto clt = Clt();
  if (!clt) return {0, redisclient::ErrClosed()};
  auto [text, err] = clt->HGet(key, field);
  // An absent field ends here too, with redisclient::ErrNil(), while a present but non-numeric
  // text such as "abc" gives 0 without an error.
  if (err) return {0, err};
  auto [n, perr] = rt::Atoi(text);
  return {perr ? 0 : n, {}};
}

IntResult RedisInner::HSet(const std::string& key, const std::string& field,
                           const std::string& value) {
  auto clt = Clt();
  if (!clt) return {0, ErrNoConnection()};
  return Int(clt->HSet(key, field, value));
}

IntResult RedisInner::HDel(const std::string& key, const std::string& field) {
  auto clt = Clt();
  if (!clt) return {0, ErrNoConnection()};
  return Int(clt->HDel(key, {field}));
}

IntResult RedisInner::HIncrby(const std::string& key, const std::string& field, int64_t incr) {
  auto clt = Clt();
  if (!clt) return {0, ErrNoConnection()};
  return Int(clt->HIncrBy(key, field, incr));
}

// Works in two stages: get the digest, from the holder or by loading the script under the busy
// flag, then run the script by digest. Redis runs a script atomically, so two callers cannot both
// slip under `max` between the comparison and the increment. With 5 stored and `max` 7, adding 2
// gives 7 and adding 3 gives 0. A sum can itself be 0, as with -1 plus 1, so 0 alone does not
// prove a refusal.
IntResult RedisInner::HIncrbyIf(const std::string& key, const std::string& field, int64_t incr,
                                int64_t max) {
  auto clt = Clt();
  if (!clt) return {0, ErrNoConnection()};
  std::string sha;
  {
    std::lock_guard lock(mu_);
    sha = hincrby_if_sha_;
  }
  bool holding = false;
  // Gives the flag back on every way out, but only when this call took it; clearing it
  // unconditionally would undo another caller's hold.
  rt::ScopeGuard release([&] {
    if (holding) busyflag_.store(0);
  });
  // Calls with a known digest skip the flag, so they can run alongside each other and alongside a
  // client creation.
  if (sha.empty()) {
    int32_t idle = 0;
    if (!busyflag_.compare_exchange_strong(idle, 1)) {
      return {0, rt::Error::New("脚本尚未完成创建, 请稍后调用")};
    }
    holding = true;
    auto [digest, err] = clt->ScriptLoad(std::string(kHIncrbyIfScript));
    if (err) return {0, err};
    sha = digest;
    // This lock ends with the block, so mu_ is free during the script run; the busy flag stays
    // taken until the method returns.
    std::lock_guard lock(mu_);
    hincrby_if_sha_ = sha;
  }
  auto [reply, err] = clt->EvalSha(sha, {key}, {field, std::to_string(incr), std::to_string(max)});
  if (err) {
    std::lock_guard lock(mu_);
    // Clears only the digest this call used; a different one stored meanwhile by another call is
    // kept.
    if (hincrby_if_sha_ == sha) hincrby_if_sha_.clear();
    return {0, err};
  }
  // Both script paths return an integer, so another reply type is answered as an error; the digest
  // is kept, since the run itself did not fail.
  if (reply.type != redisclient::Reply::Type::kInteger) {
    return {0, rt::Error::New(rt::Sprintf("未知的数据格式%v", reply.ToAny()))};
  }
  return {reply.integer, {}};
}

IntResult RedisInner::SAdd(const std::string& key, const std::vector<std::string>& members) {
  auto clt = Clt();
  if (!clt) return {0, ErrNoConnection()};
  return Int(clt->SAdd(key, members));
}

IntResult RedisInner::SDel(const std::string& key, const std::vector<std::string>& members) {
  auto clt = Clt();
  if (!clt) return {0, ErrNoConnection()};
  return Int(clt->SRem(key, members));
}

BoolResult RedisInner::SIsMember(const std::string& key, const std::string& member) {
  auto clt = Clt();
  if (!clt) return {false, ErrNoConnection()};
  auto r = clt->SIsMember(key, member);
  return {r.value, r.err};
}

IntResult RedisInner::SLen(const std::string& key) {
  auto clt = Clt();
  if (!clt) return {0, ErrNoConnection()};
  return Int(clt->SCard(key));
}

TextsResult RedisInner::GetSetMemberList(const std::string& key) {
  auto clt = Clt();
  if (!clt) return {{}, ErrNoConnection()};
  auto r = clt->SMembers(key);
  return {std::move(r.value), r.err};
}

TextResult RedisInner::SPop(const std::string& key) {
  auto clt = Clt();
  if (!clt) return {{}, ErrNoConnection()};
  return Text(clt->SPop(key));
}

IntResult RedisInner::LLen(const std::string& key) {
  auto clt = Clt();
  if (!clt) return {0, ErrNoConnection()};
  return Int(clt->LLen(key));
}

IntResult RedisInner::LPush(const std::string& key, const std::string& value) {
  auto clt = Clt();
  if (!clt) return {0, ErrNoConnection()};
  return Int(clt->LPush(key, {value}));
}

IntResult RedisInner::RPush(const std::string& key, const std::string& value) {
  auto clt = Clt();
  if (!clt) return {0, ErrNoConnection()};
  return Int(clt->RPush(key, {value}));
}

TextResult RedisInner::LPop(const std::string& key) {
  auto clt = Clt();
  if (!clt) return {"0", ErrNoConnection()};
  return Text(clt->LPop(key));
}

TextResult RedisInner::RPop(const std::string& key) {
  auto clt = Clt();
  if (!clt) return {"0", ErrNoConnection()};
  return Text(clt->RPop(key));
}

IntResult RedisInner::LRem(const std::string& key, const std::string& value) {
  auto clt = Clt();
  if (!clt) return {0, ErrNoConnection()};
  return Int(clt->LRem(key, 0, value));
}

BoolResult RedisInner::LIsMember(const std::string& key, const rt::Any& value) {
  auto clt = Clt();
  if (!clt) return {false, ErrNoConnection()};
  auto [n, err] = clt->LLen(key);
  if (err) {
    std::printf("Error LLEN: %s\n", err.Message().c_str());
    return {false, err};
  }
  // Fetches the whole list, so the cost grows with its length: 3 elements give the range 0 to 2.
  // An empty list gives 0 to -1, which Redis reads as up to the last element, so the range is
  // still valid.
  auto [items, rerr] = clt->LRange(key, 0, n - 1);
  if (rerr) {
    std::printf("Error LRANGE: %s\n", rerr.Message().c_str());
    return {false, rerr};
  }
  // Tested after both reads, so a server failure is reported even for a value that could never
  // match.
  if (!value.IsText()) return {false, {}};
  for (const auto& item : items) {
    if (item == value.AsText()) return {true, {}};
  }
  return {false, {}};
}

}  // namespace yredis
