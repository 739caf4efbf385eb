/*
 * Samples the process's memory use and renders it as one cached line of text. ProcFigures keeps
 * the text with the time it was taken; a caller that finds it missing or too old reads and formats
 * a new sample under the lock.
 */
#include "plg/plgnet/proc_figures.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include "MyProj/wrapper/super_value.h"
#include "goutils/utils/filefn.h"
#include "plg/plgbase/plug_registry.h"
#include "rt/fmt.h"

namespace plgnet {

namespace {

uint64_t ResidentBytes() {
  // The first two fields of statm are total and resident size, both counted in pages, so 2560
  // resident pages of 4096 bytes give 10485760. A failure at any step gives 0.
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  const int got = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (got != 2 || page <= 0) return 0;
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(page);
}

uint64_t NonNegative(int32_t n) { return n > 0 ? static_cast<uint64_t>(n) : 0; }

}  // namespace

MemFigures ReadMemFigures() {
  MemFigures m;
  m.sys = ResidentBytes();
  m.live_objects = NonNegative(plgbase::PlugAliveCount()) + NonNegative(wrapper::SVAliveCount());
  const struct mallinfo2 mi = ::mallinfo2();
  // uordblks covers only the arenas; blocks served by mmap are counted apart in hblkhd.
  m.heap_alloc = mi.uordblks + mi.hblkhd;
  return m;
}

std::string MemInfoText(const MemFigures& m) {
  return rt::Sprintf("内存占用:%s, 存活对象:%d, HeapAlloc:%s, HeapObjects:%d\r\n",
                     utils::HumanFilesizeU(m.sys), m.live_objects,
                     utils::HumanFilesizeU(m.heap_alloc), m.heap_objects);
}

ProcFigures::ProcFigures(Clock::duration interval, std::function<MemFigures()> read,
                         std::function<Clock::time_point()> now)
    : interval_(interval), read_(std::move(read)), now_(std::move(now)) {}

std::shared_ptr<const std::string> ProcFigures::MemInfo() {
  std::lock_guard<std::mutex> lock(mu_);
  const Clock::time_point now = now_();
  if (text_ == nullptr || now - taken_ >= interval_) {
    text_ = std::make_shared<const std::string>(MemInfoText(read_()));
    taken_ = now;
  }
  // A new sample replaces the string and never alters it, so callers may keep reading an older one
  // unlocked.
  return text_;
}

ProcFigures& SharedProcFigures() {
  static auto* figures = new ProcFigures();
  return *figures;
}

}  // namespace plgnet
