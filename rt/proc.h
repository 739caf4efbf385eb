// Process-wide facts: the command line, a number for each thread, the one
// pseudo-random generator, and how the heap gives large blocks back.
//
//   rt::SetProcessArgs(argc, argv);            // once, in main
//   rt::GiveLargeBlocksBack();                 // once, in main
//   const auto& args = rt::ProcessArgs();      // anywhere; args[0] is the program
//   uint64_t me = rt::ThreadNumber();          // 1, 2, 3 ... in order of first use
//   int64_t r = rt::RandomInt(100);            // [0, 100)
//
// Thread safety: all functions may be called from any thread. SetProcessArgs
// and SetProcessArgsForTest replace the whole list; readers get a snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rt {

void SetProcessArgs(int argc, char** argv);
void SetProcessArgsForTest(std::vector<std::string> args);
// The command line as the program was started; empty before SetProcessArgs.
std::vector<std::string> ProcessArgs();

// A process-unique number of the calling thread, from a counter starting at 1.
uint64_t ThreadNumber();

// Draws from the process-wide generator, seeded with the time in nanoseconds;
// draws are serialised.
uint64_t RandomU64();
// Uniform in [0, n); 0 when n <= 0.
int64_t RandomInt(int64_t n);
// Uniform in [0, 1).
double RandomFloat();

// Blocks of kLargeBlockBytes and more are mapped apart from the heap and
// given back to the system when freed. Left alone, the C library raises that
// threshold with every large block freed (up to 32 MiB) and keeps such
// blocks in the heap, so a burst of large messages or frames would leave its
// memory with the process for good.
inline constexpr size_t kLargeBlockBytes = size_t{1} << 20;
void GiveLargeBlocksBack();

}  // namespace rt
