/*
 * Raises faults under the catch functions and reads back the record files or the standard error
 * text they leave. The fixture gives each test an empty working directory and a fixed program
 * name, so relative record paths land there and the names are predictable up to pid, date and
 * sequence number. The sequence counter belongs to the process and runs on across tests, so a test
 * must not expect its first record to be number 1.
 */
#include "dedure/panic_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "dedure/paths.h"
#include "rt/proc.h"
#include "rt/time.h"

namespace fs = std::filesystem;

// Outside the anonymous namespace so the stack text can name it.
[[gnu::noinline]] void ThrowingTaskForTest() { rt::Panic("boom"); }

namespace {

// Runs each test in a fresh working directory with a known program name.
class PanicRecordTest : public testing::Test {
 protected:
  void SetUp() override {
    // In the POSIX notation the sign is reversed: CST-8 is eight hours ahead of UTC.
    setenv("TZ", "CST-8", 1);
    tzset();
    saved_args_ = rt::ProcessArgs();
    // The records take their name from the first word: /opt/srv/server.bin gives server.
    rt::SetProcessArgsForTest({"/opt/srv/server.bin", "-x"});
    saved_cwd_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("panic-record-" + std::to_string(getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leave the directory before removing it, so the process is not left in a working directory
    // that is gone.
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

  std::vector<std::string> saved_args_;
  fs::path saved_cwd_, dir_;
};

TEST_F(PanicRecordTest, EachFaultGetsItsOwnNumberedRecord) {
  testing::internal::CaptureStdout();
  dedure::EnablePanicRecordFile("log/");
  // The slash already ending log/ is not doubled.
  EXPECT_EQ(dedure::PanicRecordPrefix(), "log/server-" + std::to_string(getpid()) + "-dump");
  EXPECT_FALSE(dedure::DeferCatchPanic(ThrowingTaskForTest));
  // Not only rt::Panic counts: a standard exception is caught and recorded the same way.
  EXPECT_FALSE(dedure::DeferCatchPanic([] { throw std::runtime_error("foreign"); }));
  EXPECT_TRUE(dedure::DeferCatchPanic([] {}));
  std::string printed = testing::internal::GetCapturedStdout();

  std::vector<fs::path> files(fs::directory_iterator("log"), fs::directory_iterator{});
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 2u);
  std::string date = rt::Time::Now().Format("20060102");
  std::string stem = "server-" + std::to_string(getpid()) + "-dump-" + date + "-";
  ASSERT_EQ(files[0].filename().string().rfind(stem, 0), 0u) << files[0];
  // Consecutive sequence numbers (1 and 2 in a fresh process).
  int first = std::stoi(files[0].filename().string().substr(stem.size()));
  EXPECT_EQ(files[1].filename().string(), stem + std::to_string(first + 1) + ".log");
  // Two spaces, as the printing code adds one after a text that already ends in one.
  EXPECT_NE(printed.find("存储异常到文件:  log/" + stem), std::string::npos) << printed;

  std::string record = Read(files[0]);
  EXPECT_EQ(record.substr(0, 1), "[") << record;  // no context line
  EXPECT_NE(record.find("]:boom\r\n" + std::string(45, '-') + "\r\n"), std::string::npos) << record;
  // The stack was taken where the fault was raised, not where it was caught.
  EXPECT_NE(record.find("ThrowingTaskForTest"), std::string::npos) << record;
  EXPECT_NE(Read(files[1]).find("]:foreign\r\n"), std::string::npos);
}

TEST_F(PanicRecordTest, ContextTextLeadsTheRecordAndEmptyDirMeansWorkingDirectory) {
  testing::internal::CaptureStdout();
  dedure::EnablePanicRecordFile("");
  dedure::DeferCatchPanicArgs([] { rt::Panic(42); }, {"ctx text"});
  // A context may also be a function, called for its text when the record is written.
  auto fn = rt::MakeFunc<std::string()>([] { return std::string("from func"); });
  dedure::DeferCatchPanicArgs([] { rt::Panic(43); }, {fn});
  testing::internal::GetCapturedStdout();

  std::vector<fs::path> files(fs::directory_iterator("."), fs::directory_iterator{});
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 2u);
  // rfind with position 0 matches only at the start, so the context must lead the record.
  EXPECT_EQ(Read(files[0]).rfind("ctx text\r\n[", 0), 0u);
  EXPECT_EQ(Read(files[1]).rfind("from func\r\n[", 0), 0u);
}

TEST_F(PanicRecordTest, UnopenableRecordGoesToStandardError) {
  std::ofstream("blocker") << "x";  // a file where the directory should be
  // mkdir cannot create a directory below a regular file, so opening the record fails and the
  // fallback text is used.
  dedure::EnablePanicRecordFile("blocker/log");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(dedure::DeferCatchPanicArgs([] { rt::Panic("lost"); }, {"ctx"}));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("存储异常文件失败: open blocker/log/server-"), std::string::npos) << err;
  EXPECT_NE(err.find("捕捉到的异常: lost\n"), std::string::npos) << err;
  EXPECT_NE(err.find("ctx\r\n["), std::string::npos) << err;
  EXPECT_NE(err.find("]异常堆栈信息:thread "), std::string::npos) << err;
}

TEST(ThreadNumberTest, DiffersBetweenThreads) {
  uint64_t mine = dedure::GetCurrentGoRoutineID();
  uint64_t other = 0;
  // join makes the write to other visible before it is compared.
  std::thread([&] { other = dedure::GetCurrentGoRoutineID(); }).join();
  EXPECT_NE(mine, 0u);
  EXPECT_NE(mine, other);
  EXPECT_EQ(mine, dedure::GetCurrentGoRoutineID());
}

}  // namespace
