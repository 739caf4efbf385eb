/*
 * Checks the media type parser and the form reader against hand-built bodies with the boundary XB.
 * FilePart and ValuePart produce the text of single parts, which the tests join and close with
 * "--XB--"; Read feeds the result to ReadMultipartForm through a DripBody. The FormReadTest cases
 * run once per read size, so the same framing is met whole and cut at different places. Limits and
 * the request entry points are tested separately.
 */
#include "goutils/gohttp/multipart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "goutils/gohttp/request.h"

namespace gohttp {
namespace {

namespace fs = std::filesystem;

// A body that hands out at most `step` bytes per read, so that delimiters
// straddle reads.
class DripBody : public Body {
 public:
  DripBody(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  ReadResult Read(char* p, size_t len) override {
    // The end is reported on a read of its own, never together with bytes.
    if (pos_ == data_.size()) return {0, ErrEOF()};
    size_t n = std::min({len, step_, data_.size() - pos_});
    data_.copy(p, n, pos_);
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

std::string FilePart(const std::string& name, const std::string& file, const std::string& body,
                     const std::string& nl = "\r\n") {
  // The trailing `nl` belongs to the next delimiter, not to the content, so parts can be joined
  // directly and the last one needs "--XB--" behind it. The file name goes in unescaped.
  return "--XB" + nl + "Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + file +
         "\"" + nl + "Content-Type: application/octet-stream" + nl + nl + body + nl;
}
std::string ValuePart(const std::string& name, const std::string& v, const std::string& nl = "\r\n") {
  return "--XB" + nl + "Content-Disposition: form-data; name=\"" + name + "\"" + nl + nl + v + nl;
}

FormResult Read(const std::string& body, int64_t max_memory, size_t step) {
  // The body may go away on return because the form keeps its own content.
  DripBody b(body, step);
  return ReadMultipartForm(b, "XB", max_memory);
}

TEST(ParseMediaType, Table) {
  struct Case {
    std::string in, type, err;
    std::map<std::string, std::string> params;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "multipart/form-data", "", {{"boundary", "abc"}}},
      {"Multipart/Form-Data;BOUNDARY=\"a b;c\"", "multipart/form-data", "", {{"boundary", "a b;c"}}},
      {R"(form-data; name="f"; filename="C:\x\a \"q\".xlsx")", "form-data", "",
       {{"name", "f"}, {"filename", "C:\\x\\a \"q\".xlsx"}}},
      {"text/plain;", "text/plain", "", {}},
      {"", "", "mime: no media type", {}},
      {"text/", "", "mime: expected token after slash", {}},
      {"text/plain; x", "text/plain", "mime: invalid media parameter", {}},
      {"text/plain; a=\"open", "text/plain", "mime: invalid media parameter", {}},
      {"text/plain; a=1; A=2", "text/plain", "mime: duplicate parameter name", {}},
  };
  for (const auto& c : cases) {
    MediaType mt = ParseMediaType(c.in);
    EXPECT_EQ(mt.err ? mt.err.Message() : "", c.err) << c.in;
    // Checked on errors too: the type is set before parameters are parsed, so "text/plain; x"
    // still reports it, while "text/" fails earlier and leaves it empty.
    EXPECT_EQ(mt.type, c.type) << c.in;
    if (c.err.empty()) {
      EXPECT_EQ(mt.params, c.params) << c.in;
    }
  }
}

// The same forms read whole and one byte at a time.
class FormReadTest : public ::testing::TestWithParam<size_t> {};

TEST_P(FormReadTest, FieldsFilesAndFraming) {
  // Near misses of the delimiter: "--XBX" goes on with a letter after the boundary, "-- XB" has a
  // space inside, and the final CR LF "--X" is a mere prefix, followed at once by the real
  // delimiter.
  const std::string tricky = "a\r\n--XBX not a delimiter\r\n-- XB\r\n--X";
  const std::string body = "preamble line\r\n" + ValuePart("v", "one") + ValuePart("v", "two") +
                           FilePart("file", "../dir/a.xlsx", tricky) +
                           FilePart("empty", "C:\\up\\e.bin", "") + ValuePart("", "nameless") +
                           "--XB--\r\nepilogue";
  auto [form, err] = Read(body, 1 << 20, GetParam());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(form->Value["v"], (std::vector<std::string>{"one", "two"}));
  // The nameless part must add no entry.
  EXPECT_EQ(form->Value.size(), 1u);
  const FileHeader* f = form->First("file");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Filename, "a.xlsx");
  EXPECT_EQ(f->Size, static_cast<int64_t>(tricky.size()));
  EXPECT_EQ(f->Header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(f->ReadAll().bytes, tricky);
  EXPECT_TRUE(f->TempPath().empty());
  const FileHeader* e = form->First("empty");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Filename, "e.bin");
  EXPECT_EQ(e->Size, 0);
}

TEST_P(FormReadTest, LineFeedFramingAndEmptyForm) {
  // The first boundary line ends in LF alone, which switches the reader to LF framing. The LF
  // inside the value "x\ny" stays content since no boundary follows it.
  const std::string body = ValuePart("a", "x\ny", "\n") + FilePart("f", "f.txt", "data", "\n") + "--XB--\n";
  auto [form, err] = Read(body, 1 << 20, GetParam());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(form->Value["a"].at(0), "x\ny");
  EXPECT_EQ(form->First("f")->ReadAll().bytes, "data");

  auto [empty, eerr] = Read("--XB--\r\n", 1 << 20, GetParam());
  ASSERT_FALSE(eerr) << eerr.Message();
  EXPECT_TRUE(empty->Value.empty() && empty->File.empty());
}

TEST_P(FormReadTest, LargeFilesGoToTemporaryFiles) {
  const std::string small(100, 's'), big(5000, 'b');
  const std::string body = FilePart("f", "small", small) + FilePart("f", "big", big) +
                           FilePart("f", "fits", std::string(50, 'c')) + "--XB--\r\n";
  // With a budget of 200, "small" leaves 100, "big" does not fit and goes whole to disk without
  // using any, and "fits" takes 50 of the 100.
  auto [form, err] = Read(body, 200, GetParam());
  ASSERT_FALSE(err) << err.Message();
  const auto& files = form->File["f"];
  ASSERT_EQ(files.size(), 3u);
  EXPECT_TRUE(files[0]->TempPath().empty());
  const std::string path = files[1]->TempPath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(fs::file_size(path), big.size());
  EXPECT_EQ(files[1]->Size, 5000);
  auto [opened, oerr] = files[1]->Open();
  ASSERT_FALSE(oerr);
  EXPECT_EQ(ReadAll(*opened, -1).bytes, big);
  EXPECT_TRUE(files[2]->TempPath().empty());  // 100 + 50 within 200

  EXPECT_FALSE(form->RemoveAll());
  EXPECT_FALSE(fs::exists(path));
  // The entry keeps its path after RemoveAll, so opening fails rather than giving empty content.
  EXPECT_TRUE(files[1]->Open().err);

  auto [again, aerr] = Read(body, 200, GetParam());
  ASSERT_FALSE(aerr);
  const std::string path2 = again->File["f"][1]->TempPath();
  EXPECT_TRUE(fs::exists(path2));
  // Drops the only reference to the form; path2 is a copy and survives it.
  again.reset();
  EXPECT_FALSE(fs::exists(path2));  // the last reference removes it
}

TEST_P(FormReadTest, BrokenForms) {
  struct Case {
    std::string body, err;
  } cases[] = {
      {ValuePart("a", "x"), "multipart: NextPart: unexpected EOF"},
      {"--XB\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end", "multipart: NextPart: unexpected EOF"},
      {"no boundary at all", "multipart: NextPart: unexpected EOF"},
      {"--XB\r\nno colon here\r\n\r\nx\r\n--XB--", "malformed MIME header line: no colon here"},
      {"--XB\r\nA: b\r\n\r\nx\r\n--XB junk\r\n", "multipart: expecting a new Part; got line \"junk\\r\\n\""},
  };
  // In the last case the space after the boundary still makes it a delimiter, so the part ends
  // there and NextPart then rejects "junk" where the line should end.
  for (const auto& c : cases) {
    auto [form, err] = Read(c.body, 1 << 20, GetParam());
    EXPECT_FALSE(form);
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.body;
  }
}

// The first size delivers each of these bodies in one read, 1 splits each delimiter, and 7 is one
// more than the 6 bytes of CR LF "--XB", so its cuts fall at shifting places.
INSTANTIATE_TEST_SUITE_P(Reads, FormReadTest, ::testing::Values(1 << 20, 1, 7));

TEST(MultipartForm, Limits) {
  std::string many;
  // 1000 parts would pass; the 1001st fails in NextPart.
  for (int i = 0; i < 1001; ++i) many += ValuePart("v", "x");
  auto [f1, e1] = Read(many + "--XB--\r\n", 0, 1 << 20);
  EXPECT_EQ(e1, ErrMessageTooLarge());

  // Field values may take max_memory + 10 MiB.
  const std::string big(10 << 20, 'v');
  auto [f2, e2] = Read(ValuePart("v", big + "0123456789") + "--XB--\r\n", 0, 1 << 20);
  EXPECT_EQ(e2, ErrMessageTooLarge());
  // The 100 bytes taken off leave room for the part's headers, which share the allowance: 42 bytes
  // for the one header line and 2 for the blank line, 44 in all.
  auto [f3, e3] = Read(ValuePart("v", big.substr(100)) + "--XB--\r\n", 0, 1 << 20);
  EXPECT_FALSE(e3) << e3.Message();
  // No allowance overflows.
  auto [f4, e4] = Read(ValuePart("v", "x") + FilePart("f", "f", "y") + "--XB--\r\n",
                       std::numeric_limits<int64_t>::max(), 1 << 20);
  EXPECT_FALSE(e4) << e4.Message();
}

TEST(MultipartForm, RequestAndFormFile) {
  auto request = [](const std::string& ctype, const std::string& body) {
    auto r = std::make_unique<Request>();
    r->Method = "POST";
    if (!ctype.empty()) r->Header.Set("Content-Type", ctype);
    r->SetBody(std::make_shared<StringBody>(body));
    return r;
  };
  // A field and a file share the name "file", so FormFile has to pick the file part.
  const std::string body = ValuePart("file", "a value") + FilePart("file", "w.xlsx", "PK") + "--XB--\r\n";
  auto ok = request("multipart/form-data; boundary=XB", body);
  auto [fh, form, err] = FormFile(*ok, "file", 1 << 20);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(fh->Filename, "w.xlsx");
  EXPECT_EQ(fh->ReadAll().bytes, "PK");

  EXPECT_EQ(FormFile(*request("multipart/form-data; boundary=XB", body), "other", 1 << 20).err,
            ErrMissingFile());
  EXPECT_EQ(FormFile(*request("application/json", "{}"), "file", 1 << 20).err, ErrNotMultipart());
  EXPECT_EQ(FormFile(*request("", ""), "file", 1 << 20).err, ErrNotMultipart());
  EXPECT_EQ(FormFile(*request("multipart/form-data", body), "file", 1 << 20).err,
            ErrMissingBoundary());
}

}  // namespace
}  // namespace gohttp
