#include "goutils/utils/log_writers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "goutils/utils/executor_test_util.h"
#include "goutils/utils/safe_logger.h"
#include "rt/fmt.h"

namespace utils {
namespace {

namespace fs = std::filesystem;
using testutil::TempCwd;

LogRecordPtr Rec(LogLevel level, std::string type, std::string msg,
                 rt::Time created = rt::Time::Date(2024, 5, 6, 9, 3, 7, 0, rt::Zone::Local())) {
  auto r = std::make_shared<LogRecord>();
  r->Level = level;
  r->Typestr = std::move(type);
  r->Msg = std::move(msg);
  r->Created = created;
  r->Source = "pkg.Run:12";
  return r;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TypeFileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    tzset();
  }

  std::shared_ptr<LoggerTypeFileWriter> Make(const std::string& name) {
    auto w = NewLoggerTypeFileWriter(name);
    w->SetMsgFormat("%M\n");
    return w;
  }

  // Returns once every record of the type posted so far has been written.
  static void Sync(LoggerTypeFileWriter& w, const std::string& type) {
    auto r = w.TaskWorker()->PostTaskFuncAndWait(rt::Any(type), 20 * rt::kSecond, [] {});
    ASSERT_TRUE(r.ran) << r.err.Message();
  }

  TempCwd cwd_;
};

TEST(LogWriterFilterTest, LevelPassesByOperation) {
  struct Case {
    LogOp op;
    LogLevel level;
    bool pass;
  } cases[] = {
      {kLogOpAll, 0, true},     {kLogOpAll, 7, true},     {kLogOpEqual, 4, false},
      {kLogOpEqual, 5, true},   {kLogOpEqual, 6, false},  {kLogOpAtLeast, 4, false},
      {kLogOpAtLeast, 5, true}, {kLogOpAtLeast, 6, true}, {kLogOpAtMost, 4, true},
      {kLogOpAtMost, 5, true},  {kLogOpAtMost, 6, false}, {9, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogLevelPass(c.level, kLevelWarn, c.op), c.pass)
        << "op " << int(c.op) << " level " << c.level;
  }
}

TEST(LogWriterFilterTest, TypeForPathNeutralisesOnlyWhatCouldLeaveTheDirectory) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"A", "A"},
      {"plg.http-1_x", "plg.http-1_x"},
      {"中文", "中文"},
      {"", ""},
      {"...", "..."},
      {".hidden", ".hidden"},
      {".", "_"},
      {"..", "__"},
      {"/../../x", "_.._.._x"},
      {"a\\b", "a_b"},
      {std::string("a\0b", 3), "a_b"},
      {"a\nb\x7f", "a_b_"},
  };
  for (const Case& c : cases) EXPECT_EQ(LogTypeForPath(c.in), c.out) << c.in;
}

TEST_F(TypeFileWriterTest, SplitsTheFileNameIntoTemplateAndExtension) {
  struct Case {
    std::string name, tmpl, ext;
  } cases[] = {
      {"log/app.log", "log/app", ".log"},
      {"log/app", "log/app", ""},
      {"log.d/app", "log.d/app", ""},
      {"log/%D/app.tar.gz", "log/%D/app.tar", ".gz"},
  };
  auto w = Make("x.log");
  for (const Case& c : cases) {
    w->ConfigFileFormat(c.name);
    EXPECT_EQ(w->FileNameFormat(), c.tmpl) << c.name;
    EXPECT_EQ(w->FileExt(), c.ext) << c.name;
  }
  // The defaults of a new writer.
  auto d = NewLoggerTypeFileWriter("y.log");
  EXPECT_EQ(d->MsgFormat(), "[%D %T] [%L] %M (%S)\r\n");
  EXPECT_EQ(d->GetCacheSize(), 0);
  EXPECT_EQ(d->GetMaxFileSize(), 0);
  EXPECT_EQ(d->TaskWorker()->GetWorkType(), 2);
  EXPECT_EQ(d->TaskWorker()->MinWork(), 1);
  EXPECT_EQ(d->TaskWorker()->MaxWork(), 8);
}

