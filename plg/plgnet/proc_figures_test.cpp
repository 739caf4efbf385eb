#include "plg/plgnet/proc_figures.h"

#include <gtest/gtest.h>

#include <regex>

#include "MyProj/wrapper/super_value.h"

namespace plgnet {
namespace {

// Within the interval every caller gets the one sample; the first call after
// it reads anew.
TEST(ProcFigures, SampledAtMostOncePerIntervalAndShared) {
  using namespace std::chrono_literals;
  ProcFigures::Clock::time_point now{};
  int reads = 0;
  ProcFigures figures(
      1s,
      [&] {
        ++reads;
        return MemFigures{.sys = 1024, .live_objects = static_cast<uint64_t>(reads)};
      },
      [&] { return now; });
  auto first = figures.MemInfo();
  now += 999ms;
  auto second = figures.MemInfo();
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(first, second) << "the same text is shared, not copied";
  now += 1ms;
  auto third = figures.MemInfo();
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(*third, "内存占用:1024 B, 存活对象:2, HeapAlloc:0 B, HeapObjects:0\r\n");
}

// The live objects are the plug-ins and value-tree handles the server counts;
// the sizes are the process's own (the allocator's figure is 0 under the
// sanitizers, whose allocator the C library's statistics do not see).
TEST(ProcFigures, FiguresComeFromTheProcess) {
  const MemFigures before = ReadMemFigures();
  EXPECT_GT(before.sys, 0u);
  wrapper::SuperValue a = wrapper::NewSVObjectCache(false);
  wrapper::SuperValue b = wrapper::NewSVObjectCache(false);
  EXPECT_EQ(ReadMemFigures().live_objects, before.live_objects + 2);
  EXPECT_TRUE(std::regex_match(
      MemInfoText(ReadMemFigures()),
      std::regex("内存占用:[0-9.]+ [KMGT]?B ?, 存活对象:[1-9][0-9]*, HeapAlloc:[0-9.]+ [KMGT]?B ?, "
                 "HeapObjects:0\r\n")));
}

}  // namespace
}  // namespace plgnet
