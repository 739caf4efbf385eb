#include "sp/mqttv5/mqttv5_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mqtt/async_client.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plg/plgbase/hub_session.h"
#include "rt/fmt.h"
#include "sp/sputils/sp_base_sub.h"
#include "sp/sputils/sp_client.h"
#include "testsupport/log_recorder.h"
#include "testsupport/mosquitto.h"
#include "testsupport/services.h"
#include "testsupport/tcp_forwarder.h"
#include "testsupport/wait.h"

namespace mqttv5 {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 30s;  // upper bound of every wait on the broker

// What a session callback received: (topic, args) in order. The callbacks
// share the record, so a delivery still under way when its session closes
// never outlives it.
class Recorder {
 public:
  subpub::SubFunc Fn() {
    return [st = st_](const std::string&, const std::string& topic, const rt::Args& args) {
      {
        std::lock_guard lock(st->mu);
        st->got.emplace_back(topic, args);
      }
      st->cv.notify_all();
      return true;
    };
  }
  using Pred = std::function<bool(const std::string&, const rt::Args&)>;
  // Waits until `count` deliveries from position `from` on satisfy the
  // predicate.
  bool WaitCount(const Pred& pred, size_t count = 1, size_t from = 0) {
    std::unique_lock lock(st_->mu);
    return st_->cv.wait_for(lock, kWait, [&] { return CountLocked(pred, from) >= count; });
  }
  size_t Count(const Pred& pred) {
    std::lock_guard lock(st_->mu);
    return CountLocked(pred, 0);
  }
  // The position just after the n-th delivery that satisfies the predicate
  // (the number of deliveries so far when there are fewer).
  size_t After(const Pred& pred, size_t n) {
    std::lock_guard lock(st_->mu);
    size_t seen = 0;
    for (size_t i = 0; i < st_->got.size(); ++i) {
      if (pred(st_->got[i].first, st_->got[i].second) && ++seen == n) return i + 1;
    }
    return st_->got.size();
  }
  std::string Dump() {
    std::lock_guard lock(st_->mu);
    std::string out;
    for (const auto& [t, a] : st_->got) out += t + " " + rt::Sprint(rt::Any(rt::List(a))) + "\n";
    return out;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, rt::Args>> got;  // guarded by mu
  };
  size_t CountLocked(const Pred& pred, size_t from) {
    size_t n = 0;
    for (size_t i = from; i < st_->got.size(); ++i) {
      n += pred(st_->got[i].first, st_->got[i].second) ? 1 : 0;
    }
    return n;
  }
  const std::shared_ptr<State> st_ = std::make_shared<State>();
};

// Predicates over deliveries.
auto Event(int code) {
  return [code](const std::string& topic, const rt::Args& a) {
    return sputils::IsEventTopic(topic) && !a.empty() && a[0] == rt::Any(code);
  };
}
auto EventWith(int code, std::string text) {
  return [code, text](const std::string& topic, const rt::Args& a) {
    return sputils::IsEventTopic(topic) && a.size() >= 2 && a[0] == rt::Any(code) &&
           ((a.back().IsText() && a.back().AsText() == text) ||
            (a[1].IsText() && a[1].AsText() == text) || a[1].AsError().Message() == text);
  };
}
auto Message(std::string topic, std::string payload) {
  return [topic, payload](const std::string& t, const rt::Args& a) {
    return t == topic && a == rt::Args{0, rt::Any::FromBytes(payload), topic};
  };
}

// "127.0.0.1:11883" of "tcp://127.0.0.1:11883".
std::string HostPort(const std::string& url) {
  auto p = url.find("//");
  return p == std::string::npos ? url : url.substr(p + 2);
}
std::string Port(const std::string& url) { return url.substr(url.rfind(':') + 1); }

// Runs mosquitto_pub once (MQTT 5).
void MosquittoPub(const std::string& port, const std::string& topic, const std::string& msg) {
  std::string cmd =
      "mosquitto_pub -V mqttv5 -h 127.0.0.1 -p " + port + " -t '" + topic + "' -m '" + msg + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A child process whose standard output is read line by line.
class LineReader {
 public:
  explicit LineReader(std::vector<std::string> argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Goes with the test process, also when a sanitizer ends it: an
      // orphan would hold the output pipe open past the test's end.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(fds[1], 1);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] {
      std::string buf;
      char c;
      while (::read(fd_, &c, 1) == 1) {
        if (c != '\n') {
          buf += c;
          continue;
        }
        {
          std::lock_guard lock(mu_);
          lines_.push_back(buf);
        }
        cv_.notify_all();
        buf.clear();
      }
    });
  }
  ~LineReader() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool WaitLine(const std::function<bool(const std::string&)>& pred,
                std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_) {
        if (pred(l)) return true;
      }
      return false;
    });
  }
  std::string Lines() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// The client of a session's settings (one more reference while held).
class ClientRef {
 public:
  explicit ClientRef(const std::string& form) {
    dedure::StrMap m;
    m.URLFormDecode(form);
    ref_ = MqttV5Clients()->CheckGetRef(sputils::SharingKey(m));
  }
  ~ClientRef() { ref_->ReleaseRef(); }
  MqttV5Client* operator->() const { return static_cast<MqttV5Client*>(ref_->GetObject().get()); }

