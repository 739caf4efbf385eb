// Headless Chromium for tests that check pages in a real browser.
//
//   const std::string chromium = testsupport::FindChromium();
//   ZUB_NEED_PACKAGE(!chromium.empty(), "chromium");
//   std::string dom = testsupport::DumpDom(chromium, "http://127.0.0.1:8610/page");
//
// Each run gets a fresh profile and a home directory of its own (a download
// lands there), both removed afterwards; no background networking, no
// component updates, no QUIC; the sandbox is switched off only when the
// tests run as root (Chromium refuses to start sandboxed then).
//
// Thread safety: the functions may be called from any thread; each run is a
// browser process of its own.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace testsupport {

// The path of "chromium" (or "chromium-browser") on PATH; "" when missing.
inline std::string FindChromium() {
  namespace fs = std::filesystem;
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (const char* name : {"chromium", "chromium-browser"}) {
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
      start = end + 1;
    }
  }
  return "";
}

// The document of `url` after its scripts ran, as headless Chromium dumps
// it; "" when the browser could not be started. With `virtual_time_ms` the
// browser runs the page's timers for that much virtual time, and waits for
// every fetch and navigation the page starts (frames included) before it
// dumps. The browser is ended once the output ends with "</html>" (a page
// that started a download keeps it open otherwise), so a page must not hold
// that text elsewhere (write "<\/html>" in scripts); `limit` only ends a
// browser that hangs.
inline std::string DumpDom(const std::string& chromium, const std::string& url,
                           int virtual_time_ms = 0,
                           std::chrono::seconds limit = std::chrono::seconds(180)) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/zub_chromium_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return "";
  const std::string dir = tmpl;
  std::error_code ec;
  fs::create_directories(dir + "/home", ec);

  std::vector<std::string> args = {chromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + dir + "/profile"};
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  if (virtual_time_ms > 0) {
    args.push_back("--virtual-time-budget=" + std::to_string(virtual_time_ms));
  }
  args.push_back("--dump-dom");
  args.push_back(url);
  std::vector<std::string> env = {"HOME=" + dir + "/home"};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
  }
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    fs::remove_all(dir, ec);
    return "";
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A group of its own, so that its helper processes end with it; and
    // it ends with the test, should the test end before it.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(out[1], STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string dom;
  if (pid > 0) {
    ::setpgid(pid, pid);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto complete = [&dom] {
      size_t end = dom.find_last_not_of(" \r\n");
      return end != std::string::npos &&
             std::string_view(dom).substr(0, end + 1).ends_with("</html>");
    };
    while (!complete()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{out[0], POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      dom.append(buf, static_cast<size_t>(n));
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::close(out[0]);
  fs::remove_all(dir, ec);
  return dom;
}

}  // namespace testsupport