TEST_F(TypeFileWriterTest, EachTypeGoesToItsOwnFile) {
  auto w = Make("log/app.log");
  w->LogWrite(Rec(kLevelInfo, "", "plain"));
  w->LogWrite(Rec(kLevelInfo, "A", "typed"));
  Sync(*w, "");
  Sync(*w, "A");
  // Flushed after every record with the default buffer: on disk before Close.
  EXPECT_EQ(ReadAll("log/app.log"), "plain\n");
  EXPECT_EQ(ReadAll("log/app-A.log"), "typed\n");

  auto bare = Make("log/app");
  bare->LogWrite(Rec(kLevelInfo, "A", "no ext"));
  Sync(*bare, "A");
  EXPECT_EQ(ReadAll("log/app-A"), "no ext\n");

  auto dotted = Make("log.d/app");
  dotted->LogWrite(Rec(kLevelInfo, "A", "dir"));
  Sync(*dotted, "A");
  EXPECT_EQ(ReadAll("log.d/app-A"), "dir\n");
}

TEST_F(TypeFileWriterTest, DefaultFormatRendersTheWholeRecord) {
  auto w = NewLoggerTypeFileWriter("log/app.log");
  w->LogWrite(Rec(kLevelInfo, "A", "hello"));
  Sync(*w, "A");
  EXPECT_EQ(ReadAll("log/app-A.log"), "[2024-05-06 09:03:07 CST] [INFO] hello (pkg.Run:12)\r\n");
}

TEST_F(TypeFileWriterTest, FirstOpenRotatesTheFilesOfAnEarlierRun) {
  fs::create_directories("log");
  std::ofstream("log/app-A.log") << "old\n";
  std::ofstream("log/app-A.log.1") << "older\n";
  auto w = Make("log/app.log");
  EXPECT_FALSE(fs::exists("log/app-A.log.2"));  // nothing happens before the first record
  w->LogWrite(Rec(kLevelInfo, "A", "new"));
  Sync(*w, "A");
  EXPECT_EQ(ReadAll("log/app-A.log"), "new\n");
  EXPECT_EQ(ReadAll("log/app-A.log.1"), "old\n");
  EXPECT_EQ(ReadAll("log/app-A.log.2"), "older\n");
}

TEST_F(TypeFileWriterTest, SizeLimitClosesTheFileAndTheNextRecordStartsANewOne) {
  auto w = Make("log/app.log");
  w->ConfigMaxFileSize(100);
  std::string line1(59, '1'), line2(59, '2'), line3(59, '3');  // 60 bytes with "\n"
  w->LogWrite(Rec(kLevelInfo, "A", line1));
  w->LogWrite(Rec(kLevelInfo, "A", line2));  // 120 >= 100: closed
  Sync(*w, "A");
  EXPECT_FALSE(fs::exists("log/app-A.log.1"));
  EXPECT_EQ(ReadAll("log/app-A.log"), line1 + "\n" + line2 + "\n");
  w->LogWrite(Rec(kLevelInfo, "A", line3));  // opens again: the full file moves to .1
  Sync(*w, "A");
  EXPECT_EQ(ReadAll("log/app-A.log.1"), line1 + "\n" + line2 + "\n");
  EXPECT_EQ(ReadAll("log/app-A.log"), line3 + "\n");
}

// Types leave the writer when their group is released; these timings
// release a group idle for `idle_secs` within a millisecond.
MultiGroupTaskOptions QuickRelease(double idle_secs) {
  MultiGroupTaskOptions o;
  o.free_channel_timeout_secs = idle_secs;
  o.dispatcher_tick = std::chrono::milliseconds(1);
  return o;
}

