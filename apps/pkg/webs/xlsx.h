// XLSX workbooks of the web service: `mkexcel` writes one sheet of text
// cells through libxlsxwriter's streaming (constant-memory) writer; the
// reader gives every row of a named sheet as the texts its cells display.
//
//   auto [path, err] = webs::mkexcel(rows, "doc/AB12CD34_1700000000.xlsx", headers);
//   auto [sheet, rerr] = webs::ReadXlsxSheet(webs::XlsxSource::Bytes(data), "Sheet1");
//   // sheet.found: the sheet exists (name compared without case); sheet.rows
//
// The reader reads the archive with minizip and the XML parts with a pull
// reader that builds no tree: the workbook and its relationships find the
// sheet, shared strings (rich runs joined), inline strings and cells placed
// by their reference (missing rows and cells are empty texts). Uploads are
// outside input, so one read is bounded (XlsxLimits): a part may inflate to
// at most `part_bytes`, and the parts inflated plus the strings, styles and
// cells kept to at most `total_bytes`; the archive's declared sizes are
// checked before the large parts inflate and the bounds are enforced while
// inflating, since declared sizes can lie. Numbers read as they display: a
// digit format ("0", "0.00", "#,##0.000", built-in or custom) gives its
// fixed text; every other format the shortest decimal text that reads back
// to the stored number; booleans "TRUE"/"FALSE".
//
// Thread safety: pure functions; each call owns its workbook.
#pragma once

#include <string>
#include <vector>

#include "MyProj/wrapper/super_value.h"
#include "rt/error.h"

namespace webs {

struct PathResult {
  std::string path;
  rt::Error err;
};
// Writes the workbook: sheet "sheet1", the headers in row 1, then each row
// object's members in order as text cells (`String` of each value);
// columns A to J 20 wide. The path needs a directory part ending in "/" and
// a file name ("请指正确的文件路径" otherwise, nothing written); missing
// directories are made.
PathResult mkexcel(const wrapper::SuperValue& rows, const std::string& path,
                   const std::vector<std::string>& headers);

// Where a workbook is read from: bytes in memory, or a file.
struct XlsxSource {
  std::string bytes;
  std::string file;  // used when not empty
  static XlsxSource Bytes(std::string b) { return {std::move(b), {}}; }
  static XlsxSource File(std::string f) { return {{}, std::move(f)}; }
};

struct XlsxSheet {
  bool found = false;                         // the sheet exists
  std::vector<std::vector<std::string>> rows;  // row 1 first; trailing empty rows dropped
  rt::Error err;                               // not a readable workbook, or too large
};
// The bounds of one read (see above); the defaults are the upload routes'.
struct XlsxLimits {
  size_t part_bytes = 64 << 20;
  size_t total_bytes = 256 << 20;
};

// All rows of the sheet named `name` (ASCII case ignored), each cut to its
// first `max_cols` cells (callers that read a fixed layout pass its width).
// A workbook past the limits is an error, as is one that cannot be read.
XlsxSheet ReadXlsxSheet(const XlsxSource& src, const std::string& name, size_t max_cols = 16384,
                        const XlsxLimits& limits = {});

// The displayed text of a stored number under a number format code (the
// reader's rule above); exposed for tests.
std::string DisplayNumber(const std::string& stored, const std::string& format_code);

}  // namespace webs