 private:
  std::shared_ptr<dedure::ObjectInnerRef> ref_;
};

// Every event of the client of a session's settings, recorded from before
// the session starts it. A session subscribes its event topics only after
// starting the client, which connects without waiting, so the session itself
// may miss the first connection event; it sees every later one.
class ClientWatch {
 public:
  explicit ClientWatch(const std::string& form) : client_(form) {
    client_->Router()->SubN("watch", "evt/#", events_.Fn());
  }
  ~ClientWatch() { client_->Router()->UnsubN("watch", "evt/#"); }
  Recorder& Events() { return events_; }
  MqttV5Client* operator->() const { return client_.operator->(); }

 private:
  ClientRef client_;
  Recorder events_;
};

class MqttV5ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterMqttV5Client(); }
};

TEST_F(MqttV5ClientTest, StartFailuresAndNoConnection) {
  MqttV5Client::Options opts;
  opts.idle = 20ms;
  auto client = MqttV5Client::New("connstr=&clientid=x", opts);
  Recorder rec;
  client->Router()->SubN("watch", "evt/#", rec.Fn());
  rt::Error err = client->CheckStart();
  EXPECT_EQ(err.Message(), "invalid server addr");
  EXPECT_FALSE(client->CheckStart());  // started all the same
  EXPECT_EQ(rec.Count(EventWith(sputils::kEvtStartFailed, "invalid server addr")), 1u);
  EXPECT_EQ(rec.Count(Event(sputils::kEvtStarted)), 1u);
  EXPECT_NE(client->GetStatus({}).find("]创建连接异常:invalid server addr"), std::string::npos);

  // Pending topics are tried at every check and fail without a connection.
  client->Sub("s", "t/1", rec.Fn());
  client->Sub("s", "evt/own", rec.Fn());  // in process only
  EXPECT_EQ(client->TopicL(), 1);
  EXPECT_TRUE(
      rec.WaitCount(EventWith(sputils::kEvtSubFailed, plgbase::ErrClosedPipe().Message()), 2));

  EXPECT_EQ(client->Pub("t/1", 0, {"x"}), -1);
  EXPECT_EQ(client->PubMqtt("t/1", 1, 0, "x").err, plgbase::ErrClosedPipe());
  EXPECT_EQ(client->Pub("t/1", 0, {}), -1);
  EXPECT_EQ(client->Pub("t/1", 0, {42}), -1);
  EXPECT_EQ(rec.Count(Event(sputils::kEvtPublished)), 0u);

  EXPECT_FALSE(client->Close());
  EXPECT_TRUE(client->WaitDoneFor(kWait));
  EXPECT_NE(client->GetStatus({}).find("]终止工作"), std::string::npos);
  EXPECT_EQ(client->CheckStart(), plgbase::ErrClosedPipe());

  // A URL the library refuses.
  auto bad = MqttV5Client::New("connstr=foo%3A%2F%2Fh%3A1");
  Recorder rec2;
  bad->Router()->SubN("watch", "evt/notify", rec2.Fn());
  err = bad->CheckStart();
  EXPECT_TRUE(err);
  EXPECT_EQ(rec2.Count(EventWith(sputils::kEvtStartFailed, err.Message())), 1u);
  bad->Close();
  EXPECT_TRUE(bad->WaitDoneFor(kWait));
}

TEST_F(MqttV5ClientTest, ConvertArgs) {
  EXPECT_EQ(MqttV5Client::ConvertArgs(0, nullptr), nullptr);
  dedure::StrMap m;
  EXPECT_EQ(MqttV5Client::ConvertArgs(0, &m), nullptr);
  m.Set("other", "1");
  EXPECT_EQ(MqttV5Client::ConvertArgs(0, &m), nullptr);
  m.Set("msgexp", "30");
  auto o = MqttV5Client::ConvertArgs(0, &m);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->qos, 0);
  EXPECT_EQ(o->expiry, 30u);
  m.Set("qos", "2");
  m.Set("msgexp", "x");
  o = MqttV5Client::ConvertArgs(0, &m);
  EXPECT_EQ(o->qos, 2);
  EXPECT_EQ(o->expiry, 0u);
}

class BrokerTest : public MqttV5ClientTest {
 protected:
  void SetUp() override {
    url_ = testsupport::MqttUrl();
    if (url_.empty()) return;
    port_ = Port(url_);
  }
  // Settings of a session on the shared broker.
  std::string Conf(const std::string& topic, const std::string& more = "") {
    return "conntype=mqtt&connstr=" + HostPort(url_) + "&clientid=" + clientid_ +
           "&topic=" + topic + more;
  }
  std::string url_, port_;
  std::string clientid_ = testsupport::UniqueName("zc");
};

