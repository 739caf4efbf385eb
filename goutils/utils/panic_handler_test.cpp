/*
 * Checks the dump files and console echo of the fault catcher byte by byte, along with its thread
 * starter and the standard-error helpers. The fixture moves each test into an empty directory,
 * because dumps go to the relative path "log/", and fixes the program name so that file names are
 * predictable. Tests capture the standard streams, provoke a fault, then read the files back
 * through Dumps and Read. The dump counter runs on through the whole process, so tests compare
 * numbers relative to the first file they find.
 */
#include "goutils/utils/panic_handler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "rt/proc.h"
#include "rt/time.h"

namespace fs = std::filesystem;

// Outside the anonymous namespace so the stack text can name it.
[[gnu::noinline]] void UtilsDumpThrowerForTest() { rt::Panic("boom"); }

namespace {

// Runs each test in a fresh working directory with a known program name.
class PanicHandlerTest : public testing::Test {
 protected:
  void SetUp() override {
    // POSIX zone text counts westward, so "CST-8" is eight hours ahead of UTC; tzset makes the C
    // library take it up.
    setenv("TZ", "CST-8", 1);
    tzset();
    saved_args_ = rt::ProcessArgs();
    // The path and extension are dropped from the first argument, so dump names begin with
    // "server-".
    rt::SetProcessArgsForTest({"/opt/srv/server.bin", "-x"});
    saved_cwd_ = fs::current_path();
    // The pid and the test's name keep test processes running at the same time out of each other's
    // directories.
    dir_ =
        fs::temp_directory_path() / ("utils-dump-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier run with the same pid would add stray dumps to the counts.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Steps out before deleting, so the process is not left in a removed working directory.
    fs::current_path(saved_cwd_);
    fs::remove_all(dir_);
    rt::SetProcessArgsForTest(saved_args_);
  }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Lists the dumps in numeric order, since directory iteration has no set order and sorting by
  // name would put 10 before 9. Without a log directory the list is empty.
  static std::vector<fs::path> Dumps() {
    std::vector<fs::path> files;
    if (fs::exists("log")) files.assign(fs::directory_iterator("log"), fs::directory_iterator{});
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return SeqOf(a) < SeqOf(b); });
    return files;
  }

  // The dump number of "server-<pid>-<n>-<date>-dump.log".
  static int SeqOf(const fs::path& p) {
    std::string name = p.filename().string();
    std::string stem = "server-" + std::to_string(getpid()) + "-";
    if (name.rfind(stem, 0) != 0) return -1;
    // stoi stops at the first character that is not a digit, so "12-<date>-dump.log" gives 12.
    return std::stoi(name.substr(stem.size()));
  }

  std::string DumpName(int seq) const {
    return "server-" + std::to_string(getpid()) + "-" + std::to_string(seq) + "-" +
           rt::Time::Now().Format("20060102") + "-dump.log";
  }

  std::vector<std::string> saved_args_;
  fs::path saved_cwd_, dir_;
};

TEST_F(PanicHandlerTest, DumpsAreNumberedAndHoldTimeValueAndThrowSiteStack) {
  ASSERT_FALSE(fs::exists("log"));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(utils::PanicHandler(UtilsDumpThrowerForTest));
  // An exception that is not an rt::Fault takes the same path, with its message as the value.
  EXPECT_FALSE(utils::PanicHandler([] { throw std::runtime_error("foreign"); }));
  EXPECT_TRUE(utils::PanicHandler([] {}));
  std::string printed = testing::internal::GetCapturedStdout();

  // The directory was made on demand; two dumps with consecutive numbers.
  std::vector<fs::path> files = Dumps();
  ASSERT_EQ(files.size(), 2u);
  int first = SeqOf(files[0]);
  // At least 1 rather than exactly 1, because earlier tests in the same process may have used up
  // numbers.
  ASSERT_GE(first, 1);
  EXPECT_EQ(files[0].filename().string(), DumpName(first));
  EXPECT_EQ(files[1].filename().string(), DumpName(first + 1));
  // The open mode 0660 leaves no permission bit for others, whatever the umask.
  EXPECT_EQ((fs::status(files[0]).permissions() & fs::perms::others_all), fs::perms::none);

  std::string dump = Read(files[0]);
  // "[yyyy-mm-dd hh:mm:ss]:boom\r\n========\r\n" then the stack of the throw.
  ASSERT_GT(dump.size(), 22u);
  EXPECT_EQ(dump[0], '[');
  // The bracket takes index 0 and the time 1 to 19, so the rest starts at 20. Its 18 characters
  // are "]:" (2), "boom" (4), a line end (2), the rule (8) and a line end (2).
  EXPECT_EQ(dump.substr(20, 18), "]:boom\r\n========\r\n") << dump;
  EXPECT_TRUE(
      rt::ParseInLocation("2006-01-02 15:04:05", dump.substr(1, 19), rt::Zone::Local()).err.ok());
  // The thrower's name shows that the stack was captured where the fault was raised, not where it
  // was caught.
  EXPECT_NE(dump.find("UtilsDumpThrowerForTest"), std::string::npos) << dump;
  EXPECT_NE(Read(files[1]).find("]:foreign\r\n========\r\n"), std::string::npos);

  EXPECT_NE(printed.find("存储异常到文件:  log/" + DumpName(first) +
                         "\nhas error\nboom\n"
                         "debug stack output:\nthread "),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("存储异常到文件:  log/" + DumpName(first + 1) + "\n"), std::string::npos);
}

