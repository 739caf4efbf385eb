// PlgCtrlHttpRequestRec: the control plug-in's record of one request path,
// kept for the status pages: how many requests reached it (its monitor in the
// shared monitor centre), how many its own limit refused, and the headers,
// peer and time of the latest admitted one.
//
//   auto rec = std::make_shared<plgnet::PlgCtrlHttpRequestRec>("/api/x", limiter);
//   if (!rec->OnRequest(w, r)) return false;   // refused: 503 sent
//
// Thread safety: OnRequest runs on many request threads at once. The counters
// are atomics; the limiter handle and the display values are guarded by a
// small mutex (requests of one path may interleave their display writes).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "goutils/gohttp/request.h"
#include "goutils/gohttp/response_writer.h"
#include "goutils/utils/monitor.h"
#include "plg/plgnet/rate_limit.h"
#include "rt/object.h"
#include "rt/time.h"

namespace plgnet {

class PlgCtrlHttpRequestRec : public rt::Object {
 public:
  PlgCtrlHttpRequestRec(std::string path, TokenBucketPtr limiter);

  std::atomic<int32_t> BlockN{0};  // requests refused by this path's limit
  const std::string Id;            // the path
  const std::string Uri;           // the path
  // CurrN counts every request that reached the record, admitted or not.
  const std::shared_ptr<utils::MonitorSpeedNTimeRec> ReqMonitor;

  // Counts the request; refused by the limiter: the plain-text 503
  // "接口访问过于频繁", BlockN + 1, false. Admitted: notes the request's
  // headers (secrets masked), peer and time, true.
  bool OnRequest(gohttp::ResponseWriter& w, gohttp::Request& r);

  TokenBucketPtr RateLimiter() const;
  void SetRateLimiter(TokenBucketPtr limiter);
  rt::Time LastReqT() const;
  std::string ReqHead() const;
  std::string FromAddr() const;
  std::string TypeName() const override { return "*plgnet.PlgCtrlHttpRequestRec"; }

 private:
  mutable std::mutex mu_;
  TokenBucketPtr limiter_;  // guarded by mu_; null: no limit
  rt::Time lastReqT_;       // guarded by mu_
  std::string reqHead_;     // guarded by mu_
  std::string fromAddr_;    // guarded by mu_
};

using PlgCtrlHttpRequestRecPtr = std::shared_ptr<PlgCtrlHttpRequestRec>;

}  // namespace plgnet
