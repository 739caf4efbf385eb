// A redis-server of one test's own, for tests that disturb the server
// (CLIENT KILL, CLIENT PAUSE, restarts, server-wide counts) and so must not
// use the shared one.
//
//   auto srv = testsupport::RedisServer::Start();
//   ZUB_NEED_SERVICE(srv, "redis-server");
//   ... srv->Addr() ...;  srv->Stop();  srv->Restart();
//
// It listens on a free loopback port with its files in a new temporary
// directory; the destructor stops it and removes the directory, and it ends
// with the test process in any case. Start waits (bounded) until the server
// answers PING.
//
// Thread safety: one thread drives a RedisServer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class RedisServer {
 public:
  // A started server, or null when redis-server cannot be run here. `extra`
  // is appended to the command line ("--requirepass", "pw", ...).
  static std::unique_ptr<RedisServer> Start(std::vector<std::string> extra = {}) {
    char tmpl[] = "/tmp/zub-redis-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return nullptr;
    std::unique_ptr<RedisServer> s(new RedisServer(tmpl, std::move(extra)));
    for (int attempt = 0; attempt < 5; ++attempt) {
      s->port_ = FreePort();
      if (s->port_ > 0 && s->Run()) return s;
    }
    return nullptr;
  }

  ~RedisServer() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Stops the server and waits for it to exit.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // Starts it again on the same port; false when it does not come up.
  bool Restart() {
    Stop();
    return Run();
  }

 private:
  RedisServer(std::string dir, std::vector<std::string> extra)
      : dir_(std::move(dir)), extra_(std::move(extra)) {}

  static int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
  }

  bool Run() {
    std::vector<std::string> args{
        "redis-server", "--bind",    "127.0.0.1",        "--port", std::to_string(port_),
        "--save",       "",          "--appendonly",     "no",     "--dir",
        dir_,           "--logfile", dir_ + "/redis.log"};
    args.insert(args.end(), extra_.begin(), extra_.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // The server goes with the test process, also when that one is killed.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::execvp("redis-server", argv.data());
      ::_exit(127);
    }
    if (pid_ < 0) return false;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // exited: port taken, bad option
        pid_ = -1;
        return false;
      }
      if (Pong()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Stop();
    return false;
  }

  bool Pong() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, "PING\r\n", 6, MSG_NOSIGNAL) == 6) {
      char buf[16] = {};
      // A server that wants a password answers NOAUTH: it is up all the same.
      ok = ::recv(fd, buf, sizeof buf - 1, 0) > 0 &&
           (std::string(buf).rfind("+PONG", 0) == 0 || std::string(buf).rfind("-NOAUTH", 0) == 0);
    }
    ::close(fd);
    return ok;
  }

  const std::string dir_;
  const std::vector<std::string> extra_;
  int port_ = -1;
  pid_t pid_ = -1;
};

}  // namespace testsupport
