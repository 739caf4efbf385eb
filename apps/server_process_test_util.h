// Runs the real server binary for tests: in a directory of the test's own,
// with its standard output and standard error written to files there, and
// killed when the handle goes away unless it has ended.
//
//   ServerProcess srv(dir, {"-worktype=7"});
//   ASSERT_TRUE(srv.WaitFor([&] { return srv.Out().find("DefaultWorkers正常触发") != npos; }));
//
// A wait ends as soon as its condition holds; the time limit only bounds a
// server that never gets there (a failure), so it is generous.
//
// Thread safety: one test thread per handle.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace apps::testutil {

// The upper bound of one wait; start-up itself pauses 5 s before the plug-ins.
inline constexpr std::chrono::seconds kWaitLimit{90};

// A fresh empty directory under the system's temporary directory.
inline std::filesystem::path MakeTempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "corsserver-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return templ;
}

inline std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ServerProcess {
 public:
  ServerProcess(const std::filesystem::path& dir, const std::vector<std::string>& args)
      : dir_(dir) {
    std::vector<std::string> argv_s{CORSSERVER_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = (dir / "stdout.txt").string();
    const std::string err = (dir / "stderr.txt").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + argv_s[0]);
  }
  ~ServerProcess() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::string Out() const { return ReadText(dir_ / "stdout.txt"); }
  std::string Err() const { return ReadText(dir_ / "stderr.txt"); }
  // Standard output and standard error together.
  std::string All() const { return Out() + Err(); }

  // Whether the process is still running.
  bool Alive() {
    if (!exited_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }

  // Sends the signal to the process.
  void Signal(int sig) { ::kill(pid_, sig); }
  // Waits until the process has ended; false when the limit passed first.
  bool WaitExit() {
    return WaitFor([&] { return !Alive(); });
  }
  // The exit status of an ended process; -1 while it runs or when a signal
  // ended it.
  int ExitCode() {
    if (Alive() || !WIFEXITED(status_)) return -1;
    return WEXITSTATUS(status_);
  }

  // Waits until `cond` holds; false when the process ended or the limit
  // passed without it.
  bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit = kWaitLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (cond()) return true;
      if (!Alive()) return cond();
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Waits until every text appears in standard output or standard error.
  bool WaitForAll(const std::vector<std::string>& texts) {
    return WaitFor([&] {
      const std::string all = All();
      for (const auto& t : texts) {
        if (all.find(t) == std::string::npos) return false;
      }
      return true;
    });
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = 0;
  int status_ = 0;
  bool exited_ = false;
};

}  // namespace apps::testutil