// Descriptors this process holds on files under the working directory's log/.
int OpenLogFiles() {
  const std::string dir = (fs::current_path() / "log").string() + "/";
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    const std::string target = fs::read_symlink(e.path(), lec).string();
    if (!lec && target.starts_with(dir)) ++n;
  }
  return n;
}

// Record types that come and go (plug-in identifiers) hold no file and no
// type record once idle; a type that comes back continues its file.
TEST_F(TypeFileWriterTest, IdleTypesLeaveTheWriterAndComeBackToTheirFiles) {
  auto w = NewLoggerTypeFileWriter("log/app.log", QuickRelease(0.02));
  w->SetMsgFormat("%M\n");
  for (int i = 0; i < 200; ++i) w->LogWrite(Rec(kLevelInfo, rt::Sprintf("plug-%d", i), "loaded"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return w->TypeCount() == 0; })) << w->TypeCount();
  EXPECT_EQ(OpenLogFiles(), 0);
  EXPECT_EQ(ReadAll("log/app-plug-199.log"), "loaded\n");

  w->LogWrite(Rec(kLevelInfo, "plug-7", "loaded again"));
  Sync(*w, "plug-7");
  EXPECT_EQ(ReadAll("log/app-plug-7.log"), "loaded\nloaded again\n");
  EXPECT_FALSE(fs::exists("log/app-plug-7.log.1"));
  EXPECT_EQ(w->TypeCount(), 1u);
  EXPECT_EQ(OpenLogFiles(), 1);
  w->Close();
  EXPECT_EQ(OpenLogFiles(), 0);
}

// Many types at once keep at most the bound of files open; a type whose
// file was closed to make room appends to it when its next record comes.
TEST_F(TypeFileWriterTest, OpenFilesStayWithinTheBoundAndClosedOnesAreContinued) {
  MultiGroupTaskOptions never_idle;
  never_idle.free_channel_timeout_secs = 0;
  auto w = NewLoggerTypeFileWriter("log/app.log", never_idle);
  w->SetMsgFormat("%M\n");
  w->ConfigMaxOpenFiles(16);
  for (int i = 0; i < 100; ++i) {
    const std::string type = rt::Sprintf("plug-%d", i);
    w->LogWrite(Rec(kLevelInfo, type, "first"));
    Sync(*w, type);
    ASSERT_LE(OpenLogFiles(), 16) << type;
  }
  EXPECT_EQ(w->TypeCount(), 100u);
  for (int i = 0; i < 100; i += 7) {
    const std::string type = rt::Sprintf("plug-%d", i);
    w->LogWrite(Rec(kLevelInfo, type, "second"));
    Sync(*w, type);
    EXPECT_EQ(ReadAll("log/app-" + type + ".log"), "first\nsecond\n") << type;
    EXPECT_FALSE(fs::exists("log/app-" + type + ".log.1")) << type;
  }
  EXPECT_LE(OpenLogFiles(), 16);
  w->Close();
  EXPECT_EQ(OpenLogFiles(), 0);
}

// Types written in parallel by the workers under a small bound of open
// files, while idle types also leave: every record lands in its type's one
// file, in order.
TEST_F(TypeFileWriterTest, RecordsOfManyTypesUnderTheBoundAreAllWrittenInOrder) {
  auto w = NewLoggerTypeFileWriter("log/app.log", QuickRelease(0.0005));
  w->SetMsgFormat("%M\n");
  w->ConfigMaxOpenFiles(4);
  constexpr int kTypes = 60, kRecords = 30;
  for (int r = 0; r < kRecords; ++r) {
    for (int t = 0; t < kTypes; ++t) {
      w->LogWrite(Rec(kLevelInfo, rt::Sprintf("T%d", t), rt::Sprintf("r%d", r)));
    }
  }
  ASSERT_TRUE(testutil::WaitUntil([&] { return w->TypeCount() == 0; })) << w->TypeCount();
  std::string want;
  for (int r = 0; r < kRecords; ++r) want += rt::Sprintf("r%d\n", r);
  for (int t = 0; t < kTypes; ++t) {
    EXPECT_EQ(ReadAll(rt::Sprintf("log/app-T%d.log", t)), want) << t;
    EXPECT_FALSE(fs::exists(rt::Sprintf("log/app-T%d.log.1", t))) << t;
  }
  EXPECT_EQ(w->LostCount(), 0);
  EXPECT_EQ(OpenLogFiles(), 0);
}

