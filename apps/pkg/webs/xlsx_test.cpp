// The workbook writer and reader: workbooks written here are checked with
// openpyxl, workbooks written by openpyxl (and hand-made archives) are read
// here.
#include "apps/pkg/webs/xlsx.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/pkg/webs/webs_test_util.h"
#include "apps/pkg/webs/xlsx_test_util.h"
#include "testsupport/packages.h"

namespace webs {
namespace {

namespace fs = std::filesystem;

// Checks workbooks in both directions and the bounds on reading them. Fixture tests work in a
// directory of their own: mkexcel's output is read back by ReadXlsxSheet and then by a Python
// child process, and workbooks made by Python scripts go through the same reader. The bounds tests
// build archives with testutil::Zip and hand the bytes over directly; ZipHeaders patches the
// declared sizes between those two steps. Refusals are paired with a read of comparable data that
// succeeds, so that a failure points at the bound and not at a malformed workbook.
constexpr char kPython[] = "/usr/bin/python3";

bool HaveOpenpyxl() {
  // The static keeps the answer of the first probe, so the interpreter is started for it once per
  // process. An exit status of 0 means that the import worked.
  static const bool ok = std::system((std::string(kPython) + " -c 'import openpyxl' 2>/dev/null").c_str()) == 0;
  return ok;
}

// Runs a Python script with the arguments; its standard output.
std::string Python(const fs::path& dir, const std::string& script, const std::string& args) {
  // Both names are fixed, so a second call in the same directory overwrites the script and output
  // of the first. Calls sharing a directory must therefore run one after another.
  const fs::path py = dir / "script.py", out = dir / "out.txt";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // script before the interpreter opens it.
  std::ofstream(py) << script;
  // The shell splits `args` on blanks, which lets one string carry several arguments: the first
  // becomes sys.argv[1].
  std::string cmd = std::string(kPython) + " " + py.string() + " " + args + " > " + out.string();
  // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns a string. After a failure the output file is still read.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return testutil::ReadFile(out.string());
}

class XlsxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / testsupport::UniqueName("xlsx");
    fs::create_directories(dir_);
  }
  // GoogleTest runs this after a failed ASSERT too, so a test that stops early still leaves no
  // directory behind.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(XlsxTest, WriterPathRules) {
  wrapper::SuperValue rows = wrapper::NewSVArrayCache(false);
  // mkexcel looks for the last '/': here there is none, and in the next call nothing follows it.
  // Both return before a workbook is created.
  EXPECT_EQ(mkexcel(rows, "plain.xlsx", {"a"}).err.Message(), "请指正确的文件路径");
  EXPECT_EQ(mkexcel(rows, (dir_ / "d").string() + "/", {"a"}).err.Message(), "请指正确的文件路径");
  // A bare name would have been written to the working directory, outside the one TearDown
  // removes.
  EXPECT_FALSE(fs::exists("plain.xlsx"));
  // Neither "a" nor "b" exists yet. mkexcel creates them just before workbook_close, the step that
  // opens the target file, so swapping those two would make this case fail.
  const std::string deep = (dir_ / "a" / "b" / "c.xlsx").string();
  auto [path, err] = mkexcel(rows, deep, {"a"});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(path, deep);
  EXPECT_TRUE(fs::exists(deep));
}

