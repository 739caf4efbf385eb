/*
 * Runs one Redis client on behalf of many subscription sessions. CheckStart builds the client and
 * its pattern subscription under the exclusive start lock, then gives the subscription to a
 * detached receive thread and starts a detached ping thread. Messages and events go out through
 * the router ex_, while Sub and Unsub turn a topic's first and last session into PSUBSCRIBE and
 * PUNSUBSCRIBE. Close sets the stop flag, then takes the start lock exclusively and drops the
 * client, which brings both threads to an end.
 */
#include "sp/redis/redis_sp_client.h"

#include <thread>
#include <utility>

#include "dedure/log.h"
#include "dedure/panic_record.h"
#include "dedure/timeconv.h"
#include "plg/plgbase/hub_session.h"
#include "rt/fmt.h"
#include "sp/redisclient/options.h"
#include "sp/sputils/sp_client.h"

namespace redis {

namespace {

const std::string kNotify(sputils::kEvtNotify);
const std::string kNotifyExt(sputils::kEvtNotifyExt);

std::string Stamp() { return dedure::NowString(); }

dedure::StrMap DecodeKey(const std::string& key) {
  dedure::StrMap m;
  m.URLFormDecode(key);
  return m;
}

}  // namespace

std::shared_ptr<RedisSpClient> RedisSpClient::New(const std::string& key) {
  return New(key, Options());
}

std::shared_ptr<RedisSpClient> RedisSpClient::New(const std::string& key, Options opts) {
  return std::shared_ptr<RedisSpClient>(new RedisSpClient(DecodeKey(key), opts));
}

// Missing settings become empty strings. The router exists from here on, so sessions can subscribe
// and hear events before the start.
RedisSpClient::RedisSpClient(const dedure::StrMap& settings, Options opts)
    : opts_(opts),
      addr_(settings.StringByName("connstr", "")),
      clientId_(settings.StringByName("clientid", "")),
      user_(settings.StringByName("user", "")),
      pass_(settings.StringByName("pass", "")),
      ex_(sputils::NewSubscribe()) {}

void RedisSpClient::SetStatus(std::string text) {
  std::lock_guard lock(statuslk_);
  statusText_ = std::move(text);
}

std::string RedisSpClient::GetStatus(const rt::Args&) {
  std::lock_guard lock(statuslk_);
  return statusText_;
}

void RedisSpClient::Notify(const rt::Args& args) { ex_->Pub(kNotify, 0, args); }

// Hands out its own reference, so a command in progress keeps the client object alive even if
// Close resets cm_ meanwhile.
std::shared_ptr<redisclient::Client> RedisSpClient::Redis() const {
  std::shared_lock lock(startlk_);
  return cm_;
}

rt::Error RedisSpClient::CheckStart() {
  rt::Error err;
  {
    std::unique_lock lock(startlk_);
    // Tested before startedflag_, which Close puts back to 0; without this test a closed client
    // would start again.
    if (closed_) return plgbase::ErrClosedPipe();
    if (startedflag_ == 1) return {};
    SetStatus(rt::Sprintf("[%s]初始化RedisClient", Stamp()));
    err = CheckConnect();
    if (err) {
      SetStatus(rt::Sprintf("[%s]初始化RedisClient异常:%s", Stamp(), err.Message()));
    } else {
      // The captured references keep this object alive until both detached threads have returned.
      auto self = shared_from_this();
      workerRan_ = true;
      // The thread gets its own reference to the subscription, because CloseRedis resets pub_
      // while Receive may still be running.
      std::thread([self, sub = pub_] { self->StartWork(sub); }).detach();
      std::thread([self] { self->CheckPing(); }).detach();
    }
    startedflag_ = 1;
  }
  // Published after the start lock is released, so that a callback may use
  // this client; a session that starts the client subscribes only after this.
  if (err) {
    Notify({sputils::kEvtSubFailed, err.Message()});
  } else {
    Notify({sputils::kEvtStarted});
  }
  return err;
}

rt::Error RedisSpClient::CheckConnect() {
  // The layer would only report a bad address at the first command; a client
  // that can never connect is a start failure.
  if (!addr_.empty()) {
    if (auto [hp, err] = redisclient::ParseAddr(addr_); err) return err;
  }
  redisclient::Options o;
  o.addr = addr_;
  o.user = user_;
  o.password = pass_;
  cm_ = redisclient::Client::New(o);
  // No patterns yet; Sub adds them to this same object later.
  pub_ = cm_->PSubscribe({});
  return {};
}

void RedisSpClient::StartWork(std::shared_ptr<redisclient::PubSub> sub) {
  while (auto m = sub->Receive()) {
    // A panic in a callback is caught per message, so the loop goes on and the signal below is
    // still reached.
    dedure::DeferCatchPanic([&] {
      ex_->Pub(m->channel, 0, {sputils::kEvtMessage, rt::Any::FromBytes(m->payload), m->channel});
    });
  }
  // Set before the signal, so that a caller returning from WaitDone finds this text.
  SetStatus(rt::Sprintf("[%s]终止工作", Stamp()));
  closewg_.Notify();
}

bool RedisSpClient::WaitStop(std::chrono::milliseconds d) {
  std::unique_lock lock(stoplk_);
  // The predicate notices a Close that came before the wait and ignores spurious wakeups.
  return stopcv_.wait_for(lock, d, [this] { return stopping_; });
}

void RedisSpClient::CheckPing() {
  if (WaitStop(opts_.first_ping)) return;
  bool pinged = false;
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    {
      // Held through the PING so that Close does not overtake it.
      std::shared_lock lock(startlk_);
      // Close may have run between the end of the wait and taking the lock.
      if (startedflag_ == 0 || !cm_) return;
      auto now = std::chrono::steady_clock::now();
      // The first pass pings regardless of the clock. With the defaults, later passes look every
      // 500 ms and ping at the first one more than 60 s after the last PING.
      if (!pinged || now - last > opts_.ping_interval) {
        pinged = true;
        last = now;
        rt::Error err = cm_->Ping();
        if (err) {
          SetStatus(rt::Sprintf("[%s]Ping err:%s", Stamp(), err.Message()));
        } else {
          SetStatus(rt::Sprintf("[%s]Ping ok", Stamp()));
        }
      }
    }
    if (WaitStop(opts_.ping_step)) return;
  }
}