// A file closed at its size limit is still rotated by the next record, also
// when its type left the writer in between.
TEST_F(TypeFileWriterTest, SizeLimitRotatesAfterTheTypeWentIdle) {
  auto w = NewLoggerTypeFileWriter("log/app.log", QuickRelease(0.02));
  w->SetMsgFormat("%M\n");
  w->ConfigMaxFileSize(100);
  std::string line1(59, '1'), line2(59, '2'), line3(59, '3');
  w->LogWrite(Rec(kLevelInfo, "A", line1));
  w->LogWrite(Rec(kLevelInfo, "A", line2));  // closed at the limit
  ASSERT_TRUE(testutil::WaitUntil([&] { return w->TypeCount() == 0; }));
  w->LogWrite(Rec(kLevelInfo, "A", line3));
  Sync(*w, "A");
  EXPECT_EQ(ReadAll("log/app-A.log.1"), line1 + "\n" + line2 + "\n");
  EXPECT_EQ(ReadAll("log/app-A.log"), line3 + "\n");
}

// A type whose file was closed while it was idle, or to make room for
// other types' files, continues that file and counts what it holds: the
// file is still rotated at its size limit.
TEST_F(TypeFileWriterTest, ContinuedFilesCountWhatTheyHoldTowardTheSizeLimit) {
  std::string lines[5];
  for (int i = 0; i < 5; ++i) lines[i] = std::string(59, static_cast<char>('0' + i)) + "\n";
  auto idle = NewLoggerTypeFileWriter("log/idle.log", QuickRelease(0.02));
  MultiGroupTaskOptions never_idle;
  never_idle.free_channel_timeout_secs = 0;
  auto room = NewLoggerTypeFileWriter("log/room.log", never_idle);
  room->ConfigMaxOpenFiles(1);
  for (auto* w : {idle.get(), room.get()}) {
    w->SetMsgFormat("%M");
    w->ConfigMaxFileSize(100);
  }
  for (int i = 0; i < 5; ++i) {
    idle->LogWrite(Rec(kLevelInfo, "A", lines[i]));
    ASSERT_TRUE(testutil::WaitUntil([&] { return idle->TypeCount() == 0; }));
    room->LogWrite(Rec(kLevelInfo, "A", lines[i]));
    Sync(*room, "A");
    room->LogWrite(Rec(kLevelInfo, "B", "b\n"));  // closes A's file for room
    Sync(*room, "B");
  }
  for (const std::string name : {"log/idle-A.log", "log/room-A.log"}) {
    EXPECT_EQ(ReadAll(name), lines[4]) << name;
    EXPECT_EQ(ReadAll(name + ".1"), lines[2] + lines[3]) << name;
    EXPECT_EQ(ReadAll(name + ".2"), lines[0] + lines[1]) << name;
  }
  room->Close();
}

// Records posted while release passes let the type's group go: every one is
// written, in order, to one file.
TEST_F(TypeFileWriterTest, RecordsMeetingTheReleaseOfTheirTypeAreAllWrittenInOrder) {
  auto w = NewLoggerTypeFileWriter("log/app.log", QuickRelease(0.0005));
  w->SetMsgFormat("%M\n");
  std::string want;
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 20; ++i) {
      std::string m = rt::Sprintf("r%d-%d", round, i);
      w->LogWrite(Rec(kLevelInfo, "A", m));
      want += m + "\n";
    }
    ASSERT_TRUE(testutil::WaitUntil([&] { return w->TypeCount() == 0; }));
  }
  EXPECT_EQ(ReadAll("log/app-A.log"), want);
  EXPECT_FALSE(fs::exists("log/app-A.log.1"));
  EXPECT_EQ(w->LostCount(), 0);
}

