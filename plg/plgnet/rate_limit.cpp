/*
 * Turns limit texts into token buckets that run on arithmetic instead of a timer. Allow and Tokens
 * first credit the time passed since last_, then look at tokens_.
 */
#include "plg/plgnet/rate_limit.h"

#include <algorithm>

#include "dedure/text.h"
#include "rt/num.h"

namespace plgnet {

RateLimitSetting ParseRateLimit(std::string_view text) {
  auto [rate, burst] = dedure::Split2Str(text, "/");
  auto r = rt::ParseInt(rate, 10, 64);
  auto b = rt::ParseInt(burst, 10, 64);
  return {r.err ? 0 : r.value, b.err ? 0 : b.value};
}

TokenBucket::TokenBucket(int64_t rate, int64_t burst, Clock clock)
    : rate_(rate), burst_(burst), clock_(std::move(clock)) {
  tokens_ = burst_ > 0 ? static_cast<double>(burst_) : 0;
  last_ = Now();
}

std::chrono::steady_clock::time_point TokenBucket::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void TokenBucket::Refill(std::chrono::steady_clock::time_point now) {
  // Callers read the clock before taking the lock, so one may arrive with a time older than last_;
  // skipping it keeps time from being credited twice.
  if (now <= last_) return;
  const double secs = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  if (rate_ <= 0 || burst_ <= 0) return;
  // With rate 2 and burst 2, an empty bucket holds 0.5 after 0.25 s, 1 after 0.5 s, and stays at 2
  // from 1 s on.
  tokens_ = std::min(static_cast<double>(burst_), tokens_ + secs * static_cast<double>(rate_));
}

bool TokenBucket::Allow() {
  if (rate_ < 0 || burst_ <= 0) return false;
  const auto now = Now();
  std::lock_guard lock(mu_);
  Refill(now);
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

double TokenBucket::Tokens() {
  const auto now = Now();
  std::lock_guard lock(mu_);
  Refill(now);
  return tokens_;
}

TokenBucketPtr NewRateLimiter(std::string_view text, TokenBucket::Clock clock) {
  RateLimitSetting limit = ParseRateLimit(text);
  if (limit.rate == 0) return nullptr;
  return std::make_shared<TokenBucket>(limit.rate, limit.burst, std::move(clock));
}

}  // namespace plgnet
