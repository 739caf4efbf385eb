/*
 * Checks the logger and its writer list with real writer threads. Stub writers take the place of
 * outputs: one stores records and lets a test wait for them, one holds the writer thread inside a
 * call so the queue can be filled exactly, and one faults on demand. Because delivery is
 * asynchronous, the tests wait on a stub, or for Close to join the thread, before they check what
 * was written. Overflow notices and fault dumps are checked through captured stderr and stdout.
 */
#include "goutils/utils/safe_logger.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "rt/fault.h"
#include "rt/sync.h"

namespace utils {
namespace {

using namespace std::chrono_literals;

// Keeps every record it is given; tests wait for a number of them.
class CollectWriter : public ILogWriter {
 public:
  void LogWrite(const LogRecordPtr& rec) override {
    std::lock_guard lock(mu_);
    recs_.push_back(rec);
    cv_.notify_all();
  }
  // on_close runs with mu_ held, so the callback must not call Records, Closes or WaitFor on the
  // same writer.
  void Close() override {
    std::lock_guard lock(mu_);
    ++closes_;
    if (on_close) on_close();
  }
  // The first n records, failing the test when they do not arrive in time.
  std::vector<LogRecordPtr> WaitFor(size_t n) {
    // Returns the whole store, which can be more than n, or fewer after the 10 s timeout, so check
    // the size before indexing.
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return recs_.size() >= n; }))
        << "got " << recs_.size() << " of " << n << " records";
    return recs_;
  }
  std::vector<LogRecordPtr> Records() {
    std::lock_guard lock(mu_);
    return recs_;
  }
  int Closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }
  std::function<void()> on_close;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<LogRecordPtr> recs_;
  int closes_ = 0;
};

// Blocks in its first LogWrite until released.
class BlockingWriter : public ILogWriter {
 public:
  // Announces itself before blocking: once entered is notified, the record has left the queue and
  // the writer thread is held here.
  void LogWrite(const LogRecordPtr&) override {
    entered.Notify();
    release.Wait();
  }
  void Close() override {}
  rt::Signal entered;
  rt::Signal release;
};

// Faults on every record whose message is "boom".
class FaultingWriter : public ILogWriter {
 public:
  void LogWrite(const LogRecordPtr& rec) override {
    calls.fetch_add(1);
    if (rec->Msg == "boom") rt::Panic("log writer broke on purpose");
  }
  void Close() override {}
  std::atomic<int> calls{0};
};

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST(SafeLoggerTest, OperationsBuildRecordsByTheMessageRule) {
  auto log = NewSafeLogger(1024);
  auto w = std::make_shared<CollectWriter>();
  log->AddWriter(w);

  // The log calls below must stay on consecutive lines directly after this one: the first is
  // expected at line and the fourth at line + 3.
  const int line = __LINE__ + 1;
  log->Infof("a%d", 5);
  log->Infof("100%");
  log->Info("a", 1);
  log->Info(1, 2);
  log->Debug("d");
  log->Warnf("w");
  log->Errf("e");
  log->WarnTypef("plug1", "t%s", "x");
  log->Msgf("STATE", 3, 1, "m");
  log->Logf(7, "");
  log->LogMsgRaw("raw", "\x01\x02", "r%d");

  auto recs = w->WaitFor(11);
  ASSERT_EQ(recs.size(), 11u);
  struct Want {
    LogLevel level;
    const char* type;
    const char* msg;
  };
  // In the order of the calls above: "a" and 1 join without a space, 1 and 2 with one, and a
  // format without values is kept as it is, as in "100%" and "r%d".
  const Want want[] = {{4, "", "a5"},     {4, "", "100%"}, {4, "", "a1"},    {4, "", "1 2"},
                       {2, "", "d"},      {5, "", "w"},    {6, "", "e"},     {5, "plug1", "tx"},
                       {3, "STATE", "m"}, {7, "", ""},     {4, "raw", "r%d"}};
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i]->Level, want[i].level) << i;
    EXPECT_EQ(recs[i]->Typestr, want[i].type) << i;
    EXPECT_EQ(recs[i]->Msg, want[i].msg) << i;
  }
  // The source names this function and the line of each call.
  EXPECT_TRUE(recs[0]->Source.ends_with("TestBody:" + std::to_string(line))) << recs[0]->Source;
  EXPECT_TRUE(recs[3]->Source.ends_with("TestBody:" + std::to_string(line + 3))) << recs[3]->Source;
  EXPECT_EQ(recs[0]->Source.find('('), std::string::npos) << "no parameter list";
  EXPECT_EQ(recs[10]->Source, "") << "raw records have no source";
  EXPECT_EQ(recs[10]->Buf, "\x01\x02");
  EXPECT_FALSE(recs[0]->Created.IsZero());
  EXPECT_EQ(log->PushCount(), 11);
}

