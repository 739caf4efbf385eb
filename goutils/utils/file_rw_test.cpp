/*
 * Runs the line readers on in-memory streams and the file functions in a temporary directory that
 * belongs to one test. Seen records what a line callback receives and can refuse at a chosen
 * index, while FailingBuf supplies a stream that breaks after its text. The line cases run through
 * both line functions, which must agree on short lines and differ on those longer than the buffer.
 * File results are read back through separate standard-library calls, not through the code under
 * test.
 */
#include "goutils/utils/file_rw.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "goutils/utils/text.h"

namespace fs = std::filesystem;

namespace {

struct Seen {
  std::vector<std::pair<int, std::string>> lines;
  // The returned function points to this object, which must outlive it. The default of -1 matches
  // no index, so nothing is refused.
  utils::LineFunc Collect(int stop_at = -1) {
    return [this, stop_at](int i, std::string_view line) {
      // Copied, because the view is valid only during the call. Recording comes before the answer,
      // so a refused line is in the list too.
      lines.emplace_back(i, std::string(line));
      return i != stop_at;
    };
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& [i, s] : lines) out.push_back(s);
    return out;
  }
};

using Lines = std::vector<std::string>;

TEST(ReadPerLineTest, SplitsAtLineEnds) {
  const std::pair<std::string, Lines> cases[] = {
      {"a\r\nb", {"a", "b"}},       {"", {}},         {"a\n", {"a"}},
      {"a\n\nb\n", {"a", "", "b"}}, {"x\r", {"x\r"}},  // a CR without LF stays
      {"\r\n\r\n", {"", ""}},
  };
  for (const auto& [text, want] : cases) {
    std::istringstream in(text);
    Seen seen;
    auto [n, err] = utils::ReadPerLine(in, seen.Collect());
    EXPECT_FALSE(err);
    EXPECT_EQ(seen.Texts(), want) << text;
    // The refused-line rule plays no part here, so the count equals the number of lines; an empty
    // stream gives 0 and not one empty line.
    EXPECT_EQ(n, static_cast<int64_t>(want.size()));
    for (size_t i = 0; i < seen.lines.size(); ++i)
      EXPECT_EQ(seen.lines[i].first, static_cast<int>(i));

    std::istringstream again(text);
    Seen joined;
    EXPECT_EQ(utils::ReadPerLineEx(again, joined.Collect()).count, n);
    EXPECT_EQ(joined.Texts(), want);
  }
}

TEST(ReadPerLineTest, StopsWhenTheCallbackRefuses) {
  std::istringstream in("a\nb\nc\n");
  Seen seen;
  auto [n, err] = utils::ReadPerLine(in, seen.Collect(1));
  EXPECT_EQ(n, 1);
  EXPECT_FALSE(err);
  EXPECT_EQ(seen.Texts(), (Lines{"a", "b"}));

  std::istringstream in2("a\nb\nc\n");
  Seen seen2;
  EXPECT_EQ(utils::ReadPerLineEx(in2, seen2.Collect(1)).count, 1);
  EXPECT_EQ(seen2.Texts(), (Lines{"a", "b"}));
}

TEST(ReadPerLineTest, LongLinesComeInPiecesUnlessJoined) {
  const std::string long_line(5000, 'x');
  std::istringstream in(long_line + "\ny");
  Seen pieces;
  // 5000 bytes come as 4096 and 904, and "y" is the third call; joined below, the same text makes
  // two.
  EXPECT_EQ(utils::ReadPerLine(in, pieces.Collect()).count, 3);
  EXPECT_EQ(pieces.Texts(), (Lines{long_line.substr(0, 4096), long_line.substr(4096), "y"}));

  std::istringstream in2(long_line + "\ny");
  Seen joined;
  EXPECT_EQ(utils::ReadPerLineEx(in2, joined.Collect()).count, 2);
  EXPECT_EQ(joined.Texts(), (Lines{long_line, "y"}));

  // A "\r\n" split by the buffer's end is not cut apart: the CR goes with the
  // next piece, which is then an empty line end.
  const std::string almost(4095, 'x');
  std::istringstream in3(almost + "\r\nz");
  Seen split;
  utils::ReadPerLine(in3, split.Collect());
  // The CR is the 4096th byte and fills the buffer. It is held back for the second piece, which is
  // "\r\n" and so arrives as an empty line with its own index.
  EXPECT_EQ(split.Texts(), (Lines{almost, "", "z"}));
  std::istringstream in4(almost + "\r\nz");
  Seen whole;
  utils::ReadPerLineEx(in4, whole.Collect());
  // Joining adds that empty piece to the 4095 bytes, so the extra line disappears.
  EXPECT_EQ(whole.Texts(), (Lines{almost, "z"}));
}