TEST_F(XlsxTest, WrittenWorkbookReadsBack) {
  // Rows are objects, and the writer takes their values by position: a, b, c and d land in columns
  // A to D, and the keys are not written. The second row has an empty first value and characters
  // that XML must escape.
  wrapper::SuperValue rows = wrapper::NewSVFromBufCache(
      R"([{"a":"站A","b":-2178000.123456,"c":7,"d":{"k":1}},{"a":"","b":"x<&>\"y"}])", false).sv;
  const std::string path = (dir_ / "w.xlsx").string();
  std::vector<std::string> headers;
  // Twelve headers reach past the ten widened columns, so that K can be checked for the default
  // width below.
  for (int i = 0; i < 12; ++i) headers.push_back(rt::Sprintf("H%d", i));
  ASSERT_FALSE(mkexcel(rows, path, headers).err);

  // The writer names the sheet "sheet1"; asking for "SHEET1" checks that the lookup ignores case.
  XlsxSheet s = ReadXlsxSheet(XlsxSource::File(path), "SHEET1");
  ASSERT_FALSE(s.err) << s.err.Message();
  ASSERT_TRUE(s.found);
  ASSERT_EQ(s.rows.size(), 3u);
  EXPECT_EQ(s.rows[0].size(), 12u);
  EXPECT_EQ(s.rows[1][0], "站A");
  EXPECT_EQ(s.rows[1][1], "-2178000.123456");
  EXPECT_EQ(s.rows[1][2], "7");
  // A nested object is written as its text. Looking for the key alone keeps the test independent
  // of spacing in that text.
  EXPECT_NE(s.rows[1][3].find("\"k\""), std::string::npos);
  // The empty first cell keeps its place because B3 follows it, and the row ends at its own last
  // cell: two entries, not padded to the twelve of the header.
  EXPECT_EQ(s.rows[2], (std::vector<std::string>{"", "x<&>\"y"}));

  ZUB_NEED_PACKAGE(HaveOpenpyxl(), "python3-openpyxl");
  std::string seen = Python(dir_, R"(
import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb.worksheets[0]
print(wb.sheetnames)
a = ws.column_dimensions["A"]
print(a.min, a.max, a.width, ws.column_dimensions["K"].width)
print([c.value for c in ws[1]][:3], ws["A2"].value, ws["A2"].data_type, ws["C2"].data_type)
)", path);
  // One column entry covers 1 to 10. Its width is the 20 asked for plus cell padding, at 7 pixels
  // a digit and 5 of padding: (20 * 7 + 5) / 7, cut down to a 256th, is 5302 / 256 = 20.7109375. K
  // shows openpyxl's default of 13. C2 holds 7 but has type "s", since the writer stores every
  // cell as text.
  EXPECT_EQ(seen,
            "['sheet1']\n1 10 20.7109375 13.0\n"
            "['H0', 'H1', 'H2'] 站A s s\n");
}

TEST_F(XlsxTest, OpenpyxlWorkbooks) {
  ZUB_NEED_PACKAGE(HaveOpenpyxl(), "python3-openpyxl");
  // The wanted sheet comes second, after one with other content, so a reader that took the first
  // sheet would fail.
  Python(dir_, R"(
import sys, openpyxl
wb = openpyxl.Workbook()
wb.active.title = "Other"
wb.active["A1"] = "not this one"
ws = wb.create_sheet("SHEET1")
ws.append(["名", "num", "fmt"])
ws["A2"] = 2000000.123
ws["B2"] = 0.1
ws["C2"] = 1234.5
ws["C2"].number_format = "#,##0.000"
ws["D2"] = 3.14159
ws["D2"].number_format = "0.00"
ws["E2"] = 42
ws["E2"].number_format = "0"
ws["F2"] = True
ws["G2"] = 1e-7
ws["H2"] = 2.5
ws["H2"].number_format = "0.0%"
ws["C4"] = "sparse"
ws["A6"] = "after gap"
wb.save(sys.argv[1])
)", (dir_ / "o.xlsx").string());
  XlsxSheet s = ReadXlsxSheet(XlsxSource::File((dir_ / "o.xlsx").string()), "Sheet1");
  ASSERT_FALSE(s.err) << s.err.Message();
  ASSERT_TRUE(s.found);
  // Rows 3 and 5 have no cells but still take a place, so rows[r - 1] is sheet row r.
  ASSERT_EQ(s.rows.size(), 6u);
  EXPECT_EQ(s.rows[0], (std::vector<std::string>{"名", "num", "fmt"}));
  // Grouping and fixed decimals are applied (1234.5 gives "1,234.500"), 1e-7 is spelled out
  // without an exponent, and the percent format leaves the stored 2.5 as it is.
  EXPECT_EQ(s.rows[1], (std::vector<std::string>{"2000000.123", "0.1", "1,234.500", "3.14", "42",
                                                  "TRUE", "0.0000001", "2.5"}));
  EXPECT_TRUE(s.rows[2].empty());
  EXPECT_EQ(s.rows[3], (std::vector<std::string>{"", "", "sparse"}));
  EXPECT_TRUE(s.rows[4].empty());
  EXPECT_EQ(s.rows[5], (std::vector<std::string>{"after gap"}));

  // The third argument caps the columns: 2 keeps A and B. Row 4 has its one value in C, so it
  // comes back empty but is not dropped.
  XlsxSheet cut = ReadXlsxSheet(XlsxSource::File((dir_ / "o.xlsx").string()), "sheet1", 2);
  EXPECT_EQ(cut.rows[1], (std::vector<std::string>{"2000000.123", "0.1"}));
  EXPECT_TRUE(cut.rows[3].empty());

  // A missing sheet is no error: `err` stays unset and `found` is false, so a caller has to look
  // at both.
  XlsxSheet none = ReadXlsxSheet(XlsxSource::File((dir_ / "o.xlsx").string()), "Sheet2");
  EXPECT_FALSE(none.err);
  EXPECT_FALSE(none.found);
}

