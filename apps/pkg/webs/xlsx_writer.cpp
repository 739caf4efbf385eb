// mkexcel: one sheet of text cells through libxlsxwriter in constant-memory
// mode (each row goes to a temporary file as it is written; the workbook is
// assembled at close).
#include <xlsxwriter.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "apps/pkg/webs/xlsx.h"
#include "rt/fmt.h"

namespace webs {

namespace {

constexpr char kSheetName[] = "sheet1";
constexpr double kColumnWidth = 20;
constexpr lxw_col_t kWideColumns = 10;  // A to J

rt::Error LxwError(lxw_error e) { return rt::Error::New(lxw_strerror(e)); }

// Reports a write failure on the standard output as well (operators read it
// in the service's console).
rt::Error Printed(rt::Error err) {
  std::printf("%s\n", err.Message().c_str());
  std::fflush(stdout);
  return err;
}

}  // namespace

PathResult mkexcel(const wrapper::SuperValue& rows, const std::string& path,
                   const std::vector<std::string>& headers) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) {
    return {"", rt::Error::New("请指正确的文件路径")};
  }
  const std::string dir = path.substr(0, slash + 1);

  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  lxw_workbook* wb = workbook_new_opt(path.c_str(), &options);
  if (!wb) return {"", rt::Error::New("创建工作簿失败")};
  lxw_worksheet* ws = workbook_add_worksheet(wb, kSheetName);
  if (!ws) {
    lxw_workbook_free(wb);
    return {"", rt::Error::New("创建工作表失败")};
  }
  auto fail = [wb](rt::Error err) -> PathResult {
    lxw_workbook_free(wb);
    return {"", std::move(err)};
  };
  if (lxw_error e = worksheet_set_column(ws, 0, kWideColumns - 1, kColumnWidth, nullptr)) {
    return fail(LxwError(e));
  }
  for (size_t c = 0; c < headers.size(); ++c) {
    if (lxw_error e = worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), headers[c].c_str(), nullptr)) {
      return fail(LxwError(e));
    }
  }
  const int64_t n = rows ? rows.Length() : 0;
  for (int64_t j = 0; j < n; ++j) {
    wrapper::SuperValue row = rows.ValueByIndex(j);
    const int64_t cells = row.Length();
    for (int64_t c = 0; c < cells; ++c) {
      const std::string text = row.ValueByIndex(c).String();
      if (lxw_error e = worksheet_write_string(ws, static_cast<lxw_row_t>(j + 1),
                                               static_cast<lxw_col_t>(c), text.c_str(), nullptr)) {
        return fail(LxwError(e));
      }
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // 0777 less the process mask
  if (ec) return fail(Printed(rt::Errorf("mkdir %s: %s", dir, ec.message())));
  if (lxw_error e = workbook_close(wb)) return {"", Printed(LxwError(e))};
  return {path, {}};
}

}  // namespace webs
