/*
 * Pairs a waiting thread with the thread that answers it, through a table of live sessions keyed
 * by identifier. A session moves from the pool (or is made new) into the table, is answered or
 * given up, and returns to the pool emptied. Whichever side first changes doneflag from 0 under
 * the session lock wins the race between answer and time-out. Where both locks are held, the state
 * lock is taken first; the opposite order could deadlock.
 */
#include "goutils/utils/request_session.h"

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rt/error.h"
#include "rt/fault.h"
#include "rt/fmt.h"

namespace utils {

// The process-wide table and pool work on the session's fields.
struct RequestSessionAccess {
  struct State {
    std::shared_mutex lock;
    std::unordered_map<std::string, RequestSessionPtr> table;  // guarded by lock
    std::vector<RequestSessionPtr> pool;                       // guarded by lock
  };

  // Made on first use and never destroyed.
  static State& TheState() {
    static State* s = new State();
    return *s;
  }

  static bool DoResp(RequestSession& s, const rt::Any& resp) {
    std::unique_lock lk(s.lk);
    if (s.doneflag != 0) return false;
    s.doneflag = 1;
    s.resp = resp;
    // The response is stored before the signal, and the woken thread needs s.lk to read it, so it
    // cannot see a half-written value.
    s.waitchan->Notify();
    return true;
  }

  static bool Wait(RequestSession& s, rt::Duration timeout) {
    if (timeout > rt::Duration::zero() && s.waitchan->WaitFor(timeout)) return true;
    // A wait that ended without the signal is not yet a time-out: an answer may have arrived just
    // after it, so doneflag is read again under the lock. Setting 2 then makes DoResp refuse later
    // answers.
    std::unique_lock lk(s.lk);
    if (s.doneflag == 1) return true;
    s.doneflag = 2;
    return false;
  }

  static rt::Any TakeResp(RequestSession& s) {
    std::shared_lock lk(s.lk);
    return s.resp;
  }

  static void PutBack(const RequestSessionPtr& s) {
    State& st = TheState();
    rt::Any old;  // let go after the locks
    // Resp holds this lock shared until its answer is stored, so holding it exclusively means that
    // no delivery is under way while the session is emptied.
    std::unique_lock lock(st.lock);
    st.table.erase(s->uuid);
    {
      std::unique_lock lk(s->lk);
      // Wait leaves 1 or 2, so 0 means the session was not waited on.
      if (s->doneflag == 0) rt::Panic("doneflag is 0");
      s->doneflag = 0;
      old = std::move(s->resp);
      s->resp = rt::Any();
    }
    s->uuid.clear();
    s->waitchan.reset();
    st.pool.push_back(s);
  }

  static RequestSessionPtr Get(const std::string& id) {
    State& st = TheState();
    std::unique_lock lock(st.lock);
    if (st.table.contains(id)) return nullptr;
    RequestSessionPtr s;
    if (st.pool.empty()) {
      s = std::make_shared<RequestSession>();
    } else {
      s = std::move(st.pool.back());
      st.pool.pop_back();
    }
    s->uuid = id;
    // With a fresh signal, a notification from an earlier use cannot end this wait. A non-null
    // signal also marks the session as live.
    s->waitchan = std::make_shared<rt::Signal>();
    st.table.emplace(id, s);
    return s;
  }

  static bool Resp(const std::string& id, const rt::Any& resp) {
    State& st = TheState();
    std::shared_lock lock(st.lock);
    auto it = st.table.find(id);
    if (it == st.table.end()) return false;
    RequestSession& s = *it->second;
    if (s.uuid != id) rt::Panic(rt::Sprintf("uuid is not match, [%s!=%s]", id, s.uuid));
    return DoResp(s, resp);
  }

  static bool IsLive(const RequestSession& s) { return s.waitchan != nullptr; }
};

RequestSessionPtr GetRequestSession(const std::string& id) { return RequestSessionAccess::Get(id); }

rt::Any RequestSessionWaitResp(const RequestSessionPtr& session, rt::Duration timeout) {
  if (!session) return rt::Any(rt::Error::New("获取的SESSION为空，UUID必须唯一"));
  // A session waited on a second time has already been released.
  if (!RequestSessionAccess::IsLive(*session)) rt::Panic("request session already released");
  rt::Any out;
  if (RequestSessionAccess::Wait(*session, timeout)) {
    out = RequestSessionAccess::TakeResp(*session);
  } else {
    out = rt::Any(rt::Error::New("等待响应超时"));
  }
  RequestSessionAccess::PutBack(session);
  return out;
}

bool DoRequestSessionResp(const std::string& id, const rt::Any& resp) {
  return RequestSessionAccess::Resp(id, resp);
}

}  // namespace utils