// Hand-made archives: rich runs in shared strings, prefixed element names,
// and an entry whose declared size is wrong.
TEST_F(XlsxTest, HandMadeArchives) {
  // The script writes a valid archive to argv[1], then copies it to argv[2] with the sheet's
  // uncompressed size set to argv[3] in both the local and the central header. The second cell and
  // the second row carry no reference, so the reader has to place them after their predecessors.
  const std::string script = R"(
import sys, zipfile, struct
ns = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
parts = {
 "xl/workbook.xml": '<workbook %s><sheets><sheet name="sheet1" sheetId="1" r:id="rId7"/></sheets></workbook>' % ns,
 "xl/_rels/workbook.xml.rels": '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId7" Target="/xl/worksheets/s.xml"/></Relationships>',
 "xl/sharedStrings.xml": '<x:sst xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:si><x:r><x:t>基站</x:t></x:r><x:r><x:t xml:space="preserve">名 </x:t></x:r><x:rPh><x:t>ignored</x:t></x:rPh></x:si><x:si><x:t>plain</x:t></x:si></x:sst>',
 "xl/worksheets/s.xml": '<worksheet %s><sheetData><row r="1"><c r="B1" t="s"><v>0</v></c><c t="s"><v>1</v></c><c r="E1" t="inlineStr"><is><t>in</t></is></c></row><row><c r="A2" t="str"><v>f</v></c></row></sheetData></worksheet>' % ns,
}
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for k, v in parts.items(): z.writestr(k, v)
data = bytearray(open(sys.argv[1], "rb").read())
name = b"xl/worksheets/s.xml"
for sig, size_off, name_len_off, name_off in ((b"PK\x03\x04", 22, 26, 30), (b"PK\x01\x02", 24, 28, 46)):
    i = 0
    while True:
        i = data.find(sig, i)
        if i < 0: break
        n = struct.unpack_from("<H", data, i + name_len_off)[0]
        if bytes(data[i + name_off:i + name_off + n]) == name:
            struct.pack_into("<I", data, i + size_off, int(sys.argv[3]))
        i += 4
open(sys.argv[2], "wb").write(data)
)";
  const std::string good = (dir_ / "good.xlsx").string();
  Python(dir_, script, good + " " + (dir_ / "small.xlsx").string() + " 5");
  Python(dir_, script, good + " " + (dir_ / "big.xlsx").string() + " 100000000");
  XlsxSheet s = ReadXlsxSheet(XlsxSource::Bytes(testutil::ReadFile(good)), "Sheet1");
  ASSERT_FALSE(s.err) << s.err.Message();
  ASSERT_EQ(s.rows.size(), 2u);
  // The runs are joined with the trailing blank kept, and the rPh text is left out. The cell
  // without a reference follows B1 and becomes C1; D1 is a gap before E1.
  EXPECT_EQ(s.rows[0], (std::vector<std::string>{"", "基站名 ", "plain", "", "in"}));
  EXPECT_EQ(s.rows[1], (std::vector<std::string>{"f"}));
  for (const char* f : {"small.xlsx", "big.xlsx"}) {
    XlsxSheet bad = ReadXlsxSheet(XlsxSource::Bytes(testutil::ReadFile((dir_ / f).string())), "Sheet1");
    // Refusing the file and reading it fully are both accepted. What must not happen is success
    // with other rows, such as a sheet cut at the declared size.
    EXPECT_TRUE(bad.err || bad.rows == s.rows) << f;
  }
  EXPECT_TRUE(ReadXlsxSheet(XlsxSource::Bytes("not a zip"), "Sheet1").err);
  EXPECT_TRUE(ReadXlsxSheet(XlsxSource::Bytes(""), "Sheet1").err);
}

