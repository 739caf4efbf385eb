/*
 * Checks the path helpers against fixed strings, substituted process arguments and the real file
 * system. The path creation test builds a tree under the temporary directory, puts a file in it to
 * provoke a failure, and removes the tree at the end.
 */
#include "dedure/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "rt/proc.h"

namespace {

TEST(PathsTest, PathBaseAndNameWithoutExtension) {
  struct Case {
    std::string path, base, stem;
  } cases[] = {
      {"", ".", ""},
      {"a/b/", "b", "b"},
      {"//", "/", "/"},
      {"c:\\x\\y.txt", "y.txt", "y"},
      {"/opt/srv/server.bin", "server.bin", "server"},
      {"a.tar.gz", "a.tar.gz", "a.tar"},
      {".profile", ".profile", ""},
      {"name", "name", "name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dedure::PathBase(c.path), c.base) << c.path;
    EXPECT_EQ(dedure::ExtractFileNameWithOutPathAndExt(c.path), c.stem) << c.path;
  }
}

TEST(PathsTest, CurrentDirectoryIsTheProgramsDirectory) {
  auto saved = rt::ProcessArgs();
  // The "." element must vanish from the result. A bare program name gives the working directory
  // instead, and an empty argument list gives the empty text.
  rt::SetProcessArgsForTest({"/opt/srv/./bin/server"});
  EXPECT_EQ(dedure::GetCurrentDirectory(), "/opt/srv/bin");
  rt::SetProcessArgsForTest({"server"});
  EXPECT_EQ(dedure::GetCurrentDirectory(), std::filesystem::current_path().string());
  rt::SetProcessArgsForTest({});
  EXPECT_EQ(dedure::GetCurrentDirectory(), "");
  // The substituted arguments would otherwise be seen by later tests.
  rt::SetProcessArgsForTest(saved);
}

TEST(PathsTest, ForceCreatePathMakesParentsAndAcceptsExisting) {
  // The process id keeps parallel runs apart.
  auto root = std::filesystem::temp_directory_path() / ("dedure-paths-" + std::to_string(getpid()));
  std::string deep = (root / "a" / "b" / "c").string();
  EXPECT_TRUE(dedure::ForceCreatePath(deep));
  EXPECT_TRUE(dedure::FileIsExists(deep));
  EXPECT_TRUE(dedure::ForceCreatePath(deep + "/"));
  EXPECT_TRUE(dedure::ForceCreatePath(deep));

  std::string file = (root / "f").string();
  dedure::CacheFile cf{file, std::fopen(file.c_str(), "w")};
  std::fputs("x", cf.fh);
  EXPECT_TRUE(cf.Close().ok());
  EXPECT_TRUE(cf.Close().ok());  // closing twice is harmless
  // A regular file cannot serve as a parent directory.
  EXPECT_FALSE(dedure::ForceCreatePath(file + "/sub"));
  EXPECT_FALSE(dedure::FileIsExists((root / "missing").string()));
  std::filesystem::remove_all(root);
}

}  // namespace