TEST_F(TypeFileWriterTest, DateTemplateMakesADirectoryPerDayAndClosesThePreviousFile) {
  auto w = Make("log/%D/app.log");
  w->ConfigFileCacheSize(65536);
  auto day1 = rt::Time::Date(2024, 5, 6, 23, 59, 59, 0, rt::Zone::Local());
  auto day2 = rt::Time::Date(2024, 5, 7, 0, 0, 1, 0, rt::Zone::Local());
  w->LogWrite(Rec(kLevelInfo, "A", "first day", day1));
  Sync(*w, "A");
  // Buffered: the file exists but holds nothing yet.
  ASSERT_TRUE(fs::exists("log/2024-05-06/app-A.log"));
  EXPECT_EQ(fs::file_size("log/2024-05-06/app-A.log"), 0u);
  w->LogWrite(Rec(kLevelInfo, "A", "second day", day2));
  Sync(*w, "A");
  EXPECT_EQ(ReadAll("log/2024-05-06/app-A.log"), "first day\n");  // flushed by the switch
  EXPECT_EQ(fs::file_size("log/2024-05-07/app-A.log"), 0u);
  w->Close();
  EXPECT_EQ(ReadAll("log/2024-05-07/app-A.log"), "second day\n");
}

TEST_F(TypeFileWriterTest, RecordsOfOneTypeAreWrittenInLogOrder) {
  auto w = Make("log/app.log");
  std::string want_a, want_b;
  for (int i = 0; i < 300; ++i) {
    std::string a = rt::Sprintf("a%d", i), b = rt::Sprintf("b%d", i);
    w->LogWrite(Rec(kLevelInfo, "A", a));
    w->LogWrite(Rec(kLevelInfo, "B", b));
    want_a += a + "\n";
    want_b += b + "\n";
  }
  Sync(*w, "A");
  Sync(*w, "B");
  EXPECT_EQ(ReadAll("log/app-A.log"), want_a);
  EXPECT_EQ(ReadAll("log/app-B.log"), want_b);
}

TEST_F(TypeFileWriterTest, LevelFilterDropsRecordsBeforeTheyArePosted) {
  auto w = Make("log/app.log");
  w->SetMsgFormat("%L\n").SetLvlFilter(kLevelWarn, kLogOpAtLeast);
  for (LogLevel l : {kLevelInfo, kLevelWarn, kLevelError}) w->LogWrite(Rec(l, "A", ""));
  Sync(*w, "A");
  EXPECT_EQ(ReadAll("log/app-A.log"), "WARN\nEROR\n");
}

TEST_F(TypeFileWriterTest, HostileTypesStayInsideTheLogDirectory) {
  auto w = Make("log/app.log");
  w->LogWrite(Rec(kLevelInfo, "/../../x", "suffix"));
  Sync(*w, "/../../x");
  EXPECT_EQ(ReadAll("log/app-_.._.._x.log"), "suffix\n");
  EXPECT_FALSE(fs::exists("../x.log"));

  auto p = Make("log/%P/app.log");
  p->LogWrite(Rec(kLevelInfo, "..", "verb"));
  p->LogWrite(Rec(kLevelInfo, "A", "plain"));
  Sync(*p, "..");
  Sync(*p, "A");
  EXPECT_EQ(ReadAll("log/__/app-__.log"), "verb\n");
  EXPECT_EQ(ReadAll("log/A/app-A.log"), "plain\n");  // ordinary types keep their names
  EXPECT_FALSE(fs::exists("app-...log"));
  EXPECT_FALSE(fs::exists("log/app-...log"));
}