// One read is bounded: a part past its bound (as declared, or as it
// inflates), parts together past the total, and strings and cells kept past
// the total are refused; the same workbooks read under the default bounds.
TEST(XlsxBounds, ReadsAreBounded) {
  using testutil::BookParts;
  using testutil::InlineRow;
  const std::string big(40000, 'a');
  // Forty small cells all point at shared string 0. With its 2000 bytes they expand to 80000, past
  // the total of 65536, although the parts themselves are small.
  const std::string ref_cells = [] {
    std::string row = "<row r=\"1\">";
    for (int i = 0; i < 40; ++i) row += R"(<c t="s"><v>0</v></c>)";
    return row + "</row>";
  }();
  // 30000 is under the part bound of 32768, and two such parts still fit the total of 65536; the
  // three used together, 90000, do not.
  const std::string pad(30000, ' ');
  struct Case {
    std::string name;
    testutil::Parts parts;
  } cases[] = {
      {"shared strings past the part bound",
       BookParts(InlineRow(1, {"a"}), "<sst><si><t>" + big + "</t></si></sst>")},
      {"styles past the part bound",
       BookParts(InlineRow(1, {"a"}), "", "<styleSheet>" + big + "</styleSheet>")},
      {"sheet past the part bound", BookParts(InlineRow(1, {big}))},
      {"parts together past the total", BookParts(InlineRow(1, {pad}), "<sst>" + pad + "</sst>",
                                                  "<styleSheet>" + pad + "</styleSheet>")},
      {"cells past the total",
       BookParts(ref_cells, "<sst><si><t>" + std::string(2000, 'b') + "</t></si></sst>")},
      {"rows past the total", BookParts(InlineRow(1048576, {"a"}))},
  };
  XlsxLimits small;
  small.part_bytes = 32 << 10;
  small.total_bytes = 64 << 10;
  // The control: an ordinary small workbook must pass under the same bounds, or the refusals below
  // would prove nothing.
  XlsxSheet fits =
      ReadXlsxSheet(XlsxSource::Bytes(testutil::Zip(BookParts(InlineRow(1, {"a", "b"})))), "Sheet1",
                    16384, small);
  ASSERT_FALSE(fits.err) << fits.err.Message();
  EXPECT_EQ(fits.rows, (std::vector<std::vector<std::string>>{{"a", "b"}}));
  for (const Case& c : cases) {
    const std::string book = testutil::Zip(c.parts);
    XlsxSheet refused = ReadXlsxSheet(XlsxSource::Bytes(book), "Sheet1", 16384, small);
    EXPECT_TRUE(refused.err) << c.name;
    // A refused read hands back nothing partial, even when the bound is hit after some rows were
    // parsed.
    EXPECT_FALSE(refused.found) << c.name;
    EXPECT_TRUE(refused.rows.empty()) << c.name;
    // Reading the same bytes under the default bounds shows that the workbook itself is well
    // formed.
    XlsxSheet read = ReadXlsxSheet(XlsxSource::Bytes(book), "Sheet1");
    EXPECT_FALSE(read.err) << c.name << ": " << read.err.Message();
    EXPECT_TRUE(read.found) << c.name;
  }
}

