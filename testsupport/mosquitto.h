// A private Mosquitto broker for tests that stop and restart their broker,
// which the shared one of scripts/services.sh must not be: it runs on a free
// loopback port with its configuration in a temporary directory, and is
// stopped when the object goes.
//
//   testsupport::PrivateMosquitto broker;
//   ASSERT_TRUE(broker.Start()) << broker.Log();
//   ... connect to broker.Url() ...;  broker.Stop();  broker.Start();  // same port
//
// Thread safety: none; one test thread drives it.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

// A loopback TCP port nobody listens on at the time of the call.
inline int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Whether something accepts TCP connections on the loopback port.
inline bool LoopbackPortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

class PrivateMosquitto {
 public:
  PrivateMosquitto() : port_(FreeLoopbackPort()) {
    char tmpl[] = "/tmp/zub-mosquitto-XXXXXX";
    if (::mkdtemp(tmpl)) dir_ = tmpl;
  }
  ~PrivateMosquitto() {
    Stop();
    if (!dir_.empty()) {
      std::remove((dir_ + "/mosquitto.conf").c_str());
      std::remove((dir_ + "/mosquitto.log").c_str());
      ::rmdir(dir_.c_str());
    }
  }
  PrivateMosquitto(const PrivateMosquitto&) = delete;
  PrivateMosquitto& operator=(const PrivateMosquitto&) = delete;

  int Port() const { return port_; }
  std::string Url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  // "127.0.0.1:<port>", without a scheme.
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  bool Running() const { return pid_ > 0; }

  // Starts the broker (anonymous MQTT 5 listener on Port()) and waits, at
  // most 10 s, until it accepts connections.
  bool Start() {
    if (pid_ > 0) return true;
    if (dir_.empty() || port_ == 0) return false;
    {
      std::ofstream conf(dir_ + "/mosquitto.conf");
      // Started as root the broker would switch to its own user, which
      // cannot read this directory.
      const passwd* pw = ::getpwuid(::getuid());
      // No queue bound: by default the broker drops QoS 1 messages for a
      // subscriber more than 1000 behind, which a loaded machine reaches.
      conf << "listener " << port_ << " 127.0.0.1\n"
           << "allow_anonymous true\npersistence false\nmax_queued_messages 0\n"
           << "user " << (pw ? pw->pw_name : "root") << "\n";
    }
    std::string conf = dir_ + "/mosquitto.conf";
    std::string log = dir_ + "/mosquitto.log";
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      // The broker goes with its process, also when that one is killed or
      // never stops it (a benchmark's broker lives until the process ends).
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execl("/usr/sbin/mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    pid_ = pid;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!LoopbackPortOpen(port_)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
        Stop();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Stops the broker and waits for it to exit.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // The broker's log so far.
  std::string Log() const {
    std::ifstream in(dir_ + "/mosquitto.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  int port_ = 0;
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
