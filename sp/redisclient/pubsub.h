// A subscription: SUBSCRIBE and PSUBSCRIBE on a connection of its own, read
// as a stream of messages.
//
// The subscription keeps the channels and patterns it should hold. A reader
// thread of its own dials when there is something to subscribe,
// authenticates, sends them, and reads; after a lost connection it dials
// again (pausing between failed attempts) and subscribes everything again.
// The (un)subscribe calls only record the change and wake the reader, so
// they return at once and never touch the connection themselves.
//
//   auto sub = clt->PSubscribe({"DATA"});
//   while (auto m = sub->Receive()) Handle(m->channel, m->pattern, m->payload);
//   // another thread: sub->Close();   // Receive answers nullopt
//
// Messages published while the connection is down are lost (Redis keeps
// none). Thread safety: every method may be called from any thread; Close
// waits for the reader thread, which runs no code of the caller.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rt/error.h"
#include "sp/redisclient/options.h"

namespace redisclient {

struct Message {
  std::string channel;
  std::string pattern;  // the pattern that matched; empty for a channel subscription
  std::string payload;
};

class PubSub {
 public:
  // Starts the reader thread with the initial channels and patterns (either
  // may be empty: nothing reaches the server before the first one).
  // Client::Subscribe and Client::PSubscribe make these.
  PubSub(const Options& opts, const std::vector<std::string>& channels,
         const std::vector<std::string>& patterns);
  ~PubSub();
  PubSub(const PubSub&) = delete;
  PubSub& operator=(const PubSub&) = delete;

  // Record the change and wake the reader; ErrClosed() after Close. An
  // empty list of UNSUBSCRIBE or PUNSUBSCRIBE drops every channel or
  // pattern; an empty list of the others does nothing.
  rt::Error Subscribe(const std::vector<std::string>& channels);
  rt::Error Unsubscribe(const std::vector<std::string>& channels);
  rt::Error PSubscribe(const std::vector<std::string>& patterns);
  rt::Error PUnsubscribe(const std::vector<std::string>& patterns);

  // The next message, waiting as long as it takes; nullopt once the
  // subscription is closed (messages not yet taken are dropped).
  std::optional<Message> Receive();
  // As Receive, waiting at most `timeout`: nullopt also when it runs out.
  std::optional<Message> ReceiveFor(Millis timeout);

  // Ends the stream, closes the connection and waits for the reader thread.
  // A second Close answers ErrClosed().
  rt::Error Close();
  bool Closed() const;

  // The channels and patterns the subscription holds now (sorted), and
  // "PubSub(%s)" with all of them joined by ", " (channels first).
  std::vector<std::string> Channels() const;
  std::vector<std::string> Patterns() const;
  std::string String() const;

 private:
  struct State;
  rt::Error Change(const char* cmd, const std::vector<std::string>& names);
  std::optional<Message> Take(std::optional<Millis> timeout);

  std::shared_ptr<State> st_;
  std::thread reader_;
};

}  // namespace redisclient