// The local and central headers of entry `name` in a zip archive made by
// testutil::Zip (no extra fields, no data descriptor), to rewrite what they
// declare: the method, CRC and uncompressed size.
class ZipHeaders {
 public:
  // Both offsets are found once. The setters overwrite bytes in place and never change the length,
  // so the offsets stay valid.
  ZipHeaders(std::string zip, const std::string& name) : zip_(std::move(zip)) {
    local_ = Find("PK\x03\x04", 26, 30, name);
    central_ = Find("PK\x01\x02", 28, 46, name);
  }
  // Crc and the setters index from these offsets, so this must hold before they are used.
  bool ok() const { return local_ != std::string::npos && central_ != std::string::npos; }
  uint32_t Crc() const { return Get(central_ + 16, 4); }
  void SetMethod(uint16_t m, bool local = true, bool central = true) {
    if (local) Put(local_ + 8, 2, m);
    if (central) Put(central_ + 10, 2, m);
  }
  void SetCrc(uint32_t crc) {
    Put(local_ + 14, 4, crc);
    Put(central_ + 16, 4, crc);
  }
  // Only the uncompressed size changes. The compressed size stays true, so the entry's data can
  // still be located.
  void SetSize(uint32_t size, bool local = true, bool central = true) {
    if (local) Put(local_ + 22, 4, size);
    if (central) Put(central_ + 24, 4, size);
  }
  const std::string& bytes() const { return zip_; }

 private:
  size_t Find(std::string_view sig, size_t name_len_at, size_t name_at,
              const std::string& name) const {
    // The signature bytes may also turn up inside compressed data, so a hit counts only if the
    // name length and the name match too.
    for (size_t i = zip_.find(sig); i != std::string::npos; i = zip_.find(sig, i + 4)) {
      if (Get(i + name_len_at, 2) == name.size() &&
          zip_.compare(i + name_at, name.size(), name) == 0) {
        return i;
      }
    }
    return std::string::npos;
  }
  uint32_t Get(size_t at, int n) const {
    uint32_t v = 0;
    // Zip fields are little-endian, so the loop starts at the highest byte: 64 00 00 00 in hex
    // gives 100. The cast keeps bytes from 0x80 up from being sign-extended into the result.
    for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(zip_[at + i]);
    return v;
  }
  void Put(size_t at, int n, uint32_t v) {
    for (int i = 0; i < n; ++i) zip_[at + i] = static_cast<char>(v >> (8 * i) & 0xff);
  }
  std::string zip_;
  size_t local_ = std::string::npos, central_ = std::string::npos;
};