TEST_F(BrokerTest, MessagesEventsAndPublishOptions) {
  ZUB_NEED_SERVICE(!url_.empty(), "Mosquitto");
  const std::string topic = testsupport::UniqueName("zt") + "/data";
  ClientWatch client(Conf(topic));
  sputils::SpBaseSub s("plug");
  Recorder rec;
  ASSERT_FALSE(s.ReloadConfString(Conf(topic), rec.Fn()));
  ASSERT_TRUE(
      client.Events().WaitCount(EventWith(sputils::kEvtConnected, "mqtt://" + HostPort(url_))))
      << client.Events().Dump();
  EXPECT_NE(s.StatusText().find("]连接成功, 连接次数:1"), std::string::npos) << s.StatusText();
  ASSERT_TRUE(rec.WaitCount(EventWith(sputils::kEvtSubDone, topic + " sub succ"))) << rec.Dump();

  MosquittoPub(port_, topic, "x");
  ASSERT_TRUE(rec.WaitCount(Message(topic, "x"))) << rec.Dump();

  // What another client sees of our publications.
  const std::string out = testsupport::UniqueName("zt") + "/out";
  LineReader sub({"mosquitto_sub", "-V", "mqttv5", "-h", "127.0.0.1", "-p", port_, "-q", "1", "-F",
                  "%q %E %p", "-t", out});
  bool ready = false;
  for (int i = 0; i < 100 && !ready; ++i) {
    ASSERT_EQ(client->Pub(out, 0, {"probe"}), 1);
    ready = sub.WaitLine([](const std::string& l) { return l == "1  probe"; }, 200ms);
  }
  ASSERT_TRUE(ready) << sub.Lines();
  EXPECT_EQ(client->Pub(out, 0, {"plain"}), 1);
  EXPECT_EQ(client->Pub(out, 0, {"opt", "qos=0&exp=60"}), 1);
  dedure::StrMap o{{"qos", "1"}, {"msgexp", "30"}};
  EXPECT_EQ(client->Pub(out, 0, {rt::Any::FromBytes("bytes"), MqttV5Client::ConvertArgs(0, &o)}),
            1);
  EXPECT_TRUE(sub.WaitLine([](const std::string& l) { return l == "1  plain"; }, kWait));
  EXPECT_TRUE(
      sub.WaitLine([](const std::string& l) { return l == "0 60 opt" || l == "0 59 opt"; }, kWait));
  EXPECT_TRUE(sub.WaitLine(
      [](const std::string& l) { return l == "1 30 bytes" || l == "1 29 bytes"; }, kWait))
      << sub.Lines();
  // One "evt/notifyext" event per publication.
  auto published = [&](const std::string& t, const rt::Args& a) {
    return t == "evt/notifyext" && a.size() == 4 && a[0] == rt::Any(9) && a[3] == rt::Any(out);
  };
  auto published_as = [&](int64_t size, const std::string& payload) {
    return [&, size, payload](const std::string& t, const rt::Args& a) {
      return published(t, a) && a[1] == rt::Any(size) && a[2] == rt::Any::FromBytes(payload);
    };
  };
  // The session's events arrive in order: the last publication's comes last.
  ASSERT_TRUE(rec.WaitCount(published_as(5, "bytes"))) << rec.Dump();
  EXPECT_EQ(rec.Count(published), rec.Count([&](const std::string& t, const rt::Args& a) {
    return t == "evt/notifyext";
  }));
  EXPECT_EQ(rec.Count(published_as(3, "opt")), 1u);
  EXPECT_FALSE(s.Close());
}

TEST_F(BrokerTest, SessionsOfOneTopicCostOneBrokerSubscription) {
  ZUB_NEED_SERVICE(!url_.empty(), "Mosquitto");
  const std::string topic = testsupport::UniqueName("zt");
  ClientWatch client(Conf(topic));
  Recorder& events = client.Events();
  sputils::SpBaseSub watch("w"), a("a"), b("b");
  Recorder rw, ra, rb;
  ASSERT_FALSE(watch.ReloadConfString(Conf(topic + "/other"), rw.Fn()));
  // Every connection subscribes the whole table again: the count below is
  // that of the sessions' subscriptions once the connection is up.
  ASSERT_TRUE(events.WaitCount(Event(sputils::kEvtConnected))) << events.Dump();
  ASSERT_FALSE(a.ReloadConfString(Conf(topic, "&evt=0"), ra.Fn()));
  ASSERT_FALSE(b.ReloadConfString(Conf(topic, "&evt=0&x=b"), rb.Fn()));
  ASSERT_TRUE(events.WaitCount(EventWith(sputils::kEvtSubDone, topic + " sub succ")))
      << events.Dump();
  MosquittoPub(port_, topic, "both");
  ASSERT_TRUE(ra.WaitCount(Message(topic, "both")));
  ASSERT_TRUE(rb.WaitCount(Message(topic, "both")));
  EXPECT_EQ(ra.Count(Event(sputils::kEvtConnected)), 0u);  // "evt=0": data only

  a.Close();
  b.Close();
  ASSERT_TRUE(events.WaitCount(EventWith(sputils::kEvtSubDone, topic + " unsub succ")))
      << events.Dump();
  EXPECT_EQ(events.Count(EventWith(sputils::kEvtSubDone, topic + " sub succ")), 1u);
  EXPECT_EQ(events.Count(EventWith(sputils::kEvtSubDone, topic + " unsub succ")), 1u);
  EXPECT_FALSE(watch.Close());
}

