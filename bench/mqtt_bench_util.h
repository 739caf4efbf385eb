// Helpers of the monitor benchmarks: a private Mosquitto started once per
// process, a plain MQTT 5 subscriber that counts the messages of a topic
// (the broker's delivery rate), and a QoS 1 publisher with at most 16
// messages in flight.
//
//   zbench::PlainSub plain("zbench-plain", topic);
//   zbench::Publisher pub("zbench-pub");
//   pub.Send(topic, payload);  pub.Drain();
//
// Thread safety: Broker may be called from any thread; a publisher belongs
// to one thread; PlainSub::Count may be read from any thread.
#pragma once

#include <mqtt/async_client.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

#include "testsupport/mosquitto.h"

namespace zbench {

// Started on first use; stopped at exit, which also removes its directory.
inline testsupport::PrivateMosquitto& Broker() {
  static auto* broker = [] {
    static testsupport::PrivateMosquitto* b = new testsupport::PrivateMosquitto();
    if (!b->Start()) {
      std::fprintf(stderr, "mosquitto did not start:\n%s\n", b->Log().c_str());
      delete b;
      std::exit(1);
    }
    std::atexit([] { delete b; });
    return b;
  }();
  return *broker;
}

// The plain subscriber: counts the messages of one topic.
class PlainSub {
 public:
  PlainSub(const std::string& client_id, const std::string& topic)
      : cli_(Broker().Url(), client_id, mqtt::create_options(MQTTVERSION_5), nullptr) {
    cli_.set_message_callback([this](mqtt::const_message_ptr) { n_.fetch_add(1); });
    cli_.connect(mqtt::connect_options_builder().mqtt_version(MQTTVERSION_5).finalize())->wait();
    cli_.subscribe(topic, 1)->wait();
  }
  ~PlainSub() { cli_.disconnect()->wait(); }
  int64_t Count() const { return n_.load(); }

 private:
  mqtt::async_client cli_;
  std::atomic<int64_t> n_{0};
};

// QoS 1 publisher with at most 16 messages in flight.
class Publisher {
 public:
  explicit Publisher(const std::string& client_id)
      : cli_(Broker().Url(), client_id, mqtt::create_options(MQTTVERSION_5), nullptr) {
    cli_.connect(mqtt::connect_options_builder().mqtt_version(MQTTVERSION_5).finalize())->wait();
  }
  ~Publisher() { cli_.disconnect()->wait(); }
  void Send(const std::string& topic, const std::string& payload) {
    inflight_.push_back(cli_.publish(topic, payload.data(), payload.size(), 1, false));
    if (inflight_.size() >= 16) Oldest();
  }
  void Drain() {
    while (!inflight_.empty()) Oldest();
  }

 private:
  void Oldest() {
    inflight_.front()->wait();
    inflight_.pop_front();
  }
  mqtt::async_client cli_;
  std::deque<mqtt::delivery_token_ptr> inflight_;
};

}  // namespace zbench