// Gives its text, then fails.
class FailingBuf : public std::streambuf {
 public:
  explicit FailingBuf(std::string text) : text_(std::move(text)) {
    // The get area points into the member, not the parameter, whose storage may be gone or moved
    // from. The whole text can be read without a call to underflow.
    setg(text_.data(), text_.data(), text_.data() + text_.size());
  }

 protected:
  // Called once the text is used up. std::istream catches the exception and sets its bad bit,
  // which the line readers report as "read error".
  int_type underflow() override { throw std::runtime_error("device gone"); }

 private:
  std::string text_;
};

TEST(ReadPerLineTest, ReadErrorEndsWithTheError) {
  FailingBuf buf("a\nbc");
  std::istream in(&buf);
  Seen seen;
  auto [n, err] = utils::ReadPerLine(in, seen.Collect());
  // "bc" was read before the failure, so it is delivered and counted; the error comes from the
  // call after it.
  EXPECT_EQ(seen.Texts(), (Lines{"a", "bc"}));
  EXPECT_EQ(n, 2);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "read error");

  FailingBuf buf2("a\nbc");
  std::istream in2(&buf2);
  Seen joined;
  auto ex = utils::ReadPerLineEx(in2, joined.Collect());
  EXPECT_EQ(joined.Texts(), (Lines{"a", "bc"}));
  EXPECT_TRUE(ex.err);
}

class FileRwTest : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep runs going on at the same time out of each other's directory.
    dir_ =
        fs::temp_directory_path() / ("utils-filerw-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same id and name may have left, so each test starts
    // empty.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string P(const std::string& name) const { return (dir_ / name).string(); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  static mode_t Umask() {
    // The mask can be read through this call only by setting it, so it is put back at once. It
    // belongs to the whole process, and files created in between would get the wrong mode.
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }

  fs::path dir_;
};

TEST_F(FileRwTest, CreatingFilesFromStreamsAndBytes) {
  std::string text(3000, 'q');
  text += "end";
  std::istringstream in(text);
  auto [n, err] = utils::NewFileFromReader(P("a"), in);
  EXPECT_FALSE(err);
  // 3003 bytes do not fit the 1024-byte pieces evenly, so the last, shorter piece is covered as
  // well.
  EXPECT_EQ(n, 3003);
  EXPECT_EQ(Read(P("a")), text);
  // With a mask of 022, for example, the file must have mode 0644.
  EXPECT_EQ(Mode(P("a")), 0666 & ~Umask());

  // An existing file is emptied first.
  auto d = utils::NewFileData(P("a"), "short");
  EXPECT_FALSE(d.err);
  EXPECT_EQ(d.count, 5);
  // Had the old 3003 bytes not been dropped, the rest of them would follow "short".
  EXPECT_EQ(Read(P("a")), "short");

  auto bad = utils::NewFileData(P("no/such/dir"), "x");
  EXPECT_EQ(bad.err.Message(), "open " + P("no/such/dir") + ": no such file or directory");

  FailingBuf failing("abc");
  std::istream fin(&failing);
  auto partial = utils::NewFileFromReader(P("b"), fin);
  // The bytes read before the failure are written and counted, and the file stays with them.
  EXPECT_EQ(partial.count, 3);
  EXPECT_TRUE(partial.err);
  EXPECT_EQ(Read(P("b")), "abc");
}

TEST_F(FileRwTest, CopyFileAndMD5) {
  std::string data;
  // The cast keeps the low eight bits, so the data runs through all byte values, zero and line
  // ends included; a copy that treated it as text would show.
  for (int i = 0; i < 10000; ++i) data += static_cast<char>(i * 7);
  ASSERT_FALSE(utils::NewFileData(P("src"), data).err);
  auto [n, err] = utils::CopyFile(P("src"), P("dst"));
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 10000);
  EXPECT_EQ(Read(P("dst")), data);
  auto missing = utils::CopyFile(P("nope"), P("dst"));
  EXPECT_EQ(missing.count, 0);
  EXPECT_EQ(missing.err.Message(), "open " + P("nope") + ": no such file or directory");

  // Two pieces, the last one shorter.
  EXPECT_EQ(utils::MD5SumFile(P("src")), utils::MD5Buf(data));
  ASSERT_FALSE(utils::NewFileData(P("empty"), "").err);
  EXPECT_EQ(utils::MD5SumFile(P("empty")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(utils::MD5SumFile(P("nope")), "open " + P("nope") + ": no such file or directory");
}

}  // namespace