// A wrapper that logs for its caller hands on the caller's position.
template <class... T>
void PlugLog(ILogger& log, LogFormat format, T&&... args) {
  // Passes the LogFormat itself and not its text, since it carries the position captured at the
  // caller of PlugLog.
  log.InfoTypef("plug", format, std::forward<T>(args)...);
}

TEST(SafeLoggerTest, WrappersForwardTheCallersPosition) {
  auto log = NewSafeLogger(16);
  auto w = std::make_shared<CollectWriter>();
  log->AddWriter(w);
  // The logging call must directly follow this line for the number to match.
  const int line = __LINE__ + 1;
  PlugLog(*log, "n=%d", 1);
  auto recs = w->WaitFor(1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]->Msg, "n=1");
  EXPECT_TRUE(recs[0]->Source.ends_with("TestBody:" + std::to_string(line))) << recs[0]->Source;
}

TEST(SafeLoggerTest, FullQueueDropsWithOneNoticePerWindow) {
  auto log = NewSafeLogger(1024);
  auto blocker = std::make_shared<BlockingWriter>();
  log->AddWriter(blocker);
  log->Info("held");
  // From here the queue is empty and its one consumer is blocked, so the 1024 records below fill
  // it exactly.
  ASSERT_TRUE(blocker->entered.WaitFor(10s));
  for (int i = 0; i < 1024; ++i) log->Infof("queued %d", i);
  EXPECT_EQ(log->CacheCount(), 1024);
  EXPECT_EQ(log->PushFailCount(), 0);

  testing::internal::CaptureStderr();
  log->Info("dropped 1");
  log->Info("dropped 2");
  log->Info("dropped 3");
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(log->PushFailCount(), 3);
  EXPECT_EQ(log->PushCount(), 1025);
  EXPECT_EQ(CountOf(err, "日志堆积"), 1) << err;
  const std::regex notice(
      R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\]日志堆积\[1024\]已经满了, 最大缓存数量\[1024\], )"
      R"(压入日志将被忽略, 当前日志执行:.*BlockingWriter, 耗时:\d+ ms\n)");
  EXPECT_TRUE(std::regex_match(err, notice)) << err;
  EXPECT_EQ(log->Status(), "writer num:1, cache:1024, push:1025, push fail:3");

  // Close joins the writer thread, which cannot end while it waits in LogWrite, so the release
  // comes first.
  blocker->release.Notify();
  log->Close();
}

TEST(SafeLoggerTest, NoticeRepeatsOnlyAfterTheWindow) {
  SafeLoggerOptions opts;
  opts.maxcachenum = 1;
  // With a zero window a second notice needs just a later clock reading, since the comparison is
  // strictly greater; hence the short sleep between the drops.
  opts.overload_notice_interval = rt::Duration::zero();
  auto log = NewSafeLogger(opts);
  auto blocker = std::make_shared<BlockingWriter>();
  log->AddWriter(blocker);
  log->Info("held");
  ASSERT_TRUE(blocker->entered.WaitFor(10s));
  log->Info("queued");

  testing::internal::CaptureStderr();
  log->Info("dropped 1");
  std::this_thread::sleep_for(2ms);  // the zero window has passed
  log->Info("dropped 2");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(err, "日志堆积[1]已经满了, 最大缓存数量[1]"), 2) << err;
  EXPECT_EQ(log->PushFailCount(), 2);
  blocker->release.Notify();
}

TEST(SafeLoggerTest, FaultingWriterDoesNotSilenceTheLogger) {
  auto log = NewSafeLogger(1024);
  auto bad = std::make_shared<FaultingWriter>();
  auto good = std::make_shared<CollectWriter>();
  // The faulting writer goes first, so the good one shows that the walk goes on after a fault.
  log->AddWriter(bad);
  log->AddWriter(good);

  testing::internal::CaptureStdout();  // the dump echo
  log->Info("before");
  log->Info("boom");
  log->Info("after");
  // The dump for "boom" is made before the good writer gets that record, so once three records are
  // in, the echo is already captured.
  auto recs = good->WaitFor(3);
  std::string out = testing::internal::GetCapturedStdout();

  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[1]->Msg, "boom") << "the writer after the faulting one still gets the record";
  EXPECT_EQ(recs[2]->Msg, "after");
  EXPECT_EQ(bad->calls.load(), 3) << "the faulting writer stays attached";

  // The fault was dumped into a file under log/ of the working directory.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("存储异常到文件:\\s+(\\S+)"))) << out;
  std::ifstream dump(m[1].str());
  std::string content((std::istreambuf_iterator<char>(dump)), std::istreambuf_iterator<char>());
  EXPECT_NE(content.find("log writer broke on purpose"), std::string::npos) << m[1].str();
  std::filesystem::remove(m[1].str());
}

