// The control interface's process-wide default rate limits, as "rate/burst"
// texts: `DefaultRateLimitN` ("ratelimit", the global token bucket, "100/10"
// at program start) and `DefaultRateLimitNPer` ("ratelimit-per", each path's
// bucket, "2/2"). They apply to a control plug-in item whose "conf" names
// neither; start-up replaces them before any plug-in is loaded.
//
//   plgbase::SetDefaultRateLimitN("999999/1000");
//   std::string per = plgbase::DefaultRateLimitNPer();
//
// Thread safety: every function may be called from any thread (each text is
// replaced as a whole under a lock).
#pragma once

#include <string>

namespace plgbase {

std::string DefaultRateLimitN();
void SetDefaultRateLimitN(std::string text);
std::string DefaultRateLimitNPer();
void SetDefaultRateLimitNPer(std::string text);

}  // namespace plgbase
