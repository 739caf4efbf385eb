// First use of the process-wide get-or-create instances: many threads make
// the first call at once on a busy machine, and every one of them gets the
// one instance; none raises a fault, however slow the creation is.
//
// Each round runs in a child process of its own (forked while this process
// has no other thread), so every round meets fresh instances. The child keeps
// itself busy on one processor for a while: many spinning threads share it
// with the callers, so the thread that wins a creation is slow, as on a
// loaded machine. Under ThreadSanitizer the rounds run without that load:
// there they look for races of the first calls, and the sanitizer slows
// every thread alike.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <exception>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "dedure/gotask/grouptask/group_task.h"
#include "dedure/gotask/patrol_task.h"
#include "goutils/utils/cron.h"
#include "goutils/utils/default_logger.h"
#include "goutils/utils/group_map.h"
#include "goutils/utils/monitor.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/subscribe_center.h"
#include "goutils/utils/time_wheel.h"
#include "rt/sync.h"

namespace utils {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kLoaded = false;
#else
constexpr bool kLoaded = true;
#endif

constexpr int kCallers = 16;                    // threads making the first call at once
constexpr int kLoadThreads = kLoaded ? 48 : 0;  // spinning threads sharing the processor
constexpr int kRounds = 4;                      // fresh processes per instance
// How long the spinning threads run at most (the round ends sooner when every
// caller has its answer).
constexpr std::chrono::milliseconds kLoadWindow{400};

// One instance: its first call, answering the instance's address.
struct Case {
  const char* name;
  const void* (*first_call)();
};

const Case kCases[] = {
    {"DefaultPatrolTask", [] { return static_cast<const void*>(&gotask::DefaultPatrolTask()); }},
    {"DefaultGroupTask", [] { return static_cast<const void*>(&grouptask::DefaultGroupTask()); }},
    {"DefaultWorkers", [] { return static_cast<const void*>(&DefaultWorkers()); }},
    {"default time wheel",
     [] {
       // The package functions make the wheel on first use.
       AfterExecute("first-use", rt::kHour, [] {});
       return static_cast<const void*>(&DefaultTimeWheel());
     }},
    {"default cron", [] { return static_cast<const void*>(DefaultCron().get()); }},
    {"DefaultSubscribeCenter",
     [] {
       return CheckDefaultSubscribeCenter()
                  ? static_cast<const void*>(DefaultSubscribeCenter().get())
                  : nullptr;
     }},
    {"DefaultMonitorCenter", [] { return static_cast<const void*>(&DefaultMonitorCenter()); }},
    {"process logger slots", [] { return static_cast<const void*>(CurrILogger().get()); }},
    {"DefaultGSyncMap", [] { return static_cast<const void*>(&DefaultGSyncMap()); }},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Keeps this process on the processor it runs on now; answers the set of
// processors it had.
cpu_set_t PinToOneCpu() {
  cpu_set_t all;
  CPU_ZERO(&all);
  sched_getaffinity(0, sizeof all, &all);
  int cpu = sched_getcpu();
  if (cpu >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
  }
  return all;
}

// Gives every thread of the process (those started meanwhile included) the
// processors of `all` again, so the rest of the round is not held to one.
void Unpin(const cpu_set_t& all) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    sched_setaffinity(tid, sizeof all, &all);
  }
}

// One round, in the child: answers what went wrong, empty when nothing did.
std::string RunRound(const Case& c) {
  cpu_set_t all_cpus;
  if (kLoaded) all_cpus = PinToOneCpu();
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  for (int i = 0; i < kLoadThreads; ++i) {
    load.emplace_back([&stop] {
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  }
  rt::Signal go;
  rt::WaitGroup answered;
  answered.Add(kCallers);
  std::vector<const void*> got(kCallers, nullptr);
  std::vector<std::string> faults(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      go.Wait();
      try {
        got[i] = c.first_call();
      } catch (const std::exception& e) {
        faults[i] = e.what();
      } catch (...) {
        faults[i] = "(not an exception)";
      }
      answered.Done();
    });
  }
  go.Notify();
  answered.WaitFor(kLoadWindow);
  stop.store(true);
  for (auto& t : load) t.join();
  if (kLoaded) Unpin(all_cpus);
  for (auto& t : callers) t.join();

  std::string out;
  for (int i = 0; i < kCallers; ++i) {
    if (!faults[i].empty()) {
      out += "caller " + std::to_string(i) + " faulted: " + faults[i] + "\n";
    } else if (got[i] == nullptr) {
      out += "caller " + std::to_string(i) + " got no instance\n";
    } else if (got[i] != got[0]) {
      out += "caller " + std::to_string(i) + " got another instance\n";
    }
  }
  return out;
}

class FirstUseTest : public ::testing::TestWithParam<Case> {};

TEST_P(FirstUseTest, ConcurrentFirstCallsAllGetTheOneInstance) {
  const Case& c = GetParam();
  for (int round = 0; round < kRounds; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0) << "fork failed";
    if (pid == 0) {
      std::string failure = RunRound(c);
      if (!failure.empty()) {
        failure = std::string(c.name) + ":\n" + failure;
        (void)!write(2, failure.data(), failure.size());
      }
      // No destructors and no exit handlers of the parent's test framework.
      _exit(failure.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << c.name << ": round " << round << " ended by signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    ASSERT_EQ(WEXITSTATUS(status), 0) << c.name << ": round " << round << " failed";
  }
}

INSTANTIATE_TEST_SUITE_P(Instances, FirstUseTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0'; ++p) {
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });

}  // namespace
}  // namespace utils
