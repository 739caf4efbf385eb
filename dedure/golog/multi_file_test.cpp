/*
 * Checks the closing of writers against temporary files and the process-wide executors. The
 * fixture hands out writers whose text is still buffered, so finding that text on disk afterwards
 * shows that the close flushed it. The tests cover an empty and a filled set, a close held back by
 * an outstanding job, racing closers, and the removal of the patrol item and the fixed group.
 */
#include "dedure/golog/multi_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "dedure/gotask/grouptask/group_task.h"
#include "dedure/gotask/patrol_task.h"
#include "dedure/gotask/test_util.h"
#include "dedure/log.h"

namespace golog {
namespace {

using gotask::testutil::WaitUntil;
using namespace std::chrono_literals;

// A writer on a fresh file of its own, holding `text` in the C library's
// buffer (not yet on disk).
class CacheFileWriterTest : public testing::Test {
 protected:
  void TearDown() override {
    // The error-code overload does not throw, so a failed cleanup does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::shared_ptr<SingleCacheFileWriter> OpenWriter(const std::string& name,
                                                    const std::string& text) {
    std::filesystem::create_directories(dir_);
    auto w = std::make_shared<SingleCacheFileWriter>();
    // The pid and the name keep the keys in the process-wide executors distinct from one writer to
    // the next.
    w->sessionid = "golog-test-" + std::to_string(::getpid()) + "-" + name;
    w->filename = (dir_ / (name + ".log")).string();
    w->cachefile.filename = w->filename;
    w->cachefile.fh = std::fopen(w->filename.c_str(), "w");
    EXPECT_NE(w->cachefile.fh, nullptr);
    // Must come before the first write to the stream. With full buffering in 65536 bytes (1 << 16)
    // these short texts stay in memory until a flush or the close.
    std::setvbuf(w->cachefile.fh, nullptr, _IOFBF, 1 << 16);
    std::fputs(text.c_str(), w->cachefile.fh);
    return w;
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  const std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() /
      ("golog-" + std::to_string(::getpid()) + "-" +
       testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST(DefaultMultiFileTest, EmptySetClosesAnyNumberOfTimes) {
  MultiFile& set = DefaultMultiFile();
  EXPECT_EQ(&set, &DefaultMultiFile());
  set.Close();
  set.Close();
  EXPECT_EQ(internal::WriterCountForTest(set), 0u);
}

TEST_F(CacheFileWriterTest, SetCloseClosesAndRemovesEveryWriter) {
  MultiFile set;
  auto a = OpenWriter("a", "line a\n");
  auto b = OpenWriter("b", "line b\n");
  internal::SetWriterForTest(set, "a", a);
  internal::SetWriterForTest(set, "b", b);
  ASSERT_EQ(internal::WriterCountForTest(set), 2u);

  set.Close();
  EXPECT_EQ(internal::WriterCountForTest(set), 0u);
  for (const auto& w : {a, b}) {
    EXPECT_EQ(w->closedflag.load(), 1);
    EXPECT_EQ(w->cachefile.fh, nullptr);
    // Closed once: a second close is refused with the process's sentinel.
    EXPECT_EQ(w->Close(), dedure::ErrClosedPipe());
  }
  EXPECT_EQ(ReadFile(a->filename), "line a\n");
  EXPECT_EQ(ReadFile(b->filename), "line b\n");

  // A writer already closed when the set closes is simply dropped.
  auto c = OpenWriter("c", "");
  // An rt::Error converts to true when it holds an error, so ASSERT_FALSE means that the close
  // succeeded.
  ASSERT_FALSE(c->Close());
  internal::SetWriterForTest(set, "c", c);
  set.Close();
  EXPECT_EQ(internal::WriterCountForTest(set), 0u);
}

TEST_F(CacheFileWriterTest, CloseWaitsForOutstandingJobsBeforeClosingTheFile) {
  auto w = OpenWriter("wait", "head\n");
  // Stands in for a running job: the count of 1 holds Close in its wait until Done below.
  w->closeWg.Add(1);
  auto closed = std::async(std::launch::async, [w] { return w->Close(); });
  ASSERT_TRUE(WaitUntil([&] { return w->closedflag.load() == 1; }));
  // While the job is outstanding Close must not return (a correct Close
  // never does, so this bounded wait cannot fail on a slow machine).
  EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout);
  // The job still owns the open file.
  ASSERT_NE(w->cachefile.fh, nullptr);
  // The write must precede Done: once the count is zero, the other thread may close the file at
  // any moment.
  std::fputs("tail\n", w->cachefile.fh);
  w->closeWg.Done();
  EXPECT_FALSE(closed.get());
  EXPECT_EQ(w->cachefile.fh, nullptr);
  EXPECT_EQ(ReadFile(w->filename), "head\ntail\n");
}

TEST_F(CacheFileWriterTest, ConcurrentClosesCloseOnce) {
  auto w = OpenWriter("race", "x\n");
  constexpr int kThreads = 8;
  std::atomic<int> ok{0}, refused{0}, other{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      rt::Error err = w->Close();
      if (!err) {
        ok.fetch_add(1);
      } else if (err == dedure::ErrClosedPipe()) {
        refused.fetch_add(1);
      } else {
        other.fetch_add(1);
      }
    });
  }
  // The threads spin until this store, so that their closes overlap instead of following the order
  // of thread creation.
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  // Of 8 closers one wins the swap and 7 are refused. A refused closer may return while the winner
  // is still closing, so the file is read only after all the joins.
  EXPECT_EQ(refused.load(), kThreads - 1);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(ReadFile(w->filename), "x\n");
}

TEST_F(CacheFileWriterTest, CloseRemovesThePatrolItemAndTheFixedGroup) {
  auto w = OpenWriter("exec", "");
  const rt::Any key(w->sessionid);
  gotask::PatrolTask& patrol = gotask::DefaultPatrolTask();
  grouptask::GroupTask& groups = grouptask::DefaultGroupTask();

  auto runs = std::make_shared<std::atomic<int>>(0);
  ASSERT_FALSE(patrol.AddTask(key, 0ns, [runs](const rt::Any&, const rt::Args&) { ++*runs; }));
  auto posted = std::make_shared<rt::Signal>();
  ASSERT_FALSE(groups.PostTaskFunc(key, [posted] { posted->Notify(); }));
  ASSERT_TRUE(posted->WaitFor(10s));
  // Both executors must have served this key before the close, or the removal checks below would
  // pass with nothing to remove.
  ASSERT_TRUE(WaitUntil([&] { return runs->load() > 0; }));
  ASSERT_NE(groups.GroupStatus(key), "NULL");

  ASSERT_FALSE(w->Close());
  EXPECT_EQ(groups.GroupStatus(key), "NULL");

  // Commands run in order on the patrol thread: once this one has run, the
  // delete before it has too, and no later pass may call the item.
  auto barrier = std::make_shared<rt::Signal>();
  ASSERT_FALSE(patrol.innerPushCmd(
      {gotask::kPatrolCmdCallValue,
       rt::MakeFunc<void(const rt::Any&)>([barrier](const rt::Any&) { barrier->Notify(); }),
       nullptr}));
  ASSERT_TRUE(barrier->WaitFor(10s));
  const int after = runs->load();
  const uint64_t pass = patrol.PassCount();
  // Lets further passes go by: from a count of 10 it waits for 13, giving a surviving item several
  // chances to raise the counter.
  ASSERT_TRUE(WaitUntil([&] { return patrol.PassCount() > pass + 2; }));
  EXPECT_EQ(runs->load(), after);
}

}  // namespace
}  // namespace golog
