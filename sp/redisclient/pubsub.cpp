/*
 * Runs a subscription as two sides that meet in State. Callers edit the wanted channel and pattern
 * sets, queue the matching command and wake the reader through an eventfd. The reader thread, in
 * Run, alone uses the connection: it sends those commands and turns replies into messages in a
 * bounded queue, which Take empties. The sets are authoritative and the queued commands are only
 * the difference since the last full subscription, so a connection can be dropped at any point and
 * rebuilt from the sets.
 */
#include "sp/redisclient/pubsub.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

#include "goutils/utils/outage_log.h"
#include "rt/fault.h"
#include "sp/redisclient/conn.h"
#include "sp/redisclient/reply.h"

namespace redisclient {

using internal::Clock;
using internal::Conn;
using internal::Deadline;
using internal::kNoDeadline;
using internal::WaitFd;
using internal::WaitResult;
using internal::Within;

struct PubSub::State {
  explicit State(const Options& o)
      : opts(WithDefaults(o)), outage("redis subscription " + opts.addr) {
    wakefd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakefd < 0) rt::Panic("redisclient: eventfd failed");
    intr.wakefd = wakefd;
    intr.stop = &stop;
  }
  // Runs when the last owner lets go, so the descriptor stays open as long as the PubSub or its
  // reader thread can still use it.
  ~State() { ::close(wakefd); }

  void Run();
  // Dials and subscribes everything wanted; null with the error on failure.
  std::unique_ptr<Conn> Connect(rt::Error* err);
  // Sends the queued changes; false when the connection failed.
  bool SendPending(Conn* conn);
  // Handles one reply read on the subscription's connection.
  void Dispatch(Reply r);
  // Any wake ends the pause early, a recorded change as well as Close.
  void Pause(Millis d) const { WaitFd(-1, 0, Within(d, kNoDeadline), wakefd); }

  const Options opts;
  utils::OutageLog outage;  // the connection's losses and returns (reader thread)
  int wakefd = -1;
  std::atomic<bool> stop{false};  // written under mu; read by waits without it
  internal::Interrupt intr;

  std::mutex mu;  // guards everything below
  std::set<std::string> channels;
  std::set<std::string> patterns;
  // Changes made since the last (re)subscription, in order; dropped when a
  // new connection subscribes the whole sets.
  std::vector<std::vector<std::string>> pending;
  std::deque<Message> queue;
  std::condition_variable not_empty;  // a message arrived or stop
  std::condition_variable not_full;   // room in the queue or stop
};

PubSub::PubSub(const Options& opts, const std::vector<std::string>& channels,
               const std::vector<std::string>& patterns)
    : st_(std::make_shared<State>(opts)) {
  st_->channels.insert(channels.begin(), channels.end());
  st_->patterns.insert(patterns.begin(), patterns.end());
  // The sets are filled before the thread starts, so that needs no lock. The thread holds its own
  // reference to the state.
  reader_ = std::thread([st = st_] { st->Run(); });
}

PubSub::~PubSub() { Close(); }

rt::Error PubSub::Close() {
  {
    std::lock_guard lock(st_->mu);
    if (st_->stop) return ErrClosed();
    // Set under mu so that a thread that has just tested its condition and is about to sleep
    // cannot miss the notification.
    st_->stop = true;
    st_->queue.clear();
  }
  st_->not_empty.notify_all();
  st_->not_full.notify_all();
  // The condition variables do not reach a reader waiting on a descriptor; the eventfd does. Both
  // kinds of wake must come before the join, or it could wait for ever.
  internal::Wake(st_->wakefd);
  if (reader_.joinable()) reader_.join();
  return {};
}

bool PubSub::Closed() const {
  std::lock_guard lock(st_->mu);
  return st_->stop;
}

std::vector<std::string> PubSub::Channels() const {
  std::lock_guard lock(st_->mu);
  return {st_->channels.begin(), st_->channels.end()};
}

std::vector<std::string> PubSub::Patterns() const {
  std::lock_guard lock(st_->mu);
  return {st_->patterns.begin(), st_->patterns.end()};
}

