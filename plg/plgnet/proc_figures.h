// ProcFigures: the process's memory figures shown by the control plug-in's
// status pages ("meminfo"), read at most once per interval and shared by
// every request in it, so that a busy status route neither reads /proc nor
// walks the allocator's arenas (mallinfo2 locks each of them) per request.
//
//   std::shared_ptr<const std::string> text = plgnet::SharedProcFigures().MemInfo();
//
// The figures: the resident size (/proc/self/statm), the objects the server
// counts alive (plug-ins and value-tree handles), the bytes the allocator
// has handed out (mallinfo2), and heap objects. The C library's allocator
// counts bytes, not objects, and nothing cheap counts every allocation, so
// heap objects stay 0.
//
// Thread safety: MemInfo may be called from any thread; one caller reads a
// new sample while the others wait for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace plgnet {

struct MemFigures {
  uint64_t sys = 0;           // resident size of the process
  uint64_t live_objects = 0;  // plug-ins and value-tree handles alive
  uint64_t heap_alloc = 0;    // bytes the allocator has handed out and not taken back
  uint64_t heap_objects = 0;  // no source (see above)
};

// Reads the figures now.
MemFigures ReadMemFigures();

// "内存占用:%s, 存活对象:%d, HeapAlloc:%s, HeapObjects:%d\r\n".
std::string MemInfoText(const MemFigures& m);

class ProcFigures {
 public:
  using Clock = std::chrono::steady_clock;

  // `read` and `now` are seams for tests; production uses the defaults.
  explicit ProcFigures(Clock::duration interval = std::chrono::seconds(1),
                       std::function<MemFigures()> read = ReadMemFigures,
                       std::function<Clock::time_point()> now = Clock::now);

  // The "meminfo" text of the latest sample, read anew when that sample is
  // `interval` old or older. Never null.
  std::shared_ptr<const std::string> MemInfo();

 private:
  const Clock::duration interval_;
  const std::function<MemFigures()> read_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::shared_ptr<const std::string> text_;  // guarded by mu_; null before the first
  Clock::time_point taken_;                  // guarded by mu_
};

// The process-wide instance the status pages use (never destroyed).
ProcFigures& SharedProcFigures();

}  // namespace plgnet