// Mosquitto 2.0 closes the old connection of a taken-over client id without
// sending its DISCONNECT first: the client sees a lost connection, and both
// keep taking the id from each other until one closes.
TEST_F(BrokerTest, SameClientIdTakesTheConnectionOver) {
  ZUB_NEED_SERVICE(!url_.empty(), "Mosquitto");
  sputils::SpBaseSub first("a"), second("b");
  Recorder r1, r2;
  ASSERT_FALSE(first.ReloadConfString(Conf("t1"), r1.Fn()));
  // Confirmed by the broker: the first connection is up.
  ASSERT_TRUE(r1.WaitCount(EventWith(sputils::kEvtSubDone, "t1 sub succ"))) << r1.Dump();
  ASSERT_FALSE(second.ReloadConfString(Conf("t1", "&connrand=2"), r2.Fn()));
  EXPECT_TRUE(r1.WaitCount(Event(sputils::kEvtDisconnected))) << r1.Dump();
  EXPECT_NE(first.StatusText().find("]断开连接:"), std::string::npos);
  second.Close();
  first.Close();
}

// A stand-in MQTT 5 server for what Mosquitto 2.0 never sends: a server
// DISCONNECT to a client and a refusal in a SUBACK (it grants every
// subscription, also those its access list denies). It answers CONNECT with
// CONNACK, PINGREQ with PINGRESP, SUBSCRIBE with a SUBACK refusing (0x87)
// every filter that begins with "no/" and granting QoS 1 to the others, and
// on Disconnect sends DISCONNECT with the reason code (and a reason string
// when given) and closes the connection.
class StandInServer {
 public:
  StandInServer() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(lfd_, 4) != 0 ||
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { Serve(); });
  }
  ~StandInServer() {
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    ::close(lfd_);
    if (th_.joinable()) th_.join();
  }
  int Port() const { return port_; }
  void Disconnect(uint8_t code, const std::string& reason) {
    std::string props;
    if (!reason.empty()) {
      props += '\x1f';
      props += static_cast<char>(reason.size() >> 8);
      props += static_cast<char>(reason.size() & 0xff);
      props += reason;
    }
    std::string pkt = "\xe0";
    pkt += static_cast<char>(2 + props.size());
    pkt += static_cast<char>(code);
    pkt += static_cast<char>(props.size());
    pkt += props;
    std::lock_guard lock(mu_);
    pending_ = pkt;
  }

 private:
  // Reads a variable byte integer at `pos`; false when incomplete.
  static bool VarInt(const std::string& b, size_t& pos, size_t& value) {
    value = 0;
    for (int shift = 0; shift < 28; shift += 7) {
      if (pos >= b.size()) return false;
      auto c = static_cast<unsigned char>(b[pos++]);
      value |= static_cast<size_t>(c & 0x7f) << shift;
      if (!(c & 0x80)) return true;
    }
    return false;
  }
  // The answer to one whole packet.
  static std::string Answer(unsigned char type, const std::string& body) {
    if (type == 1) return std::string("\x20\x03\x00\x00\x00", 5);  // CONNACK
    if (type == 12) return std::string("\xd0\x00", 2);             // PINGRESP
    if (type != 8 || body.size() < 3) return "";
    size_t pos = 2;  // SUBSCRIBE: packet id, properties, filters
    size_t plen = 0;
    if (!VarInt(body, pos, plen)) return "";
    pos += plen;
    std::string codes;
    while (pos + 2 <= body.size()) {
      size_t n =
          (static_cast<unsigned char>(body[pos]) << 8) | static_cast<unsigned char>(body[pos + 1]);
      std::string filter = body.substr(pos + 2, n);
      pos += 2 + n + 1;
      codes += filter.rfind("no/", 0) == 0 ? '\x87' : '\x01';
    }
    std::string ack = "\x90";
    ack += static_cast<char>(3 + codes.size());
    ack += body.substr(0, 2);
    ack += '\x00';
    return ack + codes;
  }
  void Serve() {
    while (!stop_) {
      int fd = ::accept(lfd_, nullptr, nullptr);
      if (fd < 0) return;
      bool connected = false;
      std::string in;
      while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
          char buf[512];
          ssize_t n = ::read(fd, buf, sizeof(buf));
          if (n <= 0) break;
          in.append(buf, static_cast<size_t>(n));
        }
        for (;;) {
          size_t pos = 1, len = 0;
          if (in.empty() || !VarInt(in, pos, len) || in.size() < pos + len) break;
          auto type = static_cast<unsigned char>(in[0]) >> 4;
          std::string out = Answer(type, in.substr(pos, len));
          connected = connected || type == 1;
          in.erase(0, pos + len);
          if (!out.empty() && ::write(fd, out.data(), out.size()) < 0) break;
        }
        std::string out;
        {
          std::lock_guard lock(mu_);
          if (connected) out.swap(pending_);
        }
        if (!out.empty()) {
          (void)!::write(fd, out.data(), out.size());
          break;
        }
      }
      ::close(fd);
    }
  }

  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
  std::mutex mu_;
  std::string pending_;  // guarded by mu_
};

