// Token-bucket rate limits of the control plug-in and their texts.
//
// A limit text reads "rate/burst" ("100/10"): split at its first "/", each
// part a signed decimal 64-bit integer, a part that does not read counting as
// 0. Rate is tokens added per second, burst the bucket's capacity. A rate of
// 0 (also an empty or unreadable text) means no limiter; a positive rate with
// a burst of 0, and a negative rate, give a limiter that refuses everything.
// A bucket starts full, refills continuously at the rate up to burst, and
// admits a request when it holds at least one token, taking it; a refused
// request never waits.
//
//   auto limiter = plgnet::NewRateLimiter("2/2");   // null for "0/5", "", "abc/1"
//   if (limiter && !limiter->Allow()) Refuse();
//
// Thread safety: Allow may be called from any number of threads at once (the
// bucket is locked); ParseRateLimit and NewRateLimiter are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace plgnet {

struct RateLimitSetting {
  int64_t rate = 0;
  int64_t burst = 0;
};

RateLimitSetting ParseRateLimit(std::string_view text);

class TokenBucket {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // A full bucket; a null clock reads std::chrono::steady_clock.
  TokenBucket(int64_t rate, int64_t burst, Clock clock = nullptr);

  // Takes one token when there is one.
  bool Allow();

  int64_t Rate() const { return rate_; }
  int64_t Burst() const { return burst_; }
  // The tokens held now (after refilling).
  double Tokens();

 private:
  void Refill(std::chrono::steady_clock::time_point now);  // REQUIRES: mu_ held
  std::chrono::steady_clock::time_point Now() const;

  const int64_t rate_;
  const int64_t burst_;
  const Clock clock_;
  std::mutex mu_;
  double tokens_;                               // guarded by mu_
  std::chrono::steady_clock::time_point last_;  // guarded by mu_
};

using TokenBucketPtr = std::shared_ptr<TokenBucket>;

// The limiter of a limit text, null when its rate is 0.
TokenBucketPtr NewRateLimiter(std::string_view text, TokenBucket::Clock clock = nullptr);

}  // namespace plgnet
