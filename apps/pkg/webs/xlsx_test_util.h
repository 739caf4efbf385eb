// Test helpers of the workbook reader: hand-made workbooks (parts given as
// XML texts) zipped with minizip into bytes.
//
//   std::string book = webs::testutil::Zip(webs::testutil::BookParts(sheet_xml));
//
// Thread safety: each call works on its own temporary file.
#pragma once

#include <minizip/zip.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "apps/pkg/webs/webs_test_util.h"
#include "testsupport/services.h"

namespace webs::testutil {

using Parts = std::vector<std::pair<std::string, std::string>>;

// The parts deflated (or with `method` 0 stored as they are) into a zip
// archive, in this order.
inline std::string Zip(const Parts& parts, int method = Z_DEFLATED) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / (testsupport::UniqueName("zip") + ".xlsx");
  zipFile zf = zipOpen64(path.c_str(), 0);
  EXPECT_TRUE(zf != nullptr);
  if (zf == nullptr) return {};
  for (const auto& [name, bytes] : parts) {
    zip_fileinfo info{};
    EXPECT_EQ(zipOpenNewFileInZip64(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                    method, method == 0 ? 0 : 1, bytes.size() >= 0xffffffffu),
              ZIP_OK);
    for (size_t at = 0; at < bytes.size(); at += 1 << 20) {
      const size_t n = std::min<size_t>(1 << 20, bytes.size() - at);
      EXPECT_EQ(zipWriteInFileInZip(zf, bytes.data() + at, static_cast<unsigned>(n)), ZIP_OK);
    }
    EXPECT_EQ(zipCloseFileInZip(zf), ZIP_OK);
  }
  EXPECT_EQ(zipClose(zf, nullptr), ZIP_OK);
  std::string out = ReadFile(path.string());
  std::filesystem::remove(path);
  return out;
}

inline constexpr char kSheetNs[] =
    R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";

// A workbook with one sheet "Sheet1" whose part is `sheet_data` inside
// <sheetData>, and the shared strings and styles parts when not empty.
inline Parts BookParts(const std::string& sheet_data, const std::string& shared = "",
                       const std::string& styles = "") {
  Parts p = {
      {"xl/workbook.xml", std::string("<workbook ") + kSheetNs +
                              R"(><sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/>)"
                              "</sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="rId1" Target="worksheets/sheet1.xml"/></Relationships>)"},
      {"xl/worksheets/sheet1.xml", std::string("<worksheet ") + kSheetNs + "><sheetData>" +
                                       sheet_data + "</sheetData></worksheet>"},
  };
  if (!shared.empty()) p.emplace_back("xl/sharedStrings.xml", shared);
  if (!styles.empty()) p.emplace_back("xl/styles.xml", styles);
  return p;
}

// A row of inline-string cells from column A.
inline std::string InlineRow(size_t r, const std::vector<std::string>& cells) {
  std::string out = "<row r=\"" + std::to_string(r) + "\">";
  for (const std::string& c : cells) out += R"(<c t="inlineStr"><is><t>)" + c + "</t></is></c>";
  return out + "</row>";
}

}  // namespace webs::testutil
