// Request sessions: wait on one thread for a response that another thread
// delivers under the same request identifier.
//
// The requester registers an identifier (GetRequestSession), sends its
// request, then waits with a time-out (RequestSessionWaitResp); whoever gets
// the response hands it in with DoRequestSessionResp, before or during the
// wait. Every session obtained must be waited on: the wait releases it, and
// until then its identifier stays taken.
//
//   auto s = utils::GetRequestSession("req_1");   // null: identifier in use
//   Send(request);  rt::Any resp = utils::RequestSessionWaitResp(s, 30 * rt::kSecond);
//
// Thread safety: DoRequestSessionResp may be called from any thread at any
// time; GetRequestSession and RequestSessionWaitResp of one session run on the
// requesting thread. A response is either stored into a live session or
// refused, never written into a released one.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "rt/any.h"
#include "rt/sync.h"
#include "rt/time.h"

namespace utils {

class RequestSession {
 public:
  const std::string& GetUuid() const { return uuid; }

 private:
  friend struct RequestSessionAccess;

  std::string uuid;                      // empty while pooled
  int8_t doneflag = 0;                   // 0 waiting, 1 answered, 2 given up; guarded by lk
  std::shared_ptr<rt::Signal> waitchan;  // made anew for each use
  mutable std::shared_mutex lk;          // guards doneflag and resp
  rt::Time start;                        // not used
  rt::Any resp;                          // guarded by lk
};

using RequestSessionPtr = std::shared_ptr<RequestSession>;

// Registers `id` and answers its session; null when `id` is already
// registered (the earlier request is not disturbed).
RequestSessionPtr GetRequestSession(const std::string& id);

// Waits at most `timeout` for the response and releases the session (its
// identifier is free again). Answers the response, or an error value:
// "获取的SESSION为空，UUID必须唯一" at once for a null session,
// "等待响应超时" when no response came in time. A timeout of 0 or less gives
// up at once unless a response is already stored.
rt::Any RequestSessionWaitResp(const RequestSessionPtr& session, rt::Duration timeout);

// Delivers the response for `id`: true when it was stored; false for an
// unknown or released identifier, a second response, or one after the wait
// gave up.
bool DoRequestSessionResp(const std::string& id, const rt::Any& resp);

}  // namespace utils