TEST_F(PanicHandlerTest, DebugStringVariantPutsTheTextLastAndNoTime) {
  testing::internal::CaptureStdout();
  EXPECT_FALSE(utils::PanicHandlerWithDebugString("/api/x", UtilsDumpThrowerForTest));
  std::string printed = testing::internal::GetCapturedStdout();

  std::vector<fs::path> files = Dumps();
  ASSERT_EQ(files.size(), 1u);
  std::string dump = Read(files[0]);
  // Finding the value at position 0 proves that no time stands before it.
  EXPECT_EQ(dump.rfind("boom\r\n========\r\nthread ", 0), 0u) << dump;
  EXPECT_NE(dump.find("UtilsDumpThrowerForTest"), std::string::npos);
  const std::string tail = "\r\n数据:/api/x";
  ASSERT_GE(dump.size(), tail.size());
  EXPECT_EQ(dump.substr(dump.size() - tail.size()), tail);

  // Standard output names the file and the fault, without the stack.
  EXPECT_NE(printed.find("存储异常到文件:  log/"), std::string::npos);
  EXPECT_NE(printed.find("\nhas error\nboom\ndebug stack output:\n"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("UtilsDumpThrowerForTest"), std::string::npos) << printed;
}

TEST_F(PanicHandlerTest, ExactContentOfBothDumpKinds) {
  // A hand-made fault has a known stack, so whole files and the whole echo can be compared instead
  // of fragments.
  const rt::FaultInfo fault{rt::Any(42), "thread 9 [running]:\nf()\n"};
  testing::internal::CaptureStdout();
  utils::WritePanicDump(fault);
  utils::WritePanicDumpWithDebugString(fault, "/api/x");
  std::string printed = testing::internal::GetCapturedStdout();
  std::vector<fs::path> files = Dumps();
  ASSERT_EQ(files.size(), 2u);
  int first = SeqOf(files[0]);

  std::string plain = Read(files[0]);
  ASSERT_GT(plain.size(), 21u);
  // Skips the 20 characters of "[" and the time, the only part that changes between runs.
  EXPECT_EQ(plain.substr(20), "]:42\r\n========\r\nthread 9 [running]:\nf()\n");
  EXPECT_EQ(Read(files[1]), "42\r\n========\r\nthread 9 [running]:\nf()\n\r\n数据:/api/x");
  // The stack ends in a newline of its own and the echo adds another, hence the blank line before
  // the second dump's lines. The second echo ends at the stack heading.
  EXPECT_EQ(printed, "存储异常到文件:  log/" + DumpName(first) +
                         "\nhas error\n42\ndebug stack output:\nthread 9 [running]:\nf()\n\n"
                         "存储异常到文件:  log/" +
                         DumpName(first + 1) + "\nhas error\n42\ndebug stack output:\n");
}

TEST_F(PanicHandlerTest, UnopenableDumpIsReportedInsteadOfWritten) {
  { std::ofstream("log") << "a file in the way"; }  // the directory cannot be made

  // With a plain file named "log" in place, making the directory fails unnoticed and the fault
  // first shows up when the dump is opened, as "not a directory".
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(utils::PanicHandler(UtilsDumpThrowerForTest));
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  // Nothing may reach standard output here: the plain variant reports an open failure on standard
  // error alone.
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("存储异常文件失败: open log/server-"), std::string::npos) << err;
  EXPECT_NE(err.find("-dump.log: not a directory\n捕捉到的异常: boom\n异常堆栈信息: thread "),
            std::string::npos)
      << err;

  // The variant reports on standard output, with the caller's text last.
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(utils::PanicHandlerWithDebugString("/api/x", UtilsDumpThrowerForTest));
  out = testing::internal::GetCapturedStdout();
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  EXPECT_NE(out.find("存储异常文件失败: open log/server-"), std::string::npos) << out;
  EXPECT_NE(out.find("\n捕捉到的异常: boom\n异常堆栈信息: thread "), std::string::npos) << out;
  // The echo puts a space after the colon, unlike the text written into a dump file.
  const std::string last = "\n数据: /api/x\n";
  ASSERT_GE(out.size(), last.size());
  EXPECT_EQ(out.substr(out.size() - last.size()), last) << out;
}

TEST_F(PanicHandlerTest, GoFunc2DumpsAFaultAndEndsOnlyThatThread) {
  ASSERT_TRUE(utils::PanicCatching());
  bool after = false;
  testing::internal::CaptureStdout();
  std::thread t = utils::GoFunc2([&] {
    UtilsDumpThrowerForTest();
    after = true;
  });
  // Joining before reading `after` and the dump list makes sure the thread has finished with both.
  t.join();
  testing::internal::GetCapturedStdout();
  // The fault skips the rest of the function; only the thread ends, and the test itself goes on.
  EXPECT_FALSE(after);
  EXPECT_EQ(Dumps().size(), 1u);

  int ran = 0;
  std::thread ok = utils::GoFunc2([&] { ran = 1; });
  ok.join();
  EXPECT_EQ(ran, 1);
}

TEST(PanicHandlerFatalRec, WithoutFatalRecordFileNothingHappens) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  // Relies on the fatal-record slot being empty, so the call returns before touching any
  // descriptor.
  utils::DeferFatalRec();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(PanicHandlerFatalRec, RedirectingToNoFileFails) {
  // A null file becomes descriptor -1, which dup2 rejects, so the test runner's own standard error
  // stays in place.
  rt::Error err = utils::RedirectStderr(nullptr, "test");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "bad file descriptor");
}

}  // namespace