TEST_F(MqttV5ClientTest, ServerDisconnectGivesItsReason) {
  StandInServer server;
  ASSERT_NE(server.Port(), 0);
  const std::string conf =
      "conntype=mqtt&clientid=zd&connstr=127.0.0.1:" + std::to_string(server.Port());
  ClientWatch client(conf);
  sputils::SpBaseSub s("p");
  Recorder rec;
  ASSERT_FALSE(s.ReloadConfString(conf, rec.Fn()));
  Recorder& events = client.Events();
  ASSERT_TRUE(events.WaitCount(Event(sputils::kEvtConnected))) << events.Dump();
  server.Disconnect(0x8e, "");
  ASSERT_TRUE(rec.WaitCount(EventWith(sputils::kEvtDisconnected, "reason code: 142")))
      << rec.Dump();
  ASSERT_TRUE(events.WaitCount(Event(sputils::kEvtConnected), 2)) << events.Dump();  // reconnected
  ASSERT_TRUE(rec.WaitCount(Event(sputils::kEvtConnected))) << rec.Dump();  // seen by the session
  server.Disconnect(0x98, "kicked by the operator");
  ASSERT_TRUE(rec.WaitCount(EventWith(sputils::kEvtDisconnected, "kicked by the operator")))
      << rec.Dump();
  s.Close();
}

TEST_F(BrokerTest, PasswordListenerAdmitsOnlyItsUser) {
  auto auth = testsupport::MqttAuth();
  ZUB_NEED_SERVICE(auth, "Mosquitto password listener");
  const std::string base = "conntype=mqtt&connstr=" + HostPort(auth->url) + "&topic=t";
  const std::string anonConf = base + "&clientid=" + clientid_ + "a";
  const std::string userConf =
      base + "&clientid=" + clientid_ + "u&user=" + auth->user + "&pass=" + auth->pass;
  ClientWatch anonClient(anonConf), userClient(userConf);
  sputils::SpBaseSub anon("a"), user("u");
  Recorder ra, ru;
  ASSERT_FALSE(anon.ReloadConfString(anonConf, ra.Fn()));
  ASSERT_FALSE(user.ReloadConfString(userConf, ru.Fn()));
  ASSERT_TRUE(userClient.Events().WaitCount(Event(sputils::kEvtConnected)))
      << userClient.Events().Dump();
  ASSERT_TRUE(ru.WaitCount(EventWith(sputils::kEvtSubDone, "t sub succ"))) << ru.Dump();
  EXPECT_EQ(anonClient.Events().Count(Event(sputils::kEvtConnected)), 0u)
      << anonClient.Events().Dump();
  EXPECT_EQ(anon.StatusText().find("连接成功"), std::string::npos);
  EXPECT_EQ(user.StatusText().find(auth->pass), std::string::npos);
  anon.Close();
  user.Close();
}

// A filter the broker would refuse (and answer by dropping the connection
// every session shares) is refused in its own session and never sent, and
// so is a publication on such a topic; the sessions beside it lose nothing.
TEST_F(BrokerTest, InvalidFilterIsRefusedInItsOwnSession) {
  ZUB_NEED_SERVICE(!url_.empty(), "Mosquitto");
  const std::string topic = testsupport::UniqueName("zt") + "/line";
  ClientWatch client(Conf(topic));
  sputils::SpBaseSub good("good"), bad("bad");
  Recorder rec;
  ASSERT_FALSE(good.ReloadConfString(Conf(topic + "/%23"), rec.Fn()));
  ASSERT_TRUE(rec.WaitCount(EventWith(sputils::kEvtSubDone, topic + "/# sub succ"))) << rec.Dump();
  // Filters as form text, and why each is refused: wildcards out of place
  // and code points MQTT 5 forbids in its strings.
  const std::pair<std::string, std::string> refused[] = {
      {"LINE_%23", "\"LINE_#\": \"#\" must be alone in the last level"},
      {"a%09b", "\"a\\tb\": holds U+0009"},
      {"a%01b", "\"a\\x01b\": holds U+0001"},
      {"a%7Fb", "\"a\\x7fb\": holds U+007F"},
      {"a%C2%85b", "\"a\\u0085b\": holds U+0085"},
      {"a%EF%BF%BFb", "\"a\\uffffb\": holds U+FFFF"},
  };
  for (const auto& [form, why] : refused) {
    rt::Error err = bad.ReloadConfString(Conf(form), rec.Fn());
    EXPECT_EQ(err.Message(), "invalid topic filter " + why) << form;
    EXPECT_NE(bad.StatusText().find("checkSub->AddSession:-1, err:invalid topic filter"),
              std::string::npos)
        << bad.StatusText();
  }
  // Straight at the client: neither routed nor sent; nor is a publication
  // on such a topic name.
  for (const std::string filter : {"a/#/b",
                                   "a\x01"
                                   "b"}) {
    client->Sub("direct", filter, rec.Fn());
    EXPECT_EQ(client->Router()->GetTopicSubCount(filter), 0) << filter;
  }
  EXPECT_EQ(client->TopicL(), 1);
  EXPECT_EQ(client->Pub(topic + "/a\tb", 0, {"x"}), -1);
  PubResult pub = client->PubMqtt(topic + "/\xef\xbf\xbe", 1, 0, "x");
  EXPECT_EQ(pub.err.Message(), "invalid topic name \"" + topic + "/\\ufffe\": holds U+FFFE");

  constexpr int kMessages = 50;
  for (int i = 0; i < kMessages; ++i) MosquittoPub(port_, topic + "/VRS_" + std::to_string(i), "m");
  ASSERT_TRUE(rec.WaitCount(
      [&](const std::string& t, const rt::Args& a) { return !sputils::IsEventTopic(t); },
      kMessages))
      << rec.Dump();
  EXPECT_EQ(client->ConnectN(), 1);
  EXPECT_EQ(client.Events().Count(Event(sputils::kEvtDisconnected)), 0u) << client.Events().Dump();
  EXPECT_FALSE(good.Close());
}

