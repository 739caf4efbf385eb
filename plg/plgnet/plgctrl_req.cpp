/*
 * Puts each request to a path through three steps: count it, ask the limiter, note its details.
 * OnRequest copies the limiter handle under mu_ and calls Allow with the lock released, so
 * SetRateLimiter can swap limiters meanwhile without destroying one in use. The getters return
 * copies made under the same lock.
 */
#include "plg/plgnet/plgctrl_req.h"

#include "goutils/gohttp/comm.h"
#include "goutils/gohttp/status.h"
#include "plg/plgnet/trace_text.h"

namespace plgnet {

PlgCtrlHttpRequestRec::PlgCtrlHttpRequestRec(std::string path, TokenBucketPtr limiter)
    : Id(path),
      Uri(path),
      ReqMonitor(std::make_shared<utils::MonitorSpeedNTimeRec>()),
      limiter_(std::move(limiter)) {
  // The move comes last, after Id and Uri have taken their copies.
  ReqMonitor->Id = std::move(path);
}

bool PlgCtrlHttpRequestRec::OnRequest(gohttp::ResponseWriter& w, gohttp::Request& r) {
  ReqMonitor->Delta(1);
  if (TokenBucketPtr limiter = RateLimiter(); limiter != nullptr && !limiter->Allow()) {
    gohttp::Error(w, "接口访问过于频繁", gohttp::StatusServiceUnavailable);
    BlockN.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Built before the lock is taken, so that formatting many headers does not hold up the status
  // pages.
  std::string head = RequestHeaderText(r.Header);
  rt::Time now = rt::Time::Now();
  std::lock_guard lock(mu_);
  reqHead_ = std::move(head);
  fromAddr_ = r.RemoteAddr;
  lastReqT_ = now;
  return true;
}

TokenBucketPtr PlgCtrlHttpRequestRec::RateLimiter() const {
  std::lock_guard lock(mu_);
  return limiter_;
}

void PlgCtrlHttpRequestRec::SetRateLimiter(TokenBucketPtr limiter) {
  std::lock_guard lock(mu_);
  limiter_ = std::move(limiter);
}

rt::Time PlgCtrlHttpRequestRec::LastReqT() const {
  std::lock_guard lock(mu_);
  return lastReqT_;
}

std::string PlgCtrlHttpRequestRec::ReqHead() const {
  std::lock_guard lock(mu_);
  return reqHead_;
}

std::string PlgCtrlHttpRequestRec::FromAddr() const {
  std::lock_guard lock(mu_);
  return fromAddr_;
}

}  // namespace plgnet
