/*
 * Exercises the path, file-system, size-text and log-rotation functions, with literal inputs for
 * the purely textual ones and real files for the rest. Tests that touch the disk run in a fixture
 * that gives each of them an empty directory and makes it the working directory, so short relative
 * names work and error messages can be compared word for word. The working directory belongs to
 * the whole process, so these tests must run one after another within a process.
 */
#include "goutils/utils/filefn.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Runs each test in a fresh working directory.
class FileFnTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_cwd_ = fs::current_path();
    // The process id keeps parallel runs apart, the test name keeps the tests of one run apart.
    dir_ =
        fs::temp_directory_path() / ("utils-filefn-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that ended before TearDown may have left this directory
    // behind; its files would upset the checks on missing names.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leave the directory before removing it; otherwise the process would stand in a deleted
    // directory and the next SetUp could not read its current path.
    fs::current_path(saved_cwd_);
    fs::remove_all(dir_);
  }

  // The temporary stream closes at the end of the statement, so the text can be read back as soon
  // as this returns. The parent directory must exist; an existing file is overwritten.
  static void Put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // A missing file reads as "", the same as an empty one, so the tests check absence with
  // fs::exists instead.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path saved_cwd_, dir_;
};

TEST(FilePathTest, ExtractFilePathCleansLexically) {
  // The file name is cut off first and the rest cleaned: "a//b/./c/../d.txt" leaves "a//b/./c/..",
  // which becomes "a/b". For "a/b/" the last separator is the final character, so "b" stays in the
  // result.
  const std::pair<std::string, std::string> cases[] = {
      {"a.txt", "."},
      {"", "."},
      {"/a", "/"},
      {"//", "/"},
      {"up/a.txt", "up"},
      {"a//b/./c/../d.txt", "a/b"},
      {"c:\\dir\\a.txt", "c:/dir"},
      {"/../a", "/"},
      {"../x/a", "../x"},
      {"a/../../b/c", "../b"},
      {"a/b/", "a/b"},
      {"./a", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(utils::ExtractFilePath(in), want) << in;
}

TEST(FilePathTest, NameParts) {
  auto split = utils::Split2PathAndFileName("c:\\dir\\a.txt");
  EXPECT_EQ(split.dir, "c:\\dir\\");
  EXPECT_EQ(split.name, "a.txt");
  split = utils::Split2PathAndFileName("a.txt");
  EXPECT_EQ(split.dir, "");
  EXPECT_EQ(split.name, "a.txt");
  split = utils::Split2PathAndFileName("up/a.txt");
  EXPECT_EQ(split.dir, "up/");
  split = utils::Split2PathAndFileName("c:/x\\a");  // mixed: "\" only in the result
  EXPECT_EQ(split.dir, "c:\\x\\");
  EXPECT_EQ(split.name, "a");

  EXPECT_EQ(utils::DeleteFileNameExt("up/a.tar.gz"), "up/a.tar");
  // The only dot stands before the last "/", so it belongs to the directory and is no extension.
  EXPECT_EQ(utils::DeleteFileNameExt("up.d/a"), "up.d/a");
  EXPECT_EQ(utils::DeleteFileNameExt("a\\b.c"), "a\\b");

  EXPECT_EQ(utils::CombineFilePath("plugs", "", std::string("x.json")), "plugs/x.json");
  EXPECT_EQ(utils::CombineFilePath("", "a", ""), "a");
  // The joining "/" is added without a look at the ends of the parts, hence three in a row.
  EXPECT_EQ(utils::CombineFilePath("a/", "/b"), "a///b");

  EXPECT_EQ(utils::FileNameAddfix("up/a.txt", "p-", "-s"), "up/p-a-s.txt");
  EXPECT_EQ(utils::FileNameAddfix("a", "p-", ""), "p-a");
  // Only ".c" counts as the extension, so the suffix lands after the stem "a.b".
  EXPECT_EQ(utils::FileNameAddfix("c:\\d\\a.b.c", "", "_1"), "c:\\d\\a.b_1.c");
}

TEST_F(FileFnTest, NewFileNameIfExistsThenIncSN) {
  fs::create_directories("up");
  EXPECT_EQ(utils::NewFileNameIfExistsThenIncSN("up/a.txt"), "up/a.txt");
  Put("up/a.txt", "");
  Put("up/a.1.txt", "");
  // Both "a.txt" and "a.1.txt" are taken, so the count goes on to 2.
  EXPECT_EQ(utils::NewFileNameIfExistsThenIncSN("up/a.txt"), "up/a.2.txt");
  Put("a.txt", "");
  EXPECT_EQ(utils::NewFileNameIfExistsThenIncSN("a.txt"), "./a.1.txt");
  Put("noext", "");
  EXPECT_EQ(utils::NewFileNameIfExistsThenIncSN("noext"), "./noext.1");
}

TEST(HumanFilesizeTest, UnitsAndBoundaries) {
  // A unit is used only when the count exceeds it: 1048576 is not above one MB and stays 1024.00
  // KB, one byte more gives 1.00 MB. UINT64_MAX is just under 2^64, and 2^64 / 2^40 = 16777216,
  // which the two decimals round to.
  const std::pair<uint64_t, std::string> cases[] = {
      {0, "0 B"},
      {1024, "1024 B"},
      {1025, "1.00 KB "},
      {1048576, "1024.00 KB "},
      {1048577, "1.00 MB "},
      {1536ull * 1024 * 1024, "1.50 GB "},
      {2ull << 40, "2.00 TB "},
      {UINT64_MAX, "16777216.00 TB "},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(utils::HumanFilesizeU(n), want) << n;
}

TEST_F(FileFnTest, ExistenceSizeAndDirectoryCreation) {
  Put("f", "12345");
  auto e = utils::PathExists("f");
  EXPECT_TRUE(e.exists);
  EXPECT_FALSE(e.err);
  e = utils::PathExists("missing");
  EXPECT_FALSE(e.exists);
  EXPECT_FALSE(e.err);
  e = utils::PathExists("f/x");  // not a directory: an error, not "missing"
  EXPECT_FALSE(e.exists);
  ASSERT_TRUE(e.err);
  EXPECT_EQ(e.err.Message(), "stat f/x: not a directory");

  EXPECT_EQ(utils::FileSize("f").size, 5);
  EXPECT_EQ(utils::FileSize("missing").err.Message(), "stat missing: no such file or directory");

  // An rt::Error tests true when it holds an error, so EXPECT_FALSE here means success.
  EXPECT_FALSE(utils::ForceCreateFilePath("a/b/c.txt"));
  EXPECT_TRUE(fs::is_directory("a/b"));
  EXPECT_FALSE(fs::exists("a/b/c.txt"));
  EXPECT_FALSE(utils::ForceCreateFilePath("a/b/d.txt"));  // exists already
  // "f" is the regular file made above, so creation fails at the first element and the message
  // names "f", not the whole path.
  rt::Error err = utils::ForceCreateFilePath("f/x/y.txt");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "mkdir f: not a directory");
}

TEST_F(FileFnTest, ReadDirAndRangeFiles) {
  fs::create_directories("top/sub/deeper");
  Put("top/a.json", "");
  Put("top/sub/b.json", "");
  Put("top/sub/deeper/c.json", "");

  auto listing = utils::ReadDir("top");
  ASSERT_FALSE(listing.err);
  std::vector<std::string> names;
  for (const auto& info : listing.entries) names.push_back(info.name + (info.is_dir ? "/" : ""));
  // Entries come in file-system order, so they are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.json", "sub/"}));
  auto missing = utils::ReadDir("nope");
  EXPECT_TRUE(missing.entries.empty());
  EXPECT_EQ(missing.err.Message(), "open nope: no such file or directory");

  auto walk = [](int max_depth) {
    std::vector<std::string> seen;
    rt::Error err = utils::rangeFiles(
        "top/", 0, max_depth,
        [&](const std::string& dir, const utils::FileInfo& info) {
          seen.push_back(dir + info.name);
          return true;
        },
        nullptr);
    EXPECT_FALSE(err);
    std::sort(seen.begin(), seen.end());
    return seen;
  };
  // The top is depth 0. With a limit of 1 "top/sub" is still reported as an entry, but its own
  // listing would be at depth 1 and is skipped.
  EXPECT_EQ(walk(1), (std::vector<std::string>{"top/a.json", "top/sub"}));
  EXPECT_EQ(walk(2), (std::vector<std::string>{"top/a.json", "top/sub", "top/sub/b.json",
                                               "top/sub/deeper"}));
  // A limit of 0 means no limit: a.json, sub, sub/b.json, sub/deeper and sub/deeper/c.json make
  // five.
  EXPECT_EQ(walk(0).size(), 5u);

  // A refused entry stops that directory's loop.
  int calls = 0;
  utils::rangeFiles(
      "top/", 0, 0,
      [&](const std::string&, const utils::FileInfo&) {
        ++calls;
        return false;
      },
      nullptr);
  // "top" holds two entries, so a count of one shows that the loop ended at the first refusal.
  EXPECT_EQ(calls, 1);

  // Errors below the top reach only on_error; the top's error is returned.
  EXPECT_TRUE(utils::rangeFiles("nope/", 0, 0, nullptr, nullptr));
  fs::create_directories("top/locked");
  fs::permissions("top/locked", fs::perms::none);
  std::vector<std::string> failed;
  rt::Error err =
      utils::rangeFiles("top/", 0, 0, nullptr, [&](const std::string& path, const rt::Error&) {
        failed.push_back(path);
        return true;
      });
  // Access is restored before the checks, since TearDown has to list this directory to remove it.
  fs::permissions("top/locked", fs::perms::owner_all);
  EXPECT_FALSE(err);
  // Root passes the permission check, so for it the locked directory opens and no error is
  // reported.
  if (geteuid() != 0) {
    EXPECT_EQ(failed, std::vector<std::string>{"top/locked/"});
  }
}

TEST_F(FileFnTest, CheckRotateFileShiftsGenerations) {
  EXPECT_FALSE(utils::CheckRotateFile("app.log"));  // nothing to rotate
  EXPECT_FALSE(fs::exists("app.log.1"));

  Put("app.log", "current");
  Put("app.log.1", "older");
  Put("app.log.100", "oldest");
  // Older generations must move before the current file does; otherwise "current" would replace
  // "older" at .1 before that had moved to .2.
  EXPECT_FALSE(utils::CheckRotateFile("app.log"));
  EXPECT_FALSE(fs::exists("app.log"));
  EXPECT_EQ(Read("app.log.1"), "current");
  EXPECT_EQ(Read("app.log.2"), "older");
  EXPECT_EQ(Read("app.log.100"), "oldest");  // nothing was at .99
  EXPECT_FALSE(fs::exists("app.log.3"));

  // With a full set of generations the oldest is replaced by the one before.
  for (int i = 1; i <= 100; ++i) Put("g.log." + std::to_string(i), std::to_string(i));
  Put("g.log", "new");
  EXPECT_FALSE(utils::CheckRotateFile("g.log"));
  EXPECT_EQ(Read("g.log.100"), "99");
  EXPECT_EQ(Read("g.log.2"), "1");
  EXPECT_EQ(Read("g.log.1"), "new");
  EXPECT_FALSE(fs::exists("g.log.101"));
}

TEST_F(FileFnTest, CheckRotateFileReportsFailedRenames) {
  // Every generation is a non-empty directory, so no rename can replace its
  // target: the 99 moves of older generations fail, then the last one too.
  Put("app.log", "current");
  for (int i = 1; i <= 100; ++i) fs::create_directories("app.log." + std::to_string(i) + "/x");
  testing::internal::CaptureStderr();
  rt::Error err = utils::CheckRotateFile("app.log");
  std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err);
  // This rename puts a file onto a directory, so it fails with another error than the
  // directory-to-directory moves before it.
  EXPECT_EQ(err.Message(), "CheckRotateFile Rename: rename app.log app.log.1: is a directory\n");
  // Stops the test on short output, where substr(20) could throw. The 19 characters after the
  // opening bracket are not compared.
  ASSERT_GT(printed.size(), 22u) << printed;
  EXPECT_EQ(printed[0], '[');
  // Generations move from 99 down to 1, so the last error kept is that of .1 to .2.
  EXPECT_EQ(printed.substr(20),
            "]CheckRotateFile, errcnt:99, last err:rename app.log.1 app.log.2: directory not "
            "empty\r\n");
  EXPECT_EQ(Read("app.log"), "current");
}

}  // namespace
