/*
 * Turns a caught exception into a numbered dump file plus an echo on standard output, and starts
 * threads that run under that protection. The public dump functions wrap WriteDump or
 * WriteDumpWithDebugString, which take a name from NextDumpName, try to open it and print the
 * fault instead when the open fails. One process-wide PanicState holds the switch, the dump
 * counter and the fatal-record slots.
 */
#include "goutils/utils/panic_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "dedure/paths.h"
#include "dedure/timeconv.h"
#include "goutils/utils/detail/sys_io.h"
#include "rt/fmt.h"
#include "rt/proc.h"
#include "rt/time.h"

namespace utils {

namespace {

struct PanicState {
  std::atomic<bool> catching{true};
  std::atomic<uint32_t> counter{0};  // dumps written so far; the first is numbered 1

  // Fatal-record slots: nothing in the system fills them.
  std::mutex fatal_mu;
  std::FILE* fatal_file = nullptr;    // guarded by fatal_mu
  std::FILE* saved_stderr = nullptr;  // guarded by fatal_mu
};

PanicState& State() {
  // Allocated once and not destroyed, so a thread that faults while statics are being torn down at
  // exit still finds it valid.
  static PanicState* s = new PanicState();
  return *s;
}

constexpr int kStdout = 1;
constexpr int kStderr = 2;

void Line(int fd, std::string text) {
  text += '\n';
  detail::WriteWhole(fd, text);
}

// The dump file's name for this fault; makes the log directory first.
std::string NextDumpName() {
  std::string program;
  auto args = rt::ProcessArgs();
  if (!args.empty()) program = dedure::ExtractFileNameWithOutPathAndExt(args.front());
  rt::Time now = rt::Time::Now();
  // fetch_add returns the old value, so 0 gives number 1. The number is used up even if the open
  // fails later.
  uint32_t seq = State().counter.fetch_add(1) + 1;
  std::string dir = PanicLogDir();
  dedure::ForceCreatePath(dir);  // every time, failure ignored
  // With "/opt/srv/server.bin" as first argument, pid 4321 and seq 2 this gives
  // "log/server-4321-2-<yyyymmdd>-dump.log".
  return rt::Sprintf("%s%s-%d-%d-%s-dump.log", dir, program, static_cast<int>(::getpid()), seq,
                     now.Format("20060102"));
}

struct OpenResult {
  int fd = -1;
  std::string error;  // "open <name>: <reason>" when fd < 0
};

OpenResult OpenDump(const std::string& name) {
  // O_APPEND keeps what a file of the same name already holds, which can happen when a pid comes
  // round again on one day. Mode 0660 gives other users no access.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
  if (fd < 0) return {-1, detail::PathError("open", name, errno).Message()};
  return {fd, {}};
}

void WriteDump(const rt::FaultInfo& fault) {
  std::string name = NextDumpName();
  std::string value = rt::ToString(fault.value);
  OpenResult f = OpenDump(name);
  if (f.fd < 0) {
    // With no file to hold it, the whole fault goes to the stream, stack included.
    Line(kStderr, "存储异常文件失败: " + f.error);
    Line(kStderr, "捕捉到的异常: " + value);
    Line(kStderr, "异常堆栈信息: " + fault.stack);
    return;
  }
  Line(kStdout, "存储异常到文件:  " + name);
  std::string text = rt::Sprintf("[%s]:%v\r\n", dedure::NowString(), fault.value);
  text += "========\r\n";
  text += fault.stack;
  detail::WriteWhole(f.fd, text);
  Line(kStdout, "has error");
  Line(kStdout, value);
  Line(kStdout, "debug stack output:");
  Line(kStdout, fault.stack);
  ::close(f.fd);
}

// Differs from WriteDump in four ways: no time before the value, the caller's data after the
// stack, no stack in the echo after a successful open, and open failures reported on standard
// output.
void WriteDumpWithDebugString(const rt::FaultInfo& fault, const std::string& data) {
  std::string name = NextDumpName();
  std::string value = rt::ToString(fault.value);
  OpenResult f = OpenDump(name);
  if (f.fd < 0) {
    Line(kStdout, "存储异常文件失败: " + f.error);
    Line(kStdout, "捕捉到的异常: " + value);
    Line(kStdout, "异常堆栈信息: " + fault.stack);
    Line(kStdout, "数据: " + data);
    return;
  }
  Line(kStdout, "存储异常到文件:  " + name);
  std::string text = value + "\r\n";
  text += "========\r\n";
  text += fault.stack;
  text += "\r\n数据:" + data;
  detail::WriteWhole(f.fd, text);
  Line(kStdout, "has error");
  Line(kStdout, value);
  Line(kStdout, "debug stack output:");
  ::close(f.fd);
}

}  // namespace

void SetPanicCatching(bool on) { State().catching.store(on); }
bool PanicCatching() { return State().catching.load(); }

std::string PanicLogDir() { return std::string("log") + dedure::kPathSeparator; }

// An exception leaving a noexcept function would end the process, so a failure while dumping is
// swallowed and the dump may be missing or partial.
void WritePanicDump(const rt::FaultInfo& fault) noexcept {
  try {
    WriteDump(fault);
  } catch (...) {
    // Out of memory while dumping: nothing more can be reported.
  }
}

void WritePanicDumpWithDebugString(const rt::FaultInfo& fault, const std::string& text) noexcept {
  try {
    WriteDumpWithDebugString(fault, text);
  } catch (...) {
  }
}

void DumpCurrentPanic() noexcept {
  try {
    // Fetched inside the try, so a failure to describe the exception is swallowed as well.
    WriteDump(rt::CurrentFault());
  } catch (...) {
  }
}

void DumpCurrentPanicWithDebugString(const std::string& text) noexcept {
  try {
    WriteDumpWithDebugString(rt::CurrentFault(), text);
  } catch (...) {
  }
}

std::thread GoFunc2(std::function<void()> fn) {
  // The switch is read once, at the start; changing it later does not affect a thread already
  // running.
  if (PanicCatching()) {
    return std::thread([fn = std::move(fn)] { PanicHandler(fn); });
  }
  return std::thread(std::move(fn));
}

namespace {

void SetBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  // Clears only O_NONBLOCK and keeps the other flags; a descriptor whose flags cannot be read is
  // left alone.
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace

rt::Error RedirectStderr(std::FILE* file, const std::string& /*tag*/) {
  int fd = file != nullptr ? ::fileno(file) : -1;
  if (fd >= 0) SetBlocking(fd);
  SetBlocking(kStderr);
  // On failure, as with descriptor -1, standard error still points where it did before.
  if (::dup2(fd, kStderr) < 0) return detail::SysError(errno);
  return {};
}

void DeferFatalRec() {
  PanicState& s = State();
  std::lock_guard lock(s.fatal_mu);
  if (s.fatal_file == nullptr) return;
  std::fclose(s.fatal_file);
  // The empty slot makes a second call return at once instead of closing the file twice.
  s.fatal_file = nullptr;
  rt::Error err = RedirectStderr(s.saved_stderr, "DeferFatalRec");
  if (err) {
    Line(kStderr, rt::Sprintf("[%s]DeferFatalRec>>RedirectStderr err:%s", dedure::NowString(),
                              err.Message()));
  }
}

}  // namespace utils