// A callback that raises a fault is recorded; the session and the others
// on the client still get what follows.
TEST_F(BrokerTest, FaultInCallbackDoesNotStopDelivery) {
  ZUB_NEED_SERVICE(!url_.empty(), "Mosquitto");
  const std::string topic = testsupport::UniqueName("zt");
  sputils::SpBaseSub bad("bad"), good("good");
  std::atomic<int> bad_msgs{0};
  Recorder rg;
  // The session with the event topics subscribes the data topic first, so
  // it sees the broker's confirmation.
  ASSERT_FALSE(good.ReloadConfString(Conf(topic), rg.Fn()));
  ASSERT_FALSE(bad.ReloadConfString(Conf(topic, "&evt=0"), [&](auto&, auto&, auto&) -> bool {
    if (bad_msgs++ == 0) throw std::runtime_error("callback fault");
    return true;
  }));
  ASSERT_TRUE(rg.WaitCount(EventWith(sputils::kEvtSubDone, topic + " sub succ"))) << rg.Dump();
  MosquittoPub(port_, topic, "1");
  MosquittoPub(port_, topic, "2");
  ASSERT_TRUE(rg.WaitCount(Message(topic, "2"))) << rg.Dump();
  EXPECT_EQ(rg.Count(Message(topic, "1")), 1u);
  // The sessions are called one after the other, in no promised order.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return bad_msgs.load() == 2; })) << bad_msgs.load();
  bad.Close();
  good.Close();
}

TEST_F(MqttV5ClientTest, BrokerDownAtStartThenRestarted) {
  testsupport::PrivateMosquitto broker;
  const std::string topic = "zt/restart";
  sputils::SpBaseSub s("p");
  Recorder rec;
  ASSERT_FALSE(s.ReloadConfString(
      "conntype=mqttv5client&connstr=" + broker.HostPort() + "&clientid=zr&topic=" + topic,
      rec.Fn()));
  EXPECT_NE(s.StatusText().find("]创建ConnectionManager, 等待与服务器建立连接"), std::string::npos)
      << s.StatusText();
  ASSERT_TRUE(broker.Start()) << broker.Log();
  ASSERT_TRUE(rec.WaitCount(EventWith(sputils::kEvtSubDone, topic + " sub succ"))) << rec.Dump();
  EXPECT_EQ(rec.Count(Event(sputils::kEvtStartFailed)), 0u);
  std::string port = std::to_string(broker.Port());
  MosquittoPub(port, topic, "before");
  ASSERT_TRUE(rec.WaitCount(Message(topic, "before"))) << rec.Dump();

  broker.Stop();
  ASSERT_TRUE(rec.WaitCount(Event(sputils::kEvtDisconnected))) << rec.Dump();
  ASSERT_TRUE(broker.Start()) << broker.Log();
  ASSERT_TRUE(rec.WaitCount(Event(sputils::kEvtConnected), 2)) << rec.Dump();
  // Subscribed again on the new connection: a confirmation after its event
  // (the connection resets the table before it publishes the event).
  ASSERT_TRUE(rec.WaitCount(EventWith(sputils::kEvtSubDone, topic + " sub succ"), 1,
                            rec.After(Event(sputils::kEvtConnected), 2)))
      << rec.Dump();
  MosquittoPub(port, topic, "after");
  EXPECT_TRUE(rec.WaitCount(Message(topic, "after"))) << rec.Dump();
  EXPECT_FALSE(s.Close());
}

