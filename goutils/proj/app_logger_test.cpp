/*
 * Checks how the text of a log.xml becomes a list of filters, and what a logger does when that
 * file cannot be used. The fixture gives each test its own temporary directory; a test puts
 * log.xml there and then either parses the file directly or hands the directory to NewAppLogger.
 * The failure cases capture standard error around the construction, look for the reason in it, and
 * then count the writers that are left.
 */
#include "goutils/proj/app_logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace proj {
namespace {

class LogXmlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs that share the temporary directory apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("applog_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& text) {
    const std::string path = (dir_ / "log.xml").string();
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
    // file closed before the path is returned.
    std::ofstream(path) << text;
    return path;
  }
  std::filesystem::path dir_;
};

TEST(StrToNumSuffix, Table) {
  // With a base of 1024, "10M" is 10 * 1024 * 1024 = 10485760, and "2k" shows that a lower-case
  // suffix counts too. A suffix without digits or an unknown suffix gives 0.
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {{"10M", 10485760}, {"500", 500}, {"M", 0}, {"K", 0}, {"2k", 2048},
               {"1G", 1073741824}, {"x", 0},   {"", 0}, {"12q", 0}};
  for (const auto& c : cases) EXPECT_EQ(StrToNumSuffix(c.text, 1024), c.want) << c.text;
}

TEST_F(LogXmlTest, FiltersLevelsAndSizes) {
  const std::string f = Write(R"(<logging>
  <filter enabled="false"><type>console</type><level>INFO</level></filter>
  <filter enabled="FALSE"><type>console</type><level>DEBUG</level><levelmatch>EQ</levelmatch></filter>
  <filter><type>file</type><level>INFO</level><levelmatch>LT</levelmatch>
    <property name="filename">log/a.log</property><property name="maxsize"> 10M
</property><property name="format">%M</property></filter>
  <filter><type>file</type><level>INFO</level></filter>
  <filter><type>other</type><level>INFO</level></filter>
  <filter><type>console</type><level>bogus</level></filter>
</logging>)");
  auto r = ParseLogXmlConfiguration(f);
  ASSERT_FALSE(r.err);
  // Six filters go in and three come out. The exact text "false" drops the first one, while
  // "FALSE" leaves the second in: its DEBUG level is what filters[0] holds.
  ASSERT_EQ(r.filters.size(), 3u);
  EXPECT_EQ(r.filters[0].type, "console");
  EXPECT_EQ(r.filters[0].level, utils::kLevelDebug);
  EXPECT_EQ(r.filters[0].op, utils::kLogOpEqual);
  EXPECT_EQ(r.filters[1].type, "file");
  EXPECT_EQ(r.filters[1].op, utils::kLogOpAtMost);
  // The property text is " 10M" followed by a line break, so the blanks around the number must not
  // spoil the size.
  EXPECT_EQ(r.filters[1].maxsize, 10485760);
  EXPECT_EQ(r.filters[1].format, "%M\r\n");
  EXPECT_EQ(r.filters[2].level, utils::kLevelInfo);
  EXPECT_EQ(r.filters[2].op, utils::kLogOpAtLeast);
  EXPECT_EQ(r.filters[2].format, kLogXmlDefaultFormat);
}

TEST_F(LogXmlTest, BadFileFallsBackToConsoleWithReason) {
  Write("<logging><filter>");
  testing::internal::CaptureStderr();
  auto log = NewAppLogger("", dir_.string());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("LoadConfiguration: Error: Could not parse XML configuration in"),
            std::string::npos);
  EXPECT_EQ(log->Writers().Count(), 1);
  log->Close();
  auto missing = ParseLogXmlConfiguration((dir_ / "none.xml").string());
  EXPECT_NE(missing.err.Message().find("Could not open"), std::string::npos);
}

// A log.xml that is a directory or a FIFO is reported and the console kept:
// reading it must neither throw nor block.
TEST_F(LogXmlTest, NotARegularFileFallsBackToConsole) {
  const auto path = dir_ / "log.xml";
  for (const bool fifo : {false, true}) {
    if (fifo) {
      // Nothing opens this FIFO for writing, so a plain blocking open for reading would hang the
      // test here.
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    } else {
      std::filesystem::create_directory(path);
    }
    testing::internal::CaptureStderr();
    auto log = NewAppLogger("", dir_.string());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("LoadConfiguration: Error: Could not read \"" + path.string() + "\": "),
              std::string::npos)
        << err;
    EXPECT_EQ(log->Writers().Count(), 1);
    log->Close();
    // The next pass creates a different kind of entry under the same name, which would fail if
    // this one stayed.
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace proj