std::string PubSub::String() const {
  std::string names;
  std::lock_guard lock(st_->mu);
  for (const auto* set : {&st_->channels, &st_->patterns}) {
    for (const auto& n : *set) {
      if (!names.empty()) names += ", ";
      names += n;
    }
  }
  return "PubSub(" + names + ")";
}

rt::Error PubSub::Change(const char* cmd, const std::vector<std::string>& names) {
  std::string_view c(cmd);
  bool sub = c == "SUBSCRIBE" || c == "PSUBSCRIBE";
  // Redis rejects a SUBSCRIBE or PSUBSCRIBE without names, whereas the two unsubscribe commands
  // without names mean all of them.
  if (sub && names.empty()) return {};
  {
    std::lock_guard lock(st_->mu);
    if (st_->stop) return ErrClosed();
    auto& set = (c == "SUBSCRIBE" || c == "UNSUBSCRIBE") ? st_->channels : st_->patterns;
    if (sub) {
      set.insert(names.begin(), names.end());
    } else if (names.empty()) {
      set.clear();
    } else {
      for (const auto& n : names) set.erase(n);
    }
    std::vector<std::string> args{cmd};
    args.insert(args.end(), names.begin(), names.end());
    // The set and the command change under one lock, so a reconnecting reader sees both or
    // neither.
    st_->pending.push_back(std::move(args));
  }
  internal::Wake(st_->wakefd);
  return {};
}

rt::Error PubSub::Subscribe(const std::vector<std::string>& channels) {
  return Change("SUBSCRIBE", channels);
}
rt::Error PubSub::Unsubscribe(const std::vector<std::string>& channels) {
  return Change("UNSUBSCRIBE", channels);
}
rt::Error PubSub::PSubscribe(const std::vector<std::string>& patterns) {
  return Change("PSUBSCRIBE", patterns);
}
rt::Error PubSub::PUnsubscribe(const std::vector<std::string>& patterns) {
  return Change("PUNSUBSCRIBE", patterns);
}

std::optional<Message> PubSub::Receive() { return Take(std::nullopt); }
std::optional<Message> PubSub::ReceiveFor(Millis timeout) { return Take(timeout); }

std::optional<Message> PubSub::Take(std::optional<Millis> timeout) {
  std::unique_lock lock(st_->mu);
  auto ready = [&] { return st_->stop || !st_->queue.empty(); };
  if (timeout) {
    if (!st_->not_empty.wait_for(lock, *timeout, ready)) return std::nullopt;
  } else {
    st_->not_empty.wait(lock, ready);
  }
  // Tested before the queue is touched: Close empties the queue, so front() would have nothing to
  // return.
  if (st_->stop) return std::nullopt;
  Message m = std::move(st_->queue.front());
  st_->queue.pop_front();
  lock.unlock();
  st_->not_full.notify_one();
  return m;
}

void PubSub::State::Run() {
  std::unique_ptr<Conn> conn;
  Millis backoff = opts.min_retry_backoff;
  while (!stop) {
    if (!conn) {
      bool idle;
      {
        std::lock_guard lock(mu);
        // The sets already include these changes, and Connect sends the sets whole.
        pending.clear();
        idle = channels.empty() && patterns.empty();
      }
      if (idle) {
        // Nothing to hold: wait for a change (or stop) without a connection.
        WaitFd(-1, 0, kNoDeadline, wakefd);
        continue;
      }
      rt::Error err;
      conn = Connect(&err);
      if (!conn) {
        if (stop) continue;
        outage.Down(err ? err.Message() : "connection failed");
        Pause(backoff);
        // With the defaults the pauses run 100, 200, 400, 800, 1600 and then 2000 ms; a successful
        // connection starts again at 100.
        backoff = std::min(backoff * 2, opts.max_retry_backoff);
        continue;
      }
      backoff = opts.min_retry_backoff;
      outage.Up();
    }
    // Comes before every wait, so a change recorded since the last round goes out first. One
    // recorded after this leaves the eventfd readable, and the wait below returns at once.
    if (!SendPending(conn.get())) {
      conn.reset();
      if (!stop) outage.Down("sending failed");
      continue;
    }
    switch (WaitFd(conn->fd(), POLLIN, kNoDeadline, wakefd)) {
      case WaitResult::kWoken:  // a change to send, or stop
      case WaitResult::kTimeout:
        continue;
      case WaitResult::kReady:
        break;
    }
    if (rt::Error err = conn->ReadAvailable()) {
      conn.reset();
      if (!stop) outage.Down(err.Message());
      continue;
    }
    Result r;
    // Takes every whole reply in the buffer before waiting again, because poll reports only data
    // still in the socket, not what has already been read from it.
    while (!stop && conn->TakeReply(&r)) {
      if (r.err) {
        conn.reset();
        outage.Down(r.err.Message());
        // The loop condition uses conn, which has just been reset, so the loop must end here.
        break;
      }
      Dispatch(std::move(r.reply));
    }
  }
}