// An archive's declared sizes are outside input too: a sheet part that
// declares less than it holds never brings more than the part's bound into
// memory. The sheet is a small document followed by 1 MiB of blanks, read
// under bounds of 32 KiB a part: with its true sizes it is refused.
TEST(XlsxBounds, DeclaredSizesThatLie) {
  using testutil::BookParts;
  using testutil::InlineRow;
  const std::string sheet = "xl/worksheets/sheet1.xml";
  const testutil::Parts doc = BookParts(InlineRow(1, {"a", "b"}));
  // BookParts puts the sheet third, hence index 2 here and below.
  const size_t doc_size = doc[2].second.size();
  testutil::Parts padded = doc;
  // XML allows blanks after the root element, so the padded part parses to the same rows while
  // being far past 32 KiB.
  padded[2].second += std::string(1 << 20, ' ');
  // Taken from an archive of the unpadded document, so it matches what is inflated when a case
  // declares just `doc_size` bytes.
  const uint32_t doc_crc = ZipHeaders(testutil::Zip(doc), sheet).Crc();
  const std::vector<std::vector<std::string>> rows = {{"a", "b"}};

  // The last two cases show which header counts: a lie in the central directory ends like one in
  // both, while a lie in the local header alone ends like the true sizes.
  struct Case {
    std::string name;
    std::function<void(ZipHeaders&)> lie;
    int method;          // of the archive made: 8 deflated, 0 stored
    bool read;           // read as `rows`, else refused
    std::string reason;  // part of the refusal's message
  } cases[] = {
      {"the true sizes", [](ZipHeaders&) {}, Z_DEFLATED, false, "past its bound"},
      {"100 bytes declared in both headers", [](ZipHeaders& z) { z.SetSize(100); }, Z_DEFLATED,
       false, "cannot inflate"},
      // The inflater stops at the declared size: the blanks past it are
      // never inflated, and the CRC of what was read matches.
      {"the document's size and CRC declared, the blanks hidden after it",
       [&](ZipHeaders& z) {
         z.SetSize(static_cast<uint32_t>(doc_size));
         z.SetCrc(doc_crc);
       },
       Z_DEFLATED, true, ""},
      // An entry marked bzip2 comes out of minizip as it is stored, past
      // its declared size: only the bound kept while reading stops it.
      {"stored bytes marked bzip2, 100 bytes declared",
       [](ZipHeaders& z) {
         z.SetMethod(12);
         z.SetSize(100);
       },
       0, false, "past its bound"},
      {"100 bytes in the central directory only",
       [](ZipHeaders& z) { z.SetSize(100, false, true); }, Z_DEFLATED, false, "cannot inflate"},
      {"100 bytes in the local header only", [](ZipHeaders& z) { z.SetSize(100, true, false); },
       Z_DEFLATED, false, "past its bound"},
  };
  XlsxLimits small;
  small.part_bytes = 32 << 10;
  small.total_bytes = 64 << 10;
  // Under the default bounds the padded sheet reads normally, so the refusals below come from the
  // small bounds or the altered headers.
  XlsxSheet honest = ReadXlsxSheet(XlsxSource::Bytes(testutil::Zip(padded)), "Sheet1");
  ASSERT_FALSE(honest.err) << honest.err.Message();
  EXPECT_EQ(honest.rows, rows);
  for (const Case& c : cases) {
    // Each case gets a fresh archive, because the lies are written into the bytes.
    ZipHeaders z(testutil::Zip(padded, c.method), sheet);
    ASSERT_TRUE(z.ok()) << c.name;
    c.lie(z);
    XlsxSheet s = ReadXlsxSheet(XlsxSource::Bytes(z.bytes()), "Sheet1", 16384, small);
    if (c.read) {
      EXPECT_FALSE(s.err) << c.name << ": " << s.err.Message();
      EXPECT_EQ(s.rows, rows) << c.name;
    } else {
      // The reason is compared as well, since a refusal for another cause would hide that the
      // intended check was not reached.
      EXPECT_NE(s.err.Message().find(c.reason), std::string::npos)
          << c.name << ": " << s.err.Message();
      EXPECT_FALSE(s.found) << c.name;
      EXPECT_TRUE(s.rows.empty()) << c.name;
    }
  }
}

TEST(XlsxNumbers, DisplayNumber) {
  // Ties round away from zero: 2.5 gives 3, -2.5 gives -3, and 0.125 gives 0.13 where half-to-even
  // would give 0.12. A carry may lengthen the number (999.995 to 1000.00), and a result of zero
  // loses its sign. Percent and date formats leave the number as stored, and text that is no
  // number passes through.
  struct Case {
    std::string stored, format, shown;
  } cases[] = {
      {"1", "", "1"},           {"1.0", "General", "1"},     {"0.1", "", "0.1"},
      {"1E-3", "", "0.001"},    {"-0", "", "0"},             {"2.5", "0", "3"},
      {"2.345", "0.00", "2.35"}, {"1234567.8", "#,##0.000", "1,234,567.800"},
      {"-1234", "#,##0", "-1,234"}, {"-0.001", "0.00", "0.00"}, {"999.995", "0.00", "1000.00"},
      {"-2.5", "0", "-3"}, {"0.125", "0.00", "0.13"}, {"0.5", "0.0%", "0.5"},
      {"44927", "yyyy-mm-dd", "44927"}, {"abc", "", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayNumber(c.stored, c.format), c.shown) << c.stored << " " << c.format;
}

}  // namespace
}  // namespace webs