// The broker cut off for a while (the shared one, behind a forwarder): once
// the client reports the connection up again, every message published from
// then on arrives; the log has one line for the loss and one for the return.
TEST_F(BrokerTest, BrokerCutAndRestored) {
  ZUB_NEED_SERVICE(!url_.empty(), "Mosquitto");
  testsupport::LogRecorder log;
  testsupport::TcpForwarder fwd("127.0.0.1", std::stoi(port_));
  ASSERT_NE(fwd.Port(), 0);
  const std::string topic = testsupport::UniqueName("zt") + "/cut";
  const std::string conf =
      "conntype=mqtt&connstr=" + fwd.HostPort() + "&clientid=" + clientid_ + "&topic=" + topic;
  ClientWatch client(conf);
  sputils::SpBaseSub s("cut");
  Recorder rec;
  ASSERT_FALSE(s.ReloadConfString(conf, rec.Fn()));
  ASSERT_TRUE(rec.WaitCount(EventWith(sputils::kEvtSubDone, topic + " sub succ"))) << rec.Dump();
  MosquittoPub(port_, topic, "before");
  ASSERT_TRUE(rec.WaitCount(Message(topic, "before"))) << rec.Dump();
  // The session sees the first connection's event only when it opened
  // before the connection was made.
  const size_t connected = rec.Count(Event(sputils::kEvtConnected));

  fwd.Cut();
  ASSERT_TRUE(client.Events().WaitCount(Event(sputils::kEvtDisconnected)))
      << client.Events().Dump();
  const std::string name = "mqtt " + fwd.HostPort() + ": ";
  ASSERT_TRUE(log.WaitFor(name + "connection lost: "));
  // The client keeps trying while the broker is away: still one warning.
  const int64_t attempts = client->ConnectAttemptsForTest();
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return client->ConnectAttemptsForTest() >= attempts + 2; }));
  ASSERT_TRUE(fwd.Restore());
  ASSERT_TRUE(client.Events().WaitCount(Event(sputils::kEvtConnected), 2))
      << client.Events().Dump();
  ASSERT_TRUE(rec.WaitCount(Event(sputils::kEvtConnected), connected + 1)) << rec.Dump();
  ASSERT_TRUE(rec.WaitCount(EventWith(sputils::kEvtSubDone, topic + " sub succ"), 1,
                            rec.After(Event(sputils::kEvtConnected), connected + 1)))
      << rec.Dump();
  constexpr int kAfter = 20;
  for (int i = 0; i < kAfter; ++i) MosquittoPub(port_, topic, "after" + std::to_string(i));
  for (int i = 0; i < kAfter; ++i) {
    EXPECT_TRUE(rec.WaitCount(Message(topic, "after" + std::to_string(i)))) << rec.Dump();
  }
  ASSERT_TRUE(log.WaitFor(name + "connection back after "));
  EXPECT_EQ(log.Count(name + "connection lost: "), 1);
  EXPECT_EQ(log.Count(name + "connection back after "), 1);
  EXPECT_FALSE(s.Close());
}

// A clock the test moves by hand; its state outlives the test for the
// client's delivery thread, which may read it once more while it ends.
class ManualClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  std::function<TimePoint()> Fn() const {
    return [now = now_] { return TimePoint(std::chrono::nanoseconds(now->load())); };
  }
  TimePoint Now() const { return TimePoint(std::chrono::nanoseconds(now_->load())); }
  void Set(TimePoint t) { now_->store(t.time_since_epoch().count()); }

 private:
  const std::shared_ptr<std::atomic<int64_t>> now_ =
      std::make_shared<std::atomic<int64_t>>(1'000'000'000);
};

// The production delays, read on a clock the test moves, so none is waited
// out: with the broker away at start, then again after it was back, the
// next attempt is due 1 s after the failure or loss and then 2 s after each
// refused attempt; the time between attempts never grows past 2 s.
TEST_F(BrokerTest, ReconnectDelaysAreOneSecondThenTwo) {
  ZUB_NEED_SERVICE(!url_.empty(), "Mosquitto");
  constexpr auto kNone = std::chrono::steady_clock::time_point::max();
  testsupport::TcpForwarder fwd("127.0.0.1", std::stoi(port_));
  ASSERT_NE(fwd.Port(), 0);
  fwd.Cut();
  ManualClock clock;
  MqttV5Client::Options opts;
  opts.clock = clock.Fn();
  auto client = MqttV5Client::New("connstr=" + fwd.HostPort() + "&clientid=" + clientid_, opts);
  Recorder events;
  client->Router()->SubN("watch", "evt/#", events.Fn());
  // The next attempt is due `delay` after the time the clock shows.
  auto due_in = [&](std::chrono::milliseconds delay) {
    return testsupport::WaitUntil(
        [&] { return client->NextAttemptForTest() == clock.Now() + delay; });
  };
  // Moves the clock to the attempt due, which is made and refused.
  auto refused_attempt = [&] {
    const int64_t before = client->ConnectAttemptsForTest();
    clock.Set(client->NextAttemptForTest());
    client->WakeForTest();
    return testsupport::WaitUntil([&] {
      return client->ConnectAttemptsForTest() == before + 1 &&
             client->NextAttemptForTest() != kNone;
    });
  };
  ASSERT_FALSE(client->CheckStart());
  ASSERT_TRUE(due_in(1s)) << client->NextAttemptForTest().time_since_epoch().count();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(refused_attempt()) << i;
    EXPECT_TRUE(due_in(2s)) << i;
  }

  ASSERT_TRUE(fwd.Restore());
  clock.Set(client->NextAttemptForTest());
  client->WakeForTest();
  ASSERT_TRUE(events.WaitCount(Event(sputils::kEvtConnected))) << events.Dump();
  EXPECT_EQ(client->NextAttemptForTest(), kNone);

  fwd.Cut();
  ASSERT_TRUE(events.WaitCount(Event(sputils::kEvtDisconnected))) << events.Dump();
  EXPECT_TRUE(due_in(1s));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(refused_attempt()) << i;
    EXPECT_TRUE(due_in(2s)) << i;
  }
  EXPECT_EQ(client->ConnectN(), 1);
  client->Router()->UnsubN("watch", "evt/#");
  EXPECT_FALSE(client->Close());
  EXPECT_TRUE(client->WaitDoneFor(kWait));
}