// Returns once the commands are sent, without waiting for the confirmations; those arrive later
// through Dispatch, which ignores them. The dial and the flush both watch intr, so Close can cut
// them short.
std::unique_ptr<Conn> PubSub::State::Connect(rt::Error* out) {
  auto [conn, err] = Conn::Dial(opts, kNoDeadline, &intr);
  if (err) {
    *out = err;
    return nullptr;
  }
  std::vector<std::string> chs{"SUBSCRIBE"};
  std::vector<std::string> pats{"PSUBSCRIBE"};
  {
    // From here on the sets say it all: earlier changes are part of them.
    std::lock_guard lock(mu);
    // Clearing the changes and copying the sets under one lock loses nothing: a later change lands
    // in pending and SendPending sends it on this connection.
    pending.clear();
    chs.insert(chs.end(), channels.begin(), channels.end());
    pats.insert(pats.end(), patterns.begin(), patterns.end());
  }
  // Size 1 means the command name alone, with nothing to subscribe.
  if (chs.size() > 1) conn->Append(chs);
  if (pats.size() > 1) conn->Append(pats);
  if (rt::Error ferr = conn->Flush(Within(opts.write_timeout, kNoDeadline), &intr)) {
    *out = ferr;
    return nullptr;
  }
  // conn is a structured binding, which is not moved implicitly on return, so the move must be
  // written out.
  return std::move(conn);
}

bool PubSub::State::SendPending(Conn* conn) {
  std::vector<std::vector<std::string>> cmds;
  {
    std::lock_guard lock(mu);
    // Takes the commands out so that the network write happens without the lock. If the flush
    // fails they are not put back: the next connection subscribes from the sets.
    cmds.swap(pending);
  }
  if (cmds.empty()) return true;
  for (const auto& c : cmds) conn->Append(c);
  return !conn->Flush(Within(opts.write_timeout, kNoDeadline), &intr);
}

void PubSub::State::Dispatch(Reply r) {
  if (r.type != Reply::Type::kArray || r.elements.empty()) return;
  auto& e = r.elements;
  const std::string& kind = e[0].str;
  Message m;
  if (kind == "message" && e.size() == 3) {
    m.channel = std::move(e[1].str);
    m.payload = std::move(e[2].str);
  } else if (kind == "pmessage" && e.size() == 4) {
    // A pattern message carries the pattern before the channel: "pmessage", "ps:*", "ps:x", "p".
    m.pattern = std::move(e[1].str);
    m.channel = std::move(e[2].str);
    m.payload = std::move(e[3].str);
  } else {
    return;  // (un)subscribe confirmations
  }
  std::unique_lock lock(mu);
  // While the queue is full the reader stays here, so recorded changes also wait until Take makes
  // room. WithDefaults turns a limit of 0 into 1000; a limit of 0 would never let a message in.
  not_full.wait(lock, [&] { return stop || queue.size() < opts.message_queue; });
  if (stop) return;
  queue.push_back(std::move(m));
  lock.unlock();
  not_empty.notify_one();
}

}  // namespace redisclient
