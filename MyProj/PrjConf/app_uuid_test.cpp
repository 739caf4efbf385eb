#include "MyProj/PrjConf/app_uuid.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "MyProj/PrjConf/crc24q.h"
#include "MyProj/PrjConf/hw_addr.h"
#include "goutils/utils/cipher.h"
#include "goutils/utils/executor_test_util.h"
#include "rt/fmt.h"
#include "rt/proc.h"

namespace prjconf {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& name, const std::string& text) {
  std::ofstream(name, std::ios::binary) << text;
}

bool IsHexId(const std::string& s, size_t n) {
  return std::regex_match(s, std::regex(rt::Sprintf("[0-9A-F]{%d}", static_cast<int>(n))));
}

// Starts the identity as start-up does: parse the flags, then compute it.
std::string StartWith(std::vector<std::string> flags) {
  flags.insert(flags.begin(), "srv");
  rt::SetProcessArgsForTest(flags);
  utils::TryFlagParse([](utils::FlagSet& f) { CmdFlagPrepareUUIDFileFunc(f); });
  MakeAppUUIDByStartupArgs("");
  return AppUUID();
}

class AppUUIDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = rt::ProcessArgs();
    SetNetInterfaceListerForTest([] {
      return NetInterfaceList{{NetInterface{2, "eth0", std::string("\x00\x1a\x2b\x3c\x4d\x5e", 6)}},
                              {}};
    });
  }
  void TearDown() override {
    rt::SetProcessArgsForTest(saved_);
    SetNetInterfaceListerForTest(nullptr);
  }
  utils::testutil::TempCwd cwd_;
  std::vector<std::string> saved_;
};

TEST_F(AppUUIDTest, UUIDFileKeepsOneIdentity) {
  std::string first = StartWith({"-uuidfile=id.txt"});
  EXPECT_TRUE(IsHexId(first, 6)) << first;
  ASSERT_TRUE(fs::exists("id.txt"));
  EXPECT_EQ(fs::status("id.txt").permissions() & fs::perms::owner_read, fs::perms::owner_read);
  // The file holds the marker and the identity, enciphered with "qxzv".
  std::string plain = utils::Decrypt(ReadText("id.txt"), "qxzv");
  EXPECT_EQ(plain.substr(3), first);

  EXPECT_EQ(StartWith({"-uuidfile=id.txt"}), first);

  // A file edited by hand is replaced by a new identity.
  WriteText("id.txt", "0123");
  std::string fresh = StartWith({"-uuidfile=id.txt"});
  EXPECT_TRUE(IsHexId(fresh, 6));
  EXPECT_EQ(StartWith({"-uuidfile=id.txt"}), fresh);
}

TEST_F(AppUUIDTest, AppUUIDWinsWithoutTouchingTheFile) {
  EXPECT_EQ(StartWith({"-app-uuid=SITE-7", "-uuidfile=never.txt"}), "SITE-7");
  EXPECT_FALSE(fs::exists("never.txt"));

  WriteText("kept.txt", "not an identity");
  EXPECT_EQ(StartWith({"-uuidfile=kept.txt", "-app-uuid= raw "}), " raw ");
  EXPECT_EQ(ReadText("kept.txt"), "not an identity");
}

// Files written with the built-in key still read; another key is a flag.
TEST_F(AppUUIDTest, UUIDFileKeyFlag) {
  WriteText("old.txt", utils::Encrypt("AIDCAFE01", "qxzv"));
  EXPECT_EQ(StartWith({"-uuidfile=old.txt"}), "CAFE01");

  // Under another key the old file does not decipher: replaced.
  std::string other = StartWith({"-uuidfile=old.txt", "-uuidfile-key=k2"});
  EXPECT_NE(other, "CAFE01");
  EXPECT_EQ(utils::Decrypt(ReadText("old.txt"), "k2").substr(3), other);
  EXPECT_EQ(StartWith({"-uuidfile=old.txt", "-uuidfile-key=k2"}), other);
  // The key flag goes back to its default at the next declaration.
  EXPECT_EQ(UUIDFileKey(), "k2");
  StartWith({});
  EXPECT_EQ(UUIDFileKey(), kDefaultUUIDFileKey);
}

TEST_F(AppUUIDTest, UUIDFileLengthsAndLeadingTexts) {
  std::string id = MakeAppUUIDByUUIDFile("P-", "L-", "len.txt", 10);
  ASSERT_EQ(id.substr(0, 4), "P-L-");
  EXPECT_TRUE(IsHexId(id.substr(4), 10));
  EXPECT_EQ(MakeAppUUIDByUUIDFile("", "", "len.txt", 10), id.substr(4));
  EXPECT_EQ(MakeAppUUIDByUUIDFile("", "", "len.txt", 0), id.substr(4));  // any length
  std::string six = MakeAppUUIDByUUIDFile("", "", "len.txt", 6);           // wrong length
  EXPECT_TRUE(IsHexId(six, 6));

  // The default file name.
  std::string d = MakeAppUUIDByUUIDFile("", "", "", 0);
  EXPECT_TRUE(fs::exists(kDefaultUUIDFile));
  EXPECT_EQ(MakeAppUUIDByUUIDFile("", "", "", 0), d);

  // A file that cannot be written: reported, a new identity all the same.
  testing::internal::CaptureStderr();
  std::string lost = MakeAppUUIDByUUIDFile("", "", "no-such-dir/id.txt", 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "uuid write no-such-dir/id.txt err");
  EXPECT_TRUE(IsHexId(lost, 6));
}

// A directory, FIFO or device in place of the file is neither read nor
// written (it would throw, block or never end): reported, a new identity.
TEST_F(AppUUIDTest, UUIDFileThatIsNotARegularFile) {
  fs::create_directory("a-dir");
  ASSERT_EQ(::mkfifo("a-fifo", 0644), 0);
  for (const std::string name : {"a-dir", "a-fifo", "/dev/zero", "/dev/null"}) {
    testing::internal::CaptureStderr();
    std::string id = MakeAppUUIDByUUIDFile("P-", "", name, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "uuid file " + name + " is not a regular file, not read or written\n");
    EXPECT_EQ(id.substr(0, 2), "P-");
    EXPECT_TRUE(IsHexId(id.substr(2), 6)) << id;
  }
  EXPECT_TRUE(fs::is_fifo("a-fifo"));
}

TEST_F(AppUUIDTest, IdentityFromHardwareAddress) {
  const std::string want = rt::Sprintf("%X", Crc24Q("00:1a:2b:3c:4d:5e"));
  EXPECT_EQ(MakeAppId("", ""), want);
  EXPECT_EQ(MakeAppId(" a", "b\t"), "ab\t" + want);
  EXPECT_EQ(StartWith({}), want);

  SetNetInterfaceListerForTest([] { return NetInterfaceList{}; });
  EXPECT_EQ(MakeAppId("", ""), "0");
  EXPECT_EQ(StartWith({}), "0");
}

}  // namespace
}  // namespace prjconf