TEST(SafeLoggerTest, CloseClosesWritersInOrderAndLaterRecordsAreNotWritten) {
  auto log = NewSafeLogger(8);
  auto w1 = std::make_shared<CollectWriter>();
  auto w2 = std::make_shared<CollectWriter>();
  // Needs no lock: both callbacks run on the writer thread, and the vector is read after Close has
  // joined it.
  std::vector<int> order;
  w1->on_close = [&] { order.push_back(1); };
  w2->on_close = [&] { order.push_back(2); };
  log->AddWriter(w1);
  log->AddWriter(w2);
  log->Info("one");
  // w1 comes earlier in the list, so it has the record once w2 does.
  w2->WaitFor(1);

  log->Close();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  log->Close();  // idempotent
  EXPECT_EQ(w1->Closes(), 1);

  log->Info("late");
  EXPECT_EQ(log->CacheCount(), 2) << "the closing entry and the late record stay queued";
  EXPECT_EQ(w1->Records().size(), 1u);
}

TEST(SafeLoggerTest, WritersCanBeAddedAndRemovedWhileLogging) {
  SafeLoggerOptions opts;
  opts.maxcachenum = 0;  // unbounded
  opts.poll_interval = rt::kMillisecond;
  auto log = NewSafeLogger(opts);
  auto w1 = std::make_shared<CollectWriter>();
  auto w2 = std::make_shared<CollectWriter>();
  log->AddWriter(w1);
  EXPECT_EQ(log->Status(), "writer num:1, cache:0, push:0, push fail:0");
  EXPECT_FALSE(log->RemoveWriter(w2)) << "never added";
  log->Info("1");
  w1->WaitFor(1);
  // The snapshot for "1" was taken before w1 received it, so w2 cannot get that record and its
  // first is "2".
  log->AddWriter(w2);
  log->Info("2");
  w2->WaitFor(1);
  // w2 has "2", so w1, which is called before it, has it too and misses just "3".
  EXPECT_TRUE(log->RemoveWriter(w1));
  log->Info("3");
  w2->WaitFor(2);
  log->Close();
  EXPECT_EQ(w1->Records().size(), 2u);
  EXPECT_EQ(w2->Records().size(), 2u);
  EXPECT_EQ(w1->Closes(), 0) << "a removed writer is not closed by the logger";
}

TEST(SafeLoggerTest, ManyThreadsLogWithoutLoss) {
  // Unbounded, so none of the 4 x 500 = 2000 records can be dropped.
  auto log = NewSafeLogger(0);
  auto w = std::make_shared<CollectWriter>();
  log->AddWriter(w);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 500; ++i) log->Infof("%d-%d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  auto recs = w->WaitFor(2000);
  EXPECT_EQ(recs.size(), 2000u);
  // Each thread's records arrive in its own order.
  std::vector<int> next(4, 0);
  // Threads may interleave, as in "2-0", "0-0", "2-1", but within one thread the numbers must run
  // on from 0.
  for (const auto& r : recs) {
    int t = r->Msg[0] - '0';
    EXPECT_EQ(r->Msg, std::to_string(t) + "-" + std::to_string(next[static_cast<size_t>(t)]++));
  }
}

TEST(SafeListTest, AddRemoveExistsAndWalks) {
  SafeList<int> l;
  l.Add(1);
  l.Add(2);
  l.Add(1);
  EXPECT_FALSE(l.AddIfNoExists(2));
  EXPECT_TRUE(l.AddIfNoExists(3));
  EXPECT_TRUE(l.Exists(3));
  EXPECT_FALSE(l.Remove(9));
  EXPECT_TRUE(l.Remove(1));
  EXPECT_EQ(*l.Snapshot(), (std::vector<int>{2, 1, 3})) << "the first equal entry goes";

  std::vector<int> seen;
  l.ForEach([&](const int& v) {
    seen.push_back(v);
    l.Add(v * 10);  // not part of this walk
  });
  EXPECT_EQ(seen, (std::vector<int>{2, 1, 3}));
  // The walk over 2, 1, 3 added 20, 10 and 30, so 3 + 3 = 6.
  EXPECT_EQ(l.Count(), 6);

  seen.clear();
  // The comma expression stores v before answering, so the entry that ends the walk, 1, is seen as
  // well and 3 is not.
  l.Range([&](const int& v) { return seen.push_back(v), v != 1; });
  EXPECT_EQ(seen, (std::vector<int>{2, 1}));
  l.Clear();
  EXPECT_EQ(l.Count(), 0);
}

}  // namespace
}  // namespace utils
