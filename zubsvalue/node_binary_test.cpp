/*
 * Checks the payload accessors of binary and extension nodes, then the file reads and writes built
 * on them, using real files. The fixture gives each test its own temporary directory, so a name
 * such as in.bin can recur between tests without clashing. An rt::Error tests false on success,
 * and failure messages are compared word for word, including the lower-cased reason from the C
 * library.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "zubsvalue/node.h"
#include "zubsvalue/test_trees.h"

namespace zubsvalue {
namespace {

using namespace zubsvalue::testing;

class NodeBinaryTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the X's in place, so the template must be a writable array. If it fails, dir_
  // stays empty and gtest skips the test body but still runs TearDown.
  void SetUp() override {
    char tmpl[] = "/tmp/zubsvalue_bin_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // With an error_code, remove_all reports file system errors there instead of throwing, so a
    // failed cleanup does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(NodeBinaryTest, PayloadsOfBinaryAndExtNodes) {
  // Four payload bytes: type 5, then "xyz", hence a BinLen of 4 - 1 = 3.
  ValueRef ext = Bytes(KindExt, std::string("\x05xyz", 4));
  EXPECT_EQ(ext->BinExtType(), 5);
  EXPECT_EQ(ext->BinLen(), 3);
  EXPECT_EQ(ext->Binary(), "xyz");
  ext->SetBinary("ab", false);  // type byte kept, bytes copied whatever the flag
  // The literal is split because a and b are hex digits and would otherwise extend the \x05
  // escape.
  EXPECT_EQ(ext->payload().view(), "\x05" "ab");
  ext->SetExtType(9);
  EXPECT_EQ(ext->payload().view(), "\x09" "ab");

  ValueRef type_only = Bytes(KindExt, "\x07");
  EXPECT_EQ(type_only->BinLen(), 0);
  EXPECT_EQ(type_only->Binary(), "");
  ValueRef empty_ext = Bytes(KindExt, "");
  EXPECT_EQ(empty_ext->BinExtType(), 0);
  empty_ext->SetExtType(4);
  EXPECT_EQ(empty_ext->payload().view(), "\x04");
  // With no type byte to keep, SetBinary turns the extension node into a binary one.
  ValueRef to_bin = Bytes(KindExt, "");
  to_bin->SetBinary("raw", true);
  EXPECT_EQ(to_bin->Type(), KindBinary);
  EXPECT_EQ(to_bin->Binary(), "raw");

  ValueRef bin = Bytes(KindBinary, "abc", 7);
  bin->SetExtType(1);  // only extension nodes have a type byte
  EXPECT_EQ(bin->payload().view(), "abc");
  EXPECT_EQ(bin->BinExtType(), 0);
  const std::string caller = "borrowed";
  bin->SetBinary(caller, false);
  // Equal pointers prove the bytes were borrowed, so the caller's string must outlive their use by
  // the node.
  EXPECT_EQ(bin->Binary().data(), caller.data());
  // Offset 2, length 3 of "borrowed" is "rro"; SetBinary slices the current payload here rather
  // than borrowing from it.
  bin->SetBinary(bin->Binary().substr(2, 3), false);  // its own bytes
  EXPECT_EQ(bin->Binary(), "rro");
  bin->SetBinary(caller, true);
  EXPECT_NE(bin->Binary().data(), caller.data());

  ValueRef text = Str("t");
  text->SetBinary("x", true);
  EXPECT_EQ(text->Type(), KindString);
  EXPECT_EQ(text->BinLen(), 0);
  EXPECT_EQ(text->Binary(), "");
}

TEST_F(NodeBinaryTest, FilesOfPayloads) {
  // The old content is longer than what is saved, so a missing truncation would leave a visible
  // tail.
  const std::string out = Path("out.bin");
  { std::ofstream(out) << "a much longer old content"; }
  // The explicit length is needed because the leading zero byte would end a C string.
  ValueRef bin = Bytes(KindBinary, std::string("\x00\x01\x02", 3));
  EXPECT_FALSE(bin->SaveBinaryToFile(out));
  EXPECT_EQ(Slurp(out), std::string("\x00\x01\x02", 3));
  // Only the bytes after the type byte reach the file.
  EXPECT_FALSE(Bytes(KindExt, "\x05xy")->SaveBinaryToFile(out));
  EXPECT_EQ(Slurp(out), "xy");

  const std::string untouched = Path("in.bin");
  // Other kinds return success before the open, so no file is created.
  EXPECT_FALSE(Str("text")->SaveBinaryToFile(untouched));
  EXPECT_NE(access(untouched.c_str(), F_OK), 0);
  EXPECT_EQ(bin->SaveBinaryToFile(Path("no/such/dir.bin")).Message(),
            "open " + Path("no/such/dir.bin") + ": no such file or directory");

  ValueRef back = Bytes(KindBinary, "");
  EXPECT_FALSE(back->SetBinaryFromFile(out));
  EXPECT_EQ(back->Binary(), "xy");
  ValueRef ext = Bytes(KindExt, "\x03");
  EXPECT_FALSE(ext->SetBinaryFromFile(out));
  EXPECT_EQ(ext->payload().view(), "\x03xy");
  // A failed read returns before SetBinary, which leaves the old payload in place.
  rt::Error err = back->SetBinaryFromFile(Path("missing"));
  EXPECT_EQ(err.Message(), "open " + Path("missing") + ": no such file or directory");
  EXPECT_EQ(back->Binary(), "xy");  // unchanged
  EXPECT_FALSE(Str("t")->SetBinaryFromFile(Path("missing")));  // other kinds: nothing
}

TEST_F(NodeBinaryTest, ReadFile) {
  const std::string empty = Path("empty.bin");
  { std::ofstream f(empty); }
  // A size of 0 still gets a 512-byte buffer; the first read returns 0 and the buffer shrinks to
  // nothing.
  auto [none, err] = ReadFile(empty);
  EXPECT_FALSE(err);
  EXPECT_EQ(none, "");

  const std::string big = Path("in.bin");
  // The buffer starts at 100001 bytes, one spare, so end of file is seen without growing it.
  const std::string content(100000, 'q');
  { std::ofstream(big, std::ios::binary) << content; }
  EXPECT_EQ(ReadFile(big).data, content);

  auto missing = ReadFile(Path("missing"));
  EXPECT_EQ(missing.err.Message(), "open " + Path("missing") + ": no such file or directory");
  EXPECT_TRUE(missing.data.empty());
  // Only regular files are read: a FIFO would block, a device never end.
  auto dir = ReadFile(dir_);
  EXPECT_EQ(dir.err.Message(), "read " + dir_ + ": is a directory");
  const std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(ReadFile(fifo).err.Message(), "read " + fifo + ": not a regular file");
  EXPECT_EQ(ReadFile("/dev/zero").err.Message(), "read /dev/zero: not a regular file");
  // stat follows the link, so the target decides the outcome while the message names the link.
  const std::string link = Path("zero.json");
  ASSERT_EQ(::symlink("/dev/zero", link.c_str()), 0);
  EXPECT_EQ(ReadFile(link).err.Message(), "read " + link + ": not a regular file");
  EXPECT_TRUE(ReadFile(link).data.empty());
}

}  // namespace
}  // namespace zubsvalue
