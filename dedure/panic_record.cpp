/*
 * Stops exceptions at the edge of a task and turns them into record files. DeferCatchPanicArgs
 * catches, HandleCurrentPanic picks up the fault in flight and calls the installed handler, and
 * PanicRecordFile, once EnablePanicRecordFile has installed it, writes the record or falls back to
 * standard error when the file cannot be opened. Handler and file name prefix are shared under one
 * mutex; the sequence counter is atomic on its own.
 */
#include "dedure/panic_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>

#include "dedure/paths.h"
#include "rt/fmt.h"
#include "rt/proc.h"
#include "rt/time.h"

namespace dedure {

namespace {

struct PanicState {
  std::mutex mu;
  PanicHandlerFunc handler;  // guarded by mu
  std::string prefix;        // guarded by mu
  std::atomic<uint32_t> counter{0};
};

// Never freed, so faults caught during static destruction still find their handler.
PanicState& State() {
  static PanicState* s = new PanicState();
  return *s;
}

// The text of the first context argument: a text as it is, a function of no
// arguments called for its text; anything else gives no context.
std::string ContextText(const rt::Args& context) {
  if (context.empty()) return {};
  const rt::Any& first = context.front();
  if (first.IsText()) return first.AsText();
  if (auto f = first.As<rt::Func<std::string()>>()) return (*f)();
  if (auto f = first.As<rt::Func<rt::Any()>>()) {
    rt::Any v = (*f)();
    if (v.IsText()) return v.AsText();
  }
  return {};
}

// Writes all of `text`, ignoring errors.
void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

bool DeferCatchPanicArgs(const std::function<void()>& fn, const rt::Args& context) {
  try {
    fn();
    return true;
  } catch (...) {
    HandleCurrentPanic(context);
    return false;
  }
}

void HandleCurrentPanic(const rt::Args& context) {
  rt::FaultInfo fault = rt::CurrentFault();
  PanicHandlerFunc handler;
  {
    PanicState& s = State();
    std::lock_guard lock(s.mu);
    // Copied so the call happens without the lock: PanicRecordFile takes the same mutex through
    // PanicRecordPrefix, and holding it here would deadlock.
    handler = s.handler;
  }
  if (!handler) return;
  try {
    handler(fault, context);
  } catch (...) {
    // A handler that raises would take the thread down with it; it must not.
  }
}

void EnablePanicRecordFile(const std::string& dir) {
  std::string program;
  auto args = rt::ProcessArgs();
  if (!args.empty()) program = ExtractFileNameWithOutPathAndExt(args.front());
  std::string d = dir;
  if (!d.empty()) {
    if (d.back() != '/' && d.back() != '\\') d += '/';
    // The result is not checked: if the directory is missing, opening the record fails later and
    // the text goes to standard error.
    ForceCreatePath(d);
  }
  PanicState& s = State();
  std::lock_guard lock(s.mu);
  s.handler = PanicRecordFile;
  s.prefix = rt::Sprintf("%s%s-%d-dump", d, program, static_cast<int>(::getpid()));
}

std::string PanicRecordPrefix() {
  PanicState& s = State();
  std::lock_guard lock(s.mu);
  return s.prefix;
}

void PanicRecordFile(const rt::FaultInfo& fault, const rt::Args& context) {
  PanicState& s = State();
  rt::Time now = rt::Time::Now();
  // fetch_add answers the old value, so the first record is number 1. Installing the handler again
  // does not reset the counter.
  uint32_t seq = s.counter.fetch_add(1) + 1;
  std::string name = rt::Sprintf("%s-%s-%d.log", PanicRecordPrefix(), now.Format("20060102"), seq);
  // Done before open, because a context function runs the caller's code, which could change the
  // errno that the failure branch reads.
  std::string ctx = ContextText(context);
  std::string when = now.Format("2006-01-02 15:04:05.999");

  // A record of the same name left by an earlier process with this pid is extended, not
  // overwritten.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
  if (fd >= 0) {
    std::cout << "存储异常到文件: " << ' ' << name << std::endl;
    std::string text;
    if (!ctx.empty()) text += ctx + "\r\n";
    text += rt::Sprintf("[%s]:%v\r\n", when, fault.value);
    text += std::string(45, '-') + "\r\n";
    text += fault.stack;
    WriteAll(fd, text);
    ::close(fd);
    return;
  }
  std::string why = std::strerror(errno);
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  std::string text = "存储异常文件失败: open " + name + ": " + why + "\n";
  text += "捕捉到的异常: " + rt::ToString(fault.value) + "\n";
  if (!ctx.empty()) text += ctx + "\r\n";
  text += rt::Sprintf("[%s]异常堆栈信息:%s\r\n", when, fault.stack);
  std::cerr << text << std::flush;
}

uint64_t GetCurrentGoRoutineID() { return rt::ThreadNumber(); }

}  // namespace dedure