rt::Error RedisSpClient::Ping() {
  auto cm = Redis();
  if (!cm) return dedure::ErrInvalidObject();
  return cm->Ping();
}

void RedisSpClient::Sub(const std::string& session, const std::string& topic, subpub::SubFunc fn) {
  // The router is changed before the server is asked, so the callback is in place when the first
  // message arrives.
  if (ex_->SubN(session, topic, std::move(fn)) != 1 || sputils::IsEventTopic(topic)) return;
  std::shared_lock lock(startlk_);
  if (pub_) pub_->PSubscribe({topic});
}

bool RedisSpClient::Unsub(const std::string& session, const std::string& topic) {
  if (ex_->UnsubN(session, topic).left != 0 || sputils::IsEventTopic(topic)) return true;
  std::shared_lock lock(startlk_);
  if (pub_) pub_->PUnsubscribe({topic});
  return true;
}

int RedisSpClient::Pub(const std::string& topic, int, const rt::Args& args) {
  auto cm = Redis();
  // Tested before the payload, so even an unusable payload raises the event here, while after a
  // start it gets a silent -1.
  if (!cm) {
    Notify({sputils::kEvtSubFailed, rt::Errorf("pub:%s, err:%s", topic, "redis is nil")});
    return -1;
  }
  if (args.empty()) return -1;
  std::string payload;
  if (args[0].kind() == rt::Kind::kBytes) {
    payload = args[0].AsBytes();
  } else if (args[0].IsText()) {
    payload = args[0].AsText();
  } else {
    return -1;
  }
  auto [n, err] = cm->Publish(topic, payload, opts_.pub_timeout);
  if (err) {
    Notify({sputils::kEvtSubFailed, rt::Errorf("pub:%s, err:%s", topic, err.Message())});
    // A success without receivers answers 0 as well; the events tell the two apart.
    return 0;
  }
  ex_->Pub(kNotifyExt, 0,
           {sputils::kEvtPublished, static_cast<int64_t>(payload.size()),
            rt::Any::FromBytes(payload), topic});
  return static_cast<int>(n);
}

std::shared_ptr<rt::Object> RedisSpClient::ConvertArgs(int, const dedure::StrMap*) {
  return nullptr;
}

void RedisSpClient::CloseRedis() {
  if (!cm_) return;
  // Closing the client also closes the subscriptions made from it, so pub_ needs no close of its
  // own.
  if (rt::Error err = cm_->Close()) {
    SetStatus(rt::Sprintf("[%s]停止出现异常:%s", Stamp(), err.Message()));
  }
  cm_.reset();
  pub_.reset();
}

rt::Error RedisSpClient::Close() {
  {
    std::lock_guard lock(stoplk_);
    stopping_ = true;
  }
  // Wakes the ping thread before the start lock is requested. A PING already under way holds that
  // lock shared, so Close waits for it to finish.
  stopcv_.notify_all();
  std::unique_lock lock(startlk_);
  closed_ = true;
  if (startedflag_ == 1) {
    startedflag_ = 0;
    CloseRedis();
  }
  return {};
}

void RedisSpClient::WaitDone() {
  {
    // Released before the wait, since Close needs this lock exclusively to end the receive thread.
    std::shared_lock lock(startlk_);
    if (!workerRan_) return;
  }
  closewg_.Wait();
}

bool RedisSpClient::WaitDoneFor(std::chrono::nanoseconds timeout) {
  {
    std::shared_lock lock(startlk_);
    if (!workerRan_) return true;
  }
  return closewg_.WaitFor(timeout);
}

}  // namespace redis