TEST_F(TypeFileWriterTest, OpenFailureLosesTheRecordAndTheNextRecordRetries) {
  std::ofstream("blk") << "a file where a directory should be";
  auto w = Make("blk/app.log");
  testing::internal::CaptureStderr();
  w->LogWrite(Rec(kLevelInfo, "A", "lost"));
  Sync(*w, "A");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("FileLogWriter(\"blk/app\"): open blk/app-A.log: not a directory\n"),
            std::string::npos)
      << err;
  fs::remove("blk");
  w->LogWrite(Rec(kLevelInfo, "A", "kept"));
  Sync(*w, "A");
  EXPECT_EQ(ReadAll("blk/app-A.log"), "kept\n");
}

TEST_F(TypeFileWriterTest, CloseFlushesAndAWriterAfterwardsStartsClean) {
  auto w = Make("log/app.log");
  w->ConfigFileCacheSize(65536);
  w->LogWrite(Rec(kLevelInfo, "A", "buffered"));
  Sync(*w, "A");
  EXPECT_EQ(fs::file_size("log/app-A.log"), 0u);
  w->Close();
  EXPECT_EQ(ReadAll("log/app-A.log"), "buffered\n");
  w->LogWrite(Rec(kLevelInfo, "A", "after close"));  // refused by the stopped scheduler
  w->Close();
  EXPECT_EQ(ReadAll("log/app-A.log"), "buffered\n");

  // A new writer (reusing pooled type records) rotates and writes normally.
  auto w2 = Make("log/app.log");
  w2->LogWrite(Rec(kLevelInfo, "A", "second run"));
  Sync(*w2, "A");
  EXPECT_EQ(ReadAll("log/app-A.log"), "second run\n");
  EXPECT_EQ(ReadAll("log/app-A.log.1"), "buffered\n");
}

// A full type queue loses records; they are counted on the writer and in
// the logger's status, and one line reports the episode once records are
// taken again.
TEST_F(TypeFileWriterTest, RefusedRecordsAreCountedAndReportedOncePerEpisode) {
  auto w = Make("log/app.log");
  w->ConfigLossReport(rt::Duration::zero(), std::chrono::hours(1));  // ends at the next record
  w->TaskWorker()->ConfigChannelMaxQueueSize(2);
  auto log = NewSafeLogger(0);
  log->AddWriter(w);
  rt::Signal started, gate;
  ASSERT_FALSE(w->TaskWorker()->PostTaskFunc(rt::Any(std::string("A")), [&] {
    started.Notify();
    gate.Wait();
  }));
  ASSERT_TRUE(started.WaitFor(std::chrono::seconds(20)));

  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) w->LogWrite(Rec(kLevelInfo, "A", rt::Sprintf("r%d", i)));
  std::string during = testing::internal::GetCapturedStderr();
  EXPECT_EQ(w->LostCount(), 3);
  EXPECT_EQ(during, "");  // reported when the episode ends
  EXPECT_EQ(log->Status(), "writer num:1, cache:0, push:0, push fail:0, writer lost:3");

  gate.Notify();
  ASSERT_TRUE(testutil::WaitUntil([&] { return ReadAll("log/app-A.log") == "r0\nr1\n"; }));
  testing::internal::CaptureStderr();
  w->LogWrite(Rec(kLevelInfo, "A", "r5"));
  w->LogWrite(Rec(kLevelInfo, "A", "r6"));
  std::string after = testing::internal::GetCapturedStderr();
  EXPECT_EQ(after, "FileLogWriter(\"log/app\"): 3 records lost: 队列[A]超过堆积数量[2]！\n");
  EXPECT_TRUE(testutil::WaitUntil([&] { return ReadAll("log/app-A.log") == "r0\nr1\nr5\nr6\n"; }))
      << ReadAll("log/app-A.log");
  EXPECT_EQ(w->LostCount(), 3);

  // Records refused after Close form an episode reported by the next Close.
  w->Close();
  w->LogWrite(Rec(kLevelInfo, "A", "late"));
  testing::internal::CaptureStderr();
  w->Close();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "FileLogWriter(\"log/app\"): 1 records lost: [停止工作]不能压入任务\n");
  EXPECT_EQ(w->LostCount(), 4);
  log->Close();
}