// Figures for the operator (not asserted; run with
// --gtest_also_run_disabled_tests): messages lost around a 20 s outage of
// the broker at 200 messages a second, and the time from the broker's
// return to the client's connection-up event and to its subscription.
TEST_F(BrokerTest, DISABLED_OutageFigures) {
  ZUB_NEED_SERVICE(!url_.empty(), "Mosquitto");
  using Clock = std::chrono::steady_clock;
  testsupport::TcpForwarder fwd("127.0.0.1", std::stoi(port_));
  const std::string topic = testsupport::UniqueName("zt") + "/fig";
  const std::string conf =
      "conntype=mqtt&connstr=" + fwd.HostPort() + "&clientid=" + clientid_ + "&topic=" + topic;
  ClientWatch client(conf);
  sputils::SpBaseSub s("fig");
  std::atomic<int64_t> received{0};
  std::atomic<bool> ended{false};
  std::atomic<int64_t> up_ns{0}, sub_ns{0};
  const rt::Args end_msg{0, rt::Any::FromBytes("end"), topic};
  ASSERT_FALSE(
      s.ReloadConfString(conf, [&](const std::string&, const std::string& t, const rt::Args& a) {
        if (a == end_msg) {
          ended = true;
        } else if (t == topic) {
          ++received;
        } else if (a[0] == rt::Any(sputils::kEvtConnected)) {
          up_ns = Clock::now().time_since_epoch().count();
        } else if (a[0] == rt::Any(sputils::kEvtSubDone)) {
          sub_ns = Clock::now().time_since_epoch().count();
        }
        return true;
      }));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sub_ns.load() != 0; }));
  mqtt::async_client pub(url_, testsupport::UniqueName("zp"), mqtt::create_options(MQTTVERSION_5),
                         nullptr);
  pub.connect(mqtt::connect_options_builder().mqtt_version(MQTTVERSION_5).finalize())->wait();
  std::atomic<bool> stop{false};
  std::atomic<int64_t> sent{0};
  std::thread publisher([&] {
    auto next = Clock::now();
    while (!stop) {
      pub.publish(topic, "x", 1, 1, false)->wait();
      ++sent;
      next += std::chrono::microseconds(5000);
      std::this_thread::sleep_until(next);
    }
  });
  // The publisher's pace (200 a second) times the phases: 5 s before the
  // cut, 20 s of outage, 5 s after the subscription is back.
  auto sent_past = [&](int64_t n) {
    return testsupport::WaitUntil([&] { return sent.load() >= n; }, 2min);
  };
  ASSERT_TRUE(sent_past(1000));
  fwd.Cut();
  ASSERT_TRUE(sent_past(sent.load() + 4000));
  const int64_t restored = Clock::now().time_since_epoch().count();
  up_ns = 0;
  sub_ns = 0;
  ASSERT_TRUE(fwd.Restore());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sub_ns.load() != 0; }));
  ASSERT_TRUE(sent_past(sent.load() + 1000));
  stop = true;
  publisher.join();
  // The broker keeps the topic's order: once "end" is in, every message
  // published before it that is coming has come.
  pub.publish(topic, "end", 3, 1, false)->wait();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ended.load(); }));
  std::printf(
      "broker outage 20 s at 200 msg/s: sent %lld, received %lld, lost %lld; "
      "connection up %.3f s and subscribed %.3f s after the broker's return\n",
      static_cast<long long>(sent.load()), static_cast<long long>(received.load()),
      static_cast<long long>(sent.load() - received.load()), (up_ns - restored) / 1e9,
      (sub_ns - restored) / 1e9);
  pub.disconnect()->wait();
  EXPECT_FALSE(s.Close());
}

// A refusal in the SUBACK is a failure naming the code, not a confirmation;
// the topic stays pending and is tried again.
TEST_F(MqttV5ClientTest, RefusedSubscriptionIsReported) {
  StandInServer server;
  ASSERT_NE(server.Port(), 0);
  sputils::SpBaseSub denied("no");
  Recorder rec;
  ASSERT_FALSE(denied.ReloadConfString(
      "conntype=mqtt&clientid=za&topic=no/x&connstr=127.0.0.1:" + std::to_string(server.Port()),
      rec.Fn()));
  auto refused = [](const std::string& topic, const rt::Args& a) {
    return topic == "evt/notify" && a.size() == 2 && a[0] == rt::Any(7) &&
           a[1].AsError().Message().rfind("SUBSCRIBE no/x refused, reason code: 0x87", 0) == 0;
  };
  ASSERT_TRUE(rec.WaitCount(refused)) << rec.Dump();
  EXPECT_EQ(rec.Count(Event(sputils::kEvtSubDone)), 0u);
  ClientRef client("connstr=127.0.0.1:" + std::to_string(server.Port()) + "&clientid=za");
  EXPECT_EQ(client->TopicL(), 1);
  denied.Close();
}

}  // namespace
}  // namespace mqttv5