// Records taken between refusals do not end an episode before its quiet
// period: a queue at its bound for a long time gives one line, not one per
// refused record; a long episode gives a line when one is due.
TEST_F(TypeFileWriterTest, AnEpisodeEndsOnlyAfterItsQuietPeriod) {
  auto w = Make("log/app.log");
  w->ConfigLossReport(std::chrono::hours(1), std::chrono::hours(1));
  w->TaskWorker()->ConfigChannelMaxQueueSize(1);
  const rt::Any key(std::string("A"));
  testing::internal::CaptureStderr();
  std::string want;
  for (int round = 0; round < 3; ++round) {
    rt::Signal started, gate;
    ASSERT_FALSE(w->TaskWorker()->PostTaskFunc(key, [&] {
      started.Notify();
      gate.Wait();
    }));
    ASSERT_TRUE(started.WaitFor(std::chrono::seconds(20)));
    w->LogWrite(Rec(kLevelInfo, "A", "taken"));  // fills the queue
    for (int i = 0; i < 4; ++i) w->LogWrite(Rec(kLevelInfo, "A", "refused"));
    gate.Notify();
    want += "taken\n";
    ASSERT_TRUE(testutil::WaitUntil([&] { return ReadAll("log/app-A.log") == want; }));
    w->LogWrite(Rec(kLevelInfo, "A", "taken"));  // taken: the episode goes on
    want += "taken\n";
    ASSERT_TRUE(testutil::WaitUntil([&] { return ReadAll("log/app-A.log") == want; }));
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(w->LostCount(), 12);
  testing::internal::CaptureStderr();
  w->Close();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "FileLogWriter(\"log/app\"): 12 records lost: 队列[A]超过堆积数量[1]！\n");

  // With lines due at once, each refusal is reported while the episode lasts.
  auto v = Make("log/due.log");
  v->ConfigLossReport(std::chrono::hours(1), rt::Duration::zero());
  v->Close();
  testing::internal::CaptureStderr();
  v->LogWrite(Rec(kLevelInfo, "A", "late"));
  v->LogWrite(Rec(kLevelInfo, "A", "later"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "FileLogWriter(\"log/due\"): 1 records lost: [停止工作]不能压入任务\n"
            "FileLogWriter(\"log/due\"): 1 records lost: [停止工作]不能压入任务\n");
}

TEST(LoggerConsoleWriterTest, PrintsFilteredRecordsInOrder) {
  setenv("TZ", "CST-8", 1);
  tzset();
  auto w = NewLoggerConsoleWriter("[%D %T] [%L] %M (%s)\r\n");
  w->SetLvlFilter(kLevelInfo, kLogOpAtLeast);
  testing::internal::CaptureStdout();
  w->LogWrite(Rec(kLevelDebug, "", "dropped"));
  for (int i = 0; i < 20; ++i) w->LogWrite(Rec(kLevelInfo, "", rt::Sprintf("m%d", i)));
  auto r = DefaultWorkers().PostTaskFuncAndWait(rt::Any(w), 20 * rt::kSecond, [] {});
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ran);
  std::string want;
  for (int i = 0; i < 20; ++i) {
    want += rt::Sprintf("[2024-05-06 09:03:07 CST] [INFO] m%d (pkg.Run:12)\r\n", i);
  }
  EXPECT_NE(out.find(want), std::string::npos) << out;
  EXPECT_EQ(out.find("dropped"), std::string::npos);
}

}  // namespace
}  // namespace utils
